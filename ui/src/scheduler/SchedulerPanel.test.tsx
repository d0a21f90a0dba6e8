import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, expect, test, vi } from "vitest";
import { SchedulerPanel } from "./SchedulerPanel";

afterEach(() => vi.unstubAllGlobals());

// React may draw the panel, throw the drawing away and draw it again before
// one is shown (a neighbour still loading): an unreadable stored list is
// copied aside once for the page, not once per drawing.
test("drawings that React throws away copy an unreadable job list aside once", () => {
  const items = new Map([["pelko.scheduler.jobs.v1", "{not json"]]);
  vi.stubGlobal("localStorage", {
    getItem: (k: string) => items.get(k) ?? null,
    setItem: (k: string, v: string) => void items.set(k, v),
  });
  // A server drawing stops at the store's subscription (it has no server
  // snapshot): each one is a drawing thrown away after its state was made.
  for (let i = 0; i < 3; i++)
    expect(() => renderToStaticMarkup(<SchedulerPanel hosts={[]} vaultLocked={false} dangerGuard open={false} onClose={() => {}} />))
      .toThrow(/getServerSnapshot/);
  const kept = [...items.keys()].filter((k) => k.startsWith("pelko.scheduler.jobs.v1.unreadable."));
  expect(kept).toHaveLength(1);
  expect(items.get(kept[0])).toBe("{not json");
});

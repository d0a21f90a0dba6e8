import { expect, test } from "vitest";
import { EarlyEventRouter } from "./routing";

const limits = { maxHeldBytesPerId: 10, maxHeldIds: 2 };

test("held events are handed over in order on attach, then flow directly", () => {
  const r = new EarlyEventRouter<number, string, string>((s) => s.length, limits);
  r.item(1, "a");
  r.final(1, "first end");
  r.final(1, "end");
  const seen: string[] = [];
  r.item(1, "b");
  r.attach(1, { item: (s) => seen.push(s), final: (s) => seen.push(`final:${s}`) });
  r.item(1, "c");
  expect(seen).toEqual(["a", "b", "final:end", "c"]);
  expect(r.heldIds()).toBe(0);
});

test("held data is bounded per id and in the number of ids", () => {
  const r = new EarlyEventRouter<number, string, string>((s) => s.length, limits);
  for (const s of ["aaaa", "bbbb", "cccc"]) r.item(1, s);
  r.item(2, "x");
  r.item(3, "y");
  expect(r.heldIds()).toBe(2);
  const seen: string[] = [];
  const sink = { item: (s: string) => seen.push(s), final: () => {} };
  r.attach(1, sink); // dropped as the oldest id
  r.attach(3, sink);
  expect(seen).toEqual(["y"]);

  const one = new EarlyEventRouter<number, string, string>((s) => s.length, limits);
  for (const s of ["aaaa", "bbbb", "cccc"]) one.item(1, s);
  const kept: string[] = [];
  one.attach(1, { item: (s) => kept.push(s), final: () => {} });
  expect(kept).toEqual(["bbbb", "cccc"]);
});

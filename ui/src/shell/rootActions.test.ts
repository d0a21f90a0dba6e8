import { expect, test } from "vitest";
import type { HostRecord } from "../bridge/backend";
import { openSearchResult } from "./rootActions";

const saved: HostRecord = { id: "h1", host: "a", port: 22, username: "u", auth: "agent" };

test.each([
  ["a saved host connects", "h1", ["connect h1"]],
  ["a host deleted since the search opened shows the sidebar", "gone", ["sidebar"]],
])("%s", async (_, id, want) => {
  const done: string[] = [];
  await openSearchResult({ type: "host", id, title: "", subtitle: "", keywords: "" }, undefined, {
    hosts: [saved],
    activePane: undefined,
    connectHost: (h) => done.push(`connect ${h.id}`),
    openLocal: () => done.push("local"),
    projects: async () => [],
    showSidebar: () => done.push("sidebar"),
  });
  expect(done).toEqual(want);
});

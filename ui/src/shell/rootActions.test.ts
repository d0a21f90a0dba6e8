import { expect, test } from "vitest";
import type { HostRecord } from "../bridge/backend";
import { openSearchResult } from "./rootActions";

const saved: HostRecord = { id: "h1", host: "a", port: 22, username: "u", auth: "agent" };

test.each([
  ["a saved host connects", "host", "h1", ["connect h1"]],
  ["a host deleted since the search opened shows the sidebar", "host", "gone", ["sidebar"]],
  ["a saved project opens", "project", "p1", ["open p1"]],
  ["a project deleted since the search opened shows the projects panel", "project", "gone", ["projects"]],
] as const)("%s", async (_, type, id, want) => {
  const done: string[] = [];
  await openSearchResult({ type, id, title: "", subtitle: "", keywords: "" }, undefined, {
    hosts: [saved],
    activePane: undefined,
    connectHost: (h) => done.push(`connect ${h.id}`),
    openProject: (pid) => pid === "p1" && done.push(`open ${pid}`) > 0,
    showProjects: () => done.push("projects"),
    showSidebar: () => done.push("sidebar"),
  });
  expect(done).toEqual(want);
});

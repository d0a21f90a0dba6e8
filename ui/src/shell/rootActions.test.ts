import { expect, test } from "vitest";
import type { HostRecord } from "../bridge/backend";
import { openSearchResult } from "./rootActions";
import { onOpenTool } from "./toolOpeners";
import { SAVED_QUERIES_KEY } from "../database/queryLibrary";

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

test.each([
  ["a note opens in Notes on that note", "note", "n1", ["notes", { noteId: "n1" }]],
  ["a runbook opens in the runbooks panel on it", "runbook", "r1", ["runbooks", { runbookId: "r1" }]],
  ["a saved query opens in the explorer with its SQL to load", "query", '["c1","q1"]', ["dbExplorer", { query: { connectionId: "c1", sql: "select 1" } }]],
  ["a saved query deleted meanwhile opens the explorer on nothing", "query", '["c1","gone"]', ["dbExplorer", undefined]],
] as const)("%s", async (_, type, id, want) => {
  const store = new Map([[SAVED_QUERIES_KEY, JSON.stringify([{ connectionId: "c1", id: "q1", name: "One", sql: "select 1" }])]]);
  globalThis.localStorage = { getItem: (k: string) => store.get(k) ?? null, setItem: () => {} } as unknown as Storage;
  const opened: unknown[] = [];
  const offs = ["notes", "runbooks", "dbExplorer"].map((tool) => onOpenTool(tool, (request) => opened.push(tool, request)));
  try {
    await openSearchResult({ type, id, title: "", subtitle: "", keywords: "" }, undefined, {
      hosts: [saved],
      activePane: undefined,
      connectHost: () => {},
      openProject: () => false,
      showProjects: () => {},
    });
  } finally {
    offs.forEach((off) => off());
  }
  expect(opened).toEqual(want);
});

import { expect, test } from "vitest";
import { investigationJson, normalizeEntries } from "./model";
import { ALL_ENTRIES, entryProjects, entrySummary, shownEntries, type TimelineFilter } from "./view";

const base = { at: 10, startedAt: 10, durationMs: 0, revision: null, outcome: "success", pinned: false };
const entries = normalizeEntries([
  { ...base, id: "t", tool: "task", command: "npm test", exitCode: null, projectId: "p1", at: 30 },
  { ...base, id: "a", tool: "api", method: "GET", url: "https://x.dev/a?b", status: 503, projectId: null, outcome: "failure" },
  { ...base, id: "s", tool: "sql", statementKind: "select 1", projectId: "p2", at: 20 },
  { ...base, id: "l", tool: "log", excerpt: "ERROR x", projectId: null, outcome: "pinned", pinned: true, at: 20 },
]);

test.each<[Partial<TimelineFilter>, string[]]>([
  [{}, ["a", "l", "s", "t"]],
  [{ project: null }, ["a", "l"]],
  [{ project: "p1" }, ["t"]],
  [{ tool: "sql" }, ["s"]],
  [{ outcome: "failure" }, ["a"]],
  [{ pinnedOnly: true }, ["l"]],
  [{ project: null, pinnedOnly: true }, ["l"]],
])("filter %j", (f, ids) => expect(shownEntries(entries, { ...ALL_ENTRIES, ...f }).map((e) => e.id)).toEqual(ids));

test("summaries and projects", () => {
  expect(Object.fromEntries(entries.map((e) => [e.id, entrySummary(e)]))).toEqual({
    t: "npm test · exit unavailable",
    a: "GET https://x.dev/[REDACTED] · HTTP 503",
    s: "SELECT · SQL text withheld",
    l: "error [REDACTED]",
  });
  expect(entryProjects(entries)).toEqual(["p2", "p1"]);
});

test("the export of entries without a project holds only those", () => {
  const out = JSON.parse(investigationJson(shownEntries(entries, { ...ALL_ENTRIES, project: null })));
  expect(out.entries.map((e: { id: string }) => e.id)).toEqual(["a", "l"]);
});

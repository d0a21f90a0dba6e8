// What the timeline panel shows: the filters over the entries and each
// entry's summary line.
import { byTime, type TimelineEntry, type TimelineOutcome, type TimelineTool } from "./model";

export interface TimelineFilter {
  tool: TimelineTool | "all";
  outcome: TimelineOutcome | "all";
  // A project id, "all", or null for entries without a project.
  project: string | null | "all";
  pinnedOnly: boolean;
}

export const ALL_ENTRIES: TimelineFilter = { tool: "all", outcome: "all", project: "all", pinnedOnly: false };

export function shownEntries(entries: readonly TimelineEntry[], f: TimelineFilter): TimelineEntry[] {
  return entries
    .filter(
      (e) =>
        (f.tool === "all" || e.tool === f.tool) &&
        (f.outcome === "all" || e.outcome === f.outcome) &&
        (f.project === "all" || e.projectId === f.project) &&
        (!f.pinnedOnly || e.pinned),
    )
    .sort(byTime);
}

// The project ids among the entries, each once, in the order first seen.
export const entryProjects = (entries: readonly TimelineEntry[]): string[] => [
  ...new Set(entries.flatMap((e) => (e.projectId === null ? [] : [e.projectId]))),
];

const orUnavailable = (v: number | null) => (v === null ? "unavailable" : String(v));

export function entrySummary(e: TimelineEntry): string {
  switch (e.tool) {
    case "task":
      return `${e.command} · exit ${orUnavailable(e.exitCode)}`;
    case "api":
      return `${e.method} ${e.url} · HTTP ${orUnavailable(e.status)}`;
    case "sql":
      return `${e.statementKind} · SQL text withheld`;
    case "log":
      return e.excerpt;
  }
}

// Timeline entries: their fields, the check every entry passes when it is
// recorded or loaded (redacting it again), the list's normal form and the
// investigation export.
import { redactLogExcerpt, redactTaskCommand, redactUrl, statementKind, type StatementKind } from "./redact";

export const TIMELINE_TOOLS = ["task", "api", "sql", "log"] as const;
export type TimelineTool = (typeof TIMELINE_TOOLS)[number];
export const TIMELINE_OUTCOMES = ["success", "failure", "cancelled", "pinned"] as const;
export type TimelineOutcome = (typeof TIMELINE_OUTCOMES)[number];
export const API_METHODS = ["GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"] as const;
export type ApiMethod = (typeof API_METHODS)[number];

// What a capturing tool hands over. The texts are the raw ones (the task's
// argument vector joined by spaces, the request's URL, the SQL text, the
// shown lines joined by spaces): they are redacted before anything keeps them.
export type TimelineFields =
  | { tool: "task"; command: string; exitCode: number | null }
  | { tool: "api"; method: string; url: string; status: number | null }
  | { tool: "sql"; statementKind: string }
  | { tool: "log"; excerpt: string };

interface EntryBase {
  id: string;
  at: number;
  startedAt: number;
  durationMs: number;
  projectId: string | null;
  revision: string | null;
  outcome: TimelineOutcome;
  pinned: boolean;
}

export type TimelineEntry = EntryBase &
  (
    | { tool: "task"; command: string; exitCode: number | null }
    | { tool: "api"; method: ApiMethod; url: string; status: number | null }
    | { tool: "sql"; statementKind: StatementKind }
    | { tool: "log"; excerpt: string }
  );

export const ENTRY_LIMIT = 500;
const CONSIDERED = 1000;
const MAX_TIME = 8640000000000000;

const ID_FORM = /^[A-Za-z0-9_-]{1,128}$/;
const REVISION_FORM = /^(?:[0-9a-fA-F]{40}|[0-9a-fA-F]{64})$/;

export const isEntryId = (v: unknown): v is string => typeof v === "string" && ID_FORM.test(v);
export const usableRevision = (v: unknown): string | null => (typeof v === "string" && REVISION_FORM.test(v) ? v : null);

const time = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && v >= 0;
const oneOf = <T extends string>(list: readonly T[], v: unknown): v is T => list.includes(v as T);
const intOrNull = (v: unknown): v is number | null => v === null || Number.isInteger(v);

// The entry as it may be kept, redacted again; null when it is not one.
export function normalizeEntry(raw: unknown): TimelineEntry | null {
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return null;
  const r = raw as Record<string, unknown>;
  if (!oneOf(TIMELINE_TOOLS, r.tool) || !isEntryId(r.id) || !oneOf(TIMELINE_OUTCOMES, r.outcome)) return null;
  if (!time(r.startedAt) || !time(r.at) || r.at > MAX_TIME || r.at < r.startedAt || !time(r.durationMs)) return null;
  const base: EntryBase = {
    id: r.id,
    at: r.at,
    startedAt: r.startedAt,
    durationMs: Math.round(r.durationMs),
    projectId: isEntryId(r.projectId) ? r.projectId : null,
    revision: usableRevision(r.revision),
    outcome: r.outcome,
    pinned: r.pinned === true,
  };
  switch (r.tool) {
    case "task":
      if (typeof r.command !== "string" || !intOrNull(r.exitCode)) return null;
      return { tool: "task", ...base, command: redactTaskCommand(r.command), exitCode: r.exitCode };
    case "api":
      if (!oneOf(API_METHODS, r.method) || typeof r.url !== "string") return null;
      if (!(r.status === null || (Number.isInteger(r.status) && (r.status as number) >= 100 && (r.status as number) <= 599)))
        return null;
      return { tool: "api", ...base, method: r.method, url: redactUrl(r.url), status: r.status as number | null };
    case "sql":
      if (typeof r.statementKind !== "string") return null;
      return { tool: "sql", ...base, statementKind: statementKind(r.statementKind) };
    case "log":
      if (typeof r.excerpt !== "string") return null;
      return { tool: "log", ...base, excerpt: redactLogExcerpt(r.excerpt) };
  }
}

export const byTime = (a: TimelineEntry, b: TimelineEntry): number =>
  a.at - b.at || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

// The list as it is kept: the last 1000 items considered, each checked and
// redacted again, the last of one id kept, ordered by time and the newest
// 500 taken (pinned ones included).
export function normalizeEntries(list: readonly unknown[]): TimelineEntry[] {
  const byId = new Map<string, TimelineEntry>();
  for (const item of list.slice(-CONSIDERED)) {
    const entry = normalizeEntry(item);
    if (entry) {
      byId.delete(entry.id);
      byId.set(entry.id, entry);
    }
  }
  return [...byId.values()].sort(byTime).slice(-ENTRY_LIMIT);
}

export const INVESTIGATION_FILE = "pelko-investigation.json";

export function investigationJson(entries: readonly TimelineEntry[]): string {
  return JSON.stringify(
    {
      format: "pelko.investigation",
      version: 1,
      redacted: true,
      revisionTiming: "Action start (log: pin time); null means unavailable",
      entries: normalizeEntries(entries),
    },
    null,
    2,
  );
}

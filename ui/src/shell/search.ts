// Global search over the user's own content on this device: the items each
// source contributes, the credential filter every indexed text passes, and
// the ranking with its per-group limit. A source is a function from what it
// has read to search items, so later stores (notes, runbooks, saved queries,
// the command index) plug in beside hosts, snippets, projects and recall.
import { containsSecret } from "../git/secretRules";
import type { CommandIndexEntry } from "../terminal/commandIndex";
import { lowerSubsequenceScore } from "./ranking";

export const SEARCH_TYPES = ["host", "snippet", "note", "runbook", "query", "project", "history"] as const;
export type SearchType = (typeof SEARCH_TYPES)[number];

export const GROUP_LABELS: Record<SearchType, string> = {
  host: "Hosts",
  snippet: "Snippets",
  note: "Notes",
  runbook: "Runbooks",
  query: "Saved queries",
  project: "Projects",
  history: "Command history",
};

export const GROUP_ICONS: Record<SearchType, string> = {
  host: "server",
  snippet: "prompt",
  note: "note",
  runbook: "book",
  query: "database",
  project: "folder-board",
  history: "clock-back",
};

export interface SearchItem {
  type: SearchType;
  id: string;
  title: string;
  subtitle: string;
  keywords: string;
  // The command a history or snippet result puts into a terminal.
  command?: string;
}

export const MAX_INDEXED_CHARS = 16_384;
export const MAX_COMMAND_CHARS = 2048;

const CREDENTIAL_PATTERNS: readonly RegExp[] = [
  /-----begin[\s\S]*private key/i,
  // A flag such as --password counts: only a word character before the word keeps it apart.
  /(?<!\w)(?:password|passwd|passphrase|pwd|authorization|cookie|[\w-]*token|[\w-]*api[_-]?key|[\w-]*secret[\w-]*)(?![\w-])["']?(?:\s*[:=]\s*|\s+)\S/i,
  /(?<![\w-])(?:bearer|basic)\s+\S/i,
  /:\/\/[^/\s]+@/,
  /(?:^|\s)(?:-[up]|--(?:user|credential|auth))\s*[=:]?\s*\S/i,
];

// The text as search may keep it: empty for anything that is not text or
// that looks like it holds a credential, else cut, flattened and trimmed.
export function searchSafeText(value: unknown): string {
  if (typeof value !== "string" || value === "") return "";
  if (CREDENTIAL_PATTERNS.some((p) => p.test(value)) || containsSecret(value)) return "";
  return value
    .slice(0, MAX_INDEXED_CHARS)
    .replace(/[\u0000-\u001f\u007f]/g, " ")
    .replace(/\s+/g, " ")
    .trim();
}

const CONTROL = /[\u0000-\u001f\u007f-\u009f\u2028\u2029]/;

// A typed command that may be offered: short, free of control characters and
// of anything the credential filter withholds.
export function indexableCommand(value: unknown): value is string {
  return typeof value === "string" && value.length <= MAX_COMMAND_CHARS && !CONTROL.test(value) && searchSafeText(value) !== "";
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const withId = (v: unknown): v is Record<string, unknown> & { id: string } => isRecord(v) && typeof v.id === "string";
const titled = (text: string, type: SearchType) => text || `Untitled ${type}`;

export function hostItems(hosts: readonly unknown[]): SearchItem[] {
  return hosts.filter(withId).map((h) => {
    const host = searchSafeText(h.host);
    const context = searchSafeText(h.group) || searchSafeText(h.protocol) || "ssh";
    const tags = Array.isArray(h.tags) ? h.tags.filter((t): t is string => typeof t === "string").join(" ") : "";
    return {
      type: "host",
      id: h.id,
      title: titled(searchSafeText(h.label) || host, "host"),
      subtitle: `${host} · ${context}`,
      keywords: searchSafeText(tags),
    };
  });
}

export function snippetItems(snippets: readonly unknown[]): SearchItem[] {
  return snippets.filter(withId).map((s) => {
    const command = searchSafeText(s.command);
    return {
      type: "snippet",
      id: s.id,
      title: titled(searchSafeText(s.title), "snippet"),
      subtitle: searchSafeText(s.group) || "Review and run snippet",
      keywords: command,
      ...(command && typeof s.command === "string" ? { command: s.command } : {}),
    };
  });
}

export function noteItems(notes: readonly unknown[]): SearchItem[] {
  return notes.filter(withId).map((n) => {
    const body = searchSafeText(n.body);
    return {
      type: "note",
      id: n.id,
      title: titled(searchSafeText(n.title) || body.slice(0, 100), "note"),
      subtitle: body.slice(0, 160) || "Open note",
      keywords: body,
    };
  });
}

export function runbookItems(runbooks: readonly { id: string; title: string; body: string }[]): SearchItem[] {
  return runbooks.map((r) => {
    const body = searchSafeText(r.body);
    return { type: "runbook", id: r.id, title: titled(searchSafeText(r.title), "runbook"), subtitle: body.slice(0, 160) || "Open runbook", keywords: body };
  });
}

// A saved query's id is its connection's and its own, as one JSON text.
export function queryItems(queries: readonly { connectionId: string; id: string; name: string; sql: string }[]): SearchItem[] {
  return queries.map((q) => {
    const sql = searchSafeText(q.sql);
    return {
      type: "query",
      id: JSON.stringify([q.connectionId, q.id]),
      title: titled(searchSafeText(q.name), "query"),
      subtitle: sql.slice(0, 160) || "Load in Database Explorer",
      keywords: sql,
    };
  });
}

export function projectItems(projects: readonly unknown[]): SearchItem[] {
  return projects.filter(withId).map((p) => ({
    type: "project",
    id: p.id,
    title: titled(searchSafeText(p.name), "project"),
    subtitle: searchSafeText(p.root),
    keywords: searchSafeText(p.lastBranch),
  }));
}

// The command index's entries, each on a host not kept out of it.
export function indexItems(entries: readonly CommandIndexEntry[], excluded: readonly string[] = []): SearchItem[] {
  const out = new Set(excluded);
  return entries
    .filter((e) => !out.has(e.host) && indexableCommand(e.command))
    .map((e) => ({ type: "history" as const, id: `history:${e.id}`, title: e.command, subtitle: `${e.host} · ${e.cwd || "Command history"}`, keywords: "", command: e.command }));
}

// The older local recall: a list of command texts, each offered once, and
// nothing while any host is kept out of the command index.
export function recallItems(commands: readonly unknown[], taken: ReadonlySet<string> = new Set(), anyHostExcluded = false): SearchItem[] {
  if (anyHostExcluded) return [];
  const seen = new Set(taken);
  const items: SearchItem[] = [];
  commands.forEach((c, i) => {
    if (!indexableCommand(c) || seen.has(c)) return;
    seen.add(c);
    items.push({ type: "history", id: `legacy:${i}`, title: c, subtitle: "Local command recall", keywords: "", command: c });
  });
  return items;
}

// ---- ranking --------------------------------------------------------------

// How well a lower-cased, trimmed query matches a lower-cased text: lower is
// better, null is no match.
export function matchScore(q: string, t: string): number | null {
  if (t === "") return q === "" ? 0 : null;
  if (t === q) return 0;
  if (t.startsWith(q)) return 1;
  const at = t.indexOf(q);
  if (at >= 0) return 2 + at / (t.length + 1);
  if (q.length > t.length) return null;
  const s = lowerSubsequenceScore(q, t);
  return s >= 0 ? 4 + s / (s + 1) : null;
}

// The items with their texts lower-cased once, so each settled keystroke
// only compares.
export interface SearchIndex {
  items: readonly SearchItem[];
  lower: readonly (readonly [title: string, subtitle: string, keywords: string])[];
}

export function searchIndex(items: readonly SearchItem[]): SearchIndex {
  return { items, lower: items.map((i) => [i.title.toLowerCase(), i.subtitle.toLowerCase(), i.keywords.toLowerCase()] as const) };
}

const SUBTITLE_WEIGHT = 8;
const KEYWORDS_WEIGHT = 16;

function bestScore(q: string, [title, subtitle, keywords]: readonly [string, string, string]): number | null {
  let best = matchScore(q, title);
  if (best !== null && best < SUBTITLE_WEIGHT) return best;
  const sub = matchScore(q, subtitle);
  if (sub !== null && (best === null || SUBTITLE_WEIGHT + sub < best)) best = SUBTITLE_WEIGHT + sub;
  if (best !== null && best < KEYWORDS_WEIGHT) return best;
  const kw = matchScore(q, keywords);
  if (kw !== null && (best === null || KEYWORDS_WEIGHT + kw < best)) best = KEYWORDS_WEIGHT + kw;
  return best;
}

const TYPE_RANK = new Map(SEARCH_TYPES.map((t, i) => [t, i]));

export interface SearchResults {
  rows: SearchItem[];
  // Whether a larger limit would show more rows.
  more: boolean;
}

export function rankSearch(index: SearchIndex, query: string, limit: number): SearchResults {
  const q = query.trim().toLowerCase();
  const per = Math.floor(limit);
  if (q === "" || !(per >= 1)) return { rows: [], more: false };
  const groups = new Map<SearchType, { score: number; index: number }[]>();
  for (let i = 0; i < index.items.length; i++) {
    const score = bestScore(q, index.lower[i]);
    if (score === null) continue;
    const type = index.items[i].type;
    let g = groups.get(type);
    if (!g) groups.set(type, (g = []));
    g.push({ score, index: i });
  }
  let more = false;
  const ordered = [...groups.entries()].map(([type, g]) => {
    g.sort((a, b) => a.score - b.score || a.index - b.index);
    if (g.length > per) more = true;
    return { type, best: g[0].score, rows: g.slice(0, per) };
  });
  ordered.sort((a, b) => a.best - b.best || TYPE_RANK.get(a.type)! - TYPE_RANK.get(b.type)!);
  return { rows: ordered.flatMap((g) => g.rows.map((r) => index.items[r.index])), more };
}

// Global search over the user's own content on this device: the items each
// source contributes, the credential filter every indexed text passes, and
// the ranking with its per-group limit. A source is a function from what it
// has read to search items, so later stores (notes, runbooks, saved queries,
// the command index) plug in beside hosts, snippets, projects and recall.
import { containsSecret } from "../git/secretRules";
import { subsequenceScore } from "./ranking";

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
  /(?<![\w-])(?:password|passwd|passphrase|pwd|authorization|cookie|[\w-]*token|[\w-]*api[_-]?key|[\w-]*secret[\w-]*)(?![\w-])["']?(?:\s*[:=]\s*|\s+)\S/i,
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

export function projectItems(projects: readonly unknown[]): SearchItem[] {
  return projects.filter(withId).map((p) => ({
    type: "project",
    id: p.id,
    title: titled(searchSafeText(p.name), "project"),
    subtitle: searchSafeText(p.root),
    keywords: searchSafeText(p.lastBranch),
  }));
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

// How well a lower-cased, trimmed query matches a text: lower is better,
// null is no match.
export function matchScore(q: string, text: string): number | null {
  if (text === "") return q === "" ? 0 : null;
  const t = text.toLowerCase();
  if (t === q) return 0;
  if (t.startsWith(q)) return 1;
  const at = t.indexOf(q);
  if (at >= 0) return 2 + at / (t.length + 1);
  const s = subsequenceScore(q, t);
  return s >= 0 ? 4 + s / (s + 1) : null;
}

export function itemScore(q: string, item: SearchItem): number | null {
  let best: number | null = null;
  const consider = (base: number, text: string) => {
    const s = matchScore(q, text);
    if (s !== null && (best === null || base + s < best)) best = base + s;
  };
  consider(0, item.title);
  consider(8, item.subtitle);
  consider(16, item.keywords);
  return best;
}

const TYPE_RANK = new Map(SEARCH_TYPES.map((t, i) => [t, i]));

export function rankSearch(items: readonly SearchItem[], query: string, limit: number): SearchItem[] {
  const q = query.trim().toLowerCase();
  const per = Math.floor(limit);
  if (q === "" || !(per >= 1)) return [];
  const groups = new Map<SearchType, { item: SearchItem; score: number; index: number }[]>();
  items.forEach((item, index) => {
    const score = itemScore(q, item);
    if (score === null) return;
    let g = groups.get(item.type);
    if (!g) groups.set(item.type, (g = []));
    g.push({ item, score, index });
  });
  const ordered = [...groups.entries()].map(([type, g]) => {
    g.sort((a, b) => a.score - b.score || a.index - b.index);
    return { type, best: g[0].score, rows: g.slice(0, per) };
  });
  ordered.sort((a, b) => a.best - b.best || TYPE_RANK.get(a.type)! - TYPE_RANK.get(b.type)!);
  return ordered.flatMap((g) => g.rows.map((r) => r.item));
}

export function hasMoreResults(items: readonly SearchItem[], query: string, limit: number, shown: number): boolean {
  return rankSearch(items, query, limit + 1).length > shown;
}

// What a pane learns from typing: the line being typed, the lines submitted,
// the inline suggestion from remembered commands, and the fuzzy ranking of
// the recall list. Pure: no DOM, no storage.

export interface TypedResult {
  buffer: string;
  submitted: string[];
}

// Follows the line being typed. Sequences beginning with ESC (cursor keys,
// bracketed pastes) leave it alone; Ctrl+U, Ctrl+C and Ctrl+W drop the line.
export function trackTypedInput(buffer: string, data: string): TypedResult {
  const submitted: string[] = [];
  if (data.startsWith("\x1b")) return { buffer, submitted };
  for (const c of data) {
    const code = c.codePointAt(0)!;
    if (c === "\r" || c === "\n") {
      submitted.push(buffer);
      buffer = "";
    } else if (code === 0x7f || code === 0x08) buffer = [...buffer].slice(0, -1).join("");
    else if (code === 0x15 || code === 0x03 || code === 0x17) buffer = "";
    else if (code >= 0x20) buffer += c;
  }
  return { buffer, submitted };
}

export interface Suggestion {
  full: string;
  suffix: string;
}

export function findInlineSuggestion(remembered: readonly string[], buffer: string): Suggestion | null {
  if (!buffer) return null;
  const make = (full: string) => ({ full, suffix: full.slice(buffer.length) });
  const exact = remembered.find((c) => c.length > buffer.length && c.startsWith(buffer));
  if (exact) return make(exact);
  const lower = buffer.toLowerCase();
  const loose = remembered.find((c) => c.length > buffer.length && c.toLowerCase().startsWith(lower));
  return loose ? make(loose) : null;
}

// Where the query's characters sit in the text, one after another: the first
// match's position plus the characters skipped between matches; −1 when the
// query is not a subsequence. Lower is better.
export function subsequenceScore(text: string, query: string): number {
  let pos = -1;
  let first = -1;
  let gaps = 0;
  for (const c of query) {
    const at = text.indexOf(c, pos + 1);
    if (at < 0) return -1;
    if (first < 0) first = at;
    else gaps += at - pos - 1;
    pos = at;
  }
  return first < 0 ? 0 : first + gaps;
}

// Items ranked for a query (blank: as given), best first, ties in order.
export function rankBySubsequence<T>(items: readonly T[], query: string, text: (item: T) => string): T[] {
  const q = query.trim().toLowerCase();
  if (!q) return [...items];
  return items
    .map((item, i) => ({ item, i, score: subsequenceScore(text(item).toLowerCase(), q) }))
    .filter((x) => x.score >= 0)
    .sort((a, b) => a.score - b.score || a.i - b.i)
    .map((x) => x.item);
}

export const RECALL_ROWS = 200;

export function rankRecall(items: readonly string[], query: string): string[] {
  return rankBySubsequence(items, query, (s) => s).slice(0, RECALL_ROWS);
}

export function relativeTime(ts: number, now = Date.now()): string {
  const s = Math.floor((now - ts) / 1000);
  if (!Number.isFinite(s) || s < 10) return "just now";
  if (s < 60) return `${s} sec ago`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m} min ago`;
  const h = Math.floor(m / 60);
  const plural = (n: number, unit: string) => `${n} ${unit}${n === 1 ? "" : "s"} ago`;
  if (h < 24) return plural(h, "hour");
  const d = Math.floor(h / 24);
  if (d < 30) return plural(d, "day");
  if (d < 365) return plural(Math.floor(d / 30), "month");
  return plural(Math.floor(d / 365), "year");
}

// The echo check: a submitted line counts only when the shell showed it on
// the cursor's line, so what was typed at a prompt without echo (a password)
// is never remembered.
export function wasEchoed(line: string, cursorLineText: string): boolean {
  return cursorLineText.trimEnd().includes(line);
}

// The buffer compared line by line with the file as it is on disk now:
// unified hunks with line numbers, bounded in size and in work so that a
// large or wildly different file is refused instead of freezing the page.
import { utf8Length } from "./textRules";

export type DiffRowType = "eq" | "del" | "add";

export interface DiffRow {
  type: DiffRowType;
  text: string;
  oldNo: number | null;
  newNo: number | null;
}

export interface DiffHunk {
  header: string;
  oldStart: number;
  oldCount: number;
  newStart: number;
  newCount: number;
  rows: DiffRow[];
}

export interface SavedDiffResult {
  bounded: "bytes" | "lines" | null;
  changed: boolean;
  finalNewline: "added" | "removed" | null;
  hunks: DiffHunk[];
  additions: number;
  deletions: number;
}

export const DIFF_SIDE_LIMIT_BYTES = 2 * 1024 * 1024;
export const DIFF_PAIR_LIMIT = 4_000_000;
export const DIFF_CONTEXT = 3;

// CR LF and lone CR count as LF, so a CR LF file equals its LF buffer.
export function diffLines(text: string): string[] {
  if (text === "") return [];
  const lf = text.replace(/\r\n?/g, "\n");
  return (lf.endsWith("\n") ? lf.slice(0, -1) : lf).split("\n");
}

const endsWithNewline = (text: string) => text.endsWith("\n") || text.endsWith("\r");

const refused = (bounded: "bytes" | "lines"): SavedDiffResult =>
  ({ bounded, changed: false, finalNewline: null, hunks: [], additions: 0, deletions: 0 });

export function diffAgainstSaved(disk: string, buffer: string): SavedDiffResult {
  // The byte count is needed only near the limit: UTF-8 takes at most 3 bytes per code unit.
  const over = (t: string) => t.length * 3 > DIFF_SIDE_LIMIT_BYTES && (t.length > DIFF_SIDE_LIMIT_BYTES || utf8Length(t) > DIFF_SIDE_LIMIT_BYTES);
  if (over(disk) || over(buffer)) return refused("bytes");
  const oldEnds = endsWithNewline(disk);
  const newEnds = endsWithNewline(buffer);
  const finalNewline = oldEnds === newEnds ? null : newEnds ? "added" : "removed";
  const a = diffLines(disk);
  const b = diffLines(buffer);
  let k = 0;
  while (k < a.length && k < b.length && a[k] === b[k]) k++;
  let m = 0;
  while (m < a.length - k && m < b.length - k && a[a.length - 1 - m] === b[b.length - 1 - m]) m++;
  const oldMiddle = a.slice(k, a.length - m);
  const newMiddle = b.slice(k, b.length - m);
  if (oldMiddle.length === 0 && newMiddle.length === 0) {
    return { bounded: null, changed: finalNewline !== null, finalNewline, hunks: [], additions: 0, deletions: 0 };
  }
  if (oldMiddle.length * newMiddle.length > DIFF_PAIR_LIMIT) return refused("lines");
  const rows: DiffRow[] = [];
  for (let i = 0; i < k; i++) rows.push({ type: "eq", text: a[i], oldNo: i + 1, newNo: i + 1 });
  for (const r of lineDiff(oldMiddle, newMiddle, k + 1, k + 1)) rows.push(r);
  for (let s = 0; s < m; s++) {
    const oi = a.length - m + s;
    const ni = b.length - m + s;
    rows.push({ type: "eq", text: a[oi], oldNo: oi + 1, newNo: ni + 1 });
  }
  let additions = 0;
  let deletions = 0;
  for (const r of rows) {
    if (r.type === "add") additions++;
    else if (r.type === "del") deletions++;
  }
  return {
    bounded: null, changed: additions > 0 || deletions > 0 || finalNewline !== null, finalNewline,
    hunks: groupHunks(rows), additions, deletions,
  };
}

// Longest common subsequence over suffixes, in one flat table; deletions come
// first on ties, so a changed line reads as its removal then its addition.
// The table is kept between runs: a fresh 16 MB one for each diff would
// spend more time in the collector than in the comparison.
let scratch = new Int32Array(0);

// Each distinct line becomes a number, so the table's millions of
// comparisons compare numbers, not texts that often share long prefixes.
function lineNumbers(a: readonly string[], b: readonly string[]): [Int32Array, Int32Array] {
  const ids = new Map<string, number>();
  const idOf = (line: string): number => {
    let id = ids.get(line);
    if (id === undefined) {
      id = ids.size;
      ids.set(line, id);
    }
    return id;
  };
  return [Int32Array.from(a, idOf), Int32Array.from(b, idOf)];
}

export function lineDiff(a: readonly string[], b: readonly string[], firstOld = 1, firstNew = 1): DiffRow[] {
  const n = a.length;
  const w = b.length + 1;
  const [ia, ib] = lineNumbers(a, b);
  if (scratch.length < (n + 1) * w) scratch = new Int32Array((n + 1) * w);
  const table = scratch;
  table.fill(0, n * w, (n + 1) * w);
  for (let i = n - 1; i >= 0; i--) {
    const row = i * w;
    const below = row + w;
    const ai = ia[i];
    table[row + w - 1] = 0;
    for (let j = w - 2; j >= 0; j--) {
      table[row + j] = ai === ib[j] ? table[below + j + 1] + 1 : Math.max(table[below + j], table[row + j + 1]);
    }
  }
  const rows: DiffRow[] = [];
  let i = 0;
  let j = 0;
  while (i < n && j < b.length) {
    if (ia[i] === ib[j]) {
      rows.push({ type: "eq", text: a[i], oldNo: firstOld + i, newNo: firstNew + j });
      i++;
      j++;
    } else if (table[(i + 1) * w + j] >= table[i * w + j + 1]) {
      rows.push({ type: "del", text: a[i], oldNo: firstOld + i, newNo: null });
      i++;
    } else {
      rows.push({ type: "add", text: b[j], oldNo: null, newNo: firstNew + j });
      j++;
    }
  }
  for (; i < n; i++) rows.push({ type: "del", text: a[i], oldNo: firstOld + i, newNo: null });
  for (; j < b.length; j++) rows.push({ type: "add", text: b[j], oldNo: null, newNo: firstNew + j });
  return rows;
}

// Changes more than 7 rows apart (more than twice the context) get hunks of their own.
export function groupHunks(rows: readonly DiffRow[]): DiffHunk[] {
  const changes: number[] = [];
  rows.forEach((r, i) => r.type !== "eq" && changes.push(i));
  if (changes.length === 0) return [];
  const groups: [number, number][] = [];
  let first = changes[0];
  let last = changes[0];
  for (const c of changes.slice(1)) {
    if (c - last > 2 * DIFF_CONTEXT + 1) {
      groups.push([first, last]);
      first = c;
    }
    last = c;
  }
  groups.push([first, last]);
  return groups.map(([f, l]) => {
    const span = rows.slice(Math.max(0, f - DIFF_CONTEXT), Math.min(rows.length, l + DIFF_CONTEXT + 1));
    const oldStart = span.find((r) => r.oldNo !== null)?.oldNo ?? span[0].oldNo ?? 0;
    const newStart = span.find((r) => r.newNo !== null)?.newNo ?? span[0].newNo ?? 0;
    const oldCount = span.filter((r) => r.oldNo !== null).length;
    const newCount = span.filter((r) => r.newNo !== null).length;
    return { header: `@@ -${oldStart},${oldCount} +${newStart},${newCount} @@`, oldStart, oldCount, newStart, newCount, rows: span };
  });
}

export const DIFF_LIMIT_MB = Math.floor(DIFF_SIDE_LIMIT_BYTES / (1024 * 1024));
export const DIFF_TOO_LARGE_FILE_TEXT = `This file is larger than ${DIFF_LIMIT_MB} MB — too large to diff safely.`;
export const DIFF_BINARY_TEXT = "This looks like a binary file — no text diff.";
export const DIFF_BYTES_TEXT = "File is too large to diff.";
export const DIFF_LINES_TEXT = "Too many changed lines to diff.";

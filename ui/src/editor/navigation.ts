// Moving around in the editor: sorted folder listings, the bounded index that
// quick open searches, its filter, and the go-to-line rule.
import { lowerSubsequenceScore } from "../shell/ranking";

export interface ListingEntry {
  name: string;
  path: string;
  is_dir: boolean;
}

export const TREE_CHILDREN_SHOWN = 500;
export const QUICK_OPEN_RESULTS = 200;
export const INDEX_BOUNDS = { maxFiles: 8000, maxDirs: 4000, maxDepth: 32 };
export const SKIPPED_DIRS = new Set([
  ".git", "node_modules", "target", "dist", "build", "out", ".venv", "venv", "__pycache__", ".next", ".nuxt", ".cache",
  "vendor", ".idea", ".gradle", ".svn", "coverage",
]);

// Strict about the shape: a listing that is not a list of entries fails.
export function listingEntries(v: unknown): ListingEntry[] {
  if (!Array.isArray(v)) throw new Error("The folder listing could not be read.");
  return v.filter(
    (e): e is ListingEntry => !!e && typeof e.name === "string" && typeof e.path === "string" && typeof e.is_dir === "boolean",
  );
}

export function sortEntries(entries: readonly ListingEntry[]): ListingEntry[] {
  return [...entries].sort((a, b) => {
    if (a.is_dir !== b.is_dir) return a.is_dir ? -1 : 1;
    const la = a.name.toLowerCase();
    const lb = b.name.toLowerCase();
    if (la !== lb) return la < lb ? -1 : 1;
    return a.name < b.name ? -1 : a.name > b.name ? 1 : 0;
  });
}

export interface IndexOptions {
  maxFiles: number;
  maxDirs: number;
  maxDepth: number;
  skipDir(name: string): boolean;
  signal?: AbortSignal;
}

export async function indexProjectFiles(
  list: (folder: string) => Promise<ListingEntry[]>,
  root: string,
  o: IndexOptions,
): Promise<{ files: string[]; capped: boolean }> {
  const queue: { path: string; depth: number }[] = [{ path: root, depth: 0 }];
  const files: string[] = [];
  let listed = 0;
  let queued = 1;
  let capped = false;
  while (queue.length > 0 && !o.signal?.aborted) {
    if (listed >= o.maxDirs) {
      capped = true;
      break;
    }
    const folder = queue.shift()!;
    listed++;
    let entries: ListingEntry[];
    try {
      entries = await list(folder.path);
    } catch (e) {
      if (folder.path === root && folder.depth === 0) throw e;
      capped = true;
      continue;
    }
    for (const entry of entries) {
      if (entry.is_dir) {
        if (o.skipDir(entry.name)) continue;
        if (folder.depth + 1 > o.maxDepth || queued >= o.maxDirs) {
          capped = true;
          continue;
        }
        queue.push({ path: entry.path, depth: folder.depth + 1 });
        queued++;
      } else {
        files.push(entry.path);
        if (files.length >= o.maxFiles) return { files, capped: true };
      }
    }
  }
  return { files, capped };
}

export function filterIndex(files: readonly string[], query: string): string[] {
  const q = query.trim().toLowerCase();
  if (q === "") return files.slice(0, QUICK_OPEN_RESULTS);
  const scored: { path: string; score: number; at: number }[] = [];
  files.forEach((path, at) => {
    const score = lowerSubsequenceScore(q, path.toLowerCase());
    if (score >= 0) scored.push({ path, score, at });
  });
  scored.sort((a, b) => a.score - b.score || a.at - b.at);
  return scored.slice(0, QUICK_OPEN_RESULTS).map((s) => s.path);
}

export function matchSummary(n: number, count: number, capped: boolean): string {
  return `${n} match${n === 1 ? "" : "es"}${capped ? ` of ${count}+ (capped)` : ""}`;
}

export type GoToLine = { ok: true; line: number; col: number } | { ok: false; error: string };

export function parseGoToLine(input: string, lines: number): GoToLine {
  const text = input.trim();
  if (text === "") return { ok: false, error: "Enter a line number." };
  const m = /^(\d+)(?::(\d+))?$/.exec(text);
  if (!m) return { ok: false, error: "Use a line number, or line:column." };
  const line = Number(m[1]);
  if (line < 1) return { ok: false, error: "Line must be 1 or greater." };
  if (line > Math.max(lines, 1)) return { ok: false, error: `Line ${line} is past the end (${lines} lines).` };
  return { ok: true, line, col: Math.max(1, m[2] === undefined ? 1 : Number(m[2])) };
}

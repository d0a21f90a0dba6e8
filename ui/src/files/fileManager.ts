// What the two-pane file manager shows and says, without the DOM: the
// entries as the core lists them, which of them a pane shows and in what
// order, the sizes and times of a row, the status texts of a transfer and
// the rate a progress event gives.
import type { SftpProgress } from "../bridge/backend";
import { formatBytes } from "../shell/format";

export type Side = "local" | "remote";
export type SortKey = "name" | "size" | "mtime";

export interface FileEntry {
  name: string;
  path: string;
  is_dir: boolean;
  size: number;
  // Seconds since the epoch; 0 when unknown.
  mtime: number;
  perms?: string;
}

export interface SortState {
  key: SortKey;
  dir: "asc" | "desc";
}

export const INITIAL_SORT: SortState = { key: "name", dir: "asc" };
export const IDLE_HINT = "Drag between panes, double-click, or use Upload / Download. Folders transfer recursively.";

// What inline rename selects, as [start, end]: a file's name without its
// extension, so typing replaces the name and keeps the kind; a leading dot
// (".bashrc") starts no extension; a folder's whole name.
export function renameSelection(name: string, isDir: boolean): [number, number] {
  const dot = isDir ? -1 : name.lastIndexOf(".");
  return [0, dot > 0 ? dot : name.length];
}

const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

// A listing answer as entries; an item without a name, path or kind is left
// out rather than shown half-read.
export function parseEntries(value: unknown): FileEntry[] {
  if (!Array.isArray(value)) return [];
  const out: FileEntry[] = [];
  for (const item of value) {
    if (typeof item !== "object" || item === null) continue;
    const r = item as Record<string, unknown>;
    if (typeof r.name !== "string" || typeof r.path !== "string" || typeof r.is_dir !== "boolean") continue;
    const entry: FileEntry = { name: r.name, path: r.path, is_dir: r.is_dir, size: num(r.size), mtime: num(r.mtime) };
    if (typeof r.perms === "string") entry.perms = r.perms;
    out.push(entry);
  }
  return out;
}

export function nextSort(sort: SortState, key: SortKey): SortState {
  return sort.key === key ? { key, dir: sort.dir === "asc" ? "desc" : "asc" } : { key, dir: "asc" };
}

export function visibleEntries(entries: readonly FileEntry[], showHidden: boolean, filter: string, sort: SortState): FileEntry[] {
  const needle = filter.trim().toLowerCase();
  const shown = entries.filter((e) => (showHidden || !e.name.startsWith(".")) && (!needle || e.name.toLowerCase().includes(needle)));
  const sign = sort.dir === "asc" ? 1 : -1;
  return shown.sort((a, b) => {
    if (a.is_dir !== b.is_dir) return a.is_dir ? -1 : 1;
    const by = sort.key === "name" ? a.name.localeCompare(b.name) : sort.key === "size" ? a.size - b.size : a.mtime - b.mtime;
    return by * sign;
  });
}

export const formatSize = formatBytes;

const SHORT_TIME: Intl.DateTimeFormatOptions = { month: "short", day: "2-digit", year: "numeric", hour: "2-digit", minute: "2-digit" };

export function formatMtime(seconds: number): string {
  return seconds ? new Date(seconds * 1000).toLocaleString(undefined, SHORT_TIME) : "—";
}

export function fullMtime(seconds: number): string | undefined {
  return seconds ? new Date(seconds * 1000).toLocaleString() : undefined;
}

const seconds = (ms: number) => Math.max(ms / 1000, 0.001);

// "{size} in {seconds}s ({rate}/s)" of a single file.
export function transferSummary(size: number, elapsedMs: number): string {
  const s = seconds(elapsedMs);
  return `${formatSize(size)} in ${s.toFixed(1)}s (${formatSize(Math.round(size / s))}/s)`;
}

const WORDS = {
  local: { arrow: "↑", doing: "Uploading", done: "Uploaded", noun: "Upload" },
  remote: { arrow: "↓", doing: "Downloading", done: "Downloaded", noun: "Download" },
};

// The texts of one transfer, named by the side its source is on.
export function transferTexts(from: Side, entry: Pick<FileEntry, "name" | "is_dir" | "size">) {
  const w = WORDS[from];
  const label = entry.is_dir ? `${entry.name}/` : entry.name;
  return {
    started: `${w.arrow} ${w.doing} ${label}…`,
    finished(elapsedMs: number, count: number) {
      if (!entry.is_dir) return `${w.arrow} ${w.done} ${label} — ${transferSummary(entry.size, elapsedMs)}`;
      return `${w.arrow} ${w.done} ${label} — ${count} file${count === 1 ? "" : "s"} in ${seconds(elapsedMs).toFixed(1)}s`;
    },
    cancelled: `${w.noun} of ${entry.name} cancelled.`,
    failedTitle: `${w.noun} failed`,
  };
}

export const isCancelledText = (text: string) => /cancell?ed/i.test(text);

export interface Progress {
  name: string;
  percent: number;
  // Bytes per second, smoothed.
  rate: number;
  direction: "up" | "down";
  transferred: number;
  total: number;
}

export interface ProgressSample {
  path: string;
  bytes: number;
  time: number;
  rate: number;
}

// What one progress event makes of the shown progress and the last sample
// (`now` in ms): a running transfer's smoothed rate, or nothing once the
// final event came.
export function applyProgress(
  sample: ProgressSample | null,
  e: SftpProgress,
  now: number,
): { progress: Progress; sample: ProgressSample } | null {
  if (!(e.total > 0 && e.transferred < e.total)) return null;
  let rate = 0;
  let time = now;
  let bytes = e.transferred;
  if (sample && sample.path === e.path && sample.bytes <= e.transferred) {
    if (sample.time < now) {
      const instant = ((e.transferred - sample.bytes) * 1000) / (now - sample.time);
      rate = sample.rate === 0 ? instant : 0.6 * sample.rate + 0.4 * instant;
    } else {
      // Several 64 KiB steps in one moment: the rate is measured from the
      // sample before them.
      rate = sample.rate;
      time = sample.time;
      bytes = sample.bytes;
    }
  }
  return {
    progress: {
      name: e.name,
      percent: Math.round((e.transferred / e.total) * 100),
      rate,
      direction: e.direction,
      transferred: e.transferred,
      total: e.total,
    },
    sample: { path: e.path, bytes, time, rate },
  };
}

// The question before a delete, saying where the entry is: on this device,
// or on the host (by its title).
export function deleteQuestion(side: Side, entry: Pick<FileEntry, "name" | "is_dir">, host: string): string {
  const kind = side === "local" ? (entry.is_dir ? "folder" : "file") : entry.is_dir ? "directory" : "file";
  const where = side === "local" ? "on this device" : `on ${host}`;
  return `Delete ${kind} "${entry.name}" ${where}? This cannot be undone.`;
}

export interface SkippedItem {
  path: string;
  reason: string;
}

// A folder transfer's answer: the files it copied and the entries it left
// out (a FIFO, a socket, a name unfit for this disk).
export function parseFolderResult(value: unknown): { count: number; skipped: SkippedItem[] } {
  if (typeof value === "number") return { count: value, skipped: [] };
  const r = (typeof value === "object" && value !== null ? value : {}) as Record<string, unknown>;
  const skipped: SkippedItem[] = [];
  for (const item of Array.isArray(r.skipped) ? r.skipped : []) {
    const i = (typeof item === "object" && item !== null ? item : {}) as Record<string, unknown>;
    if (typeof i.path === "string") skipped.push({ path: i.path, reason: typeof i.reason === "string" ? i.reason : "" });
  }
  return { count: num(r.count), skipped };
}

const SKIPPED_NAMED = 3;

// "2 items skipped: a (a FIFO), b (a socket)", the first few named; "" for none.
export function skippedText(skipped: readonly SkippedItem[]): string {
  if (skipped.length === 0) return "";
  const named = skipped.slice(0, SKIPPED_NAMED).map((i) => (i.reason ? `${i.path} (${i.reason})` : i.path));
  const more = skipped.length > SKIPPED_NAMED ? ", …" : "";
  return `${skipped.length} item${skipped.length === 1 ? "" : "s"} skipped: ${named.join(", ")}${more}`;
}

export const errorText = (e: unknown) =>
  (typeof e === "string" ? e : e instanceof Error ? e.message : String(e)).replace(/^Error: /, "");

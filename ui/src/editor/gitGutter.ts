// What Git says about a saved file, for the editor's change gutter and line
// blame: plain read-only git runs at the file's location, bounded in output
// and time, and strict parsers of their output. Every failure reads as
// "nothing to show".
import type { ExecOptions, HostRecord, Location } from "../bridge/backend";
import { runCommand, type CommandHandle, type ExitResult } from "../bridge/exec";
import { DIFF_OPTIONS, GIT_BASE_ARGV } from "../git/gitModel";

export type Starter = (location: Location, argv: string[], options: ExecOptions, host?: HostRecord | null) => CommandHandle;

export type LineMark = "added" | "modified" | "removed";
export type LineMarks = Map<number, LineMark>;

export interface BlameRecord {
  commit: string;
  author: string;
  authorMail: string;
  authorTime: number | null;
  summary: string;
  isBoundary: boolean;
  isUncommitted: boolean;
}

export interface GitReadResult {
  stdout: Uint8Array;
  result: ExitResult | null;
  capped: boolean;
}

export const GIT_READ_TIMEOUT_MS = 10_000;
export const DIFF_CAP_BYTES = 524_288;
export const BLAME_CAP_BYTES = 65_536;
export const GUTTER_BUFFER_LIMIT_BYTES = 524_288;

export const GIT_READ_ENV: Readonly<Record<string, string>> = {
  GIT_TERMINAL_PROMPT: "0",
  GIT_PAGER: "cat",
  GIT_OPTIONAL_LOCKS: "0",
  LC_ALL: "C",
};

// The file's own folder, so the repository found is the file's.
export function gitFolderOf(path: string): string {
  const slash = path.lastIndexOf("/");
  if (slash < 0) return ".";
  if (slash === 0) return "/";
  return path.slice(0, slash);
}

export const changedLinesWords = (path: string): string[] => ["diff", "HEAD", ...DIFF_OPTIONS, "--unified=0", "--", path];

export function blameWords(line: number, path: string): string[] {
  if (!Number.isInteger(line) || line < 1) throw new Error("A blame line is a whole number of at least 1.");
  return ["blame", "--porcelain", "-L", `${line},${line}`, "--", path];
}

export async function runGitRead(
  location: Location, words: readonly string[], folder: string, cap: number, profile: HostRecord | null,
  signal?: AbortSignal, start: Starter = runCommand, timeoutMs = GIT_READ_TIMEOUT_MS,
): Promise<GitReadResult> {
  const empty: GitReadResult = { stdout: new Uint8Array(0), result: null, capped: false };
  if (signal?.aborted) return empty;
  let run: CommandHandle;
  try {
    run = start(location, [...GIT_BASE_ARGV, ...words], { cwd: folder, env: { ...GIT_READ_ENV }, interactive: false, stdinOpen: false }, profile);
  } catch {
    return empty;
  }
  const kept: Uint8Array[] = [];
  let size = 0;
  let capped = false;
  let stopped = false;
  run.onStdout((chunk) => {
    if (capped) return;
    const room = cap - size;
    const piece = chunk.length > room ? chunk.subarray(0, room) : chunk;
    kept.push(piece);
    size += piece.length;
    if (size >= cap) {
      capped = true;
      run.cancel();
    }
  });
  run.onStderr(() => {});
  const stop = () => {
    stopped = true;
    run.cancel();
  };
  const timer = setTimeout(stop, timeoutMs);
  signal?.addEventListener("abort", stop);
  let result: ExitResult | null;
  try {
    result = await run.onExit;
  } catch {
    result = null;
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener("abort", stop);
  }
  if (stopped) result = null;
  const stdout = new Uint8Array(size);
  let at = 0;
  for (const k of kept) {
    stdout.set(k, at);
    at += k.length;
  }
  return { stdout, result, capped };
}

const succeeded = (r: GitReadResult) => !r.capped && r.result !== null && r.result.code === 0 && !r.result.signal;

const HUNK = /^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@/;

export function changedLinesFromDiff(output: string): LineMarks {
  const marks: LineMarks = new Map();
  for (const line of output.split("\n")) {
    if (!line.startsWith("@@ -")) continue;
    const m = HUNK.exec(line);
    if (!m) continue;
    const oldCount = m[2] === undefined ? 1 : Number(m[2]);
    const newStart = Number(m[3]);
    const newCount = m[4] === undefined ? 1 : Number(m[4]);
    if (newCount === 0) {
      // Git numbers a pure deletion by the line before it; the mark goes on
      // the line that now stands where the deleted ones were (the gutter
      // moves one past the end onto the last line).
      const at = newStart + 1;
      const was = marks.get(at);
      if (was !== "added" && was !== "modified") marks.set(at, "removed");
      continue;
    }
    const mark: LineMark = oldCount === 0 ? "added" : "modified";
    for (let n = newStart; n < newStart + newCount; n++) if (n >= 1) marks.set(n, mark);
  }
  return marks;
}

const BLAME_HEADER = /^([0-9a-f]{40,64}) \d+ \d+(?: \d+)?$/;

export function parseBlamePorcelain(output: string): BlameRecord | null {
  const lines = output.split("\n");
  const first = lines.findIndex((l) => BLAME_HEADER.test(l));
  if (first < 0) return null;
  const record: BlameRecord = {
    commit: BLAME_HEADER.exec(lines[first])![1], author: "", authorMail: "", authorTime: null, summary: "",
    isBoundary: false, isUncommitted: false,
  };
  for (const line of lines.slice(first + 1)) {
    if (line.startsWith("\t")) break;
    const space = line.indexOf(" ");
    const key = space < 0 ? line : line.slice(0, space);
    const value = space < 0 ? "" : line.slice(space + 1);
    if (key === "author") record.author = value;
    else if (key === "author-mail") record.authorMail = value;
    else if (key === "author-time") {
      if (/^-?\d+$/.test(value)) record.authorTime = Number(value);
    } else if (key === "summary") record.summary = value;
    else if (key === "boundary") record.isBoundary = true;
  }
  record.isUncommitted = /^0+$/.test(record.commit) || record.author.toLowerCase() === "not committed yet";
  return record;
}

export function relativeTime(seconds: number, nowSeconds: number): string {
  const d = Math.trunc(nowSeconds - seconds);
  if (!Number.isFinite(d)) return "";
  const day = 86_400;
  if (d < 45) return "just now";
  if (d < 90) return "a minute ago";
  if (d < 2_700) return `${Math.round(d / 60)} minutes ago`;
  if (d < 5_400) return "an hour ago";
  if (d < 22 * 3600) return `${Math.round(d / 3600)} hours ago`;
  if (d < 36 * 3600) return "a day ago";
  if (d < 25 * day) return `${Math.round(d / day)} days ago`;
  if (d < 45 * day) return "a month ago";
  if (d < 320 * day) return `${Math.round(d / (30 * day))} months ago`;
  if (d < 548 * day) return "a year ago";
  return `${Math.round(d / (365 * day))} years ago`;
}

const decode = (b: Uint8Array) => new TextDecoder("utf-8").decode(b);

export async function changedLines(
  location: Location, path: string, profile: HostRecord | null, signal?: AbortSignal, start?: Starter,
): Promise<LineMarks | null> {
  const r = await runGitRead(location, changedLinesWords(path), gitFolderOf(path), DIFF_CAP_BYTES, profile, signal, start);
  return succeeded(r) ? changedLinesFromDiff(decode(r.stdout)) : null;
}

export async function blameLine(
  location: Location, path: string, line: number, profile: HostRecord | null, signal?: AbortSignal, start?: Starter,
): Promise<BlameRecord | null> {
  const r = await runGitRead(location, blameWords(line, path), gitFolderOf(path), BLAME_CAP_BYTES, profile, signal, start);
  return succeeded(r) ? parseBlamePorcelain(decode(r.stdout)) : null;
}

export const UNSAVED_BLAME_TEXT = "Unsaved changes — line blame is unavailable until you save.";
export const UNCOMMITTED_TEXT = "Not committed yet";

// The tooltip's lines for one record.
export function blameText(record: BlameRecord, nowSeconds: number): string[] {
  if (record.isUncommitted) return [UNCOMMITTED_TEXT];
  const head = [record.author || "Unknown"];
  if (record.authorTime !== null) head.push(relativeTime(record.authorTime, nowSeconds));
  const out = [head.join(" · ")];
  if (record.summary) out.push(record.summary);
  out.push(record.commit.slice(0, 8) + (record.isBoundary ? " · boundary" : ""));
  return out;
}

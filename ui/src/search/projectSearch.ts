// Project search: ripgrep (or grep on a POSIX host without it) run on the
// project's location, its output parsed as it streams under caps on hits,
// bytes and record size, and the ranges of a match in a preview. File
// names come back NUL-delimited and must be UTF-8 inside the project;
// anything else stops the search rather than guess at a path.
import type { HostRecord } from "../bridge/backend";
import { runCommand, type CommandHandle } from "../bridge/exec";
import type { Project } from "../projects/model";

export type SearchEngine = "rg" | "grep";

export interface SearchOptions {
  query: string;
  ignoreCase: boolean;
  wholeWord: boolean;
  regex: boolean;
  maxMatches?: number;
  maxPerFile?: number;
  maxBytes?: number;
  maxRecordBytes?: number;
  signal?: AbortSignal;
}

export interface SearchMatch {
  path: string;
  line: number;
  column?: number;
  preview: string;
}

export interface SearchResult {
  matches: SearchMatch[];
  truncated: boolean;
  engine: SearchEngine;
}

export const DEFAULTS = { maxMatches: 2_000, maxPerFile: 100, maxBytes: 8_388_608, maxRecordBytes: 65_536 } as const;
export const QUERY_REFUSED = "Enter a nonempty, single-line search query without NUL bytes.";
const STDERR_KEEP = 16_384;

export class SearchLaunchError extends Error {
  override name = "SearchLaunchError";
  constructor(text: string) {
    super(`Search could not launch or lost its connection: ${text}`);
  }
}

export class SearchExitError extends Error {
  override name = "SearchExitError";
  constructor(
    readonly result: { code: number | null; signal: string | null },
    stderr: string,
  ) {
    const code = result.code !== null ? String(result.code) : result.signal ? `with ${result.signal}` : "with no exit code";
    const err = stderr.trim();
    super(`Search exited ${code}${err ? `: ${err}` : "."}`);
  }
}

export class SearchCancelledError extends Error {
  override name = "SearchCancelledError";
  constructor() {
    super("Search cancelled.");
  }
}

export function checkQuery(query: string): void {
  if (typeof query !== "string" || query === "" || /[\0\r\n]/.test(query)) throw new Error(QUERY_REFUSED);
}

function limits(options: SearchOptions) {
  const out: Record<keyof typeof DEFAULTS, number> = { ...DEFAULTS };
  for (const key of Object.keys(DEFAULTS) as Array<keyof typeof DEFAULTS>) {
    const v = options[key];
    if (v === undefined) continue;
    if (!Number.isSafeInteger(v) || v < 1 || v > DEFAULTS[key]) throw new Error(`Search limit must be between 1 and ${DEFAULTS[key]}.`);
    out[key] = v;
  }
  return out;
}

export function searchArgv(engine: SearchEngine, options: SearchOptions): string[] {
  checkQuery(options.query);
  const { maxPerFile } = limits(options);
  const argv =
    engine === "rg"
      ? ["rg", "--no-config", "--line-number", "--column", "--with-filename", "--no-heading", "--color=never", "--null", options.ignoreCase ? "-i" : "--case-sensitive"]
      : ["grep", "-rIn", "-H", "--null", "--color=never", "--exclude-dir=.git", "-D", "skip", ...(options.ignoreCase ? ["-i"] : [])];
  if (options.wholeWord) argv.push("-w");
  if (engine === "rg") {
    if (!options.regex) argv.push("-F");
  } else argv.push(options.regex ? "-E" : "-F");
  argv.push("-m", String(maxPerFile + 1), "-e", options.query, "--", ".");
  return argv;
}

const utf8 = new TextDecoder("utf-8", { fatal: true });
const lenient = new TextDecoder("utf-8");
const RG_SHAPE = /^(\d+):(\d+):(.*)$/s;
const GREP_SHAPE = /^(\d+):(.*)$/s;

export interface SearchOutputParser {
  push(bytes: Uint8Array): void;
  readonly stopped: boolean;
  finish(): { matches: SearchMatch[]; truncated: boolean };
}

export function createSearchOutputParser(engine: SearchEngine, options: SearchOptions): SearchOutputParser {
  const { maxMatches, maxPerFile, maxBytes, maxRecordBytes } = limits(options);
  const matches: SearchMatch[] = [];
  const perFile = new Map<string, number>();
  const record = new Uint8Array(maxRecordBytes);
  let length = 0;
  let nul = -1;
  let total = 0;
  let truncated = false;
  let stopped = false;

  const parseRecord = (bytes: Uint8Array) => {
    const at = bytes.indexOf(0);
    if (at <= 0) throw new Error("Malformed search output: missing NUL-delimited filename.");
    let name: string;
    try {
      name = utf8.decode(bytes.subarray(0, at));
    } catch {
      throw new Error("Search returned a non-UTF-8 filename; the editor's string path API cannot open it safely.");
    }
    if (name.startsWith("./") || name.startsWith(".\\")) name = name.slice(2);
    if (name === "" || name.startsWith("/") || name.split(/[/\\]/).includes("..")) throw new Error("Search returned a path outside the project.");
    let rest = lenient.decode(bytes.subarray(at + 1));
    if (rest.endsWith("\r")) rest = rest.slice(0, -1);
    const m = (engine === "rg" ? RG_SHAPE : GREP_SHAPE).exec(rest);
    if (!m) throw new Error("Malformed search output: expected line numbers and preview.");
    const line = Number(m[1]);
    const column = engine === "rg" ? Number(m[2]) : undefined;
    if (!Number.isSafeInteger(line) || line < 1 || (column !== undefined && (!Number.isSafeInteger(column) || column < 1))) {
      throw new Error("Malformed search output: invalid line or column.");
    }
    const count = perFile.get(name) ?? 0;
    if (count >= maxPerFile) {
      truncated = true;
      return;
    }
    if (matches.length >= maxMatches) {
      truncated = true;
      stopped = true;
      return;
    }
    perFile.set(name, count + 1);
    matches.push({ path: name, line, ...(column !== undefined ? { column } : {}), preview: engine === "rg" ? m[3] : m[2] });
  };

  return {
    get stopped() {
      return stopped;
    },
    push(bytes: Uint8Array) {
      for (let i = 0; i < bytes.length && !stopped; i += 1) {
        total += 1;
        if (total > maxBytes) {
          truncated = stopped = true;
          return;
        }
        const b = bytes[i];
        if (b === 10 && nul >= 0) {
          const one = record.slice(0, length);
          length = 0;
          nul = -1;
          parseRecord(one);
          continue;
        }
        if (length >= maxRecordBytes) {
          truncated = stopped = true;
          return;
        }
        if (b === 0 && nul < 0) nul = length;
        record[length++] = b;
      }
    },
    finish() {
      if (!stopped && length > 0) {
        const one = record.slice(0, length);
        length = 0;
        parseRecord(one);
      }
      return { matches, truncated };
    },
  };
}

type Runner = typeof runCommand;

function searchEnv(project: Project): Record<string, string> {
  return { ...(project.trust === "trusted" ? (project.env ?? {}) : {}), GREP_OPTIONS: "", RIPGREP_CONFIG_PATH: "" };
}

interface Outcome {
  code: number | null;
  signal: string | null;
  stderr: string;
  parserError?: unknown;
  stoppedByParser: boolean;
}

function watch(handle: CommandHandle, signal: AbortSignal | undefined, onOut?: (bytes: Uint8Array) => "stop" | void): Promise<Outcome> {
  let stderr = "";
  let stoppedByParser = false;
  let parserError: unknown;
  const onAbort = () => handle.cancel();
  signal?.addEventListener("abort", onAbort);
  handle.onStderrText((t) => {
    if (stderr.length < STDERR_KEEP) stderr += t.slice(0, STDERR_KEEP - stderr.length);
  });
  handle.onStdout((bytes) => {
    if (stoppedByParser || !onOut) return;
    try {
      if (onOut(bytes) === "stop") {
        stoppedByParser = true;
        handle.cancel();
      }
    } catch (e) {
      parserError = e;
      stoppedByParser = true;
      handle.cancel();
    }
  });
  return handle.onExit.then(
    (r) => {
      signal?.removeEventListener("abort", onAbort);
      return { code: r.code, signal: r.signal, stderr, parserError, stoppedByParser };
    },
    (e: unknown) => {
      signal?.removeEventListener("abort", onAbort);
      if (signal?.aborted) throw new SearchCancelledError();
      throw new SearchLaunchError(String(e instanceof Error ? e.message : e).replace(/^Error: /, ""));
    },
  );
}

export async function searchProject(project: Project, options: SearchOptions, host: HostRecord | null, run: Runner = runCommand, platform = "linux"): Promise<SearchResult> {
  checkQuery(options.query);
  limits(options);
  if (project.location.kind === "ssh" && (!host || (typeof host.id === "string" && host.id !== project.location.hostId))) {
    throw new SearchLaunchError("The project's resolved SSH host is missing.");
  }
  const { signal } = options;
  if (signal?.aborted) throw new SearchCancelledError();
  const execOptions = { cwd: project.root, env: searchEnv(project), interactive: false, stdinOpen: false };
  const windows = project.location.kind === "local" && platform === "windows";
  const probeArgv = windows ? ["rg", "--no-config", "--version"] : ["env", "rg", "--no-config", "--version"];
  let probe: Outcome;
  try {
    probe = await watch(run(project.location, probeArgv, execOptions, host), signal);
  } catch (e) {
    if (windows && e instanceof SearchLaunchError) {
      throw new SearchLaunchError("ripgrep (rg) was not found on this machine. Install ripgrep, or run this search against an SSH/remote target.");
    }
    throw e;
  }
  if (signal?.aborted) throw new SearchCancelledError();
  let engine: SearchEngine;
  if (probe.code === 0 && !probe.signal) engine = "rg";
  else if (!windows && probe.code === 127 && !probe.signal) engine = "grep";
  else throw new SearchExitError(probe, probe.stderr);

  const parser = createSearchOutputParser(engine, options);
  const outcome = await watch(run(project.location, searchArgv(engine, options), execOptions, host), signal, (bytes) => {
    parser.push(bytes);
    return parser.stopped ? "stop" : undefined;
  });
  if (signal?.aborted) throw new SearchCancelledError();
  if (outcome.parserError !== undefined) throw outcome.parserError;
  const acceptedStop = outcome.stoppedByParser && outcome.code === null && (outcome.signal === "SIGTERM" || outcome.signal === null);
  if (!acceptedStop && (outcome.signal || (outcome.code !== 0 && outcome.code !== 1))) throw new SearchExitError(outcome, outcome.stderr);
  const { matches, truncated } = parser.finish();
  return { matches, truncated, engine };
}

// ---- highlighting -------------------------------------------------------------

const META = /[.*+?^${}()|[\]\\/-]/g;
const WORD_CHAR = /[\p{L}\p{N}\p{M}_]/u;

export function matchRanges(preview: string, options: Pick<SearchOptions, "query" | "ignoreCase" | "wholeWord" | "regex">): Array<[number, number]> {
  const ranges: Array<[number, number]> = [];
  let re: RegExp;
  try {
    re = new RegExp(options.regex ? options.query : options.query.replace(META, "\\$&"), `gu${options.ignoreCase ? "i" : ""}`);
  } catch {
    return ranges;
  }
  try {
    while (ranges.length < 100 && re.lastIndex <= preview.length) {
      const m = re.exec(preview);
      if (!m) break;
      const start = m.index;
      const end = start + m[0].length;
      if (m[0] === "") {
        const cp = preview.codePointAt(start) ?? 0;
        re.lastIndex = start + (cp > 0xffff ? 2 : 1);
      }
      if (options.wholeWord) {
        if (WORD_CHAR.test(charBefore(preview, start)) || WORD_CHAR.test(charAt(preview, end))) continue;
      }
      ranges.push([start, end]);
    }
  } catch {
    // An expression that fails part-way gives what it found.
  }
  return ranges;
}

const isLow = (c: number) => c >= 0xdc00 && c <= 0xdfff;
const charAt = (text: string, at: number) => (at < text.length ? String.fromCodePoint(text.codePointAt(at)!) : "");
const charBefore = (text: string, at: number) => (at <= 0 ? "" : charAt(text, at >= 2 && isLow(text.charCodeAt(at - 1)) ? at - 2 : at - 1));

// ripgrep's 1-based byte column as a character position in the preview.
export function byteColumnToChar(preview: string, column: number): number {
  const bytes = new TextEncoder().encode(preview);
  const prefix = bytes.subarray(0, Math.max(0, Math.min(bytes.length, column - 1)));
  return lenient.decode(prefix).length;
}

export interface PreviewPiece {
  text: string;
  hit: boolean;
}

// The shown window of a preview: from 60 characters before the first range,
// 400 long, "…" where text is cut; ranges beyond the window are not marked.
export function previewPieces(preview: string, ranges: ReadonlyArray<[number, number]>): PreviewPiece[] {
  const first = ranges[0]?.[0] ?? 0;
  const from = Math.max(0, first - 60);
  const to = Math.min(preview.length, from + 400);
  const pieces: PreviewPiece[] = [];
  if (from > 0) pieces.push({ text: "…", hit: false });
  let pos = from;
  for (const [a, b] of ranges) {
    if (a < pos || a > to) continue;
    const end = Math.min(b, to);
    if (a > pos) pieces.push({ text: preview.slice(pos, a), hit: false });
    pieces.push({ text: a === end ? "\u200b" : preview.slice(a, end), hit: true });
    pos = end;
  }
  if (to > pos) pieces.push({ text: preview.slice(pos, to), hit: false });
  if (to < preview.length) pieces.push({ text: "…", hit: false });
  return pieces;
}

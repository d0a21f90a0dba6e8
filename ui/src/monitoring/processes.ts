// The process monitor's commands and readers: `ps` listings, the re-read of
// one pid before a kill, and the kill itself, each as an argument vector.
import type { HostRecord, Location } from "../bridge/backend";
import type { TextResult } from "../bridge/exec";
import type { Platform } from "../shell/platform";
import { boundedRun, type Starter } from "./boundedRun";

export interface ProcessRow {
  pid: number;
  ppid: number;
  user: string;
  cpu: number;
  mem: number;
  rss: number;
  command: string;
  args: string;
}

export type KillFailure =
  | { kind: "not-installed" }
  | { kind: "no-such-process" }
  | { kind: "permission" }
  | { kind: "transport"; message: string }
  | { kind: "unknown"; message: string };

export const MAX_PID = 4_194_304;
const PS_FIELDS = "pid,ppid,user,pcpu,pmem,rss,args";

export function isKillablePid(pid: unknown): pid is number {
  return typeof pid === "number" && Number.isSafeInteger(pid) && pid > 1 && pid <= MAX_PID;
}

function assertKillable(pid: unknown): asserts pid is number {
  if (!isKillablePid(pid)) throw new Error(`Unsafe pid: ${JSON.stringify(pid)}`);
}

export function unsupportedLocalMessage(feature: string, platform: Platform): string {
  const name = platform === "windows" ? "Windows" : platform === "macos" ? "macOS" : "Linux";
  return `${feature} is not supported for a local target on ${name}. Use an SSH or remote target instead.`;
}

function refuseWindows(platform: Platform): void {
  if (platform === "windows") throw new Error(unsupportedLocalMessage("Process monitor", platform));
}

export function psListArgv(platform: Platform): string[] {
  refuseWindows(platform);
  return ["ps", "-ww", "-Ao", PS_FIELDS];
}

export function psPidArgv(pid: number, platform: Platform): string[] {
  refuseWindows(platform);
  assertKillable(pid);
  return ["ps", "-ww", "-o", PS_FIELDS, "-p", String(pid)];
}

export function killArgv(pid: number, force: boolean): string[] {
  assertKillable(pid);
  return force ? ["kill", "-9", String(pid)] : ["kill", String(pid)];
}

export const PS_CANCELLED = "Process Monitor request cancelled.";

export function runProcessCommand(
  location: Location,
  argv: string[],
  profile: HostRecord | null,
  signal: AbortSignal,
  starter?: Starter,
): Promise<TextResult> {
  return boundedRun(
    location,
    argv,
    profile,
    signal,
    {
      timeoutMs: 30_000,
      capBytes: 8 * 1024 * 1024,
      env: { LC_ALL: "C" },
      cancelled: () => new Error(PS_CANCELLED),
      exceeded: () => new Error("Process Monitor output exceeded the 8 MiB limit."),
      timedOut: () => new Error("Process Monitor command timed out after 30 seconds. Retry to refresh its status."),
    },
    starter,
  );
}

const ROW = /^(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)(?:\s+(.*))?$/;

const whole = (text: string, max = Number.MAX_SAFE_INTEGER) => {
  if (!/^\d+$/.test(text)) return undefined;
  const n = Number(text);
  return Number.isSafeInteger(n) && n <= max ? n : undefined;
};
const decimal = (text: string) => (/^\d+(\.\d+)?$/.test(text) ? Number(text) : undefined);

export function processName(commandLine: string): string {
  const line = commandLine.trim();
  if (!line) return "?";
  const words = line.split(/\s+/);
  const lastSegment = (w: string) => w.split(/[/\\]/).pop() || "?";
  if (!words[0].includes("/")) return lastSegment(words[0]);
  // A program path may hold spaces: it runs up to the first option word.
  const option = words.findIndex((w, i) => i > 0 && w.startsWith("-"));
  const path = (option < 0 ? words : words.slice(0, option)).join(" ");
  const after = path.slice(path.lastIndexOf("/") + 1).split(/\s+/)[0];
  return after || lastSegment(words[0]) || "?";
}

export function parseProcessRow(line: string): ProcessRow | undefined {
  const m = ROW.exec(line.trim());
  if (!m) return undefined;
  const pid = whole(m[1], MAX_PID);
  const ppid = whole(m[2], MAX_PID);
  const cpu = decimal(m[4]);
  const mem = decimal(m[5]);
  const rss = whole(m[6]);
  if (pid === undefined || ppid === undefined || cpu === undefined || mem === undefined || rss === undefined) return undefined;
  const args = (m[7] ?? "").trim();
  return { pid, ppid, user: m[3], cpu, mem, rss, command: processName(args), args };
}

export const NO_ROWS = "ps returned no readable process rows. Refresh to retry.";

export function parseProcessTable(output: string): ProcessRow[] {
  const rows: ProcessRow[] = [];
  for (const line of output.split("\n")) {
    const row = parseProcessRow(line);
    if (row) rows.push(row);
  }
  if (!rows.length) throw new Error(NO_ROWS);
  return rows;
}

const HEADER = /^PID\s+PPID\s+USER\s+%CPU\s+%MEM\s+RSS\s+(ARGS|COMMAND)$/;

export function exitDetail(result: { code: number | null; signal: string | null }): string {
  if (result.signal) return result.signal;
  return result.code === null ? "unknown" : `exit ${result.code}`;
}

export function verifyProcess(stdout: string, stderr: string, result: { code: number | null; signal: string | null }, pid: number): ProcessRow | undefined {
  if (result.code === 0 && !result.signal) {
    const rows = stdout.split("\n").map(parseProcessRow).filter((r): r is ProcessRow => !!r);
    if (!rows.length) throw new Error("ps returned no readable process rows during verification.");
    return rows.find((r) => r.pid === pid);
  }
  const lines = stdout.split("\n").map((l) => l.trim()).filter(Boolean);
  const onlyHeader = lines.length === 0 || (lines.length === 1 && HEADER.test(lines[0]));
  if (result.code === 1 && !result.signal && !stderr.trim() && onlyHeader) return undefined;
  throw new Error(stderr.trim() || `ps verification failed (${exitDetail(result)}).`);
}

export function compareProcessIdentity(listed: ProcessRow, reread: ProcessRow | undefined): "ok" | "gone" | "changed" {
  if (!reread) return "gone";
  if (reread.pid !== listed.pid || reread.args !== listed.args || reread.user !== listed.user) return "changed";
  return "ok";
}

const NOT_FOUND = ["command not found", "not found", "no such file or directory", "executable file not found", "enoent"];

export function classifyKillFailure(launchError: string | null, stderr: string): KillFailure {
  if (launchError !== null) {
    const l = launchError.toLowerCase();
    if (NOT_FOUND.some((t) => l.includes(t))) return { kind: "not-installed" };
    return { kind: "transport", message: launchError };
  }
  const text = stderr.trim();
  const l = text.toLowerCase();
  if (l.includes("no such process")) return { kind: "no-such-process" };
  if (l.includes("operation not permitted") || l.includes("permission denied")) return { kind: "permission" };
  if (NOT_FOUND.some((t) => l.includes(t))) return { kind: "not-installed" };
  return { kind: "unknown", message: text || "kill exited with a non-zero status." };
}

export const GONE = "That process is already gone.";
export const CHANGED = "The PID now refers to a different process. Refresh and try again.";

export function killFailureText(failure: KillFailure, location: Location): string {
  switch (failure.kind) {
    case "not-installed":
      return location.kind === "ssh" ? "The `kill` command was not found on the remote host." : "The `kill` command was not found on this machine.";
    case "no-such-process":
      return GONE;
    case "permission":
      return "Permission denied — you don't own that process.";
    default:
      return failure.message;
  }
}

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

export async function killProcess(
  location: Location,
  row: ProcessRow,
  force: boolean,
  profile: HostRecord | null,
  signal: AbortSignal,
  platform: Platform,
  starter?: Starter,
): Promise<void> {
  if (signal.aborted) throw new Error(PS_CANCELLED);
  let reread: ProcessRow | undefined;
  try {
    const check = await runProcessCommand(location, psPidArgv(row.pid, platform), profile, signal, starter);
    reread = verifyProcess(check.stdout, check.stderr, check.result, row.pid);
  } catch (e) {
    throw new Error(`Couldn't verify pid ${row.pid}: ${messageOf(e)}`);
  }
  const identity = compareProcessIdentity(row, reread);
  if (identity === "gone") throw new Error(GONE);
  if (identity === "changed") throw new Error(CHANGED);
  if (signal.aborted) throw new Error(PS_CANCELLED);
  let run: TextResult;
  try {
    run = await runProcessCommand(location, killArgv(row.pid, force), profile, signal, starter);
  } catch (e) {
    if (signal.aborted) throw e;
    throw new Error(killFailureText(classifyKillFailure(messageOf(e), ""), location));
  }
  if (run.result.code !== 0 || run.result.signal) throw new Error(killFailureText(classifyKillFailure(null, run.stderr), location));
}

// ---- view logic ----

export type SortKey = "pid" | "cpu" | "mem" | "rss" | "name";
export interface SortState {
  key: SortKey;
  descending: boolean;
}

export const INITIAL_SORT: SortState = { key: "cpu", descending: true };
export const RENDER_LIMIT = 500;

export function nextSort(current: SortState, key: SortKey): SortState {
  if (current.key === key) return { key, descending: !current.descending };
  return { key, descending: key === "cpu" || key === "mem" || key === "rss" };
}

const collator = new Intl.Collator();

export function sortRows(rows: readonly ProcessRow[], sort: SortState): ProcessRow[] {
  const sign = sort.descending ? -1 : 1;
  const by = (a: ProcessRow, b: ProcessRow) =>
    sort.key === "name" ? collator.compare(a.command, b.command) : a[sort.key] - b[sort.key];
  return [...rows].sort((a, b) => sign * by(a, b) || a.pid - b.pid);
}

export function filterRows(rows: readonly ProcessRow[], filter: string): ProcessRow[] {
  const f = filter.trim().toLowerCase();
  if (!f) return [...rows];
  const digits = /^\d+$/.test(f);
  return rows.filter(
    (r) =>
      r.command.toLowerCase().includes(f) ||
      r.args.toLowerCase().includes(f) ||
      r.user.toLowerCase().includes(f) ||
      (digits && String(r.pid).includes(f)),
  );
}

export function countLine(total: number, shown: number, filtered: boolean): string {
  let text = `${total} ${total === 1 ? "process" : "processes"} total`;
  if (filtered || shown < total) text += ` · ${shown} shown`;
  if (shown > RENDER_LIMIT) text += ` (first ${RENDER_LIMIT} rendered)`;
  return text;
}

export function formatRss(kib: number): string {
  if (!Number.isFinite(kib) || kib < 0) return "—";
  if (kib < 1024) return `${kib.toFixed(0)} KB`;
  if (kib < 1_048_576) return `${(kib / 1024).toFixed(1)} MB`;
  return `${(kib / 1_048_576).toFixed(2)} GB`;
}

export function killPrompt(row: ProcessRow, force: boolean): { title: string; message: string; label: string } {
  const label = row.command || String(row.pid);
  const line = row.args.length > 200 ? `${row.args.slice(0, 200)}…` : row.args || "(no command line)";
  let message = `${force ? "Force kill" : "Kill"} process "${label}" (pid ${row.pid})?\n\n${line}`;
  if (force) message += "\n\nThis sends SIGKILL — unsaved work in that process is lost.";
  return { title: force ? "Force kill process" : "Kill process", message, label };
}

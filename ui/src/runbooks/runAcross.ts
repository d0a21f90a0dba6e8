// Run across hosts: one command fanned out to saved SSH hosts, each in a
// fresh non-interactive process, through a bounded worker pool with an
// optional per-host time-out. The stored settings, the argument vector of a
// shell command, the pool, one host's run and the result bookkeeping.
import type { HostRecord } from "../bridge/backend";
import type { ExitResult } from "../bridge/exec";
import { hostTarget, reviewJson, truncateForReview, type KeyValueStorage } from "./model";

export const RUN_ACROSS_KEY = "pelko.runmany.v1";
export const OUTPUT_LIMIT = 64_000;
export const RETAIN_CAP = 50;
export const MAX_COMMAND = 16_000;
export const CONFIRM_TARGETS = 20;
const MAX_HOST_IDS = 500;
const MAX_GROUP = 200;

export type RunSource = "command" | "snippet" | "runbook";

export interface RunAcrossSettings {
  source: RunSource;
  command: string;
  hostIds: string[];
  group: string;
  concurrency: number;
  timeoutSec: number;
}

export const SETTINGS_DEFAULTS: RunAcrossSettings = { source: "command", command: "", hostIds: [], group: "", concurrency: 5, timeoutSec: 0 };

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const clampWhole = (v: unknown, lo: number, hi: number, fallback: number) =>
  typeof v === "number" && Number.isFinite(v) ? Math.min(hi, Math.max(lo, Math.floor(v))) : fallback;

export function normalizeSettings(value: unknown): RunAcrossSettings {
  if (!isRecord(value)) return { ...SETTINGS_DEFAULTS, hostIds: [] };
  const source: RunSource = value.source === "snippet" || value.source === "runbook" ? value.source : "command";
  const command = typeof value.command === "string" && value.command.length <= MAX_COMMAND ? value.command : "";
  const hostIds: string[] = [];
  if (Array.isArray(value.hostIds))
    for (const id of value.hostIds) {
      if (typeof id === "string" && id !== "" && id.length <= 100 && !hostIds.includes(id)) hostIds.push(id);
      if (hostIds.length === MAX_HOST_IDS) break;
    }
  const group = typeof value.group === "string" && value.group.length <= MAX_GROUP ? value.group : "";
  return {
    source,
    command,
    hostIds,
    group,
    concurrency: clampWhole(value.concurrency, 1, 100, SETTINGS_DEFAULTS.concurrency),
    timeoutSec: clampWhole(value.timeoutSec, 0, 86_400, SETTINGS_DEFAULTS.timeoutSec),
  };
}

// The settings, and the stored value when it exists but could not be read
// (raw null: storage refused), which no save may replace.
export interface LoadedSettings {
  settings: RunAcrossSettings;
  unreadable: { raw: string | null } | null;
}

export function readSettings(storage: () => KeyValueStorage = () => globalThis.localStorage): LoadedSettings {
  let raw: string | null;
  try {
    raw = storage().getItem(RUN_ACROSS_KEY);
  } catch {
    return { settings: normalizeSettings(null), unreadable: { raw: null } };
  }
  if (raw === null) return { settings: normalizeSettings(null), unreadable: null };
  try {
    const value: unknown = JSON.parse(raw);
    if (!isRecord(value)) return { settings: normalizeSettings(null), unreadable: { raw } };
    return { settings: normalizeSettings(value), unreadable: null };
  } catch {
    return { settings: normalizeSettings(null), unreadable: { raw } };
  }
}

// Write failures are ignored: the settings are only a convenience.
export function writeSettings(settings: RunAcrossSettings, storage: () => KeyValueStorage = () => globalThis.localStorage): void {
  try {
    storage().setItem(RUN_ACROSS_KEY, JSON.stringify(normalizeSettings(settings)));
  } catch {
    // kept for the session only
  }
}

export const COMMAND_MESSAGE = `Command must be nonempty, NUL-free, and at most ${MAX_COMMAND.toLocaleString()} characters.`;

export function shellCommandArgv(command: string, shell: "sh" | "bash"): string[] {
  if (command.trim() === "" || command.length > MAX_COMMAND || command.includes("\0")) throw new Error(COMMAND_MESSAGE);
  return shell === "bash" ? ["/bin/bash", "--noprofile", "--norc", "-c", command, "pelko-runmany"] : ["/bin/sh", "-c", command, "pelko-runmany"];
}

// ---- the pool ------------------------------------------------------------

export async function runPool<T, R>(
  items: readonly T[],
  concurrency: number,
  worker: (item: T, index: number) => Promise<R>,
  mapError?: (error: unknown, item: T, index: number) => R,
): Promise<R[]> {
  if (items.length === 0) return [];
  const results = new Array<R>(items.length);
  const wanted = typeof concurrency === "number" && !Number.isNaN(concurrency) ? Math.floor(concurrency) : 1;
  const count = Math.min(Math.max(1, wanted), items.length);
  let next = 0;
  const work = async () => {
    while (next < items.length) {
      const i = next++;
      try {
        results[i] = await worker(items[i], i);
      } catch (e) {
        if (!mapError) throw e;
        results[i] = mapError(e, items[i], i);
      }
    }
  };
  await Promise.all(Array.from({ length: count }, work));
  return results;
}

// ---- one host --------------------------------------------------------------

export type HostStatus = "pending" | "running" | "ok" | "failed" | "timed-out" | "cancelled" | "error";

export const STATUS_NAMES: Record<HostStatus, string> = {
  pending: "Queued",
  running: "Running",
  ok: "OK",
  failed: "Failed",
  "timed-out": "Timed out",
  cancelled: "Cancelled",
  error: "Error",
};

export const isFailure = (s: HostStatus) => s === "failed" || s === "timed-out" || s === "cancelled" || s === "error";

export interface RunHandle {
  onStdoutText(listener: (text: string) => void): void;
  onStderrText(listener: (text: string) => void): void;
  readonly onExit: Promise<ExitResult>;
  cancel(): void;
}

export interface OneHostOutcome {
  status: HostStatus;
  exitCode: number | null;
  signal: string | null;
  stdout: string;
  stderr: string;
  truncated: boolean;
  durationMs: number;
  error?: string;
}

export interface OneHostOptions {
  signal?: AbortSignal;
  timeoutMs?: number;
  outputLimit?: number;
  now?: () => number;
}

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e)).replace(/^Error: /, "");

export async function runOneHost(start: () => RunHandle, options: OneHostOptions = {}): Promise<OneHostOutcome> {
  const now = options.now ?? (() => performance.now());
  const limit = options.outputLimit ?? OUTPUT_LIMIT;
  const empty = { exitCode: null, signal: null, stdout: "", stderr: "", truncated: false };
  if (options.signal?.aborted) return { ...empty, status: "cancelled", durationMs: 0 };
  const begun = now();
  let handle: RunHandle;
  try {
    handle = start();
  } catch (e) {
    return { ...empty, status: "error", durationMs: 0, error: messageOf(e) };
  }
  let stdout = "";
  let stderr = "";
  let truncated = false;
  const keep = (have: string, text: string) => {
    if (have.length + text.length <= limit) return have + text;
    truncated = true;
    return have + text.slice(0, Math.max(0, limit - have.length));
  };
  handle.onStdoutText((t) => (stdout = keep(stdout, t)));
  handle.onStderrText((t) => (stderr = keep(stderr, t)));
  let timedOut = false;
  let cancelled = false;
  // A cancelled run may never report its end: the time-out and the abort
  // settle it themselves so the slot is freed.
  let settleStop!: () => void;
  const stopped = new Promise<"stopped">((r) => (settleStop = () => r("stopped")));
  const stopTimer =
    options.timeoutMs && options.timeoutMs > 0
      ? setTimeout(() => {
          timedOut = true;
          handle.cancel();
          settleStop();
        }, options.timeoutMs)
      : null;
  const abortStop = () => {
    cancelled = true;
    handle.cancel();
    settleStop();
  };
  options.signal?.addEventListener("abort", abortStop);
  handle.onExit.catch(() => {});
  const base = () => ({ stdout, stderr, truncated, durationMs: Math.max(0, now() - begun) });
  try {
    const ended = await Promise.race([handle.onExit, stopped]);
    const exit = ended === "stopped" ? null : ended;
    if (timedOut) return { ...base(), status: "timed-out", exitCode: exit?.code ?? null, signal: exit?.signal ?? null };
    if (cancelled) return { ...base(), status: "cancelled", exitCode: exit?.code ?? null, signal: exit?.signal ?? null };
    const { code, signal } = exit!;
    return { ...base(), status: code === 0 && !signal ? "ok" : "failed", exitCode: code, signal };
  } catch (e) {
    if (timedOut) return { ...base(), status: "timed-out", exitCode: null, signal: null };
    if (cancelled) return { ...base(), status: "cancelled", exitCode: null, signal: null };
    return { ...base(), status: "error", exitCode: null, signal: null, error: messageOf(e) };
  } finally {
    if (stopTimer) clearTimeout(stopTimer);
    options.signal?.removeEventListener("abort", abortStop);
  }
}

// ---- the fan-out ---------------------------------------------------------

export const DESTINATION_CHANGED = "SSH destination changed since you confirmed. Review the host and run again.";
export const NO_PROFILE = "SSH authentication was cancelled or unavailable.";

export interface FanOutHost {
  id: string;
  // The destination fingerprint the user confirmed.
  confirmed: string;
}

export interface FanOutDeps {
  signal: AbortSignal;
  concurrency: number;
  timeoutMs?: number;
  // The saved host's fingerprint now; null when it is gone or cannot be taken.
  savedFingerprint(id: string): string | null;
  resolve(id: string): Promise<HostRecord | null>;
  fingerprint(profile: HostRecord): string;
  start(id: string, profile: HostRecord): RunHandle;
  update(id: string, patch: Partial<HostRunResult>): void;
  // False once whoever shows the results has gone.
  alive(): boolean;
}

// Resolves every host's profile one after the other, then runs the resolved
// ones in the pool. Each host's destination is compared with the confirmed
// one before its resolution, after it and right before it runs; a changed
// host fails alone and the others go on.
export async function fanOut(hosts: readonly FanOutHost[], deps: FanOutDeps): Promise<void> {
  const failed = new Set<string>();
  const fail = (id: string, message: string) => {
    failed.add(id);
    deps.update(id, { status: "error", error: message, durationMs: 0 });
  };
  const same = (h: FanOutHost) => deps.savedFingerprint(h.id) === h.confirmed;
  const resolved: { host: FanOutHost; profile: HostRecord }[] = [];
  const stopped = () => deps.signal.aborted || !deps.alive();
  for (const h of hosts) {
    if (stopped()) break;
    if (!same(h)) {
      fail(h.id, DESTINATION_CHANGED);
      continue;
    }
    let profile: HostRecord | null = null;
    try {
      profile = await deps.resolve(h.id);
    } catch {
      profile = null;
    }
    if (stopped()) break;
    if (!profile) fail(h.id, NO_PROFILE);
    else if (deps.fingerprint(profile) !== h.confirmed) fail(h.id, DESTINATION_CHANGED);
    else resolved.push({ host: h, profile });
  }
  // Stopped while resolving: nothing runs, and every host not failed already is cancelled.
  if (stopped()) {
    for (const h of hosts) if (!failed.has(h.id)) deps.update(h.id, { status: "cancelled" });
    return;
  }
  await runPool(
    resolved,
    deps.concurrency,
    async ({ host, profile }) => {
      if (deps.signal.aborted) return deps.update(host.id, { status: "cancelled" });
      if (!same(host)) return fail(host.id, DESTINATION_CHANGED);
      deps.update(host.id, { status: "running" });
      const outcome = await runOneHost(() => deps.start(host.id, profile), {
        signal: deps.signal,
        timeoutMs: deps.timeoutMs,
        outputLimit: OUTPUT_LIMIT,
      });
      deps.update(host.id, outcome);
    },
    (e, { host }) => fail(host.id, messageOf(e)),
  );
}

// ---- results ---------------------------------------------------------------

export interface HostRunResult extends OneHostOutcome {
  hostId: string;
  label: string;
  target: string;
  outputTrimmed?: boolean;
}

export function summarizeResults(results: readonly HostRunResult[]): string {
  let ok = 0;
  let failed = 0;
  let running = 0;
  let queued = 0;
  for (const r of results) {
    if (r.status === "ok") ok++;
    else if (r.status === "running") running++;
    else if (r.status === "pending") queued++;
    else failed++;
  }
  return `${ok} ok / ${failed} failed${running ? ` · ${running} running` : ""}${queued ? ` · ${queued} queued` : ""}`;
}

export const failedHostIds = (results: readonly HostRunResult[]): string[] => results.filter((r) => isFailure(r.status)).map((r) => r.hostId);

// Keeps the output of the first `cap` successful hosts that printed any;
// later successful ones lose it for good. Failures always keep theirs.
export function retainOutputs(results: readonly HostRunResult[], cap = RETAIN_CAP): HostRunResult[] {
  let kept = 0;
  return results.map((r) => {
    if (r.status !== "ok" || (r.stdout === "" && r.stderr === "")) return r;
    if (kept < cap) {
      kept++;
      return r;
    }
    return { ...r, stdout: "", stderr: "", outputTrimmed: true };
  });
}

export function copyText(r: HostRunResult): string {
  const lines = [`# ${r.label} (${r.target}) — ${STATUS_NAMES[r.status]}${r.exitCode !== null ? ` exit ${r.exitCode}` : ""}`];
  if (r.stdout) lines.push("--- stdout ---", r.stdout);
  if (r.stderr) lines.push("--- stderr ---", r.stderr);
  if (r.error) lines.push("--- error ---", r.error);
  return lines.join("\n");
}

export interface ConfirmTarget {
  label: string;
  username: string;
  host: string;
  port: number;
}

const plural = (n: number) => (n === 1 ? "" : "s");

export function confirmationText(argv: readonly string[], cwd: string, targets: readonly ConfirmTarget[], blockCode?: string): string {
  const n = targets.length;
  const lines = [`Run this command NON-INTERACTIVELY on ${n} host${plural(n)}?`, ""];
  if (blockCode !== undefined) lines.push("Source block:", truncateForReview(reviewJson(blockCode)), "");
  lines.push("Exact exec argv (JSON; not a shell string):", truncateForReview(reviewJson(argv)), "");
  lines.push(`Working directory: ${cwd ? reviewJson(cwd) : "each host's login directory"}`, "");
  lines.push("Targets:");
  for (const t of targets.slice(0, CONFIRM_TARGETS)) lines.push(`  • ${t.label} — ${hostTarget(t)}`);
  if (n > CONFIRM_TARGETS) lines.push(`  …and ${n - CONFIRM_TARGETS} more`);
  lines.push(
    "",
    "This opens a fresh process on every host with the selected account's permissions. Cancel and timeout close the LOCAL channel but do not guarantee the remote command stops — it may keep running server-side.",
  );
  return lines.join("\n");
}

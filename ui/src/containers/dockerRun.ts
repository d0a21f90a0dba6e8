// Docker runs to their end under a time limit and an output cap, the shell
// probe that picks `sh` or `bash` for a container terminal, and the texts of
// Docker's failures.
import type { HostRecord, Location } from "../bridge/backend";
import { runCommand, type CommandHandle, type ExitResult } from "../bridge/exec";
import type { DockerFailure } from "./dockerCommand";

export const DOCKER_OUTPUT_CAP = 8 * 1024 * 1024;
export const DOCKER_TIMEOUT_MS = 60_000;
export const PROBE_TIMEOUT_MS = 30_000;
const PROBE_KEEP_CHARS = 8_000;

export const DOCKER_CANCELLED = "Docker request cancelled. Refresh to verify current state.";
export const DOCKER_TIMED_OUT = "Docker request timed out. Refresh to verify current state.";
export const DOCKER_CAPPED = "Docker output exceeded the 8 MiB limit.";
export const PROBE_TIMED_OUT = "Shell check timed out. Try again.";

export interface DockerResult {
  stdout: string;
  stderr: string;
  result: ExitResult;
}

type Runner = typeof runCommand;

// Watches one run until its end, a time-out or an abort: the first of these
// wins, cancels the run when it is not the end, and removes the timer and
// the abort listener.
function watchRun<T>(
  handle: CommandHandle,
  signal: AbortSignal,
  timeoutMs: number,
  ended: (result: ExitResult) => T,
  timedOut: () => T | Error,
  cancelled: string,
): { promise: Promise<T>; done(): boolean; fail(text: string): void } {
  let finished = false;
  let settle!: { resolve(v: T): void; reject(e: Error): void };
  const promise = new Promise<T>((resolve, reject) => (settle = { resolve, reject }));
  const finish = () => {
    finished = true;
    clearTimeout(timer);
    signal.removeEventListener("abort", onAbort);
  };
  const stop = (outcome: T | Error) => {
    if (finished) return;
    finish();
    handle.cancel();
    if (outcome instanceof Error) settle.reject(outcome);
    else settle.resolve(outcome);
  };
  const onAbort = () => stop(new Error(cancelled));
  const timer = setTimeout(() => stop(timedOut()), timeoutMs);
  signal.addEventListener("abort", onAbort);
  handle.onExit.then(
    (result) => {
      if (finished) return;
      finish();
      settle.resolve(ended(result));
    },
    (e: unknown) => {
      if (finished) return;
      finish();
      settle.reject(e instanceof Error ? e : new Error(String(e)));
    },
  );
  return { promise, done: () => finished, fail: (text) => stop(new Error(text)) };
}

export function dockerRequest(
  location: Location,
  argv: string[],
  cwd: string,
  profile: HostRecord | null,
  signal: AbortSignal,
  run: Runner = runCommand,
  timeoutMs = DOCKER_TIMEOUT_MS,
): Promise<DockerResult> {
  if (signal.aborted) return Promise.reject(new Error(DOCKER_CANCELLED));
  const handle = run(location, argv, { cwd, env: { LC_ALL: "C" }, interactive: false }, profile);
  const out: Uint8Array[] = [];
  const err: Uint8Array[] = [];
  let total = 0;
  const decode = (parts: Uint8Array[]) => {
    const d = new TextDecoder("utf-8");
    return parts.map((p) => d.decode(p, { stream: true })).join("") + d.decode();
  };
  const watch = watchRun(
    handle,
    signal,
    timeoutMs,
    (result) => ({ stdout: decode(out), stderr: decode(err), result }),
    () => new Error(DOCKER_TIMED_OUT),
    DOCKER_CANCELLED,
  );
  const take = (into: Uint8Array[]) => (chunk: Uint8Array) => {
    if (watch.done()) return;
    total += chunk.length;
    if (total <= DOCKER_OUTPUT_CAP) return void into.push(chunk);
    // The first failure drops what was collected.
    out.length = 0;
    err.length = 0;
    watch.fail(DOCKER_CAPPED);
  };
  handle.onStdout(take(out));
  handle.onStderr(take(err));
  return watch.promise;
}

// Whether a failed probe's output says the container has no `sh`.
export function saysShMissing(output: string): boolean {
  return output.split(/\r?\n/).some(
    (line) =>
      /(exec|executable).*["']sh["'].*(not found|no such file)/i.test(line) || /(^|[^A-Za-z0-9_])\/?sh:.*(not found|no such file)/i.test(line),
  );
}

export type ProbeOutcome = { shell: "sh" | "bash" } | { error: string };

// Reads a probe's end: `sh` works, `bash` instead, or why the shell can't open.
export function probeOutcome(result: ExitResult, output: string): ProbeOutcome {
  if (result.code === 0 || (result.code === null && !result.signal)) return { shell: "sh" };
  if (result.code !== null && saysShMissing(output)) return { shell: "bash" };
  const trimmed = output.trim();
  return { error: trimmed || `Shell check exited with code ${result.code ?? "unknown"}.` };
}

// Runs the probe form with no standard input, keeping the tail of its output.
export function probeShell(
  location: Location,
  argv: string[],
  cwd: string,
  profile: HostRecord | null,
  signal: AbortSignal,
  run: Runner = runCommand,
  timeoutMs = PROBE_TIMEOUT_MS,
): Promise<ProbeOutcome> {
  const handle = run(location, argv, { cwd, interactive: false, stdinOpen: false }, profile);
  let kept = "";
  const keep = (t: string) => {
    kept = (kept + t).slice(-PROBE_KEEP_CHARS);
  };
  handle.onStdoutText(keep);
  handle.onStderrText(keep);
  return watchRun<ProbeOutcome>(handle, signal, timeoutMs, (result) => probeOutcome(result, kept), () => ({ error: PROBE_TIMED_OUT }), "Shell check cancelled.").promise;
}

export function dockerFailureText(failure: DockerFailure, ssh: boolean): { title: string; detail: string } {
  switch (failure.kind) {
    case "not-installed":
      return {
        title: "Docker isn't installed",
        detail: ssh
          ? "The `docker` command was not found on the remote host."
          : "The `docker` command was not found on this machine. Install Docker (Desktop or the CLI), then Refresh.",
      };
    case "daemon-down":
      return { title: "The Docker daemon isn't running", detail: "Docker is installed but its daemon is unreachable. Start Docker, then Refresh." };
    case "transport":
      return { title: "Couldn't run Docker", detail: failure.message };
    default:
      return { title: "docker reported an error", detail: failure.message };
  }
}

// Docker runs to their end under a time limit and an output cap, the shell
// probe that picks `sh` or `bash` for a container terminal, and the texts of
// Docker's failures.
import type { HostRecord, Location } from "../bridge/backend";
import { runCommand, type ExitResult } from "../bridge/exec";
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
  return new Promise((resolve, reject) => {
    const handle = run(location, argv, { cwd, env: { LC_ALL: "C" }, interactive: false }, profile);
    const out: Uint8Array[] = [];
    const err: Uint8Array[] = [];
    let total = 0;
    let done = false;
    const finish = () => {
      done = true;
      clearTimeout(timer);
      signal.removeEventListener("abort", onAbort);
    };
    const fail = (text: string) => {
      if (done) return;
      finish();
      out.length = 0;
      err.length = 0;
      handle.cancel();
      reject(new Error(text));
    };
    const onAbort = () => fail(DOCKER_CANCELLED);
    const timer = setTimeout(() => fail(DOCKER_TIMED_OUT), timeoutMs);
    signal.addEventListener("abort", onAbort);
    const take = (into: Uint8Array[]) => (chunk: Uint8Array) => {
      if (done) return;
      total += chunk.length;
      if (total > DOCKER_OUTPUT_CAP) return fail(DOCKER_CAPPED);
      into.push(chunk);
    };
    handle.onStdout(take(out));
    handle.onStderr(take(err));
    handle.onExit.then(
      (result) => {
        if (done) return;
        finish();
        const decode = (parts: Uint8Array[]) => {
          const d = new TextDecoder("utf-8");
          return parts.map((p) => d.decode(p, { stream: true })).join("") + d.decode();
        };
        resolve({ stdout: decode(out), stderr: decode(err), result });
      },
      (e: unknown) => {
        if (done) return;
        finish();
        reject(e instanceof Error ? e : new Error(String(e)));
      },
    );
  });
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
  return new Promise((resolve, reject) => {
    const handle = run(location, argv, { cwd, interactive: false, stdinOpen: false }, profile);
    let kept = "";
    let done = false;
    const keep = (t: string) => {
      kept = (kept + t).slice(-PROBE_KEEP_CHARS);
    };
    const end = () => {
      done = true;
      clearTimeout(timer);
      signal.removeEventListener("abort", onAbort);
    };
    const onAbort = () => {
      if (done) return;
      end();
      handle.cancel();
      reject(new Error("Shell check cancelled."));
    };
    const timer = setTimeout(() => {
      if (done) return;
      end();
      handle.cancel();
      resolve({ error: PROBE_TIMED_OUT });
    }, timeoutMs);
    signal.addEventListener("abort", onAbort);
    handle.onStdoutText(keep);
    handle.onStderrText(keep);
    handle.onExit.then(
      (result) => {
        if (done) return;
        end();
        resolve(probeOutcome(result, kept));
      },
      (e: unknown) => {
        if (done) return;
        end();
        reject(e instanceof Error ? e : new Error(String(e)));
      },
    );
  });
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

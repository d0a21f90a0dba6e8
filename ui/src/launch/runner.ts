// Running a launch recipe. The launch target captures once where the
// project's commands run (the trusted project, its absolute root, its
// environment with vault references resolved, the SSH profile) and probes
// readiness there; the runner drives the steps in order on it, keeps a state
// per step and for the run, and on stop cancels what it started and runs the
// cleanup commands newest first.
import type { HostRecord, Location } from "../bridge/backend";
import type { CommandHandle, ExitResult } from "../bridge/exec";
import { projectTargetKey, type Project } from "../projects/model";
import type { Platform } from "../shell/platform";
import { validateLaunchRecipe, type LaunchRecipe, type ReadyCheck } from "./recipe";

export const LAUNCH_TEXT = {
  stopped: "Recipe stopped.",
  changed: "Project changed or is untrusted. Review and launch again.",
  unlock: "Unlock the vault before launching over SSH.",
  root: "Recipes need an absolute project root.",
  env: "Invalid project environment.",
  sshTimeout: "SSH authentication timed out.",
  sshHost: "The project's SSH host is unavailable.",
  envTimeout: "Environment resolution timed out.",
  toolMissing: "Readiness tool unavailable: ",
  readyTimeout: "Readiness timed out.",
  trust: "Trust this project before launching its recipe.",
  revoked: "Project trust was revoked. Remaining steps were not launched.",
  processTimeout: "Process stop timed out; verify the target manually.",
  previousCleanup: "Previous cleanup is still running; verify the target manually.",
  cleanupTimeout: "Cleanup timed out; verify the target manually.",
} as const;

export const serviceExited = (code: string) => `Service exited before Stop (${code}).`;
export const stepExited = (code: string) => `Step exited (${code}).`;
export const cleanupExited = (code: string) => `Cleanup exited (${code}).`;

export const LOG_LIMIT = 64000;
export const PROBE_KEEP = 4096;
export const RETRY_MS = 200;
export const STOP_WAIT_MS = 10000;

export const PORT_PROBE_SCRIPT = [
  "import socket,sys",
  "try:",
  " s=socket.create_connection((sys.argv[1],int(sys.argv[2])),2); s.close()",
  "except OSError:",
  " sys.exit(1)",
].join("\n");

export function probeArgv(check: ReadyCheck): string[] {
  if (check.kind === "port") return ["python3", "-I", "-c", PORT_PROBE_SCRIPT, check.host, String(check.port)];
  if (check.kind === "http")
    return [
      "curl", "--disable", "--globoff", "--silent", "--noproxy", "*", "--connect-timeout", "2", "--max-time", "2",
      "--output", "/dev/null", "--write-out", "%{http_code}", "--url", check.url,
    ];
  throw new Error("A log check has no probe command.");
}

export const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e)).replace(/^Error: /, "");

// ---- cancel signals and time-limited scopes --------------------------------

const reasonOf = (signal: AbortSignal): Error => {
  const r = signal.reason;
  if (r instanceof Error && !(r.name === "AbortError" && r.message.startsWith("This operation was aborted"))) return r;
  if (typeof r === "string" && r) return new Error(r);
  return new Error(LAUNCH_TEXT.stopped);
};

export function throwIfAborted(signal: AbortSignal): void {
  if (signal.aborted) throw reasonOf(signal);
}

// Runs `op` with its own signal that fires with the parent or after `ms`;
// the scope fails as soon as that signal fires, even if `op` has not ended.
export async function withinScope<T>(ms: number, parent: AbortSignal, message: string, op: (signal: AbortSignal) => Promise<T>): Promise<T> {
  const controller = new AbortController();
  throwIfAborted(parent);
  const onParent = () => controller.abort(reasonOf(parent));
  parent.addEventListener("abort", onParent, { once: true });
  const timer = setTimeout(() => controller.abort(new Error(message)), ms);
  try {
    return await new Promise<T>((resolve, reject) => {
      controller.signal.addEventListener("abort", () => reject(reasonOf(controller.signal)), { once: true });
      op(controller.signal).then(resolve, reject);
    });
  } finally {
    clearTimeout(timer);
    parent.removeEventListener("abort", onParent);
  }
}

// A pause that ends early when the signal fires.
export function pause(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    if (signal.aborted) return resolve();
    const done = () => {
      clearTimeout(timer);
      signal.removeEventListener("abort", done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    signal.addEventListener("abort", done, { once: true });
  });
}

// ---- the launch target -----------------------------------------------------

export interface StartOptions {
  cwd: string;
  env: Record<string, string>;
}
export type Starter = (location: Location, argv: string[], options: StartOptions, host: HostRecord | null) => CommandHandle;

export interface LaunchTarget {
  start(argv: string[]): CommandHandle;
  isTrusted(): boolean;
  probe(check: ReadyCheck, signal: AbortSignal): Promise<boolean>;
  // What the target captured, for display and the runtime.
  readonly location: Location;
  readonly root: string;
}

export interface PrepareInput {
  project: Project;
  getProject(id: string): Project | null | undefined;
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  sshBlocked(): boolean;
  signal: AbortSignal;
  execution?: { root: string; env: Record<string, string> };
}

export interface TargetServices {
  start: Starter;
  // Resolves every vault reference inside the environment's values.
  resolveEnv(env: Record<string, string>, signal: AbortSignal): Promise<Record<string, string>>;
  platform: Platform;
}

const ENV_NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;
// eslint-disable-next-line no-control-regex
const PATH_CONTROLS = /[\u0000-\u001f\u007f-\u009f]/;

export function isAbsoluteFor(platform: Platform, path: string): boolean {
  if (platform === "windows") return /^[A-Za-z]:[\\/]/.test(path) || path.startsWith("\\\\") || path.startsWith("//");
  return path.startsWith("/");
}

export const codeText = (r: ExitResult) => (r.code !== null && r.code !== undefined ? String(r.code) : r.signal ? r.signal : "signal");

// Keeps the last `limit` characters of a stream.
export class TextTail {
  private text = "";
  constructor(private readonly limit: number) {}
  push(chunk: string): void {
    this.text += chunk;
    if (this.text.length > this.limit * 2) this.text = this.text.slice(this.text.length - this.limit);
  }
  value(): string {
    if (this.text.length > this.limit) this.text = this.text.slice(this.text.length - this.limit);
    return this.text;
  }
}

export async function prepareLaunchTarget(input: PrepareInput, services: TargetServices): Promise<LaunchTarget> {
  const project: Project = structuredClone(input.project);
  const key = projectTargetKey(project);
  const { signal } = input;
  const current = () => {
    const live = input.getProject(project.id);
    return !!live && live.trust === "trusted" && projectTargetKey(live) === key;
  };
  const ssh = project.location.kind === "ssh";
  const check = () => {
    throwIfAborted(signal);
    if (!current()) throw new Error(LAUNCH_TEXT.changed);
    if (ssh && input.sshBlocked()) throw new Error(LAUNCH_TEXT.unlock);
  };
  check();
  const root = input.execution?.root ?? project.root;
  const env: Record<string, string> = { ...(project.env ?? {}), ...(input.execution?.env ?? {}) };
  const platform: Platform = ssh ? "linux" : services.platform;
  if (!isAbsoluteFor(platform, root) || PATH_CONTROLS.test(root)) throw new Error(LAUNCH_TEXT.root);
  for (const [name, value] of Object.entries(env))
    if (!ENV_NAME.test(name) || typeof value !== "string" || value.includes("\0")) throw new Error(LAUNCH_TEXT.env);
  let profile: HostRecord | null = null;
  if (ssh) {
    const host = await withinScope(60000, signal, LAUNCH_TEXT.sshTimeout, () => input.resolveLocationHost(project.location));
    check();
    const hostId = (project.location as { hostId: string }).hostId;
    const protocol = (host as { protocol?: unknown } | null)?.protocol;
    if (!host || host.id !== hostId || (protocol !== undefined && protocol !== "ssh")) throw new Error(LAUNCH_TEXT.sshHost);
    profile = structuredClone(host);
  }
  const resolved = await withinScope(60000, signal, LAUNCH_TEXT.envTimeout, (s) => services.resolveEnv(env, s));
  check();
  const location = structuredClone(project.location);
  const start = (argv: string[]) =>
    services.start(structuredClone(location), [...argv], { cwd: root, env: { ...resolved } }, profile ? structuredClone(profile) : null);
  return {
    location,
    root,
    start,
    isTrusted: () => current() && !(ssh && input.sshBlocked()),
    probe: async (ready, probeSignal) => {
      throwIfAborted(probeSignal);
      const handle = start(probeArgv(ready));
      const out = new TextTail(PROBE_KEEP);
      const err = new TextTail(PROBE_KEEP);
      handle.onStdoutText((t) => out.push(t));
      handle.onStderrText((t) => err.push(t));
      const cancel = () => handle.cancel();
      probeSignal.addEventListener("abort", cancel, { once: true });
      try {
        let r: ExitResult;
        try {
          r = await handle.onExit;
        } catch (e) {
          // Locally a program that is not there fails to start instead of
          // exiting 127 as a remote shell answers; it is the same missing tool.
          throwIfAborted(probeSignal);
          throw new Error(LAUNCH_TEXT.toolMissing + errorText(e));
        }
        if (r.code === 127 || r.code === 126) throw new Error(LAUNCH_TEXT.toolMissing + err.value());
        if (ready.kind === "port") return r.code === 0;
        return r.code === 0 && out.value().trim() === "200";
      } finally {
        probeSignal.removeEventListener("abort", cancel);
      }
    },
  };
}

// ---- the log readiness matcher ---------------------------------------------

export class LogMatcher {
  private tail = "";
  matched = false;
  constructor(private readonly fragment: string) {}
  feed(chunk: string): boolean {
    if (this.matched) return true;
    const pieces = (this.tail + chunk).split(/[\r\n]/);
    if (pieces.some((p) => p.includes(this.fragment))) {
      this.matched = true;
      this.tail = "";
      return true;
    }
    const keep = this.fragment.length - 1;
    const last = pieces[pieces.length - 1];
    this.tail = keep > 0 ? last.slice(Math.max(0, last.length - keep)) : "";
    return false;
  }
}

// ---- state machines --------------------------------------------------------

export type StepStatus = "pending" | "starting" | "waiting" | "ready" | "completed" | "failed" | "stopping" | "stopped";
export type RunStatus = "idle" | "starting" | "running" | "completed" | "stopping" | "stopped" | "failed";

export const STEP_MOVES: Record<StepStatus, readonly StepStatus[]> = {
  pending: ["starting", "stopped"],
  starting: ["waiting", "completed", "failed", "stopping"],
  waiting: ["ready", "failed", "stopping"],
  ready: ["failed", "stopping"],
  completed: ["stopping"],
  failed: ["stopping"],
  stopping: ["stopped", "failed"],
  stopped: [],
};

export const RUN_MOVES: Record<RunStatus, readonly RunStatus[]> = {
  idle: ["starting", "stopping"],
  starting: ["running", "completed", "stopping"],
  running: ["stopping"],
  completed: ["stopping"],
  stopping: ["stopped", "failed"],
  stopped: [],
  failed: [],
};

export interface StepSnapshot {
  id: string;
  status: StepStatus;
  log: string;
  error?: string;
}
export interface RunSnapshot {
  status: RunStatus;
  error?: string;
  steps: StepSnapshot[];
}

export type RunEvent =
  | { kind: "step"; index: number; status: StepStatus; error?: string }
  | { kind: "run"; status: RunStatus; error?: string }
  | { kind: "output"; index: number; text: string };

// One event applied to a snapshot; a move the tables do not allow is ignored.
export function applyRunEvent(s: RunSnapshot, e: RunEvent): RunSnapshot {
  if (e.kind === "run") {
    if (s.status !== e.status && !RUN_MOVES[s.status].includes(e.status)) return s;
    const next: RunSnapshot = { status: e.status, steps: s.steps };
    if (e.error !== undefined) next.error = e.error;
    return next;
  }
  const step = s.steps[e.index];
  if (!step) return s;
  let changed: StepSnapshot;
  if (e.kind === "output") {
    if (s.status === "stopped" || s.status === "failed") return s;
    const log = step.log + e.text;
    changed = { ...step, log: log.length > LOG_LIMIT ? log.slice(log.length - LOG_LIMIT) : log };
  } else {
    if (!STEP_MOVES[step.status].includes(e.status)) return s;
    changed = { id: step.id, status: e.status, log: step.log };
    const error = e.status === "stopped" ? undefined : (e.error ?? step.error);
    if (error !== undefined) changed.error = error;
  }
  const steps = s.steps.slice();
  steps[e.index] = changed;
  return { ...s, steps };
}

export const isSettled = (s: RunSnapshot, cleanupComplete: boolean) =>
  s.status === "completed" || s.status === "stopped" || (s.status === "failed" && cleanupComplete);

// ---- the runner ------------------------------------------------------------

interface Owned {
  index: number;
  handle: CommandHandle;
  exit: Promise<ExitResult | Error>;
  exited: boolean;
  cleaned: boolean;
  cleanup: CommandHandle | null;
  cleanupEnd: Promise<unknown> | null;
  cleanupExited: boolean;
}

export interface RecipeRunner {
  readonly target: Readonly<{ projectId: string; root: string; location: Location }>;
  getSnapshot(): RunSnapshot;
  subscribe(listener: () => void): () => void;
  start(): Promise<void>;
  stop(): Promise<void>;
  cleanupComplete(): boolean;
  retryCleanup(): Promise<void>;
}

const freeze = (s: RunSnapshot): RunSnapshot => Object.freeze({ ...s, steps: Object.freeze(s.steps.map((st) => Object.freeze({ ...st }))) as StepSnapshot[] });

// Waits for a promise up to `ms`; false when the time ran out.
const within = (p: Promise<unknown>, ms: number) =>
  new Promise<boolean>((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    p.then(
      () => (clearTimeout(timer), resolve(true)),
      () => (clearTimeout(timer), resolve(true)),
    );
  });

export function createRecipeRunner(project: Project, recipeIn: LaunchRecipe, target: LaunchTarget): RecipeRunner {
  if (project.trust !== "trusted" || !target.isTrusted()) throw new Error(LAUNCH_TEXT.trust);
  const recipe = validateLaunchRecipe(recipeIn);
  const record = Object.freeze({ projectId: project.id, root: target.root, location: Object.freeze(structuredClone(target.location)) });
  let snapshot = freeze({ status: "idle", steps: recipe.steps.map((s) => ({ id: s.id, status: "pending", log: "" })) });
  const listeners = new Set<() => void>();
  const owned: Owned[] = [];
  const controller = new AbortController();
  let stopping = false;
  let stopOp: Promise<void> | null = null;
  let launchFailure: string | undefined;
  let runOp: Promise<void> | null = null;
  let retryOp: Promise<void> | null = null;

  const emit = (e: RunEvent) => {
    const next = applyRunEvent(snapshot, e);
    if (next === snapshot) return;
    snapshot = freeze(next);
    for (const l of [...listeners]) l();
  };
  const runError = () => snapshot.error;
  const setRunErrorIfNone = (message: string) => {
    if (snapshot.error === undefined) snapshot = freeze({ ...snapshot, error: message });
  };

  const stopWith = (cause?: string): Promise<void> => {
    if (cause !== undefined && launchFailure === undefined) launchFailure = cause;
    if (cause !== undefined) setRunErrorIfNone(cause);
    if (!stopOp) stopOp = doStop();
    return stopOp;
  };

  async function doStop(): Promise<void> {
    stopping = true;
    if (!controller.signal.aborted) controller.abort(new Error(LAUNCH_TEXT.stopped));
    emit({ kind: "run", status: "stopping", error: runError() });
    snapshot.steps.forEach((st, i) => {
      if (st.status === "pending") emit({ kind: "step", index: i, status: "stopped" });
      else if (st.status === "starting" && !owned.some((o) => o.index === i)) {
        emit({ kind: "step", index: i, status: "stopping" });
        emit({ kind: "step", index: i, status: "stopped" });
      }
    });
    for (const o of [...owned].reverse()) {
      if (o.exited) continue;
      try {
        o.handle.cancel();
      } catch (e) {
        setRunErrorIfNone(errorText(e));
      }
    }
    for (const o of [...owned].reverse()) {
      if (o.cleaned) continue;
      emit({ kind: "step", index: o.index, status: "stopping" });
      const problems: string[] = [];
      if (!o.exited && !(await within(o.exit, STOP_WAIT_MS))) problems.push(LAUNCH_TEXT.processTimeout);
      let previousRunning = false;
      if (o.cleanup && !o.cleanupExited) {
        try {
          o.cleanup.cancel();
        } catch {
          /* the wait below tells */
        }
        if (!(await within(o.cleanupEnd!, STOP_WAIT_MS))) {
          previousRunning = true;
          problems.push(LAUNCH_TEXT.previousCleanup);
        }
      }
      const stop = recipe.steps[o.index].stop;
      if (stop && !previousRunning) {
        const problem = await runCleanup(o, stop);
        if (problem) problems.push(problem);
      }
      if (problems.length) {
        const message = problems.join(" ");
        setRunErrorIfNone(message);
        emit({ kind: "step", index: o.index, status: "failed", error: message });
      } else {
        o.cleaned = true;
        emit({ kind: "step", index: o.index, status: "stopped" });
      }
    }
    const error = runError();
    emit({ kind: "run", status: error !== undefined ? "failed" : "stopped", error });
  }

  async function runCleanup(o: Owned, stop: string[]): Promise<string | null> {
    let handle: CommandHandle;
    try {
      handle = target.start(stop);
    } catch (e) {
      return errorText(e);
    }
    o.cleanup = handle;
    o.cleanupExited = false;
    handle.onStdoutText((t) => emit({ kind: "output", index: o.index, text: t }));
    handle.onStderrText((t) => emit({ kind: "output", index: o.index, text: t }));
    const end = handle.onExit.then(
      (r) => ((o.cleanupExited = true), r),
      (e: unknown) => ((o.cleanupExited = true), e instanceof Error ? e : new Error(String(e))),
    );
    o.cleanupEnd = end;
    const timer = new Promise<"timeout">((resolve) => setTimeout(() => resolve("timeout"), STOP_WAIT_MS));
    const r = await Promise.race([end, timer]);
    if (r === "timeout") {
      handle.cancel();
      return LAUNCH_TEXT.cleanupTimeout;
    }
    if (r instanceof Error) return errorText(r);
    if (r.code === 0 && !r.signal) return null;
    return cleanupExited(codeText(r));
  }

  async function runSteps(): Promise<void> {
    const signal = controller.signal;
    emit({ kind: "run", status: "starting" });
    for (let i = 0; i < recipe.steps.length; i++) {
      if (stopping) return;
      const step = recipe.steps[i];
      emit({ kind: "step", index: i, status: "starting" });
      try {
        if (!target.isTrusted()) throw new Error(LAUNCH_TEXT.revoked);
        const matcher = step.ready?.kind === "log" ? new LogMatcher(step.ready.contains) : null;
        const matchStream = step.ready?.kind === "log" ? step.ready.stream : null;
        const handle = target.start(step.argv);
        const exit = handle.onExit.then(
          (r) => r,
          (e: unknown) => (e instanceof Error ? e : new Error(String(e))),
        );
        const o: Owned = { index: i, handle, exit, exited: false, cleaned: false, cleanup: null, cleanupEnd: null, cleanupExited: false };
        owned.push(o);
        handle.onStdoutText((t) => {
          if (matchStream === "stdout") matcher!.feed(t);
          emit({ kind: "output", index: i, text: t });
        });
        handle.onStderrText((t) => {
          if (matchStream === "stderr") matcher!.feed(t);
          emit({ kind: "output", index: i, text: t });
        });
        const service = !!step.ready;
        let failed = false;
        const watched = exit.then((r) => {
          o.exited = true;
          if (stopping) return;
          let message: string | null = null;
          if (r instanceof Error) message = errorText(r);
          else if (service) message = serviceExited(codeText(r));
          else if (r.code !== 0 || r.signal) message = stepExited(codeText(r));
          if (message) {
            failed = true;
            emit({ kind: "step", index: i, status: "failed", error: message });
            void stopWith(message);
          }
        });
        if (service) {
          emit({ kind: "step", index: i, status: "waiting" });
          const ready = step.ready!;
          await withinScope(ready.timeoutMs, signal, LAUNCH_TEXT.readyTimeout, async (s) => {
            for (;;) {
              if (o.exited) return;
              const ok = matcher ? matcher.matched : await target.probe(ready, s);
              if (ok) return;
              await pause(RETRY_MS, s);
              throwIfAborted(s);
            }
          });
          if (stopping || o.exited || failed) {
            if (stopOp) await stopOp;
            return;
          }
          emit({ kind: "step", index: i, status: "ready" });
        } else {
          await Promise.race([watched, new Promise<void>((resolve) => signal.addEventListener("abort", () => resolve(), { once: true }))]);
          if (stopping || failed) {
            if (stopOp) await stopOp;
            return;
          }
          emit({ kind: "step", index: i, status: "completed" });
        }
      } catch (e) {
        if (stopping) {
          if (stopOp) await stopOp;
          return;
        }
        const message = errorText(e);
        emit({ kind: "step", index: i, status: "failed", error: message });
        await stopWith(message);
        return;
      }
    }
    if (stopping) return;
    const lasting = recipe.steps.some((s) => s.ready || s.stop);
    emit({ kind: "run", status: lasting ? "running" : "completed" });
  }

  return {
    target: record,
    getSnapshot: () => snapshot,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    start() {
      if (!runOp) runOp = stopping ? Promise.resolve() : runSteps();
      return runOp;
    },
    stop: () => stopWith(),
    cleanupComplete: () => owned.every((o) => o.cleaned),
    retryCleanup() {
      if (retryOp) return retryOp;
      retryOp = (async () => {
        await stopWith();
        if (owned.every((o) => o.cleaned)) return;
        stopOp = null;
        const reset: RunSnapshot = { ...snapshot, status: "stopping" };
        delete reset.error;
        if (launchFailure !== undefined) reset.error = launchFailure;
        snapshot = freeze(reset);
        for (const l of [...listeners]) l();
        await stopWith();
      })().finally(() => (retryOp = null));
      return retryOp;
    },
  };
}

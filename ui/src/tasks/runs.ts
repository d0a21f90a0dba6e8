// The task runs of the whole application: one record per project and task,
// kept while panels come and go, with a bounded log and a bounded list of
// settled runs. A launch goes through its steps (the dangerous-command
// guard, the host, the vault, the dev container) checking after each that it
// is still the current launch and that the task is still what the user saw;
// the epoch makes every late step of a superseded launch harmless.
import type { HostRecord, Location } from "../bridge/backend";
import type { ExitResult } from "../bridge/exec";
import type { PreparedCommand } from "../projects/devcontainer";
import { projectTargetKey, type Project } from "../projects/model";
import type { DangerTarget } from "../terminal/dangerGuard";
import type { CaptureToken } from "../timeline/store";
import type { TimelineOutcome } from "../timeline/model";
import { sameEnv, type EnvMap } from "../env/dotenv";
import type { Discovered, Task } from "./discovery";

export const LOG_LIMIT = 200_000;
export const SETTLED_LIMIT = 100;
export const STATE_CHANGED = "Project, task, or vault state changed. Review the task and run it again.";

export type TaskRunStatus =
  | { kind: "launching" }
  | { kind: "running" }
  | { kind: "exited"; code: number }
  | { kind: "stopped" }
  | { kind: "killed"; signal: string | null }
  | { kind: "failed"; error: string };

export type Tone = "run" | "ok" | "err" | "warn";

export function statusLabel(s: TaskRunStatus): string {
  switch (s.kind) {
    case "launching":
      return "starting…";
    case "running":
      return "running";
    case "exited":
      return `exited (${s.code})`;
    case "stopped":
      return "stopped";
    case "killed":
      return s.signal ? `killed (${s.signal})` : "killed";
    case "failed":
      return "execution failed";
  }
}

export function statusTone(s: TaskRunStatus): Tone {
  switch (s.kind) {
    case "launching":
    case "running":
      return "run";
    case "exited":
      return s.code === 0 ? "ok" : "err";
    case "stopped":
      return "warn";
    default:
      return "err";
  }
}

export const isActive = (s: TaskRunStatus) => s.kind === "launching" || s.kind === "running";

// What a started command offers the runner.
export interface RunHandle {
  onStdoutText(listener: (text: string) => void): void;
  onStderrText(listener: (text: string) => void): void;
  // Output dropped before it reached the page (a run that keeps only what
  // the log can hold): the log starts again after it.
  onDropped?(listener: () => void): void;
  readonly onExit: Promise<ExitResult>;
  cancel(): void;
}

export interface TaskRun {
  key: string;
  projectId: string;
  task: Task;
  status: TaskRunStatus;
  log: string;
  truncated: boolean;
  // Characters of output received in all, the trimmed ones included: what
  // a view of the log adds since its last draw.
  received: number;
  startedAt: number;
  handle: RunHandle | null;
  epoch: number;
  cancelRequested: boolean;
  // Where it ran: a stop over SSH may leave the remote process running.
  ssh: boolean;
}

export const runKey = (projectId: string, taskId: string) => `${projectId}:${taskId}`;

// A word is shown as it is when it needs no quoting to be read back.
export const formatArgv = (argv: readonly string[]) =>
  argv.map((w) => (/^[A-Za-z0-9_./:@=-]+$/.test(w) ? w : JSON.stringify(w))).join(" ");

export interface ValidityInputs {
  // The project as the panel had it (when its tasks were discovered), and
  // the active project now.
  panelProject: Project | null;
  latestProject: Project | null;
  task: Task;
  discovered: (Discovered & { token: string }) | null;
  sshBlocked: boolean;
}

export function taskStillValid({ panelProject, latestProject, task, discovered, sshBlocked }: ValidityInputs): boolean {
  if (!panelProject || !latestProject) return false;
  if (projectTargetKey(panelProject) !== projectTargetKey(latestProject)) return false;
  if (latestProject.location.kind === "ssh" && sshBlocked) return false;
  if (panelProject.trust !== latestProject.trust) return false;
  if (!sameEnv(panelProject.env, latestProject.env)) return false;
  if (!discovered || discovered.token !== projectTargetKey(latestProject)) return false;
  const listed = discovered.tasks.find((t) => t.id === task.id);
  return (
    !!listed &&
    !listed.unavailable &&
    listed.detail === task.detail &&
    listed.argv.length === task.argv.length &&
    listed.argv.every((w, i) => w === task.argv[i])
  );
}

// The last `limit` characters of a growing text, never starting inside a
// surrogate pair. Appending keeps the pieces and drops whole ones that fall
// out of the window; the text is put together only when it is read (once
// per drawn frame), so a flood costs no copy of the window per chunk.
export class LogTail {
  private pieces: string[] = [];
  private first = 0;
  private size = 0;
  trimmed = false;
  // Every character pushed, the dropped ones included.
  received = 0;
  // Whether anything came since the text was last read.
  changed = false;

  constructor(private readonly limit = LOG_LIMIT) {}

  push(text: string): void {
    if (!text) return;
    this.pieces.push(text);
    this.size += text.length;
    this.received += text.length;
    this.changed = true;
    while (this.pieces.length - this.first > 1 && this.size - this.pieces[this.first].length >= this.limit) {
      this.size -= this.pieces[this.first++].length;
      this.trimmed = true;
    }
  }

  // Output was dropped before it came here: what follows does not continue
  // the text so far, which is given up (what follows is at least the
  // window long once it is all here, so it would have been trimmed anyway).
  drop(): void {
    this.pieces = [];
    this.first = 0;
    this.size = 0;
    this.trimmed = true;
    this.changed = true;
  }

  text(): string {
    let all = this.pieces.slice(this.first).join("");
    if (all.length > this.limit) {
      all = all.slice(all.length - this.limit);
      const c = all.charCodeAt(0);
      if (c >= 0xdc00 && c <= 0xdfff) all = all.slice(1);
      this.trimmed = true;
    }
    this.pieces = [all];
    this.changed = false;
    this.first = 0;
    this.size = all.length;
    return all;
  }
}

export interface TimelinePort {
  begin(project: Project): CaptureToken | null;
  record(token: CaptureToken | null, fields: { tool: "task"; command: string; exitCode: number | null }, outcome: TimelineOutcome): unknown;
}

export interface RunnerDeps {
  confirm(argv: string[], targets: DangerTarget[]): Promise<boolean>;
  resolveHost(location: Location): Promise<HostRecord | null>;
  // The project env with its vault references resolved.
  resolveEnv(env: EnvMap, project: Project): Promise<EnvMap>;
  prepare(project: Project, argv: string[], opts: { cwd: string; env: EnvMap }, host: HostRecord | null): Promise<PreparedCommand>;
  start(location: Location, argv: string[], opts: PreparedCommand["opts"], host: HostRecord | null): RunHandle;
  timeline: TimelinePort;
  now(): number;
  // Called at most once per display frame while output arrives.
  frame(draw: () => void): void;
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e)).replace(/^Error: /, "");

export function createTaskRuns(deps: RunnerDeps) {
  let runs = new Map<string, TaskRun>();
  let snapshot: readonly TaskRun[] = [];
  let epochs = 0;
  let framePending = false;
  const listeners = new Set<() => void>();

  // The output of running runs, put into their records when a frame draws.
  const tails = new Map<string, { epoch: number; tail: LogTail }>();
  const publish = () => {
    for (const [key, { epoch, tail }] of tails) {
      const run = runs.get(key);
      if (!run || run.epoch !== epoch) {
        tails.delete(key);
        continue;
      }
      if (tail.changed) runs.set(key, { ...run, log: tail.text(), truncated: tail.trimmed, received: tail.received });
      if (!isActive(run.status)) tails.delete(key);
    }
    snapshot = [...runs.values()];
    for (const l of [...listeners]) l();
  };
  const publishSoon = () => {
    if (framePending) return;
    framePending = true;
    deps.frame(() => {
      framePending = false;
      publish();
    });
  };

  const retain = () => {
    const settled = [...runs.values()].filter((r) => !isActive(r.status)).sort((a, b) => a.startedAt - b.startedAt);
    for (const r of settled.slice(0, Math.max(0, settled.length - SETTLED_LIMIT))) runs.delete(r.key);
  };

  const update = (key: string, epoch: number, fields: Partial<TaskRun>): TaskRun | null => {
    const run = runs.get(key);
    if (!run || run.epoch !== epoch) return null;
    const next = { ...run, ...fields };
    if (fields.status && !isActive(fields.status)) next.handle = null;
    runs = new Map(runs).set(key, next);
    if (fields.status && !isActive(fields.status)) retain();
    publish();
    return next;
  };

  const current = (key: string, epoch: number) => {
    const run = runs.get(key);
    return run && run.epoch === epoch ? run : null;
  };

  // Resolves once the run has started (or ended without starting).
  async function launch(project: Project, task: Task, stillValid: () => boolean): Promise<void> {
    const key = runKey(project.id, task.id);
    const existing = runs.get(key);
    if (existing && isActive(existing.status)) return;
    // A project or task changed since it was discovered is refused before
    // anything starts, saying why.
    const valid = stillValid();
    const command = task.argv.join(" ");
    const token = valid ? deps.timeline.begin(project) : null;
    const epoch = ++epochs;
    const ssh = project.location.kind === "ssh";
    runs = new Map(runs).set(key, {
      key,
      projectId: project.id,
      task,
      status: valid ? { kind: "launching" } : { kind: "failed", error: STATE_CHANGED },
      log: "",
      truncated: false,
      received: 0,
      startedAt: deps.now(),
      handle: null,
      epoch,
      cancelRequested: false,
      ssh,
    });
    if (!valid) {
      retain();
      return publish();
    }
    publish();
    const launching = () => current(key, epoch)?.status.kind === "launching";
    // After each step: a superseded or stopped launch ends silently; a
    // changed project or task ends it with the refusal.
    const check = () => {
      if (!launching()) return false;
      if (stillValid()) return true;
      update(key, epoch, { status: { kind: "failed", error: STATE_CHANGED } });
      return false;
    };
    let prepared: PreparedCommand;
    let host: HostRecord | null = null;
    try {
      const yes = await deps.confirm([...task.argv], [{ label: ssh ? "SSH host" : "Local", subLabel: project.root }]);
      if (!check()) return;
      if (!yes) return void update(key, epoch, { status: { kind: "stopped" } });
      if (ssh) {
        host = await deps.resolveHost(project.location);
        if (!check()) return;
        if (!host) return void update(key, epoch, { status: { kind: "stopped" } });
      }
      const env = await deps.resolveEnv(project.env ?? {}, project);
      if (!check()) return;
      prepared = await deps.prepare(project, [...task.argv], { cwd: project.root, env }, host);
      if (!check()) return;
    } catch (e) {
      if (!launching()) return;
      void deps.timeline.record(token, { tool: "task", command, exitCode: null }, "failure");
      update(key, epoch, { status: { kind: "failed", error: errorText(e) } });
      return;
    }
    if (!launching()) return;
    let handle: RunHandle;
    try {
      handle = deps.start(project.location, prepared.argv, prepared.opts, host);
    } catch (e) {
      void deps.timeline.record(token, { tool: "task", command, exitCode: null }, "failure");
      update(key, epoch, { status: { kind: "failed", error: errorText(e) } });
      return;
    }
    update(key, epoch, { status: { kind: "running" }, handle, startedAt: deps.now() });
    const tail = new LogTail();
    tails.set(key, { epoch, tail });
    const append = (text: string) => {
      if (!current(key, epoch)) return;
      tail.push(text);
      publishSoon();
    };
    handle.onStdoutText(append);
    handle.onStderrText(append);
    handle.onDropped?.(() => {
      if (!current(key, epoch)) return;
      tail.drop();
      publishSoon();
    });
    void follow(key, epoch, handle, token, command);
  }

  // The end of a started run.
  async function follow(key: string, epoch: number, handle: RunHandle, token: CaptureToken | null, command: string): Promise<void> {
    try {
      const end = await handle.onExit;
      const run = current(key, epoch);
      const asked = !!run?.cancelRequested;
      const outcome: TimelineOutcome = end.code === 0 ? "success" : end.code === null && (asked || !run) ? "cancelled" : "failure";
      void deps.timeline.record(token, { tool: "task", command, exitCode: end.code }, outcome);
      if (!run || !isActive(run.status)) return;
      const status: TaskRunStatus =
        end.code !== null ? { kind: "exited", code: end.code } : asked ? { kind: "stopped" } : { kind: "killed", signal: end.signal };
      update(key, epoch, { status });
    } catch (e) {
      void deps.timeline.record(token, { tool: "task", command, exitCode: null }, "failure");
      update(key, epoch, { status: { kind: "failed", error: errorText(e) } });
    }
  }

  function stop(key: string): void {
    const run = runs.get(key);
    if (!run) return;
    if (run.status.kind === "launching") update(key, run.epoch, { status: { kind: "stopped" } });
    else if (run.status.kind === "running") {
      update(key, run.epoch, { cancelRequested: true });
      run.handle?.cancel();
    }
  }

  // Removes a settled run.
  function clear(key: string): void {
    const run = runs.get(key);
    if (!run || isActive(run.status)) return;
    runs = new Map(runs);
    runs.delete(key);
    publish();
  }

  // Runs of projects no longer saved are stopped and forgotten.
  function keepProjects(projectIds: readonly string[]): void {
    const keep = new Set(projectIds);
    const gone = [...runs.values()].filter((r) => !keep.has(r.projectId));
    if (!gone.length) return;
    runs = new Map(runs);
    for (const r of gone) {
      runs.delete(r.key);
      if (r.status.kind === "running") r.handle?.cancel();
    }
    publish();
  }

  return {
    launch,
    stop,
    clear,
    keepProjects,
    get: (key: string) => runs.get(key) ?? null,
    getSnapshot: () => snapshot,
    subscribe(listener: () => void): () => void {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
  };
}

export type TaskRuns = ReturnType<typeof createTaskRuns>;

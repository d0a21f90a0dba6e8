import { describe, expect, test } from "vitest";
import type { ExitResult } from "../bridge/exec";
import { projectTargetKey, type Project } from "../projects/model";
import type { Task } from "./discovery";
import {
  createTaskRuns,
  formatArgv,
  LOG_LIMIT,
  LogTail,
  runKey,
  SETTLED_LIMIT,
  STATE_CHANGED,
  statusLabel,
  statusTone,
  taskStillValid,
  type RunHandle,
  type RunnerDeps,
  type TaskRunStatus,
  type ValidityInputs,
} from "./runs";

const project: Project = { id: "p1", name: "P", location: { kind: "local" }, root: "/w/p", trust: "trusted", env: { A: "1" } };
const task: Task = { id: "make:build", name: "build", source: "make", argv: ["make", "build"] };
const listed = (tasks: Task[] = [task], p: Project = project) => ({ token: projectTargetKey(p), tasks, warnings: [] });

test.each<[TaskRunStatus, string, string]>([
  [{ kind: "launching" }, "starting…", "run"],
  [{ kind: "running" }, "running", "run"],
  [{ kind: "exited", code: 0 }, "exited (0)", "ok"],
  [{ kind: "exited", code: 2 }, "exited (2)", "err"],
  [{ kind: "stopped" }, "stopped", "warn"],
  [{ kind: "killed", signal: "SIGKILL" }, "killed (SIGKILL)", "err"],
  [{ kind: "killed", signal: null }, "killed", "err"],
  [{ kind: "failed", error: "x" }, "execution failed", "err"],
])("%j reads %s in tone %s", (status, label, tone) => {
  expect(statusLabel(status)).toBe(label);
  expect(statusTone(status)).toBe(tone);
});

test("formatArgv quotes only words that need it", () => {
  expect(formatArgv(["cargo", "run", "--bin", "a_b.c/d:e@f=g"])).toBe("cargo run --bin a_b.c/d:e@f=g");
  expect(formatArgv(["npm", "run", "two words", 'q"', ""])).toBe('npm run "two words" "q\\"" ""');
});

describe("taskStillValid", () => {
  const base: ValidityInputs = { panelProject: project, latestProject: project, task, discovered: listed(), sshBlocked: false };
  const ssh: Project = { ...project, location: { kind: "ssh", hostId: "h" } };
  test.each<[string, Partial<ValidityInputs>, boolean]>([
    ["the same project and task", {}, true],
    ["no active project", { latestProject: null }, false],
    ["another root", { latestProject: { ...project, root: "/w/q" } }, false],
    ["a dev container set", { latestProject: { ...project, execution: { kind: "devcontainer" } } }, false],
    ["trust changed", { latestProject: { ...project, trust: "untrusted" } }, false],
    ["env changed", { latestProject: { ...project, env: { A: "2" } } }, false],
    ["env in another order", { panelProject: { ...project, env: { B: "2", A: "1" } }, latestProject: { ...project, env: { A: "1", B: "2" } } }, true],
    ["a list discovered for another key", { discovered: { ...listed(), token: "other" } }, false],
    ["no list", { discovered: null }, false],
    ["the task no longer listed", { discovered: listed([]) }, false],
    ["the task's command changed", { discovered: listed([{ ...task, argv: ["make", "other"] }]) }, false],
    ["the task's detail changed", { discovered: listed([{ ...task, detail: "x" }]) }, false],
    ["the task needs input", { discovered: listed([{ ...task, unavailable: "needs an argument (x) — run it from a terminal" }]) }, false],
    ["an SSH project while the vault is locked", { panelProject: ssh, latestProject: ssh, discovered: listed([task], ssh), sshBlocked: true }, false],
    ["a local project while the vault is locked", { sshBlocked: true }, true],
  ])("%s: %s", (_, change, want) => expect(taskStillValid({ ...base, ...change })).toBe(want));
});

test("the log keeps its last 200,000 characters, never half a surrogate pair", () => {
  const small = new LogTail();
  small.push("ab");
  small.push("cd");
  expect([small.text(), small.trimmed, small.changed]).toEqual(["abcd", false, false]);
  const big = new LogTail();
  for (let i = 0; i < 100; i++) big.push(String(i % 10).repeat(4999) + "\n");
  big.push("tail");
  const text = big.text();
  expect(text.length).toBe(LOG_LIMIT);
  expect(text.endsWith("9\ntail")).toBe(true);
  expect(big.trimmed).toBe(true);
  const pair = new LogTail(2);
  pair.push("a😀");
  pair.push("b");
  expect(pair.text()).toBe("b");
  // Output dropped on the way: the log starts again after it, marked trimmed.
  const gap = new LogTail();
  gap.push("before");
  gap.text();
  gap.drop();
  gap.push("after");
  expect([gap.text(), gap.trimmed, gap.received]).toEqual(["after", true, 11]);
});

// A command under the test's control.
function fakeHandle() {
  const out: ((t: string) => void)[] = [];
  const dropped: (() => void)[] = [];
  let settle!: { resolve(r: ExitResult): void; reject(e: Error): void };
  const handle: RunHandle & { cancelled: number } = {
    cancelled: 0,
    onStdoutText: (l) => void out.push(l),
    onStderrText: () => {},
    onDropped: (l) => void dropped.push(l),
    onExit: new Promise<ExitResult>((resolve, reject) => (settle = { resolve, reject })),
    cancel: () => void handle.cancelled++,
  };
  return { handle, emit: (t: string) => out.forEach((l) => l(t)), drop: () => dropped.forEach((l) => l()), settle };
}

function setup(over: Partial<RunnerDeps> = {}) {
  const started: { argv: string[]; opts: unknown }[] = [];
  const recorded: [string, number | null, string][] = [];
  const handles: ReturnType<typeof fakeHandle>[] = [];
  const frames: (() => void)[] = [];
  let clock = 1000;
  const deps: RunnerDeps = {
    confirm: async () => true,
    resolveHost: async () => ({ id: "h", host: "x", port: 22, username: "u", auth: "agent" }) as never,
    resolveEnv: async (env) => ({ ...env, RESOLVED: "1" }),
    prepare: async (_p, argv, opts) => ({ argv, opts }),
    start: (_l, argv, opts) => {
      started.push({ argv, opts });
      const h = fakeHandle();
      handles.push(h);
      return h.handle;
    },
    timeline: { begin: () => ({}) as never, record: (_t, f, outcome) => void recorded.push([f.command, f.exitCode, outcome]) },
    now: () => clock++,
    frame: (draw) => void frames.push(draw),
    ...over,
  };
  const runs = createTaskRuns(deps);
  const flush = () => frames.splice(0).forEach((f) => f());
  return { runs, started, recorded, handles, flush };
}

const key = runKey(project.id, task.id);
const settledTick = () => new Promise((r) => setTimeout(r, 0));

describe("runs", () => {
  test("a run streams, draws once per frame, and ends exited with one timeline entry", async () => {
    const { runs, started, recorded, handles, flush } = setup();
    let draws = 0;
    runs.subscribe(() => draws++);
    await runs.launch(project, task, () => true);
    expect(started).toEqual([{ argv: ["make", "build"], opts: { cwd: "/w/p", env: { A: "1", RESOLVED: "1" } } }]);
    expect(runs.get(key)!.status).toEqual({ kind: "running" });
    const before = draws;
    handles[0].emit("a");
    handles[0].emit("b");
    expect(draws).toBe(before);
    flush();
    expect(draws).toBe(before + 1);
    expect(runs.get(key)!.log).toBe("ab");
    // Output the core dropped: the log goes on after it, marked trimmed.
    handles[0].drop();
    handles[0].emit("z");
    flush();
    expect(runs.get(key)).toMatchObject({ log: "z", truncated: true });
    handles[0].settle.resolve({ code: 0, signal: null });
    await settledTick();
    expect(runs.get(key)).toMatchObject({ status: { kind: "exited", code: 0 }, handle: null });
    expect(recorded).toEqual([["make build", 0, "success"]]);
  });

  test.each<[string, ExitResult, boolean, TaskRunStatus, string]>([
    ["stopped by the user", { code: null, signal: "SIGTERM" }, true, { kind: "stopped" }, "cancelled"],
    ["killed from outside", { code: null, signal: "SIGKILL" }, false, { kind: "killed", signal: "SIGKILL" }, "failure"],
    ["a failing exit", { code: 2, signal: null }, false, { kind: "exited", code: 2 }, "failure"],
  ])("%s", async (_, end, stopFirst, status, outcome) => {
    const { runs, recorded, handles } = setup();
    await runs.launch(project, task, () => true);
    if (stopFirst) runs.stop(key);
    expect(handles[0].handle.cancelled).toBe(stopFirst ? 1 : 0);
    handles[0].settle.resolve(end);
    await settledTick();
    expect(runs.get(key)!.status).toEqual(status);
    expect(recorded).toEqual([["make build", end.code, outcome]]);
  });

  test("a run that fails to start is failed with its text", async () => {
    const { runs, recorded, handles } = setup();
    await runs.launch(project, task, () => true);
    handles[0].settle.reject(new Error("spawn make: No such file or directory (os error 2)"));
    await settledTick();
    expect(runs.get(key)!.status).toEqual({ kind: "failed", error: "spawn make: No such file or directory (os error 2)" });
    expect(recorded).toEqual([["make build", null, "failure"]]);
  });

  test("refused by the guard: stopped, nothing started", async () => {
    const { runs, started, recorded } = setup({ confirm: async () => false });
    await runs.launch(project, task, () => true);
    expect(runs.get(key)!.status).toEqual({ kind: "stopped" });
    expect(started).toEqual([]);
    expect(recorded).toEqual([]);
  });

  test("a project changed during a launch step is refused with the state-changed text", async () => {
    let valid = true;
    const { runs, started } = setup({ confirm: async () => ((valid = false), true) });
    await runs.launch(project, task, () => valid);
    expect(runs.get(key)!.status).toEqual({ kind: "failed", error: STATE_CHANGED });
    expect(started).toEqual([]);
  });

  test("a task no longer valid when Run is pressed is refused with the state-changed text; one active run per task", async () => {
    const { runs, started, recorded } = setup();
    await runs.launch(project, task, () => false);
    expect(runs.get(key)!.status).toEqual({ kind: "failed", error: STATE_CHANGED });
    expect(recorded).toEqual([]);
    await runs.launch(project, task, () => true);
    await runs.launch(project, task, () => true);
    expect(started.length).toBe(1);
  });

  test("stopped during the dev container lookup: stopped, and no command starts afterwards", async () => {
    let release!: () => void;
    const { runs, started, recorded } = setup({ prepare: (_p, argv, opts) => new Promise((r) => (release = () => r({ argv, opts }))) });
    const launched = runs.launch(project, task, () => true);
    await settledTick();
    runs.stop(key);
    expect(runs.get(key)!.status).toEqual({ kind: "stopped" });
    release();
    await launched;
    expect(started).toEqual([]);
    expect(runs.get(key)!.status).toEqual({ kind: "stopped" });
    expect(recorded).toEqual([]);
  });

  test("a failing vault reference fails the run with its text and a timeline entry", async () => {
    const { runs, started, recorded } = setup({ resolveEnv: async () => Promise.reject(new Error("Error: Vault is locked.")) });
    await runs.launch(project, task, () => true);
    expect(runs.get(key)!.status).toEqual({ kind: "failed", error: "Vault is locked." });
    expect(started).toEqual([]);
    expect(recorded).toEqual([["make build", null, "failure"]]);
  });

  test("over SSH without a host the run is stopped", async () => {
    const ssh: Project = { ...project, location: { kind: "ssh", hostId: "h" } };
    const { runs, started } = setup({ resolveHost: async () => null });
    await runs.launch(ssh, task, () => true);
    expect(runs.get(key)).toMatchObject({ status: { kind: "stopped" }, ssh: true });
    expect(started).toEqual([]);
  });

  test("a deleted project's runs are cancelled and removed", async () => {
    const { runs, handles, recorded } = setup();
    await runs.launch(project, task, () => true);
    runs.keepProjects(["other"]);
    expect(runs.get(key)).toBeNull();
    expect(handles[0].handle.cancelled).toBe(1);
    handles[0].settle.resolve({ code: null, signal: "SIGTERM" });
    await settledTick();
    expect(runs.get(key)).toBeNull();
    expect(recorded).toEqual([["make build", null, "cancelled"]]);
  });

  test("at most 100 settled runs are kept, the oldest dropped; clear removes a settled run", async () => {
    const { runs, handles } = setup();
    for (let i = 0; i <= SETTLED_LIMIT; i++) {
      await runs.launch(project, { ...task, id: `make:t${i}` }, () => true);
      handles[i].settle.resolve({ code: 0, signal: null });
      await settledTick();
    }
    expect(runs.getSnapshot().length).toBe(SETTLED_LIMIT);
    expect(runs.get(runKey("p1", "make:t0"))).toBeNull();
    runs.clear(runKey("p1", "make:t1"));
    expect(runs.get(runKey("p1", "make:t1"))).toBeNull();
  });
});

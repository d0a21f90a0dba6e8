import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { HostRecord } from "../bridge/backend";
import type { CommandHandle, ExitResult } from "../bridge/exec";
import type { Runbook } from "../runbooks/model";
import { SECRET_MASK } from "../vault/references";
import {
  REASON,
  SchedulerEngine,
  injectVaultReferences,
  prepareUnattendedProfile,
  redactRunOutput,
  runbookJobArgv,
  shellJobArgv,
  type EngineEnv,
} from "./engine";
import { jobIdentity, type KeyValueStorage, type ScheduledJob } from "./model";
import { SchedulerStore } from "./store";

class FakeRun implements CommandHandle {
  execId = "x";
  cancelled = false;
  private out: ((t: string) => void)[] = [];
  private settle!: { resolve(r: ExitResult): void; reject(e: unknown): void };
  readonly onExit = new Promise<ExitResult>((resolve, reject) => (this.settle = { resolve, reject }));
  constructor(
    readonly argv: string[],
    readonly options: { cwd?: string; env?: Record<string, string> | null },
    readonly host: HostRecord | null,
  ) {}
  onStdout() {}
  onStderr() {}
  onStdoutText(l: (t: string) => void) {
    this.out.push(l);
  }
  onStderrText() {}
  async write() {}
  cancel() {
    this.cancelled = true;
  }
  print(t: string) {
    for (const l of this.out) l(t);
  }
  exit(code: number | null, signal: string | null = null) {
    this.settle.resolve({ code, signal });
  }
}

const memory = (): KeyValueStorage => {
  const m = new Map<string, string>();
  return { getItem: (k) => m.get(k) ?? null, setItem: (k, v) => void m.set(k, v) };
};

const T0 = new Date(2026, 0, 5, 10, 0, 0).getTime();
const HOST: HostRecord = { id: "h1", label: "lab", host: "127.0.0.1", port: 2222, username: "me", auth: "key", key_path: "/k" };

const job = (id: string, extra: Partial<ScheduledJob> = {}): ScheduledJob => ({
  id,
  name: `job ${id}`,
  enabled: true,
  target: { kind: "local" },
  source: { kind: "adhoc", command: "true" },
  schedule: { kind: "interval", everyMs: 5000 },
  cwd: "",
  nextFireAt: T0 + 1000,
  createdAt: T0,
  updatedAt: T0,
  ...extra,
});
const sshTarget = (h: HostRecord = HOST) => ({ kind: "ssh" as const, hostId: h.id!, identity: jobIdentity(h), label: "me@127.0.0.1:2222" });

interface World {
  store: SchedulerStore;
  engine: SchedulerEngine;
  runs: FakeRun[];
  notices: string[];
  state: { locked: boolean; hosts: HostRecord[]; runbooks: Runbook[]; secrets: Record<string, string>; vault: Record<string, string> };
}

function world(jobs: ScheduledJob[], over: Partial<EngineEnv> = {}): World {
  const store = new SchedulerStore(memory);
  store.setJobs(jobs);
  const runs: FakeRun[] = [];
  const notices: string[] = [];
  const state = { locked: false, hosts: [HOST], runbooks: [] as Runbook[], secrets: {} as Record<string, string>, vault: {} as Record<string, string> };
  let n = 0;
  const env: EngineEnv = {
    now: () => Date.now(),
    platform: "linux",
    hosts: () => state.hosts,
    locked: () => state.locked,
    runbooks: () => state.runbooks,
    exec: (_loc, argv, options, host) => {
      const r = new FakeRun(argv, options, host);
      runs.push(r);
      return r;
    },
    secretGet: async (id) => state.secrets[id] ?? null,
    resolveSecret: async (name) => {
      if (!(name in state.vault)) throw new Error("unknown");
      return state.vault[name];
    },
    notify: (title, body) => void notices.push(`${title}|${body}`),
    uuid: () => `id${++n}`,
    ...over,
  };
  return { store, engine: new SchedulerEngine(store, env), runs, notices, state };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
});
afterEach(() => vi.useRealTimers());

describe("the tick", () => {
  it("five jobs due in one second: three run, two skip with the cap text", async () => {
    const w = world(["a", "b", "c", "d", "e"].map((id) => job(id)));
    w.engine.start();
    await vi.advanceTimersByTimeAsync(1000);
    expect(w.runs).toHaveLength(3);
    expect(w.store.history.map((r) => [r.jobId, r.outcome, r.reason])).toEqual([
      ["e", "skipped", "Concurrency cap (3) reached — skipped this tick."],
      ["d", "skipped", "Concurrency cap (3) reached — skipped this tick."],
    ]);
    expect(w.store.jobs.every((j) => j.nextFireAt === T0 + 6000)).toBe(true);
    w.engine.stop();
  });

  it("a job due while its run still runs is skipped and fires again at its next time", async () => {
    const w = world([job("a")]);
    w.engine.start();
    await vi.advanceTimersByTimeAsync(1000);
    expect(w.runs).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(5000);
    expect(w.store.history[0]).toMatchObject({ outcome: "skipped", reason: "Previous run is still in progress — skipped this tick." });
    w.runs[0].print("done\n");
    w.runs[0].exit(0);
    await vi.advanceTimersByTimeAsync(5000);
    expect(w.runs).toHaveLength(2);
    expect(w.store.history[0]).toMatchObject({ outcome: "ok", exitCode: 0, output: "done\n", durationMs: 5000 });
    w.engine.stop();
  });

  it("moves missed fire times forward without running them", async () => {
    const w = world([job("a", { nextFireAt: T0 - 3_600_000 }), job("b", { enabled: false, nextFireAt: null })]);
    w.engine.start();
    expect(w.store.jobs[0].nextFireAt).toBe(T0 + 5000);
    await vi.advanceTimersByTimeAsync(4000);
    expect(w.runs).toHaveLength(0);
    expect(w.store.history).toEqual([]);
    w.engine.stop();
  });

  it("a locked vault skips SSH jobs each time, merged into one record", async () => {
    const w = world([job("s", { target: sshTarget() }), job("l", { source: { kind: "adhoc", command: "echo ${vault:T}" } })]);
    w.state.locked = true;
    w.engine.start();
    await vi.advanceTimersByTimeAsync(1000 + 5000 * 2);
    expect(w.runs).toHaveLength(0);
    expect(w.store.history.map((r) => [r.jobId, r.reason, r.count])).toEqual([
      ["l", "Vault is locked — the command references a locked secret.", 3],
      ["s", "Vault is locked — SSH credentials are unavailable.", 3],
    ]);
    w.engine.stop();
  });

  it.each([
    ["a deleted host", (s: World["state"]) => (s.hosts = []), "The SSH host for this job no longer exists."],
    ["another protocol", (s: World["state"]) => (s.hosts = [{ ...HOST, protocol: "telnet" }]), "The host is no longer an SSH host."],
    ["a changed port", (s: World["state"]) => (s.hosts = [{ ...HOST, port: 2200 }]), REASON.hostChanged],
  ])("skips an SSH job for %s", async (_name, change, reason) => {
    const w = world([job("s", { target: sshTarget() })]);
    change(w.state);
    w.engine.start();
    await vi.advanceTimersByTimeAsync(1000);
    expect(w.store.history[0]).toMatchObject({ outcome: "skipped", reason });
    w.engine.stop();
  });
});

describe("a run", () => {
  it("passes vault values in the environment and masks them, also when the cut falls inside one", async () => {
    const w = world([job("v", { source: { kind: "adhoc", command: "echo ${vault:TOKEN}" } })]);
    w.state.vault.TOKEN = "s3cr3t-value";
    w.engine.start();
    await vi.advanceTimersByTimeAsync(1000);
    const run = w.runs[0];
    expect(run.argv).toEqual(["sh", "-c", 'echo "$PELKO_VAULT_TOKEN"']);
    expect(run.options.env).toEqual({ PELKO_VAULT_TOKEN: "s3cr3t-value" });
    run.print("x".repeat(63_990) + "s3cr3t-value and more");
    run.exit(0);
    await flush();
    const r = w.store.history[0];
    expect(r.truncated).toBe(true);
    expect(r.output).toBe("x".repeat(63_990) + SECRET_MASK);
    expect(r.output).not.toContain("s3cr3t");
    w.engine.stop();
  });

  it("records failed, signal and start errors and notifies once per failure streak", async () => {
    const w = world([job("f")]);
    w.engine.start();
    const outcomes: [number | null, string | null][] = [[3, null], [4, null], [null, "KILL"], [0, null], [5, null]];
    for (const [code, signal] of outcomes) {
      await vi.advanceTimersByTimeAsync(w.runs.length === 0 ? 1000 : 5000);
      w.runs.at(-1)!.exit(code, signal);
      await flush();
    }
    expect(w.store.history.map((r) => [r.outcome, r.exitCode, r.reason ?? null])).toEqual([
      ["failed", 5, null],
      ["ok", 0, null],
      ["error", null, "Terminated by signal KILL."],
      ["failed", 4, null],
      ["failed", 3, null],
    ]);
    expect(w.notices).toEqual(["Scheduled job failed|job f: failed (exit 3)", "Scheduled job failed|job f: failed (exit 5)"]);
    w.engine.stop();
  });

  it("times out over SSH with the note, cancelling the command", async () => {
    const w = world([job("t", { target: sshTarget(), timeoutMs: 5000 })]);
    w.engine.start();
    await vi.advanceTimersByTimeAsync(1000);
    expect(w.runs[0].host).toMatchObject({ host: "127.0.0.1", password: null, passphrase: null });
    await vi.advanceTimersByTimeAsync(5000);
    expect(w.runs[0].cancelled).toBe(true);
    expect(w.store.history.find((r) => r.outcome !== "skipped")).toMatchObject({
      outcome: "timeout",
      reason: "Exceeded 5s (over SSH the remote process may keep running).",
    });
    w.engine.stop();
  });

  it("a password host without a saved password ends as an error", async () => {
    const pw = { ...HOST, auth: "password" };
    const w = world([job("p", { target: sshTarget(pw) })]);
    w.state.hosts = [pw];
    w.engine.start();
    await vi.advanceTimersByTimeAsync(1000);
    expect(w.runs).toHaveLength(0);
    expect(w.store.history[0]).toMatchObject({ outcome: "error", reason: "Scheduled SSH requires a saved password; interactive prompts are disabled." });
    w.engine.stop();
  });

  it("an edit while preparing ends the run as skipped with the stale text", async () => {
    let release!: (v: string) => void;
    const w = world([job("e", { source: { kind: "adhoc", command: "echo ${vault:A}" } })], {
      resolveSecret: () => new Promise<string>((r) => (release = r)),
    });
    w.engine.start();
    await vi.advanceTimersByTimeAsync(1000);
    w.store.setJobs([{ ...w.store.jobs[0], name: "renamed" }]);
    release("value");
    await flush();
    expect(w.runs).toHaveLength(0);
    expect(w.store.history[0]).toMatchObject({ outcome: "skipped", reason: "Job disabled, deleted, or edited while preparing — skipped." });
    w.engine.stop();
  });

  it("a runbook edited after scheduling skips with the re-trust text; an unresolved secret skips", async () => {
    const body = "```sh\necho hi\n```\n";
    const w = world([
      job("r", { source: { kind: "runbook", runbookId: "rb", codeIndex: 0, trustedBody: body, trustedBlockCode: "echo hi", language: "sh", values: {} } }),
      job("m", { source: { kind: "adhoc", command: "echo ${vault:MISSING}" } }),
    ]);
    w.state.runbooks = [{ id: "rb", title: "t", body: body + "\nmore", updatedAt: 2 }];
    w.engine.start();
    await vi.advanceTimersByTimeAsync(1000);
    expect(w.store.history.map((r) => r.reason)).toEqual([
      "Secret MISSING could not be resolved (vault locked or unknown).",
      "The runbook body changed since this job was trusted — re-trust it before it can run.",
    ]);
    w.state.runbooks = [{ id: "rb", title: "t", body, updatedAt: 3 }];
    await vi.advanceTimersByTimeAsync(5000);
    expect(w.runs[0].argv).toEqual(["/bin/sh", "-c", "echo hi", "pelko-runbook"]);
    w.engine.stop();
  });

  it("stopping the engine cancels running commands and records nothing for them", async () => {
    const w = world([job("a")]);
    w.engine.start();
    await vi.advanceTimersByTimeAsync(1000);
    w.engine.stop();
    expect(w.runs[0].cancelled).toBe(true);
    w.runs[0].exit(0);
    await flush();
    expect(w.store.history).toEqual([]);
    expect(w.engine.runningCount).toBe(0);
  });

  it("a local job on Windows is skipped with the refusal", async () => {
    const w = world([job("w")], { platform: "windows" });
    w.engine.start();
    await vi.advanceTimersByTimeAsync(1000);
    expect(w.store.history[0].reason).toBe("Scheduled shell jobs is not supported for a local target on Windows. Use an SSH or remote target instead.");
    w.engine.stop();
  });
});

describe("commands", () => {
  it.each([
    ["echo ${vault:A} x", 'echo "$PELKO_VAULT_A" x'],
    ['echo "a ${vault:A} b"', 'echo "a ${PELKO_VAULT_A} b"'],
    ["echo '${x}' plain # comment", "echo '${x}' plain # comment"],
    ["curl -H \"x: ${vault:A}\" 'u' # note", 'curl -H "x: ${PELKO_VAULT_A}" \'u\' # note'],
  ])("injects %s", (script, out) => {
    expect(injectVaultReferences(script).script).toBe(out);
  });

  it.each([
    ["echo '${vault:A}'", "Vault references cannot be inside single quotes."],
    ["echo \\${vault:A}", "Vault references cannot be escaped."],
    ["echo $(id) ${vault:A}", "Commands with vault references cannot use shell expansions or here-documents."],
    ["echo ${vault:A} `id`", "Commands with vault references cannot use shell expansions or here-documents."],
    ["echo ${vault:A} # ${vault:B}", "Vault references cannot be in shell comments."],
    ["echo ${vault:A} 'open", "Close shell quotes before scheduling a command with vault references."],
    ["echo ${vault:", "Invalid vault reference."],
  ])("refuses %s", (script, text) => {
    expect(() => injectVaultReferences(script)).toThrow(text);
  });

  it("builds the argument vectors", () => {
    expect(shellJobArgv("true", "linux")).toEqual(["sh", "-c", "true"]);
    for (const bad of ["  ", "a\0b", "x".repeat(256_001)]) expect(() => shellJobArgv(bad, "linux")).toThrow(REASON.command);
    expect(() => runbookJobArgv("```sh\ntrue\n```\n", 3, {}, "linux")).toThrow("The trusted runbook block is no longer present.");
  });

  it("prepares unattended credentials jump host first", async () => {
    const jump: HostRecord = { id: "j", host: "j", port: 22, username: "u", auth: "password" };
    const host: HostRecord = { ...HOST, password: "leftover", jump };
    const read: string[] = [];
    const prepared = await prepareUnattendedProfile(host, async (id) => (read.push(id), id === "j" ? "pw" : "phrase"));
    expect(read).toEqual(["j", "h1"]);
    expect(prepared).toMatchObject({ passphrase: "phrase", password: null, jump: { password: "pw" } });
    await expect(prepareUnattendedProfile({ ...HOST, auth: "keyboard-interactive" }, async () => null)).rejects.toThrow(
      "Scheduled SSH requires key, agent, or saved-password authentication.",
    );
  });

  it("redacts secrets longest first", () => {
    expect(redactRunOutput("abc abcdef", ["abc", "abcdef"], false)).toBe(`${SECRET_MASK} ${SECRET_MASK}`);
    expect(redactRunOutput("tail abcd", ["abcdef"], true)).toBe(`tail ${SECRET_MASK}`);
    expect(redactRunOutput("tail abcd", ["abcdef"], false)).toBe("tail abcd");
  });
});

import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { open } from "node:fs/promises";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import type { Project } from "../projects/model";
import { resolveVaultRefs } from "../vault/references";
import { validateLaunchRecipe, type LaunchRecipe } from "./recipe";
import { realStarter, until } from "./realStarter.test-support";
import {
  applyRunEvent,
  createRecipeRunner,
  LAUNCH_TEXT as T,
  LogMatcher,
  prepareLaunchTarget,
  type PrepareInput,
  type RunSnapshot,
  type StepStatus,
  type RunStatus,
  STEP_MOVES,
  RUN_MOVES,
} from "./runner";

const dir = mkdtempSync(join(tmpdir(), "pelko-launch-"));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

const project = (over: Partial<Project> = {}): Project => ({ id: "p1", name: "Demo", location: { kind: "local" }, root: dir, trust: "trusted", env: {}, ...over });

function freePort(): Promise<number> {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const port = (s.address() as { port: number }).port;
      s.close(() => resolve(port));
    });
  });
}

const portOpen = (port: number) =>
  new Promise<boolean>((resolve) => {
    const s = createServer();
    s.once("error", () => resolve(true));
    s.listen(port, "127.0.0.1", () => s.close(() => resolve(false)));
  });

async function target(live: { project: Project | null }, ran: string[][] = [], over: Partial<PrepareInput> = {}) {
  const p = live.project!;
  return prepareLaunchTarget(
    {
      project: p,
      getProject: () => live.project,
      resolveLocationHost: async () => null,
      sshBlocked: () => false,
      signal: new AbortController().signal,
      ...over,
    },
    {
      start: realStarter(ran),
      resolveEnv: async (env) => (await resolveVaultRefs({ argv: [], env }, async (name) => `secret-of-${name}`)).env,
      platform: "linux",
    },
  );
}

describe("state machines", () => {
  const snap = (status: RunStatus, step: StepStatus): RunSnapshot => ({ status, steps: [{ id: "a", status: step, log: "" }] });
  const steps = Object.keys(STEP_MOVES) as StepStatus[];
  const runs = Object.keys(RUN_MOVES) as RunStatus[];

  it("moves a step only along the table", () => {
    for (const from of steps)
      for (const to of steps) {
        const next = applyRunEvent(snap("starting", from), { kind: "step", index: 0, status: to });
        expect(next.steps[0].status, `${from} → ${to}`).toBe(STEP_MOVES[from].includes(to) ? to : from);
      }
    expect(STEP_MOVES.stopped).toEqual([]);
    expect(STEP_MOVES.pending).toEqual(["starting", "stopped"]);
  });

  it("moves a run only along the table", () => {
    for (const from of runs)
      for (const to of runs) {
        if (from === to) continue;
        const next = applyRunEvent(snap(from, "pending"), { kind: "run", status: to });
        expect(next.status, `${from} → ${to}`).toBe(RUN_MOVES[from].includes(to) ? to : from);
      }
  });

  it("keeps, sets and clears step errors; ignores output once the run has ended", () => {
    let s = applyRunEvent(snap("starting", "starting"), { kind: "step", index: 0, status: "failed", error: "boom" });
    s = applyRunEvent(s, { kind: "step", index: 0, status: "stopping" });
    expect(s.steps[0].error).toBe("boom");
    s = applyRunEvent(s, { kind: "step", index: 0, status: "stopped" });
    expect(s.steps[0].error).toBeUndefined();
    const out = applyRunEvent(snap("running", "ready"), { kind: "output", index: 0, text: "x".repeat(70000) });
    expect(out.steps[0].log).toHaveLength(64000);
    expect(applyRunEvent(snap("stopped", "stopped"), { kind: "output", index: 0, text: "late" }).steps[0].log).toBe("");
  });
});

describe("log readiness matcher", () => {
  it.each([
    ["three words split across chunks", "server is ready", ["booting… server is", " ready now"], true],
    ["split by a line feed", "server is ready", ["server is\n", "ready"], false],
    ["split by a carriage return", "ab", ["a\r", "b"], false],
    ["a one-character fragment", "!", ["abc", "de!"], true],
    ["never seen", "ok", ["o", "\nk"], false],
  ])("%s", (_l, fragment, chunks, matched) => {
    const m = new LogMatcher(fragment);
    for (const c of chunks) m.feed(c);
    expect(m.matched).toBe(matched);
  });
  it("keeps no tail for a one-character fragment and stays matched", () => {
    const m = new LogMatcher("!");
    m.feed("x");
    expect((m as unknown as { tail: string }).tail).toBe("");
    m.feed("!");
    m.feed("\n");
    expect(m.matched).toBe(true);
  });
});

describe("preparing a launch target", () => {
  it.each([
    ["an untrusted project", { trust: "untrusted" as const }, T.changed],
    ["a relative root", { root: "rel/dir" }, T.root],
    ["a root with a control character", { root: "/tmp/a\nb" }, T.root],
    ["a bad environment name", { env: { "1X": "v" } }, T.env],
  ])("refuses %s", async (_l, over, message) => {
    const p = project(over);
    await expect(target({ project: p })).rejects.toThrow(message);
  });

  it("refuses an SSH project while the vault is locked, and a wrong host", async () => {
    const p = project({ location: { kind: "ssh", hostId: "h1" } });
    await expect(target({ project: p }, [], { sshBlocked: () => true })).rejects.toThrow(T.unlock);
    await expect(target({ project: p }, [], { resolveLocationHost: async () => ({ id: "other", host: "x", port: 22, username: "u", auth: "password" }) as never })).rejects.toThrow(T.sshHost);
  });

  it.each([
    ["while the SSH host is resolved", "host"],
    ["while the environment is resolved", "env"],
  ])("checks the project again after each wait: changed %s", async (_l, during) => {
    const host = { id: "h1", host: "x", port: 22, username: "u", auth: "password" } as never;
    const live = { project: project({ location: { kind: "ssh", hostId: "h1" } }) as Project | null };
    const edit = () => void (live.project = { ...live.project!, root: "/elsewhere" });
    const started: string[][] = [];
    await expect(
      prepareLaunchTarget(
        {
          project: live.project!,
          getProject: () => live.project,
          resolveLocationHost: async () => (during === "host" && edit(), host),
          sshBlocked: () => false,
          signal: new AbortController().signal,
        },
        { start: realStarter(started), resolveEnv: async (env) => (during === "env" && edit(), env), platform: "linux" },
      ),
    ).rejects.toThrow(T.changed);
    expect(started).toEqual([]);
  });

  it("resolves vault references in the environment only, and overlays the execution environment", async () => {
    const live = { project: project({ env: { TOKEN: "a-${vault:API}-b", KEEP: "1" } }) };
    const t = await target(live, [], { execution: { root: dir, env: { KEEP: "2" } } });
    const h = t.start(["sh", "-c", 'printf "%s %s" "$TOKEN" "$KEEP"']);
    let out = "";
    h.onStdoutText((s) => (out += s));
    await h.onExit;
    expect(out).toBe("a-secret-of-API-b 2");
    live.project = { ...live.project, root: "/elsewhere" };
    expect(t.isTrusted()).toBe(false);
  });

  it("probes http for exactly 200 and gives the tool's stderr on 127", async () => {
    const port = await freePort();
    const py = `import http.server as h
class H(h.BaseHTTPRequestHandler):
  def do_GET(s):
    s.send_response(204 if s.path=='/nc' else 200); s.end_headers()
  def log_message(s,*a): pass
h.HTTPServer(('127.0.0.1',${port}),H).serve_forever()`;
    const server = execFileSync("sh", ["-c", `python3 -c "$1" >/dev/null 2>&1 & echo $!`, "sh", py]).toString().trim();
    try {
      const live = { project: project() };
      const t = await target(live);
      const signal = new AbortController().signal;
      await until(() => t.probe({ kind: "port", host: "127.0.0.1", port, timeoutMs: 1 }, signal), "the server");
      expect(await t.probe({ kind: "http", url: `http://127.0.0.1:${port}/`, timeoutMs: 1 }, signal)).toBe(true);
      expect(await t.probe({ kind: "http", url: `http://127.0.0.1:${port}/nc`, timeoutMs: 1 }, signal)).toBe(false);
      // A 204 never becomes ready: the step times out.
      const recipe = validateLaunchRecipe({
        version: 1,
        name: "S",
        steps: [{ id: "svc", name: "Svc", argv: ["sleep", "30"], ready: { kind: "http", url: `http://127.0.0.1:${port}/nc`, timeoutMs: 600 }, stop: ["true"] }],
      });
      const runner = createRecipeRunner(live.project, recipe, t);
      await runner.start();
      // The step's cleanup succeeded, which clears its error; the run keeps it.
      expect(runner.getSnapshot()).toMatchObject({ status: "failed", error: T.readyTimeout, steps: [{ status: "stopped" }] });
      const missing = await target({ project: project({ env: { PATH: "/nonexistent" } }) }, [], {});
      // sh answers 127 for a program it cannot find, as the command service does.
      const viaShell = { ...missing, start: (argv: string[]) => missing.start(["/bin/sh", "-c", 'exec "$@"', "sh", ...argv]) };
      await expect(
        prepareAndProbe(viaShell.start),
      ).rejects.toThrow(/^Readiness tool unavailable: .*curl/);
    } finally {
      execFileSync("kill", [server]);
    }
  });
});

describe("a readiness tool that cannot start", () => {
  it.each([
    ["port", { kind: "port" as const, host: "127.0.0.1", port: 9, timeoutMs: 1 }, /^Readiness tool unavailable: .*python3/],
    ["http", { kind: "http" as const, url: "http://127.0.0.1:9/", timeoutMs: 1 }, /^Readiness tool unavailable: .*curl/],
  ])("%s: the probe says which tool is missing", async (_l, check, message) => {
    // Locally a missing program fails to start rather than exiting 127.
    const p = project({ env: { PATH: "/nonexistent" } });
    const t = await target({ project: p });
    await expect(t.probe(check, new AbortController().signal)).rejects.toThrow(message);
  });
});

// The probe logic of a target, over a given start.
async function prepareAndProbe(start: (argv: string[]) => ReturnType<ReturnType<typeof realStarter>>) {
  const t = await prepareLaunchTarget(
    { project: project(), getProject: () => project(), resolveLocationHost: async () => null, sshBlocked: () => false, signal: new AbortController().signal },
    { start: (_l, argv) => start(argv), resolveEnv: async (e) => e, platform: "linux" },
  );
  return t.probe({ kind: "http", url: "http://127.0.0.1:9/", timeoutMs: 1 }, new AbortController().signal);
}

describe("running a recipe for real", () => {
  const log = join(dir, "order.log");
  const order = () => readFileSync(log, "utf8").trim().split("\n").filter(Boolean);
  const mark = (word: string) => ["sh", "-c", `echo ${word} >> "${log}"`];

  it("launches a one-shot step and an http service, then stops it", async () => {
    const port = await freePort();
    const live = { project: project() };
    const ran: string[][] = [];
    const t = await target(live, ran);
    const recipe: LaunchRecipe = validateLaunchRecipe({
      version: 1,
      name: "Web",
      steps: [
        { id: "prep", name: "Prepare", argv: ["sh", "-c", "echo prep"] },
        {
          id: "web",
          name: "Web server",
          argv: ["python3", "-m", "http.server", String(port), "--bind", "127.0.0.1"],
          ready: { kind: "http", url: `http://127.0.0.1:${port}/`, timeoutMs: 20000 },
          stop: ["sh", "-c", "echo cleaned"],
        },
      ],
    });
    const runner = createRecipeRunner(live.project, recipe, t);
    const seen: string[] = [];
    runner.subscribe(() => seen.push(runner.getSnapshot().status));
    await runner.start();
    const s = runner.getSnapshot();
    expect(s.status).toBe("running");
    expect(s.steps.map((x) => x.status)).toEqual(["completed", "ready"]);
    expect(s.steps[0].log).toBe("prep\n");
    expect(execFileSync("curl", ["-s", "-o", "/dev/null", "-w", "%{http_code}", `http://127.0.0.1:${port}/`]).toString()).toBe("200");
    expect(runner.cleanupComplete()).toBe(false);
    await Promise.all([runner.stop(), runner.stop()]);
    expect(runner.getSnapshot().status).toBe("stopped");
    expect(runner.getSnapshot().steps.map((x) => x.status)).toEqual(["stopped", "stopped"]);
    expect(runner.getSnapshot().steps[1].log).toContain("cleaned");
    expect(runner.cleanupComplete()).toBe(true);
    expect(await portOpen(port)).toBe(false);
    expect(() => execFileSync("pgrep", ["-f", `http.server ${port}`])).toThrow();
    expect(seen).toContain("starting");
    // A second start starts nothing.
    await runner.start();
    expect(ran.filter((a) => a[0] === "python3" && a[1] === "-m")).toHaveLength(1);
  });

  it("a service that exits before it is ready fails and the earlier steps are cleaned newest first", async () => {
    writeFileSync(log, "");
    const live = { project: project() };
    const t = await target(live);
    const recipe = validateLaunchRecipe({
      version: 1,
      name: "S",
      steps: [
        { id: "one", name: "One", argv: ["sleep", "30"], ready: { kind: "log", contains: "x" }, stop: mark("stop-one") },
        { id: "two", name: "Two", argv: ["true"], stop: mark("stop-two") },
        { id: "bad", name: "Bad", argv: ["sh", "-c", "exit 1"], ready: { kind: "port", port: 9, timeoutMs: 20000 }, stop: mark("stop-bad") },
      ],
    });
    // The first step is ready once its log says so.
    recipe.steps[0].argv = ["sh", "-c", "echo x; exec sleep 30"];
    const runner = createRecipeRunner(live.project, recipe, t);
    await runner.start();
    const s = runner.getSnapshot();
    expect(s.status).toBe("failed");
    expect(s.error).toBe("Service exited before Stop (1).");
    expect(order()).toEqual(["stop-bad", "stop-two", "stop-one"]);
    expect(runner.cleanupComplete()).toBe(true);
  });

  it("a one-shot step exiting 2 fails and no later step starts", async () => {
    const live = { project: project() };
    const ran: string[][] = [];
    const runner = createRecipeRunner(
      live.project,
      validateLaunchRecipe({ version: 1, name: "S", steps: [{ id: "a", name: "A", argv: ["sh", "-c", "exit 2"] }, { id: "b", name: "B", argv: ["echo", "later"] }] }),
      await target(live, ran),
    );
    await runner.start();
    expect(runner.getSnapshot().steps.map((x) => [x.status, x.error])).toEqual([["stopped", undefined], ["stopped", undefined]]);
    expect(runner.getSnapshot().error).toBe("Step exited (2).");
    expect(runner.getSnapshot().status).toBe("failed");
    expect(ran.some((a) => a[1] === "later")).toBe(false);
  });

  it("a recipe without services ends completed; stopping it visits the exited steps", async () => {
    const live = { project: project() };
    const runner = createRecipeRunner(live.project, validateLaunchRecipe({ version: 1, name: "S", steps: [{ id: "a", name: "A", argv: ["true"] }] }), await target(live));
    await runner.start();
    expect(runner.getSnapshot().status).toBe("completed");
    await runner.stop();
    expect(runner.getSnapshot()).toMatchObject({ status: "stopped", steps: [{ status: "stopped" }] });
  });

  it("a failing stop command leaves cleanup incomplete; the retry runs only that stop command", async () => {
    writeFileSync(log, "");
    const flag = join(dir, "fixed");
    rmSync(flag, { force: true });
    const live = { project: project() };
    const runner = createRecipeRunner(
      live.project,
      validateLaunchRecipe({
        version: 1,
        name: "S",
        steps: [
          { id: "a", name: "A", argv: ["sleep", "30"], ready: { kind: "port", port: 9, timeoutMs: 1 }, stop: mark("stop-a") },
        ],
      }),
      await target(live),
    );
    // The readiness check times out first; cleanup then runs.
    const ok = createRecipeRunner(live.project, validateLaunchRecipe({ version: 1, name: "T", steps: [{ id: "svc", name: "Svc", argv: ["sleep", "30"], ready: { kind: "log", contains: "never" , timeoutMs: 600000}, stop: ["sh", "-c", `echo stop-svc >> "${log}"; test -e "${flag}" || exit 3`] }] }), await target(live));
    void ok.start();
    await until(() => ok.getSnapshot().steps[0].status === "waiting", "waiting");
    await ok.stop();
    expect(ok.getSnapshot()).toMatchObject({ status: "failed", error: "Cleanup exited (3).", steps: [{ status: "failed", error: "Cleanup exited (3)." }] });
    expect(ok.cleanupComplete()).toBe(false);
    writeFileSync(flag, "");
    await Promise.all([ok.retryCleanup(), ok.retryCleanup()]);
    expect(ok.getSnapshot().status).toBe("stopped");
    expect(ok.cleanupComplete()).toBe(true);
    expect(order()).toEqual(["stop-svc", "stop-svc"]);
    // A time-out of 1 ms fails after at most one test.
    await runner.start();
    expect(runner.getSnapshot().error).toBe(T.readyTimeout);
  });

  it("a log fragment of three words split across two output chunks of a real process is matched", async () => {
    const fifo = join(dir, "split.fifo");
    rmSync(fifo, { force: true });
    execFileSync("mkfifo", [fifo]);
    const live = { project: project() };
    const runner = createRecipeRunner(
      live.project,
      validateLaunchRecipe({
        version: 1,
        name: "S",
        steps: [{ id: "svc", name: "Svc", argv: ["sh", "-c", 'cat "$1"; exec sleep 30', "sh", fifo], ready: { kind: "log", contains: "server is ready", timeoutMs: 600000 }, stop: ["true"] }],
      }),
      await target(live),
    );
    const started = runner.start();
    const writer = await open(fifo, "w");
    await writer.write("booting… server is");
    // The first half has arrived on its own, and is not enough.
    await until(() => runner.getSnapshot().steps[0].log === "booting… server is", "the first chunk");
    expect(runner.getSnapshot().steps[0].status).toBe("waiting");
    await writer.write(" ready\n");
    await writer.close();
    await started;
    expect(runner.getSnapshot()).toMatchObject({ status: "running", steps: [{ status: "ready", log: "booting… server is ready\n" }] });
    await runner.stop();
    expect(runner.getSnapshot().status).toBe("stopped");
  });

  it("trust revoked between steps stops the stack", async () => {
    const live = { project: project() as Project | null };
    const t = await target(live as { project: Project });
    const runner = createRecipeRunner(
      live.project!,
      validateLaunchRecipe({ version: 1, name: "S", steps: [{ id: "a", name: "A", argv: ["sh", "-c", "sleep 0.3"] }, { id: "b", name: "B", argv: ["true"] }] }),
      t,
    );
    const done = runner.start();
    live.project = { ...live.project!, trust: "untrusted" };
    await done;
    expect(runner.getSnapshot().error).toBe(T.revoked);
    expect(() => createRecipeRunner(live.project!, validateLaunchRecipe({ version: 1, name: "S", steps: [{ id: "a", name: "A", argv: ["true"] }] }), t)).toThrow(T.trust);
  });
});

import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
// @ts-expect-error: the end-to-end tests' server helper is plain JavaScript.
import { startPostgres } from "../../../tests/e2e/db_support.mjs";
import type { Project } from "../projects/model";
import { DEFAULT_TARGETS } from "./profiles";
import { validateLaunchRecipe, type LaunchRecipe } from "./recipe";
import { realStarter, until } from "./realStarter.test-support";
import { prepareLaunchTarget, type LaunchTarget } from "./runner";
import {
  allocate,
  checkComposeIsolation,
  databaseArgv,
  disposableDatabaseName,
  isolateRuntimeRecipe,
  releaseLease,
  reserveLease,
  runtimeOverlay,
  RUNTIME_TEXT as T,
  worktreeRuntimeId,
} from "./runtime";
import { createRuntimeManager, MANAGER_TEXT, type RuntimeRequest } from "./runtimeManager";

const dir = mkdtempSync(join(tmpdir(), "pelko-runtime-test-"));
chmodSync(dir, 0o755);
const leaseBase = join(dir, "lease-base");
mkdirSync(leaseBase);
const children: ChildProcess[] = [];
afterAll(() => {
  for (const c of children) c.kill();
  rmSync(dir, { recursive: true, force: true });
});

const local = { kind: "local" as const };
const project = (over: Partial<Project> = {}): Project => ({ id: "p1", name: "Demo", location: local, root: dir, trust: "trusted", env: {}, ...over });
const hex = (c: string) => c.repeat(32);

async function target(root = dir, env: Record<string, string> = {}, p: Project = project()): Promise<LaunchTarget> {
  return prepareLaunchTarget(
    { project: p, getProject: () => p, resolveLocationHost: async () => null, sshBlocked: () => false, signal: new AbortController().signal, execution: { root, env } },
    { start: realStarter(), resolveEnv: async (e) => e, platform: "linux" },
  );
}

describe("isolation rules", () => {
  it("allocates blocks of ten from 20000, avoiding busy ports and other allocations", () => {
    const a = allocate(new Map(), "a", new Set());
    expect(a.range).toEqual({ start: 20000, size: 10 });
    const b = allocate(a.allocations, "b", new Set());
    expect(b.range).toEqual({ start: 20010, size: 10 });
    expect(allocate(a.allocations, "c", new Set([20015])).range).toEqual({ start: 20020, size: 10 });
    expect(() => allocate(a.allocations, "a", new Set())).toThrow(T.allocated);
    expect(() => allocate(new Map(), "", new Set())).toThrow(T.allocated);
    expect(() => allocate(new Map(), "x", new Set(), { start: 20000, end: 20009, size: 11 })).toThrow(T.blockSize);
    expect(() => allocate(new Map(), "x", new Set(), { start: 0, end: 9, size: 1 })).toThrow(T.range);
    const full = new Map(Array.from({ length: 2000 }, (_, i) => [`r${i}`, { start: 20000 + i * 10, size: 10 }]));
    expect(() => allocate(full, "x", new Set())).toThrow(T.noBlock);
  });

  it("derives the id from the location and the path, the same with a trailing slash", () => {
    const a = worktreeRuntimeId(local, "/work/tree", "linux");
    expect(a.id).toMatch(/^[0-9a-f]{32}$/);
    expect(worktreeRuntimeId(local, "/work/tree//", "linux")).toEqual(a);
    expect(worktreeRuntimeId({ kind: "ssh", hostId: "h" }, "/work/tree", "linux").id).not.toBe(a.id);
    expect(a.composeProject).toBe(`pelko_${a.id}`);
    expect(a.database).toBe(`pelko_wt_${a.id}`);
    // Both FNV-1a 64 hashes of the identity text, as Python computes them.
    const fnv = (text: string) =>
      execFileSync("python3", ["-c", `import sys
b=sys.argv[1].encode()
def h(x):
    for c in b: x=((x^c)*1099511628211)%2**64
    return "%016x"%x
print(h(14695981039346656037)+h(7809847782465536322))`, text], { encoding: "utf8" }).trim();
    expect(a.id).toBe(fnv('["local","","/work/tree"]'));
    expect(worktreeRuntimeId({ kind: "ssh", hostId: "h1" }, "/srv/é/", "linux").id).toBe(fnv('["ssh","h1","/srv/é"]'));
    expect(worktreeRuntimeId(local, "///", "linux").id).toBe(fnv('["local","","/"]'));
    for (const bad of ["/work/../etc", "/work/./x", "relative", "/a\u0007b"]) expect(() => worktreeRuntimeId(local, bad, "linux")).toThrow(T.path);
    expect(() => worktreeRuntimeId(local, "C:/x", "windows")).toThrow(T.windows);
  });

  it("builds the overlay and refuses a profile host that is not the worktree's", () => {
    const id = worktreeRuntimeId(local, "/w", "linux").id;
    const o = runtimeOverlay(local, "/w", { start: 20010, size: 10 }, DEFAULT_TARGETS, "linux", null, "default");
    expect(o).toMatchObject({ PORT: "20010", PELKO_PORT_START: "20010", PELKO_PORT_END: "20019", PELKO_PORT_0: "20010", PELKO_PORT_9: "20019", COMPOSE_PROJECT_NAME: `pelko_${id}`, DB_NAME: `pelko_wt_${id}`, DOCKER_CONTEXT: "default" });
    expect(() => runtimeOverlay(local, "/w", { start: 20010, size: 10 }, { ...DEFAULT_TARGETS, sshHostId: "h1" }, "linux")).toThrow(T.profileHost);
    expect(() => runtimeOverlay(local, "/w", { start: 65530, size: 10 }, DEFAULT_TARGETS, "linux")).toThrow(T.range);
  });

  const overlay = runtimeOverlay(local, "/w", { start: 20010, size: 10 }, DEFAULT_TARGETS, "linux");
  const one = (step: Record<string, unknown>) => ({ version: 1, name: "R", steps: [{ id: "a", name: "A", argv: ["true"], stop: ["true"], ...step }] });

  it.each([
    [{ argv: ["docker", "compose", "up", "-d"] }, ["docker", "compose", "--project-name", overlay.COMPOSE_PROJECT_NAME, "up", "-d"]],
    [{ argv: ["echo", "${runtime:PORT}-${runtime:PELKO_PORT_3}"] }, ["echo", "20010-20013"]],
  ])("rewrites %j", (step, argv) => {
    expect(isolateRuntimeRecipe(one(step), overlay).steps[0].argv).toEqual(argv);
  });

  it("moves port checks in the first block and substitutes http URLs", () => {
    const r = isolateRuntimeRecipe(
      { version: 1, name: "R", steps: [
        { id: "a", name: "A", argv: ["x"], ready: { kind: "port", port: 20003 }, stop: ["y"] },
        { id: "b", name: "B", argv: ["x"], ready: { kind: "port", port: 5432 }, stop: ["y"] },
        { id: "c", name: "C", argv: ["x"], ready: { kind: "http", url: "http://127.0.0.1:8080/?port=${runtime:PORT}" }, stop: ["y"] },
      ] },
      overlay,
    );
    expect(r.steps.map((s) => s.ready)).toEqual([
      { kind: "port", host: "127.0.0.1", port: 20013, timeoutMs: 30000 },
      { kind: "port", host: "127.0.0.1", port: 5432, timeoutMs: 30000 },
      { kind: "http", url: "http://127.0.0.1:8080/?port=20010", timeoutMs: 30000 },
    ]);
  });

  it.each([
    [{ stop: undefined }, T.needsStop],
    [{ argv: ["docker", "compose", "-f", "x.yml", "up"] }, T.composeFlags],
    [{ argv: ["docker", "compose", "up", "--file=x.yml"] }, T.composeFlags],
    [{ argv: ["docker", "compose"] }, T.composeFlags],
    [{ argv: ["docker-compose", "up"] }, T.composeGlobal],
    [{ argv: ["docker", "--context", "x", "compose", "up"] }, T.composeGlobal],
    [{ argv: ["echo", "${runtime:SECRET}"] }, "Unknown runtime variable: SECRET"],
    [{ argv: ["echo", "${vault:X}"] }, "Use project environment variables for vault references, not argv."],
  ])("refuses %j", (step, message) => {
    expect(() => isolateRuntimeRecipe(one(step), overlay)).toThrow(message);
  });

  const range = { start: 20010, size: 10 };
  const P = "pelko_x";
  it.each([
    [[], T.composeShape],
    [{ services: { web: { container_name: "web" } } }, T.composeBypass],
    [{ services: { web: { network_mode: "host" } } }, T.composeBypass],
    [{ services: { web: { ports: [{ target: 80, published: "8080" }] } } }, T.composePorts],
    [{ services: { web: { ports: [{ target: 53, published: "20011", protocol: "udp" }] } } }, T.composeTcp],
    [{ services: { web: { volumes: [{ type: "bind", source: "/srv", target: "/srv" }] } } }, T.composeBind],
    [{ services: {}, volumes: { data: { name: "shared_data" } } }, T.composeScope],
    [{ services: {}, networks: { default: { name: `${P}_default`, external: true } } }, T.composeScope],
  ])("refuses the Compose configuration %j", (config, message) => {
    expect(() => checkComposeIsolation(config, range, P)).toThrow(message);
  });
  it("accepts a configuration scoped to the runtime", () => {
    expect(() =>
      checkComposeIsolation(
        { services: { web: { ports: [{ target: 80, published: "20011", protocol: "tcp" }], volumes: [{ type: "bind", source: "/c", target: "/c", read_only: true }, { type: "volume", source: "data" }] } }, volumes: { data: { name: `${P}_data` } }, networks: { default: { name: `${P}_default` } } },
        range,
        P,
      ),
    ).not.toThrow();
  });

  it("names and commands the disposable database", () => {
    const name = disposableDatabaseName(hex("a"), hex("b"));
    expect(name).toBe(`pelko_wt_${hex("a")}_${"b".repeat(16)}`);
    expect(databaseArgv("create", name)).toEqual(["createdb", "--no-password", "--maintenance-db=postgres", "--", name]);
    expect(databaseArgv("drop", name)).toEqual(["dropdb", "--no-password", "--maintenance-db=postgres", "--if-exists", "--force", "--", name]);
    expect(() => disposableDatabaseName(hex("a"), "B".repeat(32))).toThrow(T.dbToken);
    expect(() => databaseArgv("drop", "postgres")).toThrow(T.dbNamespace);
    expect(() => databaseArgv("drop", "a b")).toThrow("Unsafe PostgreSQL database name");
  });
});

describe("the lease script, for real", () => {
  const leaseDir = join(leaseBase, `pelko-runtime-${process.getuid!()}`);
  const leases = () => JSON.parse(readFileSync(join(leaseDir, "leases.json"), "utf8"));

  it("reserves, reports busy ports, refuses a second owner and a changed token, and releases", async () => {
    const t = await target();
    const r1 = { start: 20100, size: 10 };
    expect(await reserveLease(t, hex("1"), hex("a"), r1, leaseBase)).toEqual([]);
    expect(leases()[hex("1")]).toEqual({ token: hex("a"), start: 20100, size: 10 });
    await expect(reserveLease(t, hex("1"), hex("a"), r1, leaseBase)).rejects.toThrow(T.ownerConflict);
    // Another id over the leased ports: every one is busy.
    expect(await reserveLease(t, hex("2"), hex("b"), { start: 20105, size: 10 }, leaseBase)).toEqual([20105, 20106, 20107, 20108, 20109]);
    await expect(releaseLease(t, hex("1"), hex("c"), r1, leaseBase)).rejects.toThrow(/^Runtime command failed \(1\): Runtime ownership changed; refusing release$/);
    expect(leases()[hex("1")]).toBeDefined();
    await releaseLease(t, hex("1"), hex("a"), r1, leaseBase);
    await releaseLease(t, hex("1"), hex("a"), r1, leaseBase);
    expect(leases()).toEqual({});
    await expect(reserveLease(t, "ABC", hex("a"), r1, leaseBase)).rejects.toThrow(T.leaseIdentity);
  });

  it("marks ports held by a process without a lease busy", async () => {
    const nc = spawn("nc", ["-l", "127.0.0.1", "20202"], { stdio: "ignore" });
    children.push(nc);
    const t = await target();
    await until(async () => (await reserveLease(t, hex("3"), hex("a"), { start: 20202, size: 1 }, leaseBase)).length === 1, "nc to listen");
    nc.kill();
  });

  it.each([
    ["a folder with mode 755", (d: string) => mkdirSync(d, { mode: 0o755 })],
    ["a link", (d: string) => symlinkSync(mkdtempSync(join(dir, "target-")), d)],
    ["a file", (d: string) => writeFileSync(d, "")],
  ])("refuses %s as the lease folder", async (_l, make) => {
    const base = mkdtempSync(join(dir, "base-"));
    const d = join(base, `pelko-runtime-${process.getuid!()}`);
    make(d);
    if (_l.includes("755")) chmodSync(d, 0o755);
    await expect(reserveLease(await target(), hex("4"), hex("a"), { start: 20300, size: 1 }, base)).rejects.toThrow(/Unsafe runtime lease directory/);
  });

  it("refuses a reserve answer naming a port outside the block", async () => {
    const t = await target();
    const fake: LaunchTarget = { ...t, start: () => t.start(["sh", "-c", 'echo \'{"busy":[19999]}\''] ) };
    await expect(reserveLease(fake, hex("5"), hex("a"), { start: 20400, size: 10 }, leaseBase)).rejects.toThrow(T.reserveAnswer);
  });
});

describe("the runtime manager, for real", () => {
  const nonces = () => {
    let n = 0;
    return () => (++n).toString(16).padStart(32, "0");
  };
  const manager = (over: Partial<Parameters<typeof createRuntimeManager>[0]> = {}) =>
    createRuntimeManager({
      nonce: nonces(),
      prepare: (request, overlay) => target(request.root, overlay, request.project),
      reserve: (t, id, token, range) => reserveLease(t, id, token, range, leaseBase),
      release: (t, id, token, range) => releaseLease(t, id, token, range, leaseBase),
      platform: "linux",
      ...over,
    });
  const printPort: LaunchRecipe = validateLaunchRecipe({
    version: 1,
    name: "Port",
    steps: [{ id: "port", name: "Port", argv: ["sh", "-c", 'echo "port=$PORT"; exec sleep 30'], ready: { kind: "log", contains: "port=" }, stop: ["true"] }],
  });
  const worktree = (name: string) => {
    const p = join(dir, name);
    mkdirSync(p, { recursive: true });
    return p;
  };
  const request = (root: string, over: Partial<RuntimeRequest> = {}): RuntimeRequest => ({ project: project(), root, recipe: printPort, targets: DEFAULT_TARGETS, disposableDatabase: false, ...over });
  const leaseFile = () => JSON.parse(readFileSync(join(leaseBase, `pelko-runtime-${process.getuid!()}`, "leases.json"), "utf8"));
  const logOf = (m: ReturnType<typeof manager>, i: number) => m.getSnapshot()[i].runner!.getSnapshot().steps[0].log;

  it("runs two worktrees side by side on 20000 and 20010, moving off a busy port", async () => {
    const m = manager();
    await m.launch(request(worktree("one")));
    await m.launch(request(worktree("two")));
    await until(() => logOf(m, 0).includes("\n") && logOf(m, 1).includes("\n"), "both to print");
    expect([logOf(m, 0), logOf(m, 1)]).toEqual(["port=20000\n", "port=20010\n"]);
    expect(Object.keys(leaseFile()).sort()).toEqual(m.getSnapshot().map((v) => v.id).sort());
    await expect(m.launch(request(worktree("one")))).rejects.toThrow(MANAGER_TEXT.owned);
    await m.teardownAll();
    expect(m.getSnapshot().map((v) => v.status)).toEqual(["stopped", "stopped"]);
    expect(leaseFile()).toEqual({});

    // With 20002 held by a process that holds no lease, the runtime moves to the next block.
    const nc = spawn("nc", ["-l", "127.0.0.1", "20002"], { stdio: "ignore" });
    children.push(nc);
    const probe = await target();
    await until(async () => {
      const busy = await reserveLease(probe, hex("9"), hex("9"), { start: 20002, size: 1 }, leaseBase);
      if (busy.length === 0) await releaseLease(probe, hex("9"), hex("9"), { start: 20002, size: 1 }, leaseBase);
      return busy.length === 1;
    }, "nc to listen");
    const m2 = manager();
    await m2.launch(request(worktree("three")));
    expect(m2.getSnapshot()[0]).toMatchObject({ range: { start: 20010, size: 10 }, overlay: { PORT: "20010" } });
    await until(() => logOf(m2, 0) === "port=20010\n", "the moved runtime to print");
    await m2.teardownAll();
    nc.kill();
  });

  it("a changed lease token makes release fail: cleanup-failed with its allocation kept", async () => {
    const m = manager();
    const root = worktree("four");
    await m.launch(request(root));
    const id = m.getSnapshot()[0].id;
    const file = join(leaseBase, `pelko-runtime-${process.getuid!()}`, "leases.json");
    const all = leaseFile();
    all[id].token = hex("f");
    writeFileSync(file, JSON.stringify(all));
    await m.teardown(id, m.getSnapshot()[0].generation);
    expect(m.getSnapshot()[0]).toMatchObject({ status: "cleanup-failed", range: { start: 20000 }, error: "Runtime command failed (1): Runtime ownership changed; refusing release" });
    // The allocation is kept: another worktree gets the next block.
    await m.launch(request(worktree("five")));
    expect(m.getSnapshot()[1].range.start).toBe(20010);
    await expect(m.launch(request(root))).rejects.toThrow(MANAGER_TEXT.owned);
    await expect(m.teardown(id, 99)).rejects.toThrow(MANAGER_TEXT.replaced);
    all[id].token = "00000000000000000000000000000001";
    writeFileSync(file, JSON.stringify({ ...leaseFile(), [id]: all[id] }));
    await m.teardownAll();
    expect(m.getSnapshot().map((v) => v.status)).toEqual(["stopped", "stopped"]);
  });

  it("refuses untrusted and SSH projects and a recipe step without stop", async () => {
    const m = manager();
    await expect(m.launch(request(worktree("six"), { project: project({ trust: "untrusted" }) }))).rejects.toThrow(MANAGER_TEXT.untrusted);
    await expect(m.launch(request("/w", { project: project({ location: { kind: "ssh", hostId: "h" } }) }))).rejects.toThrow(MANAGER_TEXT.local);
    const noStop = { version: 1 as const, name: "N", steps: [{ id: "a", name: "A", argv: ["true"] }] };
    await expect(m.launch(request(worktree("six"), { recipe: noStop }))).rejects.toThrow(T.needsStop);
    await expect(m.launch(request(`${dir}/six/../x`))).rejects.toThrow(T.path);
    expect(m.getSnapshot()).toEqual([]);
  });

  it("a runner failure tears the runtime down", async () => {
    const m = manager();
    const failing = validateLaunchRecipe({ version: 1, name: "F", steps: [{ id: "a", name: "A", argv: ["sh", "-c", "echo up; sleep 0.2; exit 4"], ready: { kind: "log", contains: "up" }, stop: ["true"] }] });
    await m.launch(request(worktree("seven"), { recipe: failing }));
    await until(() => m.getSnapshot()[0].status === "stopped", "the teardown");
    expect(m.getSnapshot()[0].error).toBe("Service exited before Stop (4).");
  });
});

// The disposable database against a real PostgreSQL 15 cluster, in this file
// so that no other runtime test binds the same ports meanwhile.
let pg: { port: number; stop(): Promise<void> };
const bin = join(dir, "bin");
mkdirSync(bin);


const pgEnv = () => ({ PGHOST: "127.0.0.1", PGPORT: String(pg.port), PGUSER: process.env.USER ?? "root" });
const databases = () =>
  execFileSync("psql", ["-lqt"], { env: { ...process.env, ...pgEnv() }, encoding: "utf8" })
    .split("\n")
    .map((l) => l.split("|")[0].trim())
    .filter(Boolean);

const dbRecipe = validateLaunchRecipe({
  version: 1,
  name: "Db",
  steps: [{ id: "db", name: "Db", argv: ["sh", "-c", 'echo "db=$DB_NAME"; exec sleep 30'], ready: { kind: "log", contains: "db=" }, stop: ["true"] }],
});

function dbManager(env: Record<string, string>, commandTimeoutMs = 30000) {
  let n = 0;
  return createRuntimeManager({
    nonce: () => (++n).toString(16).padStart(32, "c"),
    prepare: (request, overlay) => {
      const project: Project = { ...request.project, env: { ...request.project.env, ...env } };
      return prepareLaunchTarget(
        { project, getProject: () => project, resolveLocationHost: async () => null, sshBlocked: () => false, signal: new AbortController().signal, execution: { root: request.root, env: overlay } },
        { start: realStarter(), resolveEnv: async (e) => e, platform: "linux" },
      );
    },
    reserve: (t, id, token, range) => reserveLease(t, id, token, range, leaseBase),
    release: (t, id, token, range) => releaseLease(t, id, token, range, leaseBase),
    platform: "linux",
    commandTimeoutMs,
  });
}
const dbProject: Project = { id: "p", name: "P", location: { kind: "local" }, root: dir, trust: "trusted" };
const dbWorktree = (name: string) => {
  const p = join(dir, "db-" + name);
  mkdirSync(p, { recursive: true });
  return p;
};

describe("disposable runtime databases", () => {
  beforeAll(async () => {
    pg = await startPostgres({ trust: true });
  }, 120000);
  afterAll(async () => {
    await pg?.stop();
  });

  it("creates the database for the runtime and drops it on teardown", async () => {
    const m = dbManager(pgEnv());
    await m.launch({ project: dbProject, root: dbWorktree("a"), recipe: dbRecipe, targets: DEFAULT_TARGETS, disposableDatabase: true });
    const name = m.getSnapshot()[0].overlay.DB_NAME;
    expect(name).toMatch(/^pelko_wt_[0-9a-f]{32}_c{16}$/);
    expect(databases()).toContain(name);
    await until(() => m.getSnapshot()[0].runner!.getSnapshot().steps[0].log === `db=${name}\n`, "the step to print");
    await m.teardownAll();
    expect(m.getSnapshot()[0].status).toBe("stopped");
    expect(databases()).not.toContain(name);
  });

  it("a create that times out keeps the runtime cleanup-failed until a drop after the create's end settles it", async () => {
    // A createdb that outlives its time limit and ignores the cancel, then creates the database.
    writeFileSync(join(bin, "createdb"), `#!/bin/sh\ntrap '' TERM\nwhile [ ! -e "${dir}/go" ]; do sleep 0.1; done\nexec /usr/bin/createdb "$@"\n`, { mode: 0o755 });
    const m = dbManager({ ...pgEnv(), PATH: `${bin}:${process.env.PATH}` }, 1500);
    await expect(m.launch({ project: dbProject, root: dbWorktree("b"), recipe: dbRecipe, targets: DEFAULT_TARGETS, disposableDatabase: true })).rejects.toThrow(
      "Runtime command timed out; cleanup must be retried.",
    );
    const view = m.getSnapshot()[0];
    expect(view).toMatchObject({ status: "cleanup-failed", error: MANAGER_TEXT.dbUnknown });
    // The lease is still held on the host.
    expect(Object.keys(JSON.parse(execFileSync("cat", [join(leaseBase, `pelko-runtime-${process.getuid!()}`, "leases.json")], { encoding: "utf8" })))).toEqual([view.id]);
    writeFileSync(join(dir, "go"), "");
    await until(() => databases().includes(view.overlay.DB_NAME), "the late create");
    const running = () => {
      try {
        execFileSync("pgrep", ["-f", `createdb.*${view.overlay.DB_NAME}`]);
        return true;
      } catch {
        return false;
      }
    };
    await until(() => !running(), "the create to end");
    // "Retry teardown" as the user would press it, until the page has heard the create end.
    await until(async () => {
      await m.teardown(view.id, view.generation);
      return m.getSnapshot()[0].status === "stopped";
    }, "the retried teardown");
    expect(m.getSnapshot()[0].error).toBeUndefined();
    expect(databases()).not.toContain(view.overlay.DB_NAME);
  });
});

// Compose steps against a real Docker Engine and the Compose stand-in plugin
// (Debian 12 packages no Compose): the Docker context is captured, the
// configuration checked before anything starts, the stack started in the
// runtime's own project and taken down on teardown; a refused configuration
// leaves no container and no lease.
describe("Compose steps of a runtime", () => {
  let engine: {
    error?: string;
    env: Record<string, string>;
    importImage(name: string): Promise<void>;
    docker(args: string[]): Promise<string>;
    installCompose(home: string): string;
    stop(): Promise<void>;
  };
  let composeLog = "";
  const home = join(dir, "compose-home");
  mkdirSync(home);
  beforeAll(async () => {
    // @ts-expect-error: the end-to-end tests' engine helper is plain JavaScript.
    const { startDockerEngine } = await import("../../../tests/e2e/docker_support.mjs");
    engine = await startDockerEngine();
    if (engine.error) return;
    await engine.importImage("bbx:1");
    composeLog = engine.installCompose(home);
  }, 180000);
  afterAll(async () => {
    if (!engine?.error) await engine?.stop();
  }, 60000);

  // Debian 12's Docker client (20.10) has no `docker context show`; where
  // the client on PATH lacks it, the profile names the context instead.
  const contextShow = () => {
    try {
      return execFileSync("docker", ["context", "show"], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim() === "default";
    } catch {
      return false;
    }
  };
  const composeCalls = () =>
    (existsSync(composeLog) ? readFileSync(composeLog, "utf8") : "")
      .split("\n")
      .filter(Boolean)
      .map((l) => JSON.parse(l) as string[]);
  const containersOf = async (project: string) => (await engine.docker(["ps", "-aq", "--filter", `label=com.docker.compose.project=${project}`])).split("\n").filter(Boolean);
  const composeManager = () => {
    let n = 0;
    return createRuntimeManager({
      nonce: () => (++n).toString(16).padStart(32, "d"),
      prepare: (request, overlay) => {
        const project: Project = { ...request.project, env: { ...request.project.env, DOCKER_HOST: engine.env.DOCKER_HOST, HOME: home } };
        return prepareLaunchTarget(
          { project, getProject: () => project, resolveLocationHost: async () => null, sshBlocked: () => false, signal: new AbortController().signal, execution: { root: request.root, env: overlay } },
          { start: realStarter(), resolveEnv: async (e) => e, platform: "linux" },
        );
      },
      reserve: (t, id, token, range) => reserveLease(t, id, token, range, leaseBase),
      release: (t, id, token, range) => releaseLease(t, id, token, range, leaseBase),
      platform: "linux",
    });
  };
  const stackRecipe = validateLaunchRecipe({
    version: 1,
    name: "Stack",
    steps: [{ id: "stack", name: "Stack", argv: ["docker", "compose", "up", "-d"], stop: ["docker", "compose", "down"] }],
  });
  const composeTree = (name: string, compose: unknown) => {
    const p = join(dir, `compose-${name}`);
    mkdirSync(p);
    writeFileSync(join(p, "compose.yaml"), JSON.stringify(compose));
    return p;
  };
  const leaseIds = () => Object.keys(JSON.parse(readFileSync(join(leaseBase, `pelko-runtime-${process.getuid!()}`, "leases.json"), "utf8")));

  it("captures the context, checks the configuration, runs the stack in its own project and takes it down", async (t) => {
    if (engine.error) return t.skip(engine.error);
    const captured = contextShow();
    const m = composeManager();
    const root = composeTree("ok", { services: { web: { image: "bbx:1", command: ["sleep", "100000"] } } });
    const before = composeCalls().length;
    await m.launch({ project: dbProject, root, recipe: stackRecipe, targets: captured ? DEFAULT_TARGETS : { ...DEFAULT_TARGETS, dockerContext: "default" }, disposableDatabase: false });
    const view = m.getSnapshot()[0];
    const P = view.overlay.COMPOSE_PROJECT_NAME;
    expect(view.overlay.DOCKER_CONTEXT).toBe("default");
    await until(() => m.getSnapshot()[0].runner!.getSnapshot().status === "running", "the stack step");
    expect(composeCalls().slice(before)).toEqual([
      ["compose", "--project-name", P, "config", "--format", "json"],
      ["compose", "--project-name", P, "up", "-d"],
    ]);
    expect(await containersOf(P)).toHaveLength(1);
    await m.teardown(view.id, view.generation);
    expect(m.getSnapshot()[0]).toMatchObject({ status: "stopped" });
    expect(composeCalls().slice(before + 2)).toEqual([
      ["compose", "--project-name", P, "down"],
      ["compose", "--project-name", P, "down", "--volumes", "--remove-orphans"],
    ]);
    expect(await containersOf(P)).toEqual([]);
    expect(leaseIds()).not.toContain(view.id);

    // A runtime without Compose steps runs no Compose command, in launch or teardown.
    const calls = composeCalls().length;
    const plain = composeManager();
    await plain.launch({ project: dbProject, root: worktreeFor("compose-none"), recipe: dbRecipe, targets: DEFAULT_TARGETS, disposableDatabase: false });
    await plain.teardownAll();
    expect(plain.getSnapshot()[0].status).toBe("stopped");
    expect(composeCalls()).toHaveLength(calls);
  }, 240000);

  it.each([
    ["a service publishing a port outside the block", { web: { image: "bbx:1", ports: [{ target: 80, published: "8080", protocol: "tcp" }] } }, T.composePorts],
    ["a service with container_name", { web: { image: "bbx:1", container_name: "shared" } }, T.composeBypass],
  ])("refuses %s before starting anything, and releases its lease", async (name, services, message) => {
    if (engine.error) return;
    const m = composeManager();
    const root = composeTree(name.split(" ").slice(-2).join("-"), { services });
    const before = composeCalls().length;
    await expect(m.launch({ project: dbProject, root, recipe: stackRecipe, targets: { ...DEFAULT_TARGETS, dockerContext: "default" }, disposableDatabase: false })).rejects.toThrow(message);
    const view = m.getSnapshot()[0];
    expect(view).toMatchObject({ status: "stopped", error: message });
    expect(composeCalls().slice(before).map((c) => c[3])).toEqual(["config"]);
    expect(await containersOf(view.overlay.COMPOSE_PROJECT_NAME)).toEqual([]);
    expect(leaseIds()).not.toContain(view.id);
  }, 240000);
});

const worktreeFor = (name: string) => {
  const p = join(dir, name);
  mkdirSync(p, { recursive: true });
  return p;
};

// The disposable database of a worktree runtime against a real PostgreSQL 15
// cluster: created while the runtime runs, dropped on teardown, and an
// unknown create outcome settled by a later drop once the create has ended.
import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
// @ts-expect-error: the end-to-end tests' server helper is plain JavaScript.
import { startPostgres } from "../../../tests/e2e/db_support.mjs";
import type { Project } from "../projects/model";
import { DEFAULT_TARGETS } from "./profiles";
import { validateLaunchRecipe } from "./recipe";
import { realStarter, until } from "./realStarter.test-support";
import { prepareLaunchTarget } from "./runner";
import { releaseLease, reserveLease } from "./runtime";
import { createRuntimeManager, MANAGER_TEXT } from "./runtimeManager";

let pg: { port: number; stop(): Promise<void> };
const dir = mkdtempSync(join(tmpdir(), "pelko-runtime-db-"));
chmodSync(dir, 0o755);
const leaseBase = join(dir, "lease");
mkdirSync(leaseBase);
const bin = join(dir, "bin");
mkdirSync(bin);

beforeAll(async () => {
  pg = await startPostgres({ trust: true });
}, 120000);
afterAll(async () => {
  await pg?.stop();
  rmSync(dir, { recursive: true, force: true });
});

const pgEnv = () => ({ PGHOST: "127.0.0.1", PGPORT: String(pg.port), PGUSER: process.env.USER ?? "root" });
const databases = () =>
  execFileSync("psql", ["-lqt"], { env: { ...process.env, ...pgEnv() }, encoding: "utf8" })
    .split("\n")
    .map((l) => l.split("|")[0].trim())
    .filter(Boolean);

const recipe = validateLaunchRecipe({
  version: 1,
  name: "Db",
  steps: [{ id: "db", name: "Db", argv: ["sh", "-c", 'echo "db=$DB_NAME"; exec sleep 30'], ready: { kind: "log", contains: "db=" }, stop: ["true"] }],
});

function manager(env: Record<string, string>, commandTimeoutMs = 30000) {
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
const project: Project = { id: "p", name: "P", location: { kind: "local" }, root: dir, trust: "trusted" };
const worktree = (name: string) => {
  const p = join(dir, name);
  mkdirSync(p, { recursive: true });
  return p;
};

describe("disposable runtime databases", () => {
  it("creates the database for the runtime and drops it on teardown", async () => {
    const m = manager(pgEnv());
    await m.launch({ project, root: worktree("a"), recipe, targets: DEFAULT_TARGETS, disposableDatabase: true });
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
    const m = manager({ ...pgEnv(), PATH: `${bin}:${process.env.PATH}` }, 1500);
    await expect(m.launch({ project, root: worktree("b"), recipe, targets: DEFAULT_TARGETS, disposableDatabase: true })).rejects.toThrow(
      "Runtime command timed out; cleanup must be retried.",
    );
    const view = m.getSnapshot()[0];
    expect(view).toMatchObject({ status: "cleanup-failed", error: MANAGER_TEXT.dbUnknown, range: { start: 20000 } });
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

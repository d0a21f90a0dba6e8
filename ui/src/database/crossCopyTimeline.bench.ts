// Where one PostgreSQL → MariaDB table copy (100,000 rows, the rows of
// bench/db_copy.sh) spends its time: a timeline of every worker start and
// request (ms from the copy's start), the CPU of each worker, of both
// servers and of this process, then the peer pipeline on the same rows.
// A tool for finding what to cut, not a goal measurement (that is
// bench/db_copy.sh), so no bench script runs it:
//   cd ui && npx vitest bench --run --project unit src/database/crossCopyTimeline.bench.ts
// PELKO_BENCH_COPY_ROUNDS sets the rounds (3); PELKO_PROFILE_WORKERS=folder
// runs each worker under cProfile.
import { execFileSync, spawn } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { bench, describe } from "vitest";
import type { CommandHandle } from "../bridge/exec";
import type { DbConnection } from "./client";
import type { CopySessionDeps } from "./copySession";
import { executeDataCopy, type CopyDeps } from "./dataCopy";
import { freshCrossTarget } from "./crossCopyBenchSetup";
// @ts-expect-error: the servers' helper is plain JavaScript shared with the end-to-end tests.
import { startMariadb, startPostgres } from "../../../tests/e2e/db_support.mjs";

const ROUNDS = Number(process.env.PELKO_BENCH_COPY_ROUNDS ?? 3);
const PATH = `/usr/bin:/bin:${process.env.PATH ?? ""}`;
const TICK = 1000 / Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).trim());

// utime + stime (+ children's when asked) of a process, in ms.
function cpuOf(pid: number, children = false): number {
  try {
    const f = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
    const t = Number(f[11]) + Number(f[12]) + (children ? Number(f[13]) + Number(f[14]) : 0);
    return t * TICK;
  } catch {
    return NaN;
  }
}
const listener = (port: number) => Number(/pid=(\d+)/.exec(execFileSync("ss", ["-ltnpH", `sport = :${port}`], { encoding: "utf8" }))?.[1]);

interface Worker {
  id: number;
  pid: number;
  engine: string;
  cpu: number;
}
interface Event {
  at: number;
  worker: Worker;
  what: string;
}
let spawned = 0;
let t0 = 0;
let events: Event[] = [];
let workers: Worker[] = [];
const now = () => performance.now() - t0;

// PELKO_PROFILE_WORKERS=folder: each worker runs under cProfile, its
// profile written there.
const PROFILE = process.env.PELKO_PROFILE_WORKERS;
function childRun(_l: unknown, argv: string[], options: { cwd: string }): CommandHandle {
  if (PROFILE) {
    const file = `${PROFILE}/worker.py`;
    writeFileSync(file, argv[3]);
    argv = ["python3", "-u", "-m", "cProfile", "-o", `${PROFILE}/w${spawned}.prof`, file];
  }
  const child = spawn(argv[0], argv.slice(1), { cwd: options.cwd, env: { ...process.env, PATH }, stdio: ["pipe", "pipe", "ignore"] });
  const me: Worker = { id: spawned++, pid: child.pid!, engine: "?", cpu: NaN };
  const w = me;
  workers.push(me);
  events.push({ at: now(), worker: w, what: "spawn" });
  child.stdin.on("error", () => {});
  const onExit = new Promise<{ code: number | null; signal: string | null }>((resolve, reject) => {
    child.once("error", reject);
    child.once("close", (code, signal) => (events.push({ at: now(), worker: w, what: "exit" }), resolve({ code, signal })));
  });
  const pendingOps: string[] = [];
  return {
    execId: String(child.pid), onStdout() {}, onStderr() {}, onStderrText() {},
    onStdoutText: (l) => (child.stdout.setEncoding("utf8"), void child.stdout.on("data", (t: string) => {
      for (let i = t.indexOf("\n"); i >= 0; i = t.indexOf("\n", i + 1)) events.push({ at: now(), worker: w, what: `  ← ${pendingOps.shift()}` });
      l(t);
    })),
    onExit,
    write: (text) => {
      // A large request (a batch of rows) is not parsed here: that would
      // cost this side as much as the copy's own handling of it.
      const m = (text.length > 65536 ? { op: /^\{"op":"(\w+)"/.exec(text)?.[1] ?? "?" } : JSON.parse(text)) as { op: string; sql?: string; connection?: { engine: string } };
      if (m.op === "open") me.engine = m.connection!.engine;
      if (m.op === "close") me.cpu = cpuOf(me.pid);
      const label = m.op === "metadata" ? `metadata ${m.sql!.replace(/\s+/g, " ").slice(0, 40)}` : m.op;
      pendingOps.push(label);
      events.push({ at: now(), worker: w, what: `→ ${label} (${text.length} B)` });
      return new Promise<void>((resolve, reject) => child.stdin.write(text, (e) => (e ? reject(e) : resolve())));
    },
    // A profiled worker ends by itself after `close`, writing its profile.
    cancel: () => void (PROFILE ? child.stdin.end() : child.kill("SIGKILL")),
  };
}

// The phases: up to the first fetch, the row stream (time inside fetches,
// inside inserts, and between them on this side), after the last fetch.
function summary(wall: number): string {
  let first = NaN;
  let last = NaN;
  let since = NaN;
  let fetch = 0;
  let insert = 0;
  let between = 0;
  for (const e of events) {
    if (e.what.startsWith("→ fetch") || e.what.startsWith("→ insert")) {
      if (Number.isNaN(first)) first = e.at;
      if (!Number.isNaN(since)) between += e.at - since;
      since = e.at;
    } else if (e.what.startsWith("  ← fetch") || e.what.startsWith("  ← insert")) {
      (e.what.includes("fetch") ? (fetch += e.at - since) : (insert += e.at - since));
      since = e.at;
      if (e.what.includes("fetch")) last = e.at;
    }
  }
  const ms = (n: number) => n.toFixed(0);
  return `phases ms: before the first fetch ${ms(first)}, stream ${ms(last - first)} (in fetches ${ms(fetch)}, in inserts ${ms(insert)}, between ${ms(between)}), after ${ms(wall - last)}`;
}

const [pg, my] = await Promise.all([startPostgres(), startMariadb()]);
const local = { kind: "local" } as const;
const conns: DbConnection[] = [
  { id: "a", name: "a", engine: "postgres", database: "ba", location: local, host: pg.host, port: pg.port, user: pg.user, hasStoredPassword: true },
  { id: "m", name: "m", engine: "mysql", location: local, host: my.host, port: my.port, user: my.user, database: "bm", hasStoredPassword: true },
];
const passwords: Record<string, string> = { "db:a": pg.password, "db:m": my.password };
const session: CopySessionDeps = { run: childRun as CopySessionDeps["run"], secrets: { get: async (id) => passwords[id] ?? null, set: async () => {}, delete: async () => {} } };
const deps: CopyDeps = { connections: () => conns, session };
pg.psql("CREATE DATABASE ba OWNER pelko;");
pg.psql(`SET ROLE pelko; CREATE TABLE m (id int PRIMARY KEY, ok boolean, at timestamptz, amount numeric(12,2), name varchar(40), u uuid);
  INSERT INTO m SELECT i, i % 2 = 0, '2026-01-02 03:04:05+00'::timestamptz + i * interval '1 second', i * 0.25, 'name ' || i,
  md5(i::text)::uuid FROM generate_series(1, 100000) i; ANALYZE;`, "ba");
my.sql("CREATE DATABASE bm; GRANT ALL ON bm.* TO 'pelko'@'%'; SET GLOBAL local_infile = 1;");
const pgPid = listener(pg.port);
const myPid = listener(my.port);

describe("cross-engine copy timeline", () => {
  // The servers stop at the bench's end, also when it fails: vitest's bench
  // mode runs no afterAll hook inside a describe.
  bench("PostgreSQL → MariaDB, 100,000 rows, one table", async () => {
    try {
      await rounds();
    } finally {
      await Promise.all([pg.stop(), my.stop()]);
    }
  }, { iterations: 1, warmupIterations: 0, time: 0, warmupTime: 0 });
});

async function rounds(): Promise<void> {
  for (let r = 0; r < ROUNDS; r++) {
    const { plan, creations, freshTargets: fresh } = await freshCrossTarget(my, deps);
    events = [];
    workers = [];
    const cpu0 = { pg: cpuOf(pgPid, true), my: cpuOf(myPid), node: process.cpuUsage() };
    t0 = performance.now();
    const [res] = await executeDataCopy("a", "m", plan, "append", { dryRun: false, batchRows: 10000, crossFreshTargets: fresh, crossCreations: creations }, deps);
    const wall = now();
    await new Promise((r) => setTimeout(r, 200));
    const nodeCpu = process.cpuUsage(cpu0.node);
    if (res.status !== "ok" || res.rowsCopied !== 100000) throw new Error(JSON.stringify(res));
    console.log(`\n--- round ${r}: ${wall.toFixed(0)} ms wall`);
    for (const e of events) console.log(`${e.at.toFixed(1).padStart(8)}  w${e.worker.id} ${e.worker.engine.padEnd(8)} ${e.what}`);
    console.log(`CPU ms: postgres (all backends) ${(cpuOf(pgPid, true) - cpu0.pg).toFixed(0)}, mariadbd ${(cpuOf(myPid) - cpu0.my).toFixed(0)}, node ${((nodeCpu.user + nodeCpu.system) / 1000).toFixed(0)}`);
    for (const w of workers) console.log(`  worker w${w.id} ${w.engine}: ${w.cpu.toFixed(0)} ms CPU`);
    console.log(summary(wall));
    // The peer pipeline on the same rows into a table of the same shape.
    my.sql("DROP TABLE IF EXISTS m2; CREATE TABLE m2 LIKE m;", "bm");
    const env = { ...process.env, PGPASSWORD: pg.password, PGPASSFILE: "/dev/null", MYSQL_PWD: my.password };
    const p0 = { pg: cpuOf(pgPid, true), my: cpuOf(myPid) };
    const started = performance.now();
    execFileSync("bash", ["-c",
      `set -o pipefail; psql -X -q -h ${pg.host} -p ${pg.port} -U pelko -d ba -c "\\copy (SELECT id, ok::int, to_char(at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US'), amount, name, u FROM m) TO STDOUT CSV" | ` +
      `mysql --local-infile=1 -h ${my.host} -P ${my.port} -u pelko bm -e "LOAD DATA LOCAL INFILE '/dev/stdin' INTO TABLE m2 FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\\"'"`], { env, stdio: ["ignore", "ignore", "inherit"] });
    const peer = performance.now() - started;
    console.log(`peer: ${peer.toFixed(0)} ms wall, postgres ${(cpuOf(pgPid, true) - p0.pg).toFixed(0)} ms CPU, mariadbd ${(cpuOf(myPid) - p0.my).toFixed(0)} ms CPU; ratio ${(wall / peer).toFixed(2)}`);
  }
}

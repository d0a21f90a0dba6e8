// The data copy through two copy workers against the servers' own bulk
// paths, in the same run, on servers of the tests' own (PostgreSQL 15,
// MariaDB 10.11) with Debian's python3 and drivers:
// - same engine: 1,000,000 rows (int, text, timestamptz, numeric, bytea)
//   PostgreSQL → PostgreSQL, against `psql -c "\copy t TO STDOUT" | psql -c
//   "\copy t FROM STDIN"` (goal: within 5x);
// - cross engine: 100,000 rows of mixed types PostgreSQL → MariaDB into a
//   table this run created, against `psql -c "\copy … TO STDOUT CSV"` piped
//   into `LOAD DATA LOCAL INFILE` (goal: within 5x).
// Each side runs once per round (PELKO_BENCH_COPY_ROUNDS, 1 unless set),
// who goes first alternating; the report is rows per second, the ratio and
// the load average.
import { execFileSync, spawn } from "node:child_process";
import { loadavg } from "node:os";
import { bench, describe } from "vitest";
import type { CommandHandle } from "../bridge/exec";
import type { DbConnection } from "./client";
import type { CopySessionDeps } from "./copySession";
import { executeDataCopy, type CopyDeps } from "./dataCopy";
import { freshCrossTarget } from "./crossCopyBenchSetup";
// @ts-expect-error: the servers' helper is plain JavaScript shared with the end-to-end tests.
import { startMariadb, startPostgres } from "../../../tests/e2e/db_support.mjs";

const ROUNDS = Number(process.env.PELKO_BENCH_COPY_ROUNDS ?? 1);
const PATH = `/usr/bin:/bin:${process.env.PATH ?? ""}`;

function childRun(_l: unknown, argv: string[], options: { cwd: string }): CommandHandle {
  const child = spawn(argv[0], argv.slice(1), { cwd: options.cwd, env: { ...process.env, PATH }, stdio: ["pipe", "pipe", "ignore"] });
  child.stdin.on("error", () => {});
  const onExit = new Promise<{ code: number | null; signal: string | null }>((resolve, reject) => {
    child.once("error", reject);
    child.once("close", (code, signal) => resolve({ code, signal }));
  });
  return {
    execId: String(child.pid), onStdout() {}, onStderr() {}, onStderrText() {},
    onStdoutText: (l) => (child.stdout.setEncoding("utf8"), void child.stdout.on("data", (t: string) => l(t))),
    onExit,
    write: (text) => new Promise<void>((resolve, reject) => child.stdin.write(text, (e) => (e ? reject(e) : resolve()))),
    cancel: () => void child.kill("SIGKILL"),
  };
}

const report = (what: string, rows: number, ours: number, theirs: number) =>
  console.log(`${what}: ours ${Math.round(rows / (ours / 1000))} rows/s (${ours.toFixed(0)} ms), theirs ${Math.round(rows / (theirs / 1000))} rows/s (${theirs.toFixed(0)} ms), ratio ${(ours / theirs).toFixed(2)}x (goal within 5x), load ${loadavg()[0].toFixed(1)}`);
// Who goes first alternates from round to round.
async function inTurn(round: number, ours: () => Promise<number>, theirs: () => Promise<number>): Promise<[number, number]> {
  if (round % 2 === 0) {
    const o = await ours();
    return [o, await theirs()];
  }
  const t = await theirs();
  return [await ours(), t];
}
const time = async (f: () => unknown) => {
  const t0 = performance.now();
  await f();
  return performance.now() - t0;
};
const sh = (script: string, env: Record<string, string> = {}) => execFileSync("bash", ["-c", script], { env: { ...process.env, ...env }, stdio: ["ignore", "ignore", "inherit"] });

// Each bench starts the servers and stops them at its end, also when it
// fails: vitest's bench mode runs no afterAll hook inside a describe, which
// had left both servers (and their folders) behind after every run.
type Servers = { pg: any; my: any; deps: CopyDeps };
async function withServers(use: (s: Servers) => Promise<void>): Promise<void> {
  const [pg, my] = await Promise.all([startPostgres(), startMariadb()]);
  try {
    const conns: DbConnection[] = [];
    const local = { kind: "local" } as const;
    const base = { location: local, host: pg.host, port: pg.port, user: pg.user, hasStoredPassword: true };
    conns.push({ id: "a", name: "a", engine: "postgres", database: "ba", ...base }, { id: "b", name: "b", engine: "postgres", database: "bb", ...base });
    conns.push({ id: "m", name: "m", engine: "mysql", location: local, host: my.host, port: my.port, user: my.user, database: "bm", hasStoredPassword: true });
    const passwords: Record<string, string> = { "db:a": pg.password, "db:b": pg.password, "db:m": my.password };
    const session: CopySessionDeps = { run: childRun as CopySessionDeps["run"], secrets: { get: async (id) => passwords[id] ?? null, set: async () => {}, delete: async () => {} } };
    pg.psql("CREATE DATABASE ba OWNER pelko; CREATE DATABASE bb OWNER pelko;");
    my.sql("CREATE DATABASE bm; GRANT ALL ON bm.* TO 'pelko'@'%'; SET GLOBAL local_infile = 1;");
    await use({ pg, my, deps: { connections: () => conns, session } });
  } finally {
    await Promise.all([pg.stop(), my.stop()]);
  }
}
const ddl = "CREATE TABLE t (id int PRIMARY KEY, name text, at timestamptz, amount numeric(12,2), data bytea);";
// Both source tables exist in both benches (the source's schema is captured
// whole); each bench fills only the one it copies.
const ddlM = "CREATE TABLE m (id int PRIMARY KEY, ok boolean, at timestamptz, amount numeric(12,2), name varchar(40), u uuid);";

describe("data copy", () => {
  bench("PostgreSQL → PostgreSQL, 1,000,000 rows", async () => withServers(async ({ pg, deps }) => {
    pg.psql(`SET ROLE pelko; ${ddl} ${ddlM} INSERT INTO t SELECT i, 'name ' || i, '2026-01-02 03:04:05+00'::timestamptz + i * interval '1 second',
      i * 0.25, decode(md5(i::text), 'hex') FROM generate_series(1, 1000000) i; ANALYZE;`, "ba");
    pg.psql(`SET ROLE pelko; ${ddl} CREATE TABLE t2 (LIKE t);`, "bb");
    const env = { PGPASSWORD: pg.password, PGPASSFILE: "/dev/null" };
    const conn = (db: string) => `psql -X -q -h ${pg.host} -p ${pg.port} -U pelko -d ${db}`;
    const plan = { objects: [{ schema: "public", table: "t", estRows: 1000000 }], totalEstRows: 1000000, warnings: [] };
    for (let r = 0; r < ROUNDS; r++) {
      const [ours, theirs] = await inTurn(
        r,
        () => time(async () => {
          const [res] = await executeDataCopy("a", "b", plan, "replace", { dryRun: false, batchRows: 10000 }, deps);
          if (res.status !== "ok" || res.rowsCopied !== 1000000) throw new Error(JSON.stringify(res));
        }),
        () => (pg.psql("TRUNCATE t2", "bb"), time(() => sh(`set -o pipefail; ${conn("ba")} -c '\\copy t TO STDOUT' | ${conn("bb")} -c '\\copy t2 FROM STDIN'`, env))),
      );
      report("same engine", 1000000, ours, theirs);
    }
  }), { iterations: 1, warmupIterations: 0, time: 0, warmupTime: 0 });

  bench("PostgreSQL → MariaDB, 100,000 rows", async () => withServers(async ({ pg, my, deps }) => {
    pg.psql(`SET ROLE pelko; ${ddl} ${ddlM}
      INSERT INTO m SELECT i, i % 2 = 0, '2026-01-02 03:04:05+00'::timestamptz + i * interval '1 second', i * 0.25, 'name ' || i,
      md5(i::text)::uuid FROM generate_series(1, 100000) i; ANALYZE;`, "ba");
    const env = { PGPASSWORD: pg.password, PGPASSFILE: "/dev/null", MYSQL_PWD: my.password };
    for (let r = 0; r < ROUNDS; r++) {
      const { plan, creations, freshTargets } = await freshCrossTarget(my, deps);
      const [ours, theirs] = await inTurn(
        r,
        () => time(async () => {
          const [res] = await executeDataCopy("a", "m", plan, "append", { dryRun: false, batchRows: 10000, crossFreshTargets: freshTargets, crossCreations: creations }, deps);
          if (res.status !== "ok" || res.rowsCopied !== 100000) throw new Error(JSON.stringify(res));
        }),
        () => (my.sql("CREATE TABLE m2 LIKE m;", "bm"), time(() => sh(
          `set -o pipefail; psql -X -q -h ${pg.host} -p ${pg.port} -U pelko -d ba -c "\\copy (SELECT id, ok::int, to_char(at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.US'), amount, name, u FROM m) TO STDOUT CSV" | ` +
          `mysql --local-infile=1 -h ${my.host} -P ${my.port} -u pelko bm -e "LOAD DATA LOCAL INFILE '/dev/stdin' INTO TABLE m2 FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\\"'"`, env))),
      );
      report("cross engine", 100000, ours, theirs);
    }
  }), { iterations: 1, warmupIterations: 0, time: 0, warmupTime: 0 });
});

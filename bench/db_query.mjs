// The measurement behind db_query.sh. A PostgreSQL 15 cluster of the tests'
// own (tests/e2e/db_support.mjs) on loopback with a scram login. Ours: the
// explorer's runner in the real program's page (the panel's driver handle):
// the password from the keyring, psql started through the core's command
// execution, its CSV streamed back and read into a table of 100,000 rows,
// timed inside the page (a cell's string is made when it is read: the
// check of the last row reads its cells after the timing). Theirs: `psql --csv -c SQL` with the client's other
// options, to the same server as the same login, its output going to
// /dev/null. Who goes first alternates (PELKO_BENCH_DB_ROUNDS rounds, 5
// unless set); medians and ranges; the ratio is ours / theirs of the
// medians.
import { execFileSync, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { removeHome, startApp, until } from "../tests/e2e/driver.mjs";
import { startPostgres } from "../tests/e2e/db_support.mjs";
import { startKeyring } from "../tests/e2e/keyring.mjs";

const ROWS = 100000;
const NULL_SENTINEL = "\u2400PELKO_NULL\u2400";
const ROUNDS = Number(process.env.PELKO_BENCH_DB_ROUNDS ?? 5);
const SQL = `SELECT g AS c0, 'name ' || g AS c1, '=x' || g AS c2, NULL::text AS c3, '' AS c4, g * 3.25 AS c5,
  '2026-01-02 03:04:05' AS c6, 'a,b "q" ' || g AS c7, repeat('x', g % 40) AS c8, -g AS c9 FROM generate_series(1, ${ROWS}) g`;
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const spread = (v) => `median ${median(v).toFixed(0)} ms (${Math.min(...v).toFixed(0)}–${Math.max(...v).toFixed(0)})`;

const pg = await startPostgres();
const keyring = await startKeyring();
const home = mkdtempSync(path.join(tmpdir(), "pelko-bench-db-home-"));
mkdirSync(path.join(home, ".config", "pelko"), { recursive: true, mode: 0o700 });
execFileSync("secret-tool", ["store", "--label=bench", "service", "com.tuvo.pelko", "account", "db:pg"],
  { input: pg.password, env: { ...process.env, ...keyring.env } });
const app = await startApp({ home, env: keyring.env });
const d = app.driver;

function theirsOnce() {
  const t0 = process.hrtime.bigint();
  // The client's own options (ui/src/database/client.ts), so both read the same rows.
  const r = spawnSync("psql", ["-X", "-q", "-v", "ON_ERROR_STOP=1", "-P", "pager=off", "-P", `null=${NULL_SENTINEL}`,
    "-h", pg.host, "-p", String(pg.port), "-U", pg.user, "-d", pg.database, "--csv", "-c", SQL], {
    stdio: ["ignore", "ignore", "pipe"],
    env: { ...process.env, PGPASSFILE: "/dev/null", PGPASSWORD: pg.password, LC_ALL: "C" },
  });
  if (r.status !== 0) throw new Error(`psql: ${r.stderr}`);
  return Number(process.hrtime.bigint() - t0) / 1e6;
}
const oursOnce = () => d.executeAsyncScript(
  `const done = arguments[arguments.length - 1];
   const t0 = performance.now();
   window.pelkoDatabase.run("pg", arguments[0]).then((r) => done({
     ms: performance.now() - t0, rows: r.table?.rowCount, columns: r.table?.columns.length, truncated: r.outcome?.truncated,
     last: r.table && [0, 1, 2, 3, 4, 7, 8, 9].map((c) => r.table.cell(r.table.rowCount - 1, c)),
     chars: r.outcome?.stdout?.length, failure: r.outcome?.failure ?? r.error ?? r.tableError ?? null }));`,
  SQL,
).then((r) => {
  if (r.failure) throw new Error(JSON.stringify(r.failure));
  // The last row's cells, read after the timing, as the grid would read them.
  const last = [String(ROWS), `name ${ROWS}`, `=x${ROWS}`, null, "", `a,b "q" ${ROWS}`, "x".repeat(ROWS % 40), String(-ROWS)];
  if (r.rows !== ROWS || r.columns !== 10 || r.truncated || JSON.stringify(r.last) !== JSON.stringify(last))
    throw new Error(`unexpected table: ${JSON.stringify(r)}`);
  return r;
});

// The same psql run through the exec handle alone, as text, with a listener
// that keeps nothing: what the output's delivery into the page costs without
// the runner and the table (a phase of ours, not a goal figure).
const psqlArgv = ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-P", "pager=off", "-P", `null=${NULL_SENTINEL}`,
  "-h", pg.host, "-p", String(pg.port), "-U", pg.user, "-d", pg.database, "--csv", "-c", SQL];
const deliveryOnce = () => d.executeAsyncScript(
  `const done = arguments[arguments.length - 1];
   import("/assets/exec.js").then(async (ex) => {
     const t0 = performance.now();
     let chars = 0, first = 0;
     const run = ex.runCommand({ kind: "local" }, arguments[0], { cwd: "/", text: true,
       env: { PGPASSWORD: arguments[1], PGPASSFILE: "/dev/null", LC_ALL: "C" } });
     run.onStdoutText((t) => { if (!chars) first = performance.now() - t0; chars += t.length; });
     const exit = await run.onExit;
     done({ ms: performance.now() - t0, first, chars, code: exit.code });
   }, (e) => done({ error: String(e) }));`,
  psqlArgv, pg.password,
).then((r) => {
  if (r.error || r.code !== 0) throw new Error(`delivery: ${JSON.stringify(r)}`);
  return r;
});

try {
  await d.manage().setTimeouts({ script: 600000 });
  const connection = { id: "pg", name: "pg", engine: "postgres", location: { kind: "local" }, host: pg.host, port: pg.port, user: pg.user,
    database: pg.database, hasStoredPassword: true };
  await d.executeScript("localStorage.setItem('pelko.dbExplorer.connections', JSON.stringify([arguments[0]]));", connection);
  await d.executeScript("window.pelkoWorkspace.openTool('dbExplorer');");
  await until(() => d.executeScript("return !!window.pelkoDatabase;"), { timeout: 60000 });
  const warm = await oursOnce();
  theirsOnce();
  const ours = [], theirs = [], delivery = [], first = [];
  for (let round = 0; round < ROUNDS; round++) {
    if (round % 2 === 0) {
      ours.push((await oursOnce()).ms);
      theirs.push(theirsOnce());
    } else {
      theirs.push(theirsOnce());
      ours.push((await oursOnce()).ms);
    }
    const bare = await deliveryOnce();
    delivery.push(bare.ms);
    first.push(bare.first);
  }
  console.log(`db_query: ${ROWS} rows × 10 columns (${warm.chars} characters of CSV), ${ROUNDS} rounds`);
  console.log(`  ours (runStatement + parsed table) ${spread(ours)}; psql --csv -c … > /dev/null ${spread(theirs)}; ratio ${(median(ours) / median(theirs)).toFixed(2)} (goal at most 1.5)`);
  console.log(`  phases: psql through the exec handle alone, output discarded in the page ${spread(delivery)}, its first text after ${spread(first)}; ` +
    `the runner and the table beyond that ${(median(ours) - median(delivery)).toFixed(0)} ms (medians)`);
} catch (e) {
  console.log(`db_query: failed: ${e?.message ?? e}`);
  process.exitCode = 1;
} finally {
  await app.stop();
  await keyring.stop();
  await pg.stop();
  await removeHome(home);
}

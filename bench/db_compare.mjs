// The measurement behind db_compare.sh. A PostgreSQL 15 cluster of the
// tests' own (tests/e2e/db_support.mjs) on loopback with a scram login that
// may create databases.
// Rehearsal. Ours: the explorer's rehearsal in the real program's page (the
// panel's driver handle): preflight, source capture, foreign-object check,
// CREATE DATABASE … WITH TEMPLATE, the clone's Before capture, the ALTER
// TABLE, the After capture and diff, the drop and its absence check, every
// step a psql run through the core's command execution. Theirs: `createdb
// -T`, `psql -c` with the same ALTER TABLE and `dropdb`, as the same login.
// The source holds about 100 MB.
// Comparison. Ours: the Compare data road for two connections (both sides'
// read-only queries at once, their CSV read, the rows aligned by id) timed
// in the page. Theirs: `psql --csv -c` of each side to a file, `sort` of
// each and `diff` of the two.
// Who goes first alternates (PELKO_BENCH_DB_ROUNDS rounds, 5 unless set);
// medians and ranges; the ratio is ours / theirs of the medians.
import { execFileSync, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { removeHome, startApp, until } from "../tests/e2e/driver.mjs";
import { startPostgres } from "../tests/e2e/db_support.mjs";
import { startKeyring } from "../tests/e2e/keyring.mjs";

const ROUNDS = Number(process.env.PELKO_BENCH_DB_ROUNDS ?? 5);
const SIDE_ROWS = 5000;
const ALTER = "ALTER TABLE big ADD COLUMN database_id int";
const COMPARE_SQL = "SELECT * FROM side";
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const spread = (v) => `median ${median(v).toFixed(0)} ms (${Math.min(...v).toFixed(0)}–${Math.max(...v).toFixed(0)})`;

const pg = await startPostgres();
const keyring = await startKeyring();
const home = mkdtempSync(path.join(tmpdir(), "pelko-bench-dbcmp-home-"));
const work = mkdtempSync(path.join(tmpdir(), "pelko-bench-dbcmp-"));
mkdirSync(path.join(home, ".config", "pelko"), { recursive: true, mode: 0o700 });
for (const id of ["big", "left", "right"])
  execFileSync("secret-tool", ["store", "--label=bench", "service", "com.tuvo.pelko", "account", `db:${id}`],
    { input: pg.password, env: { ...process.env, ...keyring.env } });
const app = await startApp({ home, env: keyring.env });
const d = app.driver;
const env = { ...process.env, PGPASSFILE: "/dev/null", PGPASSWORD: pg.password, LC_ALL: "C" };
const login = ["-h", pg.host, "-p", String(pg.port), "-U", pg.user];

function run(program, args, options = {}) {
  const r = spawnSync(program, args, { stdio: ["ignore", "ignore", "pipe"], env, ...options });
  if (r.status !== 0 && !(program === "diff" && r.status === 1)) throw new Error(`${program}: ${r.stderr}`);
}
const timed = (fn) => {
  const t0 = process.hrtime.bigint();
  fn();
  return Number(process.hrtime.bigint() - t0) / 1e6;
};
let clone = 0;
const theirsRehearsal = () => timed(() => {
  const name = `bench_clone_${clone++}`;
  run("createdb", [...login, "-T", "bigdb", name]);
  run("psql", ["-X", "-q", "-v", "ON_ERROR_STOP=1", ...login, "-d", name, "-c", ALTER]);
  run("dropdb", [...login, name]);
});
const theirsCompare = () => timed(() => {
  for (const db of ["leftdb", "rightdb"]) {
    run("psql", ["-X", "-q", ...login, "-d", db, "--csv", "-o", path.join(work, `${db}.csv`), "-c", COMPARE_SQL]);
    run("sort", ["-o", path.join(work, `${db}.sorted`), path.join(work, `${db}.csv`)]);
  }
  run("diff", [path.join(work, "leftdb.sorted"), path.join(work, "rightdb.sorted")]);
});
const page = (script, ...args) => d.executeAsyncScript(
  `const done = arguments[arguments.length - 1]; const t0 = performance.now();
   (${script})(...Array.from(arguments).slice(0, -1)).then((r) => done({ ms: performance.now() - t0, r }), (e) => done({ ms: 0, r: { error: String(e) } }));`,
  ...args);
async function oursRehearsal() {
  const { ms, r } = await page("(id, sql) => window.pelkoDatabase.rehearse(id, sql)", "big", ALTER);
  if (r.state !== "succeeded" || r.cleanup !== "dropped") throw new Error(`rehearsal: ${JSON.stringify(r)}`);
  return ms;
}
async function oursCompare() {
  const { ms, r } = await page("(a, b, sql, keys) => window.pelkoDatabase.compare(a, b, sql, keys)", "left", "right", COMPARE_SQL, ["id"]);
  if (r.error || r.rows !== SIDE_ROWS + 50) throw new Error(`comparison: ${JSON.stringify(r)}`);
  return ms;
}
async function rounds(ours, theirs) {
  const o = [], t = [];
  await ours();
  theirs();
  for (let round = 0; round < ROUNDS; round++) {
    if (round % 2 === 0) {
      o.push(await ours());
      t.push(theirs());
    } else {
      t.push(theirs());
      o.push(await ours());
    }
  }
  return [o, t];
}

try {
  await d.manage().setTimeouts({ script: 600000 });
  pg.psql("ALTER ROLE pelko CREATEDB; CREATE DATABASE bigdb OWNER pelko; CREATE DATABASE leftdb OWNER pelko; CREATE DATABASE rightdb OWNER pelko;");
  pg.psql("SET ROLE pelko; CREATE TABLE big (id int PRIMARY KEY, pad text); INSERT INTO big SELECT g, repeat(md5(g::text), 6) FROM generate_series(1, 400000) g; VACUUM ANALYZE big;", "bigdb");
  const side = (shift) => `SET ROLE pelko; CREATE TABLE side (id int PRIMARY KEY, name text, amount numeric, note text);
    INSERT INTO side SELECT g + ${shift}, 'name ' || g, (g * 1.5)::numeric, CASE WHEN g % 10 = 0 THEN 'changed ${shift}' ELSE 'same' END FROM generate_series(1, ${SIDE_ROWS}) g;`;
  pg.psql(side(0), "leftdb");
  pg.psql(side(50), "rightdb");
  const size = pg.psql("SELECT pg_size_pretty(pg_database_size('bigdb'))").trim();
  const conn = (id, database) => ({ id, name: id, engine: "postgres", location: { kind: "local" }, host: pg.host, port: pg.port, user: pg.user,
    database, hasStoredPassword: true });
  await d.executeScript("localStorage.setItem('pelko.dbExplorer.connections', JSON.stringify(arguments[0]));",
    [conn("big", "bigdb"), conn("left", "leftdb"), conn("right", "rightdb")]);
  await d.executeScript("window.pelkoWorkspace.openTool('dbExplorer');");
  await until(() => d.executeScript("return !!window.pelkoDatabase;"), { timeout: 60000 });

  const [ro, rt] = await rounds(oursRehearsal, theirsRehearsal);
  console.log(`db_compare: rehearsal of one ALTER TABLE on a ${size} database, ${ROUNDS} rounds`);
  console.log(`  ours (rehearse: captures, clone, apply, diff, verified drop) ${spread(ro)}; createdb -T + psql -c + dropdb ${spread(rt)}; ratio ${(median(ro) / median(rt)).toFixed(2)} (goal at most 1.5)`);
  const [co, ct] = await rounds(oursCompare, theirsCompare);
  console.log(`db_compare: two ${SIDE_ROWS}-row sides keyed on id, ${ROUNDS} rounds`);
  console.log(`  ours (both sides' queries + alignment) ${spread(co)}; psql --csv ×2 + sort ×2 + diff ${spread(ct)}; ratio ${(median(co) / median(ct)).toFixed(2)} (goal at most 2)`);
} catch (e) {
  console.log(`db_compare: failed: ${e?.message ?? e}`);
  process.exitCode = 1;
} finally {
  await app.stop();
  await keyring.stop();
  await pg.stop();
  await removeHome(home);
  rmSync(work, { recursive: true, force: true });
}

// The measurement behind schema_capture.sh: a schema snapshot of a
// PostgreSQL database of PELKO_BENCH_TABLES tables (500 by default, some
// 1,500 client runs) through the program's own runner, on this machine and
// through the SSH test server, against the same catalogue queries run by
// psql in a shell loop (one client per query, as the program runs them: the
// floor for this design) and against `pg_dump --schema-only`, in the same
// run. Over SSH each psql of the loop runs through its own `ssh` session on
// one ControlMaster connection kept open, as the program keeps its one
// connection to the host and opens a channel per run; with
// PELKO_BENCH_SCHEMA_SSH_EACH=1 the loop also runs once more with a new
// connection for every query (a handshake per query, which the program
// never pays: about a third of a second each here, so 500 tables take a
// quarter of an hour that way). PELKO_BENCH_SCHEMA_ROUNDS rounds (1 unless
// set), ours and the peers taking turns, who goes first alternating between
// rounds and between the two places; medians and ranges of the rounds.
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, chownSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { removeHome, sh, startApp, startSshd, until } from "../tests/e2e/driver.mjs";
import { startPostgres } from "../tests/e2e/db_support.mjs";
import { startKeyring } from "../tests/e2e/keyring.mjs";

const TABLES = Number(process.env.PELKO_BENCH_TABLES ?? 500);
const ROUNDS = Math.max(1, Number(process.env.PELKO_BENCH_SCHEMA_ROUNDS ?? 1));
const SSH_EACH = process.env.PELKO_BENCH_SCHEMA_SSH_EACH === "1";
const sshd = await startSshd();
const remote = !sshd.error;
if (!remote) console.log(`schema_capture: the SSH test server cannot run here (${sshd.error}); measuring this machine only`);
const keyring = await startKeyring();
const pg = await startPostgres({ osUser: remote ? sshd.user : "nobody" });
const home = mkdtempSync(path.join(tmpdir(), "pelko-bench-schema-"));
const work = mkdtempSync(path.join(tmpdir(), "pelko-bench-schema-work-"));
chmodSync(work, 0o755);
let app;
let master;
const seconds = (ms) => `${(ms / 1000).toFixed(2)} s`;
const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const spread = (v) => v.length === 1 ? seconds(v[0]) : `median ${seconds(median(v))} (${(Math.min(...v) / 1000).toFixed(2)}–${(Math.max(...v) / 1000).toFixed(2)})`;
const timed = async (work) => {
  const t0 = performance.now();
  const value = await work();
  return { ms: performance.now() - t0, value };
};
try {
  pg.psql(`SET ROLE pelko; DO $$ BEGIN FOR i IN 1..${TABLES} LOOP
    EXECUTE format('CREATE TABLE t%s (id int PRIMARY KEY, name text NOT NULL DEFAULT ''x'', ref int REFERENCES t%s (id))', i, greatest(i - 1, 1));
    EXECUTE format('CREATE INDEX t%s_name ON t%s (name)', i, i); END LOOP; END $$;`, "pelko");

  const config = path.join(home, ".config", "pelko");
  mkdirSync(config, { recursive: true, mode: 0o700 });
  const hosts = [];
  if (remote) {
    hosts.push({ id: "fx", label: "fixture", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "key", key_path: sshd.plainKey });
    mkdirSync(path.join(home, ".ssh"), { mode: 0o700 });
    writeFileSync(path.join(home, ".ssh", "known_hosts"), sh("ssh-keyscan", ["-p", String(sshd.port), "127.0.0.1"], { stdio: ["ignore", "pipe", "ignore"] }), { mode: 0o600 });
  }
  writeFileSync(path.join(config, "hosts.json"), JSON.stringify(hosts), { mode: 0o600 });
  app = await startApp({ home, env: keyring.env });
  const conn = (id, location) => ({ id, name: id, engine: "postgres", location, host: pg.host, port: pg.port, user: pg.user, database: pg.database, hasStoredPassword: true });
  const conns = [conn("pg", { kind: "local" })];
  if (remote) conns.push(conn("pg-ssh", { kind: "ssh", hostId: "fx" }));
  for (const c of conns)
    execFileSync("secret-tool", ["store", "--label=bench", "service", "com.tuvo.pelko", "account", `db:${c.id}`], { input: pg.password, env: { ...process.env, ...keyring.env } });
  await app.driver.executeScript("localStorage.setItem('pelko.dbExplorer.connections', JSON.stringify(arguments[0]));", conns);
  await app.driver.executeScript("window.pelkoWorkspace.openTool('dbExplorer');");
  await until(() => app.driver.executeScript("return !!window.pelkoDatabase;"), { timeout: 60000 });
  await app.driver.manage().setTimeouts({ script: 3600000 });
  const capture = (id) => app.driver.executeAsyncScript(
    "const done = arguments[arguments.length - 1]; window.pelkoDatabase.capture(arguments[0]).then(done, (e) => done({ error: String(e) }));", id);

  // The same password files and session options the program gives psql.
  const pgpass = path.join(work, "pgpass");
  writeFileSync(pgpass, `*:*:*:*:${pg.password}\n`, { mode: 0o600 });
  if (remote) chownSync(pgpass, Number(sh("id", ["-u", sshd.user]).trim()), Number(sh("id", ["-g", sshd.user]).trim()));
  const env = { ...process.env, PGPASSFILE: pgpass, PGOPTIONS: "-c standard_conforming_strings=on -c default_transaction_read_only=on", LC_ALL: "C" };
  const target = `-X -q -v ON_ERROR_STOP=1 -P pager=off -h 127.0.0.1 -p ${pg.port} -U pelko -d pelko`;
  const sshBase = `ssh -p ${sshd.port} -i ${sshd.plainKey} -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR`;
  const control = path.join(work, "cm");
  if (remote) {
    master = spawn("bash", ["-c", `exec ${sshBase} -M -S ${control} -N ${sshd.user}@127.0.0.1`], { stdio: "ignore" });
    await until(() => {
      try {
        execFileSync("ssh", ["-S", control, "-O", "check", "x"], { stdio: "ignore" });
        return true;
      } catch {
        if (master.exitCode !== null) throw new Error(`schema_capture: the ControlMaster connection ended (${master.exitCode})`);
        return false;
      }
    }, { timeout: 30000, interval: 100 });
  }
  const sshTarget = (shared) => `${sshBase}${shared ? ` -S ${control}` : ""} ${sshd.user}@127.0.0.1`;
  const queries = path.join(work, "queries");
  const loop = (overSsh, shared) => {
    // Over SSH the statement goes on psql's standard input, so no remote
    // shell reads it.
    const run = overSsh
      ? `printf '%s' "$q" | ${sshTarget(shared)} "PGPASSFILE=${pgpass} PGOPTIONS='$PGOPTIONS' psql ${target} --csv -f -"`
      : `psql ${target} --csv -c "$q"`;
    execFileSync("bash", ["-c", `while IFS= read -r -d '' q; do ${run} >/dev/null || exit 1; done < ${queries}`], { env, stdio: ["ignore", "ignore", "inherit"] });
  };
  const dump = (overSsh) =>
    execFileSync("bash", ["-c", overSsh ? `${sshTarget(true).replace("ssh ", "ssh -n ")} "PGPASSFILE=${pgpass} pg_dump --schema-only -h 127.0.0.1 -p ${pg.port} -U pelko -d pelko"` : `pg_dump --schema-only -h 127.0.0.1 -p ${pg.port} -U pelko -d pelko`],
      { env, stdio: ["ignore", "ignore", "inherit"], maxBuffer: 1 << 28 });

  const places = [["pg", false], ...(remote ? [["pg-ssh", true]] : [])];
  const results = new Map(places.map(([id]) => [id, { ours: [], loop: [], each: [], dump: [], tables: 0, runs: 0 }]));
  // The loop replays the statements of the program's own first capture.
  let log = null;
  const oursSide = (id) => async (r) => {
    const t = await timed(() => capture(id));
    if (!t.value.snapshot) throw new Error(`${id}: ${t.value.error}`);
    r.tables = t.value.snapshot.schemas.reduce((n, s) => n + s.tables.length, 0);
    r.runs = t.value.log.length;
    if (!log) {
      log = t.value.log;
      writeFileSync(queries, log.map((q) => `${q}\0`).join(""));
    } else if (t.value.log.join("\0") !== log.join("\0")) {
      throw new Error(`${id}: the capture ran other statements than the first one, which the loop replays`);
    }
    r.ours.push(t.ms);
  };
  const peerSide = (overSsh) => async (r) => {
    r.loop.push((await timed(() => loop(overSsh, true))).ms);
    if (overSsh && SSH_EACH) r.each.push((await timed(() => loop(true, false))).ms);
    r.dump.push((await timed(() => dump(overSsh))).ms);
  };
  const load = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
  console.log(`schema_capture: ${TABLES} tables made, ${ROUNDS} round${ROUNDS === 1 ? "" : "s"}; load average before ${load()}`);
  for (let round = 0; round < ROUNDS; round++) {
    for (const [i, [id, overSsh]] of places.entries()) {
      const sides = [oursSide(id), peerSide(overSsh)];
      // The first capture gives the loop its statements, so it always goes
      // first; after it, each round and each place swaps the order.
      if (log && (round + i) % 2) sides.reverse();
      for (const side of sides) await side(results.get(id));
    }
  }
  console.log(`schema_capture: load average after ${load()}`);
  for (const [id, overSsh] of places) {
    const r = results.get(id);
    const where = overSsh ? "over SSH" : "this machine";
    const loopName = overSsh ? "psql loop, a session each on one connection" : "psql loop";
    console.log(`schema_capture ${where}: ${r.tables} tables, ${r.runs} client runs`);
    console.log(`  program ${spread(r.ours)} · ${loopName} ${spread(r.loop)} · pg_dump --schema-only ${spread(r.dump)}`);
    if (r.each.length) console.log(`  psql loop, a connection each ${spread(r.each)}: program / it ${(median(r.ours) / median(r.each)).toFixed(2)}`);
    const perRound = r.ours.map((ms, k) => (ms / r.loop[k]).toFixed(2));
    console.log(`  program / loop ${(median(r.ours) / median(r.loop)).toFixed(2)} (goal ≤ 1.20)${ROUNDS > 1 ? ` (rounds ${perRound.join(", ")})` : ""} · program / pg_dump ${(median(r.ours) / median(r.dump)).toFixed(1)}`);
  }
} finally {
  master?.kill();
  await app?.stop();
  await pg.stop();
  await keyring.stop();
  await sshd.stop?.();
  await removeHome(home);
  rmSync(work, { recursive: true, force: true });
}

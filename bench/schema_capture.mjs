// The measurement behind schema_capture.sh: a schema snapshot of a
// PostgreSQL database of PELKO_BENCH_TABLES tables (500 by default, some
// 1,500 client runs) through the program's own runner, on this machine and
// through the SSH test server, against the same catalogue queries run by
// psql in a shell loop (one client per query, as the program runs them: the
// floor for this design) and against `pg_dump --schema-only`, in the same
// run. Over SSH the loop runs each psql through its own `ssh`, as the
// program opens one SSH connection per run.
import { execFileSync } from "node:child_process";
import { chmodSync, chownSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { removeHome, sh, startApp, startSshd, until } from "../tests/e2e/driver.mjs";
import { startPostgres } from "../tests/e2e/db_support.mjs";
import { startKeyring } from "../tests/e2e/keyring.mjs";

const TABLES = Number(process.env.PELKO_BENCH_TABLES ?? 500);
const sshd = await startSshd();
const remote = !sshd.error;
if (!remote) console.log(`schema_capture: the SSH test server cannot run here (${sshd.error}); measuring this machine only`);
const keyring = await startKeyring();
const pg = await startPostgres({ osUser: remote ? sshd.user : "nobody" });
const home = mkdtempSync(path.join(tmpdir(), "pelko-bench-schema-"));
const work = mkdtempSync(path.join(tmpdir(), "pelko-bench-schema-work-"));
chmodSync(work, 0o755);
let app;
const seconds = (ms) => `${(ms / 1000).toFixed(2)} s`;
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
  const sshTarget = `ssh -p ${sshd.port} -i ${sshd.plainKey} -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR ${sshd.user}@127.0.0.1`;
  const loop = (queries, overSsh) => {
    const file = path.join(work, "queries");
    writeFileSync(file, queries.map((q) => `${q}\0`).join(""));
    // Over SSH the statement goes on psql's standard input, so no remote
    // shell reads it.
    const run = overSsh
      ? `printf '%s' "$q" | ${sshTarget} "PGPASSFILE=${pgpass} PGOPTIONS='$PGOPTIONS' psql ${target} --csv -f -"`
      : `psql ${target} --csv -c "$q"`;
    execFileSync("bash", ["-c", `while IFS= read -r -d '' q; do ${run} >/dev/null || exit 1; done < ${file}`], { env, stdio: ["ignore", "ignore", "inherit"] });
  };
  const dump = (overSsh) =>
    execFileSync("bash", ["-c", overSsh ? `${sshTarget.replace("ssh ", "ssh -n ")} "PGPASSFILE=${pgpass} pg_dump --schema-only -h 127.0.0.1 -p ${pg.port} -U pelko -d pelko"` : `pg_dump --schema-only -h 127.0.0.1 -p ${pg.port} -U pelko -d pelko`],
      { env, stdio: ["ignore", "ignore", "inherit"], maxBuffer: 1 << 28 });

  for (const [id, overSsh] of [["pg", false], ...(remote ? [["pg-ssh", true]] : [])]) {
    const ours = await timed(() => capture(id));
    if (!ours.value.snapshot) throw new Error(`${id}: ${ours.value.error}`);
    const tables = ours.value.snapshot.schemas.reduce((n, s) => n + s.tables.length, 0);
    const runs = ours.value.log.length;
    const shell = await timed(() => loop(ours.value.log, overSsh));
    const pgDump = await timed(() => dump(overSsh));
    const where = overSsh ? "over SSH" : "this machine";
    console.log(`schema_capture ${where}: ${tables} tables, ${runs} client runs`);
    console.log(`  program ${seconds(ours.ms)} · psql loop ${seconds(shell.ms)} · pg_dump --schema-only ${seconds(pgDump.ms)}`);
    console.log(`  program / loop ${(ours.ms / shell.ms).toFixed(2)} (goal ≤ 1.20) · program / pg_dump ${(ours.ms / pgDump.ms).toFixed(1)}`);
  }
} finally {
  await app?.stop();
  await pg.stop();
  await keyring.stop();
  await sshd.stop?.();
  await removeHome(home);
  rmSync(work, { recursive: true, force: true });
}

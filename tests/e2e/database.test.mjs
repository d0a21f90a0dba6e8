// The database explorer's foundations in the real application against real
// servers of the test's own: PostgreSQL 15 (scram), MariaDB 10.11 as the
// mysql engine and sqlite3, on this machine and through the SSH test server.
// Statements run through the explorer's own runner (the panel's driver
// handle), so argv, environment, cap, cancel and the readers are the real
// ones; the connection form is typed into and the keyring read with
// secret-tool.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, until as seen } from "selenium-webdriver";
import { descendants, removeHome, sh, startApp, startSshd, until } from "./driver.mjs";
import { startMariadb, startPostgres } from "./db_support.mjs";
import { startKeyring } from "./keyring.mjs";

const KEY = "pelko.dbExplorer.connections";
let sshd, keyring, pg, my, app, home, work, litePath;
const remote = () => !sshd.error;

before(async () => {
  sshd = await startSshd();
  keyring = await startKeyring();
  // initdb refuses root: the server runs as the SSH test user when there is one.
  pg = await startPostgres({ osUser: sshd.error ? "nobody" : sshd.user });
  my = await startMariadb();
  work = mkdtempSync(path.join(tmpdir(), "pelko-db-"));
  chmodSync(work, 0o777);
  litePath = path.join(work, "lite.db");
  execFileSync("sqlite3", [litePath], { input: "CREATE TABLE t (x int); INSERT INTO t VALUES (1);" });
  chmodSync(litePath, 0o666);
  home = mkdtempSync(path.join(tmpdir(), "pelko-dbhome-"));
  const config = path.join(home, ".config", "pelko");
  mkdirSync(config, { recursive: true, mode: 0o700 });
  const hosts = [];
  if (remote()) {
    hosts.push({ id: "fx", label: "fixture", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "key", key_path: sshd.plainKey });
    hosts.push({ id: "pwhost", label: "asks", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "password" });
    mkdirSync(path.join(home, ".ssh"), { mode: 0o700 });
    const scan = sh("ssh-keyscan", ["-p", String(sshd.port), "127.0.0.1"], { stdio: ["ignore", "pipe", "ignore"] });
    writeFileSync(path.join(home, ".ssh", "known_hosts"), scan, { mode: 0o600 });
  }
  writeFileSync(path.join(config, "hosts.json"), JSON.stringify(hosts), { mode: 0o600 });
  app = await startApp({ home, env: keyring.env });
});

after(async () => {
  await app?.stop();
  await pg?.stop();
  await my?.stop();
  await keyring?.stop();
  await sshd?.stop?.();
  if (home) await removeHome(home);
  if (work) rmSync(work, { recursive: true, force: true });
});

const find = (css, timeout = 30000) => app.driver.wait(seen.elementLocated(By.css(css)), timeout);
const button = (label, scope = "//div[@data-testid='database-explorer']") =>
  app.driver.wait(seen.elementLocated(By.xpath(`${scope}//button[normalize-space()='${label}']`)), 30000);
const field = (label) =>
  app.driver.wait(seen.elementLocated(By.xpath(`//form[contains(@class,'db-connection-form')]//label[starts-with(normalize-space(),'${label}')]//input`)), 30000);
// Sets a field or list the way typing or choosing would, so React sees it.
const fill = (el, text) => app.driver.executeScript(`
  const el = arguments[0];
  const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value").set.call(el, arguments[1]);
  el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));`, el, text);
const stored = () => app.driver.executeScript("return JSON.parse(localStorage.getItem(arguments[0]) ?? 'null');", KEY);
// Stores a secret under the program's service, the secret on standard input.
const storeSecret = (account, secret) =>
  execFileSync("secret-tool", ["store", "--label=test", "service", "com.tuvo.pelko", "account", account],
    { input: secret, env: { ...process.env, ...keyring.env } });
const clearSecret = (account) =>
  execFileSync("secret-tool", ["clear", "service", "com.tuvo.pelko", "account", account], { env: { ...process.env, ...keyring.env } });

// The Database tab, opened afresh (its list is read when it opens).
async function openExplorer() {
  await app.driver.executeScript(`
    for (const t of document.querySelectorAll('.tab')) if (t.textContent.includes('Database')) t.querySelector('.tab-close')?.click();`);
  await until(() => app.driver.executeScript("return !document.querySelector('[data-testid=database-explorer]') && !window.pelkoDatabase;"));
  await app.driver.executeScript("window.pelkoWorkspace.openTool('dbExplorer');");
  await until(() => app.driver.executeScript("return !!window.pelkoDatabase;"), { timeout: 60000 });
}

// Seeds the stored list (and keyring entries) and opens the tab on it.
async function withConnections(list, secrets = {}) {
  for (const [id, secret] of Object.entries(secrets)) storeSecret(`db:${id}`, secret);
  await app.driver.executeScript("localStorage.setItem(arguments[0], JSON.stringify(arguments[1]));", KEY, list);
  await openExplorer();
}

const runSql = (id, sql, options = {}) => app.driver.executeAsyncScript(
  "const done = arguments[arguments.length - 1]; window.pelkoDatabase.run(arguments[0], arguments[1], arguments[2]).then(done, (e) => done({ error: String(e) }));",
  id, sql, options);
const startSql = (id, sql, options = {}) => app.driver.executeScript(
  "window.__dbRun = window.pelkoDatabase.run(arguments[0], arguments[1], arguments[2]);", id, sql, options);
const awaitSql = () => app.driver.executeAsyncScript("const done = arguments[arguments.length - 1]; window.__dbRun.then(done);");

const clientsOfApp = (name) => descendants(app.pid()).filter((pid) => {
  try { return readFileSync(`/proc/${pid}/comm`, "utf8").trim() === name; } catch { return false; }
});
// Every process's command line, as `ps -ww` shows them.
const allCommandLines = () => sh("ps", ["-ww", "-eo", "args"]);

const local = { kind: "local" };
const pgConn = (over = {}) => ({ id: "pg", name: "pg", engine: "postgres", location: local, host: pg.host, port: pg.port, user: pg.user, database: pg.database, hasStoredPassword: true, ...over });
const myConn = (over = {}) => ({ id: "my", name: "my", engine: "mysql", location: local, host: my.host, port: my.port, user: my.user, database: my.database, hasStoredPassword: true, ...over });
const liteConn = (over = {}) => ({ id: "lite", name: "lite", engine: "sqlite", location: local, filePath: litePath, ...over });

test("NULL, the empty text and shell characters come back apart and unchanged on each server", async () => {
  const conns = [pgConn(), myConn(), liteConn()];
  const secrets = { pg: pg.password, my: my.password };
  if (remote()) {
    const fx = { kind: "ssh", hostId: "fx" };
    conns.push(pgConn({ id: "pg-ssh", location: fx }), myConn({ id: "my-ssh", location: fx }), liteConn({ id: "lite-ssh", location: fx }));
    Object.assign(secrets, { "pg-ssh": pg.password, "my-ssh": my.password });
  }
  await withConnections(conns, secrets);
  const sql = "SELECT 1 AS a, NULL AS b, '' AS c";
  for (const c of conns) {
    const r = await runSql(c.id, sql);
    assert.ok(r.table, `${c.id}: ${JSON.stringify(r)}`);
    assert.deepEqual(r.table.columns, ["a", "b", "c"], c.id);
    if (c.engine === "mysql") {
      assert.deepEqual(r.table.rows, [["1", "NULL", ""]], c.id);
      assert.match(r.warnings[0], /^MySQL batch output uses the same text for SQL NULL/);
    } else {
      assert.deepEqual(r.table.rows, [["1", null, ""]], c.id);
    }
    // Quotes, semicolons and shell characters reach the server unchanged.
    const odd = `it's; $(touch ${work}/shell) | & > "x" \`id\``;
    const lit = `'${odd.replace(/'/g, "''")}'`;
    const echo = await runSql(c.id, `SELECT ${lit} AS v`, { readOnly: true });
    assert.deepEqual(echo.table?.rows, [[odd]], `${c.id}: ${JSON.stringify(echo)}`);
  }
  assert.equal(existsSync(path.join(work, "shell")), false);
});

test("read-only runs refuse writes on each server; SQLite stays SQL in safe mode", async () => {
  await withConnections([pgConn(), myConn(), liteConn()], { pg: pg.password, my: my.password });
  for (const id of ["pg", "my"]) {
    const made = await runSql(id, "CREATE TABLE IF NOT EXISTS t (x int); DELETE FROM t; INSERT INTO t VALUES (1);");
    assert.ok("stdout" in made.outcome, `${id}: ${JSON.stringify(made)}`);
  }
  for (const id of ["pg", "my", "lite"]) {
    const r = await runSql(id, "DELETE FROM t", { readOnly: true });
    assert.ok(r.outcome?.failure, `${id}: ${JSON.stringify(r)}`);
    assert.match(r.outcome.failure.message, /read-only|READ ONLY|readonly/, id);
    const count = await runSql(id, "SELECT count(*) AS n FROM t", { readOnly: true });
    assert.deepEqual(count.table.rows, [["1"]], id);
  }
  const comment = await runSql("lite", "-- c\nSELECT 1 AS a", { readOnly: true });
  assert.deepEqual(comment.table, { columns: ["a"], rows: [["1"]] });
  for (const readOnly of [false, true]) {
    for (const sql of [`.shell touch ${work}/dot`, `SELECT writefile('${work}/written', 'y')`, `ATTACH '${work}/other.db' AS o`]) {
      const r = await runSql("lite", sql, { readOnly });
      assert.ok(r.outcome?.failure, `${sql}: ${JSON.stringify(r)}`);
    }
  }
  for (const name of ["dot", "written", "other.db"]) assert.equal(existsSync(path.join(work, name)), false, name);
  // The schema-change time guard speaks MariaDB's dialect.
  const guarded = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.pelkoDatabase.guardedWriteSql(arguments[0], "ALTER TABLE t ADD COLUMN y int").then(
      (sql) => window.pelkoDatabase.run(arguments[0], sql).then((r) => done({ sql, r })), (e) => done({ error: String(e) }));`, "my");
  assert.match(guarded.sql, /max_statement_time=300; ALTER TABLE/);
  assert.ok("stdout" in guarded.r.outcome, JSON.stringify(guarded));
});

test("a result past the cap comes back partial, and its client is gone", async () => {
  await withConnections([pgConn()], { pg: pg.password });
  // Summed up in the page: the output itself is 16 Mi characters.
  const r = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.pelkoDatabase.run("pg", "SELECT repeat('x', 1000) AS v FROM generate_series(1, 20000)").then((r) => done({
      truncated: r.outcome?.truncated, chars: r.outcome?.stdout?.length, rows: r.table?.rows.length,
      whole: r.table?.rows.every((row) => row[0] === "x".repeat(1000)), failure: r.outcome?.failure ?? r.error ?? r.tableError }));`);
  assert.deepEqual({ truncated: r.truncated, chars: r.chars, whole: r.whole }, { truncated: true, chars: 16777216, whole: true }, JSON.stringify(r));
  assert.ok(r.rows > 1000 && r.rows < 20000, String(r.rows));
  await until(() => clientsOfApp("psql").length === 0);
});

test("no command line holds the password while a statement runs", async () => {
  await withConnections([pgConn(), myConn()], { pg: pg.password, my: my.password });
  for (const [id, clients, sql] of [["pg", ["psql"], "SELECT 0 AS s FROM pg_sleep(2)"], ["my", ["mysql", "mariadb"], "SELECT SLEEP(2) AS s"]]) {
    await startSql(id, sql);
    const [pid] = await until(() => { const p = clients.flatMap(clientsOfApp); return p.length ? p : null; });
    const cmdline = readFileSync(`/proc/${pid}/cmdline`, "utf8");
    const lines = allCommandLines();
    for (const password of [pg.password, my.password]) {
      assert.equal(cmdline.includes(password), false);
      assert.equal(lines.includes(password), false);
    }
    const r = await awaitSql();
    assert.deepEqual(r.table?.rows, [["0"]], `${id}: ${JSON.stringify(r)}`);
  }
});

test("bad input gets the texts and starts no client", async () => {
  await withConnections([
    pgConn({ id: "url", database: "postgresql://pelko@127.0.0.1/pelko" }),
    pgConn({ id: "spaced", database: "db host=x" }),
    liteConn({ id: "rel", filePath: undefined }),
    pgConn({ id: "wrong" }),
    pgConn({ id: "vanished" }),
  ], { wrong: "not-the-password", vanished: pg.password });
  clearSecret("db:vanished");
  for (const [id, text] of [
    ["url", 'Unsafe PostgreSQL database name (looks like a libpq connection string): "postgresql://pelko@127.0.0.1/pelko"'],
    ["spaced", 'Unsafe PostgreSQL database name (looks like a libpq connection string): "db host=x"'],
    ["rel", 'Unsafe SQLite database path (must be absolute, starting with "/"): ""'],
  ]) {
    const r = await runSql(id, "SELECT 1");
    assert.deepEqual(r.outcome, { failure: { kind: "connection", message: text } });
  }
  const wrong = await runSql("wrong", "SELECT 1");
  assert.equal(wrong.outcome.failure.kind, "auth");
  assert.match(wrong.outcome.failure.message, /password authentication failed for user "pelko"/);
  const strict = await runSql("vanished", "SELECT 1", { strict: true });
  assert.deepEqual(strict, { error: "The saved database password is missing. Edit the connection to replace or forget it." });
  const lenient = await runSql("vanished", "SELECT 1");
  assert.equal(lenient.outcome.failure.kind, "auth");
});

test("cancelling while the SSH host asks for its password returns at once and starts no client", async (t) => {
  if (!remote()) return t.skip(`the SSH test server cannot run here: ${sshd.error}`);
  await withConnections([pgConn({ id: "asks", location: { kind: "ssh", hostId: "pwhost" } })], { asks: pg.password });
  await startSql("asks", "SELECT 1");
  await find(".modal input[type=password]");
  await app.driver.executeScript("window.pelkoDatabase.cancel();");
  const r = await awaitSql();
  assert.deepEqual(r.outcome, { failure: { kind: "transport", message: "Query cancelled." } });
  await (await button("Cancel", "//div[contains(@class,'modal')]")).click();
  assert.deepEqual(clientsOfApp("psql"), []);
});

test("the form: remember on and off moves the password into and out of the keyring", async () => {
  await withConnections([]);
  await (await button("New connection")).click();
  await fill(await field("Name"), "Form PG");
  await fill(await field("Host"), "127.0.0.1");
  await fill(await field("Port"), "70000");
  await fill(await field("User"), pg.user);
  await fill(await field("Database"), pg.database);
  await fill(await field("Password"), pg.password);
  await (await button("Add connection")).click();
  await find(".db-connection-form [role=alert]");
  assert.equal(await (await find(".db-connection-form [role=alert]")).getText(), "Give a valid port (1-65535).");
  await fill(await field("Port"), String(pg.port));
  await (await button("Add connection")).click();
  const [saved] = await until(async () => (await stored())?.length === 1 && (await stored()));
  assert.equal(JSON.stringify(saved).includes(pg.password), false);
  assert.equal(saved.hasStoredPassword, true);
  assert.equal(keyring.lookup(`db:${saved.id}`), pg.password);
  assert.deepEqual((await runSql(saved.id, "SELECT 2 AS n")).table.rows, [["2"]]);

  // Off: out of the keyring, held for this session.
  await (await find("[data-testid=database-explorer] button[aria-label='Edit connection']")).click();
  const remember = await find(".db-connection-form input[type=checkbox]");
  assert.equal(await remember.isSelected(), true);
  await remember.click();
  await (await button("Save connection")).click();
  await until(async () => (await stored())[0].hasStoredPassword === false);
  assert.equal(keyring.lookup(`db:${saved.id}`), null);
  assert.deepEqual((await runSql(saved.id, "SELECT 3 AS n")).table.rows, [["3"]]);

  // On again: back into the keyring from the session.
  await (await find("[data-testid=database-explorer] button[aria-label='Edit connection']")).click();
  await (await find(".db-connection-form input[type=checkbox]")).click();
  await (await button("Save connection")).click();
  await until(async () => (await stored())[0].hasStoredPassword === true);
  assert.equal(keyring.lookup(`db:${saved.id}`), pg.password);

  // A relative SQLite path is refused in the form.
  await (await find("[data-testid=database-explorer] button[aria-label='Edit connection']")).click();
  await fill(await find(".db-connection-form select"), "sqlite");
  await fill(await field("Database file path"), "data/app.db");
  await (await button("Save connection")).click();
  await until(async () => (await (await find(".db-connection-form [role=alert]")).getText()) === 'Use an absolute path — "~" is not expanded.');
  assert.equal(keyring.lookup(`db:${saved.id}`), pg.password);
  await (await button("Cancel")).click();
});

test("a stored list that cannot be read is never written over until kept aside", async () => {
  await app.driver.executeScript("localStorage.setItem(arguments[0], '[{ not json');", KEY);
  await openExplorer();
  await until(async () => /could not be read/.test(await (await find(".db-notice")).getText()));
  await (await button("New connection")).click();
  await fill(await field("Name"), "lite");
  await fill(await find(".db-connection-form select"), "sqlite");
  await fill(await field("Database file path"), litePath);
  await (await button("Add connection")).click();
  await find("[data-connection-id]");
  assert.equal(await app.driver.executeScript("return localStorage.getItem(arguments[0]);", KEY), "[{ not json");
  await (await button("Keep the old value aside")).click();
  const kept = await until(() => app.driver.executeScript(`
    const k = Object.keys(localStorage).find((k) => k.startsWith(arguments[0] + '.unreadable.'));
    return k ? localStorage.getItem(k) : null;`, KEY));
  assert.equal(kept, "[{ not json");
  assert.equal((await stored())[0].filePath, litePath);
});

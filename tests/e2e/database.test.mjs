// The database explorer's foundations in the real application against real
// servers of the test's own: PostgreSQL 15 (scram), MariaDB 10.11 as the
// mysql engine and sqlite3, on this machine and through the SSH test server.
// Statements run through the explorer's own runner (the panel's driver
// handle), so argv, environment, cap, cancel and the readers are the real
// ones; the connection form is typed into and the keyring read with
// secret-tool. The panel is then driven as a user would: the schema tree,
// the write confirmation, export to a saved file, charts and pivots, and
// discovery of this machine's servers (a trusting PostgreSQL cluster, the
// scram one, MariaDB and a real Redis), with and without `ss`.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, symlinkSync, unlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { By, until as seen } from "selenium-webdriver";
import { answerDialog, descendants, removeHome, sh, startApp, startSshd, startWindowManager, until } from "./driver.mjs";
import { startMariadb, startPostgres, startRedis } from "./db_support.mjs";
import { startKeyring } from "./keyring.mjs";

const KEY = "pelko.dbExplorer.connections";
let sshd, keyring, pg, my, app, home, work, litePath, wm, trusting, redis, bin;
const remote = () => !sshd.error;

before(async () => {
  sshd = await startSshd();
  keyring = await startKeyring();
  // initdb refuses root: the server runs as the SSH test user when there is one.
  pg = await startPostgres({ osUser: sshd.error ? "nobody" : sshd.user });
  my = await startMariadb();
  // For discovery: a cluster that lets a client with no user and no
  // password in, and a server it reports but cannot add.
  trusting = await startPostgres({ osUser: sshd.error ? "nobody" : sshd.user, trust: true });
  redis = await startRedis();
  wm = await startWindowManager();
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
  // The program's PATH is one folder of links to every program on this
  // one's, so a test can take a program off it while the program runs.
  bin = path.join(work, "bin");
  mkdirSync(bin);
  const linked = new Set();
  for (const dir of process.env.PATH.split(":")) {
    let names = [];
    try { names = readdirSync(dir); } catch {}
    for (const name of names) {
      if (linked.has(name)) continue;
      linked.add(name);
      symlinkSync(path.join(dir, name), path.join(bin, name));
    }
  }
  app = await startApp({ home, env: { ...keyring.env, PATH: bin } });
});

after(async () => {
  await app?.stop();
  await pg?.stop();
  await my?.stop();
  await trusting?.stop();
  await redis?.stop();
  wm?.stop();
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
    // A client that ended between the listing and the read (a short run before the statement's
    // own) is passed over: the statement's client lives for its two seconds.
    const cmdline = await until(() => {
      for (const pid of clients.flatMap(clientsOfApp)) {
        try { return readFileSync(`/proc/${pid}/cmdline`, "utf8"); } catch { /* gone already */ }
      }
      return null;
    });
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

describe("the panel against the real servers", () => {
  const view = "//div[@data-testid='query-view']";
  const jsText = (css) => app.driver.executeScript("return document.querySelector(arguments[0])?.textContent ?? null;", css);
  // Sets the editor's text the way typing would.
  const setSql = async (text) => app.driver.executeScript(`
    const el = document.querySelector(".db-editor");
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(el, arguments[0]);
    el.dispatchEvent(new Event("input", { bubbles: true }));`, text);
  const editorText = () => app.driver.executeScript("return document.querySelector('.db-editor')?.value ?? null;");
  const choose = async (label, value) => fill(await find(`select[aria-label='${label}']`), value);
  const treeRow = (label) => app.driver.wait(seen.elementLocated(By.xpath(`//div[contains(@class,'db-tree')]//button[contains(@class,'db-tree-row')][normalize-space(text())='${label}']`)), 30000);
  // Runs the editor's text with the Run button; resolves the status line once the result is there.
  async function runEditor(sql) {
    await setSql(sql);
    await (await app.driver.wait(seen.elementLocated(By.xpath(`${view}//button[contains(normalize-space(),'Run (') and not(@disabled)]`)), 30000)).click();
    return until(async () => {
      const status = await jsText("[data-testid=query-view] .db-status");
      return status && !status.startsWith("Running") ? status : (await jsText("[data-testid=query-view] .db-error")) ?? null;
    }, { timeout: 60000 });
  }
  async function openPg() {
    await withConnections([pgConn()], { pg: pg.password });
    await (await find("[data-connection-id=pg]")).click();
    await find("[data-testid=query-view]");
  }

  test("the tree lists schemas without pg_catalog, then tables, then columns; a table's preview fills only an untouched editor", async () => {
    await withConnections([pgConn()], { pg: pg.password });
    const made = await runSql("pg", "DROP TABLE IF EXISTS tree_t; CREATE TABLE tree_t (id int NOT NULL, note text); CREATE TABLE IF NOT EXISTS t (x int);");
    assert.ok("stdout" in made.outcome, JSON.stringify(made));
    await (await find("[data-connection-id=pg]")).click();
    await treeRow("public");
    // The connection's own row shows it open, no longer loading.
    await until(async () => (await jsText("[data-connection-id=pg] .db-caret")) === "▾");
    const schemas = await app.driver.executeScript("return [...document.querySelectorAll('.db-tree > ul > li > .db-tree-row')].map((b) => b.textContent.replace(/^[▸▾…]/, ''));");
    assert.ok(schemas.includes("public"), JSON.stringify(schemas));
    assert.equal(schemas.includes("pg_catalog"), false, JSON.stringify(schemas));
    await (await treeRow("public")).click();
    await (await treeRow("t")).click();
    await until(async () => (await editorText()) === 'SELECT * FROM "public"."t" LIMIT 100;');
    const columnsShown = () => app.driver.executeScript("return [...document.querySelectorAll('.db-columns li')].map((l) => l.textContent);");
    await until(async () => (await columnsShown()).includes("x integer"));
    // Untouched since the last preview: the next table's replaces it.
    await (await treeRow("tree_t")).click();
    await until(async () => (await editorText()) === 'SELECT * FROM "public"."tree_t" LIMIT 100;');
    const columns = await until(async () => {
      const items = await columnsShown();
      return items.includes("id integer NOT NULL") && items;
    });
    assert.ok(columns.includes("note text"), JSON.stringify(columns));
    // Text of the user's own stays.
    await setSql("SELECT 42");
    await (await treeRow("t")).click();
    // The click folds t again (and its preview was offered).
    await until(async () => (await (await treeRow("t")).getAttribute("aria-expanded")) === "false");
    assert.equal(await editorText(), "SELECT 42");
  });

  test("a write asks first; declined, it runs nothing and leaves no history", async () => {
    await openPg();
    const before = pg.psql("SELECT count(*) FROM t", "pelko");
    assert.notEqual(before.trim(), "0");
    await setSql("DELETE FROM t");
    await until(async () => (await jsText("[data-testid=query-view] .db-chip")) === "⚠ Not read-only");
    await (await app.driver.findElement(By.xpath(`${view}//button[contains(normalize-space(),'Run (')]`))).click();
    await answerDialog("Run non-read-only SQL", ["Escape"]);
    await until(async () => (await jsText("[data-testid=query-view] > p.muted:last-child")) === "Run a query to see results here.");
    assert.equal(await jsText("[data-testid=query-view] summary"), "Query history (0)");
    assert.equal(pg.psql("SELECT count(*) FROM t", "pelko"), before);
  });

  test("export: CSV defuses formulas and leaves NULL and '' empty; JSON keeps null and '' and makes column names unique (saved files read back)", async () => {
    await openPg();
    const status = await runEditor("SELECT '=1+1' AS id, ' -5' AS id, NULL AS id_2, '' AS x");
    assert.match(status, /^1 fetched row ·/);
    await (await app.driver.findElement(By.xpath("//details[contains(@class,'db-export')]/summary"))).click();
    for (const format of ["csv", "json"]) {
      const file = path.join(work, `exported.${format}`);
      await fill(await find(".db-export select"), format);
      await (await button("Save…")).click();
      await answerDialog("Export query result", ["ctrl+a"]);
      sh("xdotool", ["type", "--delay", "20", file]);
      sh("xdotool", ["key", "Return"]);
      await until(() => existsSync(file) && readFileSync(file, "utf8").length > 0, { timeout: 30000 });
      await until(async () => (await jsText(".db-export [role=status]")) === `Saved 1 fetched rows as ${format.toUpperCase()}.`);
    }
    assert.equal(readFileSync(path.join(work, "exported.csv"), "utf8"), "id,id,id_2,x\r\n'=1+1,' -5,,\r\n");
    const json = JSON.parse(readFileSync(path.join(work, "exported.json"), "utf8"));
    assert.deepEqual(json, [{ id: "=1+1", id_3: " -5", id_2: null, x: "" }]);
    assert.deepEqual(Object.keys(json[0]), ["id", "id_3", "id_2", "x"]);
  });

  test("charts and pivots: a sum counts strict numbers only and says what it ignored; 150 categories chart the first 100", async () => {
    await openPg();
    assert.match(await runEditor("SELECT 'a' AS k, v FROM (VALUES ('1'), (' 2 '), ('x'), (NULL)) AS s(v)"), /^4 fetched rows/);
    await choose("Result view", "pivot");
    await choose("Aggregate", "sum");
    await choose("Numeric value", "1");
    const cells = await until(async () => {
      const c = await app.driver.executeScript("return [...document.querySelectorAll('.db-pivot tbody td')].map((td) => td.textContent);");
      return c.length ? c : null;
    });
    // Categories are shown as JSON text, apart from NULL.
    assert.deepEqual(cells, ['"a"', "3", "4"]);
    assert.match(await jsText(".db-chart-view > p.muted"), / 2 NULL or non-numeric cells ignored in shown groups\./);

    assert.match(await runEditor("SELECT g AS k FROM generate_series(1, 150) g"), /^150 fetched rows/);
    await choose("Result view", "bar");
    await until(async () => (await app.driver.executeScript("return document.querySelectorAll('svg.db-chart rect.db-bar').length;")) === 100);
    assert.equal(await jsText(".db-chart-view .db-notice"),
      "Showing the first 100 categories. 50 rows in other categories omitted; shown groups include all their fetched rows.");
  });

  test("discovery of this machine: servers, their databases or what they need, Redis not addable; netstat answers without ss", async () => {
    await withConnections([]);
    await (await find("button[aria-label='Discover databases on a host…']")).click();
    const dialog = "//div[@role='dialog'][@aria-label='Discover databases on a host']";
    const entry = (engine, port) => `[data-testid=discovery-report] li[data-engine=${engine}][data-port="${port}"]`;
    const scan = async (label) => {
      await app.driver.executeScript("document.querySelector('[data-testid=discovery-report]')?.setAttribute('data-seen', '');");
      await (await button(label, dialog)).click();
      await until(() => app.driver.executeScript("return !!document.querySelector('[data-testid=discovery-report]:not([data-seen])');"), { timeout: 120000 });
      const read = (engine, port) => app.driver.executeScript(`
        const li = document.querySelector(arguments[0]);
        return li && { label: li.querySelector('strong').textContent, note: li.querySelector(':scope > p.muted')?.textContent ?? null,
          databases: [...li.querySelectorAll(':scope > ul > li')].map((d) => d.firstChild.textContent.trim()), buttons: li.querySelectorAll('button').length };`,
        entry(engine, port));
      const all = async () => ({ trusting: await read("postgres", trusting.port), scram: await read("postgres", pg.port), maria: await read("mysql", my.port), redis: await read("redis", redis.port) });
      // The report fills in as its probes answer: wait for every row.
      let r = await all();
      await until(async () => Object.values((r = await all())).every((row) => row !== null), { timeout: 60000 }).catch(() => {});
      return r;
    };
    const expectReport = (r) => {
      assert.equal(r.trusting?.label, "PostgreSQL", JSON.stringify(r));
      assert.ok(r.trusting.databases.includes("postgres") && r.trusting.databases.includes("pelko"), JSON.stringify(r.trusting));
      assert.deepEqual({ ...r.scram, buttons: r.scram.buttons > 0 }, { label: "PostgreSQL", note: "Credentials needed — add a connection and supply a user/password.", databases: [], buttons: true });
      assert.equal(r.maria?.label, "MySQL / MariaDB", JSON.stringify(r));
      assert.deepEqual(r.redis, { label: "Redis", note: "No built-in client — reported for reference (can't add a connection).", databases: [], buttons: 0 });
    };
    expectReport(await scan("Scan"));
    // Without ss (and without lsof, so the answer is netstat's).
    const taken = ["ss", "lsof"].map((name) => [path.join(bin, name), readlinkSync(path.join(bin, name))]);
    for (const [link] of taken) unlinkSync(link);
    try {
      expectReport(await scan("Re-scan"));
    } finally {
      for (const [link, target] of taken) symlinkSync(target, link);
    }
    // "Add" on a listed database opens the form filled in.
    await (await app.driver.findElement(By.xpath(`//li[@data-engine='postgres'][@data-port='${trusting.port}']/ul/li[starts-with(normalize-space(),'pelko')]/button`))).click();
    assert.equal(await (await field("Name")).getAttribute("value"), `pelko @ local:${trusting.port}`);
    assert.equal(await (await field("Port")).getAttribute("value"), String(trusting.port));
    assert.equal(await (await field("Host")).getAttribute("value"), "127.0.0.1");
    await (await button("Cancel")).click();
  });
});

describe("schema snapshots, diff and overview", () => {
  const NINE = Array.from({ length: 9 }, (_, i) => `k${i + 1}`);
  let fxLite;
  const pgFx = () => pgConn({ id: "pgfx", name: "pgfx", database: "schemafx" });
  const myFx = () => myConn({ id: "myfx", name: "myfx", database: "schemafx" });
  const liteFx = () => liteConn({ id: "litefx", name: "litefx", filePath: fxLite });
  // A 500-table capture is about 1,500 client runs.
  const capture = async (id) => {
    await app.driver.manage().setTimeouts({ script: 300000 });
    return app.driver.executeAsyncScript(
    "const done = arguments[arguments.length - 1]; window.pelkoDatabase.capture(arguments[0]).then(done, (e) => done({ error: String(e) }));", id);
  };
  const tableOf = (snap, schema, table) => snap.schemas.find((s) => s.name === schema)?.tables.find((t) => t.name === table);
  const text = async (css) => (await find(css)).getText();
  const reviewSql = () => app.driver.executeScript("return document.querySelector(\"textarea[aria-label='Migration SQL — review before running']\")?.value ?? null;");

  before(() => {
    // Tables made as the login itself, so its catalogue shows them.
    pg.psql("CREATE DATABASE schemafx OWNER pelko; CREATE DATABASE wide OWNER pelko;");
    pg.psql(`SET ROLE pelko;
      CREATE TABLE customers (id int GENERATED ALWAYS AS IDENTITY PRIMARY KEY, name text NOT NULL DEFAULT 'anon', email varchar(80));
      CREATE UNIQUE INDEX customers_email ON customers (email);
      CREATE TABLE orders (id bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, customer_id int REFERENCES customers (id) ON DELETE CASCADE,
        parent_id bigint REFERENCES orders (id), qty int NOT NULL DEFAULT 1, price numeric(10,2), total numeric GENERATED ALWAYS AS (qty * price) STORED);
      CREATE TABLE lines (order_id bigint REFERENCES orders (id), line_no int, note text, PRIMARY KEY (order_id, line_no));
      CREATE INDEX lines_note ON lines (note);
      CREATE TABLE nine (${NINE.map((k) => `${k} int`).join(", ")}, extra text, PRIMARY KEY (${NINE.join(", ")}));
      CREATE TABLE t (id int PRIMARY KEY, a int);`, "schemafx");
    pg.psql(`SET ROLE pelko; CREATE SCHEMA s1; CREATE SCHEMA s2; DO $$ BEGIN
      FOR i IN 1..3 LOOP EXECUTE format('CREATE TABLE s1.t%s (id int)', i); END LOOP;
      FOR i IN 1..498 LOOP EXECUTE format('CREATE TABLE s2.t%s (id int)', i); END LOOP; END $$;`, "wide");
    my.sql("CREATE DATABASE schemafx; GRANT ALL ON schemafx.* TO 'pelko'@'%';");
    my.sql(`CREATE TABLE tree (id int AUTO_INCREMENT PRIMARY KEY, up int, FOREIGN KEY (up) REFERENCES tree (id));
      CREATE TABLE pair (a int, b int, PRIMARY KEY (a, b));
      CREATE TABLE defaults (id int PRIMARY KEY, s varchar(10) DEFAULT 'abc', q varchar(10) DEFAULT 'it''s', n varchar(10),
        t varchar(10) DEFAULT 'NULL', ts timestamp NOT NULL DEFAULT current_timestamp() ON UPDATE current_timestamp(),
        ts3 datetime(3) DEFAULT current_timestamp(3), u char(36) DEFAULT uuid(), num int NOT NULL DEFAULT 7, g int AS (num + 1) VIRTUAL,
        a int, b int, FOREIGN KEY (a, b) REFERENCES pair (a, b) ON DELETE CASCADE);`, "schemafx");
    fxLite = path.join(work, "fx.db");
    execFileSync("sqlite3", [fxLite], { input: `CREATE TABLE parent (a int, b int, PRIMARY KEY (a, b));
      CREATE TABLE solo (id INTEGER PRIMARY KEY, name TEXT DEFAULT 'x');
      CREATE TABLE child (id INTEGER PRIMARY KEY, sid INTEGER REFERENCES solo, px int REFERENCES parent, pa int, pb int,
        g int GENERATED ALWAYS AS (id * 2) STORED, FOREIGN KEY (pa, pb) REFERENCES parent (a, b) ON DELETE CASCADE);` });
    chmodSync(fxLite, 0o666);
  });

  test("the fixture schemas come out of each server with their keys, indexes and markers", async () => {
    await withConnections([pgFx(), myFx(), liteFx()], { pgfx: pg.password, myfx: my.password });
    const p = await capture("pgfx");
    assert.ok(p.snapshot, JSON.stringify(p.error));
    assert.deepEqual(p.snapshot.schemas.map((s) => s.name), ["public"]);
    const orders = tableOf(p.snapshot, "public", "orders");
    assert.deepEqual(orders.columns.map((c) => [c.name, c.generation]),
      [["customer_id", ""], ["id", "d"], ["parent_id", ""], ["price", ""], ["qty", ""], ["total", "s"]]);
    assert.equal(orders.columns.find((c) => c.name === "total").generationExpression, "((qty)::numeric * price)");
    assert.deepEqual(orders.foreignKeys.map((k) => [k.name, k.targetTable, k.targetColumns, k.onDelete]),
      [["orders_customer_id_fkey", "customers", ["id"], "c"], ["orders_parent_id_fkey", "orders", ["id"], "a"]]);
    assert.equal(tableOf(p.snapshot, "public", "customers").columns.find((c) => c.name === "id").generation, "a");
    assert.deepEqual(tableOf(p.snapshot, "public", "lines").primaryKey.map((k) => k.columns), [["order_id", "line_no"]]);
    assert.deepEqual(tableOf(p.snapshot, "public", "customers").indexes.map((i) => [i.name, i.unique]), [["customers_email", true], ["customers_pkey", true]]);

    // MariaDB: each default as its SHOW CREATE TABLE gives it, in MySQL's form.
    const m = await capture("myfx");
    assert.ok(m.snapshot, JSON.stringify(m.error));
    const defaults = tableOf(m.snapshot, "schemafx", "defaults");
    const created = my.sql("SHOW CREATE TABLE defaults", "schemafx").split(/\\n|\n/);
    const mysqlForm = (d) => {
      if (d === undefined || d === "NULL") return null;
      if (d.startsWith("'")) return d.slice(1, -1).replace(/''/g, "'");
      const stamp = /^current_timestamp\((\d*)\)$/.exec(d);
      return stamp ? `CURRENT_TIMESTAMP${stamp[1] ? `(${stamp[1]})` : ""}` : d;
    };
    for (const c of defaults.columns) {
      const line = created.find((l) => l.trim().startsWith(`\`${c.name}\``));
      const declared = /DEFAULT ('(?:[^']|'')*'|[^ ,]+)/.exec(line)?.[1];
      assert.equal(c.default, mysqlForm(declared), `${c.name}: ${line}`);
    }
    const byName = Object.fromEntries(defaults.columns.map((c) => [c.name, [c.default, c.generation]]));
    assert.deepEqual([byName.s, byName.q, byName.n, byName.t, byName.ts, byName.ts3, byName.u, byName.num, byName.g], [
      ["abc", ""], ["it's", ""], [null, ""], ["NULL", ""], ["CURRENT_TIMESTAMP", "DEFAULT_GENERATED on update CURRENT_TIMESTAMP"],
      ["CURRENT_TIMESTAMP(3)", "DEFAULT_GENERATED"], ["uuid()", "DEFAULT_GENERATED"], ["7", ""], [null, "VIRTUAL GENERATED"]]);
    assert.deepEqual(defaults.foreignKeys.map((k) => [k.columns, k.targetTable, k.targetColumns, k.onDelete]), [[["a", "b"], "pair", ["a", "b"], "CASCADE"]]);
    assert.deepEqual(tableOf(m.snapshot, "schemafx", "tree").foreignKeys.map((k) => [k.targetTable, k.targetColumns]), [["tree", ["id"]]]);
    assert.equal(defaults.indexes, null);

    // SQLite: an implicit reference resolved to the parent's key, or warned about.
    const l = await capture("litefx");
    assert.ok(l.snapshot, JSON.stringify(l.error));
    const child = tableOf(l.snapshot, "main", "child");
    assert.deepEqual(child.foreignKeys.map((k) => [k.columns, k.targetTable, k.targetColumns, k.onDelete]),
      [[["pa", "pb"], "parent", ["a", "b"], "CASCADE"], [["px"], "parent", [""], "NO ACTION"], [["sid"], "solo", ["id"], "NO ACTION"]]);
    assert.ok(l.snapshot.warnings.includes(`main.child: ${child.foreignKeys[1].name} references an unresolved implicit primary key.`), l.snapshot.warnings.join("\n"));
    assert.equal(child.columns.find((c) => c.name === "g").generation, "3");
    assert.deepEqual(tableOf(l.snapshot, "main", "parent").primaryKey, [{ name: "PRIMARY KEY", columns: ["a", "b"], definition: null }]);
  });

  // Three tables and then 498: the first schema is read whole, the second
  // refused at its table list. (The 300 and 201 split of the unit test would
  // be some 900 client runs here.)
  test("501 tables across two schemas stop at the second schema's table list, before any of its column queries", async () => {
    await withConnections([pgConn({ id: "pgwide", database: "wide" })], { pgwide: pg.password });
    const r = await capture("pgwide");
    assert.equal(r.error, "Schema exceeds 500 tables; snapshot discarded.");
    const second = r.log.findIndex((sql) => sql.includes("table_schema = 's2'"));
    assert.equal(second, r.log.length - 1);
    assert.equal(r.log.filter((sql) => sql.includes("n.nspname = 's1'") && sql.includes("pg_attrdef")).length, 3);
    assert.equal(r.log.some((sql) => sql.includes("n.nspname = 's2'")), false);
  });

  test("Schema diff: the same database twice, a renamed column, and a MySQL After against it", async () => {
    await withConnections([pgFx(), myFx()], { pgfx: pg.password, myfx: my.password });
    await (await find("[data-connection-id=pgfx]")).click();
    await (await button("Schema diff")).click();
    const status = async (side) => {
      const failed = await app.driver.executeScript("return document.querySelector('.db-compare [role=alert]')?.textContent ?? null;");
      assert.equal(failed, null);
      return text(`[data-side=${side}] .db-compare-status`);
    };
    await (await button("Capture before")).click();
    await until(async () => (await status("before")).startsWith("pgfx · "), { timeout: 60000 });
    await (await button("Capture after")).click();
    await until(async () => (await status("after")).startsWith("pgfx · "), { timeout: 60000 });
    assert.equal(await text(".db-diff-status"), "0 added, 0 removed, 0 changed tables.");
    assert.ok((await reviewSql()).endsWith("\n-- No changes in compared metadata.\n"));

    pg.psql("ALTER TABLE t RENAME COLUMN a TO b;", "schemafx");
    await (await button("Capture after")).click();
    const renamed = await until(async () => { const s = await reviewSql(); return s?.includes("DROP COLUMN") ? s : null; }, { timeout: 60000 });
    assert.ok(renamed.includes('ALTER TABLE "public"."t" DROP COLUMN "a";'), renamed);
    assert.ok(renamed.includes('ALTER TABLE "public"."t" ADD COLUMN "b" integer;'), renamed);
    assert.equal(await text(".db-diff-status"), "0 added, 0 removed, 1 changed tables.");

    await fill(await find("select[aria-label='After connection']"), "myfx");
    await (await button("Capture after")).click();
    await until(async () => (await status("after")).startsWith("myfx · "), { timeout: 60000 });
    const cross = await reviewSql();
    assert.deepEqual(cross.split("\n").slice(5), ["-- Migration SQL is available only for PostgreSQL-to-PostgreSQL comparisons.", ""]);
    const limits = await app.driver.executeScript("return [...document.querySelectorAll('.db-compare details li')].map((li) => li.textContent);");
    assert.ok(limits.includes("Cross-dialect comparison is textual; types and defaults are not translated. Migration SQL is unavailable."));
  });

  test("Schema overview: the list, the ER diagram read back, highlight, and a failed refresh keeps the overview", async () => {
    await withConnections([pgFx()], { pgfx: pg.password });
    await (await find("[data-connection-id=pgfx]")).click();
    await (await button("Schema overview")).click();
    await (await button("Load schema overview")).click();
    await until(async () => /^5 tables · /.test(await text(".db-overview-status")), { timeout: 60000 });
    assert.equal(await text(".db-overview-schema h4"), "public (5 tables)");
    await (await button("ER diagram")).click();
    const nine = await app.driver.executeScript(`
      const g = document.querySelector('g[aria-label="Table public.nine, 10 columns"]');
      return g && { h: g.querySelector('rect.db-er-box').getAttribute('height'), text: g.textContent };`);
    assert.equal(Number(nine.h), 28 + 9 * 18 + 10);
    assert.ok(nine.text.includes("+1 more key column") && !nine.text.includes("columns"), nine.text);
    const self = await app.driver.executeScript("return document.querySelector('.db-er-self path')?.getAttribute('d');");
    assert.match(self, / C /);
    // A table without relationships dims every other table.
    await app.driver.executeScript(`document.querySelector('g[aria-label="Table public.nine, 10 columns"]').dispatchEvent(new MouseEvent('click', { bubbles: true }));`);
    await until(() => app.driver.executeScript("return document.querySelectorAll('g.db-er-node.db-er-dim').length === 4;"));
    assert.equal(await text(".db-er-selection span"), "public.nine · 10 columns · 0 relationship(s)");
    await (await button("View in table list")).click();
    await until(async () => (await app.driver.executeScript("return document.querySelectorAll('.db-overview-list details').length;")) === 1);

    pg.psql("ALTER ROLE pelko NOLOGIN;");
    try {
      await (await button("Refresh overview")).click();
      const alert = await until(async () => { const t = await app.driver.executeScript("return document.querySelector('.db-overview [role=alert]')?.textContent ?? '';"); return t || null; }, { timeout: 60000 });
      assert.match(alert, /Previous overview retained\.$/);
      assert.match(await text(".db-overview-status"), /^5 tables · /);
    } finally {
      pg.psql("ALTER ROLE pelko LOGIN;");
    }
  });
});

describe("data comparison, migration rehearsal and migrate / sync", () => {
  const text = (css) => app.driver.executeScript("return document.querySelector(arguments[0])?.textContent ?? null;", css);
  // Sets a field, list or text area the way typing or choosing would.
  const set = (label, value) => app.driver.executeScript(`
    const el = document.querySelector(arguments[0]);
    const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value").set.call(el, arguments[1]);
    el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));`, `[aria-label='${label}']`, value);
  const clones = () => pg.psql("SELECT count(*) FROM pg_database WHERE datname LIKE 'pelko_rehearsal_%'").trim();
  const chips = () => text(".db-cmp-chips");
  const cmpButton = (label) => button(label, "//div[@data-testid='data-comparison']");
  const alert = (scope) => text(`${scope} [role=alert]`);

  before(() => {
    pg.psql("ALTER ROLE pelko CREATEDB; CREATE DATABASE rh OWNER pelko; CREATE DATABASE rhfdw OWNER pelko;");
    pg.psql("SET ROLE pelko; DROP TABLE IF EXISTS cmp; CREATE TABLE cmp (id int PRIMARY KEY, v text); INSERT INTO cmp VALUES (1, '007'), (2, 'x');", "pelko");
    pg.psql("SET ROLE pelko; CREATE TABLE t (id int PRIMARY KEY);", "rh");
    pg.psql("CREATE EXTENSION postgres_fdw; CREATE SERVER elsewhere FOREIGN DATA WRAPPER postgres_fdw; CREATE FOREIGN TABLE far (id int) SERVER elsewhere;", "rhfdw");
    my.sql("CREATE TABLE cmp (id int PRIMARY KEY, v text); INSERT INTO cmp VALUES (1, '7'), (3, 'y');");
    pg.psql("CREATE DATABASE msrc OWNER pelko; CREATE DATABASE mdst OWNER pelko;");
    pg.psql("SET ROLE pelko; CREATE TABLE items (id int PRIMARY KEY, name text NOT NULL); INSERT INTO items VALUES (1, 'a'), (2, 'b'), (3, 'c');", "msrc");
    pg.psql("SET ROLE pelko; CREATE TABLE old (id int PRIMARY KEY);", "mdst");
    // The copy worker needs Debian's python3, which has the database drivers.
    unlinkSync(path.join(bin, "python3"));
    symlinkSync("/usr/bin/python3", path.join(bin, "python3"));
  });

  test("Compare data: keyed on id a numeric coincidence is the same row; off, changed; a table of each engine in its own dialect", async () => {
    await withConnections([pgConn(), myConn(), myConn({ id: "nopw", name: "my-nopw", hasStoredPassword: false })], { pg: pg.password, my: my.password });
    await (await find("[data-connection-id=pg]")).click();
    await (await button("Compare data")).click();
    await find("[data-testid=data-comparison]");
    await set("Right connection", "my");
    // Refused before either side runs.
    await set("Comparison query", "DELETE FROM cmp");
    await (await cmpButton("Run comparison")).click();
    assert.match(await until(() => alert(".db-data-compare")), /^Refused: comparison is read-only/);
    assert.equal(my.sql("SELECT count(*) FROM cmp").split("\n")[1], "2");

    await set("Comparison query", "SELECT id, v FROM cmp ORDER BY id");
    await set("Key column(s)", "id");
    await (await cmpButton("Run comparison")).click();
    assert.equal(await until(chips, { timeout: 60000 }), "0 changed 1 only left 1 only right 1 same Aligned by key: id · 2 compared columns");
    const warnings = await app.driver.executeScript("return [...document.querySelectorAll('.db-cmp-warnings li')].map((l) => l.textContent);");
    assert.ok(warnings.some((w) => w.startsWith(" 1 cell matched only after numeric normalization")), JSON.stringify(warnings));
    const cells = () => app.driver.executeScript("return [...document.querySelectorAll('.db-cmp-grid tbody tr')].map((r) => [...r.cells].map((c) => c.textContent));");
    assert.deepEqual(await cells(), [["=", "1", "007 ≈ 7"], ["◀", "2", "x"], ["▶", "3", "y"]]);
    // The switch re-aligns the fetched rows without a new run.
    await (await app.driver.findElement(By.xpath("//label[normalize-space()='Numeric-aware (1 = 1.0)']/input"))).click();
    await until(async () => (await chips())?.startsWith("1 changed 1 only left 1 only right 0 same"));
    assert.deepEqual((await cells())[0], ["≠", "1", "007 → 7"]);

    // Table mode: each side's query in its own quoting and default schema.
    await (await cmpButton("Table")).click();
    await set("Table", "cmp");
    assert.deepEqual(await app.driver.executeScript("return [...document.querySelectorAll('.db-cmp-sql')].map((c) => c.textContent);"),
      ['SELECT * FROM "public"."cmp" ORDER BY "id" LIMIT 5001;', "SELECT * FROM `cmp` ORDER BY `id` LIMIT 5001;"]);
    await set("Key column(s)", "");
    await (await cmpButton("Detect primary key")).click();
    assert.equal(await until(() => text(".db-cmp-detection")), "Primary key: id (from pg).");
    await (await cmpButton("Run comparison")).click();
    await until(async () => (await chips())?.startsWith("1 changed 1 only left 1 only right 0 same Aligned by primary key (id)"), { timeout: 60000 });

    // Saved under a name; saving again asks, and declined changes nothing.
    await set("Name this comparison", "cmp check");
    await (await cmpButton("Save")).click();
    await until(async () => (await text(".db-cmp-saved-message")) === 'Saved "cmp check".');
    const saved = () => app.driver.executeScript("return JSON.parse(localStorage.getItem('pelko.dbExplorer.comparisons.v1'));");
    const first = await saved();
    assert.deepEqual(first.map((c) => [c.name, c.sql, c.keyColumns, c.keyMode]), [["cmp check", 'SELECT * FROM "public"."cmp" ORDER BY "id" LIMIT 5001;', ["id"], "primary-key"]]);
    await (await cmpButton("Save")).click();
    await answerDialog("Overwrite comparison", ["Escape"]);
    await until(() => { try { sh("xdotool", ["search", "--onlyvisible", "--name", "^Overwrite comparison$"]); return false; } catch { return true; } });
    assert.equal(await text(".db-cmp-saved-message"), 'Saved "cmp check".');
    assert.deepEqual(await saved(), first);

    // A side that fails says which connection it was.
    await (await cmpButton("Query")).click();
    await set("Comparison query", "SELECT id, v FROM cmp");
    await set("Right connection", "nopw");
    await (await cmpButton("Run comparison")).click();
    assert.match(await until(() => alert(".db-data-compare"), { timeout: 60000 }), /^my-nopw: Authentication failed: /);
  });

  async function openRehearsal(database) {
    await withConnections([pgConn({ id: "rh", name: "rh", database })], { rh: pg.password });
    await (await find("[data-connection-id=rh]")).click();
    await (await button("Schema diff")).click();
    await find("[data-testid=rehearsal]");
  }
  const result = () => until(() => text(".db-rehearsal-state"), { timeout: 120000 });

  test("Rehearsal of pasted SQL: succeeded, the column in its diff, no clone left; refusals run nothing", async () => {
    await openRehearsal("rh");
    await set("Migration SQL", "CREATE ROLE x");
    await (await button("Run rehearsal")).click();
    assert.equal(await until(() => alert(".db-rehearsal")), "Use database-local SQL only: psql commands and database/role/tablespace/system operations are unsupported.");
    await set("Migration SQL", "ALTER TABLE t ADD COLUMN database_id int");
    await (await button("Run rehearsal")).click();
    assert.match(await result(), /^Rehearsal succeeded · rh · pelko_rehearsal_[0-9a-f]{32}$/);
    assert.equal(await text(".db-rehearsal-cleanup"), "Disposable database dropped; removal verified.");
    const diff = await text(".db-rehearsal-result [data-testid=schema-diff]");
    assert.ok(diff.includes("Changed table public.t") && diff.includes("Added database_id: integer"), diff);
    assert.equal(clones(), "0");
    assert.equal(pg.psql("SELECT count(*) FROM information_schema.columns WHERE table_name = 't' AND column_name = 'database_id'", "rh").trim(), "0");
  });

  test("Rehearsal of a command that fails half-way shows its partial change and drops the clone; a source with a foreign table is refused first", async () => {
    const migration = path.join(work, "migration.sql");
    writeFileSync(migration, "CREATE TABLE extra (id int);\nALTER TABLE nosuch ADD COLUMN x int;\n");
    chmodSync(migration, 0o644);
    await openRehearsal("rh");
    await set("Input", "command");
    await set("Repository directory on the connection host", work);
    await set("Command argv (JSON array)", JSON.stringify(["psql", "-X", "-v", "ON_ERROR_STOP=1", "-d", "{databaseUrl}", "-f", migration]));
    const trust = await app.driver.findElement(By.xpath("//label[starts-with(normalize-space(),'I reviewed and trust')]/input"));
    await trust.click();
    await (await button("Run rehearsal")).click();
    assert.match(await result(), /^Rehearsal failed · rh · /);
    const errors = await app.driver.executeScript("return [...document.querySelectorAll('.db-rehearsal-errors li')].map((l) => l.textContent);");
    assert.equal(errors.length, 1);
    assert.match(errors[0], /^apply: .*relation "nosuch" does not exist/);
    assert.ok((await text(".db-rehearsal-result")).includes("Changes below include partial changes left by the failed migration before cleanup."));
    assert.ok((await text(".db-rehearsal-result [data-testid=schema-diff]")).includes("Added table public.extra"));
    assert.equal(await text(".db-rehearsal-cleanup"), "Disposable database dropped; removal verified.");
    // A finished run clears the trust box.
    assert.equal(await trust.isSelected(), false);
    assert.equal(clones(), "0");

    await openRehearsal("rhfdw");
    await set("Migration SQL", "ALTER TABLE t ADD COLUMN y int");
    await (await button("Run rehearsal")).click();
    assert.match(await result(), /^Rehearsal failed · rh · /);
    assert.equal(await text(".db-rehearsal-cleanup"), "Stopped before database creation.");
    assert.match(await text(".db-rehearsal-errors"), /^capture: Rehearsal refused: the source database has foreign tables or foreign servers/);
    assert.equal(clones(), "0");
  });

  test("Migrate PostgreSQL → PostgreSQL: the preview withholds the drop, a dry run writes nothing, Apply creates the table and its rows", async () => {
    await withConnections([pgConn({ id: "msrc", name: "msrc", database: "msrc" }), pgConn({ id: "mdst", name: "mdst", database: "mdst" })],
      { msrc: pg.password, mdst: pg.password });
    await (await find("[data-connection-id=msrc]")).click();
    await (await button("Migrate / sync")).click();
    await find("[data-testid=migrate]");
    const mig = (label) => button(label, "//div[@data-testid='migrate']");
    await (await mig("Preview (no writes)")).click();
    await until(() => app.driver.executeScript("return !!document.querySelector('[data-testid=migrate-preview]') || !!document.querySelector('.db-migrate [role=alert]');"), { timeout: 120000 });
    assert.equal(await alert(".db-migrate"), null);
    const additive = await text(".db-migrate-statements pre");
    assert.match(additive, /CREATE TABLE "public"\."items"/);
    assert.equal(await text(".db-migrate-withheld"), "1 destructive statement withheld (enable the danger checkbox to include drops).");
    const tables = (db) => pg.psql("SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables WHERE schemaname = 'public'", db).trim();

    await (await mig("Run dry run")).click();
    await until(async () => (await text(".db-migrate-run h5")) === "Dry run complete", { timeout: 120000 });
    const statuses = await app.driver.executeScript("return [...document.querySelectorAll('.db-migrate-results li')].map((l) => l.dataset.status);");
    assert.ok(statuses.length > 0 && statuses.every((s) => s === "planned"), JSON.stringify(statuses));
    assert.equal(tables("mdst"), "old");

    await (await mig("Apply for real…")).click();
    const dialog = await find(".danger-confirm");
    const said = await dialog.getText();
    assert.ok(said.includes("Caution") && said.includes("This writes data/schema to mdst."), said);
    assert.ok(said.includes("• Append data into 1 target table.") && !said.includes("DESTRUCTIVE"), said);
    await (await button("Run anyway", "//div[contains(@class,'danger-confirm')]")).click();
    await until(async () => (await text(".db-migrate-run h5")) === "Apply complete", { timeout: 120000 });
    assert.equal(tables("mdst"), "items,old");
    assert.equal(pg.psql("SELECT string_agg(id || name, ',' ORDER BY id) FROM items", "mdst").trim(), "1a,2b,3c");
    assert.match(await text(".db-migrate-rollup"), /^1 ok · 0 skipped · 0 failed · 1\/1 objects · 3 rows$/);
    // The source was only read.
    assert.equal(tables("msrc"), "items");
  });

  test("Migrate PostgreSQL → MariaDB: one table translated, created by this run and loaded", async () => {
    await withConnections([pgConn({ id: "msrc", name: "msrc", database: "msrc" }), myConn({ id: "mytgt", name: "mytgt" })],
      { msrc: pg.password, mytgt: my.password });
    await (await find("[data-connection-id=msrc]")).click();
    await (await button("Migrate / sync")).click();
    const mig = (label) => button(label, "//div[@data-testid='migrate']");
    await (await mig("One table")).click();
    await set("Table", "items");
    await (await mig("Preview (no writes)")).click();
    await until(() => app.driver.executeScript("return !!document.querySelector('[data-testid=migrate-preview]') || !!document.querySelector('.db-migrate [role=alert]');"), { timeout: 120000 });
    assert.equal(await alert(".db-migrate"), null);
    assert.match(await text(".db-migrate-statements pre"), /^CREATE TABLE `pelko`\.`items`/);
    assert.equal(await (await mig("Replace (TRUNCATE target)")).isEnabled(), false);
    await (await mig("Apply for real…")).click();
    const said = await (await find(".danger-confirm")).getText();
    assert.ok(said.includes("Cross-engine: Postgres → MySQL (types are translated; review the lossy/unsupported list above)."), said);
    await (await button("Run anyway", "//div[contains(@class,'danger-confirm')]")).click();
    await until(async () => (await text(".db-migrate-run h5")) === "Apply complete", { timeout: 120000 });
    assert.match(await text(".db-migrate-rollup"), /^1 ok · 0 skipped · 0 failed · 1\/1 objects · 3 rows$/, await text(".db-migrate-run"));
    assert.equal(my.sql("SELECT GROUP_CONCAT(CONCAT(id, name) ORDER BY id) FROM items").split("\n")[1], "1a,2b,3c");
  });
});


describe("data copy through the copy workers", () => {
  const ROWS = 3000;
  const copyVia = async (source, target, scope, mode, options = {}) => {
    await app.driver.manage().setTimeouts({ script: 300000 });
    return app.driver.executeAsyncScript(
      "const done = arguments[arguments.length - 1]; window.pelkoDatabase.copy(...arguments[0]).then(done, (e) => done({ error: String(e) }));",
      [source, target, scope, mode, options]);
  };
  const sum = (db) => pg.psql("SELECT count(*) || ':' || md5(string_agg(t::text, ',' ORDER BY id)) FROM t", db).trim();

  before(() => {
    pg.psql("CREATE DATABASE cp1 OWNER pelko; CREATE DATABASE cp2 OWNER pelko;");
    const ddl = "CREATE TABLE t (id int PRIMARY KEY, body text, data bytea, at timestamptz);";
    // About 6 MiB of rows: a batch fills most of a frame both ways.
    pg.psql(`SET ROLE pelko; ${ddl} INSERT INTO t SELECT i, repeat(md5(i::text), 60) || ' ü ''"\\', decode(md5(i::text), 'hex'), now() FROM generate_series(1, ${ROWS}) i;`, "cp1");
    pg.psql(`SET ROLE pelko; ${ddl}`, "cp2");
    // Debian's python3 sees Debian's drivers; an earlier one on PATH may not.
    unlinkSync(path.join(bin, "python3"));
    symlinkSync("/usr/bin/python3", path.join(bin, "python3"));
  });

  test("PostgreSQL to PostgreSQL through the program's command execution, locally and over SSH", async () => {
    const list = [pgConn({ id: "cpa", name: "cpa", database: "cp1" }), pgConn({ id: "cpb", name: "cpb", database: "cp2" })];
    if (remote()) list.push(pgConn({ id: "cpr", name: "cpr", database: "cp2", location: { kind: "ssh", hostId: "fx" } }));
    await withConnections(list, { cpa: pg.password, cpb: pg.password, cpr: pg.password });
    const scope = { kind: "table", schema: "public", table: "t" };
    const local = await copyVia("cpa", "cpb", scope, "append", { batchRows: 2000 });
    assert.deepEqual(local.results, [{ object: '"public"."t"', status: "ok", rowsCopied: ROWS }], JSON.stringify(local));
    assert.equal(sum("cp2"), sum("cp1"));
    // The same database under its own name again is refused by identity.
    const same = await copyVia("cpb", "cpb", scope, "append");
    assert.equal(same.error, "Source and target must be different databases, not aliases of the same database.");
    if (!remote()) return;
    const ssh = await copyVia("cpa", "cpr", scope, "replace", { batchRows: 2000 });
    assert.deepEqual(ssh.results, [{ object: '"public"."t"', status: "ok", rowsCopied: ROWS }], JSON.stringify(ssh));
    assert.equal(sum("cp2"), sum("cp1"));
  });
});

// Database servers of a test's own, on loopback: a PostgreSQL 15 cluster
// (initdb refuses root, so it runs as an unprivileged user) and a MariaDB
// 10.11 server, each in a temporary folder on a free port with its own
// socket, with a login that needs a password (scram for PostgreSQL), or a
// PostgreSQL cluster that trusts every login and whose superuser has the
// name of the user running the tests (what a client with no user and no
// password reaches); and a Redis server. SQL that holds a password goes to
// the client's standard input, never its argv. `stop()` ends the server and
// removes its folder.
import { execFileSync, spawn } from "node:child_process";
import { chmodSync, chownSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createConnection } from "node:net";
import { tmpdir, userInfo } from "node:os";
import path from "node:path";
import { freePort } from "./driver.mjs";

const PG_BIN = "/usr/lib/postgresql/15/bin";

const idOf = (user) => ({
  uid: Number(execFileSync("id", ["-u", user], { encoding: "utf8" }).trim()),
  gid: Number(execFileSync("id", ["-g", user], { encoding: "utf8" }).trim()),
});

// Waits until `ready()` is true, checking every 100 ms, or fails with `what`.
async function waitReady(ready, what, limitMs = 60000) {
  const end = Date.now() + limitMs;
  while (!ready()) {
    if (Date.now() > end) throw new Error(`${what} did not become ready`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const succeeds = (cmd, args, options = {}) => {
  try {
    execFileSync(cmd, args, { stdio: "ignore", ...options });
    return true;
  } catch {
    return false;
  }
};

// A cluster whose superuser `postgres` and login `pelko` (owner of database
// `pelko`) both need `password` over TCP. `osUser`: who runs the server.
// `trust`: every login is let in without a password, and the superuser is
// named after the user running the tests.
export async function startPostgres({ osUser = "nobody", password = "pg-secret-Pass1", trust = false } = {}) {
  const superuser = trust ? userInfo().username : "postgres";
  const dir = mkdtempSync(path.join(tmpdir(), "pelko-pg-"));
  chmodSync(dir, 0o755);
  const { uid, gid } = idOf(osUser);
  const data = path.join(dir, "data");
  const sock = path.join(dir, "sock");
  mkdirSync(sock);
  const pwfile = path.join(dir, "pw");
  writeFileSync(pwfile, password + "\n", { mode: 0o600 });
  for (const p of [dir, sock, pwfile]) chownSync(p, uid, gid);
  const asUser = { uid, gid, env: { ...process.env, LC_ALL: "C", HOME: dir }, stdio: ["ignore", "ignore", "pipe"], cwd: dir };
  const port = await freePort();
  try {
    execFileSync(`${PG_BIN}/initdb`, ["-D", data, "-U", superuser, trust ? "--auth=trust" : "--auth=scram-sha-256", `--pwfile=${pwfile}`, "-E", "UTF8"], asUser);
    execFileSync(`${PG_BIN}/pg_ctl`, ["-D", data, "-l", path.join(dir, "log"), "-w", "-t", "60",
      "-o", `-p ${port} -k ${sock} -c listen_addresses=127.0.0.1`, "start"], asUser);
  } catch (e) {
    rmSync(dir, { recursive: true, force: true });
    throw new Error(`PostgreSQL did not start: ${e.stderr ?? e.message}`);
  }
  const env = { ...process.env, PGPASSFILE: "/dev/null", PGPASSWORD: password, LC_ALL: "C" };
  // Runs SQL as the superuser; the SQL comes on standard input.
  const psql = (sql, database = "postgres") =>
    execFileSync("psql", ["-X", "-q", "-v", "ON_ERROR_STOP=1", "-At", "-h", "127.0.0.1", "-p", String(port), "-U", superuser, "-d", database],
      { input: sql, env, encoding: "utf8" });
  await waitReady(() => succeeds("pg_isready", ["-q", "-h", "127.0.0.1", "-p", String(port)]), "PostgreSQL");
  const literal = `'${password.replace(/'/g, "''")}'`;
  psql(`CREATE ROLE pelko LOGIN PASSWORD ${literal}; CREATE DATABASE pelko OWNER pelko;`);
  return {
    host: "127.0.0.1",
    port,
    user: "pelko",
    database: "pelko",
    password,
    psql,
    async stop() {
      succeeds(`${PG_BIN}/pg_ctl`, ["-D", data, "-m", "fast", "-w", "stop"], asUser);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A MariaDB server with the login `pelko` (from anywhere) owning database
// `pelko`; root logs in through the socket only.
export async function startMariadb({ password = "my-secret-Pass1" } = {}) {
  const dir = mkdtempSync(path.join(tmpdir(), "pelko-maria-"));
  const data = path.join(dir, "data");
  const sock = path.join(dir, "sock");
  const port = await freePort();
  try {
    execFileSync("mariadb-install-db", ["--no-defaults", `--datadir=${data}`, "--user=root", "--auth-root-authentication-method=socket",
      "--skip-test-db"], { stdio: ["ignore", "ignore", "pipe"] });
  } catch (e) {
    rmSync(dir, { recursive: true, force: true });
    throw new Error(`mariadb-install-db failed: ${e.stderr ?? e.message}`);
  }
  const server = spawn("mariadbd", ["--no-defaults", `--datadir=${data}`, `--socket=${sock}`, `--port=${port}`, "--bind-address=127.0.0.1",
    `--pid-file=${path.join(dir, "pid")}`, "--user=root", "--skip-name-resolve", `--log-error=${path.join(dir, "err.log")}`],
    { stdio: "ignore" });
  let exited = false;
  server.once("exit", () => (exited = true));
  const client = (sql, args = []) =>
    execFileSync("mariadb", ["--no-defaults", `--socket=${sock}`, "-u", "root", "--batch", ...args], { input: sql, encoding: "utf8" });
  try {
    await waitReady(() => {
      if (exited) throw new Error("mariadbd ended early");
      return succeeds("mariadb", ["--no-defaults", `--socket=${sock}`, "-u", "root", "-e", "SELECT 1"]);
    }, "MariaDB");
  } catch (e) {
    server.kill("SIGKILL");
    rmSync(dir, { recursive: true, force: true });
    throw e;
  }
  const literal = `'${password.replace(/\\/g, "\\\\").replace(/'/g, "''")}'`;
  client(`CREATE USER 'pelko'@'%' IDENTIFIED BY ${literal}; CREATE DATABASE pelko; GRANT ALL ON pelko.* TO 'pelko'@'%';`);
  return {
    host: "127.0.0.1",
    port,
    user: "pelko",
    database: "pelko",
    password,
    // Runs SQL as root through the socket; the SQL comes on standard input.
    sql: (text, database = "pelko") => client(text, [database]),
    async stop() {
      if (!exited) {
        const gone = new Promise((r) => server.once("exit", r));
        server.kill("SIGTERM");
        await gone;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Debian's redis-server on 127.0.0.1 and a free port, keeping nothing on disk
// but in its own folder. Resolves {port, stop()}.
export async function startRedis() {
  const dir = mkdtempSync(path.join(tmpdir(), "pelko-redis-"));
  const port = await freePort();
  const server = spawn("redis-server", ["--port", String(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no", "--dir", dir],
    { stdio: "ignore" });
  let exited = false;
  server.once("exit", () => (exited = true));
  let ready = false;
  const ping = () => {
    const s = createConnection({ host: "127.0.0.1", port }, () => s.write("PING\r\n"));
    s.on("data", (d) => {
      if (String(d).startsWith("+PONG")) ready = true;
      s.destroy();
    });
    s.on("error", () => s.destroy());
  };
  try {
    await waitReady(() => {
      if (exited) throw new Error("redis-server ended early");
      if (!ready) ping();
      return ready;
    }, "Redis");
  } catch (e) {
    server.kill("SIGKILL");
    rmSync(dir, { recursive: true, force: true });
    throw e;
  }
  return {
    port,
    async stop() {
      if (!exited) {
        const gone = new Promise((r) => server.once("exit", r));
        server.kill("SIGTERM");
        await gone;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

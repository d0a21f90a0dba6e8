// The copy worker and the copies built on it against real servers of the
// test's own: PostgreSQL 15, MariaDB 10.11 (the mysql engine) and SQLite
// files, with Debian's python3 and its drivers first on PATH. The worker
// runs as a child process whose standard streams stand in for command
// execution's, so the script, the line protocol and the databases are the
// real ones.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { CommandHandle } from "../bridge/exec";
import type { DbConnection } from "./client";
import { COPY_DRIVER_SCRIPT, openCopySession, type CopySessionDeps } from "./copySession";
// @ts-expect-error: the servers' helper is plain JavaScript shared with the end-to-end tests.
import { startMariadb, startPostgres } from "../../../tests/e2e/db_support.mjs";

interface Pg {
  host: string;
  port: number;
  user: string;
  database: string;
  password: string;
  psql(sql: string, database?: string): string;
  stop(): Promise<void>;
}
interface My {
  host: string;
  port: number;
  user: string;
  database: string;
  password: string;
  sql(text: string, database?: string): string;
  stop(): Promise<void>;
}

// Debian's python3 sees Debian's psycopg and PyMySQL; another python3
// earlier on PATH may not.
const PATH = `/usr/bin:/bin:${process.env.PATH ?? ""}`;

let pg: Pg;
let my: My;
let work: string;

beforeAll(async () => {
  [pg, my] = await Promise.all([startPostgres(), startMariadb()]);
  work = mkdtempSync(path.join(tmpdir(), "pelko-copy-"));
}, 120000);

afterAll(async () => {
  await Promise.all([pg?.stop(), my?.stop()]);
  if (work) rmSync(work, { recursive: true, force: true });
}, 60000);

// Command execution's handle over a local child process.
function childRun(_location: unknown, argv: string[], options: { cwd: string }): CommandHandle {
  const child = spawn(argv[0], argv.slice(1), { cwd: options.cwd, env: { ...process.env, PATH }, stdio: ["pipe", "pipe", "pipe"] });
  child.stdin.on("error", () => {});
  const onExit = new Promise<{ code: number | null; signal: string | null }>((resolve, reject) => {
    child.once("error", reject);
    child.once("close", (code, signal) => resolve({ code, signal }));
  });
  return {
    execId: String(child.pid),
    onStdout: (l) => child.stdout.on("data", (b: Buffer) => l(new Uint8Array(b))),
    onStderr: (l) => child.stderr.on("data", (b: Buffer) => l(new Uint8Array(b))),
    onStdoutText: (l) => {
      child.stdout.setEncoding("utf8");
      child.stdout.on("data", (t: string) => l(t));
    },
    onStderrText: (l) => {
      child.stderr.setEncoding("utf8");
      child.stderr.on("data", (t: string) => l(t));
    },
    onExit,
    write: (text) =>
      new Promise<void>((resolve, reject) => {
        if (!child.stdin.writable) return reject(new Error("closed"));
        child.stdin.write(text, (e) => (e ? reject(e) : resolve()));
      }),
    cancel: () => void child.kill("SIGKILL"),
  };
}

const secretsOf = (passwords: Record<string, string>) => ({
  get: async (id: string) => passwords[id] ?? null,
  set: async () => {},
  delete: async () => {},
});

export function depsFor(passwords: Record<string, string>): CopySessionDeps {
  return { run: childRun as CopySessionDeps["run"], secrets: secretsOf(passwords) };
}

const local = { kind: "local" } as const;
const pgConn = (over: Partial<DbConnection> = {}): DbConnection => ({
  id: "pg", name: "pg", engine: "postgres", location: local, host: pg.host, port: pg.port, user: pg.user, database: pg.database,
  hasStoredPassword: true, ...over,
});
const myConn = (over: Partial<DbConnection> = {}): DbConnection => ({
  id: "my", name: "my", engine: "mysql", location: local, host: my.host, port: my.port, user: my.user, database: my.database,
  hasStoredPassword: true, ...over,
});
const liteConn = (file: string, over: Partial<DbConnection> = {}): DbConnection => ({
  id: `lite-${path.basename(file)}`, name: "lite", engine: "sqlite", location: local, filePath: file, ...over,
});
const passwords = () => ({ "db:pg": pg.password, "db:pg2": pg.password, "db:my": my.password, "db:my2": my.password });
const open = (c: DbConnection, writable = false, cross = false) => openCopySession(c, true, writable, cross, depsFor(passwords()));

// The worker driven from its standard input directly: every line written,
// then end of input; resolves with the answer lines and the exit status.
function driveWorker(lines: string[]): Promise<{ answers: { ok: boolean; value?: unknown; error?: string }[]; code: number | null }> {
  return new Promise((resolve, reject) => {
    const child = spawn("python3", ["-u", "-c", COPY_DRIVER_SCRIPT], { env: { ...process.env, PATH }, stdio: ["pipe", "pipe", "inherit"] });
    let out = "";
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (t: string) => (out += t));
    child.stdin.on("error", () => {});
    child.once("error", reject);
    child.once("close", (code) =>
      resolve({ answers: out.split("\n").filter((l) => l !== "").map((l) => JSON.parse(l)), code }),
    );
    for (const l of lines) child.stdin.write(l);
    child.stdin.end();
  });
}
const line = (o: unknown) => JSON.stringify(o) + "\n";
const openLine = (c: DbConnection, password: string | null, writable = false) =>
  line({ op: "open", connection: c, readOnly: true, writableTarget: writable, crossEngine: false, password });

const count = (table: string, db = "pelko") => Number(pg.psql(`SELECT count(*) FROM ${table}`, db).trim());

describe("the copy worker", () => {
  beforeAll(() => {
    pg.psql("CREATE DATABASE w1 OWNER pelko; CREATE DATABASE w2 OWNER pelko;");
    for (const db of ["w1", "w2"])
      pg.psql("SET ROLE pelko; CREATE TABLE t (id int PRIMARY KEY, name text, data bytea, at timestamptz, n numeric(12,3), f float8, ok boolean);", db);
    pg.psql(`SET ROLE pelko; INSERT INTO t SELECT i, 'n' || i || ' \\ '' x', '\\x00ff', '2024-01-02 03:04:05.123456+00', i * 1.5, i / 3.0, i % 2 = 0
      FROM generate_series(1, 25) i; CREATE TABLE huge (id int PRIMARY KEY, big text); INSERT INTO huge VALUES (1, repeat('x', 8400000));`, "w1");
  });

  test("identity as a plain role is the cluster's system identifier and the database", async () => {
    const s = await open(pgConn({ database: "w1" }));
    const id = (await s.request({ op: "identity" })) as string;
    await s.close();
    const system = pg.psql("SELECT system_identifier FROM pg_control_system()").trim();
    expect(id).toBe(JSON.stringify(["postgres", system, "w1"]).replace(/","/g, '", "'));
  });

  test("a request line of exactly 8 MiB is accepted and one byte more is refused, ending the worker", async () => {
    const c = liteConn(path.join(work, "frame.db"));
    execFileSync("sqlite3", [c.filePath!], { input: "CREATE TABLE t (x int);" });
    const padded = (size: number) => {
      const head = '{"op":"identity","pad":"';
      return head + "p".repeat(size - head.length - 3) + '"}\n';
    };
    expect(Buffer.byteLength(padded(8388608))).toBe(8388608);
    const fits = await driveWorker([openLine(c, null), padded(8388608), line({ op: "identity" })]);
    expect(fits.answers.map((a) => a.ok)).toEqual([true, true, true]);
    const over = await driveWorker([openLine(c, null), padded(8388609), line({ op: "identity" })]);
    expect(over.answers).toEqual([{ ok: true, value: null }, { ok: false, error: "Copy request exceeds 8 MiB" }]);
    expect(over.code).not.toBe(0);
  });

  test("inserts after beginWrite are rolled back at end of input", async () => {
    const src = await open(pgConn({ database: "w1" }));
    const source = (await src.request({ op: "identity" })) as string;
    await src.close();
    const target = pgConn({ database: "w2" });
    const object = { schema: "public", table: "t" };
    const columns = ["id", "name"];
    const result = await driveWorker([
      openLine(target, pg.password, true),
      line({ op: "validate", object, mode: "append" }),
      line({ op: "beginWrite", object, columns, mode: "append", sourceIdentity: source }),
      line({ op: "insert", rows: [[{ type: "int", value: "1" }, "a"], [{ type: "int", value: "2" }, "b"]] }),
    ]);
    expect(result.answers.map((a) => a.ok)).toEqual([true, true, true, true]);
    expect(result.answers[3].value).toBe(2);
    expect(count("t", "w2")).toBe(0);
  });

  test("the same database under two host names is refused at beginWrite", async () => {
    const a = await open(pgConn({ database: "w2" }));
    const b = await open(pgConn({ id: "pg2", host: "localhost", database: "w2" }), true);
    const object = { schema: "public", table: "t" };
    await b.request({ op: "validate", object, mode: "append" });
    await expect(
      b.request({ op: "beginWrite", object, columns: ["id"], mode: "append", sourceIdentity: await a.request({ op: "identity" }) }),
    ).rejects.toThrow("Write requires distinct source and validated target");
    await expect(b.request({ op: "identity" })).rejects.toThrow("Write requires distinct source and validated target");
    await a.close();
    await b.close();
  });

  test("values come back typed; PostgreSQL columns travel as text and bytea as bytes", async () => {
    const s = await open(pgConn({ database: "w1" }));
    const object = { schema: "public", table: "t" };
    const cols = (await s.request({ op: "validate", object, mode: "read" })) as { name: string; type: string }[];
    expect(cols.map((c) => c.type)).toEqual(["integer", "text", "bytea", "timestamp with time zone", "numeric(12,3)", "double precision", "boolean"]);
    await s.request({ op: "startRead", object, columns: cols.map((c) => c.name) });
    const first = (await s.request({ op: "fetch", batchRows: 2 })) as unknown[][];
    expect(first[0]).toEqual(["1", "n1 \\ ' x", { type: "bytes", value: "AP8=" }, "2024-01-02 03:04:05.123456+00", "1.500", "0.3333333333333333", "false"]);
    let total = first.length;
    for (;;) {
      const batch = (await s.request({ op: "fetch", batchRows: 10 })) as unknown[][];
      if (!batch.length) break;
      total += batch.length;
    }
    expect(total).toBe(25);
    await expect(s.request({ op: "metadata", sql: "SELECT 1", params: [] })).rejects.toThrow("Metadata allowed only during read-only preflight");
    await s.close();
  });

  test("bad input: the worker's texts, nothing written", async () => {
    const object = { schema: "public", table: "t" };
    const src = await open(pgConn({ database: "w1" }));
    const source = (await src.request({ op: "identity" })) as string;
    // A row past the frame budget.
    await src.request({ op: "validate", object: { schema: "public", table: "huge" }, mode: "read" });
    await src.request({ op: "startRead", object: { schema: "public", table: "huge" }, columns: ["id", "big"] });
    await expect(src.request({ op: "fetch", batchRows: 5 })).rejects.toThrow(
      "Single copy row exceeds the 8 MiB frame budget after JSON/base64 encoding; oversized cells cannot be copied (cell chunking is unsupported)",
    );
    await src.close();
    const cases: [string, (s: Awaited<ReturnType<typeof open>>) => Promise<unknown>, string][] = [
      ["a NaN", async (s) => {
        await s.request({ op: "validate", object, mode: "append" });
        await s.request({ op: "beginWrite", object, columns: ["id", "f"], mode: "append", sourceIdentity: source });
        return s.request({ op: "insert", rows: [[{ type: "int", value: "1" }, { type: "float", value: "nan" }]] });
      }, "Nonfinite floating point value"],
      ["a trigger gained after validate", async (s) => {
        await s.request({ op: "validate", object, mode: "append" });
        pg.psql("SET ROLE pelko; CREATE FUNCTION noop() RETURNS trigger LANGUAGE plpgsql AS 'BEGIN RETURN NEW; END'; CREATE TRIGGER tg BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION noop();", "w2");
        try {
          return await s.request({ op: "beginWrite", object, columns: ["id"], mode: "append", sourceIdentity: source });
        } finally {
          pg.psql("DROP TRIGGER tg ON t; DROP FUNCTION noop();", "w2");
        }
      }, "Target triggers are unsupported; their writes cannot be confined to this table"],
      ["a column gained after validate", async (s) => {
        await s.request({ op: "validate", object, mode: "append" });
        pg.psql("ALTER TABLE t ADD COLUMN extra int", "w2");
        try {
          return await s.request({ op: "beginWrite", object, columns: ["id"], mode: "append", sourceIdentity: source });
        } finally {
          pg.psql("ALTER TABLE t DROP COLUMN extra", "w2");
        }
      }, "Target schema changed before write; copy refused"],
      ["batchRows 0", async (s) => {
        await s.request({ op: "validate", object, mode: "read" });
        await s.request({ op: "startRead", object, columns: ["id", "name", "data", "at", "n", "f", "ok"] });
        return s.request({ op: "fetch", batchRows: 0 });
      }, "Invalid batch request"],
      ["a second open", (s) => s.request({ op: "open" }), "Unknown copy operation"],
    ];
    for (const [what, run, message] of cases) {
      const s = await open(pgConn({ database: "w2" }), true);
      await expect(run(s), what).rejects.toThrow(message);
      await s.close();
    }
    expect(count("t", "w2")).toBe(0);
  });

  test("MariaDB: identity from host, port and data folder; replace refused; values round-trip through PyMySQL", async () => {
    my.sql("CREATE DATABASE w1; CREATE DATABASE w2; GRANT ALL ON w1.* TO 'pelko'@'%'; GRANT ALL ON w2.* TO 'pelko'@'%';");
    for (const db of ["w1", "w2"])
      my.sql("CREATE TABLE t (id int PRIMARY KEY, s varchar(40), b blob, d datetime(6), j json, n decimal(10,2), z date) ENGINE=InnoDB;", db);
    my.sql("INSERT INTO t VALUES (1, 'it''s \\\\ a', x'00275c', '2024-01-02 03:04:05.5', '{\"a\": 1}', 12.50, '2024-02-03'), (2, NULL, NULL, NULL, NULL, NULL, NULL);", "w1");
    const src = await open(myConn({ database: "w1" }));
    const id = JSON.parse((await src.request({ op: "identity" })) as string);
    expect(id[0]).toBe("mysql");
    expect(id.at(-1)).toBe("w1");
    const object = { schema: "w1", table: "t" };
    const cols = (await src.request({ op: "validate", object, mode: "read" })) as { name: string }[];
    await src.request({ op: "startRead", object, columns: cols.map((c) => c.name) });
    const rows = (await src.request({ op: "fetch", batchRows: 10 })) as unknown[][];
    expect(rows[0]).toEqual([{ type: "int", value: "1" }, "it's \\ a", { type: "bytes", value: "ACdc" }, "2024-01-02 03:04:05.500000", '{"a": 1}', { type: "decimal", value: "12.50" }, "2024-02-03"]);
    const source = (await src.request({ op: "identity" })) as string;
    await src.close();
    const dst = await open(myConn({ database: "w2" }), true);
    await expect(dst.request({ op: "validate", object: { schema: "w2", table: "t" }, mode: "replace" })).rejects.toThrow(
      "MySQL replace refused: TRUNCATE implicitly commits",
    );
    await dst.close();
    const dst2 = await open(myConn({ database: "w2" }), true);
    await dst2.request({ op: "validate", object: { schema: "w2", table: "t" }, mode: "append" });
    await dst2.request({ op: "beginWrite", object: { schema: "w2", table: "t" }, columns: cols.map((c) => c.name), mode: "append", sourceIdentity: source });
    expect(await dst2.request({ op: "insert", rows })).toBe(2);
    await dst2.request({ op: "commit" });
    await dst2.close();
    expect(my.sql("SELECT s, hex(b), d, n FROM t ORDER BY id", "w2")).toBe(my.sql("SELECT s, hex(b), d, n FROM t ORDER BY id", "w1"));
  });

  test("SQLite replace of a table a foreign key references is refused", async () => {
    const file = path.join(work, "ref.db");
    execFileSync("sqlite3", [file], { input: "CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE c (pid int REFERENCES P(id)); INSERT INTO p VALUES (1);" });
    const s = await open(liteConn(file), true);
    await expect(s.request({ op: "validate", object: { schema: "main", table: "p" }, mode: "replace" })).rejects.toThrow(
      "SQLite replace refuses referenced tables (including cascading/self foreign keys)",
    );
    await s.close();
    expect(execFileSync("sqlite3", [file, "SELECT count(*) FROM p"], { encoding: "utf8" }).trim()).toBe("1");
  });
});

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

// A worker as the copy sees it, watched: its open request, when it first
// answered, and whether its run was ended.
interface Watched {
  open: { connection: DbConnection; writableTarget: boolean } | null;
  opened: Promise<void>;
  ended: boolean;
}

// Command execution whose every request passes `before` first.
function watchedRun(workers: Watched[], before: (message: { op: string }, worker: Watched) => Promise<void>): CopySessionDeps["run"] {
  return ((location: unknown, argv: string[], options: { cwd: string }) => {
    const handle = childRun(location, argv, options);
    let answered = () => {};
    const w: Watched = { open: null, opened: new Promise<void>((r) => (answered = r)), ended: false };
    workers.push(w);
    return {
      ...handle,
      onStdoutText: (l: (text: string) => void) => handle.onStdoutText((t) => (t.includes("\n") && answered(), l(t))),
      write: async (text: string) => {
        const message = JSON.parse(text);
        if (message.op === "open") w.open = message;
        await before(message, w);
        return handle.write(text);
      },
      cancel: () => ((w.ended = true), handle.cancel()),
    };
  }) as CopySessionDeps["run"];
}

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

describe("the copy worker", { timeout: 180000 }, () => {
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
    // The worker reads the next batch ahead while its caller inserts: with
    // batch sizes changing from request to request every row still comes
    // once, in order, and no answer holds more rows than it asked for.
    const ids = first.map((r) => Number(r[0]));
    for (const n of [10, 3, 1, 10, 10, 10, 10]) {
      const batch = (await s.request({ op: "fetch", batchRows: n })) as unknown[][];
      expect(batch.length).toBeLessThanOrEqual(n);
      if (!batch.length) break;
      ids.push(...batch.map((r) => Number(r[0])));
    }
    expect(ids).toEqual(Array.from({ length: 25 }, (_, i) => i + 1));
    expect(await s.request({ op: "fetch", batchRows: 10 })).toEqual([]);
    await expect(s.request({ op: "metadata", sql: "SELECT 1", params: [] })).rejects.toThrow("Metadata allowed only during read-only preflight");
    await s.close();
  });

  test("PostgreSQL rows wider than one server function call arrive whole, in column order", async () => {
    // 250 columns: text, with a bytea on each side of the first split and
    // NULLs at the ends.
    const kinds = Array.from({ length: 250 }, (_, i) => (i === 99 || i === 100 ? "bytea" : "text"));
    pg.psql(`SET ROLE pelko; CREATE TABLE wide (${kinds.map((k, i) => `c${i} ${k}`).join(", ")});
      INSERT INTO wide VALUES (${kinds.map((k, i) => (i === 0 || i === 249 ? "NULL" : k === "bytea" ? `'\\x0${i % 10}ff'` : `'v${i}'`)).join(", ")});`, "w1");
    const s = await open(pgConn({ database: "w1" }));
    const object = { schema: "public", table: "wide" };
    const cols = (await s.request({ op: "validate", object, mode: "read" })) as { name: string }[];
    await s.request({ op: "startRead", object, columns: cols.map((c) => c.name) });
    const rows = (await s.request({ op: "fetch", batchRows: 5 })) as unknown[][];
    expect(rows).toEqual([
      kinds.map((k, i) => (i === 0 || i === 249 ? null : k === "bytea" ? { type: "bytes", value: i === 99 ? "Cf8=" : "AP8=" } : `v${i}`)),
    ]);
    await s.close();
  });

  test("awkward PostgreSQL values arrive as their text forms, on ASCII answer lines", async () => {
    pg.psql(`SET ROLE pelko; CREATE TABLE odd (id int PRIMARY KEY, t text, b bytea, a text[], j jsonb);
      INSERT INTO odd VALUES (1, E'tab\\there "q" \\\\ nl\\n\\r\\x01\\x1f', '', '{"x,y",NULL}', '{"k": "\u00e9"}'),
        (2, E'\u00fc \u2603 \\U0001D11E \\x7f', NULL, NULL, NULL), (3, NULL, '\\x00ff', '{}', 'null');`, "w1");
    const object = { schema: "public", table: "odd" };
    const child = spawn("python3", ["-u", "-c", COPY_DRIVER_SCRIPT], { env: { ...process.env, PATH }, stdio: ["pipe", "pipe", "inherit"] });
    let out = "";
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (t: string) => (out += t));
    const closed = new Promise((r) => child.once("close", r));
    child.stdin.end([openLine(pgConn({ database: "w1" }), pg.password), line({ op: "validate", object, mode: "read" }),
      line({ op: "startRead", object, columns: ["id", "t", "b", "a", "j"] }), line({ op: "fetch", batchRows: 2 }), line({ op: "fetch", batchRows: 2 })].join(""));
    await closed;
    expect(/^[\x20-\x7e\n]*$/.test(out)).toBe(true);
    const answers = out.trim().split("\n").map((l) => JSON.parse(l));
    expect([...answers[3].value, ...answers[4].value]).toEqual([
      ["1", 'tab\there "q" \\ nl\n\r\x01\x1f', { type: "bytes", value: "" }, '{"x,y",NULL}', '{"k": "\u00e9"}'],
      ["2", "\u00fc \u2603 \u{1D11E} \x7f", null, null, null],
      ["3", null, { type: "bytes", value: "AP8=" }, "{}", "null"],
    ]);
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

describe("same-engine copy", { timeout: 180000 }, () => {
  const checksum = (db: string, table: string) => pg.psql(`SELECT count(*) || ':' || coalesce(md5(string_agg(t::text, ',' ORDER BY t::text)), '') FROM ${table} t`, db).trim();
  const conns = () => [
    pgConn({ id: "src", database: "c1" }),
    pgConn({ id: "dst", database: "c2" }),
    pgConn({ id: "alias", host: "localhost", database: "c1" }),
    pgConn({ id: "twin", name: "other name", database: "c2" }),
    myConn({ id: "msrc", database: "m1" }),
    myConn({ id: "mdst", database: "m2" }),
    liteConn(path.join(work, "s.db"), { id: "lsrc" }),
    liteConn(path.join(work, "d.db"), { id: "ldst" }),
  ];
  const deps = () => ({ connections: conns, session: depsFor({ ...passwords(), "db:src": pg.password, "db:dst": pg.password, "db:alias": pg.password, "db:twin": pg.password, "db:msrc": my.password, "db:mdst": my.password }) });
  let copy: typeof import("./dataCopy");

  beforeAll(async () => {
    copy = await import("./dataCopy");
    pg.psql("CREATE DATABASE c1 OWNER pelko; CREATE DATABASE c2 OWNER pelko;");
    const tables = `CREATE TABLE a (id int PRIMARY KEY, v text); CREATE TABLE b (id int PRIMARY KEY, v text);
      CREATE TABLE c (id int PRIMARY KEY, v text); CREATE TABLE d (id int PRIMARY KEY, v text);`;
    pg.psql(`SET ROLE pelko; ${tables} CREATE TABLE narrow (id int PRIMARY KEY, s varchar(40)); CREATE TABLE req (id int PRIMARY KEY);
      INSERT INTO a SELECT i, 'a' || i FROM generate_series(1, 30) i; INSERT INTO b SELECT i, 'b' || i FROM generate_series(1, 5) i;
      INSERT INTO c SELECT i, 'c' || i FROM generate_series(1, 50) i; INSERT INTO d VALUES (1, 'd');
      INSERT INTO narrow VALUES (1, 'x'); INSERT INTO req VALUES (1);`, "c1");
    pg.psql(`SET ROLE pelko; ${tables} CREATE TABLE narrow (id int PRIMARY KEY, s varchar(50));
      CREATE TABLE req (id int PRIMARY KEY, must int NOT NULL, made timestamptz NOT NULL DEFAULT now()); INSERT INTO d VALUES (7, 'kept');`, "c2");
  });

  test("aliases and the same cluster under another host name are refused", async () => {
    expect(() => copy.assertSameEngineCopyPair(conns()[1], conns()[3])).toThrow(copy.ALIASED_DATABASES);
    await expect(copy.planDataCopy("src", "alias", { kind: "database" }, deps())).rejects.toThrow(copy.SAME_IDENTITY);
  });

  test("the plan lists the scope's tables with estimates and the warnings", async () => {
    pg.psql("ANALYZE", "c1");
    const plan = await copy.planDataCopy("src", "dst", { kind: "schema", schema: "public" }, deps());
    expect(plan.objects.map((o) => [o.table, o.estRows])).toEqual([["a", 30], ["b", 5], ["c", 50], ["d", 1], ["narrow", 1], ["req", 1]]);
    expect(plan.totalEstRows).toBe(88);
    expect(plan.warnings).toEqual(expect.arrayContaining(copy.COPY_WARNINGS));
    await expect(copy.planDataCopy("src", "dst", { kind: "table", table: "nope" }, deps())).rejects.toThrow(
      "Source table is missing or ambiguous; specify its schema.",
    );
  });

  test("type mismatch, a required column without default, a dry run and bad options leave the target unchanged", async () => {
    const objects = ["narrow", "req", "a"].map((table) => ({ schema: "public", table, estRows: null }));
    const plan = { objects, totalEstRows: null, warnings: [] };
    const before = ["narrow", "req", "a"].map((t) => checksum("c2", t));
    const results = await copy.executeDataCopy("src", "dst", plan, "append", { dryRun: false }, deps());
    expect(results.slice(0, 2)).toEqual([
      { object: '"public"."narrow"', status: "failed", rowsCopied: 0, error: "Column type mismatch for s: character varying(40) / character varying(50)." },
      { object: '"public"."req"', status: "failed", rowsCopied: 0, error: "Required target column must has no source or default." },
    ]);
    expect(results[2].status).toBe("ok");
    pg.psql("TRUNCATE a", "c2");
    // A table only the source has yet (a migration's schema step would create it).
    pg.psql("SET ROLE pelko; CREATE TABLE only_src (id int PRIMARY KEY)", "c1");
    const withNew = { ...plan, objects: [...objects, { schema: "public", table: "only_src", estRows: null }] };
    const dry = await copy.executeDataCopy("src", "dst", withNew, "replace", { dryRun: true }, deps());
    pg.psql("DROP TABLE only_src", "c1");
    expect(dry.map((r) => [r.status, r.error])).toEqual([["failed", results[0].error], ["failed", results[1].error], ["skipped", undefined], ["skipped", copy.TARGET_NOT_YET]]);
    expect(["narrow", "req", "a"].map((t) => checksum("c2", t))).toEqual(before);
    for (const batchRows of [0, 10001])
      await expect(copy.executeDataCopy("src", "dst", plan, "append", { dryRun: false, batchRows }, deps())).rejects.toThrow(copy.BATCH_ROWS_INVALID);
    expect(copy.copyBatchSize("postgres", { table: "t" }, Array.from({ length: 200 }, (_, i) => `c${i}`), 500)).toBe(300);
  });

  test("cancel during the third table: two committed, the third rolled back, the rest skipped", async () => {
    const controller = new AbortController();
    const plan = { objects: ["a", "b", "c", "d"].map((table) => ({ schema: "public", table, estRows: null })), totalEstRows: null, warnings: [] };
    const seen: number[] = [];
    const results = await copy.executeDataCopy("src", "dst", plan, "replace", {
      dryRun: false,
      batchRows: 10,
      signal: controller.signal,
      onProgress: (p) => {
        if (p.object === '"public"."c"') {
          seen.push(p.copied);
          controller.abort();
        }
      },
    }, deps());
    expect(results.map((r) => [r.status, r.rowsCopied, r.error])).toEqual([
      ["ok", 30, undefined],
      ["ok", 5, undefined],
      ["failed", 0, copy.COPY_CANCELLED],
      ["skipped", 0, copy.COPY_CANCELLED],
    ]);
    expect(seen).toEqual([10]);
    expect([count("a", "c2"), count("b", "c2"), count("c", "c2")]).toEqual([30, 5, 0]);
    expect(pg.psql("SELECT v FROM d", "c2").trim()).toBe("kept");
    expect(checksum("c1", "a")).toBe(checksum("c2", "a"));
  });

  test("MariaDB replace is refused; SQLite replace deletes inside the transaction; a NULL bound for a rowid alias is refused", async () => {
    my.sql("CREATE DATABASE m1; CREATE DATABASE m2; GRANT ALL ON m1.* TO 'pelko'@'%'; GRANT ALL ON m2.* TO 'pelko'@'%';");
    for (const db of ["m1", "m2"]) my.sql("CREATE TABLE t (id int AUTO_INCREMENT PRIMARY KEY, v varchar(10));", db);
    my.sql("INSERT INTO t (v) VALUES ('x'), ('y');", "m1");
    const mplan = { objects: [{ schema: "m1", table: "t", estRows: null }], totalEstRows: null, warnings: [] };
    expect((await copy.executeDataCopy("msrc", "mdst", mplan, "replace", { dryRun: false }, deps()))[0].error).toBe(
      "MySQL replace refused: TRUNCATE implicitly commits",
    );
    expect((await copy.executeDataCopy("msrc", "mdst", mplan, "append", { dryRun: false }, deps()))[0]).toEqual({ object: "`m1`.`t`", status: "ok", rowsCopied: 2 });
    expect(my.sql("SELECT id, v FROM t ORDER BY id", "m2")).toBe("id\tv\n1\tx\n2\ty\n");

    const s = path.join(work, "s.db");
    const d = path.join(work, "d.db");
    execFileSync("sqlite3", [s], { input: "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'one'), (2, 'two'); CREATE TABLE g (id INTEGER, v TEXT); INSERT INTO g VALUES (NULL, 'n');" });
    execFileSync("sqlite3", [d], { input: "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (9, 'old'); CREATE TABLE g (id INTEGER PRIMARY KEY, v TEXT);" });
    const lplan = { objects: ["t", "g"].map((table) => ({ schema: "main", table, estRows: null })), totalEstRows: null, warnings: [] };
    const lite = await copy.executeDataCopy("lsrc", "ldst", lplan, "replace", { dryRun: false }, deps());
    expect(lite[0]).toEqual({ object: '"main"."t"', status: "ok", rowsCopied: 2 });
    expect(lite[1].error).toBe(
      'Refusing to copy "main"."g": "id" is a SQLite rowid-alias INTEGER primary key, so a source NULL there would be silently replaced by a generated value. Clean the source or use a target column that preserves NULL.',
    );
    expect(execFileSync("sqlite3", [d, "SELECT * FROM t; SELECT count(*) FROM g;"], { encoding: "utf8" })).toBe("1|one\n2|two\n0\n");
  });
});

describe("cross-engine copy", { timeout: 240000 }, () => {
  let copy: typeof import("./dataCopy");
  let cross: typeof import("./crossMigrate");
  const litePath = () => path.join(work, "x.db");
  const conns = () => [
    liteConn(litePath(), { id: "xlite" }),
    pgConn({ id: "xpg", database: "x1" }),
    pgConn({ id: "xpg3", database: "x3" }),
    pgConn({ id: "xpgsrc", database: "x4" }),
    myConn({ id: "xmy", database: "x2" }),
    myConn({ id: "xmysrc", database: "x5" }),
    pgConn({ id: "xpg8", database: "x8" }),
    myConn({ id: "xmy7", database: "x7" }),
  ];
  const deps = () => ({
    connections: conns,
    session: depsFor({
      "db:xpg": pg.password, "db:xpg3": pg.password, "db:xpgsrc": pg.password, "db:xpg8": pg.password,
      "db:xmy": my.password, "db:xmysrc": my.password, "db:xmy7": my.password,
    }),
  });
  const asPelko = (db: string) => async (sql: string) => void pg.psql(`SET ROLE pelko;\n${sql}`, db);

  // Schema step then data step, as the migrate dialog runs them.
  async function migrate(sourceId: string, targetId: string, creations: Map<string, import("./crossMigrate").CrossCreation>, applyDdl: (sql: string) => Promise<void>) {
    const d = deps();
    const { source, target } = copy.loadCopyConnections(sourceId, targetId, d);
    const plan = await copy.planDataCopy(sourceId, targetId, { kind: "database" }, d);
    const s = await copy.openKeptAliveCopySession(source, true, false, false, d);
    const snapshot = await copy.captureViaCopyWorker(s, source);
    await s.close();
    const translation = cross.translateSchemaCrossEngine(snapshot, target.engine, target.database);
    const gate = cross.gateOnEventTriggers(translation, await cross.listEnabledEventTriggers(targetId, d), false);
    const step = await cross.runCrossCreations({ target, statements: gate.statements, plan, creations, applyDdl, deps: d });
    return { plan, gate, step, translation };
  }

  beforeAll(async () => {
    copy = await import("./dataCopy");
    cross = await import("./crossMigrate");
    pg.psql("CREATE DATABASE x1 OWNER pelko; CREATE DATABASE x3 OWNER pelko; CREATE DATABASE x4 OWNER pelko;");
    execFileSync("sqlite3", [litePath()], {
      input: `CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, qty INTEGER NOT NULL, data BLOB, price REAL);
        INSERT INTO items VALUES (1, 'it''s', 3, x'00ff', 1.25), (2, NULL, 42, NULL, NULL);
        CREATE TABLE later (id INTEGER PRIMARY KEY, v TEXT); INSERT INTO later VALUES (1, 'l');
        CREATE TABLE bad (id INTEGER PRIMARY KEY, n INTEGER); INSERT INTO bad VALUES (1, 5), (2, '1.5');`,
    });
  });

  test("SQLite → PostgreSQL: marked tables, rows arrive, a table someone filled is refused, retries reuse and skip", async () => {
    const creations = new Map();
    const first = await migrate("xlite", "xpg", creations, asPelko("x1"));
    expect(first.step.results.map((r) => [r.object, r.status])).toEqual([['"public"."bad"', "ok"], ['"public"."items"', "ok"], ['"public"."later"', "ok"]]);
    const items = creations.get('"public"."items"');
    expect(pg.psql("SELECT obj_description('public.items'::regclass, 'pg_class')", "x1").trim()).toBe(items.marker);
    expect(items.marker).toMatch(/^pelko-migrate:[0-9a-f-]{36}$/);
    pg.psql("INSERT INTO later VALUES (5, 'someone')", "x1");
    const options = { dryRun: false, crossFreshTargets: first.step.freshTargets, crossCreations: creations };
    const results = await copy.executeDataCopy("xlite", "xpg", first.plan, "append", options, deps());
    expect(results).toEqual([
      { object: '"main"."bad"', status: "failed", rowsCopied: 0, error: 'SQLite integer column holds the non-integer value "1.5"; copying it into an integer target would round or corrupt it. Clean the source data before migrating.' },
      { object: '"main"."items"', status: "ok", rowsCopied: 2 },
      { object: '"main"."later"', status: "failed", rowsCopied: 0, error: cross.NOT_EMPTY },
    ]);
    expect(pg.psql("SELECT id, name, qty, encode(data, 'hex'), price FROM items ORDER BY id", "x1")).toBe("1|it's|3|00ff|1.25\n2||42||\n");
    expect(pg.psql("SELECT count(*) FROM bad", "x1").trim()).toBe("0");
    expect([creations.get('"public"."bad"').state, items.state]).toEqual(["pending", "complete"]);

    // The retry: the emptied table is reused, the copied one skipped; a
    // table someone dropped is created again with a new marker.
    pg.psql("DELETE FROM later; DROP TABLE bad;", "x1");
    const oldMarker = creations.get('"public"."bad"').marker;
    const again = await migrate("xlite", "xpg", creations, asPelko("x1"));
    expect(again.step.results.map((r) => [r.status, r.error])).toEqual([["ok", undefined], ["skipped", "Already copied by this migration."], ["ok", undefined]]);
    expect(creations.get('"public"."bad"').marker).not.toBe(oldMarker);
    const retry = await copy.executeDataCopy("xlite", "xpg", again.plan, "replace", { ...options, crossFreshTargets: [...first.step.freshTargets, ...again.step.freshTargets] }, deps());
    expect(retry.map((r) => [r.status, r.rowsCopied, r.error])).toEqual([
      ["failed", 0, results[0].error],
      ["skipped", 0, cross.ALREADY_COPIED],
      ["ok", 1, undefined],
    ]);
    expect(pg.psql("SELECT count(*) FROM items", "x1").trim()).toBe("2");
  });

  test("an enabled event trigger on the PostgreSQL target withholds every CREATE", async () => {
    pg.psql(`CREATE FUNCTION note_ddl() RETURNS event_trigger LANGUAGE plpgsql AS 'BEGIN END';
      CREATE EVENT TRIGGER audit_ddl ON ddl_command_start EXECUTE FUNCTION note_ddl();`, "x3");
    const ran: string[] = [];
    const { gate, step } = await migrate("xlite", "xpg3", new Map(), async (sql) => void ran.push(sql));
    expect(gate.statements).toEqual([]);
    expect(gate.unsupported[0]).toBe("Target has 1 enabled DDL event trigger(s) (audit_ddl); cross-engine schema creation is REFUSED because a CREATE TABLE would execute them.");
    expect([step.results, ran]).toEqual([[], []]);
  });

  test("PostgreSQL → MariaDB: nothing without schema migration; with it, transformed rows; replace and SQLite targets refused", async () => {
    my.sql("CREATE DATABASE x2; GRANT ALL ON x2.* TO 'pelko'@'%';");
    pg.psql(`SET ROLE pelko; CREATE TABLE mixed (id int PRIMARY KEY, ok boolean, at timestamptz, n numeric(10,2), s varchar(30), b bytea, u uuid);
      INSERT INTO mixed SELECT i, i % 2 = 0, '2024-03-04 05:06:07.25+00', i * 0.5, 'v' || i, '\\x0a0b', ('00000000-0000-0000-0000-00000000000' || (i % 10))::uuid
      FROM generate_series(1, 120) i; INSERT INTO mixed VALUES (0, NULL, NULL, NULL, NULL, NULL, NULL);`, "x4");
    const plan = await copy.planDataCopy("xpgsrc", "xmy", { kind: "database" }, deps());
    expect(plan.warnings).toEqual(expect.arrayContaining(cross.CROSS_COPY_WARNINGS));
    const off = await copy.executeDataCopy("xpgsrc", "xmy", plan, "append", { dryRun: false }, deps());
    expect(off).toEqual([{ object: '"public"."mixed"', status: "failed", rowsCopied: 0, error: cross.FRESH_TARGET_ONLY }]);
    await expect(copy.executeDataCopy("xpgsrc", "xmy", plan, "replace", { dryRun: false }, deps())).rejects.toThrow(
      "Replace is unsupported for a MySQL target: TRUNCATE implicitly commits; atomic rollback is impossible.",
    );
    await expect(copy.executeDataCopy("xpgsrc", "xlite", plan, "append", { dryRun: false }, deps())).rejects.toThrow(
      "Unsupported cross-engine pair: postgres -> sqlite.",
    );
    const creations = new Map();
    const { step } = await migrate("xpgsrc", "xmy", creations, async (sql) => void my.sql(sql, "x2"));
    expect(step.results).toEqual([{ object: "`x2`.`mixed`", status: "ok" }]);
    const results = await copy.executeDataCopy("xpgsrc", "xmy", plan, "append", { dryRun: false, batchRows: 50, crossFreshTargets: step.freshTargets, crossCreations: creations }, deps());
    expect(results).toEqual([{ object: '"public"."mixed"', status: "ok", rowsCopied: 121 }]);
    expect(my.sql("SELECT id, ok, at, n, s, hex(b), u FROM mixed WHERE id IN (0, 2) ORDER BY id", "x2")).toBe(
      "id\tok\tat\tn\ts\thex(b)\tu\n0\tNULL\tNULL\tNULL\tNULL\tNULL\tNULL\n2\t1\t2024-03-04 05:06:07.250000\t1.00\tv2\t0A0B\t00000000-0000-0000-0000-000000000002\n",
    );
  });

  test("into MariaDB the proof's worker starts with the table's two: a row added before the proof is refused, and every worker is ended", async () => {
    pg.psql("CREATE DATABASE x8 OWNER pelko;");
    pg.psql("SET ROLE pelko; CREATE TABLE t (id int PRIMARY KEY, v text); INSERT INTO t VALUES (1, 'a');", "x8");
    my.sql("CREATE DATABASE x7; GRANT ALL ON x7.* TO 'pelko'@'%';");
    const creations = new Map();
    const { plan, step } = await migrate("xpg8", "xmy7", creations, async (sql) => void my.sql(sql, "x7"));
    const cases = [
      { name: "cancelled before the proof", before: (abort: () => void) => abort(), error: copy.COPY_CANCELLED, rows: "0" },
      { name: "filled before the proof", before: () => void my.sql("INSERT INTO t VALUES (9, 'someone')", "x7"), error: cross.NOT_EMPTY, rows: "1" },
    ];
    for (const c of cases) {
      const controller = new AbortController();
      const workers: Watched[] = [];
      let proofOpenAtValidate = false;
      // When the target's validation is sent, the proof's worker (the
      // target's read-only one) has been started and is waited for.
      const run = watchedRun(workers, async (m, w) => {
        if (m.op !== "validate" || !w.open?.writableTarget) return;
        const proof = workers.find((x) => x.open?.connection.engine === "mysql" && !x.open.writableTarget);
        if (!proof) return;
        await proof.opened;
        proofOpenAtValidate = true;
        c.before(() => controller.abort());
      });
      const d = { ...deps(), session: { ...deps().session, run } };
      const options = { dryRun: false, signal: controller.signal, crossFreshTargets: step.freshTargets, crossCreations: creations };
      const results = await copy.executeDataCopy("xpg8", "xmy7", plan, "append", options, d);
      expect([c.name, results, proofOpenAtValidate]).toEqual([c.name, [{ object: '"public"."t"', status: "failed", rowsCopied: 0, error: c.error }], true]);
      expect([c.name, workers.length, workers.every((w) => w.ended)]).toEqual([c.name, 3, true]);
      expect(my.sql("SELECT count(*) AS n FROM t", "x7")).toBe(`n\n${c.rows}\n`);
      expect(creations.get("`x7`.`t`").state).toBe("pending");
    }
  });

  test("MariaDB → PostgreSQL: a zero date fails only its table, which stays empty and pending", async () => {
    my.sql("CREATE DATABASE x5; GRANT ALL ON x5.* TO 'pelko'@'%';");
    my.sql(`SET SESSION sql_mode = ''; CREATE TABLE dates (id int PRIMARY KEY, d date); INSERT INTO dates VALUES (1, '2019-05-10'), (2, '2019-00-10');
      CREATE TABLE fine (id int unsigned PRIMARY KEY, t time); INSERT INTO fine VALUES (4000000000, '-12:30:00');`, "x5");
    pg.psql("CREATE DATABASE x6 OWNER pelko;");
    const creations = new Map();
    const d = { ...deps(), connections: () => [...conns(), pgConn({ id: "xpg6", database: "x6" })] };
    d.session = depsFor({ "db:xpg6": pg.password, "db:xmysrc": my.password });
    const plan = await copy.planDataCopy("xmysrc", "xpg6", { kind: "database" }, d);
    const { source, target } = copy.loadCopyConnections("xmysrc", "xpg6", d);
    const s = await copy.openKeptAliveCopySession(source, true, false, false, d);
    const translation = cross.translateSchemaCrossEngine(await copy.captureViaCopyWorker(s, source), target.engine, target.database);
    await s.close();
    const step = await cross.runCrossCreations({ target, statements: translation.statements, plan, creations, applyDdl: asPelko("x6"), deps: d });
    const results = await copy.executeDataCopy("xmysrc", "xpg6", plan, "append", { dryRun: false, crossFreshTargets: step.freshTargets, crossCreations: creations }, d);
    expect(results).toEqual([
      { object: "`x5`.`dates`", status: "failed", rowsCopied: 0, error: 'MySQL zero or partial-zero date "2019-00-10" has no Postgres equivalent; this table cannot be copied without cleaning the source data.' },
      { object: "`x5`.`fine`", status: "ok", rowsCopied: 1 },
    ]);
    expect(pg.psql("SELECT count(*) FROM dates", "x6").trim()).toBe("0");
    expect(creations.get('"public"."dates"').state).toBe("pending");
    expect(pg.psql("SELECT id, t FROM fine", "x6")).toBe("4000000000|-12:30:00\n");
  });
});

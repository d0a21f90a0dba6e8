import { describe, expect, test } from "vitest";
import {
  classifyClientFailure,
  classifyStatements,
  clientArgv,
  clientEnv,
  columnsQuery,
  COLUMN_COUNT_ERROR,
  failureText,
  guardedWriteEnv,
  hasReliableTabularResult,
  MYSQL_NULL_WARNING,
  mysqlNullWarnings,
  mysqlServerKind,
  NOT_TABULAR_ERROR,
  NULL_SENTINEL,
  parseCsvTable,
  CsvTableReader,
  CSV_STREAM_CARRY_LIMIT,
  queryOutputReader,
  readQueryOutput,
  type CsvOptions,
  parseMysqlBatch,
  parseQueryOutput,
  parseSchemaListing,
  previewQuery,
  quoteIdentifier,
  readOnlyClientArgv,
  readOnlySessionEnv,
  schemasQuery,
  sqlStringLiteral,
  tablesQuery,
  validateConnection,
  withWriteTimeouts,
  type ConnectionDraft,
  type DbConnection,
} from "./client";

const N = NULL_SENTINEL;
const pg: DbConnection = { id: "1", name: "pg", engine: "postgres", location: { kind: "local" }, host: "db", port: 5432, user: "u", database: "app_db" };
const my: DbConnection = { id: "2", name: "my", engine: "mysql", location: { kind: "local" }, host: "db", port: 3306, user: "u", database: "app" };
const lite: DbConnection = { id: "3", name: "lite", engine: "sqlite", location: { kind: "local" }, filePath: "/data/a.db" };

describe("connection rules", () => {
  const base: ConnectionDraft = { name: "x", engine: "postgres", location: { kind: "local" }, host: "h", port: 5432, user: "u", database: "d" };
  test.each<[Partial<ConnectionDraft>, string | undefined]>([
    [{}, undefined],
    [{ name: "  " }, "Give the connection a name."],
    [{ location: { kind: "ssh", hostId: "" } }, "Pick a saved SSH host."],
    [{ host: " " }, "Give the database host."],
    [{ port: undefined }, "Give a valid port (1-65535)."],
    [{ port: 70000 }, "Give a valid port (1-65535)."],
    [{ port: 0 }, "Give a valid port (1-65535)."],
    [{ port: 5.5 }, "Give a valid port (1-65535)."],
    [{ user: "" }, "Give the database user."],
    [{ database: " " }, "Give the database name."],
    [{ engine: "sqlite", host: undefined, filePath: " " }, "Give the SQLite database file path."],
    [{ engine: "sqlite", filePath: "~/a.db" }, 'Use an absolute path — "~" is not expanded.'],
    [{ engine: "sqlite", filePath: "rel/a.db" }, 'Use an absolute path — "~" is not expanded.'],
    [{ engine: "sqlite", filePath: "/a.db" }, undefined],
  ])("%j gives %s", (over, message) => {
    expect(validateConnection({ ...base, ...over })).toBe(message);
  });

  test("absolute follows the platform the client runs on", () => {
    const win: ConnectionDraft = { name: "w", engine: "sqlite", location: { kind: "local" }, filePath: "C:\\data\\a.db" };
    expect(validateConnection(win, "windows")).toBeUndefined();
    expect(validateConnection({ ...win, filePath: "\\\\srv\\share\\a.db" }, "windows")).toBeUndefined();
    expect(validateConnection(win, "linux")).toBe('Use an absolute path — "~" is not expanded.');
    // An SSH host is Linux whatever this machine is.
    expect(validateConnection({ ...win, location: { kind: "ssh", hostId: "h" } }, "windows")).toBe('Use an absolute path — "~" is not expanded.');
    // It passes the form's rule but is never run.
    expect(() => clientArgv({ ...win, id: "w" }, "SELECT 1")).toThrow(/Unsafe SQLite database path/);
  });
});

describe("quoting", () => {
  test.each([
    ["plain", "'plain'"],
    ["it's", "'it''s'"],
    ["a\\b", "'a\\b'"],
  ])("literal %s", (text, out) => expect(sqlStringLiteral(text)).toBe(out));
  test.each<[DbConnection["engine"], string, string]>([
    ["postgres", 'we"ird', '"we""ird"'],
    ["sqlite", "t", '"t"'],
    ["mysql", "we`ird", "`we``ird`"],
  ])("identifier %s %s", (engine, name, out) => expect(quoteIdentifier(engine, name)).toBe(out));
});

describe("argument vectors", () => {
  const sql = `SELECT 'a;b', "c" FROM t; -- $(rm -rf /) | & > x`;
  test("psql: the SQL is one argument, NULL printed as the sentinel", () => {
    expect(clientArgv(pg, sql)).toEqual(
      ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-P", "pager=off", "-P", `null=${N}`,
        "-h", "db", "-p", "5432", "-U", "u", "-d", "app_db", "--csv", "-c", sql]);
    expect(readOnlyClientArgv(pg, sql)).toEqual(clientArgv(pg, sql));
    expect(clientArgv({ ...pg, host: undefined, port: undefined, user: undefined, database: undefined }, "x")).toEqual(
      ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-P", "pager=off", "-P", `null=${N}`, "--csv", "-c", "x"]);
  });
  test("mysql", () => {
    expect(clientArgv(my, sql)).toEqual(
      ["mysql", "--batch", "--connect-timeout=10", "--protocol=TCP", "-h", "db", "-P", "3306", "-u", "u", "-e", sql, "--", "app"]);
    expect(readOnlyClientArgv(my, sql)).toEqual(
      ["mysql", "--batch", "--connect-timeout=10", "--protocol=TCP",
        "--init-command=SET SESSION sql_mode = CONCAT(@@SESSION.sql_mode, ',NO_BACKSLASH_ESCAPES'); SET SESSION TRANSACTION READ ONLY",
        "-h", "db", "-P", "3306", "-u", "u", "-e", sql, "--", "app"]);
  });
  test("sqlite: safe mode, and the SQL last after a line feed", () => {
    expect(clientArgv(lite, ".shell id")).toEqual(["sqlite3", "-batch", "-csv", "-header", "-nullvalue", N, "-safe", "/data/a.db", "\n.shell id"]);
    expect(readOnlyClientArgv(lite, "-- c")).toEqual(
      ["sqlite3", "-batch", "-csv", "-header", "-nullvalue", N, "-safe", "-readonly", "/data/a.db", "\n-- c"]);
  });
  test.each(["db host=x", "postgresql://u@h/d", "POSTGRES://h", "a\tb", "a\u0001b", "x=y"])("database %j is refused", (database) => {
    expect(() => clientArgv({ ...pg, database }, "SELECT 1")).toThrow(
      `Unsafe PostgreSQL database name (looks like a libpq connection string): ${JSON.stringify(database)}`);
  });
  test("a plain name with underscores passes; a relative SQLite path is refused", () => {
    expect(clientArgv({ ...pg, database: "my_app_1" }, "x")).toContain("my_app_1");
    expect(() => clientArgv({ ...lite, filePath: "a.db" }, "x")).toThrow('Unsafe SQLite database path (must be absolute, starting with "/"): "a.db"');
    expect(() => clientArgv({ ...lite, filePath: undefined }, "x")).toThrow('(must be absolute, starting with "/"): ""');
  });
});

describe("environments", () => {
  test.each<[DbConnection, string | null, Record<string, string>]>([
    [pg, "pw", { PGPASSWORD: "pw", PGCONNECT_TIMEOUT: "10" }],
    [pg, null, {}],
    [my, "pw", { MYSQL_PWD: "pw" }],
    [my, null, {}],
    [lite, "pw", {}],
  ])("%s with %s", (c, password, env) => expect(clientEnv(c, password)).toEqual(env));
  test("read-only and guarded", () => {
    expect(readOnlySessionEnv("postgres")).toEqual({ PGOPTIONS: "-c standard_conforming_strings=on -c default_transaction_read_only=on" });
    expect(readOnlySessionEnv("mysql")).toEqual({});
    expect(guardedWriteEnv("postgres")).toEqual({ PGOPTIONS: "-c lock_timeout=10000 -c statement_timeout=300000 -c standard_conforming_strings=on" });
    expect(guardedWriteEnv("sqlite")).toEqual({});
  });
  test("write time guards, by the server that answers", () => {
    expect(withWriteTimeouts("mysql", "ALTER TABLE t ADD c int")).toBe(
      "SET SESSION lock_wait_timeout=10, innodb_lock_wait_timeout=10, max_execution_time=300000; ALTER TABLE t ADD c int");
    expect(withWriteTimeouts("mysql", "X", "mariadb")).toBe("SET SESSION lock_wait_timeout=10, innodb_lock_wait_timeout=10, max_statement_time=300; X");
    expect(withWriteTimeouts("sqlite", "X")).toBe("PRAGMA busy_timeout=10000; X");
    expect(withWriteTimeouts("postgres", "X")).toBe("X");
    expect(mysqlServerKind("10.11.19-MariaDB-0+deb12u1")).toBe("mariadb");
    expect(mysqlServerKind("8.0.36")).toBe("mysql");
  });
});

describe("CSV reader", () => {
  test("psql's own output of NULL and the empty text", () => {
    // Recorded: psql --csv -P null=<sentinel> -c "SELECT 1 AS a, NULL AS b, '' AS c"
    expect(parseQueryOutput("postgres", `a,b,c\n1,${N},\n`, false, "SELECT 1 AS a, NULL AS b, '' AS c")).toEqual({
      columns: ["a", "b", "c"],
      rows: [["1", null, ""]],
    });
  });
  test.each(CSV_CASES)("%j %j", (text, options, table) => expect(parseCsvTable(text, options)).toEqual(table));
  test("strict width", () => {
    expect(() => parseCsvTable("a,b\n1\n", { strictWidth: true })).toThrow(COLUMN_COUNT_ERROR);
  });
});

describe("CSV reader of output in pieces", () => {
  // Each case's text cut at every place, and in random pieces, reads as the
  // whole text does: a piece may end inside a field, a quote pair, a CR LF
  // or the byte-order mark's record.
  const inPieces = (options: CsvOptions, pieces: string[]) => {
    const reader = new CsvTableReader(options);
    for (const piece of pieces) reader.push(piece);
    return reader.table(options).toParsed();
  };
  test.each(CSV_CASES)("%j %j", (text, options, table) => {
    for (let at = 0; at <= text.length; at++) expect(inPieces(options, [text.slice(0, at), text.slice(at)])).toEqual(table);
    // Cell by cell, the same values; outside the table, NULL.
    const reader = new CsvTableReader(options);
    reader.push(text);
    const read = reader.table(options);
    expect(read.length).toBe(table.rows.length);
    const cells = table.rows.map((row, r) => row.map((_, c) => read.cell(r, c)));
    expect(cells).toEqual(table.rows);
    // In any order: a row's fields are found again whenever another row was read last.
    for (const [r, c] of table.rows.flatMap((row, r) => row.map((_, c) => [r, c])).reverse()) expect(read.cell(r, c)).toBe(table.rows[r][c]);
    expect([read.cell(-1, 0), read.cell(table.rows.length, 0), read.cell(0, table.columns.length)]).toEqual([null, null, null]);
  });
  const tick = () => new Promise((resolve) => setTimeout(resolve, 0));
  test("random pieces of a larger output, read while they arrive", async () => {
    const rows = Array.from({ length: 300 }, (_, i) => [`${i}`, i % 7 ? `"q ""${i}"",\r\n x"` : N, i % 5 ? "" : '""', `\u00e9${i}`].join(","));
    const text = `\ufeffa,b,c,d\r\n${rows.join("\r\n")}\n`;
    const whole = parseCsvTable(text, { nullToken: N, strictWidth: true });
    expect(whole.rows).toHaveLength(300);
    let seed = 7;
    const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    for (let round = 0; round < 20; round++) {
      const reader = new CsvTableReader({ nullToken: N });
      for (let at = 0; at < text.length; ) {
        const next = Math.min(text.length, at + 1 + Math.floor(random() * 200));
        reader.push(text.slice(at, next));
        at = next;
        // Let the reader's own task read what has come.
        if (random() < 0.3) await tick();
      }
      expect(reader.table({ strictWidth: true }).toParsed()).toEqual(whole);
    }
  });
  test("a record longer than the reader keeps waiting is read once at the end", async () => {
    const long = "x".repeat(CSV_STREAM_CARRY_LIMIT + 10);
    const text = `a,b\n1,"${long}\n"\n2,3\n`;
    const reader = new CsvTableReader();
    for (let at = 0; at < text.length; at += 65536) {
      reader.push(text.slice(at, at + 65536));
      await tick();
    }
    expect(reader.table().toParsed()).toEqual({ columns: ["a", "b"], rows: [["1", `${long}\n`], ["2", "3"]] });
  });
  test("the strict width and the cut output's rule are those of the whole text", async () => {
    const reader = new CsvTableReader();
    reader.push("a,b\n1\n");
    await tick();
    expect(() => reader.table({ strictWidth: true })).toThrow(COLUMN_COUNT_ERROR);
    const cut = new CsvTableReader({ nullToken: N });
    cut.push(`a\n1\n"cu`);
    await tick();
    expect(cut.table({ completeRecordsOnly: true }).toParsed()).toEqual({ columns: ["a"], rows: [["1"]] });
  });
  test("a query read as it arrives gives the table of its whole output; MySQL and text statements are read whole", () => {
    const sql = "SELECT 1 AS a, NULL AS b, '' AS c";
    const reader = queryOutputReader("postgres", sql)!;
    for (const piece of ["a,b,", `c\n1,${N.slice(0, 3)}`, `${N.slice(3)},\n`]) reader.push(piece);
    expect(readQueryOutput("postgres", { stdout: "never read", truncated: false }, sql, reader).toParsed()).toEqual({ columns: ["a", "b", "c"], rows: [["1", null, ""]] });
    expect(queryOutputReader("mysql", sql)).toBeNull();
    expect(queryOutputReader("postgres", "UPDATE t SET a = 1")).toBeNull();
    expect(readQueryOutput("sqlite", { stdout: "a\n1\n", truncated: false }, "SELECT 1 AS a", null).toParsed()).toEqual({ columns: ["a"], rows: [["1"]] });
  });
});

const CSV_CASES: [string, CsvOptions, { columns: string[]; rows: (string | null)[][] }][] = [
    ["", {}, { columns: [], rows: [] }],
    ["\ufeffa,b\r\n1,2\r\n", {}, { columns: ["a", "b"], rows: [["1", "2"]] }],
    ['a\n"x,""y""\nz"\n', {}, { columns: ["a"], rows: [['x,"y"\nz']] }],
    ['a\n"q"tail\n', {}, { columns: ["a"], rows: [["qtail"]] }],
    [`a,b\n${N},"${N}"\n`, { nullToken: N }, { columns: ["a", "b"], rows: [[null, N]] }],
    ['a,b\n,""\n', {}, { columns: ["a", "b"], rows: [[null, ""]] }],
    ["a,b\n1\n1,2,3\n", {}, { columns: ["a", "b"], rows: [["1", null], ["1", "2"]] }],
    ["a\n1\n2", {}, { columns: ["a"], rows: [["1"], ["2"]] }],
    ["a\n1\n2", { completeRecordsOnly: true }, { columns: ["a"], rows: [["1"]] }],
    ['a\n1\n"cut\n', { completeRecordsOnly: true }, { columns: ["a"], rows: [["1"]] }],
    ["a;b\n1;2\n", { delimiter: ";" }, { columns: ["a", "b"], rows: [["1", "2"]] }],
    ["a,b\n1,", {}, { columns: ["a", "b"], rows: [["1", null]] }],
    ['a\n"open', {}, { columns: ["a"], rows: [["open"]] }],
    ['a,b\n""""x,y""\n\n', {}, { columns: ["a", "b"], rows: [['"x', 'y""'], [null, null]] }],
    ['a,b\r\n"x""",\r\r\n1,"2"', {}, { columns: ["a", "b"], rows: [['x"', null], [null, null], ["1", "2"]] }],
    [`a\n${N}\n"${N}"\n`, { nullToken: N, completeRecordsOnly: true }, { columns: ["a"], rows: [[null], [N]] }],
];

describe("MySQL batch reader", () => {
  // Recorded from MariaDB 10.11: SELECT 1 AS a, NULL AS b, '' AS c, 'a\tb' AS d (NO_BACKSLASH_ESCAPES)
  const recorded = "a\tb\tc\td\n1\tNULL\t\ta\\\\tb\n";
  test("query output keeps NULL as text and warns", () => {
    const t = parseQueryOutput("mysql", recorded, false, "SELECT 1 AS a, NULL AS b, '' AS c");
    expect(t).toEqual({ columns: ["a", "b", "c", "d"], rows: [["1", "NULL", "", "a\\tb"]] });
    expect(mysqlNullWarnings("mysql", t)).toEqual([MYSQL_NULL_WARNING]);
    expect(mysqlNullWarnings("postgres", t)).toEqual([]);
  });
  test.each<[string, object, { columns: string[]; rows: (string | null)[][] }]>([
    ["", {}, { columns: [], rows: [] }],
    ["h\\tx\tb\nx\\ty\t\\N\r\n\n\n", {}, { columns: ["h\tx", "b"], rows: [["x\ty", null]] }],
    ["h\\tx\n\\N\n\n", { queryOutput: true }, { columns: ["h\\tx"], rows: [["N"], [""]] }],
    ["a\n\\0\\r\\n\\\\\\q\\\n", {}, { columns: ["a"], rows: [["\0\r\n\\q\\"]] }],
    ["a\n1\n2", { completeRecordsOnly: true }, { columns: ["a"], rows: [["1"]] }],
    ["a", { completeRecordsOnly: true }, { columns: [], rows: [] }],
  ])("%j %j", (text, options, table) => expect(parseMysqlBatch(text, options)).toEqual(table));
  test("vertical output and width", () => {
    expect(() => parseQueryOutput("mysql", "*************************** 1. row ***************************\na: 1\n", false, "SELECT 1")).toThrow(
      "MySQL vertical output is shown as text.");
    expect(() => parseQueryOutput("mysql", "a\tb\n1\n", false, "SELECT 1")).toThrow(COLUMN_COUNT_ERROR);
    expect(() => parseQueryOutput("postgres", "a\n1\n", false, "SELECT 1; SELECT 2")).toThrow(NOT_TABULAR_ERROR);
  });
  test("schema listings", () => {
    expect(parseSchemaListing("mysql", "schema_name\npelko\n")).toEqual({ columns: ["schema_name"], rows: [["pelko"]] });
    expect(parseSchemaListing("sqlite", `name,t\nx,${N}\n`)).toEqual({ columns: ["name", "t"], rows: [["x", null]] });
  });
});

describe("statement class", () => {
  test.each([
    ["", "empty"],
    ["-- only a comment", "empty"],
    ["/* c */ ;", "empty"],
    ["SELECT 1", "read-only"],
    ["select 1; drop table t", "write"],
    ["SELECT 'drop table t'", "read-only"],
    ['SELECT "insert"', "read-only"],
    ["PRAGMA table_info(t)", "write"],
    ["WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", "write"],
    ["(SELECT 1)", "write"],
    ["SELECT * INTO t2 FROM t", "write"],
    ["show tables; explain select 1; desc t; values (1)", "read-only"],
    ["select 1 \\! echo x", "write"],
    ["select '\\'", "read-only"],
    ["SELECT 1 -- drop\n", "read-only"],
    ["SELECT /* drop */ 1", "read-only"],
  ])("%j is %s", (sql, kind) => expect(classifyStatements(sql)).toBe(kind));
});

describe("tabular check", () => {
  test.each<[string, DbConnection["engine"], boolean]>([
    ["SELECT 1; SELECT 2", "postgres", false],
    ["SELECT 1;", "postgres", true],
    ["SELECT $$a;b$$", "postgres", true],
    ["SELECT $tag$a;b$tag$", "postgres", true],
    ["SELECT $tag$a;b", "postgres", false],
    ["SELECT 'a\\b'", "postgres", false],
    ["SELECT /*! 1 */", "postgres", false],
    ["SELECT /*M! 1 */", "sqlite", false],
    ["SELECT /* a /* b */ c */ 1", "postgres", true],
    ["SELECT /* a /* b */ 1; SELECT 2 */", "mysql", false],
    ["SELECT /* open", "postgres", false],
    ["SELECT 'open", "postgres", false],
    ["SELECT 1 \\! x", "mysql", false],
    ["SELECT 'a\tb'", "mysql", false],
    ["SELECT 'a\tb'", "postgres", true],
    ["SELECT 1 # c; drop", "mysql", true],
    ["SELECT 1 --x; SELECT 2", "mysql", false],
    ["SELECT 1 -- x; SELECT 2", "mysql", true],
    ["select * from `t;x`", "mysql", true],
    ["SELECT [a;b]", "sqlite", true],
    ["TABLE t", "postgres", true],
    ["SELECT * INTO t2 FROM t", "postgres", false],
    ["selected 1", "postgres", false],
    ["UPDATE t SET a = 1", "postgres", false],
    ["", "postgres", false],
  ])("%j on %s is %s", (sql, engine, out) => expect(hasReliableTabularResult(sql, engine)).toBe(out));
});

describe("schema queries", () => {
  test("listings", () => {
    expect(schemasQuery("sqlite")).toBeUndefined();
    expect(schemasQuery("postgres")).toContain("NOT IN ('pg_catalog','information_schema')");
    expect(tablesQuery("postgres")).toBe("SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' ORDER BY 1;");
    expect(tablesQuery("mysql")).toBe("SELECT table_name FROM information_schema.tables WHERE table_schema = '' ORDER BY 1;");
    expect(columnsQuery("postgres", "o'k", "t")).toBe(
      "SELECT column_name, data_type, is_nullable FROM information_schema.columns WHERE table_schema = 'o''k' AND table_name = 't' ORDER BY ordinal_position;");
    expect(columnsQuery("sqlite", undefined, "t")).toBe(
      `SELECT name AS column_name, type AS data_type, CASE "notnull" WHEN 1 THEN 'NO' ELSE 'YES' END AS is_nullable FROM pragma_table_info('t') ORDER BY cid;`);
  });
  test.each<[DbConnection["engine"], string | undefined, number | undefined, string]>([
    ["postgres", "public", undefined, 'SELECT * FROM "public"."t" LIMIT 100;'],
    ["mysql", "app", 5, "SELECT * FROM `app`.`t` LIMIT 5;"],
    ["sqlite", "main", 0, 'SELECT * FROM "t" LIMIT 100;'],
    ["postgres", undefined, 2.5, 'SELECT * FROM "t" LIMIT 100;'],
  ])("preview %s %s %s", (engine, schema, limit, sql) => expect(previewQuery(engine, schema, "t", limit)).toBe(sql));
});

describe("failures", () => {
  test.each<[DbConnection["engine"], Parameters<typeof classifyClientFailure>[1], string]>([
    ["postgres", { code: 127, stderr: "bash: line 1: psql: command not found\n" }, "psql isn't installed on the target host. Install it, then retry."],
    ["postgres", { launchError: "psql: No such file or directory (os error 2)" }, "psql isn't installed on the target host. Install it, then retry."],
    ["mysql", { launchError: "psql: not found" }, "psql: not found"],
    ["postgres", { code: 127, stderr: "psqlx: command not found" }, "psqlx: command not found"],
    ["postgres", { code: 2, stderr: 'psql: error: connection to server at "127.0.0.1", port 43253 failed: FATAL:  password authentication failed for user "pelko"\n' },
      'Authentication failed: psql: error: connection to server at "127.0.0.1", port 43253 failed: FATAL:  password authentication failed for user "pelko"'],
    ["postgres", { code: 2, stderr: 'psql: error: connection to server at "127.0.0.1", port 1 failed: Connection refused\n\tIs the server running on that host and accepting TCP/IP connections?\n' },
      'Couldn\'t reach the database: psql: error: connection to server at "127.0.0.1", port 1 failed: Connection refused\n\tIs the server running on that host and accepting TCP/IP connections?'],
    ["mysql", { code: 1, stderr: "ERROR 1045 (28000): Access denied for user 'pelko'@'127.0.0.1' (using password: YES)\n" },
      "Authentication failed: ERROR 1045 (28000): Access denied for user 'pelko'@'127.0.0.1' (using password: YES)"],
    ["mysql", { code: 1, stderr: "ERROR 2002 (HY000): Can't connect to server on '127.0.0.1' (115)\n" },
      "Couldn't reach the database: ERROR 2002 (HY000): Can't connect to server on '127.0.0.1' (115)"],
    ["mysql", { code: 1, stderr: "ERROR 2003 (HY000): Can't connect to MySQL server on 'h' (111)" },
      "Couldn't reach the database: ERROR 2003 (HY000): Can't connect to MySQL server on 'h' (111)"],
    ["sqlite", { code: 1, stderr: "Error: unable to open database file" }, "Couldn't reach the database: Error: unable to open database file"],
    ["postgres", { code: 2, stderr: "timeout expired" }, "Couldn't reach the database: timeout expired"],
    ["postgres", { code: 1, stderr: "ERROR:  column \"timeouts\" does not exist" }, "ERROR:  column \"timeouts\" does not exist"],
    ["postgres", { code: 2, stderr: "connection timed out" }, "Couldn't reach the database: connection timed out"],
    ["mysql", { code: 1, stderr: "ERROR 1792 (25006) at line 1: Cannot execute statement in a READ ONLY transaction" },
      "ERROR 1792 (25006) at line 1: Cannot execute statement in a READ ONLY transaction"],
    ["sqlite", { code: 1, stderr: "  " }, "sqlite3 exited with a non-zero status."],
  ])("%s %j", (engine, run, text) => expect(failureText(classifyClientFailure(engine, run))).toBe(text));
  test("empty texts of auth and connection", () => {
    expect(failureText({ kind: "transport", message: "Query cancelled." })).toBe("Query cancelled.");
  });
});

import { describe, expect, test } from "vitest";
import { NULL_SENTINEL, type Cell, type DbEngine } from "./client";
import {
  buildSchemaSnapshot,
  CAPTURE_CANCELLED,
  CAPTURE_TOO_LARGE,
  CAPTURE_TRUNCATED,
  captureSchemaSnapshot,
  currentDatabaseOnly,
  mariadbColumnsAsMysql,
  TOO_MANY_TABLES,
  type SchemaQueryFn,
} from "./schemaSnapshot";

// psql --csv and sqlite3 -csv: every cell quoted, SQL NULL as the sentinel.
const csv = (columns: string[], rows: Cell[][] = []) =>
  [columns, ...rows].map((r) => r.map((c) => (c === null ? NULL_SENTINEL : `"${c.replace(/"/g, '""')}"`)).join(",")).join("\n") + "\n";
// mysql --batch: tabs, SQL NULL printed as the text NULL.
const batch = (columns: string[], rows: Cell[][] = []) => [columns, ...rows].map((r) => r.map((c) => c ?? "NULL").join("\t")).join("\n") + "\n";

const PG_COLS = ["column_name", "data_type", "is_nullable", "column_default", "generation_expression", "generation"];
const KEY_COLS = ["name", "kind", "column_name", "ordinal_position", "target_schema", "target_table", "target_column", "definition", "on_update", "on_delete"];
const IDX_COLS = ["name", "is_unique", "definition"];

type Answer = string | ((sql: string) => string | Promise<string>);
// A query function answering by the first pattern the SQL matches, with
// every SQL text it was given.
function fake(answers: [RegExp, Answer][]) {
  const log: string[] = [];
  const query: SchemaQueryFn = async (sql) => {
    log.push(sql);
    const hit = answers.find(([re]) => re.test(sql));
    if (!hit) throw new Error(`unexpected SQL: ${sql}`);
    const a = hit[1];
    return { stdout: typeof a === "string" ? a : await a(sql), truncated: false };
  };
  return { query, log };
}

const pgBasics: [RegExp, Answer][] = [
  [/information_schema\.schemata/, csv(["schema_name"], [["pg_temp_3"], ["pg_toast"], ["pgdata"], ["public"]])],
  [/table_schema = 'public'/, csv(["table_name"], [["orders"]])],
  [/table_schema = 'pgdata'/, csv(["table_name"], [])],
  [
    /pg_attribute a\n/,
    csv(PG_COLS, [
      ["id", "integer", "NO", null, null, "a"],
      ["customer", "integer", "YES", null, null, ""],
      ["note", "character varying(40)", "YES", " 'x'::character varying ", null, ""],
      ["total", "numeric", "YES", null, " (id * 2) ", "s"],
    ]),
  ],
  [
    /pg_constraint/,
    csv(KEY_COLS, [
      ["orders_pkey", "p", "id", "1", null, null, null, "PRIMARY KEY (id)", " ", " "],
      ["orders_customer_fkey", "f", "customer", "1", "public", "orders", "id", "FOREIGN KEY (customer) REFERENCES orders(id)", "a", "c"],
    ]),
  ],
  [/pg_index/, csv(IDX_COLS, [["orders_pkey", "YES", "CREATE UNIQUE INDEX orders_pkey ON public.orders USING btree (id)"]])],
];

describe("capture", () => {
  test("PostgreSQL: system schemas left out, columns sorted by name, keys, indexes and markers read", async () => {
    const { query, log } = fake(pgBasics);
    const progress: string[] = [];
    const snap = await captureSchemaSnapshot("postgres", query, undefined, (t) => progress.push(t));
    expect(snap.schemas.map((s) => s.name)).toEqual(["pgdata", "public"]);
    expect(log.some((sql) => sql.includes("'pg_temp_3'") || sql.includes("'pg_toast'"))).toBe(false);
    const [orders] = snap.schemas[1].tables;
    expect(orders.columns.map((c) => c.name)).toEqual(["customer", "id", "note", "total"]);
    expect(orders.columns[2]).toEqual({
      name: "note", type: "character varying(40)", nullable: true, default: "'x'::character varying", generation: "", generationExpression: null,
    });
    expect(orders.columns[3]).toMatchObject({ generation: "s", generationExpression: "(id * 2)", default: null });
    expect(orders.columns[1]).toMatchObject({ generation: "a", nullable: false });
    expect(orders.primaryKey).toEqual([{ name: "orders_pkey", columns: ["id"], definition: "PRIMARY KEY (id)" }]);
    expect(orders.foreignKeys).toEqual([
      {
        name: "orders_customer_fkey", columns: ["customer"], definition: "FOREIGN KEY (customer) REFERENCES orders(id)",
        targetSchema: "public", targetTable: "orders", targetColumns: ["id"], onUpdate: "a", onDelete: "c",
      },
    ]);
    expect(orders.indexes).toEqual([{ name: "orders_pkey", unique: true, definition: "CREATE UNIQUE INDEX orders_pkey ON public.orders USING btree (id)" }]);
    expect(snap.warnings).toEqual([
      "Base tables only; views, sequences, checks, triggers, grants, partition layout, and collation are not compared.",
      "Capture uses separate read-only queries. Avoid concurrent DDL and compare with equal visibility/permissions.",
    ]);
    expect(progress).toEqual(["Reading schemas…", "Reading public.orders…"]);
  });

  test("a key with a gap in its ordinals fails the whole capture", async () => {
    const { query } = fake([
      [/pg_constraint/, csv(KEY_COLS, [["k", "p", "id", "1", null, null, null, "PRIMARY KEY (id, customer)", "", ""], ["k", "p", "customer", "3", null, null, null, "x", "", ""]])],
      ...pgBasics,
    ]);
    await expect(captureSchemaSnapshot("postgres", query)).rejects.toThrow("Incomplete key k.");
  });

  test("300 tables and then 201 more stop at the second table list, before any column query of it", async () => {
    const names = (prefix: string, n: number) => Array.from({ length: n }, (_, i) => [`${prefix}${i}`]);
    const { query, log } = fake([
      [/information_schema\.schemata/, csv(["schema_name"], [["a"], ["b"]])],
      [/table_schema = 'a'/, csv(["table_name"], names("t", 300))],
      [/table_schema = 'b'/, csv(["table_name"], names("u", 201))],
      [/pg_attribute a\n/, csv(PG_COLS, [["id", "integer", "NO", null, null, ""]])],
      [/pg_constraint/, csv(KEY_COLS)],
      [/pg_index/, csv(IDX_COLS)],
    ]);
    await expect(captureSchemaSnapshot("postgres", query)).rejects.toThrow(TOO_MANY_TABLES);
    const second = log.findIndex((sql) => sql.includes("table_schema = 'b'"));
    expect(second).toBe(log.length - 1);
    expect(log.filter((sql) => sql.includes("nspname = 'a'") && sql.includes("pg_attribute a\n"))).toHaveLength(300);
    expect(log.some((sql) => sql.includes("nspname = 'b'"))).toBe(false);
  });

  test.each<[string, SchemaQueryFn, string]>([
    ["truncated output", async () => ({ stdout: "schema_name\n", truncated: true }), CAPTURE_TRUNCATED],
    ["output over 8 MiB", async () => ({ stdout: `schema_name\n${"x".repeat(8388600)}\n`, truncated: false }), CAPTURE_TOO_LARGE],
    ["a missing column", async () => ({ stdout: "other\nx\n", truncated: false }), "Incomplete schema listing; snapshot discarded."],
    ["an empty cell", async () => ({ stdout: 'schema_name\n""\n', truncated: false }), "Invalid schema listing; snapshot discarded."],
  ])("%s discards the snapshot", async (_what, query, message) => {
    await expect(captureSchemaSnapshot("postgres", query)).rejects.toThrow(message);
  });

  test("the running total counts every query: many small listings pass 8 MiB together", async () => {
    const pad = "x".repeat(5000000);
    const { query } = fake([[/pg_index/, csv(IDX_COLS) + pad], ...pgBasics.slice(0, 2), [/table_schema = 'pgdata'/, csv(["table_name"], [["b"]])], ...pgBasics.slice(3)]);
    await expect(captureSchemaSnapshot("postgres", query)).rejects.toThrow(CAPTURE_TOO_LARGE);
  });

  test("a failed key or index query is a warning; truncation and cancelling there still abort", async () => {
    const failing = (message: string): Answer => () => Promise.reject(new Error(message));
    const denied = await captureSchemaSnapshot("postgres", fake([[/pg_constraint/, failing("permission denied")], [/pg_index/, failing("nope")], ...pgBasics]).query);
    const orders = denied.schemas[1].tables[0];
    expect(orders).toMatchObject({ primaryKey: null, foreignKeys: null, indexes: null });
    expect(denied.warnings).toEqual(
      expect.arrayContaining([
        "public.orders: keys unavailable (permission denied).",
        "public.orders: indexes unavailable (nope).",
        "public.orders: PK/FK metadata unavailable; not compared.",
        "public.orders: index metadata unavailable; not compared.",
      ]),
    );
    await expect(
      captureSchemaSnapshot("postgres", fake([[/pg_constraint/, failing("Schema output was truncated; the incomplete listing was discarded.")], ...pgBasics]).query),
    ).rejects.toThrow("truncated");

    const controller = new AbortController();
    const cancelling: Answer = () => {
      controller.abort();
      return Promise.reject(new Error("Query cancelled."));
    };
    const { query, log } = fake([[/pg_constraint/, cancelling], ...pgBasics]);
    await expect(captureSchemaSnapshot("postgres", query, controller.signal)).rejects.toThrow(CAPTURE_CANCELLED);
    expect(log.some((sql) => sql.includes("pg_index"))).toBe(false);
  });

  test("SQLite: an empty database, a silent key query, implicit references resolved or warned", async () => {
    const empty = await captureSchemaSnapshot("sqlite", fake([[/sqlite_master/, ""]]).query);
    expect(empty.schemas).toEqual([{ name: "main", tables: [] }]);

    const LITE_COLS = ["column_name", "data_type", "is_nullable", "column_default", "generation"];
    const { query } = fake([
      [/sqlite_master/, csv(["name"], [["child"], ["parent"], ["pair"], ["lone"]])],
      [/pragma_table_xinfo\('lone'\) ORDER BY cid/, csv(LITE_COLS, [["x", "", "YES", null, "0"]])],
      [/pragma_table_xinfo\('child'\) ORDER BY cid/, csv(LITE_COLS, [["b", "INT", "YES", null, "0"], ["a", "INT", "YES", null, "0"], ["g", "INT", "YES", null, "2"]])],
      [/pragma_table_xinfo\('(parent|pair)'\) ORDER BY cid/, csv(LITE_COLS, [["id", "INTEGER", "NO", null, "0"], ["k", "TEXT", "NO", "'z'", "0"]])],
      [/pragma_table_xinfo\('lone'\) WHERE/, ""],
      [
        /pragma_table_xinfo\('child'\) WHERE/,
        csv(KEY_COLS, [["fk_0", "f", "a", "1", "main", "parent", null, null, "NO ACTION", "CASCADE"], ["fk_1", "f", "b", "1", "main", "pair", null, null, "NO ACTION", "NO ACTION"]]),
      ],
      [/pragma_table_xinfo\('parent'\) WHERE/, csv(KEY_COLS, [["PRIMARY KEY", "p", "id", "1", null, null, null, null, "", ""]])],
      [/pragma_table_xinfo\('pair'\) WHERE/, csv(KEY_COLS, [["PRIMARY KEY", "p", "id", "1", null, null, null, null, "", ""], ["PRIMARY KEY", "p", "k", "2", null, null, null, null, "", ""]])],
    ]);
    const snap = await captureSchemaSnapshot("sqlite", query);
    const [child, lone, pair, parent] = snap.schemas[0].tables;
    expect(child.columns.map((c) => [c.name, c.generation])).toEqual([["a", ""], ["b", ""], ["g", "2"]]);
    expect(child.foreignKeys!.map((k) => [k.name, k.targetColumns])).toEqual([["fk_0", ["id"]], ["fk_1", [""]]]);
    expect(snap.warnings).toContain("main.child: fk_1 references an unresolved implicit primary key.");
    expect(snap.warnings).toContain("main.child: index metadata unavailable; not compared.");
    expect(lone).toMatchObject({ primaryKey: [], foreignKeys: [], indexes: null });
    expect(parent.columns[1].default).toBe("'z'");
    expect(pair.primaryKey![0].columns).toEqual(["id", "k"]);

    const noColumns = fake([[/sqlite_master/, csv(["name"], [["v"]])], [/pragma_table_xinfo/, ""]]);
    await expect(captureSchemaSnapshot("sqlite", noColumns.query)).rejects.toThrow("No columns for main.v; snapshot discarded.");
  });
});

const MY_COLS = ["column_name", "data_type", "is_nullable", "column_default", "default_is_null", "generation", "generation_expression"];

describe("MySQL and MariaDB", () => {
  const myAnswers = (server: string, columns: Cell[][]): [RegExp, Answer][] => [
    [/VERSION\(\)/, batch(["VERSION()"], [[server]])],
    [/DATABASE\(\)/, batch(["schema_name"], [["app"]])],
    [/information_schema\.schemata/, batch(["schema_name"], [["app"], ["empty"]])],
    // The client prints nothing, not even a header, for an empty result.
    [/table_schema = 'empty'/, ""],
    [/information_schema\.tables/, batch(["table_name"], [["t"]])],
    [/information_schema\.columns/, batch(MY_COLS, columns)],
    [/key_column_usage/, ""],
  ];

  test("the default_is_null flag tells the text NULL from no default; only the connection's database with currentDatabaseOnly", async () => {
    const { query, log } = fake(
      myAnswers("8.0.36", [
        ["a", "varchar(4)", "YES", "NULL", "NO", "", null],
        ["b", "varchar(4)", "YES", null, "YES", "", null],
        ["c", "timestamp", "YES", "CURRENT_TIMESTAMP", "NO", "DEFAULT_GENERATED on update CURRENT_TIMESTAMP", null],
      ]),
    );
    const snap = await captureSchemaSnapshot("mysql", currentDatabaseOnly("mysql", query));
    expect(snap.schemas[0].tables[0].columns.map((c) => [c.name, c.default, c.generation])).toEqual([
      ["a", "NULL", ""],
      ["b", null, ""],
      ["c", "CURRENT_TIMESTAMP", "DEFAULT_GENERATED on update CURRENT_TIMESTAMP"],
    ]);
    expect(log[1]).toBe("SELECT DATABASE() AS schema_name");
    expect(snap.schemas.map((x) => x.name)).toEqual(["app"]);
    expect(snap.schemas[0].tables[0]).toMatchObject({ primaryKey: [], foreignKeys: [], indexes: null });
    const every = await captureSchemaSnapshot("mysql", fake(myAnswers("8.0.36", [["a", "int", "NO", null, "YES", "", null]])).query);
    expect(every.schemas).toEqual([expect.objectContaining({ name: "app" }), { name: "empty", tables: [] }]);
    expect(snap.warnings).toContain("app.t: index metadata unavailable; not compared.");
    expect(currentDatabaseOnly("postgres", query)).toBe(query);
  });

  test("MariaDB's defaults come out in MySQL's form", async () => {
    const { query } = fake(
      myAnswers("10.11.19-MariaDB-0+deb12u1", [
        ["s", "varchar(10)", "YES", "'it''s'", "NO", "", null],
        ["n", "varchar(10)", "YES", "NULL", "NO", "", null],
        ["t", "varchar(10)", "YES", "'NULL'", "NO", "", null],
        ["ts", "timestamp", "NO", "current_timestamp()", "NO", "on update current_timestamp()", null],
        ["ts3", "datetime(3)", "NO", "current_timestamp(3)", "NO", "", null],
        ["u", "char(36)", "NO", "uuid()", "NO", "", null],
        ["i", "int(11)", "NO", "-5", "NO", "", null],
        ["d", "decimal(4,2)", "NO", "1.50", "NO", "", null],
        ["id", "int(11)", "NO", null, "YES", "auto_increment", null],
        ["g", "int(11)", "YES", "NULL", "NO", "VIRTUAL GENERATED", "`i` + 1"],
      ]),
    );
    const snap = await captureSchemaSnapshot("mysql", query);
    const byName = Object.fromEntries(snap.schemas[0].tables[0].columns.map((c) => [c.name, [c.default, c.generation]]));
    expect(byName).toEqual({
      s: ["it's", ""],
      n: [null, ""],
      t: ["NULL", ""],
      ts: ["CURRENT_TIMESTAMP", "DEFAULT_GENERATED on update CURRENT_TIMESTAMP"],
      ts3: ["CURRENT_TIMESTAMP(3)", "DEFAULT_GENERATED"],
      u: ["uuid()", "DEFAULT_GENERATED"],
      i: ["-5", ""],
      d: ["1.50", ""],
      id: [null, "auto_increment"],
      g: [null, "VIRTUAL GENERATED"],
    });
    // A MySQL server's listing is left as it reports it.
    const mysql = await captureSchemaSnapshot("mysql", fake(myAnswers("8.0.36", [["s", "varchar(10)", "YES", "'q'", "NO", "", null]])).query);
    expect(mysql.schemas[0].tables[0].columns[0].default).toBe("'q'");
    // Told the server, the capture does not ask.
    const told = fake(myAnswers("x", [["s", "varchar(10)", "YES", "'q'", "NO", "", null]]));
    await captureSchemaSnapshot("mysql", told.query, undefined, undefined, { mysqlServer: "mariadb" });
    expect(told.log.some((sql) => sql.includes("VERSION()"))).toBe(false);
    expect(mariadbColumnsAsMysql({ columns: ["x"], rows: [["1"]] })).toEqual({ columns: ["x"], rows: [["1"]] });
  });
});

describe("building", () => {
  const table = (columns: string, keys?: string, engine: DbEngine = "postgres") => {
    const parse = (text: string) => {
      const [head, ...rows] = text.trim().split("\n");
      return { columns: head.split("|"), rows: rows.map((r) => r.split("|").map((c) => (c === "~" ? null : c))) };
    };
    return buildSchemaSnapshot(engine, [{ name: "s", tables: [{ name: "t", columns: parse(columns), keys: keys ? parse(keys) : undefined }] }], []);
  };
  const cols = "column_name|data_type|is_nullable|column_default\nid|int|NO|~";
  const keys = (row: string) => `name|kind|column_name|ordinal_position|target_schema|target_table|target_column|definition\n${row}`;
  test.each<[string, () => unknown, string]>([
    ["headers", () => table("column_name|data_type|is_nullable\nid|int|NO"), "Incomplete schema introspection headers."],
    ["nullability", () => table("column_name|data_type|is_nullable|column_default\nid|int|maybe|~"), "Unknown nullability in s.t."],
    ["type", () => table("column_name|data_type|is_nullable|column_default\nid|~|NO|~"), "Missing column type in s.t."],
    ["column name", () => table("column_name|data_type|is_nullable|column_default\n|int|NO|~"), "Missing schema column name."],
    ["duplicate", () => table(`${cols}\nid|int|NO|~`), "Duplicate schema name: id"],
    ["kind", () => table(cols, keys("k|u|id|1|~|~|~|~")), "Unknown key kind for k."],
    ["key column", () => table(cols, keys("k|p|nope|1|~|~|~|~")), "Unknown column in key k."],
    ["FK table", () => table(cols, keys("k|f|id|1|s|~|id|~")), "Missing schema FK table."],
    ["FK target", () => table(cols, keys("k|f|id|1|s|t|~|~")), "Missing schema FK target column."],
    ["index", () => buildSchemaSnapshot("postgres", [{ name: "s", tables: [{ name: "t", columns: { columns: ["column_name", "data_type", "is_nullable", "column_default"], rows: [] }, keys: { columns: KEY_COLS, rows: [] }, indexes: { columns: IDX_COLS, rows: [["i", "maybe", "CREATE INDEX"]] } }] }], []), "Unknown index uniqueness."],
  ])("refuses a bad %s", (_what, build, message) => {
    expect(build).toThrow(message);
  });

  test("warnings come out distinct and sorted; schemas and tables sorted by code unit", () => {
    const listing = { columns: ["column_name", "data_type", "is_nullable", "column_default"], rows: [] };
    const snap = buildSchemaSnapshot("postgres", [
      { name: "b", tables: [{ name: "Z", columns: listing }, { name: "a", columns: listing }] },
      { name: "B", tables: [] },
    ], ["z", "a", "z"]);
    expect(snap.schemas.map((s) => s.name)).toEqual(["B", "b"]);
    expect(snap.schemas[1].tables.map((t) => t.name)).toEqual(["Z", "a"]);
    expect(snap.warnings[0]).toBe("a");
    expect(snap.warnings.filter((w) => w === "z")).toHaveLength(1);
  });
});

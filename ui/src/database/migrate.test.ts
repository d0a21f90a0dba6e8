import { describe, expect, test } from "vitest";
import type { DbConnection } from "./client";
import {
  applyConfirmation,
  applySummary,
  assertMysqlDdlDatabase,
  assertWriteTarget,
  copyRollup,
  loadMigrateState,
  MIGRATE_KEY,
  mysqlQualifiers,
  mysqlScope,
  PICK_PAIR,
  renameMysqlSchema,
  SAME_DATABASE,
  scopeSnapshot,
  selectedStatements,
  validateMigratePair,
  WRITE_TO_OTHER,
  WRITE_TO_SOURCE,
  type MigrateDiff,
} from "./migrate";
import type { SchemaSnapshot, SnapshotTable } from "./schemaSnapshot";

const local = { kind: "local" as const };
const pg = (over: Partial<DbConnection> = {}): DbConnection => ({ id: "a", name: "a", engine: "postgres", location: local, host: "h", port: 5432, user: "u", database: "d", ...over });
const lite = (id: string, filePath: string): DbConnection => ({ id, name: id, engine: "sqlite", location: local, filePath });

describe("pairs and guards", () => {
  test.each<[string, DbConnection | null, DbConnection | null, string | undefined]>([
    ["missing", pg(), null, PICK_PAIR],
    ["two databases of one server", pg(), pg({ id: "b", database: "e" }), undefined],
    ["the same database under two names", pg(), pg({ id: "b", name: "b" }), SAME_DATABASE],
    ["the same server elsewhere", pg(), pg({ id: "b", location: { kind: "ssh", hostId: "x" } }), undefined],
    ["one SQLite file twice", lite("a", "/tmp/x.db"), lite("b", " /tmp/x.db "), SAME_DATABASE],
    ["SQLite to MySQL", lite("a", "/tmp/x.db"), pg({ id: "b", engine: "mysql" }), undefined],
    [
      "PostgreSQL to SQLite",
      pg(),
      lite("b", "/tmp/x.db"),
      "Cross-engine migration Postgres → SQLite isn't supported. Copy into a Postgres or MySQL target from a Postgres, MySQL, or SQLite source (the engines must differ).",
    ],
  ])("%s", (_, source, target, message) => expect(validateMigratePair(source, target)).toBe(message));

  test("writes go to the selected target only", () => {
    expect(() => assertWriteTarget(pg({ id: "s" }), "t", "s")).toThrow(WRITE_TO_SOURCE);
    expect(() => assertWriteTarget(pg({ id: "x" }), "t", "s")).toThrow(WRITE_TO_OTHER);
    expect(() => assertWriteTarget(pg({ id: "t" }), "t", "s")).not.toThrow();
  });

  test("MySQL DDL may name the target's database only", () => {
    expect(mysqlQualifiers("ALTER TABLE `app`.`t` ADD COLUMN x DECIMAL(5,2) DEFAULT 1.5 COMMENT 'other.t'; CREATE TABLE b.`c``d` (id int) -- x.y")).toEqual(["app", "b"]);
    expect(() => assertMysqlDdlDatabase("mysql", "CREATE TABLE `app`.`t` (id int)", "app")).not.toThrow();
    expect(() => assertMysqlDdlDatabase("mysql", "CREATE TABLE other.t (id int)", "app")).toThrow(
      'Refusing to apply schema DDL that addresses database "other"; the write target\'s database is "app".',
    );
    expect(() => assertMysqlDdlDatabase("mysql", "CREATE TABLE t (id int)", undefined)).toThrow("Target database is unknown; refusing to apply MySQL schema DDL.");
    expect(() => assertMysqlDdlDatabase("postgres", 'CREATE TABLE "other"."t" (id int)', undefined)).not.toThrow();
  });
});

describe("scopes", () => {
  const t = (name: string): SnapshotTable => ({ name, columns: [], primaryKey: [], foreignKeys: [{ name: "fk", columns: ["a"], definition: null, targetSchema: "src", targetTable: "u", targetColumns: ["id"], onUpdate: "", onDelete: "" }], indexes: null });
  const snap: SchemaSnapshot = { version: 1, engine: "mysql", warnings: [], schemas: [{ name: "src", tables: [t("u"), t("v")] }, { name: "s2", tables: [t("v")] }] };

  test("a table scope keeps that table in each schema and drops emptied schemas", () => {
    expect(scopeSnapshot(snap, { kind: "table", table: "u" }).schemas.map((s) => [s.name, s.tables.map((x) => x.name)])).toEqual([["src", ["u"]]]);
    expect(scopeSnapshot(snap, { kind: "table", table: "v", schema: "s2" }).schemas.map((s) => s.name)).toEqual(["s2"]);
    expect(scopeSnapshot(snap, { kind: "schema", schema: "s2" }).schemas.map((s) => s.name)).toEqual(["s2"]);
  });

  test("MySQL schemas and scopes take the target's database", () => {
    const renamed = renameMysqlSchema(snap, "dst");
    expect(renamed.schemas.map((s) => s.name)).toEqual(["dst", "dst"]);
    expect(renamed.schemas[0].tables[0].foreignKeys![0].targetSchema).toBe("dst");
    expect(mysqlScope("mysql", { kind: "table", table: "u", schema: "src" }, "dst")).toEqual({ kind: "table", table: "u", schema: "dst" });
    expect(mysqlScope("mysql", { kind: "table", table: "u" }, "dst")).toEqual({ kind: "table", table: "u" });
    expect(mysqlScope("postgres", { kind: "schema", schema: "s" }, "dst")).toEqual({ kind: "schema", schema: "s" });
  });
});

describe("summary and confirmation", () => {
  const diff: MigrateDiff = {
    statements: [
      { sql: "CREATE TABLE a ()", destructive: false },
      { sql: "ALTER TABLE b ADD COLUMN c int", destructive: false },
      { sql: "DROP TABLE z", destructive: true },
    ],
    unsupported: [],
  };

  test("drops withheld unless asked; none with schema off", () => {
    expect(selectedStatements(diff, true, false).map((s) => s.sql)).toEqual(["CREATE TABLE a ()", "ALTER TABLE b ADD COLUMN c int"]);
    expect(selectedStatements(diff, true, true)).toHaveLength(3);
    expect(selectedStatements(diff, false, true)).toEqual([]);
  });

  test("withheld drops: medium, additive and data lines only; drops or replace: high", () => {
    const s = applySummary("prod", diff, true, false, "append", 1);
    expect(s).toMatchObject({ ddlCount: 2, additiveCount: 2, destructiveCount: 0, omittedDestructiveCount: 1, willTruncate: false });
    expect(applyConfirmation(s)).toEqual({
      segment: "migrate/apply",
      severity: "medium",
      reason: "This writes data/schema to prod. There is no cross-object transaction — a failure can leave the target partly changed.",
      actions: ["Apply 2 additive schema changes to prod.", "Append data into 1 target table."],
    });
    const drops = applyConfirmation(applySummary("prod", diff, true, true, "append", 0));
    expect([drops.severity, drops.actions]).toEqual(["high", ["Apply 2 additive schema changes to prod.", "Run 1 DESTRUCTIVE (DROP) schema statement on prod."]]);
    const replace = applyConfirmation(applySummary("prod", null, true, false, "replace", 2));
    expect([replace.severity, replace.actions]).toEqual(["high", ["TRUNCATE then reload 2 target tables (replace mode)."]]);
    expect(replace.reason).toMatch(/^This performs IRREVERSIBLE changes on prod\./);
    expect(applyConfirmation(applySummary("prod", null, false, false, "append", 0)).actions).toEqual(["Nothing — there are no schema or data changes to apply."]);
  });

  test("the roll-up counts results and running tables", () => {
    expect(copyRollup(5, [{ status: "ok", rowsCopied: 3 }, { status: "failed", rowsCopied: -1 }, { status: "running", rowsCopied: 2 }])).toEqual({
      ok: 1, skipped: 0, failed: 1, running: 1, rows: 5, done: 2, total: 5, pending: 2,
    });
    expect(copyRollup(0, [{ status: "skipped", rowsCopied: 0 }]).total).toBe(1);
  });
});

test("remembered choices: invalid entries ignored, schema only when true, any other mode appends", () => {
  const read = (v: unknown) => loadMigrateState({ getItem: (k) => (k === MIGRATE_KEY ? (typeof v === "string" ? v : JSON.stringify(v)) : null) });
  expect(read({ sourceConnectionId: "s", targetConnectionId: "t", scope: { kind: "table", table: "x", schema: " " }, migrateSchema: "yes", mode: "truncate" })).toEqual({
    sourceConnectionId: "s", targetConnectionId: "t", scope: { kind: "table", table: "x" }, migrateSchema: false, mode: "append",
  });
  expect(read({ sourceConnectionId: "s", targetConnectionId: "t", scope: { kind: "schema", schema: "" } })).toBeNull();
  expect(read({ sourceConnectionId: " ", targetConnectionId: "t", scope: { kind: "database" } })).toBeNull();
  expect(read("{bad")).toBeNull();
  expect(read({ sourceConnectionId: "s", targetConnectionId: "t", scope: { kind: "database" }, migrateSchema: true, mode: "replace" })?.mode).toBe("replace");
});

describe("the runner's schema statement", () => {
  test("refused before anything is sent: the source, another connection, another MySQL database", async () => {
    const { createStatementRunner } = await import("./runner");
    const started: string[][] = [];
    const runner = createStatementRunner({
      savedHosts: () => [],
      sshBlocked: () => false,
      resolveLocationHost: async () => null,
      password: async () => null,
      timelineEntry: () => () => {},
      run: (_l, argv) => {
        started.push(argv);
        throw new Error("no client here");
      },
    });
    const signal = new AbortController().signal;
    const my = pg({ id: "t", engine: "mysql", database: "app" });
    await expect(runner.applyDdl(my, "CREATE TABLE t (id int)", { sourceId: "t", targetId: "t" }, signal)).rejects.toThrow(WRITE_TO_SOURCE);
    await expect(runner.applyDdl(my, "CREATE TABLE t (id int)", { sourceId: "s", targetId: "x" }, signal)).rejects.toThrow(WRITE_TO_OTHER);
    await expect(runner.applyDdl(my, "CREATE TABLE `prod`.t (id int)", { sourceId: "s", targetId: "t" }, signal)).rejects.toThrow(/addresses database "prod"/);
    expect(started).toEqual([]);
  });
});

import { describe, expect, test } from "vitest";
import type { DbEngine } from "./client";
import type { SchemaSnapshot, SnapshotColumn, SnapshotForeignKey, SnapshotTable } from "./schemaSnapshot";
import {
  isSafeWidening,
  keyDefinitionMatches,
  normalizeColumnType,
  normalizeDefault,
  parseIndexColumns,
  planSchemaSync,
  referentialAction,
  SYNC_ENGINE_MISMATCH,
  SYNC_INVALID_SNAPSHOT,
} from "./schemaSync";

const col = (name: string, type: string, over: Partial<SnapshotColumn> = {}): SnapshotColumn => ({
  name, type, nullable: true, default: null, generation: "", generationExpression: null, ...over,
});
const table = (name: string, columns: SnapshotColumn[], over: Partial<SnapshotTable> = {}): SnapshotTable => ({
  name, columns, primaryKey: [], foreignKeys: [], indexes: [], ...over,
});
const snap = (engine: DbEngine, tables: SnapshotTable[], schema = engine === "postgres" ? "public" : engine === "sqlite" ? "main" : "app"): SchemaSnapshot => ({
  version: 1, engine, schemas: [{ name: schema, tables }], warnings: [],
});
const fk = (name: string, columns: string[], targetTable: string, targetColumns: string[], over: Partial<SnapshotForeignKey> = {}): SnapshotForeignKey => ({
  name, columns, definition: null, targetSchema: "public", targetTable, targetColumns, onUpdate: "a", onDelete: "a", ...over,
});
const manual = (plan: { unsupported: string[] }) => plan.unsupported.filter((u) => !u.startsWith("Snapshots omit"));

describe("canonical types, widenings and defaults", () => {
  test.each([
    ["postgres", "int4", "integer"],
    ["postgres", "character varying(40)", "varchar(40)"],
    ["postgres", "timestamp(3) with time zone", "timestamp(3) with time zone"],
    ["postgres", "numeric( 10 , 2 )", "numeric(10,2)"],
    ["postgres", "int(11)", null],
    ["postgres", "datetime(3)", null],
    ["mysql", "int(11) unsigned", "int(11) unsigned"],
    ["mysql", "BOOLEAN", "tinyint(1)"],
    ["mysql", "decimal(66,2)", null],
    ["mysql", "char(256)", null],
    ["mysql", "datetime(7)", null],
    ["sqlite", "", ""],
    ["sqlite", "varchar(20)", "varchar(20)"],
  ] as const)("%s %j → %j", (engine, type, out) => expect(normalizeColumnType(type, engine)).toBe(out));

  test.each([
    ["integer", "bigint", "postgres", true],
    ["bigint", "integer", "postgres", false],
    ["varchar(40)", "text", "postgres", true],
    ["varchar(40)", "varchar(30)", "postgres", false],
    ["numeric(10,2)", "numeric(12,3)", "postgres", true],
    ["numeric(10,2)", "numeric(10,3)", "postgres", false],
    ["int(11)", "bigint(20)", "mysql", true],
    ["int unsigned", "bigint", "mysql", false],
    ["integer", "bigint", "sqlite", false],
  ] as const)("%s → %s on %s safe: %s", (a, b, engine, out) => expect(isSafeWidening(a, b, engine)).toBe(out));

  test.each([
    ["postgres", col("a", "text", { default: "'x'::text" }), "'x'::text"],
    ["postgres", col("a", "varchar(5)", { default: "'x'::character varying" }), "'x'::varchar"],
    ["postgres", col("a", "timestamptz", { default: "now()" }), "NOW()"],
    ["postgres", col("a", "integer", { default: "nextval('a_seq'::regclass)" }), null],
    ["postgres", col("a", "integer"), ""],
    ["mysql", col("a", "varchar(10)", { default: "it's" }), "'it''s'"],
    ["mysql", col("a", "datetime(3)", { default: "current_timestamp(3)", generation: "DEFAULT_GENERATED" }), "CURRENT_TIMESTAMP(3)"],
    ["mysql", col("a", "char(36)", { default: "uuid()", generation: "DEFAULT_GENERATED" }), null],
    ["mysql", col("a", "int", { default: "1e3" }), "1e3"],
    ["sqlite", col("a", "text", { default: "'a\\b'" }), null],
  ] as const)("%s default of %j", (engine, c, out) => expect(normalizeDefault(c, engine)).toBe(out));

  test("definitions: index columns, keys and actions", () => {
    const users = table("users", [col("id", "integer"), col("email", "text")]);
    const entry = { schema: "public", table: users };
    expect(parseIndexColumns({ name: "users_email", unique: true, definition: "CREATE UNIQUE INDEX users_email ON public.users USING btree (email DESC, id)" }, entry, "postgres"))
      .toEqual([{ name: "email", direction: " DESC" }, { name: "id", direction: "" }]);
    expect(parseIndexColumns({ name: "e", unique: false, definition: "CREATE INDEX e ON public.users USING btree (lower(email))" }, entry, "postgres")).toBeNull();
    expect(parseIndexColumns({ name: "e", unique: false, definition: "CREATE INDEX e ON public.users USING gin (email)" }, entry, "postgres")).toBeNull();
    expect(parseIndexColumns({ name: "e", unique: false, definition: "CREATE INDEX e ON other.users (email)" }, entry, "postgres")).toBeNull();
    expect(keyDefinitionMatches({ name: "k", columns: ["id"], definition: "PRIMARY KEY (id)" }, false, "postgres")).toBe(true);
    const ref = fk("f", ["uid"], "users", ["id"], { definition: "FOREIGN KEY (uid) REFERENCES users(id) ON DELETE CASCADE", onDelete: "c" });
    expect(keyDefinitionMatches(ref, true, "postgres")).toBe(true);
    expect(keyDefinitionMatches({ ...ref, definition: "FOREIGN KEY (uid) REFERENCES users(id) ON DELETE CASCADE DEFERRABLE" }, true, "postgres")).toBe(false);
    expect(keyDefinitionMatches({ ...ref, onDelete: "a" }, true, "postgres")).toBe(false);
    expect([referentialAction("c"), referentialAction(" set null "), referentialAction("x")]).toEqual(["CASCADE", "SET NULL", null]);
  });
});

describe("planning", () => {
  const users = () =>
    table("users", [col("id", "integer", { nullable: false }), col("name", "character varying(40)")], {
      primaryKey: [{ name: "users_pkey", columns: ["id"], definition: "PRIMARY KEY (id)" }],
      indexes: [{ name: "users_pkey", unique: true, definition: "CREATE UNIQUE INDEX users_pkey ON public.users USING btree (id)" }],
    });

  test("a missing table is created with its primary key inline; its foreign keys follow in phase 5", () => {
    const orders = table("orders", [col("id", "integer", { nullable: false }), col("uid", "integer")], {
      primaryKey: [{ name: "orders_pkey", columns: ["id"], definition: "PRIMARY KEY (id)" }],
      foreignKeys: [fk("orders_uid_fkey", ["uid"], "users", ["id"], { definition: "FOREIGN KEY (uid) REFERENCES users(id)" })],
    });
    const plan = planSchemaSync(snap("postgres", [users(), orders]), snap("postgres", []), "postgres");
    expect(plan.statements.map((s) => [s.kind, s.object])).toEqual([
      ["create-table", '"public"."orders"'],
      ["create-table", '"public"."users"'],
      ["add-constraint", '"public"."orders"."orders_uid_fkey"'],
    ]);
    expect(plan.statements[1].sql).toBe(
      'CREATE TABLE "public"."users" (\n  "id" integer NOT NULL,\n  "name" varchar(40),\n  CONSTRAINT "users_pkey" PRIMARY KEY ("id")\n);',
    );
    expect(plan.statements[2].sql).toBe(
      'ALTER TABLE "public"."orders" ADD CONSTRAINT "orders_uid_fkey" FOREIGN KEY ("uid") REFERENCES "public"."users" ("id") ON UPDATE NO ACTION ON DELETE NO ACTION;',
    );
    expect(manual(plan)).toEqual([]);
  });

  test.each([
    ["integer → bigint", "integer", "bigint", ['ALTER TABLE "public"."t" ALTER COLUMN "a" TYPE bigint;'], []],
    ["bigint → integer", "bigint", "integer", [], ['"public"."t"."a": type change from bigint to integer may be lossy or requires an explicit conversion; no ALTER emitted.']],
    ["varchar(40) → text", "character varying(40)", "text", ['ALTER TABLE "public"."t" ALTER COLUMN "a" TYPE text;'], []],
  ])("%s", (_what, from, to, sql, items) => {
    const plan = planSchemaSync(snap("postgres", [table("t", [col("a", to)])]), snap("postgres", [table("t", [col("a", from)])]), "postgres");
    expect(plan.statements.map((s) => s.sql)).toEqual(sql);
    expect(manual(plan)).toEqual(items);
  });

  test("a serial or identity column is left manual; a NOT NULL column without default needs a backfill", () => {
    const source = table("t", [
      col("id", "integer", { nullable: false, default: "nextval('t_id_seq'::regclass)" }),
      col("g", "integer", { generation: "a", nullable: false }),
      col("n", "integer", { nullable: false }),
      col("ok", "integer", { default: "0" }),
    ]);
    const plan = planSchemaSync(snap("postgres", [source]), snap("postgres", [table("t", [])]), "postgres");
    expect(plan.statements.map((s) => s.sql)).toEqual(['ALTER TABLE "public"."t" ADD COLUMN "ok" integer DEFAULT 0;']);
    expect(manual(plan)).toEqual([
      '"public"."t"."g": type, default, identity/sequence, generated expression, or AUTO_INCREMENT metadata requires manual definition.',
      '"public"."t"."id": type, default, identity/sequence, generated expression, or AUTO_INCREMENT metadata requires manual definition.',
      '"public"."t"."n": adding NOT NULL without a non-null default requires a data backfill.',
    ]);
  });

  test("MySQL never changes a type, only a default", () => {
    const plan = planSchemaSync(
      snap("mysql", [table("t", [col("a", "bigint", { default: "5" })])]),
      snap("mysql", [table("t", [col("a", "int", { default: "4" })])]),
      "mysql",
    );
    expect(plan.statements.map((s) => s.sql)).toEqual(["ALTER TABLE `app`.`t` ALTER COLUMN `a` SET DEFAULT 5;"]);
    expect(manual(plan)).toContain(
      "`app`.`t`.`a`: MySQL MODIFY COLUMN needs a full definition including uncaptured collation, charset, and comments; alter type/nullability manually.",
    );
  });

  test("SQLite: two tables that reference each other are both cyclic; one that references itself is created", () => {
    const lite = (name: string, ref: string) =>
      table(name, [col("id", "INTEGER", { nullable: false }), col("r", "INTEGER")], {
        primaryKey: [{ name: "PRIMARY KEY", columns: ["id"], definition: null }],
        foreignKeys: [fk(`fk_${name}`, ["r"], ref, ["id"], { targetSchema: "main" })],
      });
    const plan = planSchemaSync(snap("sqlite", [lite("a", "b"), lite("b", "a"), lite("self", "self")]), snap("sqlite", []), "sqlite");
    expect(plan.statements.map((s) => s.object)).toEqual(['"main"."self"']);
    expect(plan.statements[0].sql).toContain('CONSTRAINT "fk_self" FOREIGN KEY ("r") REFERENCES "self" ("id") ON UPDATE NO ACTION ON DELETE NO ACTION');
    expect(manual(plan)).toEqual([
      '"main"."a": SQLite CREATE TABLE has cyclic or unavailable foreign key dependencies; create these tables manually.',
      '"main"."b": SQLite CREATE TABLE has cyclic or unavailable foreign key dependencies; create these tables manually.',
    ]);
  });

  test("drops come last: the child's foreign key, then both tables in name order; a plain index drop is schema-qualified", () => {
    const parent = users();
    const child = table("child", [col("uid", "integer")], { foreignKeys: [fk("child_uid_fkey", ["uid"], "users", ["id"])] });
    const keep = table("keep", [col("a", "integer")], {
      indexes: [
        { name: "keep_a", unique: false, definition: "CREATE INDEX keep_a ON public.keep USING btree (a)" },
        { name: "keep_u", unique: true, definition: "CREATE UNIQUE INDEX keep_u ON public.keep USING btree (a)" },
      ],
    });
    const plan = planSchemaSync(snap("postgres", [table("keep", [col("a", "integer")])]), snap("postgres", [parent, child, keep]), "postgres");
    expect(plan.statements.map((s) => [s.kind, s.sql, s.destructive])).toEqual([
      ["drop-constraint", 'ALTER TABLE "public"."child" DROP CONSTRAINT "child_uid_fkey";', true],
      ["drop-index", 'DROP INDEX "public"."keep_a";', true],
      ["drop-table", 'DROP TABLE "public"."child";', true],
      ["drop-table", 'DROP TABLE "public"."users";', true],
    ]);
    expect(manual(plan)).toContain(
      '"public"."keep"."keep_u": drop has unknown/retained key dependencies, constraint-owned uniqueness, or engine limitations; remove manually.',
    );
  });

  test("SQLite drops the child before the parent", () => {
    const parent = table("p", [col("id", "INTEGER")], { primaryKey: [{ name: "PRIMARY KEY", columns: ["id"], definition: null }] });
    const child = table("c", [col("pid", "INTEGER")], { foreignKeys: [fk("fk_0", ["pid"], "p", ["id"], { targetSchema: "main" })] });
    const plan = planSchemaSync(snap("sqlite", []), snap("sqlite", [parent, child]), "sqlite");
    expect(plan.statements.map((s) => s.sql)).toEqual(['DROP TABLE "main"."c";', 'DROP TABLE "main"."p";']);
  });

  test("a DEFERRABLE foreign key is not reproduced", () => {
    const t = table("t", [col("uid", "integer")], {
      foreignKeys: [fk("t_uid_fkey", ["uid"], "users", ["id"], { definition: "FOREIGN KEY (uid) REFERENCES users(id) DEFERRABLE" })],
    });
    const plan = planSchemaSync(snap("postgres", [users(), t]), snap("postgres", [users(), table("t", [col("uid", "integer")])]), "postgres");
    expect(plan.statements).toEqual([]);
    expect(manual(plan)).toEqual(['"public"."t"."t_uid_fkey": foreign key columns, referenced table, actions, or definition cannot be reproduced safely.']);
  });

  test("invalid input gives an empty plan with one item", () => {
    expect(planSchemaSync(snap("postgres", []), snap("mysql", []), "postgres")).toEqual({ statements: [], unsupported: [SYNC_ENGINE_MISMATCH] });
    expect(planSchemaSync(snap("postgres", [table("t", []), table("t", [])]), snap("postgres", []), "postgres")).toEqual({
      statements: [],
      unsupported: [SYNC_INVALID_SNAPSHOT],
    });
  });
});

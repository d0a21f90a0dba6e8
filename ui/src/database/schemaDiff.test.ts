import { describe, expect, test } from "vitest";
import {
  columnDescription,
  CROSS_DIALECT_WARNING,
  diffNamedLists,
  diffSchemaSnapshots,
  hasSchemaChanges,
  REVIEW_NO_CHANGES,
  REVIEW_UNAVAILABLE,
  reviewMigrationSql,
} from "./schemaDiff";
import type { SchemaSnapshot, SnapshotColumn, SnapshotTable } from "./schemaSnapshot";

const col = (name: string, over: Partial<SnapshotColumn> = {}): SnapshotColumn => ({
  name, type: "integer", nullable: true, default: null, generation: "", generationExpression: null, ...over,
});
const tbl = (name: string, columns: SnapshotColumn[], over: Partial<SnapshotTable> = {}): SnapshotTable => ({
  name, columns, primaryKey: [], foreignKeys: [], indexes: [], ...over,
});
const snap = (tables: Record<string, SnapshotTable[]>, engine: SchemaSnapshot["engine"] = "postgres", warnings: string[] = []): SchemaSnapshot => ({
  version: 1, engine, warnings, schemas: Object.entries(tables).map(([name, t]) => ({ name, tables: t })),
});
const sqlLines = (before: SchemaSnapshot, after: SchemaSnapshot) => reviewMigrationSql(diffSchemaSnapshots(before, after)).split("\n");

describe("diff", () => {
  test("named lists: added, removed and changed by whole record, each sorted by name", () => {
    const d = diffNamedLists([col("b"), col("a"), col("c")], [col("d"), col("c", { nullable: false }), col("a")]);
    expect(d.added.map((x) => x.name)).toEqual(["d"]);
    expect(d.removed.map((x) => x.name)).toEqual(["b"]);
    expect(d.changed).toEqual([{ before: col("c"), after: col("c", { nullable: false }) }]);
  });

  test("the same snapshot twice: no changes, and review SQL says so", () => {
    const s = snap({ public: [tbl("t", [col("a")])] }, "postgres", ["w"]);
    const d = diffSchemaSnapshots(s, s);
    expect(hasSchemaChanges(d)).toBe(false);
    const text = reviewMigrationSql(d);
    expect(text.endsWith(`-- w\n${REVIEW_NO_CHANGES}\n`)).toBe(true);
    expect(text.startsWith("-- REVIEW BEFORE RUNNING — best-effort candidate SQL; never executed by Pelko.\n")).toBe(true);
  });

  test("tables and schemas added and removed; missing key metadata is skipped with warnings, not changed", () => {
    const before = snap({ public: [tbl("gone", [col("x")]), tbl("k", [col("a")])], old: [] });
    const after = snap({ public: [tbl("k", [col("a")], { primaryKey: null, foreignKeys: null }), tbl("new", [col("y")])], fresh: [] });
    const d = diffSchemaSnapshots(before, after);
    expect(d.addedSchemas).toEqual(["fresh"]);
    expect(d.removedSchemas).toEqual(["old"]);
    expect(d.addedTables.map((t) => [t.schema, t.table])).toEqual([["public", "new"]]);
    expect(d.removedTables.map((t) => [t.schema, t.table])).toEqual([["public", "gone"]]);
    expect(d.changedTables).toEqual([]);
    expect(d.warnings).toEqual(["public.k: FK comparison skipped (metadata unavailable).", "public.k: PK comparison skipped (metadata unavailable)."]);
  });

  test("a MySQL After against a PostgreSQL Before: the cross-dialect warning, and only the header in the SQL", () => {
    const d = diffSchemaSnapshots(snap({ public: [tbl("t", [col("a")])] }), snap({ app: [tbl("t", [col("a")])] }, "mysql"));
    expect(d.warnings).toContain(CROSS_DIALECT_WARNING);
    const lines = reviewMigrationSql(d).split("\n");
    expect(lines).toHaveLength(7);
    expect(lines[5]).toBe(REVIEW_UNAVAILABLE);
    expect(lines[6]).toBe("");
  });

  test("column descriptions", () => {
    expect(columnDescription(col("a"))).toBe("integer · NULL allowed · default (none)");
    expect(columnDescription(col("a", { type: "", nullable: false, default: "0", generation: "s", generationExpression: "a + 1" }))).toBe(
      "(untyped) · NOT NULL · default 0 · generation s (a + 1)",
    );
  });
});

describe("review SQL", () => {
  test("a renamed column is a DROP COLUMN and an ADD COLUMN", () => {
    const lines = sqlLines(snap({ public: [tbl("t", [col("a")])] }), snap({ public: [tbl("t", [col("b", { nullable: false, default: "1" })])] }));
    expect(lines).toContain('ALTER TABLE "public"."t" DROP COLUMN "a";');
    expect(lines).toContain('ALTER TABLE "public"."t" ADD COLUMN "b" integer DEFAULT 1 NOT NULL;');
    expect(lines).not.toContain(REVIEW_NO_CHANGES);
  });

  test("type and default change to no default: DROP DEFAULT, TYPE, DROP DEFAULT; nullability last", () => {
    const lines = sqlLines(
      snap({ public: [tbl("t", [col("a", { default: "0" })])] }),
      snap({ public: [tbl("t", [col("a", { type: "bigint", nullable: false })])] }),
    );
    const p = 'ALTER TABLE "public"."t" ALTER COLUMN "a"';
    expect(lines.filter((l) => l.startsWith(p))).toEqual([`${p} DROP DEFAULT;`, `${p} TYPE bigint;`, `${p} DROP DEFAULT;`, `${p} SET NOT NULL;`]);
  });

  test("an added table with an identity column: MANUAL comments instead of CREATE TABLE, key and index comments kept", () => {
    const t = tbl("items", [col("id", { generation: "a", nullable: false }), col("name", { type: "text" })], {
      primaryKey: [{ name: "items_pkey", columns: ["id"], definition: "PRIMARY KEY (id)" }],
      indexes: [{ name: "items_pkey", unique: true, definition: "CREATE UNIQUE INDEX items_pkey ON public.items USING btree (id)" }],
    });
    const lines = sqlLines(snap({ public: [] }), snap({ public: [t], sales: [tbl("plain", [col("x", { default: "'a'" })])] }));
    expect(lines).toContain('CREATE SCHEMA "sales";');
    expect(lines).toContain('-- MANUAL: "public"."items"."id" has identity/generated metadata or no declared type; supply its definition.');
    expect(lines).toContain('-- MANUAL: CREATE TABLE "public"."items" omitted until special columns are defined.');
    expect(lines.some((l) => l.startsWith('CREATE TABLE "public"."items"'))).toBe(false);
    expect(lines).toContain('-- MANUAL: add keys and indexes for "public"."items" after creating referenced tables.');
    expect(lines).toContain("-- items_pkey: PRIMARY KEY (id)");
    expect(lines).toContain("-- CREATE UNIQUE INDEX items_pkey ON public.items USING btree (id)");
    const at = lines.indexOf('CREATE TABLE "sales"."plain" (');
    expect(lines.slice(at, at + 3)).toEqual(['CREATE TABLE "sales"."plain" (', "  \"x\" integer DEFAULT 'a'", ");"]);
  });

  test("key changes are MANUAL comments; special columns are never altered; drops and removed schemas last", () => {
    const fk = { name: "f", columns: ["a"], definition: null, targetSchema: "public", targetTable: "p", targetColumns: ["id"], onUpdate: "", onDelete: "" };
    const before = snap({ public: [tbl("t", [col("a"), col("g", { generation: "s" })], { foreignKeys: [fk] }), tbl("old", [col("x")])], gone: [] });
    const after = snap({ public: [tbl("t", [col("a"), col("g", { generation: "s", type: "bigint" }), col("ident", { generation: "d" })], { primaryKey: [{ name: "pk", columns: ["a"], definition: "PRIMARY KEY (a)" }] })] });
    const lines = sqlLines(before, after);
    const pk = lines.indexOf('-- MANUAL: PK changes on "public"."t"; resolve dependencies before column/table DDL.');
    expect(lines[pk + 1]).toBe("-- Add pk: PRIMARY KEY (a)");
    const fkAt = lines.indexOf('-- MANUAL: FK changes on "public"."t"; resolve dependencies before column/table DDL.');
    expect(lines[fkAt + 1]).toBe(`-- Remove f: ${JSON.stringify(fk)}`);
    expect(lines).toContain('-- MANUAL: alter special column "public"."t"."g" (before generation=s, after=s).');
    expect(lines).toContain('-- MANUAL: "public"."t"."ident" has identity/generated metadata or no declared type; supply its definition.');
    expect(lines.some((l) => l.includes("ADD COLUMN"))).toBe(false);
    expect(lines.slice(-3)).toEqual(['DROP TABLE "public"."old";', '-- MANUAL: schema "gone" is absent from AFTER; review objects outside the snapshot before dropping it.', ""]);
  });

  test("names are quoted as PostgreSQL identifiers and warnings with line breaks stay comments", () => {
    const lines = sqlLines(snap({ 'we"ird': [] }, "postgres", ["two\nlines"]), snap({ 'we"ird': [tbl("t; DROP", [col('c"1')])] }));
    expect(lines).toContain("-- two");
    expect(lines).toContain("-- lines");
    expect(lines).toContain('CREATE TABLE "we""ird"."t; DROP" (');
    expect(lines).toContain('  "c""1" integer');
  });
});

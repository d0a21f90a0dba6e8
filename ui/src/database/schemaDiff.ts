// Two schema snapshots compared, and the differences as commented candidate
// PostgreSQL SQL for the user to review and copy. The program never runs
// that SQL: it is text for a person, and every part that needs judgement is
// a comment saying so.
import { quoteIdentifier, type DbEngine } from "./client";
import type { SchemaSnapshot, SnapshotColumn, SnapshotForeignKey, SnapshotIndex, SnapshotKey, SnapshotTable } from "./schemaSnapshot";

export interface NamedListDiff<T extends { name: string }> {
  added: T[];
  removed: T[];
  changed: { before: T; after: T }[];
}

export interface TableDiff {
  schema: string;
  name: string;
  before: SnapshotTable;
  after: SnapshotTable;
  columns: NamedListDiff<SnapshotColumn>;
  primaryKey: NamedListDiff<SnapshotKey> | null;
  foreignKeys: NamedListDiff<SnapshotForeignKey> | null;
  indexes: NamedListDiff<SnapshotIndex> | null;
}

// An added or removed table, with its record for the listing and the SQL.
export interface TableRef {
  schema: string;
  table: string;
  detail: SnapshotTable;
}

export interface SchemaDiff {
  fromEngine: DbEngine;
  toEngine: DbEngine;
  addedSchemas: string[];
  removedSchemas: string[];
  addedTables: TableRef[];
  removedTables: TableRef[];
  changedTables: TableDiff[];
  warnings: string[];
}

export const CROSS_DIALECT_WARNING =
  "Cross-dialect comparison is textual; types and defaults are not translated. Migration SQL is unavailable.";

const byName = <T extends { name: string }>(a: T, b: T) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
// Records compare as whole values, every field in order.
const sameRecord = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

export function diffNamedLists<T extends { name: string }>(before: readonly T[], after: readonly T[]): NamedListDiff<T> {
  const old = new Map(before.map((x) => [x.name, x]));
  const now = new Map(after.map((x) => [x.name, x]));
  const added = after.filter((x) => !old.has(x.name)).sort(byName);
  const removed = before.filter((x) => !now.has(x.name)).sort(byName);
  const changed = after
    .filter((x) => old.has(x.name) && !sameRecord(old.get(x.name), x))
    .sort(byName)
    .map((x) => ({ before: old.get(x.name)!, after: x }));
  return { added, removed, changed };
}

const hasEntries = (d: NamedListDiff<{ name: string }> | null) => !!d && (d.added.length > 0 || d.removed.length > 0 || d.changed.length > 0);

const tableKey = (schema: string, table: string) => JSON.stringify([schema, table]);

export function diffSchemaSnapshots(before: SchemaSnapshot, after: SchemaSnapshot): SchemaDiff {
  const warnings = [...before.warnings, ...after.warnings];
  if (before.engine !== after.engine) warnings.push(CROSS_DIALECT_WARNING);
  const flatten = (s: SchemaSnapshot) => s.schemas.flatMap((x) => x.tables.map((t) => ({ schema: x.name, table: t })));
  const old = flatten(before);
  const now = flatten(after);
  const oldByKey = new Map(old.map((x) => [tableKey(x.schema, x.table.name), x.table]));
  const nowKeys = new Set(now.map((x) => tableKey(x.schema, x.table.name)));
  const changedTables: TableDiff[] = [];
  for (const { schema, table } of now) {
    const prior = oldByKey.get(tableKey(schema, table.name));
    if (!prior) continue;
    const part = <T extends { name: string }>(what: string, a: T[] | null, b: T[] | null): NamedListDiff<T> | null => {
      if (a === null || b === null) {
        warnings.push(`${schema}.${table.name}: ${what} comparison skipped (metadata unavailable).`);
        return null;
      }
      return diffNamedLists(a, b);
    };
    const d: TableDiff = {
      schema,
      name: table.name,
      before: prior,
      after: table,
      columns: diffNamedLists(prior.columns, table.columns),
      primaryKey: part("PK", prior.primaryKey, table.primaryKey),
      foreignKeys: part("FK", prior.foreignKeys, table.foreignKeys),
      indexes: part("index", prior.indexes, table.indexes),
    };
    if (hasEntries(d.columns) || hasEntries(d.primaryKey) || hasEntries(d.foreignKeys) || hasEntries(d.indexes)) changedTables.push(d);
  }
  const oldSchemas = new Set(before.schemas.map((s) => s.name));
  const nowSchemas = new Set(after.schemas.map((s) => s.name));
  return {
    fromEngine: before.engine,
    toEngine: after.engine,
    addedSchemas: [...nowSchemas].filter((s) => !oldSchemas.has(s)).sort(),
    removedSchemas: [...oldSchemas].filter((s) => !nowSchemas.has(s)).sort(),
    addedTables: now.filter((x) => !oldByKey.has(tableKey(x.schema, x.table.name))).map((x) => ({ schema: x.schema, table: x.table.name, detail: x.table })),
    removedTables: old.filter((x) => !nowKeys.has(tableKey(x.schema, x.table.name))).map((x) => ({ schema: x.schema, table: x.table.name, detail: x.table })),
    changedTables,
    warnings: [...new Set(warnings)].sort(),
  };
}

export function hasSchemaChanges(d: SchemaDiff): boolean {
  return d.addedSchemas.length > 0 || d.removedSchemas.length > 0 || d.addedTables.length > 0 || d.removedTables.length > 0 || d.changedTables.length > 0;
}

// ---- descriptions -----------------------------------------------------------

export function columnDescription(c: SnapshotColumn): string {
  let text = `${c.type || "(untyped)"} · ${c.nullable ? "NULL allowed" : "NOT NULL"} · default ${c.default ?? "(none)"}`;
  if (c.generation) text += ` · generation ${c.generation}`;
  if (c.generationExpression) text += ` (${c.generationExpression})`;
  return text;
}

export const keyDescription = (k: SnapshotKey) => k.definition ?? k.columns.join(", ");
export const foreignKeyDescription = (k: SnapshotForeignKey) =>
  `${k.columns.join(", ")} → ${k.targetSchema}.${k.targetTable} (${k.targetColumns.join(", ")}) · ${k.definition ?? `update ${k.onUpdate}, delete ${k.onDelete}`}`;

// ---- review SQL -------------------------------------------------------------

const REVIEW_HEADER = [
  "-- REVIEW BEFORE RUNNING — best-effort candidate SQL; never executed by Pelko.",
  "-- Direction: BEFORE -> AFTER. DROP operations lose data. Renames appear as DROP + ADD.",
  "-- Review casts/USING, backfills, dependencies, search_path, and concurrent schema changes.",
  "-- PK/FK/index DDL requires manual review; no CASCADE or automatic dependency ordering.",
  "-- Views, sequences, custom types, checks, triggers, grants, partitioning, and collation are not reproduced.",
];
export const REVIEW_UNAVAILABLE = "-- Migration SQL is available only for PostgreSQL-to-PostgreSQL comparisons.";
export const REVIEW_NO_CHANGES = "-- No changes in compared metadata.";

const q = (name: string) => quoteIdentifier("postgres", name);
const comment = (text: string) =>
  text
    .split(/\r\n|\r|\n/)
    .map((line) => `-- ${line}`)
    .join("\n");
const isSpecial = (c: SnapshotColumn) => c.generation !== "" || c.type === "";
const definitionOf = (c: SnapshotColumn) =>
  `${q(c.name)} ${c.type}${c.default !== null ? ` DEFAULT ${c.default}` : ""}${c.nullable ? "" : " NOT NULL"}`;
// A key or index for a comment: its definition, or the record itself.
const described = (x: { definition?: string | null }) => x.definition ?? JSON.stringify(x);

export function reviewMigrationSql(d: SchemaDiff): string {
  const lines = [...REVIEW_HEADER];
  if (d.fromEngine !== "postgres" || d.toEngine !== "postgres") {
    lines.push(REVIEW_UNAVAILABLE);
    return lines.join("\n") + "\n";
  }
  for (const w of d.warnings) lines.push(comment(w));
  const qualified = (schema: string, table: string) => `${q(schema)}.${q(table)}`;
  const checkSpecial = (st: string, c: SnapshotColumn) => {
    if (!isSpecial(c)) return false;
    lines.push(comment(`MANUAL: ${st}.${q(c.name)} has identity/generated metadata or no declared type; supply its definition.`));
    return true;
  };

  for (const s of d.addedSchemas) lines.push(`CREATE SCHEMA ${q(s)};`);

  for (const ref of d.addedTables) {
    const table = ref.detail;
    const st = qualified(ref.schema, ref.table);
    const special = table.columns.map((c) => checkSpecial(st, c)).some(Boolean);
    if (special) lines.push(comment(`MANUAL: CREATE TABLE ${st} omitted until special columns are defined.`));
    else {
      lines.push(`CREATE TABLE ${st} (`);
      table.columns.forEach((c, i) => lines.push(`  ${definitionOf(c)}${i < table.columns.length - 1 ? "," : ""}`));
      lines.push(");");
    }
    const keys: (SnapshotKey | SnapshotForeignKey)[] = [...(table.primaryKey ?? []), ...(table.foreignKeys ?? [])];
    const indexes = table.indexes ?? [];
    if (keys.length || indexes.length) {
      lines.push(comment(`MANUAL: add keys and indexes for ${st} after creating referenced tables.`));
      for (const k of keys) lines.push(comment(`${k.name}: ${described(k)}`));
      for (const ix of indexes) lines.push(comment(ix.definition));
    }
  }

  for (const t of d.changedTables) {
    const st = qualified(t.schema, t.name);
    const parts: [string, NamedListDiff<SnapshotKey | SnapshotIndex> | null][] = [
      ["PK", t.primaryKey],
      ["FK", t.foreignKeys],
      ["index", t.indexes],
    ];
    for (const [what, diff] of parts) {
      if (!diff || !hasEntries(diff)) continue;
      lines.push(comment(`MANUAL: ${what} changes on ${st}; resolve dependencies before column/table DDL.`));
      for (const x of diff.removed) lines.push(comment(`Remove ${x.name}: ${described(x)}`));
      for (const x of diff.added) lines.push(comment(`Add ${x.name}: ${described(x)}`));
      for (const x of diff.changed) lines.push(comment(`Change ${x.after.name}: ${described(x.before)} -> ${described(x.after)}`));
    }
    for (const c of t.columns.removed) lines.push(`ALTER TABLE ${st} DROP COLUMN ${q(c.name)};`);
    for (const c of t.columns.added) if (!checkSpecial(st, c)) lines.push(`ALTER TABLE ${st} ADD COLUMN ${definitionOf(c)};`);
    for (const { before: old, after: now } of t.columns.changed) {
      if (old.generation !== "" || isSpecial(now)) {
        lines.push(comment(`MANUAL: alter special column ${st}.${q(now.name)} (before generation=${old.generation}, after=${now.generation}).`));
        continue;
      }
      const prefix = `ALTER TABLE ${st} ALTER COLUMN ${q(now.name)}`;
      const typeChanged = old.type !== now.type;
      if (typeChanged && old.default !== null) lines.push(`${prefix} DROP DEFAULT;`);
      if (typeChanged) lines.push(`${prefix} TYPE ${now.type};`);
      if (old.default !== now.default || (typeChanged && now.default !== null))
        lines.push(now.default === null ? `${prefix} DROP DEFAULT;` : `${prefix} SET DEFAULT ${now.default};`);
      if (old.nullable !== now.nullable) lines.push(`${prefix} ${now.nullable ? "DROP" : "SET"} NOT NULL;`);
    }
  }

  for (const ref of d.removedTables) lines.push(`DROP TABLE ${qualified(ref.schema, ref.table)};`);
  for (const s of d.removedSchemas) lines.push(comment(`MANUAL: schema ${q(s)} is absent from AFTER; review objects outside the snapshot before dropping it.`));
  if (!hasSchemaChanges(d)) lines.push(REVIEW_NO_CHANGES);
  return lines.join("\n") + "\n";
}

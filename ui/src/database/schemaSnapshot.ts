// The explorer's portable picture of a database's structure: the catalogue
// queries of each engine, the capture that runs them one by one through a
// caller's query function (read-only by contract), and the builder that
// checks the raw listings and produces the snapshot. Nothing here runs a
// program or keeps state; a snapshot lives only in the view that captured it.
import {
  mysqlServerKind,
  parseSchemaListing,
  schemasQuery,
  SERVER_VERSION_QUERY,
  sqlStringLiteral,
  tablesQuery,
  type Cell,
  type DbEngine,
  type MysqlServerKind,
  type ParsedTable,
} from "./client";

export interface SnapshotColumn {
  name: string;
  type: string;
  nullable: boolean;
  default: string | null;
  generation: string;
  generationExpression: string | null;
}

export interface SnapshotKey {
  name: string;
  columns: string[];
  definition: string | null;
}

export interface SnapshotForeignKey extends SnapshotKey {
  targetSchema: string;
  targetTable: string;
  targetColumns: string[];
  onUpdate: string;
  onDelete: string;
}

export interface SnapshotIndex {
  name: string;
  unique: boolean;
  definition: string;
}

export interface SnapshotTable {
  name: string;
  columns: SnapshotColumn[];
  primaryKey: SnapshotKey[] | null;
  foreignKeys: SnapshotForeignKey[] | null;
  indexes: SnapshotIndex[] | null;
}

export interface SnapshotSchema {
  name: string;
  tables: SnapshotTable[];
}

export interface SchemaSnapshot {
  version: 1;
  engine: DbEngine;
  schemas: SnapshotSchema[];
  warnings: string[];
}

export interface RawTableListing {
  name: string;
  columns: ParsedTable;
  keys?: ParsedTable;
  indexes?: ParsedTable;
}
export interface RawSchemaListing {
  name: string;
  tables: RawTableListing[];
}

export type SchemaQueryFn = (sql: string) => Promise<{ stdout: string; truncated: boolean }>;

export const SNAPSHOT_OUTPUT_LIMIT = 8388608;
export const SNAPSHOT_TABLE_LIMIT = 500;

export const CAPTURE_CANCELLED = "Snapshot capture cancelled.";
export const CAPTURE_TRUNCATED = "Schema output was truncated; snapshot discarded.";
export const CAPTURE_TOO_LARGE = "Schema capture exceeds the 8 MiB limit; snapshot discarded.";
export const LISTING_INCOMPLETE = "Incomplete schema listing; snapshot discarded.";
export const LISTING_INVALID = "Invalid schema listing; snapshot discarded.";
export const TOO_MANY_TABLES = "Schema exceeds 500 tables; snapshot discarded.";

const CAPTURE_WARNINGS = [
  "Capture uses separate read-only queries. Avoid concurrent DDL and compare with equal visibility/permissions.",
  "Base tables only; views, sequences, checks, triggers, grants, partition layout, and collation are not compared.",
];
const ENGINE_WARNINGS: Partial<Record<DbEngine, string>> = {
  mysql:
    "MySQL: columns plus primary/foreign keys from information_schema; index metadata is unavailable. Defaults are compared as reported by the client.",
  sqlite:
    "SQLite: main database only; indexes, generated expressions, and FK deferrability are unavailable. Nullability follows declared PRAGMA metadata.",
};

// ---- catalogue queries ------------------------------------------------------

export function baseTableListQuery(engine: DbEngine, schema: string): string {
  if (engine === "sqlite") return tablesQuery("sqlite");
  return `SELECT table_name FROM information_schema.tables WHERE table_schema = ${sqlStringLiteral(schema)} AND table_type = 'BASE TABLE' ORDER BY 1;`;
}

export function columnMetadataQuery(engine: DbEngine, schema: string, table: string): string {
  const s = sqlStringLiteral(schema);
  const t = sqlStringLiteral(table);
  if (engine === "postgres")
    return [
      "SELECT a.attname AS column_name,",
      "pg_catalog.format_type(a.atttypid, a.atttypmod) AS data_type,",
      "CASE WHEN a.attnotnull THEN 'NO' ELSE 'YES' END AS is_nullable,",
      "CASE WHEN a.attgenerated = '' THEN pg_catalog.pg_get_expr(d.adbin, d.adrelid) END AS column_default,",
      "CASE WHEN a.attgenerated <> '' THEN pg_catalog.pg_get_expr(d.adbin, d.adrelid) END AS generation_expression,",
      "a.attidentity::text || a.attgenerated::text AS generation",
      "FROM pg_catalog.pg_attribute a",
      "JOIN pg_catalog.pg_class c ON c.oid = a.attrelid",
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace",
      "LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum",
      `WHERE n.nspname = ${s} AND c.relname = ${t} AND a.attnum > 0 AND NOT a.attisdropped`,
      "ORDER BY a.attnum;",
    ].join("\n");
  if (engine === "mysql")
    return [
      "SELECT column_name, column_type AS data_type, is_nullable,",
      "column_default, CASE WHEN column_default IS NULL THEN 'YES' ELSE 'NO' END AS default_is_null,",
      "extra AS generation, NULLIF(generation_expression, '') AS generation_expression FROM information_schema.columns",
      `WHERE table_schema = ${s} AND table_name = ${t} ORDER BY ordinal_position;`,
    ].join("\n");
  return `SELECT name AS column_name, type AS data_type, CASE "notnull" WHEN 1 THEN 'NO' ELSE 'YES' END AS is_nullable, dflt_value AS column_default, CAST(hidden AS TEXT) AS generation FROM pragma_table_xinfo(${t}) ORDER BY cid;`;
}

export function keyMetadataQuery(engine: DbEngine, schema: string, table: string): string {
  const s = sqlStringLiteral(schema);
  const t = sqlStringLiteral(table);
  if (engine === "postgres")
    return [
      "SELECT k.conname AS name, k.contype AS kind, a.attname AS column_name,",
      "u.position AS ordinal_position, rn.nspname AS target_schema, rc.relname AS target_table,",
      "ra.attname AS target_column, pg_catalog.pg_get_constraintdef(k.oid, false) AS definition,",
      "k.confupdtype AS on_update, k.confdeltype AS on_delete",
      "FROM pg_catalog.pg_constraint k JOIN pg_catalog.pg_class c ON c.oid = k.conrelid",
      "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace",
      "CROSS JOIN LATERAL unnest(k.conkey) WITH ORDINALITY AS u(attnum, position)",
      "JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum = u.attnum",
      "LEFT JOIN pg_catalog.pg_class rc ON rc.oid = k.confrelid",
      "LEFT JOIN pg_catalog.pg_namespace rn ON rn.oid = rc.relnamespace",
      "LEFT JOIN pg_catalog.pg_attribute ra ON ra.attrelid = rc.oid AND ra.attnum = k.confkey[u.position::int]",
      `WHERE n.nspname = ${s} AND c.relname = ${t} AND k.contype IN ('p', 'f')`,
      "ORDER BY k.conname, u.position;",
    ].join("\n");
  if (engine === "mysql")
    return [
      "SELECT kcu.constraint_name AS name, 'p' AS kind, kcu.column_name AS column_name,",
      "kcu.ordinal_position AS ordinal_position, NULL AS target_schema, NULL AS target_table, NULL AS target_column,",
      "NULL AS definition, '' AS on_update, '' AS on_delete",
      "FROM information_schema.key_column_usage kcu",
      "JOIN information_schema.table_constraints tc ON tc.constraint_schema = kcu.constraint_schema",
      "AND tc.constraint_name = kcu.constraint_name AND tc.table_name = kcu.table_name",
      `WHERE kcu.table_schema = ${s} AND kcu.table_name = ${t} AND tc.constraint_type = 'PRIMARY KEY'`,
      "UNION ALL",
      "SELECT kcu.constraint_name, 'f', kcu.column_name, kcu.ordinal_position,",
      "kcu.referenced_table_schema, kcu.referenced_table_name, kcu.referenced_column_name,",
      "NULL, rc.update_rule, rc.delete_rule",
      "FROM information_schema.key_column_usage kcu",
      "JOIN information_schema.referential_constraints rc ON rc.constraint_schema = kcu.constraint_schema",
      "AND rc.constraint_name = kcu.constraint_name AND rc.table_name = kcu.table_name",
      `WHERE kcu.table_schema = ${s} AND kcu.table_name = ${t} AND kcu.referenced_table_name IS NOT NULL`,
      "ORDER BY name, ordinal_position;",
    ].join("\n");
  return [
    "SELECT 'PRIMARY KEY' AS name, 'p' AS kind, name AS column_name,",
    "pk AS ordinal_position, NULL AS target_schema, NULL AS target_table, NULL AS target_column,",
    `NULL AS definition, '' AS on_update, '' AS on_delete FROM pragma_table_xinfo(${t}) WHERE pk > 0`,
    `UNION ALL SELECT 'fk_' || id, 'f', "from", seq + 1, 'main', "table", "to", NULL, on_update, on_delete`,
    `FROM pragma_foreign_key_list(${t}) ORDER BY name, ordinal_position;`,
  ].join("\n");
}

export function indexMetadataQuery(engine: DbEngine, schema: string, table: string): string | undefined {
  if (engine !== "postgres") return undefined;
  return [
    "SELECT ic.relname AS name, CASE WHEN i.indisunique THEN 'YES' ELSE 'NO' END AS is_unique,",
    "pg_catalog.pg_get_indexdef(i.indexrelid) AS definition FROM pg_catalog.pg_index i",
    "JOIN pg_catalog.pg_class c ON c.oid = i.indrelid",
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace",
    "JOIN pg_catalog.pg_class ic ON ic.oid = i.indexrelid",
    `WHERE n.nspname = ${sqlStringLiteral(schema)} AND c.relname = ${sqlStringLiteral(table)} ORDER BY ic.relname;`,
  ].join("\n");
}

const KEY_COLUMNS = ["name", "kind", "column_name", "ordinal_position", "target_schema", "target_table", "target_column", "definition"];

// For MySQL the connection's own database only: the schema list becomes the
// current database.
export function currentDatabaseOnly(engine: DbEngine, query: SchemaQueryFn): SchemaQueryFn {
  if (engine !== "mysql") return query;
  return (sql) => query(sql.includes("information_schema.schemata") ? "SELECT DATABASE() AS schema_name" : sql);
}

// ---- MariaDB defaults in MySQL's form -----------------------------------------

const NUMBER = /^[-+]?(\d+(\.\d*)?|\.\d+)([eE][-+]?\d+)?$/;
const CURRENT_TIMESTAMP = /^current_timestamp(?:\((\d*)\))?$/i;
const ON_UPDATE = /\bon update current_timestamp(?:\((\d*)\))?/i;

const timestampWord = (precision: string | undefined) => (precision ? `CURRENT_TIMESTAMP(${precision})` : "CURRENT_TIMESTAMP");

// MariaDB reports a string default quoted ('abc'), a nullable column without
// a default as the text NULL, and current_timestamp() lower-case, and never
// marks expression defaults. Brought to what MySQL reports, so the same
// table reads the same on both servers and an expression is never taken for
// a string.
export function mariadbColumnsAsMysql(listing: ParsedTable): ParsedTable {
  const at = (name: string) => listing.columns.indexOf(name);
  const def = at("column_default");
  const isNull = at("default_is_null");
  const gen = at("generation");
  if (def < 0 || isNull < 0) return listing;
  const rows = listing.rows.map((source) => {
    const row = [...source];
    let extra = gen >= 0 ? (row[gen] ?? "") : "";
    extra = extra.replace(ON_UPDATE, (_m, p: string | undefined) => `on update ${timestampWord(p)}`);
    const value = row[def];
    let expression = false;
    if (row[isNull] !== "YES" && value !== null) {
      const stamp = CURRENT_TIMESTAMP.exec(value);
      if (value.length >= 2 && value.startsWith("'") && value.endsWith("'")) {
        row[def] = value.slice(1, -1).replace(/''/g, "'");
      } else if (value === "NULL") {
        row[def] = null;
        row[isNull] = "YES";
      } else if (stamp) {
        row[def] = timestampWord(stamp[1]);
        expression = true;
      } else if (!NUMBER.test(value)) {
        expression = true;
      }
    }
    if (expression && !/\bDEFAULT_GENERATED\b/.test(extra)) extra = extra ? `DEFAULT_GENERATED ${extra}` : "DEFAULT_GENERATED";
    if (gen >= 0) row[gen] = row[gen] === null && !extra ? null : extra;
    return row;
  });
  return { columns: listing.columns, rows };
}

// ---- capture ----------------------------------------------------------------

export interface CaptureOptions {
  // Which MySQL-speaking server answers; asked with VERSION() when not given.
  mysqlServer?: MysqlServerKind;
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export async function captureSchemaSnapshot(
  engine: DbEngine,
  query: SchemaQueryFn,
  signal?: AbortSignal,
  progress?: (text: string) => void,
  options: CaptureOptions = {},
): Promise<SchemaSnapshot> {
  const warnings = [...CAPTURE_WARNINGS];
  const engineWarning = ENGINE_WARNINGS[engine];
  if (engineWarning) warnings.push(engineWarning);
  let total = 0;
  const checkCancel = () => {
    if (signal?.aborted) throw new Error(CAPTURE_CANCELLED);
  };
  const step = async (sql: string): Promise<ParsedTable> => {
    checkCancel();
    let result: { stdout: string; truncated: boolean };
    try {
      result = await query(sql);
    } catch (e) {
      checkCancel();
      throw e;
    }
    checkCancel();
    if (result.truncated) throw new Error(CAPTURE_TRUNCATED);
    total += result.stdout.length;
    if (total > SNAPSHOT_OUTPUT_LIMIT) throw new Error(CAPTURE_TOO_LARGE);
    return parseSchemaListing(engine, result.stdout);
  };
  // sqlite3 and the mysql client print nothing at all, not even the
  // header, for an empty result: a database without tables or a table
  // without keys.
  const silentWhenEmpty = (listing: ParsedTable) => engine !== "postgres" && listing.columns.length === 0 && listing.rows.length === 0;
  const column = (listing: ParsedTable, name: string): string[] => {
    if (silentWhenEmpty(listing)) return [];
    const at = listing.columns.indexOf(name);
    if (at < 0) throw new Error(LISTING_INCOMPLETE);
    return listing.rows.map((row) => {
      const cell = row[at];
      if (cell === null || cell === undefined || cell === "") throw new Error(LISTING_INVALID);
      return cell;
    });
  };

  let server: MysqlServerKind = options.mysqlServer ?? "mysql";
  if (engine === "mysql" && !options.mysqlServer) {
    const version = await step(SERVER_VERSION_QUERY);
    server = mysqlServerKind(version.rows[0]?.[0] ?? "");
  }

  progress?.("Reading schemas…");
  let schemaNames: string[];
  if (engine === "sqlite") schemaNames = ["main"];
  else {
    schemaNames = column(await step(schemasQuery(engine)!), "schema_name");
    if (engine === "postgres") schemaNames = schemaNames.filter((n) => !n.startsWith("pg_"));
  }

  const raw: RawSchemaListing[] = [];
  let tableCount = 0;
  for (const schema of schemaNames) {
    checkCancel();
    const tables = column(await step(baseTableListQuery(engine, schema)), engine === "sqlite" ? "name" : "table_name");
    tableCount += tables.length;
    if (tableCount > SNAPSHOT_TABLE_LIMIT) throw new Error(TOO_MANY_TABLES);
    const listed: RawTableListing[] = [];
    for (const table of tables) {
      progress?.(`Reading ${schema}.${table}…`);
      let columns = await step(columnMetadataQuery(engine, schema, table));
      if (engine === "sqlite" && columns.rows.length === 0) throw new Error(`No columns for ${schema}.${table}; snapshot discarded.`);
      if (engine === "mysql" && server === "mariadb") columns = mariadbColumnsAsMysql(columns);
      const entry: RawTableListing = { name: table, columns };
      const optional = async (what: "keys" | "indexes", sql: string): Promise<ParsedTable | undefined> => {
        try {
          const listing = await step(sql);
          if (silentWhenEmpty(listing)) return { columns: [...KEY_COLUMNS], rows: [] };
          return listing;
        } catch (e) {
          checkCancel();
          const message = errorText(e);
          if (/truncated|8 MiB/.test(message)) throw e;
          warnings.push(`${schema}.${table}: ${what} unavailable (${message}).`);
          return undefined;
        }
      };
      const keys = await optional("keys", keyMetadataQuery(engine, schema, table));
      if (keys) entry.keys = keys;
      const indexSql = indexMetadataQuery(engine, schema, table);
      if (indexSql) {
        const indexes = await optional("indexes", indexSql);
        if (indexes) entry.indexes = indexes;
      }
      listed.push(entry);
    }
    raw.push({ name: schema, tables: listed });
  }
  checkCancel();
  return buildSchemaSnapshot(engine, raw, warnings);
}

// ---- building ---------------------------------------------------------------

type Row = Record<string, Cell>;

function records(listing: ParsedTable, required: string[]): Row[] {
  for (const name of required) if (!listing.columns.includes(name)) throw new Error("Incomplete schema introspection headers.");
  return listing.rows.map((cells) => {
    const row: Row = {};
    listing.columns.forEach((name, i) => (row[name] = cells[i] ?? null));
    return row;
  });
}

function need(value: Cell | undefined, what: string): string {
  if (value === null || value === undefined || value === "") throw new Error(`Missing schema ${what}.`);
  return value;
}

const byName = <T extends { name: string }>(a: T, b: T) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);

function sortedUnique<T extends { name: string }>(items: T[]): T[] {
  const sorted = [...items].sort(byName);
  for (let i = 1; i < sorted.length; i++) if (sorted[i].name === sorted[i - 1].name) throw new Error(`Duplicate schema name: ${sorted[i].name}`);
  return sorted;
}

const trimOrNull = (v: Cell | undefined) => (v === null || v === undefined ? null : v.trim());

function buildColumns(engine: DbEngine, schema: string, table: string, listing: ParsedTable): SnapshotColumn[] {
  const rows = records(listing, ["column_name", "data_type", "is_nullable", "column_default"]);
  return sortedUnique(
    rows.map((r): SnapshotColumn => {
      const name = need(r.column_name, "column name");
      if (r.is_nullable !== "YES" && r.is_nullable !== "NO") throw new Error(`Unknown nullability in ${schema}.${table}.`);
      if (r.data_type === null) throw new Error(`Missing column type in ${schema}.${table}.`);
      let def: string | null = r.default_is_null === "YES" ? null : r.column_default;
      if (def !== null && engine !== "mysql") def = def.trim();
      let generation = r.generation ?? "";
      if (engine === "sqlite" && generation === "0") generation = "";
      const expression = engine === "sqlite" ? null : trimOrNull(r.generation_expression);
      return {
        name,
        type: r.data_type.trim(),
        nullable: r.is_nullable === "YES",
        default: def,
        generation,
        generationExpression: expression === "" ? null : expression,
      };
    }),
  );
}

function buildKeys(
  engine: DbEngine,
  columns: SnapshotColumn[],
  listing: ParsedTable,
): { primaryKey: SnapshotKey[]; foreignKeys: SnapshotForeignKey[] } {
  const rows = records(listing, KEY_COLUMNS);
  const groups = new Map<string, Row[]>();
  for (const r of rows) {
    const name = need(r.name, "key name");
    let group = groups.get(name);
    if (!group) groups.set(name, (group = []));
    group.push(r);
  }
  const known = new Set(columns.map((c) => c.name));
  const primaryKey: SnapshotKey[] = [];
  const foreignKeys: SnapshotForeignKey[] = [];
  for (const [name, group] of groups) {
    const ordered = group.map((r) => ({ r, n: Number(r.ordinal_position) })).sort((a, b) => a.n - b.n);
    ordered.forEach(({ n }, i) => {
      if (n !== i + 1) throw new Error(`Incomplete key ${name}.`);
    });
    const keyColumns = ordered.map(({ r }) => {
      const c = need(r.column_name, "key column");
      if (!known.has(c)) throw new Error(`Unknown column in key ${name}.`);
      return c;
    });
    const first = ordered[0].r;
    const definition = first.definition;
    if (first.kind === "p") primaryKey.push({ name, columns: keyColumns, definition });
    else if (first.kind === "f") {
      foreignKeys.push({
        name,
        columns: keyColumns,
        definition,
        targetSchema: need(first.target_schema, "FK schema"),
        targetTable: need(first.target_table, "FK table"),
        // SQLite names no column when the reference means the parent's
        // primary key; resolved once the whole snapshot is read.
        targetColumns: ordered.map(({ r }) => (engine === "sqlite" ? (r.target_column ?? "") : need(r.target_column, "FK target column"))),
        onUpdate: first.on_update ?? "",
        onDelete: first.on_delete ?? "",
      });
    } else throw new Error(`Unknown key kind for ${name}.`);
  }
  return { primaryKey: sortedUnique(primaryKey), foreignKeys: sortedUnique(foreignKeys) };
}

function buildIndexes(listing: ParsedTable): SnapshotIndex[] {
  const rows = records(listing, ["name", "is_unique", "definition"]);
  return sortedUnique(
    rows.map((r) => {
      const name = need(r.name, "index name");
      if (r.is_unique !== "YES" && r.is_unique !== "NO") throw new Error("Unknown index uniqueness.");
      return { name, unique: r.is_unique === "YES", definition: need(r.definition, "index definition") };
    }),
  );
}

export function buildSchemaSnapshot(engine: DbEngine, raw: RawSchemaListing[], captureWarnings: string[]): SchemaSnapshot {
  const warnings = [...captureWarnings];
  const schemas = sortedUnique(
    raw.map((s): SnapshotSchema => {
      const schema = need(s.name, "name");
      const tables = sortedUnique(
        s.tables.map((t): SnapshotTable => {
          const table = need(t.name, "table name");
          const columns = buildColumns(engine, schema, table, t.columns);
          let primaryKey: SnapshotKey[] | null = null;
          let foreignKeys: SnapshotForeignKey[] | null = null;
          if (t.keys) ({ primaryKey, foreignKeys } = buildKeys(engine, columns, t.keys));
          else warnings.push(`${schema}.${table}: PK/FK metadata unavailable; not compared.`);
          let indexes: SnapshotIndex[] | null = null;
          if (t.indexes) indexes = buildIndexes(t.indexes);
          else warnings.push(`${schema}.${table}: index metadata unavailable; not compared.`);
          return { name: table, columns, primaryKey, foreignKeys, indexes };
        }),
      );
      return { name: schema, tables };
    }),
  );
  // A reference that names no column means the parent's primary key.
  for (const s of schemas)
    for (const t of s.tables)
      for (const fk of t.foreignKeys ?? []) {
        if (!fk.targetColumns.length || fk.targetColumns.some((c) => c !== "")) continue;
        const parent = schemas.find((x) => x.name === fk.targetSchema)?.tables.find((x) => x.name === fk.targetTable);
        const pk = parent?.primaryKey?.[0];
        if (pk && pk.columns.length === fk.columns.length) fk.targetColumns = [...pk.columns];
        else warnings.push(`${s.name}.${t.name}: ${fk.name} references an unresolved implicit primary key.`);
      }
  return { version: 1, engine, schemas, warnings: [...new Set(warnings)].sort() };
}

// Every table of a snapshot as (schema, table) pairs, in snapshot order.
export function snapshotTables(snapshot: SchemaSnapshot): { schema: string; table: SnapshotTable }[] {
  return snapshot.schemas.flatMap((s) => s.tables.map((table) => ({ schema: s.name, table })));
}

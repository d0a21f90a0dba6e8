// The same-engine schema sync planner: from a source and a target snapshot
// of one engine, the DDL that brings the target's tables in line with the
// source's, in phases (creations and additions first, drops last and marked
// destructive). A statement is emitted only where the snapshots prove it
// complete and safe on its own; every other difference is listed with its
// reason. Pure: it reads no database and runs nothing.
import { DB_ENGINES, quoteIdentifier, type DbEngine } from "./client";
import type { SchemaSnapshot, SnapshotColumn, SnapshotForeignKey, SnapshotIndex, SnapshotKey, SnapshotTable } from "./schemaSnapshot";

export type SchemaStatementKind =
  | "create-table"
  | "add-column"
  | "alter-column"
  | "add-constraint"
  | "add-index"
  | "drop-constraint"
  | "drop-index"
  | "drop-column"
  | "drop-table";

export interface SchemaStatement {
  kind: SchemaStatementKind;
  object: string;
  sql: string;
  destructive: boolean;
}

export interface SchemaSyncPlan {
  statements: SchemaStatement[];
  unsupported: string[];
}

export const SYNC_ENGINE_MISMATCH = "Source, target, and requested engine must match; cross-engine DDL is unsupported.";
export const SYNC_INVALID_SNAPSHOT = "Invalid snapshot version or duplicate/empty/NUL identifiers; no DDL generated.";
export const SYNC_GENERAL_NOTE =
  "Snapshots omit functions, views, triggers, checks, sequences, unique-constraint ownership, collations, and table options; compare these manually. Existing data is not inspected.";

const R = {
  schemaAbsent: "schema/database is absent from TARGET; create it manually before generating this table.",
  createMeta: "CREATE TABLE requires columns and known primary/foreign key metadata.",
  indexMeta: "index metadata unavailable; indexes cannot be reproduced.",
  tableName: "table or primary index name is already occupied in the target schema; resolve the name collision manually.",
  columnsUnsupported: "CREATE TABLE omitted until all column definitions are supported.",
  inlineUnsupported: "CREATE TABLE omitted until inline constraints are supported.",
  sqliteCyclic: "SQLite CREATE TABLE has cyclic or unavailable foreign key dependencies; create these tables manually.",
  pkManual: "primary key columns or definition require manual review.",
  mysqlPkNullable: "MySQL primary key addition requires columns already declared NOT NULL to avoid implicit NULL conversion.",
  fkManual: "foreign key columns, referenced table, actions, or definition cannot be reproduced safely.",
  fkTarget: "referenced columns have no known available primary key or simple unique index.",
  fkSetNull: "SET NULL requires nullable foreign key columns.",
  columnManual: "type, default, identity/sequence, generated expression, or AUTO_INCREMENT metadata requires manual definition.",
  backfill: "adding NOT NULL without a non-null default requires a data backfill.",
  sqliteConstDefault: "SQLite ADD COLUMN requires a constant default; rebuild the table manually.",
  sqliteAlter: "SQLite cannot ALTER column type, nullability, default, or generation; rebuild the table manually.",
  generated: "identity/sequence or generated column changes require manual review.",
  typeDeps: "type change has foreign key dependencies or generated column dependencies; coordinate those changes manually.",
  pkNullable: "primary key column cannot become nullable before removing its key.",
  defaultGrammar: "default expression is outside the supported literal grammar.",
  mysqlModify:
    "MySQL MODIFY COLUMN needs a full definition including uncaptured collation, charset, and comments; alter type/nullability manually.",
  indexManual: "index expression, options, definition, or columns require manual review.",
  indexName: "index name is already occupied in the target schema; resolve the name collision manually.",
  sqliteAddConstraint: "SQLite cannot ADD CONSTRAINT to an existing table; rebuild the table manually.",
  pkReplace: "replacing an existing primary key requires manual dependency/drop ordering.",
  constraintName: "constraint or primary index name is already occupied; resolve the name collision manually.",
  sqliteDropConstraint: "SQLite cannot DROP CONSTRAINT; rebuild the table manually.",
  dropKey: "drop has unknown/retained key dependencies, constraint-owned uniqueness, or engine limitations; remove manually.",
  pkRetained: "primary key replacement must be planned manually as a unit; existing key retained.",
  dropColumn: "column drop requires manual dependency review (SQLite requires a verified table rebuild/drop capability).",
  dropTable: "table drop has cyclic, retained, or unknown foreign key dependencies; remove manually.",
  targetOnlySchema: "schema/database is target-only; removal of the namespace and uncaptured objects is manual.",
} as const;

// ---- canonical types ----------------------------------------------------------

const PG_ALIASES: Record<string, string> = {
  int: "integer", int2: "smallint", int4: "integer", int8: "bigint", bool: "boolean", float4: "real", float8: "double precision",
  "character varying": "varchar",
};
const MYSQL_ALIASES: Record<string, string> = { integer: "int", boolean: "tinyint(1)", bool: "tinyint(1)" };

const PG_PLAIN = new Set([
  "smallint", "integer", "bigint", "real", "double precision", "numeric", "decimal", "text", "varchar", "character", "char", "boolean",
  "date", "time", "timestamp", "timestamp with time zone", "timestamp without time zone", "time with time zone", "time without time zone",
  "uuid", "json", "jsonb", "bytea",
]);
const MYSQL_INTS = ["tinyint", "smallint", "mediumint", "int", "bigint"];
const MYSQL_PLAIN = new Set([
  ...MYSQL_INTS, ...MYSQL_INTS.map((t) => `${t} unsigned`),
  "float", "double", "real", "decimal", "numeric", "date", "time", "datetime", "timestamp", "year", "tinytext", "text", "mediumtext",
  "longtext", "tinyblob", "blob", "mediumblob", "longblob", "json",
]);
const SQLITE_PLAIN = new Set([
  "integer", "int", "smallint", "bigint", "tinyint", "real", "float", "double", "double precision", "numeric", "decimal", "text", "blob",
  "boolean", "date", "datetime", "timestamp", "varchar", "char", "",
]);

const SIZED = /^(varchar|char|character|binary|varbinary|numeric|decimal|timestamp|datetime|time|tinyint|smallint|mediumint|int|bigint) ?\( ?(\d+) ?(?:, ?(\d+) ?)?\)( unsigned| with time zone| without time zone)?$/;

export function normalizeColumnType(type: string, engine: DbEngine): string | null {
  let t = type.toLowerCase().trim().replace(/\s+/g, " ");
  const alias = engine === "postgres" ? PG_ALIASES[t] : engine === "mysql" ? MYSQL_ALIASES[t] : undefined;
  if (alias) t = alias;
  else if (t.startsWith("character varying(")) t = "varchar" + t.slice("character varying".length);
  const plain = engine === "postgres" ? PG_PLAIN : engine === "mysql" ? MYSQL_PLAIN : SQLITE_PLAIN;
  if (plain.has(t)) return t;
  const m = SIZED.exec(t);
  if (!m) return null;
  const [, base, a, b, suffix = ""] = m;
  const n = Number(a);
  const s = b === undefined ? undefined : Number(b);
  if (!Number.isSafeInteger(n) || (s !== undefined && !Number.isSafeInteger(s))) return null;
  const mysql = engine === "mysql";
  if (base === "timestamp" || base === "datetime" || base === "time") {
    if (s !== undefined || n > 6 || suffix === " unsigned" || (suffix && engine !== "postgres") || (base === "datetime" && engine === "postgres"))
      return null;
    return `${base}(${n})${suffix}`;
  }
  if (base === "numeric" || base === "decimal") {
    if (suffix || n < 1 || n > (mysql ? 65 : 1000)) return null;
    if (s !== undefined && (s > n || (mysql && s > 30))) return null;
    return s === undefined ? `${base}(${n})` : `${base}(${n},${s})`;
  }
  if (s !== undefined || n < 1 || n > 65535) return null;
  const integer = MYSQL_INTS.includes(base);
  if (suffix && (suffix !== " unsigned" || !integer)) return null;
  if ((integer || base === "binary" || base === "varbinary" || suffix) && !mysql) return null;
  if (mysql && (integer || base === "char" || base === "character" || base === "binary") && n > 255) return null;
  return `${base}(${n})${suffix}`;
}

const PG_INT_RANK = ["smallint", "integer", "bigint"];

function numericParts(t: string): { p: number; s: number } | null {
  const m = /^(?:numeric|decimal)\((\d+)(?:,(\d+))?\)$/.exec(t);
  return m ? { p: Number(m[1]), s: Number(m[2] ?? 0) } : null;
}

export function isSafeWidening(oldType: string, newType: string, engine: DbEngine): boolean {
  if (oldType === newType) return true;
  if (engine === "sqlite") return false;
  const intOf = (t: string) => {
    const unsigned = t.endsWith(" unsigned");
    const base = t.replace(/ unsigned$/, "").replace(/\(\d+\)$/, "");
    const rank = (engine === "postgres" ? PG_INT_RANK : MYSQL_INTS).indexOf(base);
    return rank < 0 ? null : { rank, unsigned };
  };
  const a = intOf(oldType);
  const b = intOf(newType);
  if (a && b) return a.unsigned === b.unsigned && b.rank >= a.rank;
  const va = /^varchar\((\d+)\)$/.exec(oldType);
  if (va) {
    const vb = /^varchar\((\d+)\)$/.exec(newType);
    if (vb) return Number(vb[1]) >= Number(va[1]);
    return engine === "postgres" && (newType === "varchar" || newType === "text");
  }
  const na = numericParts(oldType);
  const nb = numericParts(newType);
  if (na && nb) return nb.s >= na.s && nb.p - nb.s >= na.p - na.s;
  return false;
}

// ---- canonical defaults ---------------------------------------------------------

const NUMBER = /^[-+]?(\d+(\.\d*)?|\.\d+)$/;
const NUMBER_EXP = /^[-+]?(\d+(\.\d*)?|\.\d+)([eE][-+]?\d+)?$/;
const QUOTED = /^'(?:[^']|'')*'$/;
const PG_CAST = /^([\s\S]*?)::([A-Za-z0-9 _"]+(?:\([0-9, ]+\))?(?: with(?:out)? time zone)?(?:\[\])?)$/;
const KEYWORD_DEFAULTS = new Set(["null", "true", "false", "current_date", "current_time", "current_timestamp"]);
const MYSQL_NUMERIC = new Set([...MYSQL_INTS, "float", "double", "real", "decimal", "numeric"]);
const MYSQL_TEMPORAL = new Set(["date", "time", "datetime", "timestamp", "year"]);
const MYSQL_QUOTED_DEFAULT = new Set(["varchar", "char", "date", "datetime", "timestamp", "time", "year"]);

const baseOf = (canonical: string) => canonical.replace(/ unsigned$/, "").replace(/\(.*$/, "");
const sqlLiteral = (text: string) => `'${text.replace(/'/g, "''")}'`;

export function normalizeDefault(column: SnapshotColumn, engine: DbEngine): string | null {
  const d = column.default;
  if (d === null) return "";
  if (d.includes("\\") || d.includes("\0")) return null;
  const canonical = normalizeColumnType(column.type, engine) ?? "";
  const base = baseOf(canonical);
  if (engine === "mysql") {
    if (MYSQL_TEMPORAL.has(base) && /^current_timestamp(\([0-6]?\))?$/i.test(d.trim())) return d.trim().toUpperCase();
    if (/default_generated/i.test(column.generation)) return null;
    if (MYSQL_NUMERIC.has(base)) return NUMBER_EXP.test(d) ? d : null;
    if (MYSQL_QUOTED_DEFAULT.has(base)) return sqlLiteral(d);
    return null;
  }
  let value = d.trim();
  let cast = "";
  if (engine === "postgres") {
    const m = PG_CAST.exec(value);
    if (m) {
      const castType = normalizeColumnType(m[2].replace(/"/g, ""), engine);
      if (castType === null) return null;
      value = m[1].trim();
      cast = `::${castType}`;
    }
  }
  const lower = value.toLowerCase();
  if (KEYWORD_DEFAULTS.has(lower) || (engine === "postgres" && lower === "now()")) return value.toUpperCase() + cast;
  if (NUMBER.test(value) || QUOTED.test(value)) return value + cast;
  return null;
}

// ---- definition parsing -------------------------------------------------------------

type Token = { kind: "word" | "dq" | "bq" | "punct"; text: string };

function tokenize(text: string): Token[] | null {
  const out: Token[] = [];
  let i = 0;
  while (i < text.length) {
    const c = text[i];
    if (/\s/.test(c)) {
      i++;
      continue;
    }
    const word = /^[A-Za-z_][A-Za-z0-9_$]*/.exec(text.slice(i));
    if (word) {
      out.push({ kind: "word", text: word[0] });
      i += word[0].length;
      continue;
    }
    if (c === '"' || c === "`") {
      let j = i + 1;
      let value = "";
      for (;;) {
        const q = text.indexOf(c, j);
        if (q < 0) return null;
        if (text[q + 1] === c) {
          value += text.slice(j, q + 1);
          j = q + 2;
          continue;
        }
        value += text.slice(j, q);
        i = q + 1;
        break;
      }
      out.push({ kind: c === '"' ? "dq" : "bq", text: value });
      continue;
    }
    if ("().,;".includes(c)) {
      out.push({ kind: "punct", text: c });
      i++;
      continue;
    }
    return null;
  }
  return out;
}

class Tokens {
  private at = 0;
  constructor(
    private readonly tokens: Token[],
    private readonly engine: DbEngine,
  ) {}
  keyword(word: string): boolean {
    const t = this.tokens[this.at];
    if (t?.kind === "word" && t.text.toUpperCase() === word) {
      this.at++;
      return true;
    }
    return false;
  }
  keywords(...words: string[]): boolean {
    const start = this.at;
    for (const w of words)
      if (!this.keyword(w)) {
        this.at = start;
        return false;
      }
    return true;
  }
  punct(p: string): boolean {
    const t = this.tokens[this.at];
    if (t?.kind === "punct" && t.text === p) {
      this.at++;
      return true;
    }
    return false;
  }
  identifier(): string | null {
    const t = this.tokens[this.at];
    if (!t) return null;
    if (t.kind === "word") {
      this.at++;
      return this.engine === "postgres" ? t.text.toLowerCase() : t.text;
    }
    if ((t.kind === "dq" && this.engine !== "mysql") || (t.kind === "bq" && this.engine !== "postgres")) {
      this.at++;
      return t.text;
    }
    return null;
  }
  // A name alone, or `schema.name` with the expected schema.
  name(expectedSchema: string | null, expected: string): boolean {
    const first = this.identifier();
    if (first === null) return false;
    if (this.punct(".")) {
      const second = this.identifier();
      return second !== null && first === expectedSchema && second === expected;
    }
    return first === expected;
  }
  columnList(): string[] | null {
    if (!this.punct("(")) return null;
    const names: string[] = [];
    do {
      const n = this.identifier();
      if (n === null) return null;
      names.push(n);
    } while (this.punct(","));
    return this.punct(")") ? names : null;
  }
  complete(): boolean {
    this.punct(";");
    return this.at === this.tokens.length;
  }
  peek(): Token | undefined {
    return this.tokens[this.at];
  }
}

export interface IndexColumn {
  name: string;
  direction: " DESC" | " ASC" | "";
}

export function parseIndexColumns(index: SnapshotIndex, entry: { schema: string; table: SnapshotTable }, engine: DbEngine): IndexColumn[] | null {
  const tokens = tokenize(index.definition);
  if (!tokens) return null;
  const t = new Tokens(tokens, engine);
  if (!t.keyword("CREATE")) return null;
  if (t.keyword("UNIQUE") !== index.unique) return null;
  if (!t.keyword("INDEX") || !t.name(entry.schema, index.name) || !t.keyword("ON") || !t.name(entry.schema, entry.table.name)) return null;
  if (engine !== "sqlite" && t.keyword("USING") && !t.keyword("BTREE")) return null;
  if (!t.punct("(")) return null;
  const known = new Set(entry.table.columns.map((c) => c.name));
  const out: IndexColumn[] = [];
  do {
    const name = t.identifier();
    if (name === null || !known.has(name)) return null;
    const direction = t.keyword("DESC") ? " DESC" : t.keyword("ASC") ? " ASC" : "";
    out.push({ name, direction });
  } while (t.punct(","));
  if (!t.punct(")") || !t.complete()) return null;
  return out;
}

const ACTION_LETTERS: Record<string, string> = { a: "NO ACTION", r: "RESTRICT", c: "CASCADE", n: "SET NULL", d: "SET DEFAULT" };
const ACTIONS = new Set(Object.values(ACTION_LETTERS));

export function referentialAction(action: string): string | null {
  if (ACTION_LETTERS[action]) return ACTION_LETTERS[action];
  const word = action.trim().toUpperCase().replace(/\s+/g, " ");
  return ACTIONS.has(word) ? word : null;
}

function readAction(t: Tokens): string | null {
  for (const words of [["CASCADE"], ["RESTRICT"], ["NO", "ACTION"], ["SET", "NULL"], ["SET", "DEFAULT"]])
    if (t.keywords(...words)) return words.join(" ");
  return null;
}

const sameList = (a: string[], b: string[]) => a.length === b.length && a.every((x, i) => x === b[i]);

export function keyDefinitionMatches(key: SnapshotKey | SnapshotForeignKey, foreign: boolean, engine: DbEngine): boolean {
  if (key.definition === null) return true;
  const tokens = tokenize(key.definition);
  if (!tokens) return false;
  const t = new Tokens(tokens, engine);
  if (!foreign) {
    const cols = t.keywords("PRIMARY", "KEY") ? t.columnList() : null;
    return cols !== null && sameList(cols, key.columns) && t.complete();
  }
  const fk = key as SnapshotForeignKey;
  if (!t.keywords("FOREIGN", "KEY")) return false;
  const cols = t.columnList();
  if (!cols || !sameList(cols, fk.columns) || !t.keyword("REFERENCES") || !t.name(fk.targetSchema, fk.targetTable)) return false;
  const targets = t.columnList();
  if (!targets || !sameList(targets, fk.targetColumns)) return false;
  let onUpdate: string | null = null;
  let onDelete: string | null = null;
  while (t.keyword("ON")) {
    if (t.keyword("UPDATE") && onUpdate === null) onUpdate = readAction(t);
    else if (t.keyword("DELETE") && onDelete === null) onDelete = readAction(t);
    else return false;
    if ((onUpdate === null && onDelete === null) || (t.peek()?.kind === "word" && !/^ON$/i.test(t.peek()!.text))) return false;
  }
  if (!t.complete()) return false;
  return (onUpdate ?? "NO ACTION") === referentialAction(fk.onUpdate) && (onDelete ?? "NO ACTION") === referentialAction(fk.onDelete);
}

// ---- planning --------------------------------------------------------------------------

interface WorkTable {
  columns: SnapshotColumn[];
  primaryKey: SnapshotKey[] | null;
  foreignKeys: SnapshotForeignKey[] | null;
  indexes: SnapshotIndex[] | null;
}

const PHASE: Record<string, number> = { "create-table": 0, "add-column": 1, "alter-column": 2, "add-index": 4, "drop-column": 8, "drop-table": 9 };

function validSnapshot(s: SchemaSnapshot): boolean {
  if (!s || s.version !== 1 || !Array.isArray(s.schemas)) return false;
  const unique = (names: string[]) => names.every((n) => typeof n === "string" && n !== "" && !n.includes("\0")) && new Set(names).size === names.length;
  if (!unique(s.schemas.map((x) => x.name))) return false;
  for (const schema of s.schemas) {
    if (!unique(schema.tables.map((t) => t.name))) return false;
    for (const t of schema.tables) {
      if (!unique(t.columns.map((c) => c.name))) return false;
      for (const list of [t.primaryKey, t.foreignKeys, t.indexes]) if (list !== null && !unique(list.map((k) => k.name))) return false;
    }
  }
  return true;
}

const cmp = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

export function planSchemaSync(source: SchemaSnapshot, target: SchemaSnapshot, engine: DbEngine): SchemaSyncPlan {
  if (!DB_ENGINES.includes(engine) || source?.engine !== engine || target?.engine !== engine)
    return { statements: [], unsupported: [SYNC_ENGINE_MISMATCH] };
  if (!validSnapshot(source) || !validSnapshot(target)) return { statements: [], unsupported: [SYNC_INVALID_SNAPSHOT] };

  const q = (name: string) => quoteIdentifier(engine, name);
  const qt = (schema: string, table: string) => `${q(schema)}.${q(table)}`;
  const mysql = engine === "mysql";
  const sqlite = engine === "sqlite";
  const postgres = engine === "postgres";
  const items = new Set<string>([...source.warnings, ...target.warnings, SYNC_GENERAL_NOTE]);
  const note = (object: string, reason: string) => items.add(`${object}: ${reason}`);
  const statements: { phase: number; st: SchemaStatement }[] = [];
  const emit = (phase: number, kind: SchemaStatementKind, object: string, sql: string) =>
    statements.push({ phase, st: { kind, object, sql: `${sql};`, destructive: kind.startsWith("drop-") } });

  // The working model: the target as it will be.
  const work = new Map<string, Map<string, WorkTable>>();
  for (const s of target.schemas)
    work.set(s.name, new Map(s.tables.map((t) => [t.name, { columns: [...t.columns], primaryKey: t.primaryKey && [...t.primaryKey], foreignKeys: t.foreignKeys && [...t.foreignKeys], indexes: t.indexes && [...t.indexes] }])));
  const workTable = (schema: string, table: string) => work.get(schema)?.get(table);
  const entries = (snap: SchemaSnapshot) =>
    snap.schemas
      .flatMap((s) => s.tables.map((table) => ({ schema: s.name, table })))
      .sort((a, b) => cmp(a.schema, b.schema) || cmp(a.table.name, b.table.name));
  const sourceEntries = entries(source);
  const targetEntries = entries(target);
  const sourceTable = (schema: string, table: string) => source.schemas.find((s) => s.name === schema)?.tables.find((t) => t.name === table);
  const targetTable = (schema: string, table: string) => target.schemas.find((s) => s.name === schema)?.tables.find((t) => t.name === table);
  const byName = <T extends { name: string }>(list: T[]) => [...list].sort((a, b) => cmp(a.name, b.name));

  const nameOccupied = (schema: string, name: string) => {
    for (const [tn, t] of work.get(schema) ?? []) {
      if (tn === name) return true;
      if (t.indexes?.some((i) => i.name === name)) return true;
      if (postgres && t.primaryKey?.some((k) => k.name === name)) return true;
    }
    return false;
  };
  const canon = (c: SnapshotColumn) => normalizeColumnType(c.type, engine);
  const columnCompatible = (w: SnapshotColumn | undefined, s: SnapshotColumn | undefined) =>
    !!w && !!s && canon(w) !== null && canon(w) === canon(s) && w.generation === s.generation && w.generationExpression === s.generationExpression;
  const keyCompatible = (cols: string[], src: SnapshotTable, w: WorkTable) =>
    cols.length > 0 &&
    new Set(cols).size === cols.length &&
    cols.every((c) => columnCompatible(w.columns.find((x) => x.name === c), src.columns.find((x) => x.name === c)));
  const unknownForeignKeys = () => [...work.values()].some((m) => [...m.values()].some((t) => t.foreignKeys === null));

  const pkClause = (src: SnapshotTable, w: WorkTable, key: SnapshotKey): { clause: string } | { reason: string } => {
    if (!keyCompatible(key.columns, src, w) || !keyDefinitionMatches(key, false, engine)) return { reason: R.pkManual };
    if (mysql && key.columns.some((c) => w.columns.find((x) => x.name === c)?.nullable)) return { reason: R.mysqlPkNullable };
    return { clause: `${mysql ? "" : `CONSTRAINT ${q(key.name)} `}PRIMARY KEY (${key.columns.map(q).join(", ")})` };
  };

  const fkClause = (schema: string, src: SnapshotTable, w: WorkTable, fk: SnapshotForeignKey): { clause: string } | { reason: string } => {
    const refSource = sourceTable(fk.targetSchema, fk.targetTable);
    const refWork = workTable(fk.targetSchema, fk.targetTable);
    const onUpdate = referentialAction(fk.onUpdate);
    const onDelete = referentialAction(fk.onDelete);
    if (
      !keyCompatible(fk.columns, src, w) ||
      !refSource ||
      !refWork ||
      fk.columns.length !== fk.targetColumns.length ||
      fk.targetColumns.some((c) => !columnCompatible(refWork.columns.find((x) => x.name === c), refSource.columns.find((x) => x.name === c))) ||
      onUpdate === null ||
      onDelete === null ||
      !keyDefinitionMatches(fk, true, engine) ||
      (mysql && (onUpdate === "SET DEFAULT" || onDelete === "SET DEFAULT")) ||
      (sqlite && fk.targetSchema !== schema)
    )
      return { reason: R.fkManual };
    const byKey = refWork.primaryKey?.some((k) => sameList(k.columns, fk.targetColumns));
    const byIndex = refWork.indexes?.some((i) => {
      if (!i.unique) return false;
      const cols = parseIndexColumns(i, { schema: fk.targetSchema, table: { name: fk.targetTable, columns: refWork.columns } as SnapshotTable }, engine);
      return !!cols && sameList(cols.map((c) => c.name), fk.targetColumns);
    });
    if (!byKey && !byIndex) return { reason: R.fkTarget };
    if ((onUpdate === "SET NULL" || onDelete === "SET NULL") && fk.columns.some((c) => w.columns.find((x) => x.name === c)?.nullable === false))
      return { reason: R.fkSetNull };
    const ref = sqlite ? q(fk.targetTable) : qt(fk.targetSchema, fk.targetTable);
    return {
      clause: `CONSTRAINT ${q(fk.name)} FOREIGN KEY (${fk.columns.map(q).join(", ")}) REFERENCES ${ref} (${fk.targetColumns.map(q).join(", ")}) ON UPDATE ${onUpdate} ON DELETE ${onDelete}`,
    };
  };

  const markerAllowed = (c: SnapshotColumn) => {
    const g = c.generation.toLowerCase();
    return g === "" || (mysql && (g === "default_generated" || g === "auto_increment"));
  };
  const columnDefinition = (
    c: SnapshotColumn,
    creating: { table: SnapshotTable } | null,
  ): { definition: string; autoIncrement: boolean } | { reason: string } => {
    const type = canon(c);
    const def = normalizeDefault(c, engine);
    if (type === null || def === null || c.generationExpression !== null || !markerAllowed(c)) return { reason: R.columnManual };
    const autoIncrement = mysql && c.generation.toLowerCase() === "auto_increment";
    if (autoIncrement) {
      const pk = creating?.table.primaryKey?.[0];
      if (!creating || !/^(tinyint|smallint|mediumint|int|bigint)(\(\d+\))?( unsigned)?$/.test(type) || c.nullable || def !== "" || pk?.columns[0] !== c.name)
        return { reason: R.columnManual };
    }
    if (!creating) {
      if (!c.nullable && (def === "" || def === "NULL")) return { reason: R.backfill };
      if (sqlite && /^(CURRENT_|NOW\()/i.test(def)) return { reason: R.sqliteConstDefault };
    }
    let definition = q(c.name);
    if (type !== "") definition += ` ${type}`;
    if (def !== "") definition += ` DEFAULT ${def}`;
    if (!c.nullable) definition += " NOT NULL";
    if (autoIncrement) definition += " AUTO_INCREMENT";
    return { definition, autoIncrement };
  };

  // Phase 0: tables the target lacks.
  const created = new Set<string>();
  const tkey = (schema: string, table: string) => JSON.stringify([schema, table]);
  let remaining = sourceEntries.filter((e) => !workTable(e.schema, e.table.name));
  for (;;) {
    const next: typeof remaining = [];
    let placed = false;
    for (const entry of remaining) {
      const { schema, table } = entry;
      const object = qt(schema, table.name);
      if (sqlite && (table.foreignKeys ?? []).some((fk) => fk.targetTable !== table.name && !workTable(fk.targetSchema, fk.targetTable))) {
        next.push(entry);
        continue;
      }
      placed = true;
      if (!work.has(schema)) {
        note(object, R.schemaAbsent);
        continue;
      }
      if (!table.columns.length || table.primaryKey === null || table.foreignKeys === null || table.primaryKey.length > 1) {
        note(object, R.createMeta);
        continue;
      }
      if (table.indexes === null) note(object, R.indexMeta);
      const pk = table.primaryKey[0];
      if (!mysql && (nameOccupied(schema, table.name) || (postgres && pk && (pk.name === table.name || nameOccupied(schema, pk.name))))) {
        note(object, R.tableName);
        continue;
      }
      const defs: string[] = [];
      let autoIncrements = 0;
      let failed = false;
      for (const c of table.columns) {
        const d = columnDefinition(c, { table });
        if ("reason" in d) {
          note(`${object}.${q(c.name)}`, d.reason);
          failed = true;
        } else {
          defs.push(d.definition);
          if (d.autoIncrement) autoIncrements++;
        }
      }
      if (failed || autoIncrements > 1) {
        note(object, R.columnsUnsupported);
        continue;
      }
      // A self-reference sees the table's own key.
      const w: WorkTable = { columns: [...table.columns], primaryKey: pk ? [pk] : [], foreignKeys: [], indexes: [] };
      work.get(schema)!.set(table.name, w);
      const clauses: string[] = [];
      let inlineFailed = false;
      if (pk) {
        const c = pkClause(table, w, pk);
        if ("reason" in c) {
          note(`${object}.${q(pk.name)}`, c.reason);
          inlineFailed = true;
        } else clauses.push(c.clause);
      }
      if (sqlite)
        for (const fk of table.foreignKeys) {
          const c = fkClause(schema, table, w, fk);
          if ("reason" in c) {
            note(`${object}.${q(fk.name)}`, c.reason);
            inlineFailed = true;
          } else clauses.push(c.clause);
        }
      if (inlineFailed) {
        work.get(schema)!.delete(table.name);
        note(object, R.inlineUnsupported);
        continue;
      }
      if (sqlite) w.foreignKeys = [...table.foreignKeys];
      created.add(tkey(schema, table.name));
      emit(0, "create-table", object, `CREATE TABLE ${object} (\n${[...defs, ...clauses].map((l) => `  ${l}`).join(",\n")}\n)`);
    }
    remaining = next;
    if (!remaining.length) break;
    if (!placed) {
      for (const e of remaining) note(qt(e.schema, e.table.name), R.sqliteCyclic);
      break;
    }
  }

  // Phases 1 and 2: columns of tables on both sides.
  const bothSides = sourceEntries.filter((e) => targetTable(e.schema, e.table.name));
  for (const { schema, table } of bothSides) {
    const w = workTable(schema, table.name)!;
    const tableObject = qt(schema, table.name);
    for (const c of byName(table.columns)) {
      const object = `${tableObject}.${q(c.name)}`;
      const old = w.columns.find((x) => x.name === c.name);
      if (!old) {
        const d = columnDefinition(c, null);
        if ("reason" in d) note(object, d.reason);
        else {
          emit(1, "add-column", object, `ALTER TABLE ${tableObject} ADD COLUMN ${d.definition}`);
          w.columns.push(c);
        }
        continue;
      }
      if (old.type === c.type && old.nullable === c.nullable && old.default === c.default && old.generation === c.generation && old.generationExpression === c.generationExpression)
        continue;
      if (sqlite) {
        note(object, R.sqliteAlter);
        continue;
      }
      if (
        old.generation !== c.generation ||
        old.generationExpression !== c.generationExpression ||
        old.generationExpression !== null ||
        !(old.generation === "" || (mysql && old.generation.toLowerCase() === "default_generated"))
      ) {
        note(object, R.generated);
        continue;
      }
      const ot = canon(old);
      const nt = canon(c);
      if (ot === null || nt === null || !isSafeWidening(ot, nt, engine)) {
        note(object, `type change from ${ot ?? old.type} to ${nt ?? c.type} may be lossy or requires an explicit conversion; no ALTER emitted.`);
        continue;
      }
      const typeChanged = ot !== nt;
      if (
        typeChanged &&
        (unknownForeignKeys() ||
          [...work].some(([, m]) => [...m.values()].some((t) => t.foreignKeys?.some((fk) => fk.targetSchema === schema && fk.targetTable === table.name && fk.targetColumns.includes(c.name)))) ||
          (w.foreignKeys ?? []).some((fk) => fk.columns.includes(c.name)) ||
          w.columns.some((x) => x.generationExpression !== null))
      ) {
        note(object, R.typeDeps);
        continue;
      }
      if (c.nullable && !old.nullable && (w.primaryKey ?? []).some((k) => k.columns.includes(c.name))) {
        note(object, R.pkNullable);
        continue;
      }
      const nd = normalizeDefault(c, engine);
      if (nd === null) {
        note(object, R.defaultGrammar);
        continue;
      }
      const od = normalizeDefault(old, engine);
      const prefix = `ALTER TABLE ${tableObject} ALTER COLUMN ${q(c.name)}`;
      const defaultDiffers = nd !== (od ?? old.default ?? "");
      const setDefault = () => emit(2, "alter-column", object, nd === "" ? `${prefix} DROP DEFAULT` : `${prefix} SET DEFAULT ${nd}`);
      if (mysql && (typeChanged || old.nullable !== c.nullable)) {
        note(object, R.mysqlModify);
        if (defaultDiffers) {
          setDefault();
          w.columns[w.columns.indexOf(old)] = { ...old, default: c.default };
        }
        continue;
      }
      if (typeChanged && old.default !== null) emit(2, "alter-column", object, `${prefix} DROP DEFAULT`);
      if (typeChanged) emit(2, "alter-column", object, `${prefix} TYPE ${nt}`);
      if (defaultDiffers || (typeChanged && nd !== "")) setDefault();
      if (old.nullable !== c.nullable) emit(2, "alter-column", object, `${prefix} ${c.nullable ? "DROP" : "SET"} NOT NULL`);
      w.columns[w.columns.indexOf(old)] = c;
    }
  }

  // Phases 3, 4 and 5: keys and indexes.
  type ListName = "primaryKey" | "indexes" | "foreignKeys";
  const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);
  const inWork = sourceEntries.filter((e) => workTable(e.schema, e.table.name));
  const listed = (list: ListName, handle: (schema: string, table: SnapshotTable, w: WorkTable, item: SnapshotKey & Partial<SnapshotForeignKey> & Partial<SnapshotIndex>, object: string) => void) => {
    for (const { schema, table } of inWork) {
      const w = workTable(schema, table.name)!;
      const isNew = created.has(tkey(schema, table.name));
      const tableObject = qt(schema, table.name);
      const targetList = isNew ? [] : targetTable(schema, table.name)?.[list] ?? null;
      const sourceList = table[list];
      if (sourceList === null || targetList === null) {
        note(tableObject, `${list} metadata unavailable; no additions or removals inferred.`);
        continue;
      }
      if (isNew && (list === "primaryKey" || (sqlite && list === "foreignKeys"))) continue;
      for (const item of byName<{ name: string }>(sourceList)) {
        const object = `${tableObject}.${q(item.name)}`;
        const existing = (targetList as { name: string }[]).find((x) => x.name === item.name);
        if (existing) {
          if (!same(existing, item)) note(object, `${list} definition changed; replacement requires manual dependency/drop ordering.`);
          continue;
        }
        handle(schema, table, w, item as SnapshotKey & Partial<SnapshotForeignKey> & Partial<SnapshotIndex>, object);
      }
    }
  };
  const constraintNameTaken = (schema: string, w: WorkTable, name: string, foreign: boolean) =>
    (postgres && !foreign && nameOccupied(schema, name)) ||
    (w.primaryKey ?? []).some((k) => k.name === name) ||
    (w.foreignKeys ?? []).some((k) => k.name === name) ||
    (mysql && foreign && [...(work.get(schema)?.values() ?? [])].some((t) => t.foreignKeys?.some((k) => k.name === name)));

  listed("primaryKey", (schema, table, w, key, object) => {
    if (sqlite) return note(object, R.sqliteAddConstraint);
    if ((w.primaryKey ?? []).length) return note(object, R.pkReplace);
    if (constraintNameTaken(schema, w, key.name, false)) return note(object, R.constraintName);
    const c = pkClause(table, w, key);
    if ("reason" in c) return note(object, c.reason);
    emit(3, "add-constraint", object, `ALTER TABLE ${qt(schema, table.name)} ADD ${c.clause}`);
    w.primaryKey = [...(w.primaryKey ?? []), key];
  });
  listed("indexes", (schema, table, w, index, object) => {
    const ix = index as unknown as SnapshotIndex;
    if (table.primaryKey?.some((k) => k.name === ix.name)) return;
    const cols = parseIndexColumns(ix, { schema, table }, engine);
    if (!cols || !cols.every((c) => columnCompatible(w.columns.find((x) => x.name === c.name), table.columns.find((x) => x.name === c.name))))
      return note(object, R.indexManual);
    if (!mysql && nameOccupied(schema, ix.name)) return note(object, R.indexName);
    const name = sqlite ? qt(schema, ix.name) : q(ix.name);
    const on = sqlite ? q(table.name) : qt(schema, table.name);
    emit(PHASE["add-index"], "add-index", object, `CREATE ${ix.unique ? "UNIQUE " : ""}INDEX ${name} ON ${on} (${cols.map((c) => q(c.name) + c.direction).join(", ")})`);
    w.indexes = [...(w.indexes ?? []), ix];
  });
  listed("foreignKeys", (schema, table, w, key, object) => {
    const fk = key as unknown as SnapshotForeignKey;
    if (sqlite) return note(object, R.sqliteAddConstraint);
    if (constraintNameTaken(schema, w, fk.name, true)) return note(object, R.constraintName);
    const c = fkClause(schema, table, w, fk);
    if ("reason" in c) return note(object, c.reason);
    emit(5, "add-constraint", object, `ALTER TABLE ${qt(schema, table.name)} ADD ${c.clause}`);
    w.foreignKeys = [...(w.foreignKeys ?? []), fk];
  });

  // Phase 6: foreign keys the source lacks.
  const droppedFks = new Set<string>();
  const fkId = (schema: string, table: string, name: string) => JSON.stringify([schema, table, name]);
  for (const { schema, table } of targetEntries) {
    const src = sourceTable(schema, table.name);
    if (table.foreignKeys === null || (src && src.foreignKeys === null)) continue;
    for (const fk of byName(table.foreignKeys)) {
      if (src?.foreignKeys?.some((k) => k.name === fk.name)) continue;
      const object = `${qt(schema, table.name)}.${q(fk.name)}`;
      if (sqlite) {
        if (src) note(object, R.sqliteDropConstraint);
        continue;
      }
      emit(6, "drop-constraint", object, `ALTER TABLE ${qt(schema, table.name)} DROP ${mysql ? "FOREIGN KEY" : "CONSTRAINT"} ${q(fk.name)}`);
      droppedFks.add(fkId(schema, table.name, fk.name));
    }
  }
  const targetFks = () =>
    targetEntries.flatMap(({ schema, table }) => (table.foreignKeys ?? []).map((fk) => ({ schema, table: table.name, fk })));
  const referencedBy = (schema: string, table: string, column?: string) =>
    targetFks().some(
      ({ schema: s, table: t, fk }) =>
        !droppedFks.has(fkId(s, t, fk.name)) && fk.targetSchema === schema && fk.targetTable === table && (column === undefined || fk.targetColumns.includes(column)),
    ) ||
    source.schemas.some((s) =>
      s.tables.some((t) => (t.foreignKeys ?? []).some((fk) => fk.targetSchema === schema && fk.targetTable === table && (column === undefined || fk.targetColumns.includes(column)))),
    );

  // Phase 7: indexes, then primary keys, the source lacks.
  const droppedIndexes = new Set<string>();
  const droppedPks = new Set<string>();
  const targetOnBoth = targetEntries.filter((e) => sourceTable(e.schema, e.table.name));
  for (const { schema, table } of targetOnBoth) {
    const src = sourceTable(schema, table.name)!;
    const tableObject = qt(schema, table.name);
    const blocked = () =>
      unknownForeignKeys() ||
      referencedBy(schema, table.name) ||
      (table.foreignKeys ?? []).some((fk) => !droppedFks.has(fkId(schema, table.name, fk.name)));
    if (table.indexes !== null && src.indexes !== null)
      for (const ix of byName(table.indexes)) {
        if (src.indexes.some((x) => x.name === ix.name) || table.primaryKey?.some((k) => k.name === ix.name)) continue;
        const object = `${tableObject}.${q(ix.name)}`;
        if (blocked() || ix.unique) {
          note(object, R.dropKey);
          continue;
        }
        emit(7, "drop-index", object, mysql ? `DROP INDEX ${q(ix.name)} ON ${tableObject}` : `DROP INDEX ${qt(schema, ix.name)}`);
        droppedIndexes.add(fkId(schema, table.name, ix.name));
      }
    if (table.primaryKey !== null && src.primaryKey !== null)
      for (const pk of byName(table.primaryKey)) {
        if (src.primaryKey.some((x) => x.name === pk.name)) continue;
        const object = `${tableObject}.${q(pk.name)}`;
        if (blocked() || sqlite || table.columns.some((c) => c.generation !== "")) {
          note(object, R.dropKey);
          continue;
        }
        if (src.primaryKey.length) {
          note(object, R.pkRetained);
          continue;
        }
        emit(7, "drop-constraint", object, `ALTER TABLE ${tableObject} DROP ${mysql ? "PRIMARY KEY" : `CONSTRAINT ${q(pk.name)}`}`);
        droppedPks.add(fkId(schema, table.name, pk.name));
      }
  }

  // Phase 8: columns the source lacks.
  for (const { schema, table } of targetOnBoth) {
    const src = sourceTable(schema, table.name)!;
    const tableObject = qt(schema, table.name);
    for (const c of byName(table.columns)) {
      if (src.columns.some((x) => x.name === c.name)) continue;
      const object = `${tableObject}.${q(c.name)}`;
      const usedByIndex = (table.indexes ?? []).some((ix) => {
        if (droppedIndexes.has(fkId(schema, table.name, ix.name))) return false;
        const cols = parseIndexColumns(ix, { schema, table }, engine);
        return !cols || cols.some((x) => x.name === c.name);
      });
      if (
        sqlite ||
        unknownForeignKeys() ||
        referencedBy(schema, table.name, c.name) ||
        table.primaryKey === null ||
        table.indexes === null ||
        table.primaryKey.some((k) => !droppedPks.has(fkId(schema, table.name, k.name)) && k.columns.includes(c.name)) ||
        (table.foreignKeys ?? []).some((k) => !droppedFks.has(fkId(schema, table.name, k.name)) && k.columns.includes(c.name)) ||
        usedByIndex ||
        table.columns.some((x) => x.generationExpression !== null || x.generation !== "")
      ) {
        note(object, R.dropColumn);
        continue;
      }
      emit(8, "drop-column", object, `ALTER TABLE ${tableObject} DROP COLUMN ${q(c.name)}`);
    }
  }

  // Phase 9: tables the source lacks.
  let toDrop = targetEntries.filter((e) => !sourceTable(e.schema, e.table.name));
  const droppedTables = new Set<string>();
  while (toDrop.length) {
    const next: typeof toDrop = [];
    for (const entry of toDrop) {
      const { schema, table } = entry;
      const free =
        !unknownForeignKeys() &&
        targetFks().every(
          ({ schema: s, table: t, fk }) =>
            !(fk.targetSchema === schema && fk.targetTable === table.name) ||
            droppedFks.has(fkId(s, t, fk.name)) ||
            droppedTables.has(tkey(s, t)) ||
            (s === schema && t === table.name),
        );
      if (!free) {
        next.push(entry);
        continue;
      }
      droppedTables.add(tkey(schema, table.name));
      emit(9, "drop-table", qt(schema, table.name), `DROP TABLE ${qt(schema, table.name)}`);
    }
    if (next.length === toDrop.length) {
      for (const e of next) note(qt(e.schema, e.table.name), R.dropTable);
      break;
    }
    toDrop = next;
  }

  for (const s of target.schemas) if (!source.schemas.some((x) => x.name === s.name)) items.add(`${q(s.name)}: ${R.targetOnlySchema}`);

  const ordered = statements
    .map((s, i) => ({ ...s, i }))
    .sort((a, b) => a.phase - b.phase || a.i - b.i)
    .map((s) => s.st);
  return { statements: ordered, unsupported: [...items].sort() };
}

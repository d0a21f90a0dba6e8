// The rules of "Migrate / sync" that need no server: which pairs may be
// migrated, the guards that keep every write on the selected target (never
// the source, never another connection, never another MySQL database), the
// scope cut of a snapshot, the statements a run applies, its summary and
// confirmation, the progress roll-up, and the remembered choices.
import { ENGINE_LABELS, type DbConnection, type DbEngine } from "./client";
import type { CopyResult, CopyScope } from "./dataCopy";
import type { SchemaSnapshot } from "./schemaSnapshot";
import type { DangerFinding } from "../terminal/danger";

export const MIGRATE_KEY = "pelko.dbExplorer.migrate.v1";
export const MIGRATE_ENGINE_LABELS: Record<DbEngine, string> = { postgres: "Postgres", mysql: "MySQL", sqlite: "SQLite" };

export type MigrateMode = "append" | "replace";

export interface MigrateState {
  sourceConnectionId: string;
  targetConnectionId: string;
  scope: CopyScope;
  migrateSchema: boolean;
  mode: MigrateMode;
}

export interface MigrateStatement {
  sql: string;
  destructive: boolean;
  kind?: string;
  object?: string;
}

export interface MigrateDiff {
  statements: MigrateStatement[];
  unsupported: string[];
}

export const PICK_PAIR = "Pick a source and a target connection.";
export const SAME_DATABASE = "Source and target resolve to the same database — pick a different target so the source is never written to.";
export const WRITE_TO_SOURCE = "Refusing to write to the SOURCE connection.";
export const WRITE_TO_OTHER = "Refusing to write to a connection that is not the selected target.";
export const MYSQL_TARGET_UNKNOWN = "Target database is unknown; refusing to apply MySQL schema DDL.";

// Copy into a PostgreSQL or MySQL target from a PostgreSQL, MySQL or SQLite
// source of another engine.
export function crossPairSupported(source: DbEngine, target: DbEngine): boolean {
  return source !== target && ["postgres", "mysql", "sqlite"].includes(source) && ["postgres", "mysql"].includes(target);
}

export function sameDatabase(a: DbConnection, b: DbConnection): boolean {
  if (a.id === b.id) return true;
  if (a.engine !== b.engine) return false;
  const place = (c: DbConnection) => (c.location.kind === "ssh" ? `ssh:${c.location.hostId}` : "local");
  if (place(a) !== place(b)) return false;
  if (a.engine === "sqlite") {
    const pa = (a.filePath ?? "").trim();
    return pa !== "" && pa === (b.filePath ?? "").trim();
  }
  return (a.host ?? "") === (b.host ?? "") && (a.port ?? 0) === (b.port ?? 0) && (a.database ?? "") === (b.database ?? "");
}

export function validateMigratePair(source: DbConnection | null, target: DbConnection | null): string | undefined {
  if (!source || !target) return PICK_PAIR;
  if (source.engine !== target.engine && !crossPairSupported(source.engine, target.engine))
    return `Cross-engine migration ${MIGRATE_ENGINE_LABELS[source.engine]} → ${MIGRATE_ENGINE_LABELS[target.engine]} isn't supported. Copy into a Postgres or MySQL target from a Postgres, MySQL, or SQLite source (the engines must differ).`;
  if (sameDatabase(source, target)) return SAME_DATABASE;
  return undefined;
}

export function assertWriteTarget(target: DbConnection, targetId: string, sourceId: string): void {
  if (target.id === sourceId) throw new Error(WRITE_TO_SOURCE);
  if (target.id !== targetId) throw new Error(WRITE_TO_OTHER);
}

// Every database a MySQL statement addresses by a qualified name: an
// identifier (bare or in backticks) directly followed by a point and
// another identifier. Quoted texts are skipped whole.
export function mysqlQualifiers(sql: string): string[] {
  const out: string[] = [];
  const n = sql.length;
  let i = 0;
  const ident = (at: number): { name: string; end: number } | null => {
    if (sql[at] === "`") {
      let name = "";
      let j = at + 1;
      for (;;) {
        const q = sql.indexOf("`", j);
        if (q < 0) return null;
        if (sql[q + 1] === "`") {
          name += sql.slice(j, q + 1);
          j = q + 2;
          continue;
        }
        name += sql.slice(j, q);
        return { name, end: q + 1 };
      }
    }
    const m = /^[A-Za-z0-9_$\u0080-\uffff]+/.exec(sql.slice(at, at + 256));
    return m ? { name: m[0], end: at + m[0].length } : null;
  };
  while (i < n) {
    const c = sql[i];
    if (c === "'" || c === '"') {
      let j = i + 1;
      while (j < n) {
        if (sql[j] === "\\") j += 2;
        else if (sql[j] === c && sql[j + 1] === c) j += 2;
        else if (sql[j] === c) break;
        else j++;
      }
      i = j + 1;
      continue;
    }
    if (c === "-" && sql[i + 1] === "-") {
      const end = sql.indexOf("\n", i);
      i = end < 0 ? n : end;
      continue;
    }
    if (c === "#") {
      const end = sql.indexOf("\n", i);
      i = end < 0 ? n : end;
      continue;
    }
    if (c === "/" && sql[i + 1] === "*") {
      const end = sql.indexOf("*/", i + 2);
      i = end < 0 ? n : end + 2;
      continue;
    }
    const id = c === "`" || /[A-Za-z0-9_$\u0080-\uffff]/.test(c) ? ident(i) : null;
    if (!id) {
      i++;
      continue;
    }
    // A number such as 1.5 is no qualifier.
    const numeric = c !== "`" && /^\d+$/.test(id.name);
    if (!numeric && sql[id.end] === "." && ident(id.end + 1)) out.push(id.name);
    i = id.end;
  }
  return out;
}

export function assertMysqlDdlDatabase(engine: DbEngine, sql: string, targetDatabase: string | undefined): void {
  if (engine !== "mysql") return;
  if (!targetDatabase) throw new Error(MYSQL_TARGET_UNKNOWN);
  for (const name of mysqlQualifiers(sql))
    if (name !== targetDatabase)
      throw new Error(
        `Refusing to apply schema DDL that addresses database ${JSON.stringify(name)}; the write target's database is ${JSON.stringify(targetDatabase)}.`,
      );
}

// ---- scopes -----------------------------------------------------------------

export function scopeComplete(scope: CopyScope): boolean {
  if (scope.kind === "database") return true;
  if (scope.kind === "schema") return scope.schema.trim() !== "";
  return scope.table.trim() !== "";
}

export function scopeSnapshot(snapshot: SchemaSnapshot, scope: CopyScope): SchemaSnapshot {
  if (scope.kind === "database") return snapshot;
  if (scope.kind === "schema") return { ...snapshot, schemas: snapshot.schemas.filter((s) => s.name === scope.schema) };
  const schemas = snapshot.schemas
    .filter((s) => scope.schema === undefined || s.name === scope.schema)
    .map((s) => ({ ...s, tables: s.tables.filter((t) => t.name === scope.table) }))
    .filter((s) => s.tables.length > 0);
  return { ...snapshot, schemas };
}

// MySQL's schema is its database: both sides' names become the target's,
// so the source database and the target database compare as one.
export function renameMysqlSchema(snapshot: SchemaSnapshot, database: string): SchemaSnapshot {
  if (snapshot.engine !== "mysql") return snapshot;
  return {
    ...snapshot,
    schemas: snapshot.schemas.map((s) => ({
      ...s,
      name: database,
      tables: s.tables.map((t) => ({ ...t, foreignKeys: t.foreignKeys?.map((k) => ({ ...k, targetSchema: database })) ?? null })),
    })),
  };
}

export function mysqlScope(engine: DbEngine, scope: CopyScope, database: string): CopyScope {
  if (engine !== "mysql") return scope;
  if (scope.kind === "schema") return { kind: "schema", schema: database };
  if (scope.kind === "table" && scope.schema !== undefined) return { kind: "table", table: scope.table, schema: database };
  return scope;
}

// ---- what a run applies -----------------------------------------------------

export function selectedStatements(diff: MigrateDiff | null, migrateSchema: boolean, includeDrops: boolean): MigrateStatement[] {
  if (!diff || !migrateSchema) return [];
  return includeDrops ? [...diff.statements] : diff.statements.filter((s) => !s.destructive);
}

export interface ApplySummary {
  targetName: string;
  ddlCount: number;
  additiveCount: number;
  destructiveCount: number;
  omittedDestructiveCount: number;
  mode: MigrateMode;
  dataObjectCount: number;
  willTruncate: boolean;
}

export function applySummary(
  targetName: string,
  diff: MigrateDiff | null,
  migrateSchema: boolean,
  includeDrops: boolean,
  mode: MigrateMode,
  dataObjectCount: number,
): ApplySummary {
  const selected = selectedStatements(diff, migrateSchema, includeDrops);
  const destructiveCount = selected.filter((s) => s.destructive).length;
  const allDestructive = diff && migrateSchema ? diff.statements.filter((s) => s.destructive).length : 0;
  return {
    targetName,
    ddlCount: selected.length,
    additiveCount: selected.length - destructiveCount,
    destructiveCount,
    omittedDestructiveCount: allDestructive - destructiveCount,
    mode,
    dataObjectCount,
    willTruncate: mode === "replace" && dataObjectCount > 0,
  };
}

export const nothingToDo = (s: ApplySummary) => s.ddlCount === 0 && s.dataObjectCount === 0;
const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

export function applyConfirmation(s: ApplySummary): DangerFinding & { actions: string[] } {
  const high = s.destructiveCount > 0 || s.willTruncate;
  const target = s.targetName;
  const actions: string[] = [];
  if (s.additiveCount > 0) actions.push(`Apply ${s.additiveCount} additive schema change${s.additiveCount === 1 ? "" : "s"} to ${target}.`);
  if (s.destructiveCount > 0) actions.push(`Run ${s.destructiveCount} DESTRUCTIVE (DROP) schema statement${s.destructiveCount === 1 ? "" : "s"} on ${target}.`);
  if (s.dataObjectCount > 0)
    actions.push(
      s.mode === "replace" ? `TRUNCATE then reload ${plural(s.dataObjectCount, "target table")} (replace mode).` : `Append data into ${plural(s.dataObjectCount, "target table")}.`,
    );
  if (!actions.length) actions.push("Nothing — there are no schema or data changes to apply.");
  return {
    segment: "migrate/apply",
    severity: high ? "high" : "medium",
    reason: high
      ? `This performs IRREVERSIBLE changes on ${target}. There is no cross-object transaction — a failure can leave the target partly changed.`
      : `This writes data/schema to ${target}. There is no cross-object transaction — a failure can leave the target partly changed.`,
    actions,
  };
}

export interface CopyRollup {
  ok: number;
  skipped: number;
  failed: number;
  running: number;
  rows: number;
  done: number;
  total: number;
  pending: number;
}

export function copyRollup(objectCount: number, results: readonly (Pick<CopyResult, "status" | "rowsCopied"> | { status: "running"; rowsCopied: number })[]): CopyRollup {
  let ok = 0;
  let skipped = 0;
  let failed = 0;
  let running = 0;
  let rows = 0;
  for (const r of results) {
    if (r.status === "ok") ok++;
    else if (r.status === "skipped") skipped++;
    else if (r.status === "failed") failed++;
    else if (r.status === "running") running++;
    if (r.rowsCopied > 0) rows += r.rowsCopied;
  }
  const done = ok + skipped + failed;
  const total = Math.max(objectCount, done + running);
  return { ok, skipped, failed, running, rows, done, total, pending: Math.max(0, total - done - running) };
}

// ---- remembered choices -----------------------------------------------------

const filled = (v: unknown): v is string => typeof v === "string" && v.trim() !== "";

function readScope(value: unknown): CopyScope | null {
  if (typeof value !== "object" || value === null) return null;
  const s = value as Record<string, unknown>;
  if (s.kind === "database") return { kind: "database" };
  if (s.kind === "schema" && filled(s.schema)) return { kind: "schema", schema: s.schema };
  if (s.kind === "table" && filled(s.table)) return filled(s.schema) ? { kind: "table", table: s.table, schema: s.schema } : { kind: "table", table: s.table };
  return null;
}

export function loadMigrateState(storage: Pick<Storage, "getItem"> = localStorage): MigrateState | null {
  try {
    const raw = storage.getItem(MIGRATE_KEY);
    if (!raw) return null;
    const v = JSON.parse(raw) as Record<string, unknown>;
    if (typeof v !== "object" || v === null || !filled(v.sourceConnectionId) || !filled(v.targetConnectionId)) return null;
    const scope = readScope(v.scope);
    if (!scope) return null;
    return {
      sourceConnectionId: v.sourceConnectionId,
      targetConnectionId: v.targetConnectionId,
      scope,
      migrateSchema: v.migrateSchema === true,
      mode: v.mode === "replace" ? "replace" : "append",
    };
  } catch {
    return null;
  }
}

export function saveMigrateState(state: MigrateState, storage: Pick<Storage, "setItem"> = localStorage): void {
  try {
    storage.setItem(MIGRATE_KEY, JSON.stringify(state));
  } catch {
    // Remembering the choice is a convenience; the dialog works without it.
  }
}

// The target as the confirmation names it.
export function targetDetail(c: DbConnection): string {
  return c.engine === "sqlite" ? (c.filePath ?? "") : `${c.user ?? ""}@${c.host ?? ""}:${c.port ?? ""}/${c.database ?? ""}`;
}

export const engineLabel = (e: DbEngine) => MIGRATE_ENGINE_LABELS[e] ?? ENGINE_LABELS[e];

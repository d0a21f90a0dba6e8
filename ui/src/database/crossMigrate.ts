// Cross-engine migration: CREATE TABLE statements for the other engine from
// a source snapshot, the ownership protocol that marks each table this run
// creates, and the copy that writes only into such tables, after proving on
// the target server that the table still carries its marker and is empty.
// Values pass the per-column transforms on the way.
import { ENGINE_LABELS, quoteIdentifier, sqlStringLiteral, type DbConnection, type DbEngine } from "./client";
import { parsePortableType, translateColumnType, typeCanHold, type ValueTransform } from "./crossTypes";
import { transformBatch, type CopiedValue } from "./crossValue";
import {
  assertValidationMatches,
  bindLiterals,
  captureViaCopyWorker,
  checkCopyRequest,
  copyBatches,
  copyBatchSize,
  COPY_CANCELLED,
  estimateRows,
  findSnapshotTable,
  inPair,
  TARGET_NOT_YET,
  loadCopyConnections,
  metadataRequest,
  openCopyPair,
  openKeptAliveCopySession,
  planCopyScope,
  qualifiedCopyName,
  runTable,
  type CopyDeps,
  type CopyOptions,
  type CopyPlan,
  type CopyResult,
  type CopyScope,
} from "./dataCopy";
import type { CopySession } from "./copySession";
import type { SchemaSnapshot, SnapshotColumn, SnapshotTable } from "./schemaSnapshot";

export const CROSS_COPY_WARNINGS = [
  "Cross-engine copy: values are transformed per the type map; lossy/unsupported columns fail their table rather than corrupt data.",
  "Only translatable base tables are copied. A column whose type has no safe target mapping fails that whole table before any write.",
  "Postgres identity/sequence targets are NOT advanced past copied ids; reset sequences after loading a fresh target.",
  "Tables commit independently. Foreign-key/dependency ordering is not rearranged; a dependency error fails the affected table.",
];

export const FRESH_TARGET_ONLY = "Cross-engine copy requires verified ownership of a table CREATED by this run (fresh-target-only).";
export const ALREADY_COPIED = "Already copied by this migration; not copied again.";
export const NOT_EMPTY = "A table owned by this migration is no longer empty; refusing to resume or replace it.";
export const MARKER_CHANGED = "Fresh table creation marker is missing or changed; copy refused.";
export const OWNERSHIP_MISMATCH =
  "Creation ownership does not match this server/location, or the table already completed/has an uncertain commit.";
export const NAME_COLLISION = "Multiple selected tables map to the same target object; refusing to merge them. Resolve the name collision.";
export const TRIGGERS_UNCHECKED =
  "Could not verify the target's DDL event triggers; REFUSING cross-engine schema creation (fail-closed) — a CREATE TABLE that met an event trigger would execute it.";

export class FreshTargetMissingError extends Error {
  constructor() {
    super("Fresh target table is missing; its original CREATE may be retried.");
    this.name = "FreshTargetMissingError";
  }
}

const isText = (v: unknown): v is string => typeof v === "string";
const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

// ---- defaults and omittable columns -----------------------------------------------------

const TRAILING_CAST = /::[A-Za-z0-9 _".[\]]+$/;
const SAFE_DEFAULT =
  /^(?:[-+]?(?:\d+(?:\.\d*)?|\.\d+)|'(?:[^']|'')*'|true|false|null|(?:current_timestamp|current_date|current_time|localtimestamp|localtime)(?:\(\d?\))?)$/i;
const PG_SAFE_DEFAULT = /^(?:now\(\)|nextval\('[^'\\]+'(?:::regclass)?\))$/i;

export function safeTargetDefault(engine: DbEngine, value: string | null): boolean {
  if (value === null) return true;
  let text = value.trim();
  if (text === "") return true;
  if (text.includes("\\") || text.includes("\0")) return false;
  if (engine === "postgres") text = text.replace(TRAILING_CAST, "").trim();
  return SAFE_DEFAULT.test(text) || (engine === "postgres" && PG_SAFE_DEFAULT.test(text));
}

export function targetColumnMayBeOmitted(engine: DbEngine, column: SnapshotColumn): boolean {
  const g = column.generation.toLowerCase();
  if (engine === "postgres" && (g === "a" || g === "d" || g === "s")) return true;
  if (engine === "mysql" && (g.includes("auto_increment") || (g.includes("generated") && g !== "default_generated"))) return true;
  if (engine === "sqlite" && g !== "" && g !== "0") return true;
  if (column.default === null) return column.nullable;
  if (engine === "mysql" && !g.includes("default_generated")) return true;
  return safeTargetDefault(engine, column.default);
}

// ---- destinations and translation ----------------------------------------------------------

export interface CrossDestination {
  schema: string;
  table: string;
}

export interface CrossSchemaTranslation {
  statements: { sql: string; kind: "create-table"; object: string; destructive: false }[];
  unsupported: string[];
  lossy: string[];
}

const BYTE_LIMITS: Partial<Record<DbEngine, number>> = { postgres: 63, mysql: 64 };
const utf8Length = (text: string) => new TextEncoder().encode(text).length;

export function crossEngineDestination(source: { schema?: string; table?: string }, targetEngine: DbEngine, targetDatabase?: string): CrossDestination {
  const table = source?.table;
  if (!isText(table) || table === "" || table.includes("\0")) throw new Error("Invalid source object for cross-engine destination.");
  if (targetEngine === "mysql") {
    if (!targetDatabase) throw new Error("Target MySQL database is unknown; cannot resolve a cross-engine destination.");
    return { schema: targetDatabase, table };
  }
  return { schema: "public", table };
}

const destinationName = (engine: DbEngine, d: CrossDestination) => `${quoteIdentifier(engine, d.schema)}.${quoteIdentifier(engine, d.table)}`;

export function identityColumnOf(sourceEngine: DbEngine, table: SnapshotTable): string | null {
  const pk = table.primaryKey;
  if (!pk || pk.length !== 1 || pk[0].columns.length !== 1) return null;
  const column = table.columns.find((c) => c.name === pk[0].columns[0]);
  if (!column || parsePortableType(sourceEngine, column.type)?.kind !== "integer") return null;
  const g = column.generation.toLowerCase();
  if (sourceEngine === "mysql") return g === "auto_increment" ? column.name : null;
  if (sourceEngine === "postgres") return g === "a" || g === "d" ? column.name : null;
  return null;
}

const PLAIN_NUMBER = /^[-+]?(\d+(\.\d+)?|\.\d+)$/;

export function translateDefault(sourceEngine: DbEngine, targetEngine: DbEngine, column: SnapshotColumn): { clause: string; dropped: boolean } {
  if (column.default === null) return { clause: "", dropped: false };
  const d = column.default.trim();
  const type = parsePortableType(sourceEngine, column.type);
  const drop = { clause: "", dropped: true };
  if (!type || d.includes("\\") || d.includes("\0")) return drop;
  const mysql = targetEngine === "mysql";
  switch (type.kind) {
    case "boolean": {
      const v = (d.length >= 2 && d.startsWith("'") && d.endsWith("'") ? d.slice(1, -1) : d).toLowerCase();
      if (["1", "t", "true", "b'1'"].includes(v)) return { clause: mysql ? " DEFAULT 1" : " DEFAULT true", dropped: false };
      if (["0", "f", "false", "b'0'"].includes(v)) return { clause: mysql ? " DEFAULT 0" : " DEFAULT false", dropped: false };
      return drop;
    }
    case "integer":
    case "decimal":
    case "float":
      return PLAIN_NUMBER.test(d) ? { clause: ` DEFAULT ${d}`, dropped: false } : drop;
    case "date":
    case "timestamp":
    case "time": {
      if (!/^(current_timestamp(\(\d\))?|now\(\))$/i.test(d)) return drop;
      const n = type.kind === "date" ? 0 : type.fractional;
      return { clause: ` DEFAULT ${mysql && n > 0 ? `CURRENT_TIMESTAMP(${n})` : "CURRENT_TIMESTAMP"}`, dropped: false };
    }
    default:
      return drop;
  }
}

interface Notes {
  unsupported: string[];
  lossy: string[];
}
const add = (list: string[], item: string) => {
  if (!list.includes(item)) list.push(item);
};

export function translateColumnDefinition(
  sourceEngine: DbEngine,
  targetEngine: DbEngine,
  column: SnapshotColumn,
  isIdentity: boolean,
  table: string,
  notes: Notes,
): string | null {
  const at = `${table}.${column.name}`;
  if (column.generationExpression !== null) {
    add(notes.unsupported, `${at}: generated/computed column cannot be translated cross-engine; define it manually.`);
    return null;
  }
  const m = translateColumnType(sourceEngine, targetEngine, column.type);
  if (m.unsupported) {
    add(notes.unsupported, `${at}: ${m.notes.join(" ")}`);
    return null;
  }
  for (const n of m.notes) add(notes.lossy, `${at}: ${n}`);
  let definition = `${quoteIdentifier(targetEngine, column.name)} ${m.sql}`;
  if (isIdentity) {
    if (m.target?.kind === "integer") {
      definition += targetEngine === "postgres" ? " GENERATED BY DEFAULT AS IDENTITY" : " NOT NULL AUTO_INCREMENT";
      add(notes.lossy, `${at}: auto-increment/identity translated; the target sequence is NOT pre-advanced past the copied values — reset it after loading.`);
    } else {
      definition += " NOT NULL";
      add(
        notes.lossy,
        `${at}: source is auto-increment but target type ${m.sql} cannot host an identity/auto-increment column; emitted as a plain NOT NULL column (copied values preserved; no generator — add one manually if needed).`,
      );
    }
    return definition;
  }
  const d = translateDefault(sourceEngine, targetEngine, column);
  if (d.dropped) add(notes.lossy, `${at}: source default was dropped (not portable); set it manually if future inserts need it.`);
  if (!column.nullable) definition += " NOT NULL";
  return definition + d.clause;
}

const validNames = (names: string[]) => names.every((n) => isText(n) && n !== "" && !n.includes("\0")) && new Set(names).size === names.length;

export function translateSchemaCrossEngine(snapshot: SchemaSnapshot, targetEngine: DbEngine, targetDatabase?: string): CrossSchemaTranslation {
  const only = (text: string): CrossSchemaTranslation => ({ statements: [], unsupported: [text], lossy: [] });
  if (!snapshot || snapshot.version !== 1 || (targetEngine !== "postgres" && targetEngine !== "mysql"))
    return only("Invalid snapshot or unsupported target engine; no DDL generated.");
  const sourceEngine = snapshot.engine;
  if (sourceEngine === targetEngine) return only("Source and target share an engine; use the same-engine migrate path, not cross-engine translation.");
  if (
    !validNames(snapshot.schemas.map((s) => s.name)) ||
    snapshot.schemas.some((s) => !validNames(s.tables.map((t) => t.name)) || s.tables.some((t) => !validNames(t.columns.map((c) => c.name))))
  )
    return only("Duplicate/empty/NUL identifiers in snapshot; no DDL generated.");
  const out: CrossSchemaTranslation = { statements: [], unsupported: [], lossy: [] };
  const q = (name: string) => quoteIdentifier(targetEngine, name);
  const limit = BYTE_LIMITS[targetEngine]!;
  const entries = snapshot.schemas.flatMap((s) => s.tables.map((table) => ({ schema: s.name, table, name: `${s.name}.${table.name}` })));
  const destinations = new Map<string, CrossDestination>();
  const counts = new Map<string, number>();
  for (const e of entries) {
    try {
      const d = crossEngineDestination({ schema: e.schema, table: e.table.name }, targetEngine, targetDatabase);
      destinations.set(e.name, d);
      const key = destinationName(targetEngine, d);
      counts.set(key, (counts.get(key) ?? 0) + 1);
    } catch (err) {
      add(out.unsupported, `${e.name}: ${errorText(err)}`);
    }
  }
  for (const { table, name } of entries) {
    const d = destinations.get(name);
    if (!d) continue;
    const object = destinationName(targetEngine, d);
    if ((counts.get(object) ?? 0) > 1) {
      add(out.unsupported, `${name}: multiple source tables map to ${object}; resolve the name collision manually.`);
      continue;
    }
    if (!table.columns.length) {
      add(out.unsupported, `${name}: table has no columns; skipped.`);
      continue;
    }
    if (table.primaryKey === null) {
      add(out.unsupported, `${name}: primary key metadata unavailable; table skipped to avoid an unkeyed load.`);
      continue;
    }
    if (table.primaryKey.length > 1) {
      add(out.unsupported, `${name}: multiple primary keys reported; skipped.`);
      continue;
    }
    const notes: Notes = { unsupported: [], lossy: [] };
    if (!table.primaryKey.length)
      add(notes.lossy, `${name}: source table has no primary key; the target is created UNKEYED (row identity is not reproduced — add a key manually if needed).`);
    const tooLong = [d.schema, d.table, ...table.columns.map((c) => c.name)].find((n) => utf8Length(n) > limit);
    if (tooLong !== undefined) {
      add(
        out.unsupported,
        `${name}: identifier ${JSON.stringify(tooLong)} exceeds the ${ENGINE_LABELS[targetEngine]} ${limit}-byte limit and would be truncated (breaking the copy's table lookup); shorten it before migrating.`,
      );
      continue;
    }
    const identity = identityColumnOf(sourceEngine, table);
    const defs = table.columns.map((c) => translateColumnDefinition(sourceEngine, targetEngine, c, c.name === identity, name, notes));
    for (const u of notes.unsupported) add(out.unsupported, u);
    if (defs.some((x) => x === null)) {
      add(out.unsupported, `${name}: CREATE TABLE omitted until every column is translatable.`);
      continue;
    }
    const constraints: string[] = [];
    if (targetEngine === "postgres")
      for (const c of table.columns) {
        const p = parsePortableType(sourceEngine, c.type);
        if (sourceEngine === "mysql" && p?.kind === "enum") constraints.push(`CHECK (${q(c.name)} IN (${p.values.map(sqlStringLiteral).join(", ")}))`);
      }
    const pk = table.primaryKey[0];
    if (pk) {
      const missing = pk.columns.some((k) => !table.columns.some((c) => c.name === k));
      if (missing) {
        add(out.unsupported, `${name}: primary key references an unknown column; skipped.`);
        continue;
      }
      const lobKey = targetEngine === "mysql" ? pk.columns.find((k) => {
        const t = translateColumnType(sourceEngine, targetEngine, table.columns.find((c) => c.name === k)!.type).target;
        return (t?.kind === "string" || t?.kind === "binary") && t.lob;
      }) : undefined;
      if (lobKey !== undefined) {
        add(out.unsupported, `${name}: primary key column ${JSON.stringify(lobKey)} maps to a MySQL TEXT/BLOB type, which cannot be a key without a prefix length; table skipped.`);
        continue;
      }
      constraints.push(`PRIMARY KEY (${pk.columns.map(q).join(", ")})`);
    }
    for (const l of notes.lossy) add(out.lossy, l);
    if (table.foreignKeys?.length)
      add(out.lossy, `${name}: ${table.foreignKeys.length} foreign key(s) are NOT translated cross-engine; add them manually after the data load.`);
    if (table.indexes?.length) add(out.lossy, `${name}: secondary indexes are NOT translated cross-engine; add them manually after the data load.`);
    out.statements.push({
      sql: `CREATE TABLE ${object} (\n${[...(defs as string[]), ...constraints].map((l) => `  ${l}`).join(",\n")}\n);`,
      kind: "create-table",
      object,
      destructive: false,
    });
  }
  return out;
}

// ---- the event-trigger gate ----------------------------------------------------------------

export async function listEnabledEventTriggers(targetId: string, deps: CopyDeps = {}): Promise<string[]> {
  const { target } = loadCopyConnections(targetId, targetId, deps);
  if (target.engine !== "postgres") return [];
  const session = await openKeptAliveCopySession(target, true, false, false, deps);
  try {
    const r = await metadataRequest(session, "SELECT evtname FROM pg_catalog.pg_event_trigger WHERE evtenabled <> %s ORDER BY 1", ["D"]);
    return r.rows.map((row) => row[0]).filter((n): n is string => isText(n) && n !== "");
  } finally {
    await session.close().catch(() => false);
  }
}

export function gateOnEventTriggers(
  translation: CrossSchemaTranslation,
  triggers: readonly string[],
  couldNotCheck: boolean,
): { statements: CrossSchemaTranslation["statements"]; unsupported: string[] } {
  const shown = [...translation.lossy.map((l) => `LOSSY (still applied): ${l}`), ...translation.unsupported];
  if (couldNotCheck) return { statements: [], unsupported: [TRIGGERS_UNCHECKED, ...shown] };
  if (triggers.length)
    return {
      statements: [],
      unsupported: [
        `Target has ${triggers.length} enabled DDL event trigger(s) (${triggers.join(", ")}); cross-engine schema creation is REFUSED because a CREATE TABLE would execute them.`,
        ...shown,
      ],
    };
  return { statements: translation.statements, unsupported: shown };
}

// ---- ownership -------------------------------------------------------------------------------

export interface CrossCreation {
  endpoint: string;
  serverIdentity: string;
  marker: string;
  destination: CrossDestination;
  sql: string;
  state: "pending" | "uncertain" | "complete";
}

export function connectionEndpointKey(c: DbConnection): string {
  const location = c.location as { kind?: string; hostId?: string } | undefined;
  return JSON.stringify([
    c.engine,
    location?.kind ?? "unknown",
    location?.kind === "ssh" ? (location.hostId ?? "") : "",
    c.host ?? "",
    c.port ?? "",
    c.database ?? "",
    c.filePath ?? "",
  ]);
}

export const creationOwnershipKey = (endpoint: string, serverIdentity: string, destination: string) =>
  JSON.stringify([endpoint, serverIdentity, destination]);

export function isSupportedCrossPair(source: DbEngine, target: DbEngine): boolean {
  return source !== target && ["postgres", "mysql", "sqlite"].includes(source) && (target === "postgres" || target === "mysql");
}

export function assertCrossIdentities(source: unknown, target: unknown, sourceEngine: DbEngine, targetEngine: DbEngine): void {
  if (!isText(source) || !isText(target) || source === "" || target === "")
    throw new Error("Source or target identity could not be verified; cross-engine copy refused.");
  if (sourceEngine === targetEngine) throw new Error("Cross-engine copy requires DIFFERENT engines; use the same-engine path.");
  if (source === target) throw new Error("Source and target resolve to the same database; copy refused.");
}

async function identityOf(session: CopySession): Promise<string> {
  const v = await session.request({ op: "identity" });
  if (!isText(v) || v === "") throw new Error("Target server identity could not be verified.");
  return v;
}

export async function recordCrossCreation(target: DbConnection, sql: string, destination: CrossDestination, deps: CopyDeps = {}): Promise<CrossCreation> {
  let identity: string;
  const session = await openKeptAliveCopySession(target, true, false, false, deps).catch(() => {
    throw new Error("Target server identity could not be verified.");
  });
  try {
    identity = await identityOf(session).catch(() => {
      throw new Error("Target server identity could not be verified.");
    });
  } finally {
    await session.close().catch(() => false);
  }
  return {
    endpoint: connectionEndpointKey(target),
    serverIdentity: identity,
    marker: `pelko-migrate:${crypto.randomUUID()}`,
    destination: { ...destination },
    sql,
    state: "pending",
  };
}

export function creationDdlWithMarker(target: DbConnection, record: CrossCreation): string {
  const table = destinationName(target.engine, record.destination);
  const marker = sqlStringLiteral(record.marker);
  if (target.engine === "postgres") return ["BEGIN;", record.sql, `COMMENT ON TABLE ${table} IS ${marker};`, "COMMIT;"].join("\n");
  if (target.engine === "mysql") return `${record.sql.replace(/\s+$/, "").replace(/;$/, "")} COMMENT=${marker};`;
  throw new Error("Unsupported cross-engine target.");
}

export async function verifyCrossCreation(session: CopySession, target: DbConnection, record: CrossCreation): Promise<void> {
  const current = await session.request({ op: "identity" });
  if (record.state !== "pending" || record.endpoint !== connectionEndpointKey(target) || record.serverIdentity !== current)
    throw new Error(OWNERSHIP_MISMATCH);
  const engine = target.engine;
  const table = destinationName(engine, record.destination);
  let rows: (string | null)[][];
  if (engine === "postgres") {
    rows = (
      await metadataRequest(
        session,
        "SELECT pg_catalog.obj_description(pg_catalog.to_regclass(%s), 'pg_class'), pg_catalog.to_regclass(%s)::text",
        [table, table],
      )
    ).rows;
    if (!rows.length || rows[0][1] === null) throw new FreshTargetMissingError();
  } else {
    rows = (
      await metadataRequest(session, "SELECT TABLE_COMMENT FROM information_schema.tables WHERE TABLE_SCHEMA=? AND TABLE_NAME=?", [
        record.destination.schema,
        record.destination.table,
      ])
    ).rows;
    if (!rows.length) throw new FreshTargetMissingError();
  }
  if (rows.length !== 1 || rows[0][0] !== record.marker) throw new Error(MARKER_CHANGED);
  const probe = bindLiterals(engine, `SELECT 1 FROM ${table} LIMIT 1`);
  if ((await metadataRequest(session, probe.sql, probe.params)).rows.length) throw new Error(NOT_EMPTY);
}

// A session started before it is needed: `use` waits for it, runs one step
// on it and closes it, as a session opened for that step alone would be;
// `close` closes it when it was never used, also once it finished opening
// after the table had failed.
class EarlySession {
  private readonly opening: Promise<CopySession>;
  private used = false;

  constructor(open: () => Promise<CopySession>) {
    this.opening = open();
    // Its failure is reported by `use`, or not at all when the table
    // failed before that.
    this.opening.catch(() => {});
  }

  async use<T>(step: (session: CopySession) => Promise<T>): Promise<T> {
    this.used = true;
    const session = await this.opening;
    try {
      return await step(session);
    } finally {
      await session.close().catch(() => false);
    }
  }

  async close(): Promise<void> {
    if (this.used) return;
    this.used = true;
    const session = await this.opening.catch(() => null);
    await session?.close().catch(() => false);
  }
}

export async function verifyCreationOwnership(target: DbConnection, record: CrossCreation, deps: CopyDeps = {}): Promise<void> {
  const session = await openKeptAliveCopySession(target, true, false, false, deps);
  try {
    await verifyCrossCreation(session, target, record);
  } finally {
    await session.close().catch(() => false);
  }
}

export function freshTargetKeys(
  target: DbConnection,
  statements: readonly { kind: string; object: string; status: string }[],
  serverIdentity: string,
): string[] {
  const endpoint = connectionEndpointKey(target);
  return statements.filter((s) => s.kind === "create-table" && s.status === "ok").map((s) => creationOwnershipKey(endpoint, serverIdentity, s.object));
}

export interface CreationStepResult {
  object: string;
  status: "ok" | "skipped" | "failed";
  error?: string;
}

// The migrate dialog's schema step of a real cross-engine apply: each
// CREATE TABLE run (through the dialog's DDL callback) with its marker and
// verified, or a table this run created earlier reused once verified again.
export async function runCrossCreations(args: {
  target: DbConnection;
  statements: readonly { sql: string; kind: string; object: string }[];
  plan: CopyPlan;
  creations: Map<string, CrossCreation>;
  applyDdl(sql: string): Promise<void>;
  signal?: AbortSignal;
  deps?: CopyDeps;
}): Promise<{ results: CreationStepResult[]; freshTargets: string[] }> {
  const { target, creations, deps = {} } = args;
  const results: CreationStepResult[] = [];
  const fresh: string[] = [];
  for (const st of args.statements) {
    const object = st.object;
    const result = await (async (): Promise<CreationStepResult> => {
      let record = creations.get(object);
      if (record && record.sql !== st.sql) return { object, status: "failed", error: "Schema changed since this run created the table; refusing to resume it." };
      if (record?.state === "complete") return { object, status: "skipped", error: "Already copied by this migration." };
      if (record?.state === "uncertain") return { object, status: "skipped", error: "Commit outcome unknown; inspect target before retrying." };
      if (record) {
        try {
          await verifyCreationOwnership(target, record, deps);
          return { object, status: "ok" };
        } catch (e) {
          if (!(e instanceof FreshTargetMissingError)) return { object, status: "failed", error: errorText(e) };
          // The old marker's proof went with the dropped table: a new one.
          record = undefined;
        }
      }
      if (!record) {
        const planned = args.plan.objects.find((o) => {
          try {
            return destinationName(target.engine, crossEngineDestination(o, target.engine, target.database)) === object;
          } catch {
            return false;
          }
        });
        if (!planned) return { object, status: "failed", error: "CREATE has no selected data destination; refusing untracked creation." };
        try {
          record = await recordCrossCreation(target, st.sql, crossEngineDestination(planned, target.engine, target.database), deps);
        } catch (e) {
          return { object, status: "failed", error: errorText(e) };
        }
        creations.set(object, record);
      }
      if (args.signal?.aborted) return { object, status: "skipped", error: COPY_CANCELLED };
      try {
        await args.applyDdl(creationDdlWithMarker(target, record));
        await verifyCreationOwnership(target, record, deps);
        return { object, status: "ok" };
      } catch (e) {
        return { object, status: "failed", error: errorText(e) };
      }
    })();
    results.push(result);
    const record = creations.get(object);
    if (result.status === "ok" && record) fresh.push(creationOwnershipKey(record.endpoint, record.serverIdentity, object));
  }
  return { results, freshTargets: fresh };
}

// ---- column contract, planning, copy ----------------------------------------------------------

const MYSQL_MARKER_WORDS = /default_generated|auto_increment|on update current_timestamp(\(\d*\))?/gi;

export function planCrossCopyColumns(
  source: SnapshotTable,
  target: SnapshotTable,
  sourceEngine: DbEngine,
  targetEngine: DbEngine,
): { columns: string[]; transforms: ValueTransform[] } {
  if (!source.columns.length) throw new Error("Source columns are unavailable.");
  const columns: string[] = [];
  const transforms: ValueTransform[] = [];
  for (const c of source.columns) {
    const marker = sourceEngine === "mysql" ? c.generation.replace(MYSQL_MARKER_WORDS, "").trim() : ["", "a", "d"].includes(c.generation.toLowerCase()) ? "" : c.generation;
    if (marker !== "" || c.generationExpression !== null) throw new Error(`Generated column ${c.name} is unsupported; no data was copied.`);
    const t = target.columns.find((x) => x.name === c.name);
    if (!t) throw new Error(`Target is missing source column ${c.name}; no data was copied.`);
    const m = translateColumnType(sourceEngine, targetEngine, c.type);
    if (m.unsupported || !m.target) throw new Error(`Column ${c.name} (${c.type}) has no safe ${ENGINE_LABELS[targetEngine]} type: ${m.notes.join(" ")}`);
    const existing = parsePortableType(targetEngine, t.type);
    if (!existing || !typeCanHold(m.target, existing))
      throw new Error(`Target column ${c.name} is ${t.type}, which cannot hold the mapped ${m.sql} for source ${c.type}; copy refused.`);
    columns.push(c.name);
    transforms.push(m.transform);
  }
  for (const t of target.columns) {
    if (source.columns.some((c) => c.name === t.name) || targetColumnMayBeOmitted(targetEngine, t)) continue;
    if (t.default === null) throw new Error(`Required target column ${t.name} has no source value and no default.`);
    throw new Error(`Target column ${t.name} has a non-constant/executable default and is not written; refusing (its default would run on insert).`);
  }
  return { columns, transforms };
}

async function closeAll(...sessions: (CopySession | null)[]) {
  for (const s of sessions) if (s) await s.close().catch(() => false);
}

export async function planCrossCopy(source: DbConnection, target: DbConnection, scope: CopyScope, deps: CopyDeps = {}): Promise<CopyPlan> {
  if (!isSupportedCrossPair(source.engine, target.engine)) throw new Error(`Unsupported cross-engine pair: ${source.engine} -> ${target.engine}.`);
  let src: CopySession | null = null;
  let dst: CopySession | null = null;
  try {
    src = await openKeptAliveCopySession(source, true, false, false, deps);
    dst = await openKeptAliveCopySession(target, true, false, true, deps);
    assertCrossIdentities(await src.request({ op: "identity" }), await dst.request({ op: "identity" }), source.engine, target.engine);
    const snapshot = await captureViaCopyWorker(src, source);
    const plan = await estimateRows(src, source.engine, planCopyScope(snapshot, scope));
    return { ...plan, warnings: [...new Set([...plan.warnings, ...CROSS_COPY_WARNINGS])] };
  } finally {
    await closeAll(dst, src);
  }
}

export type CrossCopyOptions = CopyOptions;

export async function executeCrossCopy(
  source: DbConnection,
  target: DbConnection,
  plan: CopyPlan,
  mode: "append" | "replace",
  options: CrossCopyOptions,
  deps: CopyDeps = {},
): Promise<CopyResult[]> {
  if (!isSupportedCrossPair(source.engine, target.engine)) throw new Error(`Unsupported cross-engine pair: ${source.engine} -> ${target.engine}.`);
  checkCopyRequest(plan, mode, options);
  if (mode === "replace" && target.engine === "mysql")
    throw new Error("Replace is unsupported for a MySQL target: TRUNCATE implicitly commits; atomic rollback is impossible.");
  const names = plan.objects.map((o) => qualifiedCopyName(source.engine, o));
  if (new Set(names).size !== names.length) throw new Error("Duplicate tables in copy plan.");
  const fresh = new Set(options.crossFreshTargets ?? []);
  const creations = options.crossCreations ?? new Map<string, CrossCreation>();
  const endpoint = connectionEndpointKey(target);
  const destinations = plan.objects.map((o) => {
    try {
      return destinationName(target.engine, crossEngineDestination(o, target.engine, target.database));
    } catch {
      return null;
    }
  });
  const counts = new Map<string, number>();
  for (const d of destinations) if (d) counts.set(d, (counts.get(d) ?? 0) + 1);
  const { signal, onProgress } = options;
  const results: CopyResult[] = [];
  for (const [i, planned] of plan.objects.entries()) {
    const object = names[i];
    const destination = destinations[i];
    if (signal?.aborted) {
      results.push({ object, status: "skipped", rowsCopied: 0, error: COPY_CANCELLED });
      continue;
    }
    if (!destination || counts.get(destination)! > 1) {
      results.push({ object, status: "failed", rowsCopied: 0, error: NAME_COLLISION });
      continue;
    }
    const record = creations.get(destination);
    if (!options.dryRun) {
      if (record?.state === "complete" && record.endpoint === endpoint) {
        results.push({ object, status: "skipped", rowsCopied: 0, error: ALREADY_COPIED });
        continue;
      }
      if (!record || !fresh.has(creationOwnershipKey(record.endpoint, record.serverIdentity, destination))) {
        results.push({ object, status: "failed", rowsCopied: 0, error: FRESH_TARGET_ONLY });
        continue;
      }
    }
    const dest = crossEngineDestination(planned, target.engine, target.database);
    results.push(
      await runTable(
        object,
        async (run, hold) => {
          // The ownership proof has a session of its own. Into MySQL its
          // worker starts with the table's two, since starting Python with
          // its driver is most of what a session costs; it is used only
          // after validation, and its transaction reads the table first in
          // the proof itself, so the proof sees the table as it is then. A
          // PostgreSQL session's snapshot is taken as it opens, so there
          // the proof's session opens only for the proof.
          const proof =
            options.dryRun || target.engine !== "mysql" ? null : new EarlySession(() => openKeptAliveCopySession(target, true, false, false, deps));
          try {
            const [src, dst] = await openCopyPair(
              run,
              hold,
              () => openKeptAliveCopySession(source, true, false, false, deps),
              () => openKeptAliveCopySession(target, true, !options.dryRun, true, deps),
            );
            const [sourceId, targetId] = await run.checked(() => inPair(() => src.request({ op: "identity" }), () => dst.request({ op: "identity" })));
            assertCrossIdentities(sourceId, targetId, source.engine, target.engine);
            if (!options.dryRun && !fresh.has(creationOwnershipKey(endpoint, targetId as string, destination)))
              throw new Error("Fresh target server identity changed; copy refused.");
            const [sourceSnap, targetSnap] = await run.checked(() =>
              inPair(() => captureViaCopyWorker(src, source, signal), () => captureViaCopyWorker(dst, target, signal)),
            );
            const sourceTable = findSnapshotTable(sourceSnap, planned);
            planCopyScope(sourceSnap, { kind: "table", schema: planned.schema, table: planned.table });
            let targetTable: SnapshotTable;
            try {
              targetTable = findSnapshotTable(targetSnap, dest);
            } catch (e) {
              if (options.dryRun) return { object, status: "skipped", rowsCopied: 0, error: TARGET_NOT_YET };
              throw e;
            }
            const { columns, transforms } = planCrossCopyColumns(sourceTable, targetTable, source.engine, target.engine);
            const batch = copyBatchSize(source.engine, planned, columns, options.batchRows);
            const plain = transforms.every((t) => t === "identity");
            const sourceObject = { schema: planned.schema, table: planned.table };
            const [sourceColumns, targetColumns] = await run.checked(() =>
              inPair(
                () => src.request({ op: "validate", object: sourceObject, mode: "read" }),
                () => dst.request({ op: "validate", object: dest, mode }),
              ),
            );
            assertValidationMatches(sourceColumns, sourceTable);
            assertValidationMatches(targetColumns, targetTable);
            if (options.dryRun) return { object, status: "skipped", rowsCopied: 0 };
            // The proof's session is closed before the write lock is asked
            // for: its read holds a lock of its own on the table.
            await run.checked(() => (proof ? proof.use((s) => verifyCrossCreation(s, target, record!)) : verifyCreationOwnership(target, record!, deps)));
            await run.checked(() =>
              inPair(
                () => src.request({ op: "startRead", object: sourceObject, columns }),
                () => dst.request({ op: "beginWrite", object: dest, columns, mode: "append", sourceIdentity: sourceId }),
              ),
            );
            const total = typeof planned.estRows === "number" && Number.isSafeInteger(planned.estRows) && planned.estRows >= 0 ? planned.estRows : null;
            const transform = plain ? null : (rows: unknown[][]) => transformBatch(rows as CopiedValue[][], transforms);
            const copied = await copyBatches(run, src, dst, object, columns, batch, [], transform, total, onProgress);
            record!.state = "uncertain";
            run.commitSent = true;
            await run.checked(() => dst.request({ op: "commit" }));
            record!.state = "complete";
            return { object, status: "ok", rowsCopied: copied };
          } finally {
            await proof?.close();
          }
        },
        signal,
      ),
    );
  }
  return results;
}

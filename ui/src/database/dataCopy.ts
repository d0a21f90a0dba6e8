// Copy planning and the same-engine data copy: one table, a schema or a
// whole database of a saved connection appended to, or replacing the rows
// of, existing tables of another connection of the same engine, through two
// copy workers per table (the source read-only). Source and target must be
// proven different by the servers' own identities, both schemas are read
// again before each table, and each table commits on its own.
import { DB_ENGINES, NULL_SENTINEL, quoteIdentifier, type DbConnection, type DbEngine } from "./client";
import { loadConnections } from "./connections";
import type { CopySession, CopySessionDeps } from "./copySession";
import type { CrossCreation } from "./crossMigrate";
import { captureSchemaSnapshot, currentDatabaseOnly, type SchemaSnapshot, type SnapshotTable } from "./schemaSnapshot";

export type CopyScope = { kind: "table"; schema?: string; table: string } | { kind: "schema"; schema: string } | { kind: "database" };

export interface CopyObject {
  schema: string;
  table: string;
  estRows: number | null;
}

export interface CopyPlan {
  objects: CopyObject[];
  totalEstRows: number | null;
  warnings: string[];
}

export interface CopyResult {
  object: string;
  status: "ok" | "skipped" | "failed";
  rowsCopied: number;
  error?: string;
}

export interface CopyProgress {
  object: string;
  copied: number;
  total: number | null;
}

export interface CopyOptions {
  dryRun: boolean;
  batchRows?: number;
  signal?: AbortSignal;
  onProgress?(progress: CopyProgress): void;
  // Cross-engine only: the ownership keys of the tables this run created,
  // and the dialog's creation records by qualified destination.
  crossFreshTargets?: Iterable<string>;
  crossCreations?: Map<string, CrossCreation>;
}

// Where the copy finds its connections and how it starts workers; tests
// hand their own.
export interface CopyDeps {
  connections?(): readonly DbConnection[];
  session?: CopySessionDeps;
  keepAliveMs?: number;
}

export const MAX_COPY_TABLES = 500;
export const MAX_COPY_COLUMNS = 2000;
export const MAX_BATCH_CELLS = 60000;
export const MAX_BATCH_ROWS = 10000;
export const KEEP_ALIVE_MS = 20000;

export const COPY_CANCELLED = "Copy cancelled.";
export const SAME_ENGINE_REQUIRED = "Copy requires the SAME database engine; cross-engine copy is out of scope.";
export const ALIASED_DATABASES = "Source and target must be different databases, not aliases of the same database.";
export const SAME_IDENTITY = "Source and target resolve to the same database, or identity could not be verified.";
export const SCHEMA_CHANGED = "Schema changed since capture; copy refused.";
export const COMMIT_UNKNOWN = "Commit outcome unknown; inspect target before retrying. ";
export const ROLLBACK_UNACKNOWLEDGED = " Rollback acknowledgement unavailable; connection is being closed.";
export const CLEANUP_UNACKNOWLEDGED = "Worker cleanup acknowledgement unavailable.";
export const BATCH_ROWS_INVALID = "batchRows must be an integer from 1 to 10000.";

export const COPY_WARNINGS = [
  "Only existing base tables are copied. Missing columns or unequal types fail the table before writing; no source column is discarded.",
  "Generated columns are unsupported. Identity/auto-increment values are preserved; PostgreSQL sequences are not advanced.",
  "Tables commit independently. Foreign-key order is not rearranged; dependency errors fail the affected table.",
  "Source rows use a read-only snapshot per table. Stop concurrent DDL. Target triggers and nontransactional tables are refused.",
];
const ENGINE_COPY_WARNINGS: Partial<Record<DbEngine, string>> = {
  mysql: "MySQL replace is refused: TRUNCATE implicitly commits and cannot be rolled back.",
  sqlite: "SQLite replace uses transactional DELETE (SQLite has no TRUNCATE).",
};

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const isText = (v: unknown): v is string => typeof v === "string";

// ---- pairs, names and scopes ------------------------------------------------------

const endpointOf = (c: DbConnection) => (c.engine === "sqlite" ? [c.filePath ?? ""] : [c.host ?? "", c.port ?? "", c.database ?? ""]);

export function assertSameEngineCopyPair(source: DbConnection, target: DbConnection): DbEngine {
  if (!DB_ENGINES.includes(source.engine) || source.engine !== target.engine) throw new Error(SAME_ENGINE_REQUIRED);
  if (
    source.id === target.id ||
    (JSON.stringify(source.location) === JSON.stringify(target.location) && JSON.stringify(endpointOf(source)) === JSON.stringify(endpointOf(target)))
  )
    throw new Error(ALIASED_DATABASES);
  return source.engine;
}

export function quoteCopyIdentifier(engine: DbEngine, name: unknown): string {
  if (!isText(name) || name === "" || name.includes("\0")) throw new Error("Invalid copy identifier.");
  if (engine === "mysql" && name.includes("%s")) throw new Error("MySQL identifiers containing %s are unsupported by the prepared driver.");
  return quoteIdentifier(engine, name);
}

export function qualifiedCopyName(engine: DbEngine, object: { schema?: string; table: string }): string {
  const table = quoteCopyIdentifier(engine, object.table);
  return object.schema === undefined ? table : `${quoteCopyIdentifier(engine, object.schema)}.${table}`;
}

export const TARGET_NOT_YET = "Target table does not exist yet; a real apply creates it in the schema step.";

export function findSnapshotTable(snapshot: SchemaSnapshot, object: { schema?: string; table: string }): SnapshotTable {
  const found = snapshot.schemas
    .filter((s) => object.schema === undefined || s.name === object.schema)
    .flatMap((s) => s.tables.filter((t) => t.name === object.table));
  if (found.length !== 1) throw new Error("Table is missing or ambiguous.");
  return found[0];
}

export function planCopyScope(snapshot: SchemaSnapshot, scope: CopyScope): CopyPlan {
  const kind = (scope as { kind?: unknown })?.kind;
  if (kind !== "table" && kind !== "schema" && kind !== "database") throw new Error("Invalid copy scope.");
  const engine = snapshot.engine;
  if (scope.kind === "schema" || (scope.kind === "table" && scope.schema !== undefined)) quoteCopyIdentifier(engine, scope.schema);
  if (scope.kind === "table") quoteCopyIdentifier(engine, scope.table);
  let objects: CopyObject[];
  if (scope.kind === "database") objects = snapshot.schemas.flatMap((s) => s.tables.map((t) => ({ schema: s.name, table: t.name, estRows: null })));
  else if (scope.kind === "schema") {
    const schema = snapshot.schemas.find((s) => s.name === scope.schema);
    if (!schema) throw new Error("Source schema does not exist.");
    objects = schema.tables.map((t) => ({ schema: schema.name, table: t.name, estRows: null }));
  } else {
    objects = snapshot.schemas
      .filter((s) => scope.schema === undefined || s.name === scope.schema)
      .flatMap((s) => s.tables.filter((t) => t.name === scope.table).map((t) => ({ schema: s.name, table: t.name, estRows: null })));
    if (objects.length !== 1) throw new Error("Source table is missing or ambiguous; specify its schema.");
  }
  const warnings = [...snapshot.warnings, ...COPY_WARNINGS];
  const engineWarning = ENGINE_COPY_WARNINGS[engine];
  if (engineWarning) warnings.push(engineWarning);
  return { objects, totalEstRows: objects.length ? null : 0, warnings };
}

// ---- column contract and batches ----------------------------------------------------

const ALLOWED_MARKERS = new Set(["", "a", "d", "auto_increment", "default_generated"]);
const markerOk = (generation: string) => ALLOWED_MARKERS.has(generation.toLowerCase());

export function matchCopyColumns(source: SnapshotTable, target: SnapshotTable): string[] {
  if (!source.columns.length) throw new Error("Source columns are unavailable.");
  for (const c of source.columns) {
    const t = target.columns.find((x) => x.name === c.name);
    if (!t) throw new Error(`Target is missing source column ${c.name}; no data was copied.`);
    if (t.type !== c.type) throw new Error(`Column type mismatch for ${c.name}: ${c.type} / ${t.type}.`);
    if (c.generationExpression !== null || t.generationExpression !== null || !markerOk(c.generation) || !markerOk(t.generation))
      throw new Error(`Generated column ${c.name} is unsupported; no data was copied.`);
  }
  for (const t of target.columns) {
    if (source.columns.some((c) => c.name === t.name)) continue;
    if (!t.nullable && t.default === null && t.generation === "") throw new Error(`Required target column ${t.name} has no source or default.`);
  }
  return source.columns.map((c) => c.name);
}

export function copyBatchSize(engine: DbEngine, object: { schema?: string; table: string }, columns: readonly string[], batchRows = 500): number {
  if (!Number.isInteger(batchRows) || batchRows < 1 || batchRows > MAX_BATCH_ROWS) throw new Error(BATCH_ROWS_INVALID);
  if (!columns.length || columns.length > MAX_COPY_COLUMNS)
    throw new Error(`${qualifiedCopyName(engine, object)} has ${columns.length ? "more than 2000" : "no"} columns; copy refused.`);
  return Math.min(batchRows, Math.max(1, Math.floor(MAX_BATCH_CELLS / columns.length)));
}

// The catalogue queries carry names as SQL literals; the worker takes only
// bound parameters.
export function bindLiterals(engine: DbEngine, sql: string): { sql: string; params: string[] } {
  const placeholder = engine === "postgres" ? "%s" : "?";
  const params: string[] = [];
  let out = "";
  let i = 0;
  while (i < sql.length) {
    const c = sql[i];
    if (c === "'") {
      let j = i + 1;
      let value = "";
      for (;;) {
        const q = sql.indexOf("'", j);
        if (q < 0) throw new Error("Malformed schema SQL.");
        if (sql[q + 1] === "'") {
          value += sql.slice(j, q + 1);
          j = q + 2;
          continue;
        }
        value += sql.slice(j, q);
        j = q + 1;
        break;
      }
      params.push(value);
      out += placeholder;
      i = j;
      continue;
    }
    if (c === '"' || c === "`") {
      const end = sql.indexOf(c, i + 1);
      const stop = end < 0 ? sql.length : end + 1;
      out += sql.slice(i, stop);
      i = stop;
      continue;
    }
    out += c === "%" && engine === "postgres" ? "%%" : c;
    i++;
  }
  return { sql: out, params };
}

// ---- sessions -------------------------------------------------------------------------

export function loadCopyConnections(sourceId: string, targetId: string, deps: CopyDeps = {}): { source: DbConnection; target: DbConnection } {
  const list = deps.connections ? deps.connections() : loadConnections(localStorage).list;
  const one = (id: string) => {
    const found = list.filter((c) => c.id === id);
    if (found.length !== 1) throw new Error(`Existing connection ${id} is missing or ambiguous.`);
    return structuredClone(found[0]);
  };
  return { source: one(sourceId), target: one(targetId) };
}

// A session that sends `identity` after 20 s without a request, so the
// worker's idle watchdog does not end it while the dialog waits.
export async function openKeptAliveCopySession(
  connection: DbConnection,
  readOnly: boolean,
  writableTarget: boolean,
  crossEngine = false,
  deps: CopyDeps = {},
): Promise<CopySession> {
  const { openCopySession } = await import("./copySession");
  const inner = await openCopySession(connection, readOnly, writableTarget, crossEngine, deps.session);
  const delay = deps.keepAliveMs ?? KEEP_ALIVE_MS;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let inflight: Promise<void> | null = null;
  let failure: unknown = null;
  let closed = false;
  const stop = () => {
    if (timer) clearTimeout(timer);
    timer = null;
  };
  const schedule = () => {
    stop();
    if (closed || failure) return;
    timer = setTimeout(() => {
      timer = null;
      inflight = inner.request({ op: "identity" }).then(
        () => {
          inflight = null;
          schedule();
        },
        (e) => {
          inflight = null;
          failure = e;
        },
      );
    }, delay);
  };
  schedule();
  return {
    async request(message) {
      stop();
      if (inflight) await inflight;
      if (failure) throw failure;
      try {
        return await inner.request(message);
      } finally {
        schedule();
      }
    },
    async close() {
      closed = true;
      stop();
      if (inflight) await inflight;
      return inner.close();
    },
  };
}

// The worker's {columns, rows} written back in the client's text format,
// so the snapshot's own listing parser reads it.
function asClientText(engine: DbEngine, table: { columns: string[]; rows: (string | null)[][] }): string {
  if (engine === "mysql") {
    const esc = (v: string) => v.replace(/[\\\0\t\n\r]/g, (c) => ({ "\\": "\\\\", "\0": "\\0", "\t": "\\t", "\n": "\\n", "\r": "\\r" })[c]!);
    return [table.columns.map(esc).join("\t"), ...table.rows.map((r) => r.map((v) => (v === null ? "\\N" : esc(v))).join("\t"))].join("\n");
  }
  const quote = (v: string) => `"${v.replace(/"/g, '""')}"`;
  return [table.columns.map(quote).join(","), ...table.rows.map((r) => r.map((v) => (v === null ? NULL_SENTINEL : quote(v))).join(","))].join("\n");
}

function readMetadata(value: unknown): { columns: string[]; rows: (string | null)[][] } {
  const v = value as { columns?: unknown; rows?: unknown } | null;
  if (
    !v ||
    !Array.isArray(v.columns) ||
    !v.columns.every(isText) ||
    !Array.isArray(v.rows) ||
    !v.rows.every((r) => Array.isArray(r) && r.length === (v.columns as string[]).length && r.every((c) => c === null || isText(c)))
  )
    throw new Error("Invalid metadata answer from the copy worker.");
  return v as { columns: string[]; rows: (string | null)[][] };
}

export function metadataRequest(session: CopySession, sql: string, params: unknown[]): Promise<{ columns: string[]; rows: (string | null)[][] }> {
  return session.request({ op: "metadata", sql, params }).then(readMetadata);
}

export function captureViaCopyWorker(
  session: CopySession,
  connection: DbConnection,
  signal?: AbortSignal,
  progress?: (text: string) => void,
): Promise<SchemaSnapshot> {
  const engine = connection.engine;
  const query = currentDatabaseOnly(engine, async (sql) => {
    const bound = bindLiterals(engine, sql);
    const table = await metadataRequest(session, bound.sql, bound.params);
    // An empty answer reads as the clients print it: nothing at all.
    const stdout = engine !== "postgres" && table.rows.length === 0 ? "" : asClientText(engine, table);
    return { stdout, truncated: false };
  });
  return captureSchemaSnapshot(engine, query, signal, progress);
}

export async function assertDistinctIdentities(a: CopySession, b: CopySession): Promise<{ source: string; target: string }> {
  let source: unknown;
  let target: unknown;
  try {
    source = await a.request({ op: "identity" });
    target = await b.request({ op: "identity" });
  } catch {
    throw new Error(SAME_IDENTITY);
  }
  if (!isText(source) || !isText(target) || source === "" || target === "" || source === target) throw new Error(SAME_IDENTITY);
  return { source, target };
}

// ---- planning ----------------------------------------------------------------------------

export async function estimateRows(session: CopySession, engine: DbEngine, plan: CopyPlan): Promise<CopyPlan> {
  const warnings = [...plan.warnings];
  const objects: CopyObject[] = [];
  for (const o of plan.objects) {
    let estRows: number | null = null;
    try {
      const v = await session.request({ op: "estimate", object: { schema: o.schema, table: o.table } });
      if (isText(v) && /^\d+$/.test(v) && Number.isSafeInteger(Number(v))) estRows = Number(v);
    } catch {
      estRows = null;
    }
    if (estRows === null) warnings.push(`${qualifiedCopyName(engine, o)}: row estimate unavailable.`);
    objects.push({ ...o, estRows });
  }
  let total: number | null = 0;
  for (const o of objects) total = total === null || o.estRows === null ? null : total + o.estRows;
  if (total !== null && !Number.isSafeInteger(total)) total = null;
  return { objects, totalEstRows: total, warnings };
}

async function closeBoth(target: CopySession | null, source: CopySession | null): Promise<boolean> {
  let ok = true;
  for (const s of [target, source]) if (s) ok = (await s.close().catch(() => false)) && ok;
  return ok;
}

export async function planDataCopy(sourceId: string, targetId: string, scope: CopyScope, deps: CopyDeps = {}): Promise<CopyPlan> {
  const { source, target } = loadCopyConnections(sourceId, targetId, deps);
  if (source.engine !== target.engine) return (await import("./crossMigrate")).planCrossCopy(source, target, scope, deps);
  const engine = assertSameEngineCopyPair(source, target);
  let src: CopySession | null = null;
  let dst: CopySession | null = null;
  try {
    src = await openKeptAliveCopySession(source, true, false, false, deps);
    dst = await openKeptAliveCopySession(target, true, false, false, deps);
    await assertDistinctIdentities(src, dst);
    const snapshot = await captureViaCopyWorker(src, source);
    return await estimateRows(src, engine, planCopyScope(snapshot, scope));
  } finally {
    await closeBoth(dst, src);
  }
}

// ---- the copy ------------------------------------------------------------------------------

export function checkCopyRequest(plan: CopyPlan, mode: unknown, options: CopyOptions): void {
  if (options.dryRun !== true && options.dryRun !== false) throw new Error("dryRun must be explicitly true or false.");
  if (mode !== "append" && mode !== "replace") throw new Error("Invalid copy mode.");
  if (options.batchRows !== undefined && (!Number.isInteger(options.batchRows) || options.batchRows < 1 || options.batchRows > MAX_BATCH_ROWS))
    throw new Error(BATCH_ROWS_INVALID);
  if (!plan || !Array.isArray(plan.objects) || plan.objects.length > MAX_COPY_TABLES) throw new Error("Invalid copy plan (maximum 500 tables).");
}

// Compares the worker's validation with the snapshot: the same columns by
// name and type, no more and no fewer.
export function assertValidationMatches(value: unknown, table: SnapshotTable): void {
  const cols = value as { name?: unknown; type?: unknown }[];
  if (!Array.isArray(cols) || cols.length !== table.columns.length) throw new Error(SCHEMA_CHANGED);
  for (const c of table.columns) if (!cols.some((w) => w?.name === c.name && w?.type === c.type.trim())) throw new Error(SCHEMA_CHANGED);
}

// Positions where a NULL would be replaced by a generated value.
async function nullGuards(
  engine: DbEngine,
  target: CopySession,
  table: SnapshotTable,
  columns: string[],
): Promise<{ at: number; column: string; description: string }[]> {
  const guards: { at: number; column: string; description: string }[] = [];
  if (engine === "sqlite") {
    const pk = table.primaryKey?.[0];
    const column = pk && pk.columns.length === 1 ? table.columns.find((c) => c.name === pk.columns[0]) : undefined;
    if (column && column.type.trim().toUpperCase() === "INTEGER") {
      const r = await metadataRequest(target, "SELECT count(*) FROM pragma_index_list(?) WHERE origin = 'pk'", [table.name]);
      if (r.rows[0]?.[0] === "0" && columns.includes(column.name))
        guards.push({ at: columns.indexOf(column.name), column: column.name, description: "a SQLite rowid-alias INTEGER primary key" });
    }
  }
  if (engine === "mysql")
    for (const c of table.columns)
      if (/auto_increment/i.test(c.generation) && columns.includes(c.name))
        guards.push({ at: columns.indexOf(c.name), column: c.name, description: "a MySQL AUTO_INCREMENT column" });
  return guards;
}

export function checkBatch(batch: unknown, size: number, width: number): unknown[][] {
  if (!Array.isArray(batch) || batch.length > size || !batch.every((r) => Array.isArray(r) && r.length === width))
    throw new Error("Malformed or oversized source batch.");
  return batch as unknown[][];
}

const safeTotal = (n: number | null) => (typeof n === "number" && Number.isSafeInteger(n) && n >= 0 ? n : null);

export interface TableRun {
  // Throws "Copy cancelled." once the signal is raised.
  checked<T>(p: () => Promise<T>): Promise<T>;
  commitSent: boolean;
}

// One table's run: requests checked against the signal before and after;
// on failure the unknown commit outcome, the rollback; always both workers
// closed, the target first.
export async function runTable(
  object: string,
  body: (run: TableRun, open: (s: CopySession, which: "source" | "target") => CopySession) => Promise<CopyResult>,
  signal: AbortSignal | undefined,
): Promise<CopyResult> {
  let source: CopySession | null = null;
  let target: CopySession | null = null;
  const run: TableRun = {
    commitSent: false,
    async checked<T>(p: () => Promise<T>): Promise<T> {
      if (signal?.aborted) throw new Error(COPY_CANCELLED);
      const v = await p();
      if (signal?.aborted) throw new Error(COPY_CANCELLED);
      return v;
    },
  };
  let result: CopyResult;
  try {
    result = await body(run, (s, which) => (which === "source" ? (source = s) : (target = s)));
  } catch (e) {
    let message = errorText(e);
    if (run.commitSent) message = COMMIT_UNKNOWN + message;
    if (target) {
      try {
        await (target as CopySession).request({ op: "rollback" });
      } catch (r) {
        // The same error back means the target worker itself failed the
        // request, and it rolls back before it ends.
        if (r !== e) message += ROLLBACK_UNACKNOWLEDGED;
      }
    }
    result = { object, status: "failed", rowsCopied: 0, error: message };
  }
  if (!(await closeBoth(target, source))) result.error = result.error ? `${result.error} ${CLEANUP_UNACKNOWLEDGED}` : CLEANUP_UNACKNOWLEDGED;
  return result;
}

// Two steps on the two sessions at once (each session still takes one
// request at a time): both are waited for, and a failure of the source's
// is reported before the target's, as when they ran in turn.
export async function inPair<A, B>(source: () => Promise<A>, target: () => Promise<B>): Promise<[A, B]> {
  const [a, b] = await Promise.allSettled([source(), target()]);
  if (a.status === "rejected") throw a.reason;
  if (b.status === "rejected") throw b.reason;
  return [a.value, b.value];
}

// Both workers of a table start at once: starting Python with its driver
// and connecting is most of what opening one costs. Each session is held
// for closing as soon as it is open, also when the other failed or the
// copy was cancelled meanwhile.
export async function openCopyPair(
  run: TableRun,
  hold: (s: CopySession, which: "source" | "target") => CopySession,
  source: () => Promise<CopySession>,
  target: () => Promise<CopySession>,
): Promise<[CopySession, CopySession]> {
  await run.checked(async () => undefined);
  const [a, b] = await Promise.allSettled([source(), target()]);
  if (a.status === "fulfilled") hold(a.value, "source");
  if (b.status === "fulfilled") hold(b.value, "target");
  if (a.status === "rejected") throw a.reason;
  if (b.status === "rejected") throw b.reason;
  return run.checked(async () => [a.value, b.value]);
}

export async function executeDataCopy(
  sourceId: string,
  targetId: string,
  plan: CopyPlan,
  mode: "append" | "replace",
  options: CopyOptions,
  deps: CopyDeps = {},
): Promise<CopyResult[]> {
  const { source, target } = loadCopyConnections(sourceId, targetId, deps);
  if (source.engine !== target.engine) return (await import("./crossMigrate")).executeCrossCopy(source, target, plan, mode, options, deps);
  const engine = assertSameEngineCopyPair(source, target);
  checkCopyRequest(plan, mode, options);
  const names = plan.objects.map((o) => qualifiedCopyName(engine, o));
  if (new Set(names).size !== names.length) throw new Error("Duplicate tables in copy plan.");
  const { signal, onProgress } = options;
  const results: CopyResult[] = [];
  for (const [i, planned] of plan.objects.entries()) {
    const object = names[i];
    if (signal?.aborted) {
      results.push({ object, status: "skipped", rowsCopied: 0, error: COPY_CANCELLED });
      continue;
    }
    results.push(
      await runTable(
        object,
        async (run, hold) => {
          const [src, dst] = await openCopyPair(
            run,
            hold,
            () => openKeptAliveCopySession(source, true, false, false, deps),
            () => openKeptAliveCopySession(target, true, !options.dryRun, false, deps),
          );
          const ids = await run.checked(() => assertDistinctIdentities(src, dst));
          const [sourceSnap, targetSnap] = await run.checked(() =>
            inPair(() => captureViaCopyWorker(src, source, signal), () => captureViaCopyWorker(dst, target, signal)),
          );
          const sourceTable = findSnapshotTable(sourceSnap, planned);
          planCopyScope(sourceSnap, { kind: "table", schema: planned.schema, table: planned.table });
          const destination = { schema: engine === "mysql" ? (target.database ?? "") : planned.schema, table: planned.table };
          let targetTable: SnapshotTable;
          try {
            targetTable = findSnapshotTable(targetSnap, destination);
          } catch (e) {
            // A table the schema step of a migration would create: its dry
            // run reports it as every other table, skipped.
            if (options.dryRun) return { object, status: "skipped", rowsCopied: 0, error: TARGET_NOT_YET };
            throw e;
          }
          const columns = matchCopyColumns(sourceTable, targetTable);
          const guards = await run.checked(() => nullGuards(engine, dst, targetTable, columns));
          const batch = copyBatchSize(engine, planned, columns, options.batchRows);
          const sourceObject = { schema: planned.schema, table: planned.table };
          assertValidationMatches(await run.checked(() => src.request({ op: "validate", object: sourceObject, mode: "read" })), sourceTable);
          assertValidationMatches(await run.checked(() => dst.request({ op: "validate", object: destination, mode })), targetTable);
          if (options.dryRun) return { object, status: "skipped", rowsCopied: 0 };
          await run.checked(() => src.request({ op: "startRead", object: sourceObject, columns }));
          await run.checked(() => dst.request({ op: "beginWrite", object: destination, columns, mode, sourceIdentity: ids.source }));
          const copied = await copyBatches(run, src, dst, object, columns, batch, guards, null, safeTotal(planned.estRows), onProgress);
          run.commitSent = true;
          await run.checked(() => dst.request({ op: "commit" }));
          return { object, status: "ok", rowsCopied: copied };
        },
        signal,
      ),
    );
  }
  return results;
}

// Fetch, check, (transform,) insert until the source is exhausted. The next
// batch is fetched, checked and transformed while the target inserts the
// one before it (each session still takes one request at a time): the
// page's reading and transforming then overlaps the target's writing. A
// failure is reported in the order of the steps taken in turn: the insert's
// before anything of the next batch, and no request is left outstanding on
// the source when one fails.
export async function copyBatches(
  run: TableRun,
  src: CopySession,
  dst: CopySession,
  object: string,
  columns: string[],
  batch: number,
  guards: { at: number; column: string; description: string }[],
  transform: ((rows: unknown[][]) => unknown[][]) | null,
  total: number | null,
  onProgress?: (p: CopyProgress) => void,
): Promise<number> {
  const prepare = async (): Promise<{ rows: unknown[][]; out: unknown[][] }> => {
    const rows = checkBatch(await run.checked(() => src.request({ op: "fetch", batchRows: batch })), batch, columns.length);
    if (!rows.length) return { rows, out: rows };
    for (const row of rows)
      for (const g of guards)
        if (row[g.at] === null)
          throw new Error(
            `Refusing to copy ${object}: "${g.column}" is ${g.description}, so a source NULL there would be silently replaced by a generated value. Clean the source or use a target column that preserves NULL.`,
          );
    return { rows, out: transform ? transform(rows) : rows };
  };
  let copied = 0;
  let next = prepare();
  for (;;) {
    const { rows, out } = await next;
    if (!rows.length) return copied;
    const inserted = run.checked(() => dst.request({ op: "insert", rows: out }));
    next = prepare();
    // Handled here so that a failure of the next batch while the insert is
    // still running is not taken for an unhandled one; it is thrown below.
    next.catch(() => undefined);
    let n: unknown;
    try {
      n = await inserted;
    } catch (e) {
      await next.catch(() => undefined);
      throw e;
    }
    if (n !== rows.length) {
      await next.catch(() => undefined);
      throw new Error("Inserted row count differs from source batch.");
    }
    copied += rows.length;
    try {
      onProgress?.({ object, copied, total });
    } catch {
      // A failing progress callback does not stop the copy.
    }
  }
}

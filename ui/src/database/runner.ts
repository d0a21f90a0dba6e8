// The one road of every SQL text the explorer sends: where the client runs
// (this machine, or a saved SSH host resolved with its credentials), the
// database password, the client's argv and environment, the run through
// the exec handle under an output cap, cancellation at every step, a
// timeline entry with the statement kind only, and a failed run read into a
// `ClientFailure`. The views get thin wrappers of it.
import type { HostRecord, Location } from "../bridge/backend";
import { runCommand, type CommandHandle } from "../bridge/exec";
import type { ExecOptions } from "../bridge/backend";
import { statementKind } from "../timeline/redact";
import { timeline } from "../timeline/store";
import type { TimelineOutcome } from "../timeline/model";
import {
  classifyClientFailure,
  clientArgv,
  clientEnv,
  failureText,
  guardedWriteEnv,
  mysqlNullWarnings,
  mysqlServerKind,
  parseMysqlBatch,
  queryOutputReader,
  readQueryOutput,
  readOnlyClientArgv,
  readOnlySessionEnv,
  SERVER_VERSION_QUERY,
  withWriteTimeouts,
  type ClientFailure,
  type DbConnection,
  type MysqlServerKind,
  type Cell,
} from "./client";
import { checkCompareQuery } from "./dataCompare";
import { assertMysqlDdlDatabase, assertWriteTarget } from "./migrate";
import { cleanupRehearsal, runRehearsal, type RehearsalPlan, type RehearsalResult, type RehearsalState, type StepRunner } from "./rehearsal";
import { resolveDbPassword } from "./connections";
import { captureSchemaSnapshot, currentDatabaseOnly, type SchemaSnapshot } from "./schemaSnapshot";

export const QUERY_OUTPUT_LIMIT = 16777216;
export const STDERR_LIMIT = 16384;
export const RUN_WORKING_FOLDER = "/";

export type RunOutcome = { stdout: string; truncated: boolean } | { failure: ClientFailure };

export const CANCELLED: RunOutcome = { failure: { kind: "transport", message: "Query cancelled." } };
export const HOST_UNAVAILABLE = "The saved SSH host for this connection is no longer available.";
export const VAULT_LOCKED = "Unlock the vault to reach this host.";
export const AUTH_REQUIRED = "Authentication is required to reach this host. Retry to prompt again.";
export const SCHEMA_LISTING_LIMIT = "Schema output exceeded the limit. The incomplete listing was discarded; retry with a narrower connection.";
export const REHEARSAL_HOST_UNAVAILABLE = "The saved SSH host is unavailable.";
export const REHEARSAL_AUTH_REQUIRED = "SSH authentication is required for rehearsal.";
export const SCHEMA_QUERY_TRUNCATED = "Schema output was truncated; the incomplete listing was discarded.";

export interface RunnerDeps {
  savedHosts(): readonly HostRecord[];
  sshBlocked(): boolean;
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  password?(c: DbConnection, strict: boolean): Promise<string | null>;
  run?(location: Location, argv: string[], options: ExecOptions, host?: HostRecord | null): CommandHandle;
  // Starts a timeline entry for a statement; the returned function ends it.
  timelineEntry?(sql: string): (outcome: TimelineOutcome) => void;
}

// The debugging timeline learns only the kind of statement, never its text.
export function sqlTimelineEntry(sql: string): (outcome: TimelineOutcome) => void {
  const token = timeline.begin();
  const kind = statementKind(sql);
  return (outcome) => void timeline.record(token, { tool: "sql", statementKind: kind }, outcome);
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const failure = (kind: "transport" | "connection", message: string): RunOutcome => ({ failure: { kind, message } });

// Resolves with the promise's value, or with `onAbort` once the signal aborts.
function untilAborted<T>(promise: Promise<T>, signal: AbortSignal, onAbort: T): Promise<T> {
  if (signal.aborted) return Promise.resolve(onAbort);
  return new Promise<T>((resolve, reject) => {
    const abort = () => resolve(onAbort);
    signal.addEventListener("abort", abort, { once: true });
    promise.then(
      (v) => (signal.removeEventListener("abort", abort), resolve(v)),
      (e) => (signal.removeEventListener("abort", abort), reject(e)),
    );
  });
}

// A run's standard output, joined into one text when it is first read: a
// caller that took the pieces as they came (a table reader) never needs
// the text of a large result at all.
function joinedOutput(pieces: string[], truncated: boolean): { stdout: string; truncated: boolean } {
  let text: string | null = null;
  return {
    get stdout(): string {
      if (text === null) {
        text = pieces.join("");
        pieces.length = 0;
      }
      return text;
    },
    truncated,
  };
}

export function createStatementRunner(deps: RunnerDeps) {
  const password = deps.password ?? ((c: DbConnection, strict: boolean) => resolveDbPassword(c, strict));
  const run = deps.run ?? runCommand;
  const timelineEntry = deps.timelineEntry ?? sqlTimelineEntry;

  // What the statements of one operation share (one signal: a schema
  // capture's hundreds of catalogue queries, say) is looked up once for it:
  // the saved password in the system keyring and the SSH profile. A failed
  // lookup is not kept, and a new operation looks up afresh.
  const perOperation = new WeakMap<AbortSignal, Map<string, Promise<unknown>>>();
  function once<T>(signal: AbortSignal, key: string, make: () => Promise<T>): Promise<T> {
    let known = perOperation.get(signal);
    if (!known) perOperation.set(signal, (known = new Map()));
    let value = known.get(key) as Promise<T> | undefined;
    if (!value) {
      const made = make();
      value = made;
      known.set(key, made);
      made.catch(() => known.delete(key));
    }
    return value;
  }

  // The SSH profile of the location, or the outcome that ends the run.
  async function reach(location: Location, signal: AbortSignal): Promise<{ host: HostRecord | null } | { outcome: RunOutcome }> {
    if (location.kind !== "ssh") return { host: null };
    if (!deps.savedHosts().some((h) => h.id === location.hostId)) return { outcome: failure("transport", HOST_UNAVAILABLE) };
    if (deps.sshBlocked()) return { outcome: failure("transport", VAULT_LOCKED) };
    let host: HostRecord | null | "aborted";
    try {
      const resolved = once(signal, `host:${JSON.stringify(location)}`, () => deps.resolveLocationHost(location));
      host = await untilAborted<HostRecord | null | "aborted">(resolved, signal, "aborted");
    } catch (e) {
      return { outcome: signal.aborted ? CANCELLED : failure("transport", `SSH authentication failed: ${errorText(e)}`) };
    }
    if (host === "aborted" || signal.aborted) return { outcome: CANCELLED };
    if (!host) return { outcome: failure("transport", AUTH_REQUIRED) };
    return { host };
  }

  async function runStatement(
    c: DbConnection,
    sql: string,
    signal: AbortSignal,
    extraEnv: Record<string, string> = {},
    readOnly = false,
    strictPassword = false,
    // Given each piece of standard output that is kept, as it arrives (a
    // table reader, say), in order.
    observe?: (text: string) => void,
  ): Promise<RunOutcome> {
    const finishEntry = timelineEntry(sql);
    const end = (outcome: RunOutcome, timelineOutcome?: TimelineOutcome): RunOutcome => {
      finishEntry(timelineOutcome ?? (outcome === CANCELLED ? "cancelled" : "failure"));
      return outcome;
    };
    if (signal.aborted) return end(CANCELLED);
    const reached = await reach(c.location, signal);
    if ("outcome" in reached) return end(reached.outcome);

    let pw: string | null;
    try {
      pw = await once(signal, `password:${strictPassword}:${c.id}`, () => password(c, strictPassword));
    } catch (e) {
      finishEntry(signal.aborted ? "cancelled" : "failure");
      throw e;
    }
    if (signal.aborted) return end(CANCELLED);

    let argv: string[];
    let env: Record<string, string>;
    try {
      argv = readOnly ? readOnlyClientArgv(c, sql) : clientArgv(c, sql);
      env = { ...clientEnv(c, pw), ...(readOnly ? readOnlySessionEnv(c.engine) : {}), ...extraEnv };
    } catch (e) {
      return end(failure("connection", errorText(e)));
    }

    const out: string[] = [];
    let outChars = 0;
    let err = "";
    let truncated = false;
    let handle: CommandHandle;
    try {
      handle = run(c.location, argv, { cwd: RUN_WORKING_FOLDER, env, text: true }, reached.host);
    } catch (e) {
      return end({ failure: classifyClientFailure(c.engine, { launchError: errorText(e) }) });
    }
    const cancel = () => handle.cancel();
    signal.addEventListener("abort", cancel, { once: true });
    handle.onStdoutText((text) => {
      if (truncated) return;
      if (outChars + text.length > QUERY_OUTPUT_LIMIT) {
        const kept = text.slice(0, QUERY_OUTPUT_LIMIT - outChars);
        out.push(kept);
        outChars = QUERY_OUTPUT_LIMIT;
        truncated = true;
        handle.cancel();
        observe?.(kept);
        return;
      }
      out.push(text);
      outChars += text.length;
      observe?.(text);
    });
    handle.onStderrText((text) => {
      if (err.length < STDERR_LIMIT) err += text.slice(0, STDERR_LIMIT - err.length);
    });
    try {
      const exit = await handle.onExit;
      const cancelled = signal.aborted || (exit.code === null && exit.signal !== null);
      const timelineOutcome: TimelineOutcome = cancelled ? "cancelled" : exit.code === 0 ? "success" : "failure";
      if (truncated) return end(joinedOutput(out, true), timelineOutcome);
      if (cancelled) return end(CANCELLED, timelineOutcome);
      if (exit.code !== 0) return end({ failure: classifyClientFailure(c.engine, { code: exit.code, stderr: err }) }, timelineOutcome);
      return end(joinedOutput(out, false), timelineOutcome);
    } catch (e) {
      return end({ failure: classifyClientFailure(c.engine, { launchError: errorText(e) }) }, signal.aborted ? "cancelled" : "failure");
    } finally {
      signal.removeEventListener("abort", cancel);
    }
  }

  // The schema tree's listing: read-only with the strict password; a cut
  // listing is never shown.
  async function runSchemaListing(c: DbConnection, sql: string, signal: AbortSignal): Promise<RunOutcome> {
    try {
      const outcome = await runStatement(c, sql, signal, {}, true, true);
      if ("stdout" in outcome && outcome.truncated) return { failure: { kind: "unknown", message: SCHEMA_LISTING_LIMIT } };
      return outcome;
    } catch (e) {
      return failure("transport", errorText(e));
    }
  }

  // The schema views' query: read-only with the strict password; throws
  // the failure's text.
  async function runSchemaQuery(c: DbConnection, sql: string, signal: AbortSignal): Promise<{ stdout: string; truncated: boolean }> {
    const outcome = await runStatement(c, sql, signal, {}, true, true);
    if ("failure" in outcome) throw new Error(failureText(outcome.failure));
    if (outcome.truncated) throw new Error(SCHEMA_QUERY_TRUNCATED);
    return outcome;
  }

  // Which MySQL-speaking server a connection reaches, asked once per
  // connection and place: MariaDB and MySQL name their statement time limit
  // differently.
  const serverKinds = new Map<string, Promise<MysqlServerKind>>();
  function mysqlServerOf(c: DbConnection, signal: AbortSignal): Promise<MysqlServerKind> {
    const key = JSON.stringify([c.id, c.location, c.host, c.port]);
    let known = serverKinds.get(key);
    if (!known) {
      known = runSchemaQuery(c, SERVER_VERSION_QUERY, signal).then((r) => {
        const version = parseMysqlBatch(r.stdout, { queryOutput: true }).rows[0]?.[0];
        return mysqlServerKind(version ?? "");
      });
      serverKinds.set(key, known);
      known.catch(() => serverKinds.delete(key));
    }
    return known;
  }

  // A schema change's SQL under the lock and statement time guards.
  async function guardedWriteSql(c: DbConnection, ddl: string, signal: AbortSignal): Promise<string> {
    const server = c.engine === "mysql" ? await mysqlServerOf(c, signal) : "mysql";
    return withWriteTimeouts(c.engine, ddl, server);
  }

  // The migration tools' snapshot: read-only runs, and for MySQL the
  // connection's own database only.
  function captureSnapshot(c: DbConnection, signal: AbortSignal, progress?: (text: string) => void): Promise<SchemaSnapshot> {
    const query = currentDatabaseOnly(c.engine, (sql) => runSchemaQuery(c, sql, signal));
    return captureSchemaSnapshot(c.engine, query, signal, progress);
  }

  // A migration's schema statement on its target, after the migration
  // tools' own refusals, under the lock and statement time guards.
  async function applyDdl(c: DbConnection, ddl: string, ids: { sourceId: string; targetId: string }, signal: AbortSignal): Promise<void> {
    assertWriteTarget(c, ids.targetId, ids.sourceId);
    assertMysqlDdlDatabase(c.engine, ddl, c.database);
    const sql = await guardedWriteSql(c, ddl, signal);
    const outcome = await runStatement(c, sql, signal, guardedWriteEnv(c.engine));
    if ("failure" in outcome) throw new Error(failureText(outcome.failure));
  }

  // One side of a data comparison: read-only, the comparison's own rule
  // first; a failure carries the connection's name.
  async function runCompareQuery(c: DbConnection, sql: string, signal: AbortSignal): Promise<CompareQueryResult> {
    const refused = checkCompareQuery(sql);
    if (refused) throw new Error(refused);
    const reader = queryOutputReader(c.engine, sql);
    const outcome = await runStatement(c, sql, signal, {}, true, false, reader ? (text) => reader.push(text) : undefined);
    if ("failure" in outcome) throw new Error(`${c.name}: ${failureText(outcome.failure)}`);
    let table;
    try {
      table = readQueryOutput(c.engine, outcome, sql, reader);
    } catch (e) {
      throw new Error(`${c.name}: ${errorText(e)}`);
    }
    return { columns: table.columns, rows: table.rows(), truncated: outcome.truncated, warnings: mysqlNullWarnings(c.engine, table) };
  }

  // The steps of a rehearsal on the plan's source location: the step's own
  // environment plus the password, output kept under the caps, and the
  // password never in a failure's text.
  async function makeRehearsalRunner(plan: RehearsalPlan): Promise<StepRunner> {
    const c = plan.source;
    let host: HostRecord | null = null;
    if (c.location.kind === "ssh") {
      const hostId = c.location.hostId;
      if (deps.sshBlocked()) throw new Error(VAULT_LOCKED);
      if (!deps.savedHosts().some((h) => h.id === hostId)) throw new Error(REHEARSAL_HOST_UNAVAILABLE);
      host = await deps.resolveLocationHost(c.location);
      if (!host) throw new Error(REHEARSAL_AUTH_REQUIRED);
    }
    const pw = (await password(c, false)) ?? "";
    const redact = (text: string) => (pw ? text.split(pw).join("[redacted]") : text);
    return async (step) => {
      let stdout = "";
      let truncated = false;
      let err = "";
      let handle: CommandHandle;
      try {
        handle = run(c.location, step.argv, { cwd: step.cwd, env: { ...step.env, PGPASSWORD: pw }, text: true }, host);
      } catch (e) {
        throw new Error(redact(errorText(e)));
      }
      handle.onStdoutText((text) => {
        if (stdout.length + text.length > QUERY_OUTPUT_LIMIT) {
          stdout += text.slice(0, QUERY_OUTPUT_LIMIT - stdout.length);
          truncated = true;
        } else stdout += text;
      });
      handle.onStderrText((text) => {
        if (err.length < STDERR_LIMIT) err += text.slice(0, STDERR_LIMIT - err.length);
      });
      let exit;
      try {
        exit = await handle.onExit;
      } catch (e) {
        throw new Error(redact(errorText(e)));
      }
      if (exit.code !== 0) throw new Error(redact(err.trim() || `Command exited with ${exit.signal ?? exit.code}.`));
      return { stdout, truncated };
    };
  }

  async function rehearse(plan: RehearsalPlan, onPhase?: (state: RehearsalState) => void): Promise<RehearsalResult> {
    return runRehearsal(plan, await makeRehearsalRunner(plan), onPhase);
  }

  async function cleanup(plan: RehearsalPlan): Promise<void> {
    return cleanupRehearsal(plan, await makeRehearsalRunner(plan));
  }

  return { runStatement, runSchemaListing, runSchemaQuery, guardedWriteSql, captureSnapshot, applyDdl, runCompareQuery, makeRehearsalRunner, rehearse, cleanup };
}

export interface CompareQueryResult {
  columns: string[];
  rows: Cell[][];
  truncated: boolean;
  warnings: string[];
}

export type StatementRunner = ReturnType<typeof createStatementRunner>;

// A PostgreSQL migration tried on a disposable clone before it touches the
// real database: the clone is made on the same server from the source as a
// template, the migration runs on the clone only, the clone's schema is
// captured before and after and diffed, and the clone is dropped and its
// absence checked. Every step is a psql run (or the user's reviewed command)
// handed to a step runner; nothing here runs a program itself.
import { clientArgv, assertSafePostgresDatabaseName, isAbsolutePathFor, parseCsvTable, quoteIdentifier, sqlStringLiteral, NULL_SENTINEL, type DbConnection } from "./client";
import { captureSchemaSnapshot, type SchemaSnapshot } from "./schemaSnapshot";
import { diffSchemaSnapshots, hasSchemaChanges, type SchemaDiff } from "./schemaDiff";
import type { Platform } from "../shell/platform";

export const REHEARSAL_STEPS = ["capture", "create", "verify", "apply", "diff", "drop"] as const;
export type RehearsalStepName = (typeof REHEARSAL_STEPS)[number];
export type RehearsalState = "idle" | RehearsalStepName | "succeeded" | "failed";

export type MigrationRequest = { kind: "sql"; sql: string } | { kind: "command"; argv: string[]; cwd: string; trusted: boolean };

export interface RehearsalCommand {
  argv: string[];
  cwd: string;
  env: Record<string, string>;
}

export interface RehearsalPlan {
  source: DbConnection;
  disposable: DbConnection;
  maintenance: DbConnection;
  migration: MigrationRequest;
  steps: readonly RehearsalStepName[];
  create: RehearsalCommand;
  apply: RehearsalCommand;
  drop: RehearsalCommand;
  absentSql: string;
  preflightSql: string;
  foreignObjectsSql: string;
  // The platform a local source's commands run on (folder rules).
  platform: Platform;
}

export type RehearsalCleanup = "not-needed" | "dropped" | "failed";

export interface RehearsalResult {
  database: string;
  state: "succeeded" | "failed";
  history: RehearsalState[];
  errors: string[];
  cleanup: RehearsalCleanup;
  cleanupError?: string;
  before?: SchemaSnapshot;
  after?: SchemaSnapshot;
  diff?: SchemaDiff;
}

export type StepRunner = (step: RehearsalCommand) => Promise<{ stdout: string; truncated: boolean }>;

export const DISPOSABLE_PREFIX = "pelko_rehearsal_";
const DISPOSABLE_NAME = /^pelko_rehearsal_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$/;
const V4_UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;

export const UUID_REQUIRED = "A random v4 UUID is required for a disposable database.";
export const BAD_DISPOSABLE = "Invalid disposable database name, or disposable equals source.";
export const POSTGRES_ONLY = "Migration rehearsal is available for PostgreSQL only.";
export const EXPLICIT_TARGET = "Rehearsal requires an explicit database, host, port and user.";
export const PASTE_FIRST = "Paste migration SQL first.";
export const PASTE_TOO_LONG = "Pasted SQL is limited to 64 KiB; use a migration command for larger files.";
export const DATABASE_LOCAL_ONLY = "Use database-local SQL only: psql commands and database/role/tablespace/system operations are unsupported.";
export const TRUST_FIRST = "Review and trust this migration command before running it.";
export const ARGV_SHAPE = "Migration command must be a nonempty JSON argv array of strings.";
export const ABSOLUTE_FOLDER = "Use an absolute repository directory on the connection host.";
export const PLACEHOLDER_NEEDED = "Include {database} or {databaseUrl} as a complete argument for the disposable target.";
export const NO_EXPLICIT_TARGETS = "Remove explicit database targets; use the disposable target placeholder.";
export const SELECTOR_PLACEHOLDER = "Database selector arguments must use the disposable target placeholder.";
export const NO_SHELL = "Use an executable argv array, not a shell command string.";
export const PREFLIGHT_REFUSED = "Rehearsal requires PostgreSQL 13+ and a disposable name that does not already exist. No database was created or dropped.";
export const FOREIGN_REFUSED =
  "Rehearsal refused: the source database has foreign tables or foreign servers (foreign-data wrappers). A rehearsal clones the source with CREATE DATABASE … TEMPLATE, which copies those definitions — a migration touching a foreign table would write to the real remote system, not the disposable copy. No database was created.";
export const CLONE_DIFFERS = "The clone differs from the captured source. Stop concurrent DDL and retry; migration was not applied.";
export const REMOVAL_UNVERIFIED = "Disposable database removal could not be verified.";
export const PASTED_SQL_LIMIT = 65536;

export function disposableDatabaseName(uuid: string): string {
  if (!V4_UUID.test(uuid)) throw new Error(UUID_REQUIRED);
  const name = DISPOSABLE_PREFIX + uuid.replace(/-/g, "").toLowerCase();
  if (!DISPOSABLE_NAME.test(name)) throw new Error(UUID_REQUIRED);
  assertSafePostgresDatabaseName(name);
  return name;
}

export function assertDisposableName(name: string, sourceDatabase: string): string {
  if (!DISPOSABLE_NAME.test(name) || name === sourceDatabase) throw new Error(BAD_DISPOSABLE);
  try {
    assertSafePostgresDatabaseName(name);
  } catch {
    throw new Error(BAD_DISPOSABLE);
  }
  return name;
}

const TRANSITIONS: Record<RehearsalState, readonly RehearsalState[]> = {
  idle: ["capture"],
  capture: ["create", "drop", "failed"],
  create: ["verify", "drop"],
  verify: ["apply", "drop"],
  apply: ["diff", "drop"],
  diff: ["drop"],
  drop: ["succeeded", "failed"],
  succeeded: [],
  failed: [],
};

export function nextRehearsalState(from: RehearsalState, to: RehearsalState): RehearsalState {
  if (!TRANSITIONS[from]?.includes(to)) throw new Error(`Invalid rehearsal transition: ${from} → ${to}`);
  return to;
}

// A user's service file must not send any step to another database, so the
// service file is emptied and every target is given explicitly (the
// client's -h, -p, -U and -d win over a service's values). PGSERVICE is
// left unset rather than empty: libpq looks an empty service name up and
// fails every step with 'definition of service "" not found'.
export function rehearsalEnv(c: DbConnection, readOnly: boolean): Record<string, string> {
  return {
    PGHOST: c.host ?? "",
    PGPORT: String(c.port ?? ""),
    PGUSER: c.user ?? "",
    PGDATABASE: assertSafePostgresDatabaseName(c.database ?? ""),
    PGSERVICEFILE: "/dev/null",
    PGHOSTADDR: "",
    PGCONNECT_TIMEOUT: "10",
    PGAPPNAME: "pelko-migration-rehearsal",
    PGOPTIONS: `-c statement_timeout=300000 -c lock_timeout=10000${readOnly ? " -c default_transaction_read_only=on" : ""}`,
  };
}

export function rehearsalStep(c: DbConnection, sql: string, readOnly = false): RehearsalCommand {
  return { argv: [...clientArgv(c, sql), "-w"], cwd: "/", env: rehearsalEnv(c, readOnly) };
}

const filled = (v: string | undefined) => (v ?? "").trim() !== "";
const SHELL_PROGRAMS = new Set(["sh", "bash", "zsh", "dash", "fish", "cmd", "powershell", "pwsh"]);
const SELECTOR_OPTIONS = new Set(["-d", "--dbname", "--database", "--database-url", "--url", "--connection"]);
const PLACEHOLDERS = new Set(["{database}", "{databaseUrl}"]);
// eslint-disable-next-line no-control-regex
const HAS_NUL = /\u0000/;

function lastPathElement(program: string): string {
  const base = program.split(/[\\/]/).pop() ?? program;
  return base.replace(/\.exe$/i, "").toLowerCase();
}

function applyStep(disposable: DbConnection, migration: MigrationRequest, sourceDatabase: string, platform: Platform): RehearsalCommand {
  if (migration.kind === "sql") {
    const sql = migration.sql;
    if (typeof sql !== "string" || sql.trim() === "" || HAS_NUL.test(sql)) throw new Error(PASTE_FIRST);
    if (sql.length > PASTED_SQL_LIMIT) throw new Error(PASTE_TOO_LONG);
    if (sql.includes("\\") || /\b(database|role|tablespace|system)\b/i.test(sql) || /\bdblink/i.test(sql)) throw new Error(DATABASE_LOCAL_ONLY);
    return rehearsalStep(disposable, sql);
  }
  if (migration.trusted !== true) throw new Error(TRUST_FIRST);
  const argv = migration.argv;
  if (!Array.isArray(argv) || argv.length === 0 || argv.some((a) => typeof a !== "string" || HAS_NUL.test(a)) || argv[0].trim() === "")
    throw new Error(ARGV_SHAPE);
  const cwd = migration.cwd;
  const folderPlatform = disposable.location.kind === "ssh" ? "linux" : platform;
  if (typeof cwd !== "string" || HAS_NUL.test(cwd) || !isAbsolutePathFor(folderPlatform, cwd)) throw new Error(ABSOLUTE_FOLDER);
  const args = argv.slice(1);
  if (!args.some((a) => PLACEHOLDERS.has(a))) throw new Error(PLACEHOLDER_NEEDED);
  for (const a of args) {
    if (a === sourceDatabase || /postgres(ql)?:\/\//i.test(a) || /(^|[^A-Za-z0-9_])(dbname=|PGDATABASE=|DATABASE_URL=)/i.test(a))
      throw new Error(NO_EXPLICIT_TARGETS);
  }
  args.forEach((a, i) => {
    const eq = a.indexOf("=");
    const option = eq >= 0 ? a.slice(0, eq) : a;
    if (!SELECTOR_OPTIONS.has(option)) return;
    if (eq >= 0 || !PLACEHOLDERS.has(args[i + 1] ?? "")) throw new Error(SELECTOR_PLACEHOLDER);
  });
  if (SHELL_PROGRAMS.has(lastPathElement(argv[0]))) throw new Error(NO_SHELL);
  const name = disposable.database!;
  const query = new URLSearchParams({ host: disposable.host ?? "", port: String(disposable.port ?? ""), user: disposable.user ?? "" });
  const url = `postgresql:///${name}?${query.toString()}`;
  return {
    argv: argv.map((a) => a.split("{databaseUrl}").join(url).split("{database}").join(name)),
    cwd,
    env: { ...rehearsalEnv(disposable, false), DATABASE_URL: url },
  };
}

export function planRehearsal(source: DbConnection, disposableName: string, migration: MigrationRequest, platform: Platform = "linux"): RehearsalPlan {
  if (source.engine !== "postgres") throw new Error(POSTGRES_ONLY);
  const port = source.port;
  if (!filled(source.database) || !filled(source.host) || !filled(source.user) || typeof port !== "number" || !Number.isInteger(port) || port < 1 || port > 65535)
    throw new Error(EXPLICIT_TARGET);
  const database = assertSafePostgresDatabaseName(source.database!);
  assertDisposableName(disposableName, database);
  const copy: DbConnection = { ...source, location: { ...source.location } };
  const disposable: DbConnection = { ...copy, database: disposableName, name: `Rehearsal ${disposableName}` };
  const maintenance: DbConnection = { ...disposable, database: database === "postgres" ? "template1" : "postgres" };
  const pg = (name: string) => quoteIdentifier("postgres", name);
  const migrationCopy: MigrationRequest = migration.kind === "sql" ? { ...migration } : { ...migration, argv: [...migration.argv] };
  const name = sqlStringLiteral(disposableName);
  return {
    source: copy,
    disposable,
    maintenance,
    migration: migrationCopy,
    steps: REHEARSAL_STEPS,
    create: rehearsalStep(maintenance, `CREATE DATABASE ${pg(disposableName)} WITH TEMPLATE ${pg(database)};`),
    apply: applyStep(disposable, migrationCopy, database, platform),
    drop: rehearsalStep(maintenance, `DROP DATABASE IF EXISTS ${pg(disposableName)} WITH (FORCE);`),
    absentSql: `SELECT NOT EXISTS (SELECT 1 FROM pg_catalog.pg_database WHERE datname = ${name}) AS absent;`,
    preflightSql: `SELECT current_setting('server_version_num')::int >= 130000 AS supported, NOT EXISTS (SELECT 1 FROM pg_catalog.pg_database WHERE datname = ${name}) AS absent;`,
    foreignObjectsSql:
      "SELECT NOT EXISTS (SELECT 1 FROM pg_catalog.pg_foreign_table) AS no_foreign_tables, NOT EXISTS (SELECT 1 FROM pg_catalog.pg_foreign_server) AS no_foreign_servers;",
    platform,
  };
}

const rebuild = (plan: RehearsalPlan) => planRehearsal(plan.source, plan.disposable.database ?? "", plan.migration, plan.platform);

// True only for one complete row whose named columns all hold "t".
export function readBooleanFlags(output: { stdout: string; truncated: boolean }, names: readonly string[]): boolean {
  if (output.truncated) return false;
  const table = parseCsvTable(output.stdout, { nullToken: NULL_SENTINEL });
  if (table.rows.length !== 1) return false;
  return names.every((n) => {
    const at = table.columns.indexOf(n);
    return at >= 0 && table.rows[0][at] === "t";
  });
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e)).replace(/^Error: /, "");

function capture(c: DbConnection, run: StepRunner): Promise<SchemaSnapshot> {
  return captureSchemaSnapshot("postgres", (sql) => run(rehearsalStep(c, sql, true)));
}

export async function cleanupRehearsal(plan: RehearsalPlan, run: StepRunner): Promise<void> {
  const p = rebuild(plan);
  let last = "";
  for (let attempt = 0; attempt < 2; attempt++) {
    try {
      await run(p.drop);
      const out = await run(rehearsalStep(p.maintenance, p.absentSql, true));
      if (readBooleanFlags(out, ["absent"])) return;
      last = REMOVAL_UNVERIFIED;
    } catch (e) {
      last = errorText(e);
    }
  }
  throw new Error(`Cleanup failed for ${p.disposable.database}: ${last}`);
}

export async function runRehearsal(plan: RehearsalPlan, run: StepRunner, onPhase?: (state: RehearsalState) => void): Promise<RehearsalResult> {
  const result: RehearsalResult = { database: plan.disposable.database ?? "", state: "failed", history: ["idle"], errors: [], cleanup: "not-needed" };
  let state: RehearsalState = "idle";
  const go = (to: RehearsalState) => {
    state = nextRehearsalState(state, to);
    result.history.push(state);
    try {
      onPhase?.(state);
    } catch {
      // The view's own trouble never stops a rehearsal.
    }
  };
  let created = false;
  let p: RehearsalPlan = plan;
  go("capture");
  try {
    p = rebuild(plan);
    const preflight = await run(rehearsalStep(p.maintenance, p.preflightSql, true));
    if (!readBooleanFlags(preflight, ["supported", "absent"])) throw new Error(PREFLIGHT_REFUSED);
    const source = await capture(p.source, run);
    const foreign = await run(rehearsalStep(p.source, p.foreignObjectsSql, true));
    if (!readBooleanFlags(foreign, ["no_foreign_tables", "no_foreign_servers"])) throw new Error(FOREIGN_REFUSED);
    go("create");
    created = true;
    await run(p.create);
    go("verify");
    const before = await capture(p.disposable, run);
    result.before = before;
    if (hasSchemaChanges(diffSchemaSnapshots(source, before))) throw new Error(CLONE_DIFFERS);
    go("apply");
    try {
      await run(p.apply);
    } catch (e) {
      result.errors.push(`apply: ${errorText(e)}`);
    }
    go("diff");
    const after = await capture(p.disposable, run);
    result.after = after;
    result.diff = diffSchemaSnapshots(before, after);
  } catch (e) {
    result.errors.push(`${state}: ${errorText(e)}`);
  }
  if (created) {
    go("drop");
    try {
      await cleanupRehearsal(p, run);
      result.cleanup = "dropped";
    } catch (e) {
      result.cleanup = "failed";
      result.cleanupError = errorText(e);
    }
  }
  const failed = result.errors.length > 0 || result.cleanup === "failed";
  result.state = failed ? "failed" : "succeeded";
  go(result.state);
  return result;
}

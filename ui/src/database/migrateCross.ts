// The cross-engine steps of "Migrate / sync": the translated schema of the
// preview (refused while the target has DDL event triggers that a CREATE
// TABLE would run), and the schema step of a real apply, where each CREATE
// TABLE goes through the creation-ownership step and every other statement
// through the dialog's DDL callback.
import type { DbConnection } from "./client";
import {
  gateOnEventTriggers,
  listEnabledEventTriggers,
  runCrossCreations,
  translateSchemaCrossEngine,
  type CrossCreation,
} from "./crossMigrate";
import { COPY_CANCELLED, type CopyDeps, type CopyPlan } from "./dataCopy";
import type { MigrateDiff, MigrateStatement } from "./migrate";
import type { SchemaSnapshot } from "./schemaSnapshot";

export type CrossRecords = Map<string, CrossCreation>;

export async function crossEnginePreview(
  _source: DbConnection,
  target: DbConnection,
  scoped: SchemaSnapshot,
  deps: CopyDeps,
): Promise<{ diff: MigrateDiff; warnings: string[] }> {
  let triggers: string[] = [];
  let couldNotCheck = false;
  try {
    triggers = await listEnabledEventTriggers(target.id, deps);
  } catch {
    couldNotCheck = true;
  }
  const translation = translateSchemaCrossEngine(scoped, target.engine, target.database);
  const gated = gateOnEventTriggers(translation, triggers, couldNotCheck);
  return { diff: { statements: gated.statements, unsupported: gated.unsupported }, warnings: [] };
}

type Ids = { sourceId: string; targetId: string };

// Runs the statements in order, marking each; returns the ownership keys
// of the tables this run created (or verified as its own).
export async function runCrossStatements(args: {
  source: DbConnection;
  target: DbConnection;
  plan: CopyPlan;
  statements: (MigrateStatement & { status: string; error?: string })[];
  records: CrossRecords;
  ids: Ids;
  applyDdl(target: DbConnection, sql: string, ids: Ids, signal: AbortSignal): Promise<void>;
  signal: AbortSignal;
  onChange(): void;
  deps: CopyDeps;
}): Promise<string[]> {
  const { target, ids, signal } = args;
  const fresh: string[] = [];
  for (const s of args.statements) {
    if (signal.aborted) {
      s.status = "skipped";
      s.error = s.error ?? COPY_CANCELLED;
      continue;
    }
    if (s.kind === "create-table") {
      const out = await runCrossCreations({
        target,
        statements: [{ sql: s.sql, kind: s.kind, object: s.object ?? "" }],
        plan: args.plan,
        creations: args.records,
        applyDdl: (sql) => args.applyDdl(target, sql, ids, signal),
        signal,
        deps: args.deps,
      });
      const r = out.results[0];
      s.status = r?.status ?? "failed";
      if (r?.error) s.error = r.error;
      fresh.push(...out.freshTargets);
    } else {
      try {
        await args.applyDdl(target, s.sql, ids, signal);
        s.status = "ok";
      } catch (e) {
        s.status = signal.aborted ? "skipped" : "failed";
        s.error = (e instanceof Error ? e.message : String(e)).replace(/^Error: /, "");
      }
    }
    args.onChange();
  }
  return fresh;
}

// The cross-engine steps of "Migrate / sync": the translated schema of the
// preview, and the schema step of a real apply, where each CREATE TABLE
// goes through the creation-ownership step and every other statement
// through the dialog's DDL callback.
import type { DbConnection } from "./client";
import type { CopyDeps, CopyPlan } from "./dataCopy";
import type { MigrateDiff, MigrateStatement } from "./migrate";
import type { SchemaSnapshot } from "./schemaSnapshot";

export type CrossRecords = Map<string, unknown>;
export const CROSS_UNAVAILABLE = "Cross-engine schema translation is not available in this build.";

export async function crossEnginePreview(
  _source: DbConnection,
  _target: DbConnection,
  _scoped: SchemaSnapshot,
  _deps: CopyDeps,
): Promise<{ diff: MigrateDiff; warnings: string[] }> {
  throw new Error(CROSS_UNAVAILABLE);
}

export async function runCrossStatements(args: {
  source: DbConnection;
  target: DbConnection;
  plan: CopyPlan;
  statements: (MigrateStatement & { status: string; error?: string })[];
  records: CrossRecords;
  ids: { sourceId: string; targetId: string };
  applyDdl(target: DbConnection, sql: string, ids: { sourceId: string; targetId: string }, signal: AbortSignal): Promise<void>;
  signal: AbortSignal;
  onChange(): void;
  deps: CopyDeps;
}): Promise<string[]> {
  for (const s of args.statements) {
    s.status = "failed";
    s.error = CROSS_UNAVAILABLE;
  }
  args.onChange();
  return [];
}

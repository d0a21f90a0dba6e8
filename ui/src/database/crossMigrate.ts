import type { DbConnection } from "./client";
import type { CopyDeps, CopyOptions, CopyPlan, CopyResult, CopyScope } from "./dataCopy";

export async function planCrossCopy(_s: DbConnection, _t: DbConnection, _scope: CopyScope, _deps: CopyDeps = {}): Promise<CopyPlan> {
  throw new Error("Unsupported cross-engine pair.");
}
export async function executeCrossCopy(_s: DbConnection, _t: DbConnection, _p: CopyPlan, _m: string, _o: CopyOptions, _d: CopyDeps = {}): Promise<CopyResult[]> {
  throw new Error("Unsupported cross-engine pair.");
}

// What the PostgreSQL → MariaDB copy benchmarks do before each timed copy:
// the target table `bm`.`m` dropped and made again by this run's own
// creation step, so every round copies into a table the run created.
import { planDataCopy, loadCopyConnections, openKeptAliveCopySession, captureViaCopyWorker, type CopyDeps } from "./dataCopy";
import { runCrossCreations, translateSchemaCrossEngine } from "./crossMigrate";

export interface MariadbSql {
  sql(text: string, database: string): unknown;
}

export async function freshCrossTarget(my: MariadbSql, deps: CopyDeps) {
  my.sql("DROP TABLE IF EXISTS m; DROP TABLE IF EXISTS m2;", "bm");
  const { source, target } = loadCopyConnections("a", "m", deps);
  const plan = await planDataCopy("a", "m", { kind: "table", schema: "public", table: "m" }, deps);
  const s = await openKeptAliveCopySession(source, true, false, false, deps);
  const translation = translateSchemaCrossEngine(await captureViaCopyWorker(s, source), "mysql", "bm");
  await s.close();
  const creations = new Map();
  const statements = translation.statements.filter((x) => x.object === "`bm`.`m`");
  const step = await runCrossCreations({ target, statements, plan, creations, applyDdl: async (sql) => void my.sql(sql, "bm"), deps });
  return { plan, creations, freshTargets: step.freshTargets };
}

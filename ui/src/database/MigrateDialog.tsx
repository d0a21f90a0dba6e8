// "Migrate / sync": schema and data from a read-only source into a target.
// Pick source, target and scope; preview without writes (both snapshots
// through the copy worker, the schema sync plan or the cross-engine
// translation, the data copy plan); choose schema changes, drops and the
// copy mode; optionally rehearse the schema statements on a disposable clone
// of a PostgreSQL target; dry-run; and apply after the dangerous-command
// confirmation. The source is never written to.
import { useEffect, useMemo, useRef, useState } from "react";
import { DangerConfirmDialog } from "../terminal/DangerConfirmDialog";
import type { DangerQuestion } from "../terminal/dangerGuard";
import type { DbConnection } from "./client";
import { captureViaCopyWorker, executeDataCopy, openKeptAliveCopySession, planDataCopy, qualifiedCopyName, type CopyDeps, type CopyPlan, type CopyResult, type CopyScope } from "./dataCopy";
import {
  applyConfirmation,
  applySummary,
  copyRollup,
  crossPairSupported,
  engineLabel,
  loadMigrateState,
  mysqlScope,
  nothingToDo,
  renameMysqlSchema,
  saveMigrateState,
  scopeComplete,
  scopeSnapshot,
  selectedStatements,
  targetDetail,
  validateMigratePair,
  type MigrateDiff,
  type MigrateMode,
  type MigrateStatement,
} from "./migrate";
import { disposableDatabaseName, planRehearsal, type RehearsalResult, type RehearsalState } from "./rehearsal";
import type { CleanupRehearsal, Rehearse } from "./RehearsalPanel";
import { planSchemaSync } from "./schemaSync";
import type { SchemaSnapshot } from "./schemaSnapshot";
import { crossEnginePreview, runCrossStatements, type CrossRecords } from "./migrateCross";
import { PLATFORM } from "../shell/platform";

export type ApplyDdl = (target: DbConnection, sql: string, ids: { sourceId: string; targetId: string }, signal: AbortSignal) => Promise<void>;

interface Props {
  connections: readonly DbConnection[];
  hostLabel(hostId: string): string;
  applyDdl: ApplyDdl;
  rehearse: Rehearse;
  cleanup: CleanupRehearsal;
  // Where the copy worker finds its connections and how it starts; tests hand their own.
  copyDeps?: CopyDeps;
}

type Preview =
  | { kind: "idle" }
  | { kind: "running"; message: string }
  | { kind: "ready"; diff: MigrateDiff | null; plan: CopyPlan; sourceWarnings: string[]; targetWarnings: string[] }
  | { kind: "error"; message: string };

type StatementStatus = "planned" | "ok" | "failed" | "skipped";
interface StatementResult extends MigrateStatement {
  status: StatementStatus;
  error?: string;
}
type RunState =
  | { kind: "idle" }
  | { kind: "running"; dryRun: boolean; statements: StatementResult[] }
  | { kind: "done"; dryRun: boolean; cancelled: boolean; statements: StatementResult[]; copies: CopyResult[]; error: string | null };
type TableProgress = CopyResult | { object: string; status: "running"; rowsCopied: number };

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e)).replace(/^Error: /, "");
// A snapshot through a read-only copy worker of its own, always closed.
async function captureThroughWorker(c: DbConnection, signal: AbortSignal, progress: (t: string) => void, deps: CopyDeps): Promise<SchemaSnapshot> {
  const session = await openKeptAliveCopySession(c, true, false, false, deps);
  try {
    return await captureViaCopyWorker(session, c, signal, progress);
  } finally {
    await session.close().catch(() => false);
  }
}

export function MigrateDialog({ connections, hostLabel, applyDdl, rehearse, cleanup, copyDeps }: Props) {
  const stored = useMemo(() => loadMigrateState(), []);
  const [sourceId, setSourceId] = useState(() =>
    stored && connections.some((c) => c.id === stored.sourceConnectionId) ? stored.sourceConnectionId : (connections[0]?.id ?? ""),
  );
  const [targetId, setTargetId] = useState(() =>
    stored && connections.some((c) => c.id === stored.targetConnectionId) ? stored.targetConnectionId : ((connections[1] ?? connections[0])?.id ?? ""),
  );
  const [scopeKind, setScopeKind] = useState<CopyScope["kind"]>(stored?.scope.kind ?? "database");
  const [schemaText, setSchemaText] = useState(stored?.scope.kind === "schema" || stored?.scope.kind === "table" ? (stored.scope.schema ?? "") : "");
  const [tableText, setTableText] = useState(stored?.scope.kind === "table" ? stored.scope.table : "");
  const [migrateSchema, setMigrateSchema] = useState(stored ? stored.migrateSchema : true);
  const [includeDrops, setIncludeDrops] = useState(false);
  const [mode, setMode] = useState<MigrateMode>(stored?.mode ?? "append");
  const [preview, setPreview] = useState<Preview>({ kind: "idle" });
  const [run, setRun] = useState<RunState>({ kind: "idle" });
  const [progress, setProgress] = useState<Map<string, TableProgress>>(new Map());
  const [question, setQuestion] = useState<DangerQuestion | null>(null);
  const [rehearsal, setRehearsal] = useState<{ phase: RehearsalState | null; busy: boolean; result: RehearsalResult | null; error: string | null }>({
    phase: null,
    busy: false,
    result: null,
    error: null,
  });
  const previewCtl = useRef<AbortController | null>(null);
  const applyCtl = useRef<AbortController | null>(null);
  const applyDone = useRef<Promise<void> | null>(null);
  const selectionGen = useRef(0);
  const records = useRef<{ key: string; records: CrossRecords } | null>(null);
  const deps: CopyDeps = useMemo(() => ({ connections: () => connections, ...copyDeps }), [connections, copyDeps]);

  useEffect(
    () => () => {
      previewCtl.current?.abort();
      applyCtl.current?.abort();
    },
    [],
  );

  const source = connections.find((c) => c.id === sourceId) ?? null;
  const target = connections.find((c) => c.id === targetId) ?? null;
  const scope: CopyScope =
    scopeKind === "database"
      ? { kind: "database" }
      : scopeKind === "schema"
        ? { kind: "schema", schema: schemaText.trim() }
        : schemaText.trim()
          ? { kind: "table", table: tableText.trim(), schema: schemaText.trim() }
          : { kind: "table", table: tableText.trim() };
  const complete = scopeComplete(scope);
  const pairError = validateMigratePair(source, target);
  const cross = !!source && !!target && source.engine !== target.engine && crossPairSupported(source.engine, target.engine);
  const replaceUnavailable = !!target && ((cross && target.engine === "mysql") || (!cross && source?.engine === "mysql" && target.engine === "mysql"));
  const effectiveMode: MigrateMode = replaceUnavailable ? "append" : mode;
  const applying = run.kind === "running";
  const selectionKey = JSON.stringify([source, target, scope]);

  // Remember the choices while they describe a complete selection.
  useEffect(() => {
    if (!source || !target || !complete) return;
    saveMigrateState({ sourceConnectionId: source.id, targetConnectionId: target.id, scope, migrateSchema, mode });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [selectionKey, migrateSchema, mode]);

  // A new selection invalidates everything that was prepared for the old one.
  const firstSelection = useRef(true);
  useEffect(() => {
    if (firstSelection.current) {
      firstSelection.current = false;
      return;
    }
    selectionGen.current++;
    previewCtl.current?.abort();
    previewCtl.current = null;
    // A pending confirmation belongs to the old selection: it is dropped unanswered.
    setQuestion(null);
    const reset = () => {
      setPreview({ kind: "idle" });
      setRun({ kind: "idle" });
      setProgress(new Map());
      setRehearsal({ phase: null, busy: false, result: null, error: null });
    };
    if (applyCtl.current && applyDone.current) {
      applyCtl.current.abort();
      void applyDone.current.then(() => reset());
    } else reset();
  }, [selectionKey]);

  const diff = preview.kind === "ready" ? preview.diff : null;
  const plan = preview.kind === "ready" ? preview.plan : null;
  const summary = preview.kind === "ready" && target ? applySummary(target.name, diff, migrateSchema, includeDrops, effectiveMode, plan!.objects.length) : null;
  const selected = selectedStatements(diff, migrateSchema, includeDrops);
  const idle = !applying && question === null;

  const startPreview = async () => {
    if (!idle || !source || !target || pairError || !complete || preview.kind === "running") return;
    previewCtl.current?.abort();
    const ctl = new AbortController();
    previewCtl.current = ctl;
    const { signal } = ctl;
    const live = () => previewCtl.current === ctl && !signal.aborted;
    const say = (message: string) => live() && setPreview({ kind: "running", message });
    setRun({ kind: "idle" });
    setProgress(new Map());
    say("Capturing source schema…");
    try {
      const sourceSnap = await captureThroughWorker(source, signal, (p) => say(`Source: ${p}`), deps);
      if (!live()) return;
      const sourceWarnings = sourceSnap.warnings;
      let targetWarnings: string[] = [];
      let found: MigrateDiff | null = null;
      try {
        if (cross) {
          const out = await crossEnginePreview(source, target, scopeSnapshot(sourceSnap, scope), deps);
          found = out.diff;
          targetWarnings = out.warnings;
        } else {
          const targetSnap = await captureThroughWorker(target, signal, (p) => say(`Target: ${p}`), deps);
          if (!live()) return;
          let a = sourceSnap;
          let b = targetSnap;
          let cut = scope;
          if (target.engine === "mysql") {
            const db = target.database ?? "";
            a = renameMysqlSchema(a, db);
            b = renameMysqlSchema(b, db);
            cut = mysqlScope("mysql", scope, db);
          }
          const syncPlan = planSchemaSync(scopeSnapshot(a, cut), scopeSnapshot(b, cut), target.engine);
          found = { statements: syncPlan.statements, unsupported: syncPlan.unsupported };
          targetWarnings = targetSnap.warnings;
        }
      } catch (e) {
        if (!live()) return;
        found = null;
        targetWarnings = [
          `Schema preview unavailable at this scope (${errorText(e)}). Narrow to a schema or a single table to compare schema, or migrate data only with schema off.`,
        ];
      }
      if (!live()) return;
      say("Planning data copy…");
      const copyPlan = await planDataCopy(source.id, target.id, scope, deps);
      if (!live()) return;
      setPreview({ kind: "ready", diff: found, plan: copyPlan, sourceWarnings, targetWarnings });
    } catch (e) {
      if (live()) setPreview({ kind: "error", message: errorText(e) });
    } finally {
      if (previewCtl.current === ctl) previewCtl.current = null;
    }
  };

  const apply = (dryRun: boolean, statements: MigrateStatement[], runMode: MigrateMode) => {
    if (applying || !source || !target || pairError || preview.kind !== "ready") return;
    const copyPlan = preview.plan;
    const targetCopy: DbConnection = structuredClone(target);
    const ids = { sourceId: source.id, targetId: target.id };
    previewCtl.current?.abort();
    const ctl = new AbortController();
    applyCtl.current = ctl;
    const { signal } = ctl;
    const gen = selectionGen.current;
    const key = selectionKey;
    const held: CrossRecords = !dryRun && cross && records.current?.key === key ? records.current.records : new Map();
    if (!dryRun && cross) records.current = { key, records: held };
    const results: StatementResult[] = statements.map((s) => ({ ...s, status: "planned" }));
    const show = () => selectionGen.current === gen && setRun({ kind: "running", dryRun, statements: results.map((r) => ({ ...r })) });
    setRun({ kind: "running", dryRun, statements: results.map((r) => ({ ...r })) });
    setProgress(new Map());
    const work = (async () => {
      let cancelled = false;
      let error: string | null = null;
      let copies: CopyResult[] = [];
      let fresh: string[] = [];
      try {
        if (cross && !dryRun) {
          fresh = await runCrossStatements({ source, target: targetCopy, plan: copyPlan, statements: results, records: held, ids, applyDdl, signal, onChange: show, deps });
          cancelled = signal.aborted;
        } else
          for (const r of results) {
            if (signal.aborted) {
              cancelled = true;
              r.status = "skipped";
              continue;
            }
            if (dryRun) continue;
            try {
              await applyDdl(targetCopy, r.sql, ids, signal);
              r.status = "ok";
            } catch (e) {
              r.status = signal.aborted ? "skipped" : "failed";
              r.error = errorText(e);
              if (signal.aborted) cancelled = true;
            }
            show();
          }
        if (!cancelled && !signal.aborted && copyPlan.objects.length > 0) {
          try {
            copies = await executeDataCopy(
              source.id,
              targetCopy.id,
              copyPlan,
              runMode,
              {
                dryRun,
                signal,
                onProgress: (p) =>
                  selectionGen.current === gen &&
                  setProgress((m) => new Map(m).set(p.object, { object: p.object, status: "running", rowsCopied: p.copied })),
                ...(cross ? { crossFreshTargets: fresh, crossCreations: held } : {}),
              },
              deps,
            );
            if (selectionGen.current === gen) setProgress(new Map(copies.map((c) => [c.object, c])));
          } catch (e) {
            error = `Data copy error: ${errorText(e)}`;
          }
          if (signal.aborted) cancelled = true;
        }
      } catch (e) {
        error = errorText(e);
      }
      if (selectionGen.current === gen) setRun({ kind: "done", dryRun, cancelled, statements: results, copies, error });
    })();
    applyDone.current = work.finally(() => {
      if (applyCtl.current === ctl) {
        applyCtl.current = null;
        applyDone.current = null;
      }
    });
  };

  const confirmApply = () => {
    if (applying || !summary || nothingToDo(summary) || !source || !target) return;
    const statements = selected;
    const runMode = effectiveMode;
    const finding = applyConfirmation(summary);
    const lines = [`Target: ${target.name} — ${engineLabel(target.engine)} · ${targetDetail(target)}`];
    if (cross)
      lines.push(`Cross-engine: ${engineLabel(source.engine)} → ${engineLabel(target.engine)} (types are translated; review the lossy/unsupported list above).`);
    for (const a of finding.actions) lines.push(`• ${a}`);
    const q: DangerQuestion = {
      id: Date.now(),
      text: lines.join("\n"),
      finding: { segment: finding.segment, severity: finding.severity, reason: finding.reason },
      targets: [{ label: target.name, subLabel: targetDetail(target) }],
      dismissible: false,
      answer(yes) {
        setQuestion((cur) => (cur === q ? null : cur));
        if (yes) apply(false, statements, runMode);
      },
    };
    setQuestion(q);
  };

  const rehearseOffered = !!target && target.engine === "postgres" && selected.length > 0;
  const startRehearsal = async () => {
    if (!target || rehearsal.busy || applying) return;
    const gen = selectionGen.current;
    setRehearsal({ phase: null, busy: true, result: null, error: null });
    try {
      const p = planRehearsal(target, disposableDatabaseName(crypto.randomUUID()), { kind: "sql", sql: selected.map((s) => s.sql).join("\n") }, PLATFORM);
      const result = await rehearse(p, (phase) => selectionGen.current === gen && setRehearsal((r) => ({ ...r, phase })));
      if (result.cleanup === "failed") void cleanup(p).catch(() => {});
      if (selectionGen.current === gen) setRehearsal({ phase: null, busy: false, result, error: null });
    } catch (e) {
      if (selectionGen.current === gen) setRehearsal({ phase: null, busy: false, result: null, error: errorText(e) });
    }
  };

  const option = (c: DbConnection) =>
    `${c.name} · ${engineLabel(c.engine)} · ${c.location.kind === "ssh" ? hostLabel(c.location.hostId) : "local"}`;
  const destructiveInDiff = diff?.statements.filter((s) => s.destructive).length ?? 0;
  const additive = selected.filter((s) => !s.destructive);
  const destructive = selected.filter((s) => s.destructive);
  const rollupEntries = [...progress.values()];
  const rollup = plan ? copyRollup(plan.objects.length, rollupEntries) : null;

  const statementBlock = (title: string, list: MigrateStatement[]) =>
    list.length > 0 && (
      <details open={list.length <= 20} className="db-migrate-statements">
        <summary>{`${title} (${list.length})`}</summary>
        <pre>{list.map((s) => s.sql).join("\n")}</pre>
      </details>
    );

  return (
    <div className="db-migrate" data-testid="migrate">
      <h4>Migrate / sync</h4>
      <p>
        Copy data and migrate schema from a read-only <b>source</b> into a <b>target</b> connection. The source is never written to. Preview first
        (no writes); a real apply is dry-run by default and requires an explicit confirm.
      </p>
      <div className="db-migrate-pair">
        {(
          [
            ["Source (read-only)", sourceId, setSourceId],
            ["Target (writes here)", targetId, setTargetId],
          ] as const
        ).map(([label, value, set]) => (
          <label key={label}>
            {`${label} `}
            <select aria-label={label} value={value} disabled={!idle} onChange={(e) => set(e.target.value)}>
              {connections.map((c) => (
                <option key={c.id} value={c.id}>
                  {option(c)}
                </option>
              ))}
            </select>
          </label>
        ))}
      </div>
      {pairError && (
        <p className="db-error" role="alert">
          {pairError}
        </p>
      )}
      <fieldset className="db-migrate-scope" disabled={!idle}>
        <legend>Scope</legend>
        <div role="group" aria-label="Migration scope">
          {(
            [
              ["table", "One table"],
              ["schema", "One schema"],
              ["database", "Whole database"],
            ] as const
          ).map(([k, label]) => (
            <button key={k} type="button" aria-pressed={scopeKind === k} onClick={() => setScopeKind(k)}>
              {label}
            </button>
          ))}
        </div>
        {scopeKind !== "database" && (
          <label>
            {"Schema "}
            {scopeKind === "table" && <span className="muted">(optional)</span>}{" "}
            <input aria-label="Schema" value={schemaText} onChange={(e) => setSchemaText(e.target.value)} />
          </label>
        )}
        {scopeKind === "table" && (
          <label>
            {"Table "}
            <input aria-label="Table" value={tableText} onChange={(e) => setTableText(e.target.value)} />
          </label>
        )}
      </fieldset>
      <p>
        <button
          type="button"
          disabled={!idle || !source || !target || !!pairError || !complete || preview.kind === "running"}
          onClick={() => void startPreview()}
        >
          Preview (no writes)
        </button>{" "}
        {preview.kind === "running" && (
          <span className="db-progress" role="status">
            {preview.message}
          </span>
        )}
      </p>
      {preview.kind === "error" && (
        <p className="db-error" role="alert">
          {preview.message}
        </p>
      )}
      {preview.kind === "ready" && summary && plan && (
        <div className="db-migrate-preview" data-testid="migrate-preview">
          <section>
            <h5>Schema migration</h5>
            <label className="label-inline">
              <input type="checkbox" checked={migrateSchema} onChange={(e) => setMigrateSchema(e.target.checked)} />
              Apply schema changes to bring the target in line with the source
            </label>
            {migrateSchema ? (
              <>
                <label className="label-inline db-danger-line">
                  <input type="checkbox" checked={includeDrops} onChange={(e) => setIncludeDrops(e.target.checked)} />
                  <b>Danger:</b> also run DESTRUCTIVE DROP statements (drops tables/columns the source lacks). Off by default.
                </label>
                {!diff ? (
                  <p className="muted">Schema could not be compared at this scope — see the warnings below. Data can still be copied with schema off.</p>
                ) : (
                  <>
                    {statementBlock("Additive", additive)}
                    {includeDrops && statementBlock("Destructive", destructive)}
                    {!includeDrops && destructiveInDiff > 0 && (
                      <p className="db-notice db-migrate-withheld">{`${destructiveInDiff} destructive statement${destructiveInDiff === 1 ? "" : "s"} withheld (enable the danger checkbox to include drops).`}</p>
                    )}
                    {diff.unsupported.length > 0 && (
                      <details>
                        <summary>{`Manual / unsupported (${diff.unsupported.length})`}</summary>
                        <ul>
                          {diff.unsupported.map((u, i) => (
                            <li key={i}>{u}</li>
                          ))}
                        </ul>
                      </details>
                    )}
                    {diff.statements.length === 0 && diff.unsupported.length === 0 && (
                      <p className="muted">Target schema already matches the source for the compared objects.</p>
                    )}
                  </>
                )}
              </>
            ) : (
              <p className="muted">Schema migration is off — the target's schema will not be changed.</p>
            )}
            {cross && diff && diff.unsupported.length > 0 && (
              <details open>
                <summary>{`Type conversion notes (${diff.unsupported.length}) — these apply to the DATA copy even with schema migration off`}</summary>
                <ul>
                  {diff.unsupported.map((u, i) => (
                    <li key={i}>{u}</li>
                  ))}
                </ul>
              </details>
            )}
          </section>
          <section>
            <h5>Data copy</h5>
            <div role="group" aria-label="Data copy mode">
              <button type="button" aria-pressed={effectiveMode === "append"} onClick={() => setMode("append")}>
                Append
              </button>
              <button
                type="button"
                aria-pressed={effectiveMode === "replace"}
                disabled={replaceUnavailable}
                title={replaceUnavailable ? "Replace is unavailable for a MySQL target: TRUNCATE implicitly commits and cannot be rolled back." : undefined}
                onClick={() => setMode("replace")}
              >
                Replace (TRUNCATE target)
              </button>
            </div>
            {replaceUnavailable && (
              <p className="muted">{`Replace is unavailable for a MySQL ${cross ? "target" : "database"}: TRUNCATE implicitly commits and cannot be rolled back. Data is appended.`}</p>
            )}
            {effectiveMode === "replace" && plan.objects.length > 0 && (
              <p className="db-notice">
                Replace TRUNCATEs each target table before reloading it. With no cross-object transaction and no dependency ordering, foreign keys can
                cause a truncate/insert to fail and leave the target partly reloaded.
              </p>
            )}
            {cross && (
              <p className="muted">
                Retry in this view to resume this migration's verified empty tables. Completed tables are skipped; ownership is retained only while this
                view stays open.
              </p>
            )}
            {cross && plan.objects.length > 0 && !migrateSchema && (
              <p className="db-notice">
                Cross-engine copy (v1) only writes into tables THIS run creates. With schema migration off, no target tables are created, so nothing will
                be copied. Turn on "Migrate schema" to create the fresh target tables and load them.
              </p>
            )}
            {plan.objects.length === 0 ? (
              <>
                <p className="muted">No data objects planned for this scope.</p>
                <ul>
                  {plan.warnings.map((w, i) => (
                    <li key={i}>{w}</li>
                  ))}
                </ul>
              </>
            ) : (
              <>
                <table className="db-grid db-migrate-plan">
                  <thead>
                    <tr>
                      <th>Object</th>
                      <th>Est. rows</th>
                      <th>Notes</th>
                    </tr>
                  </thead>
                  <tbody>
                    {plan.objects.map((o) => (
                      <tr key={`${o.schema}.${o.table}`}>
                        <td>{`${o.schema}.${o.table}`}</td>
                        <td>{o.estRows === null ? "?" : o.estRows}</td>
                        <td>{plan.warnings.filter((w) => w.includes(o.table)).join("; ")}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
                <ul>
                  {plan.warnings.map((w, i) => (
                    <li key={i}>{w}</li>
                  ))}
                </ul>
              </>
            )}
          </section>
          <details>
            <summary>{`Preview limitations (${preview.sourceWarnings.length + preview.targetWarnings.length})`}</summary>
            <ul>
              {preview.sourceWarnings.map((w, i) => (
                <li key={`s${i}`}>{`Source: ${w}`}</li>
              ))}
              {preview.targetWarnings.map((w, i) => (
                <li key={`t${i}`}>{`Target: ${w}`}</li>
              ))}
            </ul>
          </details>
          {rehearseOffered && (
            <section className="db-migrate-rehearsal">
              <button type="button" disabled={rehearsal.busy || applying} onClick={() => void startRehearsal()}>
                Rehearse schema DDL on a throwaway copy of the target first
              </button>
              {rehearsal.busy && <span role="status">{` Rehearsing… ${rehearsal.phase ?? ""}`}</span>}
              {rehearsal.error && <p className="db-error">{rehearsal.error}</p>}
              {rehearsal.result && (
                <div className="db-migrate-rehearsal-result">
                  <p>
                    {`Rehearsal ${rehearsal.result.state}. ${
                      rehearsal.result.cleanup === "dropped"
                        ? "Throwaway copy dropped."
                        : rehearsal.result.cleanup === "failed"
                          ? "Cleanup FAILED — the disposable copy may remain."
                          : "Nothing was created."
                    }`}
                  </p>
                  <ul>
                    {rehearsal.result.errors.map((e, i) => (
                      <li key={i} className="db-error">
                        {e}
                      </li>
                    ))}
                  </ul>
                </div>
              )}
            </section>
          )}
          <p className="db-migrate-actions">
            <button type="button" disabled={applying || nothingToDo(summary)} onClick={() => apply(true, selected, effectiveMode)}>
              Run dry run
            </button>{" "}
            <button type="button" className="btn-danger-solid" disabled={applying || nothingToDo(summary)} onClick={confirmApply}>
              Apply for real…
            </button>{" "}
            {applying && (
              <button type="button" onClick={() => applyCtl.current?.abort()}>
                Cancel
              </button>
            )}
            {nothingToDo(summary) && <span className="muted"> No schema or data changes to apply.</span>}
          </p>
        </div>
      )}
      {run.kind !== "idle" && (
        <section className="db-migrate-run" data-testid="migrate-run">
          <h5>{`${run.dryRun ? "Dry run" : "Apply"} ${run.kind === "running" ? "in progress…" : run.cancelled ? "cancelled" : "complete"}`}</h5>
          {run.dryRun && <p className="muted">Dry run — no writes were performed. Schema statements are listed as they would run.</p>}
          {run.kind === "done" && run.cancelled && (
            <p className="db-notice">
              Cancelled between objects. Statements/copies that already ran were NOT rolled back (no cross-object transaction). Review the target before
              retrying.
            </p>
          )}
          {run.kind === "done" && run.error && <p className="db-error">{run.error}</p>}
          <ul className="db-migrate-results">
            {run.statements.map((s, i) => (
              <li key={i} data-status={s.status}>
                <span className="db-chip">{s.status}</span>
                {s.destructive && <span className="db-chip db-chip-warn"> destructive</span>} <code>{s.sql}</code>
                {s.error && <span className="db-error"> {s.error}</span>}
              </li>
            ))}
          </ul>
          {rollup && plan && plan.objects.length > 0 && (
            <>
              <progress max={Math.max(1, rollup.total)} value={rollup.done} />
              <p className="db-migrate-rollup" role="status">
                {`${rollup.ok} ok · ${rollup.skipped} skipped · ${rollup.failed} failed · ${rollup.done}/${rollup.total} objects · ${rollup.rows} rows${rollup.running ? ` · ${rollup.running} running` : ""}`}
              </p>
              <table className="db-grid db-migrate-copies">
                <thead>
                  <tr>
                    <th>Object</th>
                    <th>Status</th>
                    <th>Rows</th>
                    <th>Error</th>
                  </tr>
                </thead>
                <tbody>
                  {plan.objects.map((o) => {
                    const name = qualifiedCopyName(source?.engine ?? "postgres", o);
                    const r = progress.get(name);
                    return (
                      <tr key={name}>
                        <td>{name}</td>
                        <td>{r ? r.status : "pending"}</td>
                        <td>{r ? r.rowsCopied : "—"}</td>
                        <td>{r && "error" in r ? (r.error ?? "") : ""}</td>
                      </tr>
                    );
                  })}
                </tbody>
              </table>
            </>
          )}
        </section>
      )}
      {question && <DangerConfirmDialog key={question.id} question={question} />}
    </div>
  );
}

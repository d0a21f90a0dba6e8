// "Migration rehearsal" in the Schema diff tab: a PostgreSQL migration (pasted
// SQL or a reviewed repository command) tried on a disposable clone of the
// selected database, its schema diff, and the clone's verified removal. A
// failed cleanup keeps its plan so that it can be retried, and blocks new
// rehearsals until it succeeds.
import { useRef, useState } from "react";
import { PLATFORM } from "../shell/platform";
import type { DbConnection } from "./client";
import { disposableDatabaseName, planRehearsal, type MigrationRequest, type RehearsalPlan, type RehearsalResult, type RehearsalState } from "./rehearsal";
import { SchemaDiffView } from "./SchemaComparisonView";

export type Rehearse = (plan: RehearsalPlan, onPhase: (state: RehearsalState) => void) => Promise<RehearsalResult>;
export type CleanupRehearsal = (plan: RehearsalPlan) => Promise<void>;

interface Props {
  selected: DbConnection | null;
  rehearse: Rehearse;
  cleanup: CleanupRehearsal;
}

type Input = "sql" | "command";
const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e)).replace(/^Error: /, "");

// The reviewed command as the argv the user typed: a JSON array of texts.
function parseArgv(text: string): string[] {
  try {
    const value: unknown = JSON.parse(text);
    if (Array.isArray(value)) return value as string[];
  } catch {
    // Refused by the plan's own argv rule below.
  }
  return [];
}

export function RehearsalPanel({ selected, rehearse, cleanup }: Props) {
  const [input, setInput] = useState<Input>("sql");
  const [sql, setSql] = useState("");
  const [argvText, setArgvText] = useState("");
  const [cwd, setCwd] = useState("");
  // What the trust box was ticked for; any change of it clears the box.
  const [trustedFor, setTrustedFor] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const [phase, setPhase] = useState<{ database: string; state: RehearsalState } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<{ result: RehearsalResult; plan: RehearsalPlan; sourceName: string } | null>(null);
  const [retryError, setRetryError] = useState<string | null>(null);
  const inFlight = useRef(false);

  if (!selected || selected.engine !== "postgres")
    return (
      <section className="db-rehearsal" data-testid="rehearsal">
        <h4>Migration rehearsal</h4>
        <p className="muted">Select a PostgreSQL connection to rehearse a migration. MySQL and SQLite rehearsal are not supported.</p>
      </section>
    );

  const fingerprint = JSON.stringify([selected, input, sql, argvText, cwd]);
  const trusted = trustedFor === fingerprint;
  const cleanupBlocked = outcome?.result.cleanup === "failed";
  const canRun = !running && !cleanupBlocked && (input === "sql" ? sql.trim() !== "" : trusted);

  const start = async () => {
    if (inFlight.current || cleanupBlocked) return;
    const migration: MigrationRequest = input === "sql" ? { kind: "sql", sql } : { kind: "command", argv: parseArgv(argvText), cwd, trusted };
    let plan: RehearsalPlan;
    try {
      plan = planRehearsal(selected, disposableDatabaseName(crypto.randomUUID()), migration, PLATFORM);
    } catch (e) {
      setError(errorText(e));
      return;
    }
    inFlight.current = true;
    setRunning(true);
    setError(null);
    setRetryError(null);
    setOutcome(null);
    const database = plan.disposable.database ?? "";
    setPhase({ database, state: "idle" });
    try {
      const result = await rehearse(plan, (state) => setPhase({ database, state }));
      setOutcome({ result, plan, sourceName: selected.name });
    } catch (e) {
      setError(errorText(e));
    } finally {
      inFlight.current = false;
      setRunning(false);
      setPhase(null);
      setTrustedFor(null);
    }
  };

  const retry = async () => {
    if (inFlight.current || !outcome) return;
    inFlight.current = true;
    setRunning(true);
    setRetryError(null);
    try {
      await cleanup(outcome.plan);
      setOutcome((o) => (o ? { ...o, result: { ...o.result, cleanup: "dropped", cleanupError: undefined } } : o));
    } catch (e) {
      setRetryError(errorText(e));
    } finally {
      inFlight.current = false;
      setRunning(false);
    }
  };

  const r = outcome?.result;
  return (
    <section className="db-rehearsal" data-testid="rehearsal">
      <h4>Migration rehearsal</h4>
      <p>{`Clone ${selected.name}, apply a migration to the disposable copy, compare its schema, then drop it.`}</p>
      <p className="muted">
        PostgreSQL 13+ and database creation/clone permissions are required. The copy includes data and needs disk space; close other sessions to
        the source first. Avoid concurrent DDL. Keep Pelko open until cleanup completes.
      </p>
      <fieldset disabled={running || cleanupBlocked}>
        <legend>Migration to rehearse</legend>
        <label>
          {"Input "}
          <select aria-label="Input" value={input} onChange={(e) => setInput(e.target.value as Input)}>
            <option value="sql">Pasted SQL</option>
            <option value="command">Repository command</option>
          </select>
        </label>
        {input === "sql" ? (
          <textarea className="db-editor" aria-label="Migration SQL" spellCheck={false} value={sql} onChange={(e) => setSql(e.target.value)} />
        ) : (
          <>
            <label>
              {"Repository directory on the connection host "}
              <input aria-label="Repository directory on the connection host" value={cwd} onChange={(e) => setCwd(e.target.value)} />
            </label>
            <label>
              Command argv (JSON array)
              <textarea
                className="db-editor"
                aria-label="Command argv (JSON array)"
                spellCheck={false}
                value={argvText}
                onChange={(e) => setArgvText(e.target.value)}
              />
            </label>
            <p className="muted">
              {"Use {databaseUrl} or {database} as a whole argument. DATABASE_URL and PGDATABASE also point to the copy; passwords use PGPASSWORD. The command must honor this target and exit when finished."}
            </p>
            <label className="label-inline">
              <input type="checkbox" checked={trusted} onChange={(e) => setTrustedFor(e.target.checked ? fingerprint : null)} />I reviewed and trust
              this command and repository code to use only the supplied disposable database.
            </label>
          </>
        )}
        <p className="muted">
          This is a copy on the same server, not a security sandbox. Run trusted database-local migrations only. Repository code, database
          functions and extensions can access other resources using the account’s permissions.
        </p>
        <button type="button" className="btn-accent" disabled={!canRun} onClick={() => void start()}>
          Run rehearsal
        </button>
      </fieldset>
      {phase && (
        <p className="db-progress" role="status">{`${phase.database} · ${phase.state}… Cleanup continues if you switch views.`}</p>
      )}
      {error && (
        <p className="db-error" role="alert">
          {error}
        </p>
      )}
      {r && outcome && (
        <div className="db-rehearsal-result" data-testid="rehearsal-result">
          <p className="db-rehearsal-state">{`${r.state === "succeeded" ? "Rehearsal succeeded" : "Rehearsal failed"} · ${outcome.sourceName} · ${r.database}`}</p>
          <p className="db-rehearsal-cleanup">
            {r.cleanup === "dropped"
              ? "Disposable database dropped; removal verified."
              : r.cleanup === "not-needed"
                ? "Stopped before database creation."
                : "Cleanup failed; the disposable database may still exist."}
          </p>
          <ul className="db-rehearsal-errors">
            {r.errors.map((e, i) => (
              <li key={i} className="db-error">
                {e}
              </li>
            ))}
          </ul>
          {r.cleanup === "failed" && (
            <>
              <p className="db-error">{retryError ?? r.cleanupError}</p>
              <button type="button" disabled={running} onClick={() => void retry()}>
                Retry cleanup
              </button>
              <details>
                <summary>{`Manual cleanup (connect to ${outcome.plan.maintenance.database})`}</summary>
                <pre>{outcome.plan.drop.argv[outcome.plan.drop.argv.indexOf("-c") + 1]}</pre>
              </details>
            </>
          )}
          {r.diff && (
            <>
              {r.errors.length > 0 && <p className="db-notice">Changes below include partial changes left by the failed migration before cleanup.</p>}
              <SchemaDiffView diff={r.diff} />
              <details>
                <summary>Comparison limitations</summary>
                <ul>
                  {r.diff.warnings.map((w) => (
                    <li key={w}>{w}</li>
                  ))}
                </ul>
              </details>
            </>
          )}
        </div>
      )}
    </section>
  );
}

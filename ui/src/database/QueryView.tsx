// The Query view: the editor with its read-only chip, the run with its
// write confirmation, cancel, the query library (history and saved
// queries) and the result of the selected connection's last run.
import { forwardRef, useEffect, useImperativeHandle, useRef, useState } from "react";
import { confirm as confirmDialog } from "../platform/dialog";
import { writeText } from "../platform/clipboard";
import {
  classifyStatements,
  failureText,
  hasReliableTabularResult,
  mysqlNullWarnings,
  queryOutputReader,
  readQueryOutput,
  type DbConnection,
} from "./client";
import {
  DELETE_STORAGE_FAILED,
  HISTORY_PER_CONNECTION,
  HISTORY_STORAGE_FAILED,
  historyLabel,
  SAVED_STORAGE_FAILED,
  type QueryLibrary,
  type SavedQuery,
} from "./queryLibrary";
import { QueryResultView } from "./QueryResultView";
import type { QueryResult } from "./resultExport";
import type { RequestCoordinator } from "./requests";
import type { StatementRunner } from "./runner";

export type QueryState =
  | { kind: "idle" }
  | { kind: "running" }
  | { kind: "error"; message: string }
  | { kind: "text"; stdout: string; truncated: boolean; elapsedMs: number; message: string }
  | { kind: "ok"; result: QueryResult };

export const QUERY_CANCELLED = "Query cancelled. Remote queries may still be running on the server.";
const NOT_TABULAR_TEXT = "Output is shown as text because result-set boundaries cannot be determined reliably.";
const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e)).replace(/^Error: /, "");

export function writeQuestion(sql: string, connectionName: string): string {
  return `This statement is not read-only and may modify data:\n\n${sql.trim().slice(0, 400)}\n\nRun it against "${connectionName}"?`;
}

export interface QueryViewHandle {
  // Puts the text into the editor; `onlyIfUntouched` keeps text the user typed.
  load(sql: string, onlyIfUntouched?: boolean): void;
  running(): boolean;
}

interface Props {
  connection: DbConnection;
  runner: StatementRunner;
  requests: RequestCoordinator;
  library: QueryLibrary;
}

export const QueryView = forwardRef<QueryViewHandle, Props>(function QueryView({ connection, runner, requests, library }, ref) {
  const [sql, setSql] = useState("");
  const [state, setState] = useState<{ connId: string; s: QueryState }>({ connId: connection.id, s: { kind: "idle" } });
  const [historyNotice, setHistoryNotice] = useState<string | null>(null);
  const [libraryMessage, setLibraryMessage] = useState<string | null>(null);
  const [, bump] = useState(0);
  const [savedId, setSavedId] = useState("");
  const [queryName, setQueryName] = useState("");
  const lastPreview = useRef<string | null>(null);
  const sqlRef = useRef(sql);
  sqlRef.current = sql;
  const pending = useRef(false);
  const conn = useRef(connection);
  conn.current = connection;

  // Another connection: a running query is cancelled and its late result dropped.
  useEffect(() => {
    setState({ connId: connection.id, s: { kind: "idle" } });
    setSavedId("");
    return () => requests.cancel("query");
  }, [connection.id, requests]);

  useImperativeHandle(ref, () => ({
    load(text, onlyIfUntouched = false) {
      const current = sqlRef.current;
      if (onlyIfUntouched && current.trim() !== "" && current !== lastPreview.current) return;
      lastPreview.current = onlyIfUntouched ? text : null;
      setSql(text);
    },
    running: () => pending.current,
  }));

  const kind = classifyStatements(sql);
  const show = (s: QueryState, connId: string) => setState((prev) => (prev.connId === connId ? { connId, s } : prev));

  async function run(text: string = sqlRef.current) {
    const c = conn.current;
    if (classifyStatements(text) === "empty" || pending.current) return;
    const token = requests.begin("query", c.id);
    if (!token) return;
    pending.current = true;
    show({ kind: "running" }, c.id);
    const signal = token.controller.signal;
    try {
      if (classifyStatements(text) === "write") {
        const yes = await confirmDialog(writeQuestion(text, c.name), { title: "Run non-read-only SQL", kind: "warning" });
        if (signal.aborted) return;
        if (!yes) {
          requests.finish(token);
          show({ kind: "idle" }, c.id);
          return;
        }
      }
      const saved = library.recordRun(c.id, text, Date.now());
      setHistoryNotice(saved ? null : HISTORY_STORAGE_FAILED);
      bump((n) => n + 1);
      const started = performance.now();
      let next: QueryState;
      try {
        const reader = queryOutputReader(c.engine, text);
        const outcome = await runner.runStatement(c, text, signal, {}, false, true, reader ? (piece) => reader.push(piece) : undefined);
        const elapsedMs = performance.now() - started;
        if (!requests.finish(token)) return;
        if ("failure" in outcome) next = { kind: "error", message: failureText(outcome.failure) };
        else if (!hasReliableTabularResult(text, c.engine))
          next = { kind: "text", stdout: outcome.stdout, truncated: outcome.truncated, elapsedMs, message: NOT_TABULAR_TEXT };
        else {
          try {
            const table = readQueryOutput(c.engine, outcome, text, reader);
            next = {
              kind: "ok",
              result: {
                columns: table.columns,
                table,
                rowCount: table.length,
                elapsedMs,
                truncated: outcome.truncated,
                warnings: mysqlNullWarnings(c.engine, table),
              },
            };
          } catch (e) {
            next = {
              kind: "text", stdout: outcome.stdout, truncated: outcome.truncated, elapsedMs,
              message: `The SQL ran, but its output could not be displayed as a table: ${errorText(e)}`,
            };
          }
        }
      } catch (e) {
        if (!requests.finish(token)) return;
        next = { kind: "error", message: errorText(e) };
      }
      show(next, c.id);
    } finally {
      requests.finish(token);
      pending.current = false;
      bump((n) => n + 1);
    }
  }

  const cancel = () => {
    requests.cancel("query");
    pending.current = false;
    show({ kind: "error", message: QUERY_CANCELLED }, conn.current.id);
  };

  const history = library.historyFor(connection.id);
  const saved = library.savedFor(connection.id);
  const selectedSaved: SavedQuery | undefined = saved.find((q) => q.id === savedId);
  const running = state.s.kind === "running";

  const loadText = (text: string) => {
    lastPreview.current = null;
    setSql(text);
  };
  const saveQuery = (id: string) => {
    const ok = library.save({ connectionId: connection.id, id, name: queryName.trim(), sql });
    setLibraryMessage(ok ? "Query saved." : SAVED_STORAGE_FAILED);
    setQueryName("");
    setSavedId("");
  };
  const deleteSaved = async (q: SavedQuery) => {
    const yes = await confirmDialog(`Delete saved query "${q.name}"?`, { title: "Delete saved query", kind: "warning" });
    if (!yes) return;
    const ok = library.remove(q.connectionId, q.id);
    setLibraryMessage(ok ? "Saved query deleted." : DELETE_STORAGE_FAILED);
    setSavedId("");
    bump((n) => n + 1);
  };

  return (
    <div className="db-query" data-testid="query-view">
      <section className="db-library" aria-label="Query library">
        <div className="modal-actions">
          <label>
            History{" "}
            <select value="" disabled={history.length === 0} onChange={(e) => e.target.value !== "" && loadText(history[Number(e.target.value)].sql)}>
              <option value="">{history.length ? `Load recent query (${history.length})` : "No runs yet"}</option>
              {history.map((h, i) => (
                <option key={i} value={i}>
                  {historyLabel(h.sql)}
                </option>
              ))}
            </select>
          </label>
          <label>
            Saved queries{" "}
            <select
              value={savedId}
              onChange={(e) => {
                const q = saved.find((x) => x.id === e.target.value);
                setSavedId(e.target.value);
                if (q) {
                  setQueryName(q.name);
                  loadText(q.sql);
                }
              }}
            >
              <option value="">{saved.length ? "Load saved query" : "No saved queries"}</option>
              {saved.map((q) => (
                <option key={q.id} value={q.id}>
                  {q.name}
                </option>
              ))}
            </select>
          </label>
          <button type="button" disabled={!selectedSaved} onClick={() => selectedSaved && loadText(selectedSaved.sql)}>
            Load saved query
          </button>
          <button type="button" disabled={!selectedSaved} onClick={() => selectedSaved && void deleteSaved(selectedSaved)}>
            Delete saved query
          </button>
        </div>
        <div className="modal-actions">
          <label>
            Query name <input value={queryName} onChange={(e) => setQueryName(e.target.value)} />
          </label>
          <button type="button" disabled={sql.trim() === "" || queryName.trim() === ""} onClick={() => saveQuery(crypto.randomUUID())}>
            Save query
          </button>
          <button
            type="button"
            disabled={sql.trim() === "" || queryName.trim() === "" || !selectedSaved}
            onClick={() => selectedSaved && saveQuery(selectedSaved.id)}
          >
            Update saved query
          </button>
        </div>
        <p className="muted">Queries are saved for this connection. To edit, load a saved query, change its name or editor SQL, then update it.</p>
        {libraryMessage && <p role="status">{libraryMessage}</p>}
        <details>
          <summary>Query history ({history.length})</summary>
          <p className="muted">
            Last {HISTORY_PER_CONNECTION} distinct submitted queries for this connection, newest first, including failed runs. Reruns refresh the
            timestamp.
          </p>
          {history.length === 0 ? (
            <p className="muted">Run a query to start its history.</p>
          ) : (
            <ul className="db-history">
              {history.map((h, i) => (
                <li key={i}>
                  <span className="muted">
                    {h.timestamp === null ? "Execution time unavailable (older entry)" : new Date(h.timestamp).toLocaleString()}
                  </span>
                  <pre>{h.sql}</pre>
                  <button type="button" onClick={() => loadText(h.sql)}>
                    Load
                  </button>
                  <button
                    type="button"
                    disabled={running}
                    onClick={() => {
                      loadText(h.sql);
                      void run(h.sql);
                    }}
                  >
                    Run again
                  </button>
                  <button type="button" onClick={() => void writeText(h.sql).then(() => setLibraryMessage("SQL copied."), (e) => setLibraryMessage(errorText(e)))}>
                    Copy SQL
                  </button>
                </li>
              ))}
            </ul>
          )}
        </details>
      </section>
      <textarea
        className="db-editor"
        aria-label="SQL"
        spellCheck={false}
        value={sql}
        onChange={(e) => setSql(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter" && (e.ctrlKey || e.metaKey) && !e.nativeEvent.isComposing) {
            e.preventDefault();
            void run();
          }
        }}
      />
      <div className="modal-actions">
        <button type="button" className="btn-accent" disabled={running || kind === "empty"} onClick={() => void run()}>
           Run (⌘/Ctrl+Enter)
        </button>
        {running && (
          <button type="button" onClick={cancel}>
            Cancel
          </button>
        )}
        {kind === "read-only" && <span className="db-chip">Likely read-only</span>}
        {kind === "write" && <span className="db-chip db-chip-warn">⚠ Not read-only</span>}
      </div>
      {historyNotice && <p className="db-notice">{historyNotice}</p>}
      <QueryOutcome state={state.connId === connection.id ? state.s : { kind: "idle" }} />
    </div>
  );
});

function QueryOutcome({ state }: { state: QueryState }) {
  if (state.kind === "idle") return <p className="muted">Run a query to see results here.</p>;
  if (state.kind === "running") return <p className="db-status">Running…</p>;
  if (state.kind === "error")
    return (
      <p className="db-error" role="alert">
        {state.message}
      </p>
    );
  if (state.kind === "text")
    return (
      <div>
        <p className="db-status">
          {state.truncated ? "Partial output" : "Execution completed"} · {Math.round(state.elapsedMs)} ms. {state.message} Run one tabular statement
          for grid, charts, and export.
          {state.truncated && " Output reached the limit; cancellation was requested. Remote execution may continue."}
        </p>
        <pre className="db-text-output">{state.stdout === "" ? "No output returned." : state.stdout}</pre>
      </div>
    );
  const r = state.result;
  const rows = r.columns.length === 0 ? "No tabular output" : `${r.rowCount} fetched ${r.rowCount === 1 ? "row" : "rows"}`;
  return (
    <div>
      <p className="db-status">
        {r.truncated ? "Partial: " : ""}
        {rows} · {Math.round(r.elapsedMs)} ms
      </p>
      <QueryResultView key={JSON.stringify(r.columns)} result={r} />
      {r.warnings.map((w, i) => (
        <p key={i} className="db-notice">
          {w}
        </p>
      ))}
    </div>
  );
}

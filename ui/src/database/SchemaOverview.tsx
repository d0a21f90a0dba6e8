// The explorer's "Schema overview" tab: one read-only snapshot of the
// selected connection, as a table list or as the ER diagram. A failed or
// cancelled capture never replaces the snapshot already shown.
import { useEffect, useRef, useState } from "react";
import type { DbConnection } from "./client";
import { ErDiagram } from "./ErDiagram";
import { matchesFilter } from "./erLayout";
import { captureSchemaSnapshot, type SchemaSnapshot, type SnapshotTable } from "./schemaSnapshot";
import { ForeignKeyLines, PrimaryKeyLine } from "./SnapshotDiagram";

export type SchemaQuery = (c: DbConnection, sql: string, signal: AbortSignal) => Promise<{ stdout: string; truncated: boolean }>;

interface Props {
  connection: DbConnection;
  query: SchemaQuery;
}

// What the diagram draws before the first capture: nothing.
const emptySnapshot = (c: DbConnection): SchemaSnapshot => ({ version: 1, engine: c.engine, schemas: [], warnings: [] });
const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

function keysOf(table: SnapshotTable, column: string): string {
  if (table.primaryKey === null || table.foreignKeys === null) return "Unavailable";
  const flags = [];
  if (table.primaryKey.some((k) => k.columns.includes(column))) flags.push("PK");
  if (table.foreignKeys.some((k) => k.columns.includes(column))) flags.push("FK");
  return flags.length ? flags.join(", ") : "—";
}

function TableList({ snapshot, filter, onFilter }: { snapshot: SchemaSnapshot; filter: string; onFilter(f: string): void }) {
  const total = snapshot.schemas.reduce((n, s) => n + s.tables.length, 0);
  const sections = snapshot.schemas
    .map((s) => ({ name: s.name, tables: s.tables.filter((t) => matchesFilter(s.name, t.name, filter)) }))
    .filter((s) => s.tables.length > 0);
  return (
    <div className="db-overview-list">
      <label>
        {"Filter tables "}
        <input type="search" value={filter} onChange={(e) => onFilter(e.target.value)} />
      </label>
      {total === 0 ? (
        <p className="muted">No visible base tables. Refresh after creating a table or check the connection’s catalog permissions.</p>
      ) : sections.length === 0 ? (
        <p className="muted">No matching tables. Clear the filter to see all tables.</p>
      ) : (
        sections.map((s) => (
          <section key={s.name} className="db-overview-schema">
            <h4>{`${s.name} (${s.tables.length} tables)`}</h4>
            {s.tables.map((t) => (
              <details key={t.name} data-table={`${s.name}.${t.name}`}>
                <summary>{`${t.name} (${t.columns.length} columns)`}</summary>
                <table className="db-grid">
                  <thead>
                    <tr>
                      <th>Column</th>
                      <th>Type</th>
                      <th>Nullable</th>
                      <th>Keys</th>
                    </tr>
                  </thead>
                  <tbody>
                    {t.columns.map((c) => (
                      <tr key={c.name}>
                        <td>{c.name}</td>
                        <td>{c.type || "(untyped)"}</td>
                        <td>{c.nullable ? "Yes" : "No"}</td>
                        <td>{keysOf(t, c.name)}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
                <PrimaryKeyLine table={t} />
                <ForeignKeyLines table={t} definitions={false} />
              </details>
            ))}
          </section>
        ))
      )}
    </div>
  );
}

export function SchemaOverview({ connection, query }: Props) {
  const [snapshot, setSnapshot] = useState<SchemaSnapshot | null>(null);
  const [at, setAt] = useState("");
  const [mode, setMode] = useState<"list" | "diagram">("list");
  const [filter, setFilter] = useState("");
  const [busy, setBusy] = useState(false);
  const [progress, setProgress] = useState("");
  const [error, setError] = useState<string | null>(null);
  const running = useRef<AbortController | null>(null);
  const hasSnapshot = useRef(false);
  useEffect(() => () => running.current?.abort(), []);

  const load = async () => {
    if (running.current) return;
    const controller = new AbortController();
    running.current = controller;
    const { signal } = controller;
    setBusy(true);
    setProgress("Reading schema…");
    try {
      const snap = await captureSchemaSnapshot(connection.engine, (sql) => query(connection, sql, signal), signal, (text) => {
        if (running.current === controller) setProgress(text);
      });
      if (running.current !== controller || signal.aborted) return;
      hasSnapshot.current = true;
      setSnapshot(snap);
      setAt(new Date().toLocaleString());
      setError(null);
    } catch (e) {
      if (running.current !== controller || signal.aborted) return;
      setError(`${errorText(e)}${hasSnapshot.current ? " Previous overview retained." : ""}`);
    } finally {
      if (running.current === controller) {
        running.current = null;
        setBusy(false);
        setProgress("");
      }
    }
  };
  const cancel = () => {
    const controller = running.current;
    if (!controller) return;
    running.current = null;
    controller.abort();
    setBusy(false);
    setProgress("");
  };
  const tableCount = snapshot ? snapshot.schemas.reduce((n, s) => n + s.tables.length, 0) : 0;

  return (
    <div className="db-overview" data-testid="schema-overview">
      <p className="muted">
        {`Read-only overview of ${connection.name}: base tables, columns, types, and available keys, grouped by schema or database. Metadata stays in memory.`}
      </p>
      <div className="db-overview-actions">
        <button type="button" disabled={busy} onClick={() => void load()}>
          {snapshot ? "Refresh overview" : "Load schema overview"}
        </button>
        {busy && (
          <>
            <span role="status" className="db-progress">
              {progress}
            </span>
            <button type="button" onClick={cancel}>
              Cancel
            </button>
          </>
        )}
        {snapshot && !busy && <span className="muted db-overview-status">{`${tableCount} tables · ${at}`}</span>}
      </div>
      {error && (
        <p className="db-error" role="alert">
          {error}
        </p>
      )}
      <div className="db-views" role="group" aria-label="Overview display">
        <button type="button" aria-pressed={mode === "list"} onClick={() => setMode("list")}>
          Table list
        </button>
        <button type="button" aria-pressed={mode === "diagram"} onClick={() => setMode("diagram")}>
          ER diagram
        </button>
      </div>
      {snapshot && (
        <details>
          <summary>Introspection limitations</summary>
          <ul>
            {snapshot.warnings.map((w) => (
              <li key={w}>{w}</li>
            ))}
          </ul>
        </details>
      )}
      {mode === "diagram" ? (
        <ErDiagram
          snapshot={snapshot ?? emptySnapshot(connection)}
          onViewInList={(schema, table) => {
            setMode("list");
            setFilter(`${schema}.${table}`);
          }}
        />
      ) : (
        snapshot && <TableList snapshot={snapshot} filter={filter} onFilter={setFilter} />
      )}
    </div>
  );
}

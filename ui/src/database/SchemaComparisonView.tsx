// The schema comparison of the "Schema diff" tab: a Before and an After
// snapshot from one connection or two, their diff, the review SQL (shown and
// copied, never run), and a diagram of either snapshot.
import { useEffect, useMemo, useRef, useState } from "react";
import { writeText } from "../platform/clipboard";
import type { DbConnection } from "./client";
import {
  columnDescription,
  diffSchemaSnapshots,
  foreignKeyDescription,
  hasSchemaChanges,
  keyDescription,
  reviewMigrationSql,
  type NamedListDiff,
  type SchemaDiff,
} from "./schemaDiff";
import { captureSchemaSnapshot, type SchemaSnapshot, type SnapshotColumn, type SnapshotForeignKey, type SnapshotIndex, type SnapshotKey } from "./schemaSnapshot";
import type { SchemaQuery } from "./SchemaOverview";
import { SnapshotDiagram } from "./SnapshotDiagram";

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

function EntryList<T extends { name: string }>({ title, diff, describe }: { title: string; diff: NamedListDiff<T> | null; describe(x: T): string }) {
  if (!diff || diff.added.length + diff.removed.length + diff.changed.length === 0) return null;
  return (
    <div className="db-diff-list">
      <h5>{title}</h5>
      <ul>
        {diff.added.map((x) => (
          <li key={`a${x.name}`}>{`Added ${x.name}: ${describe(x)}`}</li>
        ))}
        {diff.removed.map((x) => (
          <li key={`r${x.name}`}>{`Removed ${x.name}: ${describe(x)}`}</li>
        ))}
        {diff.changed.map((x) => (
          <li key={`c${x.after.name}`}>
            {`Changed ${x.after.name}`}
            <div>{`Before: ${describe(x.before)}`}</div>
            <div>{`After: ${describe(x.after)}`}</div>
          </li>
        ))}
      </ul>
    </div>
  );
}

export function SchemaDiffView({ diff }: { diff: SchemaDiff | null }) {
  const sql = useMemo(() => (diff ? reviewMigrationSql(diff) : ""), [diff]);
  const [copied, setCopied] = useState<string | null>(null);
  if (!diff) return <p className="muted">Capture both snapshots to see changes.</p>;
  return (
    <div className="db-diff" data-testid="schema-diff">
      <h4>Schema diff · Before → After</h4>
      <p role="status" className="db-diff-status">{`${diff.addedTables.length} added, ${diff.removedTables.length} removed, ${diff.changedTables.length} changed tables.`}</p>
      {!hasSchemaChanges(diff) && <p className="muted">No differences in compared metadata. Unavailable metadata is excluded.</p>}
      {diff.addedSchemas.map((s) => (
        <p key={`as${s}`}>{`Added schema ${s}`}</p>
      ))}
      {diff.removedSchemas.map((s) => (
        <p key={`rs${s}`}>{`Removed schema ${s}`}</p>
      ))}
      {[
        ["Added", diff.addedTables],
        ["Removed", diff.removedTables],
      ].map(([word, refs]) =>
        (refs as SchemaDiff["addedTables"]).map((t) => (
          <details key={`${word}${t.schema}.${t.table}`}>
            <summary>{`${word} table ${t.schema}.${t.table}`}</summary>
            <ul>
              {t.detail.columns.map((c) => (
                <li key={c.name}>{`${c.name}: ${columnDescription(c)}`}</li>
              ))}
            </ul>
          </details>
        )),
      )}
      {diff.changedTables.map((t) => (
        <details key={`c${t.schema}.${t.name}`} open>
          <summary>{`Changed table ${t.schema}.${t.name}`}</summary>
          <EntryList<SnapshotColumn> title="Columns" diff={t.columns} describe={columnDescription} />
          <EntryList<SnapshotKey> title="Primary key" diff={t.primaryKey} describe={keyDescription} />
          <EntryList<SnapshotForeignKey> title="Foreign keys" diff={t.foreignKeys} describe={foreignKeyDescription} />
          <EntryList<SnapshotIndex> title="Indexes" diff={t.indexes} describe={(x) => x.definition} />
        </details>
      ))}
      <details className="db-review-sql">
        <summary>Migration SQL · review before running</summary>
        <p className="muted">
          Best-effort PostgreSQL candidates to transform Before into After. Review before running. Drops lose data; casts, dependencies, keys and indexes need manual review.
        </p>
        <textarea className="db-editor" readOnly aria-label="Migration SQL — review before running" value={sql} rows={12} />
        <div>
          <button type="button" onClick={() => void writeText(sql).then(() => setCopied("SQL copied."), (e) => setCopied(errorText(e)))}>
            Copy SQL
          </button>
          {copied && <span className="muted"> {copied}</span>}
        </div>
      </details>
    </div>
  );
}

type Side = "before" | "after";
interface Captured {
  snapshot: SchemaSnapshot;
  source: string;
  at: string;
}
const SIDE_TITLES: Record<Side, string> = { before: "Before (current structure)", after: "After (desired structure)" };
export const CHOOSE_AVAILABLE = "Choose an available connection.";
const UNAVAILABLE = "\u0000unavailable";

interface Props {
  connections: readonly DbConnection[];
  selected: DbConnection | null;
  query: SchemaQuery;
}

export function SchemaComparisonView({ connections, selected, query }: Props) {
  const [chosen, setChosen] = useState<Record<Side, string | null>>({ before: null, after: null });
  const [entries, setEntries] = useState<Record<Side, Captured | null>>({ before: null, after: null });
  const [capturing, setCapturing] = useState<Side | null>(null);
  const [progress, setProgress] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [drawn, setDrawn] = useState<Side>("after");
  const running = useRef<AbortController | null>(null);
  useEffect(() => () => running.current?.abort(), []);

  const fallback = selected ?? connections[0] ?? null;
  // The id a side would capture: its remembered choice, else the selection.
  const sideId = (side: Side) => chosen[side] ?? fallback?.id ?? null;

  const capture = async (side: Side) => {
    if (running.current) return;
    const id = sideId(side);
    const c = connections.find((x) => x.id === id);
    if (!c) {
      setError(CHOOSE_AVAILABLE);
      return;
    }
    setChosen((prev) => ({ ...prev, [side]: c.id }));
    const controller = new AbortController();
    running.current = controller;
    const { signal } = controller;
    setCapturing(side);
    setError(null);
    setProgress("Reading schema…");
    try {
      const snapshot = await captureSchemaSnapshot(c.engine, (sql) => query(c, sql, signal), signal, (text) => {
        if (running.current === controller) setProgress(text);
      });
      if (running.current !== controller || signal.aborted) return;
      setEntries((prev) => ({ ...prev, [side]: { snapshot, source: c.name, at: new Date().toLocaleString() } }));
      setDrawn(side);
    } catch (e) {
      if (running.current !== controller || signal.aborted) return;
      setError(`${errorText(e)} Existing snapshots are unchanged.`);
    } finally {
      if (running.current === controller) {
        running.current = null;
        setCapturing(null);
        setProgress("");
      }
    }
  };
  const cancel = () => {
    const controller = running.current;
    if (!controller) return;
    running.current = null;
    controller.abort();
    setCapturing(null);
    setProgress("");
  };

  const { before, after } = entries;
  const diff = useMemo(() => (before && after ? diffSchemaSnapshots(before.snapshot, after.snapshot) : null), [before, after]);
  const limitations = diff
    ? diff.warnings
    : [...new Set([...(before?.snapshot.warnings ?? []), ...(after?.snapshot.warnings ?? [])])].sort();
  const shownSide: Side | null = before && after ? drawn : after ? "after" : before ? "before" : null;
  const shown = shownSide ? entries[shownSide] : null;

  const block = (side: Side) => {
    const id = sideId(side);
    const missing = id !== null && !connections.some((c) => c.id === id);
    const entry = entries[side];
    return (
      <div className="db-compare-side" data-side={side}>
        <h5>{SIDE_TITLES[side]}</h5>
        <select
          aria-label={`${side === "before" ? "Before" : "After"} connection`}
          value={missing ? UNAVAILABLE : (id ?? "")}
          disabled={capturing !== null}
          onChange={(e) => setChosen((prev) => ({ ...prev, [side]: e.target.value }))}
        >
          {missing && (
            <option value={UNAVAILABLE} disabled>
              Unavailable connection — choose another
            </option>
          )}
          {fallback && <option value={fallback.id}>{`Selected: ${fallback.name}`}</option>}
          {connections
            .filter((c) => c.id !== fallback?.id)
            .map((c) => (
              <option key={c.id} value={c.id}>
                {c.name}
              </option>
            ))}
        </select>
        <button type="button" disabled={capturing !== null} onClick={() => void capture(side)}>
          {`Capture ${side}`}
        </button>
        <p className="muted db-compare-status">{entry ? `${entry.source} · ${entry.at}` : "No snapshot captured"}</p>
      </div>
    );
  };

  return (
    <div className="db-compare" data-testid="schema-comparison">
      <p className="muted">
        Capture Before and After to compare two connections, or capture the same connection again after a schema change. Snapshots stay in memory while this panel is open.
      </p>
      <div className="db-compare-sides">
        {block("before")}
        {block("after")}
      </div>
      {capturing && (
        <p className="db-progress">
          <span role="status">{progress}</span>{" "}
          <button type="button" onClick={cancel}>
            Cancel capture
          </button>
        </p>
      )}
      {error && (
        <p className="db-error" role="alert">
          {error}
        </p>
      )}
      {(before || after) && (
        <details>
          <summary>{`Capture and comparison limitations (${limitations.length})`}</summary>
          <ul>
            {limitations.map((w) => (
              <li key={w}>{w}</li>
            ))}
          </ul>
        </details>
      )}
      <SchemaDiffView diff={diff} />
      <section className="db-compare-diagram">
        <h4>Snapshot diagram (before / after)</h4>
        <p className="muted">For an interactive, single-connection ER diagram, use the Schema overview tab. This diagram draws the captured before/after snapshot.</p>
        {before && after && (
          <label>
            {"Diagram snapshot "}
            <select value={drawn} onChange={(e) => setDrawn(e.target.value as Side)}>
              <option value="before">Before</option>
              <option value="after">After</option>
            </select>
          </label>
        )}
        {shown ? (
          <>
            <p className="muted">{`${shown.source} · ${shown.at}`}</p>
            <SnapshotDiagram key={shownSide} snapshot={shown.snapshot} />
          </>
        ) : (
          <p className="muted">Capture a snapshot to draw its tables and relationships.</p>
        )}
      </section>
    </div>
  );
}

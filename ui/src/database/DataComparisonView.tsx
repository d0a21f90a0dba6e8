// "Compare data": one read-only query (or one table) on a left and a right
// connection at once, the rows classified as same, changed or on one side
// only, with filters, warnings, a diff export and named comparisons.
import { useEffect, useMemo, useRef, useState } from "react";
import { save as saveDialog, confirm as confirmDialog } from "../platform/dialog";
import { writeText } from "../platform/clipboard";
import { backend } from "../bridge/backend";
import type { Cell, DbConnection } from "./client";
import { keyMetadataQuery } from "./schemaSnapshot";
import { parseSchemaListing } from "./client";
import {
  checkCompareQuery,
  compareResultSets,
  COMPARE_CATEGORIES,
  COMPARE_CATEGORY_LABELS,
  COMPARE_ROW_LIMIT,
  comparisonToCsv,
  comparisonToJson,
  connectionOptionLabel,
  loadComparisons,
  removeComparison,
  saveComparisons,
  tableCompareQuery,
  upsertComparison,
  type CompareCategory,
  type ComparisonResult,
  type ComparisonRow,
  type KeyMode,
  type SavedComparison,
} from "./dataCompare";
import type { CompareQueryResult } from "./runner";
import type { ExportFormat } from "./resultExport";

export type RunOn = (c: DbConnection, sql: string, signal: AbortSignal) => Promise<CompareQueryResult>;

interface Props {
  connections: readonly DbConnection[];
  hostLabel(hostId: string): string;
  runOn: RunOn;
}

type RunState =
  | { kind: "idle" }
  | { kind: "running" }
  | { kind: "error"; message: string }
  | { kind: "ok"; left: CompareQueryResult; right: CompareQueryResult };

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e)).replace(/^Error: /, "");
const SESSION_ONLY = "Saved for this session only — local storage is unavailable or full.";
const GRID_LIMIT = COMPARE_ROW_LIMIT;

export const splitKeyColumns = (text: string) =>
  text
    .split(",")
    .map((k) => k.trim())
    .filter((k) => k !== "");

export function keyModeFor(keys: readonly string[], detected: boolean): KeyMode {
  return keys.length === 0 ? "row-hash" : detected ? "primary-key" : "columns";
}

// The warnings shown above a result (and written into its exports).
export function comparisonWarnings(r: ComparisonResult, sideWarnings: readonly string[]): string[] {
  const out: string[] = [];
  if (r.leftOnlyColumns.length || r.rightOnlyColumns.length) {
    let text = "Column sets differ — compared on the shared columns only.";
    if (r.leftOnlyColumns.length) text += ` Left-only: ${r.leftOnlyColumns.join(", ")}.`;
    if (r.rightOnlyColumns.length) text += ` Right-only: ${r.rightOnlyColumns.join(", ")}.`;
    out.push(text);
  }
  out.push(...sideWarnings);
  if (r.numericCoincidences > 0)
    out.push(
      `${r.numericCoincidences} ${r.numericCoincidences === 1 ? "cell" : "cells"} matched only after numeric normalization — their stored text differs (e.g. "007" vs "7", "1.0" vs "1"). Rows shown as "same" may not be byte-identical; changed cells display both stored values.`,
    );
  if (r.keyMode === "row-hash")
    out.push(
      'No key columns chosen: rows are matched on their full contents, so a modified row shows as one "only left" and one "only right" (not a single "changed"). Set a key column for per-cell change detection.',
    );
  if (r.hasDuplicateKeys)
    out.push(
      `Non-unique key: some key values appear more than once (${r.duplicateKeys.slice(0, 5).join("; ")}${r.duplicateKeys.length > 5 ? "; …" : ""}). Duplicates are paired in row order; extras show as only-left/only-right.`,
    );
  if (r.leftOutputTruncated || r.rightOutputTruncated)
    out.push(
      'A side hit the output cap, so its result is partial — rows beyond the cap are unknown and this diff is provisional (a row shown as "only left" may exist on the right past the cut-off). Add a LIMIT / narrower query.',
    );
  if (r.leftRowCapped || r.rightRowCapped)
    out.push(
      `Compared the first ${COMPARE_ROW_LIMIT.toLocaleString()} rows of each side (left had ${r.leftTotal.toLocaleString()}, right ${r.rightTotal.toLocaleString()}); rows past that were not compared.`,
    );
  return out;
}

function Value({ value, title }: { value: Cell; title?: string }) {
  if (value === null)
    return (
      <span className="db-null" title={title}>
        NULL
      </span>
    );
  return <span title={title}>{value}</span>;
}

const BADGES: Record<CompareCategory, string> = { changed: "≠", "only-left": "◀", "only-right": "▶", same: "=" };

export function ComparisonRowView({ row, leftName, rightName }: { row: ComparisonRow; leftName: string; rightName: string }) {
  return (
    <tr className={`db-cmp-${row.category}`}>
      <td>
        <span className="db-cmp-badge" title={COMPARE_CATEGORY_LABELS[row.category]}>
          {BADGES[row.category]}
        </span>
      </td>
      {row.cells.map((cell, i) => {
        if (row.category === "only-left") return <td key={i}><Value value={cell.left} /></td>;
        if (row.category === "only-right") return <td key={i}><Value value={cell.right} /></td>;
        if (cell.coincided || cell.changed)
          return (
            <td key={i} className={cell.changed ? "db-cmp-changed-cell" : "db-cmp-coincided"} title={cell.coincided ? "Matched only after numeric normalization; the stored text differs" : undefined}>
              <Value value={cell.left} title={`${leftName} (left)`} />
              {cell.coincided ? " ≈ " : " → "}
              <Value value={cell.right} title={`${rightName} (right)`} />
            </td>
          );
        return <td key={i}><Value value={cell.left} /></td>;
      })}
    </tr>
  );
}

export function ComparisonExport({ result, warnings }: { result: ComparisonResult; warnings: readonly string[] }) {
  const [busy, setBusy] = useState(false);
  const [format, setFormat] = useState<ExportFormat>("csv");
  const [message, setMessage] = useState<string | null>(null);
  const n = result.rows.length;
  const text = (f: ExportFormat) => (f === "csv" ? comparisonToCsv(result, warnings) : comparisonToJson(result, warnings));
  const exclusive = async (work: () => Promise<string | null>) => {
    if (busy) return;
    setBusy(true);
    try {
      const done = await work();
      if (done !== null) setMessage(done);
    } catch (e) {
      setMessage(`Export failed: ${errorText(e)}`);
    } finally {
      setBusy(false);
    }
  };
  const done = (verb: string, f: ExportFormat) => `${verb} ${n} diff rows as ${f.toUpperCase()}.`;
  return (
    <details className="db-export db-cmp-export">
      <summary>Export diff ▾</summary>
      <div className="modal-actions">
        <button type="button" disabled={busy} onClick={() => void exclusive(async () => (await writeText(text("csv")), done("Copied", "csv")))}>
          Copy as CSV
        </button>
        <button type="button" disabled={busy} onClick={() => void exclusive(async () => (await writeText(text("json")), done("Copied", "json")))}>
          Copy as JSON
        </button>
        <label>
          Save format{" "}
          <select value={format} onChange={(e) => setFormat(e.target.value as ExportFormat)}>
            <option value="csv">CSV</option>
            <option value="json">JSON</option>
          </select>
        </label>
        <button
          type="button"
          disabled={busy}
          onClick={() =>
            void exclusive(async () => {
              const path = await saveDialog({
                title: "Export comparison diff",
                defaultPath: `comparison-diff.${format}`,
                filters: [{ name: format.toUpperCase(), extensions: [format] }],
              });
              if (!path) return null;
              await backend.localWriteText(path, text(format));
              return done("Saved", format);
            })
          }
        >
          Save…
        </button>
      </div>
      {message && <p role="status">{message}</p>}
      <p className="muted">Exports every classified row with a category column and a left/right pair per compared column.</p>
    </details>
  );
}

export function ComparisonResultView({
  result,
  sideWarnings,
  filter,
  onFilter,
  leftName,
  rightName,
}: {
  result: ComparisonResult;
  sideWarnings: readonly string[];
  filter: "all" | CompareCategory;
  onFilter(f: "all" | CompareCategory): void;
  leftName: string;
  rightName: string;
}) {
  const warnings = useMemo(() => comparisonWarnings(result, sideWarnings), [result, sideWarnings]);
  const rows = useMemo(() => (filter === "all" ? result.rows : result.rows.filter((r) => r.category === filter)), [result, filter]);
  const s = result.summary;
  const counts: Record<CompareCategory, number> = { changed: s.changed, "only-left": s.onlyLeft, "only-right": s.onlyRight, same: s.same };
  const n = result.comparedColumns.length;
  const aligned =
    result.keyMode === "row-hash"
      ? "whole-row match"
      : result.keyMode === "primary-key"
        ? `primary key (${result.keyColumns.join(", ")})`
        : `key: ${result.keyColumns.join(", ")}`;
  return (
    <div className="db-cmp-result" data-testid="comparison-result">
      <p className="db-cmp-chips" role="status">
        <span className="db-chip">{`${s.changed} changed`}</span> <span className="db-chip">{`${s.onlyLeft} only left`}</span>{" "}
        <span className="db-chip">{`${s.onlyRight} only right`}</span> <span className="db-chip">{`${s.same} same`}</span>{" "}
        <span className="db-chip">{`Aligned by ${aligned} · ${n} compared column${n === 1 ? "" : "s"}`}</span>
      </p>
      <ul className="db-cmp-warnings">
        {(result.leftOnlyColumns.length > 0 || result.rightOnlyColumns.length > 0) && (
          <li className="db-notice">
            {" "}
            Column sets differ — compared on the shared columns only.
            {result.leftOnlyColumns.length > 0 && (
              <>
                {" "}
                Left-only: <code>{result.leftOnlyColumns.join(", ")}</code>.
              </>
            )}
            {result.rightOnlyColumns.length > 0 && (
              <>
                {" "}
                Right-only: <code>{result.rightOnlyColumns.join(", ")}</code>.
              </>
            )}
          </li>
        )}
        {warnings
          .filter((w) => !w.startsWith("Column sets differ"))
          .map((w) => (
            <li key={w} className="db-notice">
              {` ${w}`}
            </li>
          ))}
      </ul>
      <div className="db-cmp-filters" role="group" aria-label="Row filter">
        <button type="button" aria-pressed={filter === "all"} onClick={() => onFilter("all")}>
          {`All (${result.rows.length})`}
        </button>
        {COMPARE_CATEGORIES.map((c) => (
          <button key={c} type="button" aria-pressed={filter === c} onClick={() => onFilter(c)}>
            {`${COMPARE_CATEGORY_LABELS[c]} (${counts[c]})`}
          </button>
        ))}
      </div>
      <ComparisonExport result={result} warnings={warnings} />
      {rows.length === 0 ? (
        <p className="muted">No rows in this category.</p>
      ) : (
        <>
          {rows.length > GRID_LIMIT && (
            <p className="muted">{`Showing the first ${GRID_LIMIT.toLocaleString()} of ${rows.length.toLocaleString()} rows in this view. Export includes every row.`}</p>
          )}
          <div className="db-grid-wrap">
            <table className="db-grid db-cmp-grid" aria-label="Comparison rows">
              <thead>
                <tr>
                  <th>Δ</th>
                  {result.comparedColumns.map((c, i) => (
                    <th key={i}>{c}</th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {rows.slice(0, GRID_LIMIT).map((row, i) => (
                  <ComparisonRowView key={i} row={row} leftName={leftName} rightName={rightName} />
                ))}
              </tbody>
            </table>
          </div>
        </>
      )}
    </div>
  );
}

export function DataComparisonView({ connections, hostLabel, runOn }: Props) {
  const [leftId, setLeftId] = useState<string>(() => connections[0]?.id ?? "");
  const [rightId, setRightId] = useState<string>(() => (connections[1] ?? connections[0])?.id ?? "");
  const [mode, setMode] = useState<"query" | "table">("query");
  const [sql, setSql] = useState("");
  const [schema, setSchema] = useState("");
  const [table, setTable] = useState("");
  const [keyText, setKeyText] = useState("");
  const [numeric, setNumeric] = useState(true);
  const [detected, setDetected] = useState(false);
  const [run, setRun] = useState<RunState>({ kind: "idle" });
  const [filter, setFilter] = useState<"all" | CompareCategory>("all");
  const [detection, setDetection] = useState<string | null>(null);
  const [saved, setSaved] = useState<SavedComparison[]>(() => loadComparisons());
  const [name, setName] = useState("");
  const [savedMessage, setSavedMessage] = useState<string | null>(null);
  const controller = useRef<AbortController | null>(null);
  useEffect(() => () => controller.current?.abort(), []);

  const left = connections.find((c) => c.id === leftId) ?? null;
  const right = connections.find((c) => c.id === rightId) ?? null;
  const keys = useMemo(() => splitKeyColumns(keyText), [keyText]);
  const keyMode = keyModeFor(keys, detected);
  const label = (c: DbConnection) => connectionOptionLabel(c, c.location.kind === "ssh" ? hostLabel(c.location.hostId) : "local");
  // Each side's text: a table is queried in that side's own dialect.
  const sideSql = (c: DbConnection | null) =>
    mode === "query" ? sql : c && table.trim() ? tableCompareQuery(c.engine, schema, table.trim(), keys) : "";
  const leftSql = sideSql(left);
  const rightSql = sideSql(right);

  const stop = () => {
    controller.current?.abort();
    controller.current = null;
  };
  const changeSide = (side: "left" | "right", id: string) => {
    stop();
    setRun({ kind: "idle" });
    (side === "left" ? setLeftId : setRightId)(id);
  };

  const outcome = useMemo(() => {
    if (run.kind !== "ok") return null;
    return compareResultSets({
      left: run.left,
      right: run.right,
      keyColumns: keys,
      keyMode,
      numeric,
      leftOutputTruncated: run.left.truncated,
      rightOutputTruncated: run.right.truncated,
    });
  }, [run, keys, keyMode, numeric]);
  const sideWarnings = useMemo(() => (run.kind === "ok" ? [...new Set([...run.left.warnings, ...run.right.warnings])] : []), [run]);

  const start = async () => {
    if (!left || !right) {
      setRun({ kind: "error", message: "Pick a left and a right connection." });
      return;
    }
    const refused = checkCompareQuery(leftSql) ?? checkCompareQuery(rightSql);
    if (refused) {
      setRun({ kind: "error", message: refused });
      return;
    }
    stop();
    const mine = new AbortController();
    controller.current = mine;
    setRun({ kind: "running" });
    setFilter("all");
    try {
      const [l, r] = await Promise.all([runOn(left, leftSql, mine.signal), runOn(right, rightSql, mine.signal)]);
      if (mine.signal.aborted) return;
      setRun({ kind: "ok", left: l, right: r });
    } catch (e) {
      if (mine.signal.aborted) return;
      setRun({ kind: "error", message: errorText(e) });
    } finally {
      if (controller.current === mine) controller.current = null;
    }
  };
  const cancel = () => {
    stop();
    setRun({ kind: "idle" });
  };

  const detect = async () => {
    if (!left || !table.trim()) {
      setDetection("Enter a table name first.");
      return;
    }
    const s = schema.trim() || (left.engine === "postgres" ? "public" : "");
    const query = keyMetadataQuery(left.engine, s, table.trim());
    if (!query) {
      setDetection(`Primary-key auto-detection isn't available for ${left.engine}; enter key columns manually.`);
      return;
    }
    try {
      const listing = await runOn(left, query, new AbortController().signal);
      const at = listing.columns.indexOf("column_name");
      if (at < 0) {
        // The mysql and sqlite3 clients print nothing for an empty result.
        if (listing.columns.length === 0) setDetection("No primary key found on the left connection; enter key columns manually.");
        else setDetection("Could not read primary-key columns.");
        return;
      }
      const kindAt = listing.columns.indexOf("kind");
      const names = listing.rows
        .filter((r) => kindAt < 0 || r[kindAt] === "p")
        .map((r) => r[at])
        .filter((v): v is string => typeof v === "string" && v !== "");
      if (!names.length) {
        setDetection("No primary key found on the left connection; enter key columns manually.");
        return;
      }
      setKeyText(names.join(", "));
      setDetected(true);
      setDetection(`Primary key: ${names.join(", ")} (from ${left.name}).`);
    } catch (e) {
      setDetection(errorText(e));
    }
  };

  const trimmedName = name.trim();
  const exactMatch = saved.find((c) => c.name === trimmedName) ?? null;
  const saveCurrent = async () => {
    if (!trimmedName || !left || !right || leftSql.trim() === "") {
      setSavedMessage("Give the comparison a name and a query first.");
      return;
    }
    if (exactMatch) {
      const yes = await confirmDialog(`A saved comparison named "${trimmedName}" already exists. Overwrite it?`, { title: "Overwrite comparison", kind: "warning" });
      if (!yes) return;
    }
    const item: SavedComparison = {
      id: exactMatch?.id ?? crypto.randomUUID(),
      name: trimmedName,
      leftConnectionId: left.id,
      rightConnectionId: right.id,
      sql: leftSql,
      keyColumns: keys,
      keyMode,
    };
    const next = upsertComparison(saved, item);
    setSaved(next);
    setSavedMessage(saveComparisons(next) ? `${exactMatch ? "Replaced" : "Saved"} "${trimmedName}".` : SESSION_ONLY);
  };
  const load = (id: string) => {
    const item = saved.find((c) => c.id === id);
    if (!item) return;
    stop();
    setRun({ kind: "idle" });
    const leftThere = connections.some((c) => c.id === item.leftConnectionId);
    const rightThere = connections.some((c) => c.id === item.rightConnectionId);
    if (leftThere) setLeftId(item.leftConnectionId);
    if (rightThere) setRightId(item.rightConnectionId);
    setMode("query");
    setSql(item.sql);
    setKeyText(item.keyColumns.join(", "));
    setDetected(item.keyMode === "primary-key");
    setName(item.name);
    setSavedMessage(leftThere && rightThere ? null : "A saved connection for this comparison no longer exists — pick a connection.");
  };
  const remove = async () => {
    if (!exactMatch) return;
    const yes = await confirmDialog(`Delete the saved comparison "${exactMatch.name}"?`, { title: "Delete comparison", kind: "warning" });
    if (!yes) return;
    const next = removeComparison(saved, exactMatch.id);
    setSaved(next);
    setSavedMessage(saveComparisons(next) ? `Deleted "${exactMatch.name}".` : SESSION_ONLY);
  };

  const connectionSelect = (side: "left" | "right") => (
    <label>
      {side === "left" ? "Left connection" : "Right connection"}{" "}
      <select
        aria-label={side === "left" ? "Left connection" : "Right connection"}
        value={side === "left" ? leftId : rightId}
        onChange={(e) => changeSide(side, e.target.value)}
      >
        {connections.map((c) => (
          <option key={c.id} value={c.id}>
            {label(c)}
          </option>
        ))}
      </select>
    </label>
  );

  return (
    <div className="db-data-compare" data-testid="data-comparison">
      <div className="db-cmp-saved">
        <label>
          Saved comparisons{" "}
          <select aria-label="Saved comparisons" value="" onChange={(e) => load(e.target.value)}>
            <option value="">{saved.length ? "Load a saved comparison…" : "No saved comparisons"}</option>
            {saved.map((c) => (
              <option key={c.id} value={c.id}>
                {c.name}
              </option>
            ))}
          </select>
        </label>
        <input aria-label="Name this comparison" placeholder="Name this comparison" value={name} onChange={(e) => setName(e.target.value)} />
        <button type="button" disabled={trimmedName === ""} onClick={() => void saveCurrent()}>
          Save
        </button>
        {saved.length > 0 && (
          <button type="button" disabled={!exactMatch} onClick={() => void remove()}>
            Delete
          </button>
        )}
        {savedMessage && (
          <span className="muted db-cmp-saved-message" role="status">
            {savedMessage}
          </span>
        )}
      </div>
      <div className="db-cmp-sides">
        {connectionSelect("left")}
        <button
          type="button"
          title="Swap left and right"
          aria-label="Swap left and right"
          onClick={() => {
            stop();
            setRun({ kind: "idle" });
            setLeftId(rightId);
            setRightId(leftId);
          }}
        >
          ⇄
        </button>
        {connectionSelect("right")}
      </div>
      {left && right && left.id === right.id && (
        <p className="db-notice"> Left and right are the same connection — every row will compare as identical.</p>
      )}
      <div className="db-cmp-source" role="group" aria-label="Source">
        <button type="button" aria-pressed={mode === "query"} onClick={() => setMode("query")}>
          Query
        </button>
        <button type="button" aria-pressed={mode === "table"} onClick={() => setMode("table")}>
          Table
        </button>
      </div>
      {mode === "query" ? (
        <textarea
          className="db-editor"
          aria-label="Comparison query"
          value={sql}
          spellCheck={false}
          placeholder="SELECT id, name, updated_at FROM users ORDER BY id"
          onChange={(e) => setSql(e.target.value)}
        />
      ) : (
        <div className="db-cmp-table">
          <label>
            Schema <span className="muted">(optional)</span> <input aria-label="Schema" value={schema} onChange={(e) => setSchema(e.target.value)} />
          </label>
          <label>
            Table <input aria-label="Table" value={table} onChange={(e) => setTable(e.target.value)} />
          </label>
          <button type="button" disabled={table.trim() === ""} onClick={() => void detect()}>
            {" Detect primary key"}
          </button>
          {detection && (
            <p className="muted db-cmp-detection" role="status">
              {detection}
            </p>
          )}
          {leftSql && <code className="db-cmp-sql">{leftSql}</code>}
          {rightSql && rightSql !== leftSql && <code className="db-cmp-sql">{rightSql}</code>}
        </div>
      )}
      <div className="db-cmp-options">
        <label>
          {"Key column(s) "}
          <input
            aria-label="Key column(s)"
            value={keyText}
            onChange={(e) => {
              setKeyText(e.target.value);
              setDetected(false);
            }}
          />{" "}
          <span className="muted">comma-separated; blank = whole-row match</span>
        </label>
        <label className="label-inline">
          <input type="checkbox" checked={numeric} onChange={(e) => setNumeric(e.target.checked)} />
          Numeric-aware (1 = 1.0)
        </label>
        <button type="button" className="btn-accent" disabled={run.kind === "running"} onClick={() => void start()}>
          {" Run comparison"}
        </button>
      </div>
      {run.kind === "running" && (
        <p className="db-progress">
          <span role="status">Running both sides…</span>{" "}
          <button type="button" onClick={cancel}>
            Cancel
          </button>
        </p>
      )}
      {run.kind === "error" && (
        <p className="db-error" role="alert">
          {run.message}
        </p>
      )}
      {outcome && !outcome.ok && (
        <p className="db-error" role="alert">
          {outcome.error}
        </p>
      )}
      {run.kind === "idle" && <p className="muted">Pick two connections and run a read-only query to see row-level differences.</p>}
      {outcome && outcome.ok && (
        <ComparisonResultView
          result={outcome.result}
          sideWarnings={sideWarnings}
          filter={filter}
          onFilter={setFilter}
          leftName={left?.name ?? "left"}
          rightName={right?.name ?? "right"}
        />
      )}
    </div>
  );
}

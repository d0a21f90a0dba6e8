// A fetched query result: the grid of its first rows, the export controls,
// and the chart and pivot views computed from the fetched cells.
import { useMemo, useState } from "react";
import { save as saveDialog } from "../platform/dialog";
import { writeText } from "../platform/clipboard";
import { backend } from "../bridge/backend";
import {
  aggregateByCategory,
  barRect,
  categoryLabel,
  chartGeometry,
  columnLabel,
  lineSegments,
  shortLabel,
  valueName,
  type AggregateKind,
  type ChartPoint,
} from "./chartData";
import {
  exportFileName,
  exportSuccessText,
  GRID_ROW_LIMIT,
  resultToCsv,
  resultToJson,
  type ExportFormat,
  type QueryResult,
} from "./resultExport";
import { QUERY_OUTPUT_LIMIT } from "./runner";

type View = "grid" | "bar" | "line" | "pivot";
const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function ResultGrid({ result }: { result: QueryResult }) {
  if (result.rowCount === 0) return <p className="muted">No rows returned. Adjust the query or its filters and run again.</p>;
  return (
    <>
      {result.rowCount > GRID_ROW_LIMIT && <p className="muted">Showing the first {GRID_ROW_LIMIT} rows.</p>}
      <div className="db-grid-wrap">
        <table className="db-grid" aria-label="Query result">
          <thead>
            <tr>
              {result.columns.map((c, i) => (
                <th key={i}>{c}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {result.table.rows(0, GRID_ROW_LIMIT).map((row, r) => (
              <tr key={r}>
                {result.columns.map((_, i) => {
                  const cell = row[i] ?? null;
                  if (cell === null)
                    return (
                      <td key={i} className="db-null" title="SQL NULL">
                        NULL
                      </td>
                    );
                  return (
                    <td key={i} title={cell === "" ? "Empty string" : cell}>
                      {cell}
                    </td>
                  );
                })}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </>
  );
}

export function ResultExport({ result }: { result: QueryResult }) {
  const [busy, setBusy] = useState(false);
  const [format, setFormat] = useState<ExportFormat>("csv");
  const [message, setMessage] = useState<string | null>(null);
  const n = result.rowCount;
  // Every cell is read only now, when an export asks for them.
  const text = (f: ExportFormat) => {
    const all = { columns: result.columns, rows: result.table.rows() };
    return f === "csv" ? resultToCsv(all) : resultToJson(all);
  };
  const exclusive = async (work: () => Promise<string | null>) => {
    if (busy) return;
    setBusy(true);
    try {
      const done = await work();
      if (done !== null) setMessage(done);
    } catch (e) {
      setMessage(`Export failed: ${errorText(e).replace(/^Error: /, "")}`);
    } finally {
      setBusy(false);
    }
  };
  const copy = (f: ExportFormat) =>
    exclusive(async () => {
      await writeText(text(f));
      return exportSuccessText("Copied", n, f, result.truncated);
    });
  const saveFile = () =>
    exclusive(async () => {
      const path = await saveDialog({
        title: "Export query result",
        defaultPath: exportFileName(format, result.truncated),
        filters: [{ name: format.toUpperCase(), extensions: [format] }],
      });
      if (!path) return null;
      await backend.localWriteText(path, text(format));
      return exportSuccessText("Saved", n, format, result.truncated);
    });
  return (
    <details className="db-export">
      <summary>Export ▾</summary>
      <div className="modal-actions">
        <button type="button" disabled={busy} onClick={() => void copy("csv")}>
          Copy as CSV
        </button>
        <button type="button" disabled={busy} onClick={() => void copy("json")}>
          Copy as JSON
        </button>
        <label>
          Save format{" "}
          <select value={format} onChange={(e) => setFormat(e.target.value as ExportFormat)}>
            <option value="csv">CSV</option>
            <option value="json">JSON</option>
          </select>
        </label>
        <button type="button" disabled={busy} onClick={() => void saveFile()}>
          Save…
        </button>
      </div>
      {message && <p role="status">{message}</p>}
      <p className="muted">Exports all {n} fetched rows. CSV represents NULL as empty and prefixes formula-like text with an apostrophe.</p>
      {n > GRID_ROW_LIMIT && (
        <p className="muted">
          The grid displays the first {GRID_ROW_LIMIT} rows; export includes all {n} loaded rows.
        </p>
      )}
      <p className="muted">JSON keeps values as strings or null. Duplicate column names receive unique numeric suffixes.</p>
      {result.truncated && (
        <p className="db-notice">
          {" "}
          Partial result: output reached the {Math.round(QUERY_OUTPUT_LIMIT / 1048576)} million-character limit; cancellation was requested.
          Remote execution may continue. Incomplete trailing records were discarded. Copy and Save export only what was fetched, not the full
          result set. Add a <code>LIMIT</code> to see a bounded result.
        </p>
      )}
    </details>
  );
}

export function PivotTable({ points, categoryName, valueName: vname }: { points: ChartPoint[]; categoryName: string; valueName: string }) {
  return (
    <table className="db-grid db-pivot">
      <caption>
        {vname} by {categoryName}
      </caption>
      <thead>
        <tr>
          <th>{categoryName}</th>
          <th>{vname}</th>
          <th>Rows</th>
        </tr>
      </thead>
      <tbody>
        {points.map((p, i) => (
          <tr key={i}>
            <td>{categoryLabel(p.category)}</td>
            {p.value === null ? <td className="db-null">NULL</td> : <td>{p.value}</td>}
            <td>{p.rowCount}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function ResultChart({ points, kind, categoryName, valueName: vname }: { points: ChartPoint[]; kind: "bar" | "line"; categoryName: string; valueName: string }) {
  const g = chartGeometry(points);
  const tip = (p: ChartPoint) => `${categoryLabel(p.category)}: ${p.value}`;
  return (
    <svg className="db-chart" viewBox="0 0 720 330" role="img" aria-labelledby="db-chart-title db-chart-desc">
      <title id="db-chart-title">{`${kind === "bar" ? "Bar" : "Line"} chart: ${vname} by ${categoryName}`}</title>
      <desc id="db-chart-desc">
        Categories in first appearance order. Exact values are available in the Chart data table below. Missing numeric values leave gaps.
      </desc>
      {g.guides.map((guide, i) => (
        <g key={i} className="db-guide">
          <line x1={100} x2={700} y1={guide.y} y2={guide.y} />
          <text x={92} y={guide.y} textAnchor="end" dominantBaseline="middle">
            {guide.label}
          </text>
        </g>
      ))}
      <line className="db-axis" x1={100} x2={700} y1={g.zeroY} y2={g.zeroY} />
      {kind === "bar" &&
        points.map((p, i) => {
          const r = barRect(g, i);
          return r ? (
            <rect key={i} className="db-bar" {...r}>
              <title>{tip(p)}</title>
            </rect>
          ) : null;
        })}
      {kind === "line" && (
        <>
          {lineSegments(g).map((run, i) => (
            <polyline key={i} className="db-line" fill="none" points={run.map((pt) => `${pt.x},${pt.y}`).join(" ")} />
          ))}
          {points.map((p, i) =>
            g.ys[i] === null ? null : (
              <circle key={i} className="db-dot" cx={g.centers[i]} cy={g.ys[i]!} r={3}>
                <title>{tip(p)}</title>
              </circle>
            ),
          )}
        </>
      )}
      {points.map((p, i) =>
        i % g.labelEvery === 0 ? (
          <text key={i} x={g.centers[i]} y={282} textAnchor="middle" className="db-cat">
            <title>{categoryLabel(p.category)}</title>
            {shortLabel(categoryLabel(p.category))}
          </text>
        ) : null,
      )}
      <text x={400} y={316} textAnchor="middle">
        {shortLabel(categoryName)}
      </text>
    </svg>
  );
}

function ChartView({ result, view, category, value, aggregate }: { result: QueryResult; view: Exclude<View, "grid">; category: number; value: number; aggregate: AggregateKind }) {
  const rows = useMemo(() => result.table.rows(), [result.table]);
  const a = aggregateByCategory({ columns: result.columns, rows, truncated: result.truncated }, { categoryColumn: category, valueColumn: value, aggregate });
  if (a.error) return <p className="db-error" role="alert">{a.error}</p>;
  if (a.points.length === 0) return <p className="muted">No rows to chart. Run a query that returns rows.</p>;
  const categoryName = columnLabel(result.columns, category);
  const vname = valueName(result.columns, aggregate, value);
  const pivot = <PivotTable points={a.points} categoryName={categoryName} valueName={vname} />;
  return (
    <div className="db-chart-view">
      <p className="muted">
        {a.inputRows.toLocaleString()} fetched rows · {a.points.length} groups · First appearance order.
        {aggregate === "count"
          ? " Counts include NULLs."
          : ` Numeric values only; ${a.ignoredNumericCells} NULL or non-numeric cells ignored in shown groups. Decimal values are approximate.`}
      </p>
      {a.sourceTruncated && (
        <p className="db-notice">Partial query result: output was truncated. Aggregates cover only fetched rows and may be incomplete.</p>
      )}
      {a.omittedRows > 0 && (
        <p className="db-notice">
          Showing the first {a.categoryLimit} categories. {a.omittedRows} rows in other categories omitted; shown groups include all their fetched rows.
        </p>
      )}
      {a.overflowGroups > 0 && <p className="db-notice">{a.overflowGroups} group totals exceeded the numeric range and are shown as NULL.</p>}
      {view === "pivot" ? (
        pivot
      ) : (
        <>
          <h4>
            {vname} by {categoryName}
          </h4>
          {a.points.every((p) => p.value === null) ? (
            <p className="muted">No numeric values to plot. Choose another numeric column or use Value counts.</p>
          ) : (
            <>
              <ResultChart points={a.points} kind={view} categoryName={categoryName} valueName={vname} />
              <details>
                <summary>Chart data</summary>
                {pivot}
              </details>
            </>
          )}
        </>
      )}
    </div>
  );
}

export function QueryResultView({ result }: { result: QueryResult }) {
  const [view, setView] = useState<View>("grid");
  const [category, setCategory] = useState(0);
  const [value, setValue] = useState(result.columns.length >= 2 ? 1 : 0);
  const [aggregate, setAggregate] = useState<AggregateKind>("count");
  if (result.columns.length === 0)
    return (
      <p className="muted">
        Query completed with no tabular output. The client may omit columns for an empty result; affected-row counts are unavailable.
      </p>
    );
  const columnOptions = result.columns.map((_, i) => (
    <option key={i} value={i}>
      {columnLabel(result.columns, i)}
    </option>
  ));
  return (
    <div className="db-result">
      <div className="modal-actions">
        <label>
          Result view{" "}
          <select aria-label="Result view" value={view} onChange={(e) => setView(e.target.value as View)}>
            <option value="grid">Grid</option>
            <option value="bar">Bar chart</option>
            <option value="line">Line chart</option>
            <option value="pivot">Pivot / group by</option>
          </select>
        </label>
        <button
          type="button"
          onClick={() => {
            setView("bar");
            setAggregate("count");
          }}
        >
          Value counts
        </button>
        {view !== "grid" && (
          <>
            <label>
              Category{" "}
              <select aria-label="Category" value={category} onChange={(e) => setCategory(Number(e.target.value))}>
                {columnOptions}
              </select>
            </label>
            <label>
              Aggregate{" "}
              <select aria-label="Aggregate" value={aggregate} onChange={(e) => setAggregate(e.target.value as AggregateKind)}>
                <option value="count">Count (all rows)</option>
                <option value="sum">Sum</option>
                <option value="avg">Average</option>
                <option value="min">Minimum</option>
                <option value="max">Maximum</option>
              </select>
            </label>
            {aggregate !== "count" && (
              <label>
                Numeric value{" "}
                <select aria-label="Numeric value" value={value} onChange={(e) => setValue(Number(e.target.value))}>
                  {columnOptions}
                </select>
              </label>
            )}
          </>
        )}
      </div>
      <ResultExport result={result} />
      {view === "grid" ? <ResultGrid result={result} /> : <ChartView result={result} view={view} category={category} value={value} aggregate={aggregate} />}
    </div>
  );
}

// The interactive ER diagram of one snapshot: tables on a fixed grid with
// their key columns, foreign keys as arrows, a filter, zoom steps, and a
// highlight of one table's relationships.
import { useMemo, useState, type KeyboardEvent } from "react";
import {
  buildErModel,
  cut,
  HEADER_HEIGHT,
  KEY_LINE,
  layoutErDiagram,
  MAX_KEY_LINES,
  ZOOM_STEPS,
  zoomStep,
  type LaidEdge,
  type LaidNode,
} from "./erLayout";
import type { SchemaSnapshot } from "./schemaSnapshot";

interface Props {
  snapshot: SchemaSnapshot;
  onViewInList?(schema: string, table: string): void;
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;
const flagOf = (k: { pk: boolean; fk: boolean }) => (k.pk && k.fk ? "PK/FK" : k.pk ? "PK" : "FK");

function ErNode({ node, selected, dimmed, onToggle }: { node: LaidNode; selected: boolean; dimmed: boolean; onToggle(): void }) {
  const shown = node.keyColumns.slice(0, MAX_KEY_LINES);
  const more = node.keyColumns.length - shown.length;
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      onToggle();
    }
  };
  const classes = ["db-er-node", selected ? "db-er-selected" : "", dimmed ? "db-er-dim" : ""].filter(Boolean).join(" ");
  return (
    <g
      className={classes}
      role="button"
      tabIndex={0}
      aria-pressed={selected}
      aria-label={`Table ${node.label}, ${node.columnCount} columns`}
      data-table-id={node.id}
      onClick={onToggle}
      onKeyDown={onKey}
    >
      <rect className="db-er-box" x={node.x} y={node.y} width={node.w} height={node.h} rx={4} />
      <rect className="db-er-head" x={node.x} y={node.y} width={node.w} height={HEADER_HEIGHT} rx={4} />
      <text x={node.x + 8} y={node.y + 18} className="db-er-label">
        {cut(node.label, 30)}
      </text>
      {shown.length === 0 ? (
        <text x={node.x + 8} y={node.y + HEADER_HEIGHT + 13} className="db-er-muted">
          (no key columns)
        </text>
      ) : (
        shown.map((k, i) => (
          <text key={k.name} x={node.x + 8} y={node.y + HEADER_HEIGHT + 13 + i * KEY_LINE} className="db-er-key">
            <title>{`${k.name}: ${k.type || "(untyped)"} ${flagOf(k)}`}</title>
            <tspan className="db-er-flag">{flagOf(k)}</tspan> {cut(k.name, 20)}
          </text>
        ))
      )}
      {more > 0 && (
        <text x={node.x + 8} y={node.y + HEADER_HEIGHT + 13 + shown.length * KEY_LINE} className="db-er-muted">
          {`+${more} more key column${more === 1 ? "" : "s"}`}
        </text>
      )}
    </g>
  );
}

function edgePath(e: LaidEdge): string {
  if (e.self) return `M ${e.x1} ${e.y1} C ${e.x1 + 54} ${e.y1 - 6}, ${e.x2 + 54} ${e.y2 + 6}, ${e.x2} ${e.y2}`;
  return `M ${e.x1} ${e.y1} L ${e.x2} ${e.y2}`;
}

export function ErDiagram({ snapshot, onViewInList }: Props) {
  const [filter, setFilter] = useState("");
  const [zoom, setZoom] = useState(1);
  const [selection, setSelection] = useState<string | null>(null);
  const model = useMemo(() => buildErModel(snapshot, { filter }), [snapshot, filter]);
  const layout = useMemo(() => layoutErDiagram(model), [model]);
  const labels = useMemo(() => new Map(model.nodes.map((n) => [n.id, n.label])), [model]);
  const selected = layout.nodes.find((n) => n.id === selection) ?? null;
  const touching = selected ? layout.edges.filter((e) => e.fromId === selected.id || e.toId === selected.id) : [];
  const joined = new Set(touching.flatMap((e) => [e.fromId, e.toId]));
  const trimmed = filter.trim();
  const first = zoom <= ZOOM_STEPS[0];
  const last = zoom >= ZOOM_STEPS[ZOOM_STEPS.length - 1];
  return (
    <div className="db-er">
      <div className="db-er-toolbar">
        <label>
          {"Filter tables "}
          <input
            type="search"
            value={filter}
            onChange={(e) => {
              setFilter(e.target.value);
              setSelection(null);
            }}
          />
        </label>
        <div role="group" aria-label="Diagram zoom">
          <button type="button" aria-label="Zoom out" disabled={first} onClick={() => setZoom(zoomStep(zoom, -1))}>
            −
          </button>
          <span className="db-er-zoom">{Math.round(zoom * 100)}%</span>
          <button type="button" aria-label="Zoom in" disabled={last} onClick={() => setZoom(zoomStep(zoom, 1))}>
            +
          </button>
          <button
            type="button"
            onClick={() => {
              setZoom(1);
              setSelection(null);
            }}
          >
            Reset
          </button>
        </div>
      </div>
      <p className="muted">
        {`Boxes are tables (key columns shown); arrows point from a foreign key to the table it references. Showing ${model.shownTables} of ${plural(model.totalTables, "table")}${trimmed ? ` matching "${trimmed}"` : ""}. Click a table to highlight its relationships.`}
      </p>
      {model.truncated && (
        <p className="db-notice">{`Diagram capped at ${model.shownTables} of ${model.matchedTables} matching tables for performance. Filter to narrow the view.`}</p>
      )}
      {model.hiddenEdges > 0 && <p className="db-notice">{`${model.hiddenEdges} relationship(s) point to a table not currently shown.`}</p>}
      {model.unresolvedEdges > 0 && <p className="db-notice">{`${model.unresolvedEdges} relationship(s) reference a table outside this snapshot.`}</p>}
      {model.fkUnavailable && <p className="db-notice">Foreign-key metadata is unavailable for some tables; they appear without relationships.</p>}
      {model.fkChecked && model.edges.length === 0 && model.hiddenEdges === 0 && model.unresolvedEdges === 0 && (
        <p className="muted">No foreign keys among the shown tables.</p>
      )}
      {selected && (
        <div className="db-er-selection" role="status">
          <span>{`${selected.label} · ${plural(selected.columnCount, "column")} · ${touching.length} relationship(s)`}</span>
          {onViewInList && (
            <button type="button" onClick={() => onViewInList(selected.schema, selected.table)}>
              View in table list
            </button>
          )}
          <button type="button" onClick={() => setSelection(null)}>
            Clear highlight
          </button>
        </div>
      )}
      {layout.nodes.length === 0 ? (
        <p className="muted">{model.totalTables === 0 ? "No tables to diagram. Load the schema overview first." : "No tables match the filter."}</p>
      ) : (
        <div className="db-er-scroll" role="region" aria-label="Scrollable ER diagram" tabIndex={0}>
          <svg
            className="db-er-svg"
            role="img"
            aria-labelledby="db-er-title db-er-desc"
            width={layout.width * zoom}
            height={layout.height * zoom}
            viewBox={`0 0 ${layout.width} ${layout.height}`}
            data-zoom={zoom}
          >
            <title id="db-er-title">Entity relationship diagram</title>
            <desc id="db-er-desc">Tables as boxes and foreign-key relationships as arrows pointing to the referenced table.</desc>
            {layout.edges.map((e) => {
              const active = selected && (e.fromId === selected.id || e.toId === selected.id);
              const cls = ["db-er-edge", active ? "db-er-active" : "", selected && !active ? "db-er-dim" : "", e.self ? "db-er-self" : ""]
                .filter(Boolean)
                .join(" ");
              return (
                <g key={e.id} className={cls} data-edge-id={e.id}>
                  <title>{`${labels.get(e.fromId)} (${e.columns.join(", ")}) → ${labels.get(e.toId)} (${e.targetColumns.join(", ")}) · ${e.name}`}</title>
                  <path d={edgePath(e)} fill="none" />
                  <polygon points={e.arrow.map((p) => p.join(",")).join(" ")} />
                </g>
              );
            })}
            {layout.nodes.map((n) => (
              <ErNode
                key={n.id}
                node={n}
                selected={n.id === selection}
                dimmed={!!selected && n.id !== selected.id && !joined.has(n.id)}
                onToggle={() => setSelection((s) => (s === n.id ? null : n.id))}
              />
            ))}
          </svg>
        </div>
      )}
      <p className="db-er-legend muted">
        <span className="db-er-badge">PK</span>
        {" primary key "}
        <span className="db-er-badge">FK</span>
        {" foreign key · arrow → referenced table"}
      </p>
    </div>
  );
}

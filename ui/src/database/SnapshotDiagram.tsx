// The simpler drawing of a captured snapshot in the schema comparison view:
// at most 60 tables three to a row with their first columns, foreign keys
// as curves, and below it every table's full metadata whatever the filter.
import { useMemo, useState } from "react";
import { cut, layoutSnapshotDiagram, SNAPSHOT_MAX_TABLES } from "./erLayout";
import { columnDescription } from "./schemaDiff";
import type { SchemaSnapshot, SnapshotTable } from "./schemaSnapshot";

export function PrimaryKeyLine({ table }: { table: SnapshotTable }) {
  const pk = table.primaryKey;
  return (
    <p className="db-meta-line">
      {"Primary key: "}
      {pk === null ? "unavailable" : pk.length === 0 ? "none" : pk.map((k) => `${k.name} (${k.columns.join(", ")})`).join("; ")}
    </p>
  );
}

export function ForeignKeyLines({ table, definitions }: { table: SnapshotTable; definitions: boolean }) {
  const fks = table.foreignKeys;
  if (fks === null || fks.length === 0) return <p className="db-meta-line">{`Foreign keys: ${fks === null ? "unavailable" : "none"}`}</p>;
  return (
    <div className="db-meta-line">
      {"Foreign keys: "}
      <ul>
        {fks.map((k) => (
          <li key={k.name}>
            {`${k.name}: (${k.columns.join(", ")}) → ${k.targetSchema}.${k.targetTable} (${k.targetColumns.join(", ")})`}
            {definitions && (k.definition !== null ? <pre>{k.definition}</pre> : ` · update ${k.onUpdate}, delete ${k.onDelete}`)}
          </li>
        ))}
      </ul>
    </div>
  );
}

const flagsOf = (table: SnapshotTable, column: string) => {
  const pk = (table.primaryKey ?? []).some((k) => k.columns.includes(column));
  const fk = (table.foreignKeys ?? []).some((k) => k.columns.includes(column));
  return pk && fk ? "PK/FK" : pk ? "PK" : fk ? "FK" : "";
};

export function SnapshotDiagram({ snapshot }: { snapshot: SchemaSnapshot }) {
  const [filter, setFilter] = useState("");
  const layout = useMemo(() => layoutSnapshotDiagram(snapshot, filter), [snapshot, filter]);
  const all = snapshot.schemas.flatMap((s) => s.tables.map((t) => ({ schema: s.name, table: t })));
  return (
    <div className="db-snapshot-diagram">
      <label>
        {"Filter diagram tables "}
        <input type="search" value={filter} onChange={(e) => setFilter(e.target.value)} />
      </label>
      <p className="muted">
        {`Arrows point from foreign keys to referenced tables. PK = primary key; FK = foreign key. ${layout.boxes.length} of ${layout.matched} matching tables shown.`}
      </p>
      {layout.matched > SNAPSHOT_MAX_TABLES && (
        <p className="db-notice">Diagram limited to 60 tables. Filter to narrow the view; full metadata is listed below.</p>
      )}
      {layout.outside > 0 && (
        <p className="db-notice">{`${layout.outside} relationship(s) point outside the visible tables; see the relationship details below.`}</p>
      )}
      {layout.boxes.length === 0 ? (
        <p className="muted">No matching tables. Capture a schema or clear the filter.</p>
      ) : (
        <div className="db-er-scroll">
          <svg className="db-snapshot-svg" width={layout.width} height={layout.height} viewBox={`0 0 ${layout.width} ${layout.height}`}>
            <defs>
              <marker id="db-snapshot-arrow" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="8" markerHeight="8" orient="auto-start-reverse">
                <path d="M 0 0 L 10 5 L 0 10 z" />
              </marker>
            </defs>
            {layout.edges.map((e) => (
              <path key={e.id} className="db-er-edge" d={e.path} fill="none" markerEnd="url(#db-snapshot-arrow)" data-edge-id={e.id}>
                <title>{e.label}</title>
              </path>
            ))}
            {layout.boxes.map((b) => {
              const cols = b.table.columns.slice(0, 12);
              const more = b.table.columns.length - cols.length;
              return (
                <g key={b.id} className="db-er-node" data-table-id={b.id}>
                  <rect className="db-er-box" x={b.x} y={b.y} width={b.w} height={b.h} rx={4} />
                  <text x={b.x + 12} y={b.y + 23} className="db-er-label">
                    {cut(`${b.schema}.${b.table.name}`, 36)}
                  </text>
                  {cols.map((c, i) => (
                    <g key={c.name}>
                      <text x={b.x + 12} y={b.y + 45 + i * 20} className="db-er-key">
                        {cut(`${flagsOf(b.table, c.name)} ${c.name}`.trim(), 22)}
                      </text>
                      <text x={b.x + b.w - 12} y={b.y + 45 + i * 20} textAnchor="end" className="db-er-muted">
                        {cut(c.type, 15)}
                      </text>
                    </g>
                  ))}
                  {more > 0 && (
                    <text x={b.x + 12} y={b.y + b.h - 8} className="db-er-muted">
                      {`+${more} columns in metadata below`}
                    </text>
                  )}
                </g>
              );
            })}
          </svg>
        </div>
      )}
      <details>
        <summary>{`Complete snapshot metadata (${all.length} tables)`}</summary>
        {all.map(({ schema, table }) => (
          <div key={`${schema}.${table.name}`} className="db-meta-table">
            <h5>{`${schema}.${table.name} (${table.columns.length} columns)`}</h5>
            <ul>
              {table.columns.map((c) => (
                <li key={c.name}>{`${c.name}: ${columnDescription(c)}`}</li>
              ))}
            </ul>
            <PrimaryKeyLine table={table} />
            <ForeignKeyLines table={table} definitions />
            <div className="db-meta-line">
              {"Indexes: "}
              {table.indexes === null ? "unavailable" : table.indexes.length === 0 ? "none" : table.indexes.map((ix) => <pre key={ix.name}>{ix.definition}</pre>)}
            </div>
          </div>
        ))}
      </details>
    </div>
  );
}

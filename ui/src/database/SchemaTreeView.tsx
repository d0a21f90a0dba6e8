// The schema tree under a connection row: schemas, tables and columns.
import { useSyncExternalStore } from "react";
import type { DbConnection } from "./client";
import type { SchemaTree, SchemaTreeNode } from "./schemaTree";

interface Props {
  tree: SchemaTree;
  connection: DbConnection;
  onPreview(node: SchemaTreeNode): void;
}

export function SchemaTreeView({ tree, connection, onPreview }: Props) {
  const state = useSyncExternalStore(tree.subscribe, tree.get);
  const root = state.roots[connection.id];
  if (!root) return null;
  const renderNode = (key: string) => {
    const node = state.nodes[key];
    if (!node) return null;
    if (node.kind === "schema")
      return (
        <li key={key}>
          <button type="button" className="db-tree-row" aria-expanded={node.expanded} onClick={() => void tree.toggleNode(key)}>
            <span className="db-caret" aria-hidden="true">{node.loading ? "…" : node.expanded ? "▾" : "▸"}</span>
            {node.label}
          </button>
          {node.error && <p className="db-error">{node.error}</p>}
          {node.expanded && node.loaded && (node.children.length ? <ul>{node.children.map(renderNode)}</ul> : <p className="muted">No tables.</p>)}
        </li>
      );
    return (
      <li key={key}>
        <button
          type="button"
          className="db-tree-row"
          title={`Preview ${node.table}`}
          aria-expanded={node.expanded}
          onClick={() => {
            onPreview(node);
            void tree.toggleNode(key);
          }}
        >
          <span className="db-caret" aria-hidden="true">{node.loading ? "…" : node.expanded ? "▾" : "▸"}</span>
          {node.label}
        </button>
        {node.expanded && (
          <ul className="db-columns">
            {node.loading && <li className="muted">Loading columns…</li>}
            {node.error && <li className="db-error">{node.error}</li>}
            {node.loaded && node.columns.length === 0 && <li className="muted">No columns.</li>}
            {node.columns.map((col, i) => (
              <li key={i}>
                {col.name} <span className="muted">{`${col.type}${col.nullable === "YES" ? "" : " NOT NULL"}`}</span>
              </li>
            ))}
          </ul>
        )}
      </li>
    );
  };
  return (
    <div className="db-tree">
      {root.error && <p className="db-error">{root.error}</p>}
      {root.expanded &&
        root.loaded &&
        (root.children.length ? (
          <ul>{root.children.map(renderNode)}</ul>
        ) : (
          <p className="muted">{connection.engine === "sqlite" ? "No tables." : "No schemas."}</p>
        ))}
    </div>
  );
}

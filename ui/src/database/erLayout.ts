// The diagrams of a snapshot, computed from the snapshot alone: the model
// (which tables are shown, which relationships can be drawn) and a fixed
// grid layout for the interactive ER diagram, and the simpler three-a-row
// layout of the snapshot diagram. No graph-layout algorithm: the same
// snapshot and filter always give the same picture.
import type { SchemaSnapshot, SnapshotColumn, SnapshotTable } from "./schemaSnapshot";

export interface ErKeyColumn {
  name: string;
  type: string;
  pk: boolean;
  fk: boolean;
}
export interface ErNodeModel {
  id: string;
  schema: string;
  table: string;
  label: string;
  keyColumns: ErKeyColumn[];
  columnCount: number;
  fkAvailable: boolean;
}
export interface ErEdgeModel {
  id: string;
  fromId: string;
  toId: string;
  name: string;
  columns: string[];
  targetColumns: string[];
  self: boolean;
}
export interface ErModel {
  nodes: ErNodeModel[];
  edges: ErEdgeModel[];
  totalTables: number;
  matchedTables: number;
  shownTables: number;
  truncated: boolean;
  hiddenEdges: number;
  unresolvedEdges: number;
  fkUnavailable: boolean;
  fkChecked: boolean;
}

export type Point = [number, number];
export interface LaidNode extends ErNodeModel {
  x: number;
  y: number;
  w: number;
  h: number;
}
export interface LaidEdge extends ErEdgeModel {
  x1: number;
  y1: number;
  x2: number;
  y2: number;
  arrow: [Point, Point, Point];
}
export interface ErLayout {
  nodes: LaidNode[];
  edges: LaidEdge[];
  width: number;
  height: number;
  columns: number;
}

export const ER_MAX_TABLES = 150;
export const NODE_WIDTH = 210;
export const NODE_PITCH = 274;
export const ROW_GAP = 56;
export const MARGIN = 30;
export const HEADER_HEIGHT = 28;
export const KEY_LINE = 18;
export const MAX_KEY_LINES = 8;
export const ZOOM_STEPS = [0.5, 0.65, 0.8, 1, 1.25, 1.5];
export const FAN_SPACING = 9;

export const tableId = (schema: string, table: string) => JSON.stringify([schema, table]);

// The filter rule of every table list and diagram: "{schema}.{table}" in
// lower case contains the trimmed, lower-cased filter.
export function matchesFilter(schema: string, table: string, filter: string): boolean {
  const f = filter.trim().toLowerCase();
  return f === "" || `${schema}.${table}`.toLowerCase().includes(f);
}

function keyFlags(table: SnapshotTable, column: SnapshotColumn): { pk: boolean; fk: boolean } {
  const pk = (table.primaryKey ?? []).some((k) => k.columns.includes(column.name));
  const fk = (table.foreignKeys ?? []).some((k) => k.columns.includes(column.name));
  return { pk, fk };
}

export function buildErModel(snapshot: SchemaSnapshot, options: { filter?: string; maxTables?: number } = {}): ErModel {
  const maxTables = options.maxTables ?? ER_MAX_TABLES;
  const all = snapshot.schemas.flatMap((s) => s.tables.map((t) => ({ schema: s.name, table: t })));
  const inSnapshot = new Set(all.map((x) => tableId(x.schema, x.table.name)));
  const matched = all.filter((x) => matchesFilter(x.schema, x.table.name, options.filter ?? ""));
  const shown = matched.slice(0, Math.max(0, maxTables));
  const shownIds = new Set(shown.map((x) => tableId(x.schema, x.table.name)));
  let fkUnavailable = false;
  let fkChecked = false;
  const nodes = shown.map(({ schema, table }): ErNodeModel => {
    if (table.foreignKeys === null) fkUnavailable = true;
    else fkChecked = true;
    const keyColumns = table.columns.flatMap((c) => {
      const flags = keyFlags(table, c);
      return flags.pk || flags.fk ? [{ name: c.name, type: c.type, ...flags }] : [];
    });
    return {
      id: tableId(schema, table.name),
      schema,
      table: table.name,
      label: `${schema}.${table.name}`,
      keyColumns,
      columnCount: table.columns.length,
      fkAvailable: table.foreignKeys !== null,
    };
  });
  const edges: ErEdgeModel[] = [];
  const seen = new Set<string>();
  let hiddenEdges = 0;
  let unresolvedEdges = 0;
  for (const { schema, table } of shown) {
    const fromId = tableId(schema, table.name);
    for (const fk of table.foreignKeys ?? []) {
      const toId = tableId(fk.targetSchema, fk.targetTable);
      if (!inSnapshot.has(toId)) unresolvedEdges++;
      else if (!shownIds.has(toId)) hiddenEdges++;
      else {
        const id = `${fromId}=>${toId}#${fk.name}`;
        if (seen.has(id)) continue;
        seen.add(id);
        edges.push({ id, fromId, toId, name: fk.name, columns: fk.columns, targetColumns: fk.targetColumns, self: fromId === toId });
      }
    }
  }
  return {
    nodes,
    edges,
    totalTables: all.length,
    matchedTables: matched.length,
    shownTables: shown.length,
    truncated: matched.length > shown.length,
    hiddenEdges,
    unresolvedEdges,
    fkUnavailable,
    fkChecked,
  };
}

export function erNodeHeight(keyColumns: number): number {
  const lines = Math.max(1, Math.min(keyColumns, MAX_KEY_LINES)) + (keyColumns > MAX_KEY_LINES ? 1 : 0);
  return HEADER_HEIGHT + lines * KEY_LINE + 10;
}

export function layoutErDiagram(model: ErModel, options: { columns?: number } = {}): ErLayout {
  const count = model.nodes.length;
  const columns = Math.max(1, options.columns ?? (count ? Math.ceil(Math.sqrt(count)) : 1));
  const rows = Math.ceil(count / columns);
  const heights = model.nodes.map((n) => erNodeHeight(n.keyColumns.length));
  const rowHeights: number[] = [];
  for (let r = 0; r < rows; r++) rowHeights.push(Math.max(...heights.slice(r * columns, (r + 1) * columns)));
  const rowTops: number[] = [];
  for (let r = 0; r < rows; r++) rowTops.push(r === 0 ? MARGIN : rowTops[r - 1] + rowHeights[r - 1] + ROW_GAP);
  const nodes = model.nodes.map((n, i): LaidNode => ({
    ...n,
    x: MARGIN + (i % columns) * NODE_PITCH,
    y: rowTops[Math.floor(i / columns)],
    w: NODE_WIDTH,
    h: heights[i],
  }));
  const width = count ? 60 + columns * NODE_WIDTH + (columns - 1) * (NODE_PITCH - NODE_WIDTH) : 60;
  const height = count ? 60 + rowHeights.reduce((a, b) => a + b, 0) + (rows - 1) * ROW_GAP : 60;

  const byId = new Map(nodes.map((n) => [n.id, n]));
  const pairCount = new Map<string, number>();
  for (const e of model.edges) if (!e.self) pairCount.set(`${e.fromId}=>${e.toId}`, (pairCount.get(`${e.fromId}=>${e.toId}`) ?? 0) + 1);
  const pairSeen = new Map<string, number>();
  const edges: LaidEdge[] = [];
  for (const e of model.edges) {
    const from = byId.get(e.fromId);
    const to = byId.get(e.toId);
    if (!from || !to) continue;
    if (e.self) {
      const x = from.x + from.w;
      const y1 = from.y + from.h * 0.32;
      const y2 = from.y + from.h * 0.68;
      edges.push({ ...e, x1: x, y1, x2: x, y2, arrow: [[x + 12, y2 - 5], [x, y2], [x + 12, y2 + 5]] });
      continue;
    }
    const c1: Point = [from.x + from.w / 2, from.y + from.h / 2];
    const c2: Point = [to.x + to.w / 2, to.y + to.h / 2];
    const dx = c2[0] - c1[0];
    const dy = c2[1] - c1[1];
    const clip = (n: LaidNode): number => {
      const fx = dx === 0 ? Infinity : n.w / 2 / Math.abs(dx);
      const fy = dy === 0 ? Infinity : n.h / 2 / Math.abs(dy);
      const f = Math.min(fx, fy);
      return Number.isFinite(f) ? f : 0;
    };
    const f1 = clip(from);
    const f2 = clip(to);
    let x1 = c1[0] + f1 * dx;
    let y1 = c1[1] + f1 * dy;
    let x2 = c2[0] - f2 * dx;
    let y2 = c2[1] - f2 * dy;
    const length = Math.hypot(dx, dy) || 1;
    const ux = dx / length;
    const uy = dy / length;
    const px = -uy;
    const py = ux;
    const pair = `${e.fromId}=>${e.toId}`;
    const n = pairCount.get(pair) ?? 1;
    const k = pairSeen.get(pair) ?? 0;
    pairSeen.set(pair, k + 1);
    const shift = (k - (n - 1) / 2) * FAN_SPACING;
    x1 += px * shift;
    y1 += py * shift;
    x2 += px * shift;
    y2 += py * shift;
    const bx = x2 - ux * 12;
    const by = y2 - uy * 12;
    edges.push({ ...e, x1, y1, x2, y2, arrow: [[bx + px * 5, by + py * 5], [x2, y2], [bx - px * 5, by - py * 5]] });
  }
  return { nodes, edges, width, height, columns };
}

// The zoom one step in or out from the step nearest to the current zoom.
export function zoomStep(zoom: number, direction: 1 | -1): number {
  let nearest = 0;
  ZOOM_STEPS.forEach((s, i) => {
    if (Math.abs(s - zoom) < Math.abs(ZOOM_STEPS[nearest] - zoom)) nearest = i;
  });
  return ZOOM_STEPS[Math.min(ZOOM_STEPS.length - 1, Math.max(0, nearest + direction))];
}

// A text cut to `max` characters, the last replaced by an ellipsis.
export const cut = (text: string, max: number) => (text.length > max ? `${text.slice(0, max - 1)}…` : text);

// ---- the snapshot diagram -----------------------------------------------------

export const SNAPSHOT_MAX_TABLES = 60;
const PER_ROW = 3;
const BOX_WIDTH = 300;
const BOX_PITCH = 390;
const BOX_ROW_GAP = 90;
const BOX_MARGIN = 36;
const BOX_COLUMNS = 12;
const COLUMN_LINE = 20;

export interface SnapshotBox {
  id: string;
  schema: string;
  table: SnapshotTable;
  x: number;
  y: number;
  w: number;
  h: number;
  position: number;
}
export interface SnapshotEdge {
  id: string;
  name: string;
  label: string;
  path: string;
}
export interface SnapshotDiagramLayout {
  boxes: SnapshotBox[];
  edges: SnapshotEdge[];
  matched: number;
  outside: number;
  width: number;
  height: number;
}

export function layoutSnapshotDiagram(snapshot: SchemaSnapshot, filter: string): SnapshotDiagramLayout {
  const matched = snapshot.schemas.flatMap((s) => s.tables.filter((t) => matchesFilter(s.name, t.name, filter)).map((t) => ({ schema: s.name, table: t })));
  const drawn = matched.slice(0, SNAPSHOT_MAX_TABLES);
  const boxes: SnapshotBox[] = [];
  let top = BOX_MARGIN;
  for (let r = 0; r * PER_ROW < drawn.length; r++) {
    const row = drawn.slice(r * PER_ROW, (r + 1) * PER_ROW);
    const heights = row.map(({ table }) => 56 + Math.min(table.columns.length, BOX_COLUMNS) * COLUMN_LINE);
    row.forEach(({ schema, table }, i) =>
      boxes.push({ id: tableId(schema, table.name), schema, table, x: BOX_MARGIN + i * BOX_PITCH, y: top, w: BOX_WIDTH, h: heights[i], position: i }),
    );
    top += Math.max(...heights) + BOX_ROW_GAP;
  }
  const byId = new Map(boxes.map((b) => [b.id, b]));
  const anchor = (b: SnapshotBox, column: string | undefined) => {
    const i = column === undefined ? -1 : b.table.columns.findIndex((c) => c.name === column);
    return i >= 0 && i < BOX_COLUMNS ? b.y + 45 + COLUMN_LINE * i : b.y + 22;
  };
  const edges: SnapshotEdge[] = [];
  let outside = 0;
  for (const from of boxes) {
    for (const fk of from.table.foreignKeys ?? []) {
      const to = byId.get(tableId(fk.targetSchema, fk.targetTable));
      if (!to) {
        outside++;
        continue;
      }
      const sy = anchor(from, fk.columns[0]);
      const ty = anchor(to, fk.targetColumns[0]);
      let path: string;
      if (from === to) {
        const x = from.x + from.w;
        path = `M ${x} ${sy} C ${x + 48} ${sy - 45}, ${x + 48} ${ty + 45}, ${x} ${ty}`;
      } else if (from.position === to.position) {
        const x = from.x + from.w;
        path = `M ${x} ${sy} C ${x + 48} ${sy}, ${x + 48} ${ty}, ${to.x + to.w} ${ty}`;
      } else {
        const rightward = from.position <= to.position;
        const sx = rightward ? from.x + from.w : from.x;
        const tx = rightward ? to.x : to.x + to.w;
        const out = rightward ? 44 : -44;
        path = `M ${sx} ${sy} C ${sx + out} ${sy}, ${tx - out} ${ty}, ${tx} ${ty}`;
      }
      const label = `${from.schema}.${from.table.name} (${fk.columns.join(", ")}) → ${fk.targetSchema}.${fk.targetTable} (${fk.targetColumns.join(", ")}) · ${fk.name}`;
      edges.push({ id: `${from.id}=>${to.id}#${fk.name}`, name: fk.name, label, path });
    }
  }
  return {
    boxes,
    edges,
    matched: matched.length,
    outside,
    width: BOX_MARGIN * 2 + Math.min(PER_ROW, drawn.length) * BOX_PITCH - (BOX_PITCH - BOX_WIDTH),
    height: top,
  };
}

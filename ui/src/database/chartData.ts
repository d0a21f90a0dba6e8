// Grouping and aggregation of a fetched result for the chart and pivot
// views, and the chart's SVG geometry. Cells are the client's printed
// text, so numbers are read strictly and every skipped cell is counted.
import type { Cell } from "./client";

export const CHART_CATEGORY_LIMIT = 100;
export type AggregateKind = "count" | "sum" | "avg" | "min" | "max";
const AGGREGATES: readonly AggregateKind[] = ["count", "sum", "avg", "min", "max"];

export interface ChartPoint {
  category: string | null;
  value: number | null;
  rowCount: number;
  numericCount: number;
}

export interface ChartAggregate {
  points: ChartPoint[];
  inputRows: number;
  omittedRows: number;
  ignoredNumericCells: number;
  overflowGroups: number;
  categoryLimit: number;
  sourceTruncated: boolean;
  truncated: boolean;
  error: string | null;
}

export interface AggregateOptions {
  categoryColumn: number;
  valueColumn: number;
  aggregate: string;
  maxCategories?: number;
}

const NUMBER = /^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$/;

export function parseChartNumber(cell: Cell): number | null {
  if (cell === null) return null;
  const t = cell.trim();
  if (!NUMBER.test(t)) return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : null;
}

export function columnLabel(columns: readonly string[], index: number): string {
  return `${index + 1}: ${columns[index] || "(unnamed)"}`;
}

export function valueName(columns: readonly string[], aggregate: AggregateKind, valueColumn: number): string {
  return aggregate === "count" ? "Count (rows)" : `${aggregate.toUpperCase()}(${columnLabel(columns, valueColumn)})`;
}

export function aggregateByCategory(
  result: { columns: readonly string[]; rows: readonly (readonly Cell[])[]; truncated: boolean },
  options: AggregateOptions,
): ChartAggregate {
  const raw = options.maxCategories ?? CHART_CATEGORY_LIMIT;
  const limit = Number.isFinite(raw) ? Math.min(CHART_CATEGORY_LIMIT, Math.max(1, Math.floor(raw))) : CHART_CATEGORY_LIMIT;
  const out: ChartAggregate = {
    points: [],
    inputRows: result.rows.length,
    omittedRows: 0,
    ignoredNumericCells: 0,
    overflowGroups: 0,
    categoryLimit: limit,
    sourceTruncated: result.truncated,
    truncated: result.truncated,
    error: null,
  };
  const n = result.columns.length;
  if (n === 0) return out;
  const validColumn = (i: number) => Number.isInteger(i) && i >= 0 && i < n;
  if (!validColumn(options.categoryColumn)) return { ...out, error: "Choose a category column." };
  if (!AGGREGATES.includes(options.aggregate as AggregateKind)) return { ...out, error: "Choose a valid aggregate." };
  const agg = options.aggregate as AggregateKind;
  if (agg !== "count" && !validColumn(options.valueColumn)) return { ...out, error: "Choose a numeric value column." };

  const groups = new Map<string | null, ChartPoint>();
  for (const row of result.rows) {
    const category = row[options.categoryColumn] ?? null;
    let point = groups.get(category);
    if (!point) {
      if (groups.size >= limit) {
        out.omittedRows++;
        continue;
      }
      point = { category, value: null, rowCount: 0, numericCount: 0 };
      groups.set(category, point);
    }
    point.rowCount++;
    if (agg === "count") {
      point.value = point.rowCount;
      continue;
    }
    const x = parseChartNumber(row[options.valueColumn] ?? null);
    if (x === null) {
      out.ignoredNumericCells++;
      continue;
    }
    point.numericCount++;
    const prev = point.value;
    if (prev === null) point.value = x;
    else if (agg === "sum") point.value = prev + x;
    else if (agg === "min") point.value = Math.min(prev, x);
    else if (agg === "max") point.value = Math.max(prev, x);
    else {
      const k = point.numericCount;
      // A running mean; mixed signs scale first so large values cannot overflow.
      point.value = Math.sign(prev) === Math.sign(x) ? prev + (x - prev) / k : prev * ((k - 1) / k) + x / k;
    }
  }
  for (const p of groups.values()) {
    if (p.value !== null && !Number.isFinite(p.value)) {
      p.value = null;
      out.overflowGroups++;
    }
    out.points.push(p);
  }
  if (out.omittedRows > 0) out.truncated = true;
  return out;
}

export const categoryLabel = (c: string | null) => (c === null ? "NULL" : JSON.stringify(c));
export const shortLabel = (s: string) => (s.length > 14 ? `${s.slice(0, 13)}…` : s);

export function formatAxisValue(v: number): string {
  const a = Math.abs(v);
  if (a >= 1000000 || (a !== 0 && a < 0.001)) return v.toExponential(3);
  return String(Number(v.toPrecision(5)));
}

export const CHART_WIDTH = 720;
export const CHART_HEIGHT = 330;

export interface ChartGeometry {
  band: number;
  zeroY: number;
  guides: { y: number; label: string }[];
  centers: number[];
  // y of each point's value, null for a missing value.
  ys: (number | null)[];
  labelEvery: number;
}

export function chartGeometry(points: readonly ChartPoint[]): ChartGeometry {
  const values = points.map((p) => p.value).filter((v): v is number => v !== null);
  const s = Math.max(0, ...values.map(Math.abs)) || 1;
  const scaled = values.map((v) => v / s);
  const bottom = Math.min(0, ...scaled);
  let top = Math.max(0, ...scaled);
  if (bottom === 0 && top === 0) top = 1;
  const y = (v: number) => 20 + 240 * (1 - (v - bottom) / (top - bottom));
  const n = Math.max(1, points.length);
  const band = 600 / n;
  return {
    band,
    zeroY: y(0),
    guides: [0, 0.25, 0.5, 0.75, 1].map((f) => {
      const v = bottom + (top - bottom) * f;
      return { y: y(v), label: formatAxisValue(v * s) };
    }),
    centers: points.map((_, i) => 100 + (i + 0.5) * band),
    ys: points.map((p) => (p.value === null ? null : y(p.value / s))),
    labelEvery: Math.max(1, Math.ceil(points.length / 6)),
  };
}

// A bar from the zero line to the value, at least one unit high; negative
// values grow downwards.
export function barRect(g: ChartGeometry, i: number): { x: number; y: number; width: number; height: number } | null {
  const vy = g.ys[i];
  if (vy === null || vy === undefined) return null;
  const width = g.band * 0.7;
  const height = Math.max(1, Math.abs(vy - g.zeroY));
  return { x: g.centers[i] - width / 2, y: vy < g.zeroY ? g.zeroY - height : g.zeroY, width, height };
}

// Line segments between consecutive points with values; a gap breaks the line.
export function lineSegments(g: ChartGeometry): { x: number; y: number }[][] {
  const runs: { x: number; y: number }[][] = [];
  let run: { x: number; y: number }[] = [];
  g.ys.forEach((vy, i) => {
    if (vy === null) {
      if (run.length) runs.push(run);
      run = [];
    } else run.push({ x: g.centers[i], y: vy });
  });
  if (run.length) runs.push(run);
  return runs;
}

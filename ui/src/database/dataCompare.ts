// Row-level comparison of two query results: which rows are the same on both
// sides, changed, or on one side only. The query that may be compared (read
// only), the canonical form of a cell (so 007 and 7 can count as equal), the
// alignment by key columns or by whole rows with duplicates and row caps,
// the query for one table, the diff exports and the saved comparisons.
// Nothing here runs a program.
import { classifyStatements, quoteIdentifier, type Cell, type DbConnection, type DbEngine } from "./client";
import { csvCell, uniqueColumnNames } from "./resultExport";

export const COMPARE_ROW_LIMIT = 5000;
export const DUPLICATE_KEY_SAMPLE_LIMIT = 20;
export const COMPARISONS_KEY = "pelko.dbExplorer.comparisons.v1";

export type KeyMode = "columns" | "primary-key" | "row-hash";
export type CompareCategory = "same" | "changed" | "only-left" | "only-right";
export const KEY_MODES: readonly KeyMode[] = ["columns", "primary-key", "row-hash"];
export const COMPARE_CATEGORIES: readonly CompareCategory[] = ["changed", "only-left", "only-right", "same"];
export const COMPARE_CATEGORY_LABELS: Record<CompareCategory, string> = {
  "only-left": "Only left",
  "only-right": "Only right",
  changed: "Changed",
  same: "Same",
};

export interface CompareSide {
  columns: string[];
  rows: Cell[][];
}

export interface CompareInput {
  left: CompareSide;
  right: CompareSide;
  keyColumns?: string[];
  keyMode?: KeyMode;
  numeric?: boolean;
  maxRows?: number;
  leftOutputTruncated?: boolean;
  rightOutputTruncated?: boolean;
}

export interface ComparisonCell {
  column: string;
  left: Cell;
  right: Cell;
  changed: boolean;
  coincided: boolean;
}

export interface ComparisonRow {
  category: CompareCategory;
  key: Cell[];
  left: Cell[] | null;
  right: Cell[] | null;
  cells: ComparisonCell[];
}

export interface ComparisonResult {
  keyMode: KeyMode;
  keyColumns: string[];
  comparedColumns: string[];
  leftOnlyColumns: string[];
  rightOnlyColumns: string[];
  numeric: boolean;
  rows: ComparisonRow[];
  summary: { onlyLeft: number; onlyRight: number; changed: number; same: number };
  numericCoincidences: number;
  leftTotal: number;
  rightTotal: number;
  leftCompared: number;
  rightCompared: number;
  leftRowCapped: boolean;
  rightRowCapped: boolean;
  leftOutputTruncated: boolean;
  rightOutputTruncated: boolean;
  duplicateKeys: string[];
  hasDuplicateKeys: boolean;
}

export const EMPTY_COMPARE_QUERY = "Enter a query to compare.";
export const WRITE_COMPARE_QUERY =
  "Refused: comparison is read-only, but this statement is not a read-only query (it may modify data). Use a SELECT (or WITH/SHOW/EXPLAIN/VALUES) query so it can be run safely against both connections.";
export const DUPLICATE_COLUMNS =
  "A result has duplicate column names; alias them (e.g. SELECT a.id AS a_id) so each column is unambiguous before comparing.";
export const NO_SHARED_COLUMNS = "The two results have no columns in common, so there is nothing to compare.";

export function checkCompareQuery(sql: string): string | undefined {
  const kind = classifyStatements(sql);
  if (kind === "empty") return EMPTY_COMPARE_QUERY;
  if (kind === "write") return WRITE_COMPARE_QUERY;
  return undefined;
}

// ---- canonical values -------------------------------------------------------

const DECIMAL = /^([+-]?)(\d*)(?:\.(\d*))?(?:[eE]([+-]?\d+))?$/;

// The canonical decimal of a number's text, or null when it is no number.
export function canonicalDecimal(input: string): string | null {
  const m = DECIMAL.exec(input.trim());
  if (!m) return null;
  const [, sign, intPart, fracPart = "", exp] = m;
  if (intPart === "" && fracPart === "") return null;
  let digits = intPart + fracPart;
  // Where the point stands within `digits`.
  let point = intPart.length + (exp ? Number(exp) : 0);
  if (!Number.isFinite(point) || Math.abs(point) > 100000) return null;
  if (point < 0) {
    digits = "0".repeat(-point) + digits;
    point = 0;
  } else if (point > digits.length) digits += "0".repeat(point - digits.length);
  const int = digits.slice(0, point).replace(/^0+/, "") || "0";
  const frac = digits.slice(point).replace(/0+$/, "");
  const body = frac ? `${int}.${frac}` : int;
  if (body === "0") return "0";
  return sign === "-" ? `-${body}` : body;
}

export function canonicalCell(value: Cell, numeric: boolean): string {
  if (value === null) return "\u0000N";
  if (numeric) {
    const n = canonicalDecimal(value);
    if (n !== null) return `\u0000#${n}`;
  }
  return `\u0000S${value}`;
}

// ---- comparison -------------------------------------------------------------

export type CompareOutcome = { ok: true; result: ComparisonResult } | { ok: false; error: string };

const hasRepeats = (names: readonly string[]) => new Set(names).size !== names.length;
const shownKey = (values: Cell[]) => values.map((v) => (v === null ? "∅" : v)).join(" · ");

export function compareResultSets(input: CompareInput): CompareOutcome {
  const { left, right } = input;
  if (hasRepeats(left.columns) || hasRepeats(right.columns)) return { ok: false, error: DUPLICATE_COLUMNS };
  const rightSet = new Set(right.columns);
  const leftSet = new Set(left.columns);
  const comparedColumns = left.columns.filter((c) => rightSet.has(c));
  const leftOnlyColumns = left.columns.filter((c) => !rightSet.has(c));
  const rightOnlyColumns = right.columns.filter((c) => !leftSet.has(c));
  if (comparedColumns.length === 0) return { ok: false, error: NO_SHARED_COLUMNS };
  const numeric = input.numeric ?? true;
  const given = (input.keyColumns ?? []).filter((k) => k !== "");
  let keyMode: KeyMode;
  let keyColumns: string[];
  if (given.length) {
    const missing = given.filter((k) => !leftSet.has(k) || !rightSet.has(k));
    if (missing.length)
      return {
        ok: false,
        error: `Key column${missing.length > 1 ? "s" : ""} not present on both sides: ${missing.join(", ")}. Pick key columns that exist in both results, or use whole-row comparison.`,
      };
    keyMode = input.keyMode && input.keyMode !== "row-hash" ? input.keyMode : "columns";
    keyColumns = given;
  } else {
    keyMode = "row-hash";
    keyColumns = [...comparedColumns];
  }
  const maxRows = input.maxRows ?? COMPARE_ROW_LIMIT;
  const leftRows = left.rows.slice(0, maxRows);
  const rightRows = right.rows.slice(0, maxRows);
  const leftAt = comparedColumns.map((c) => left.columns.indexOf(c));
  const rightAt = comparedColumns.map((c) => right.columns.indexOf(c));
  const leftKeyAt = keyColumns.map((c) => left.columns.indexOf(c));
  const rightKeyAt = keyColumns.map((c) => right.columns.indexOf(c));

  const group = (rows: Cell[][], keyAt: number[]) => {
    const groups = new Map<string, number[]>();
    rows.forEach((row, i) => {
      const key = keyAt.map((at) => canonicalCell(row[at] ?? null, numeric)).join("\u0002");
      const list = groups.get(key);
      if (list) list.push(i);
      else groups.set(key, [i]);
    });
    return groups;
  };
  const leftGroups = group(leftRows, leftKeyAt);
  const rightGroups = group(rightRows, rightKeyAt);

  const rows: ComparisonRow[] = [];
  const summary = { onlyLeft: 0, onlyRight: 0, changed: 0, same: 0 };
  let numericCoincidences = 0;
  const duplicateKeys: string[] = [];
  let hasDuplicateKeys = false;
  const pick = (row: Cell[], at: number[]) => at.map((i) => row[i] ?? null);
  const onlyLeft = (row: Cell[]) => {
    const values = pick(row, leftAt);
    summary.onlyLeft++;
    rows.push({
      category: "only-left",
      key: pick(row, leftKeyAt),
      left: values,
      right: null,
      cells: comparedColumns.map((column, i) => ({ column, left: values[i], right: null, changed: false, coincided: false })),
    });
  };
  const onlyRight = (row: Cell[]) => {
    const values = pick(row, rightAt);
    summary.onlyRight++;
    rows.push({
      category: "only-right",
      key: pick(row, rightKeyAt),
      left: null,
      right: values,
      cells: comparedColumns.map((column, i) => ({ column, left: null, right: values[i], changed: false, coincided: false })),
    });
  };
  const pair = (l: Cell[], r: Cell[]) => {
    const lv = pick(l, leftAt);
    const rv = pick(r, rightAt);
    let anyChanged = false;
    const cells = comparedColumns.map((column, i): ComparisonCell => {
      const changed = canonicalCell(lv[i], numeric) !== canonicalCell(rv[i], numeric);
      const coincided = !changed && lv[i] !== rv[i];
      if (changed) anyChanged = true;
      if (coincided) numericCoincidences++;
      return { column, left: lv[i], right: rv[i], changed, coincided };
    });
    const category: CompareCategory = anyChanged ? "changed" : "same";
    if (anyChanged) summary.changed++;
    else summary.same++;
    rows.push({ category, key: pick(l, leftKeyAt), left: lv, right: rv, cells });
  };
  const sample = (values: Cell[]) => {
    hasDuplicateKeys = true;
    if (duplicateKeys.length < DUPLICATE_KEY_SAMPLE_LIMIT) duplicateKeys.push(shownKey(values));
  };

  for (const [key, lefts] of leftGroups) {
    const rights = rightGroups.get(key);
    if (lefts.length > 1 || (rights && rights.length > 1)) sample(pick(leftRows[lefts[0]], leftKeyAt));
    if (!rights) {
      for (const i of lefts) onlyLeft(leftRows[i]);
      continue;
    }
    const n = Math.min(lefts.length, rights.length);
    for (let i = 0; i < n; i++) pair(leftRows[lefts[i]], rightRows[rights[i]]);
    for (let i = n; i < lefts.length; i++) onlyLeft(leftRows[lefts[i]]);
    for (let i = n; i < rights.length; i++) onlyRight(rightRows[rights[i]]);
  }
  for (const [key, rights] of rightGroups) {
    if (leftGroups.has(key)) continue;
    if (rights.length > 1) sample(pick(rightRows[rights[0]], rightKeyAt));
    for (const i of rights) onlyRight(rightRows[i]);
  }

  return {
    ok: true,
    result: {
      keyMode,
      keyColumns,
      comparedColumns,
      leftOnlyColumns,
      rightOnlyColumns,
      numeric,
      rows,
      summary,
      numericCoincidences,
      leftTotal: left.rows.length,
      rightTotal: right.rows.length,
      leftCompared: leftRows.length,
      rightCompared: rightRows.length,
      leftRowCapped: left.rows.length > maxRows,
      rightRowCapped: right.rows.length > maxRows,
      leftOutputTruncated: !!input.leftOutputTruncated,
      rightOutputTruncated: !!input.rightOutputTruncated,
      duplicateKeys,
      hasDuplicateKeys,
    },
  };
}

// ---- the query of one table -------------------------------------------------

// Built for one side's engine: each engine reads only its own identifier
// quoting, and its own default schema applies.
export function tableCompareQuery(engine: DbEngine, schema: string, table: string, keyColumns: readonly string[]): string {
  const s = schema.trim() || (engine === "postgres" ? "public" : "");
  const target = engine === "sqlite" || s === "" ? quoteIdentifier(engine, table) : `${quoteIdentifier(engine, s)}.${quoteIdentifier(engine, table)}`;
  let sql = `SELECT * FROM ${target}`;
  if (keyColumns.length) sql += ` ORDER BY ${keyColumns.map((k) => quoteIdentifier(engine, k)).join(", ")}`;
  return `${sql} LIMIT ${COMPARE_ROW_LIMIT + 1};`;
}

export function connectionOptionLabel(c: DbConnection, hostLabel: string): string {
  return `${c.name} · ${c.location.kind === "ssh" ? hostLabel : "local"}`;
}

// ---- exports ----------------------------------------------------------------

export function comparisonToCsv(result: ComparisonResult, warnings: readonly string[]): string {
  try {
    let out = "";
    for (const w of warnings) out += csvCell(`# WARNING: ${w}`) + "\r\n";
    const columns = result.comparedColumns;
    if (!columns.length) return out;
    out += ["category", ...columns.flatMap((c) => [`${c} (left)`, `${c} (right)`])].map(csvCell).join(",") + "\r\n";
    for (const row of result.rows) {
      const fields: string[] = [csvCell(row.category)];
      columns.forEach((_, i) => {
        fields.push(row.left ? csvCell(row.left[i] ?? null) : "", row.right ? csvCell(row.right[i] ?? null) : "");
      });
      out += fields.join(",") + "\r\n";
    }
    return out;
  } catch {
    return "";
  }
}

export function comparisonToJson(result: ComparisonResult, warnings: readonly string[]): string {
  try {
    const names = uniqueColumnNames(result.comparedColumns);
    const side = (values: Cell[] | null) => (values ? new Map(names.map((n, i) => [n, values[i] ?? null])) : null);
    return orderedJson(warnings, result.rows.map((r) => ({ category: r.category, left: side(r.left), right: side(r.right) })));
  } catch {
    return warnings.length ? JSON.stringify({ warnings: [...warnings], rows: [] }, null, 2) : "[]";
  }
}

// Written by hand with two-space indentation: an object would move
// integer-like column names ahead of the others.
function orderedJson(warnings: readonly string[], rows: { category: string; left: Map<string, Cell> | null; right: Map<string, Cell> | null }[]): string {
  const pad = (n: number) => " ".repeat(n);
  const obj = (m: Map<string, Cell> | null, depth: number) => {
    if (!m) return "null";
    if (m.size === 0) return "{}";
    const fields = [...m].map(([k, v]) => `${pad(depth + 2)}${JSON.stringify(k)}: ${JSON.stringify(v)}`);
    return `{\n${fields.join(",\n")}\n${pad(depth)}}`;
  };
  const depth = warnings.length ? 4 : 2;
  const list = rows.map(
    (r) =>
      `${pad(depth)}{\n${pad(depth + 2)}"category": ${JSON.stringify(r.category)},\n${pad(depth + 2)}"left": ${obj(r.left, depth + 2)},\n${pad(depth + 2)}"right": ${obj(r.right, depth + 2)}\n${pad(depth)}}`,
  );
  const array = list.length ? `[\n${list.join(",\n")}\n${pad(depth - 2)}]` : "[]";
  if (!warnings.length) return array;
  const w = JSON.stringify([...warnings], null, 2).replace(/\n/g, "\n  ");
  return `{\n  "warnings": ${w},\n  "rows": ${array}\n}`;
}

// ---- saved comparisons ------------------------------------------------------

export interface SavedComparison {
  id: string;
  name: string;
  leftConnectionId: string;
  rightConnectionId: string;
  sql: string;
  keyColumns: string[];
  keyMode: KeyMode;
}

const filled = (v: unknown): v is string => typeof v === "string" && v.trim() !== "";

function normalizeComparisons(list: unknown): SavedComparison[] {
  if (!Array.isArray(list)) return [];
  const seen = new Set<string>();
  const out: SavedComparison[] = [];
  for (const item of list) {
    if (typeof item !== "object" || item === null) continue;
    const x = item as Record<string, unknown>;
    if (!filled(x.id) || !filled(x.name) || !filled(x.sql) || !filled(x.leftConnectionId) || !filled(x.rightConnectionId)) continue;
    if (seen.has(x.id)) continue;
    seen.add(x.id);
    const keyColumns = Array.isArray(x.keyColumns) ? x.keyColumns.filter((k): k is string => typeof k === "string" && k !== "") : [];
    const keyMode = KEY_MODES.includes(x.keyMode as KeyMode) ? (x.keyMode as KeyMode) : keyColumns.length ? "columns" : "row-hash";
    out.push({
      id: x.id,
      name: x.name.trim(),
      leftConnectionId: x.leftConnectionId,
      rightConnectionId: x.rightConnectionId,
      sql: x.sql,
      keyColumns,
      keyMode,
    });
  }
  return out;
}

export function loadComparisons(storage: Pick<Storage, "getItem"> = localStorage): SavedComparison[] {
  try {
    const raw = storage.getItem(COMPARISONS_KEY);
    return raw ? normalizeComparisons(JSON.parse(raw)) : [];
  } catch {
    return [];
  }
}

export function saveComparisons(list: readonly SavedComparison[], storage: Pick<Storage, "setItem"> = localStorage): boolean {
  try {
    storage.setItem(COMPARISONS_KEY, JSON.stringify(normalizeComparisons(list)));
    return true;
  } catch {
    return false;
  }
}

export const upsertComparison = (list: readonly SavedComparison[], item: SavedComparison): SavedComparison[] =>
  normalizeComparisons([item, ...list.filter((c) => c.id !== item.id)]);

export const removeComparison = (list: readonly SavedComparison[], id: string): SavedComparison[] => list.filter((c) => c.id !== id);

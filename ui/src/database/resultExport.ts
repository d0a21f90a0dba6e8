// Query results as CSV or JSON text. CSV cells that a spreadsheet would
// read as a formula get an apostrophe in front; JSON keys are made unique
// so duplicate column names never overwrite each other.
import type { Cell, ResultTable } from "./client";

export const GRID_ROW_LIMIT = 1000;

export interface QueryResult {
  columns: string[];
  // Read as they are shown or exported: a large result's cells are not
  // made into strings until then.
  table: ResultTable;
  rowCount: number;
  elapsedMs: number;
  truncated: boolean;
  warnings: string[];
}

export interface ExportTable {
  columns: string[];
  rows: Cell[][];
}

export function normalizeResultForExport(result: unknown): ExportTable {
  if (typeof result !== "object" || result === null) return { columns: [], rows: [] };
  const r = result as { columns?: unknown; rows?: unknown };
  const columns = Array.isArray(r.columns) ? r.columns.map((c, i) => (typeof c === "string" ? c : `column_${i + 1}`)) : [];
  const rows = Array.isArray(r.rows)
    ? r.rows.filter(Array.isArray).map((row: unknown[]) => row.map((c) => (typeof c === "string" ? c : null)))
    : [];
  return { columns, rows };
}

const NEEDS_QUOTES = /[",\r\n]/;
const FORMULA_START = /^\s*[=+\-@]/;
const CONTROL_IN_LEAD = /^[^\S\t\r\n]*[\t\r\n]/;

export function csvCell(value: Cell): string {
  if (value === null) return "";
  // Most cells start with a plain character: no formula and no leading space.
  const c = value.charCodeAt(0);
  const plain = c > 32 && c !== 61 && c !== 43 && c !== 45 && c !== 64 && c !== 160 && c < 0x2000;
  const out = !plain && (FORMULA_START.test(value) || CONTROL_IN_LEAD.test(value)) ? `'${value}` : value;
  return NEEDS_QUOTES.test(out) ? `"${out.replace(/"/g, '""')}"` : out;
}

export function resultToCsv(result: unknown): string {
  try {
    const { columns } = normalizeResultForExport({ columns: (result as { columns?: unknown } | null)?.columns });
    if (columns.length === 0) return "";
    const n = columns.length;
    const rows = (result as { rows?: unknown }).rows;
    // The rows are read as the export normalises them (a row that is not a
    // list is left out, a cell that is not text is empty) without copying
    // them first; each line is joined from its cells and the text from its
    // lines, which keeps a result of a million cells from becoming one long
    // chain of concatenations.
    const lines: string[] = [columns.map(csvCell).join(",")];
    const cells: string[] = new Array<string>(n);
    if (Array.isArray(rows)) {
      for (const row of rows as unknown[]) {
        if (!Array.isArray(row)) continue;
        for (let i = 0; i < n; i++) {
          const v: unknown = row[i];
          cells[i] = typeof v === "string" ? csvCell(v) : "";
        }
        lines.push(cells.join(","));
      }
    }
    lines.push("");
    return lines.join("\r\n");
  } catch {
    return "";
  }
}

export function uniqueColumnNames(names: readonly string[]): string[] {
  const originals = new Set(names);
  const given = new Set<string>();
  const counters = new Map<string, number>();
  return names.map((name) => {
    if (!given.has(name)) {
      given.add(name);
      return name;
    }
    let n = counters.get(name) ?? 2;
    while (originals.has(`${name}_${n}`) || given.has(`${name}_${n}`)) n++;
    counters.set(name, n + 1);
    const out = `${name}_${n}`;
    given.add(out);
    return out;
  });
}

export function resultToJson(result: unknown): string {
  try {
    const { columns, rows } = normalizeResultForExport(result);
    const keys = uniqueColumnNames(columns).map((k) => JSON.stringify(k));
    // Written by hand: an object would move integer-like keys ahead of the
    // others, and the keys must stay in column order.
    if (rows.length === 0) return "[]";
    const objects = rows.map((row) => {
      if (keys.length === 0) return "  {}";
      const fields = keys.map((k, i) => `    ${k}: ${JSON.stringify(row[i] ?? null)}`);
      return `  {\n${fields.join(",\n")}\n  }`;
    });
    return `[\n${objects.join(",\n")}\n]`;
  } catch {
    return "[]";
  }
}

export type ExportFormat = "csv" | "json";

export const exportFileName = (format: ExportFormat, truncated: boolean) =>
  `query-result${truncated ? "-partial" : ""}.${format}`;

export function exportSuccessText(verb: "Copied" | "Saved", rows: number, format: ExportFormat, truncated: boolean): string {
  return `${verb} ${rows} fetched rows as ${format.toUpperCase()}${truncated ? " (partial result)" : ""}.`;
}

// The value transforms of a cross-engine copy: each copied value (null, a
// text, or the worker's typed wrapper) on its way into the other engine,
// refused with a sentence when it would be rounded, truncated or
// reinterpreted there.
import type { ValueTransform } from "./crossTypes";

export type CopiedValue = null | string | { type: string; value: string };

const textOf = (v: Exclude<CopiedValue, null>) => (typeof v === "string" ? v : v.value);

// A float as the worker sends it (Python's hexadecimal form) in decimal, for
// the messages a person reads.
function shown(v: Exclude<CopiedValue, null>): string {
  if (typeof v === "string" || v.type !== "float") return textOf(v);
  const m = /^(-)?0x([0-9a-f])\.?([0-9a-f]*)p([+-]\d+)$/i.exec(v.value);
  if (!m) return v.value;
  const mantissa = parseInt(m[2] + m[3], 16) / 16 ** m[3].length;
  return String((m[1] ? -1 : 1) * mantissa * 2 ** Number(m[4]));
}

const TRUE_WORDS = new Set(["1", "t", "true", "y", "yes", "on"]);
const FALSE_WORDS = new Set(["0", "f", "false", "n", "no", "off"]);

export function parseBooleanText(value: string): boolean {
  const t = value.trim().toLowerCase();
  if (TRUE_WORDS.has(t)) return true;
  if (FALSE_WORDS.has(t)) return false;
  const n = t === "" ? NaN : Number(t);
  if (Number.isFinite(n)) return n !== 0;
  throw new Error(`Cannot interpret ${JSON.stringify(value)} as a boolean value.`);
}

const ZERO_DATE = /^\d{4}-(00|\d{2}-00)/;
const TZ_OFFSET = /[+-]\d{2}(:\d{2}){0,2}$/;

export function applyValueTransform(value: CopiedValue, transform: ValueTransform): CopiedValue {
  if (transform === "identity" || value === null) return value;
  const text = textOf(value);
  switch (transform) {
    case "bool-to-int":
      return parseBooleanText(text) ? "1" : "0";
    case "int-to-bool":
      return parseBooleanText(text) ? "true" : "false";
    case "mysql-temporal-guard":
      if (ZERO_DATE.test(text))
        throw new Error(
          `MySQL zero or partial-zero date ${JSON.stringify(text)} has no Postgres equivalent; this table cannot be copied without cleaning the source data.`,
        );
      return value;
    case "sqlite-integer-guard":
      if ((typeof value !== "string" && value.type === "int") || (typeof value === "string" && /^[+-]?\d+$/.test(value))) return value;
      throw new Error(
        `SQLite integer column holds the non-integer value ${JSON.stringify(shown(value))}; copying it into an integer target would round or corrupt it. Clean the source data before migrating.`,
      );
    case "sqlite-binary-guard":
      if (typeof value !== "string" && value.type === "bytes") return value;
      throw new Error(
        `SQLite binary column holds the non-binary value ${JSON.stringify(shown(value))}; copying it into a binary target (bytea/blob) would reinterpret and corrupt it. Clean the source data before migrating.`,
      );
    case "strip-tz-offset": {
      const t = text.trim();
      return t.includes(":") ? t.replace(TZ_OFFSET, "") : value;
    }
  }
}

export function transformRow(row: readonly CopiedValue[], transforms: readonly ValueTransform[]): CopiedValue[] {
  if (row.length !== transforms.length) throw new Error("Row width does not match the transform plan.");
  return row.map((v, i) => applyValueTransform(v, transforms[i]));
}

// A whole batch as the worker sent it, each row changed in place (the batch
// is this copy's own, just parsed): the columns whose transform is identity
// are not touched, and the first refused value in row order fails it, as
// row by row.
export function transformBatch(rows: CopiedValue[][], transforms: readonly ValueTransform[]): CopiedValue[][] {
  const at: number[] = [];
  for (const [i, t] of transforms.entries()) if (t !== "identity") at.push(i);
  for (const row of rows) {
    if (row.length !== transforms.length) throw new Error("Row width does not match the transform plan.");
    for (const i of at) row[i] = applyValueTransform(row[i], transforms[i]);
  }
  return rows;
}

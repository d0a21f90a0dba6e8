// Cross-engine type mapping: a column type of PostgreSQL, MySQL or SQLite
// read into an engine-neutral description, mapped into PostgreSQL or MySQL
// with what the mapping loses, whether an existing target column can hold
// the mapped values, and which value transform each copied value passes
// through. A mapping that would round, truncate or reinterpret values is
// refused rather than written.
import type { DbEngine } from "./client";

export type PortableType =
  | { kind: "boolean" }
  | { kind: "integer"; bytes: 1 | 2 | 3 | 4 | 8; unsigned: boolean }
  | { kind: "decimal"; precision: number; scale: number }
  | { kind: "float"; double: boolean; decimals: number | null }
  | { kind: "string"; cap: number | null; fixed: boolean; lob: boolean }
  | { kind: "binary"; cap: number | null; fixed: boolean; lob: boolean }
  | { kind: "json" }
  | { kind: "uuid" }
  | { kind: "date" }
  | { kind: "year" }
  | { kind: "time"; withTimezone: boolean; duration: boolean; fractional: number }
  | { kind: "timestamp"; withTimezone: boolean; fractional: number }
  | { kind: "enum"; values: string[] };

export type ValueTransform =
  | "identity"
  | "bool-to-int"
  | "int-to-bool"
  | "mysql-temporal-guard"
  | "sqlite-integer-guard"
  | "sqlite-binary-guard"
  | "strip-tz-offset";

export interface TypeMapping {
  sql: string;
  target: PortableType | null;
  transform: ValueTransform;
  lossy: boolean;
  unsupported: boolean;
  notes: string[];
}

// ---- parsing ------------------------------------------------------------------------

const ENUM = /^enum\s*\(([\s\S]*)\)\s*((?:(?:character\s+set|charset|collate)\s+\S+\s*)*)$/i;
const ENUM_ITEM = /^\s*'((?:[^'\\]|'')*)'\s*(,|$)/;

function parseEnum(text: string): PortableType | null {
  const m = ENUM.exec(text.trim());
  if (!m) return null;
  let rest = m[1];
  const values: string[] = [];
  for (;;) {
    const item = ENUM_ITEM.exec(rest);
    if (!item) return null;
    values.push(item[1].replace(/''/g, "'"));
    rest = rest.slice(item[0].length);
    if (item[2] !== ",") break;
  }
  return rest.trim() === "" && values.length ? { kind: "enum", values } : null;
}

const CANONICAL: Record<string, string> = {
  "character varying": "varchar", character: "char", bpchar: "char", nchar: "char", "double precision": "double", float8: "double",
  float4: "real", int2: "smallint", int4: "int", integer: "int", int8: "bigint", bool: "boolean", clob: "text", nvarchar: "varchar",
  numeric: "decimal", dec: "decimal",
};
const INT_BYTES: Record<string, 1 | 2 | 3 | 4 | 8> = { tinyint: 1, smallint: 2, mediumint: 3, int: 4, bigint: 8 };
const SERIAL_BYTES: Record<string, 2 | 4 | 8> = { serial: 4, serial4: 4, bigserial: 8, serial8: 8, smallserial: 2, serial2: 2 };
const TEXT_CAPS: Record<string, (mysql: boolean) => number | null> = {
  tinytext: () => 255, text: (m) => (m ? 65535 : null), mediumtext: () => 16777215, longtext: () => null,
};
const BLOB_CAPS: Record<string, (mysql: boolean) => number | null> = {
  tinyblob: () => 255, blob: (m) => (m ? 65535 : null), mediumblob: () => 16777215, longblob: () => null, bytea: () => null,
};

export function parsePortableType(engine: DbEngine, type: string): PortableType | null {
  let t = type.toLowerCase().trim().replace(/\s+/g, " ");
  if (t === "") return null;
  if (engine === "mysql") {
    if (/^enum\s*\(/.test(t)) return parseEnum(type);
    if (/^set\s*\(/.test(t)) return null;
  }
  let unsigned = false;
  if (t.endsWith(" unsigned")) {
    unsigned = true;
    t = t.slice(0, -" unsigned".length);
  } else if (t.endsWith(" signed")) t = t.slice(0, -" signed".length);
  let tz: boolean | null = null;
  if (t.endsWith(" with time zone")) {
    tz = true;
    t = t.slice(0, -" with time zone".length);
  } else if (t.endsWith(" without time zone")) {
    tz = false;
    t = t.slice(0, -" without time zone".length);
  }
  const m = /^([a-z][a-z0-9_ ]*?) ?(?:\(([^()]*)\))?$/.exec(t);
  let args: number[] | null = null;
  if (m) {
    const raw = m[2];
    if (raw === undefined) args = [];
    else {
      const parts = raw.split(",").map((p) => p.trim());
      if (parts.every((p) => /^\d+$/.test(p) && Number.isSafeInteger(Number(p)))) args = parts.map(Number);
    }
  }
  if (engine === "sqlite") {
    const whole = type.toLowerCase().trim().replace(/\s+/g, " ");
    if (whole.startsWith("bool")) return { kind: "integer", bytes: 8, unsigned: false };
    if (whole.startsWith("datetime") || whole.startsWith("timestamp")) return { kind: "timestamp", withTimezone: false, fractional: 6 };
    if (whole.startsWith("date")) return { kind: "date" };
    if (whole.startsWith("time")) return { kind: "time", withTimezone: false, duration: false, fractional: 6 };
    if (whole.includes("int")) return { kind: "integer", bytes: 8, unsigned: false };
    if (/char|clob|text/.test(whole)) return { kind: "string", cap: null, fixed: false, lob: true };
    if (whole.includes("blob")) return { kind: "binary", cap: null, fixed: false, lob: true };
    if (/real|floa|doub/.test(whole)) return { kind: "float", double: true, decimals: null };
    return m && args ? { kind: "decimal", precision: -1, scale: -1 } : null;
  }
  if (!m || !args) return null;
  const mysql = engine === "mysql";
  const base = CANONICAL[m[1]] ?? m[1];
  const fractional = (): number | null => {
    if (args!.length === 0) return mysql ? 0 : 6;
    return args!.length === 1 && args![0] <= 6 ? args![0] : null;
  };
  if (base === "boolean") return { kind: "boolean" };
  if (INT_BYTES[base]) return { kind: "integer", bytes: INT_BYTES[base], unsigned };
  if (SERIAL_BYTES[base]) return { kind: "integer", bytes: SERIAL_BYTES[base], unsigned: false };
  if (base === "real") return { kind: "float", double: mysql, decimals: null };
  if (base === "double") return { kind: "float", double: true, decimals: args.length === 2 ? args[1] : null };
  if (base === "float") {
    if (args.length === 1) return { kind: "float", double: args[0] > 24, decimals: null };
    if (args.length === 2) return { kind: "float", double: false, decimals: args[1] };
    return { kind: "float", double: !mysql, decimals: null };
  }
  if (base === "decimal") {
    if (!args.length) return mysql ? { kind: "decimal", precision: 10, scale: 0 } : { kind: "decimal", precision: -1, scale: -1 };
    const [precision, scale = 0] = args;
    if (args.length > 2 || precision < 1 || scale > precision) return null;
    return { kind: "decimal", precision, scale };
  }
  if (base === "char" || base === "binary") {
    if (args.length > 1) return null;
    const cap = args.length ? args[0] : 1;
    if (cap < 1) return null;
    return { kind: base === "char" ? "string" : "binary", cap, fixed: true, lob: false };
  }
  if (base === "varchar" || base === "varbinary") {
    if (args.length === 1) return { kind: base === "varchar" ? "string" : "binary", cap: args[0], fixed: false, lob: false };
    if (!args.length && base === "varchar" && engine === "postgres") return { kind: "string", cap: null, fixed: false, lob: true };
    return null;
  }
  if (TEXT_CAPS[base]) return { kind: "string", cap: TEXT_CAPS[base](mysql), fixed: false, lob: true };
  if (BLOB_CAPS[base]) return { kind: "binary", cap: BLOB_CAPS[base](mysql), fixed: false, lob: true };
  if (base === "json" || base === "jsonb") return { kind: "json" };
  if (base === "uuid") return { kind: "uuid" };
  if (base === "date") return { kind: "date" };
  if (base === "year") return mysql ? { kind: "year" } : null;
  const f = fractional();
  // interval(n) is what PostgreSQL reports for a column made as interval(n).
  if (base === "interval") return f === null ? null : { kind: "time", withTimezone: false, duration: true, fractional: f };
  if (base === "timetz") return f === null ? null : { kind: "time", withTimezone: true, duration: false, fractional: f };
  if (base === "time") return f === null ? null : { kind: "time", withTimezone: tz === true, duration: mysql, fractional: f };
  if (base === "datetime") return f === null ? null : { kind: "timestamp", withTimezone: false, fractional: f };
  if (base === "timestamptz") return f === null ? null : { kind: "timestamp", withTimezone: true, fractional: f };
  if (base === "timestamp") return f === null ? null : { kind: "timestamp", withTimezone: mysql || tz === true, fractional: f };
  return null;
}

// ---- mapping ----------------------------------------------------------------------------

const mapping = (sql: string, target: PortableType, notes: string[] = []): TypeMapping => ({
  sql, target, transform: "identity", lossy: notes.length > 0, unsupported: false, notes,
});
const refused = (note: string): TypeMapping => ({ sql: "", target: null, transform: "identity", lossy: false, unsupported: true, notes: [note] });

const pgPrecision = (base: string, n: number) => (n === 6 ? base : `${base}(${n})`);

export function mapToPostgres(p: PortableType): TypeMapping {
  switch (p.kind) {
    case "boolean":
      return mapping("boolean", p);
    case "integer": {
      if (!p.unsigned) {
        const [sql, bytes] = p.bytes <= 2 ? (["smallint", 2] as const) : p.bytes <= 4 ? (["integer", 4] as const) : (["bigint", 8] as const);
        return mapping(sql, { kind: "integer", bytes, unsigned: false });
      }
      if (p.bytes === 8)
        return mapping("numeric(20,0)", { kind: "decimal", precision: 20, scale: 0 }, [
          "unsigned bigint has no Postgres integer type; mapped to numeric(20,0) (a semantics change from an integer).",
        ]);
      const [sql, bytes] = p.bytes === 1 ? (["smallint", 2] as const) : p.bytes <= 3 ? (["integer", 4] as const) : (["bigint", 8] as const);
      return mapping(sql, { kind: "integer", bytes, unsigned: false }, [
        `unsigned ${p.bytes}-byte integer widened to ${sql}; the non-negative constraint is dropped.`,
      ]);
    }
    case "decimal":
      return mapping(p.precision < 0 ? "numeric" : `numeric(${p.precision},${p.scale})`, p);
    case "float":
      return mapping(
        p.double ? "double precision" : "real",
        { kind: "float", double: p.double, decimals: null },
        p.decimals === null
          ? []
          : ["fixed-scale FLOAT(M,D)/DOUBLE(M,D) is not reproducible in Postgres; mapped to a plain float (already-rounded values preserved, scale no longer enforced)."],
      );
    case "string":
      if (p.lob) return mapping("text", { kind: "string", cap: null, fixed: false, lob: true });
      return mapping(p.fixed ? `char(${p.cap})` : `varchar(${p.cap})`, p);
    case "binary":
      return mapping(
        "bytea",
        { kind: "binary", cap: null, fixed: false, lob: true },
        p.lob ? [] : ["fixed/length-bounded binary mapped to unbounded bytea; the length limit is not enforced."],
      );
    case "json":
      return mapping("jsonb", p, ["mapped to jsonb; key order, whitespace, and duplicate keys are not preserved."]);
    case "uuid":
    case "date":
      return mapping(p.kind, p);
    case "time":
      if (p.duration)
        return mapping(pgPrecision("interval", p.fractional), { kind: "time", withTimezone: false, duration: true, fractional: p.fractional }, [
          "MySQL TIME is a signed duration (±838h); mapped to interval, which changes time-of-day semantics.",
        ]);
      return mapping(pgPrecision(p.withTimezone ? "timetz" : "time", p.fractional), p);
    case "timestamp":
      return mapping(pgPrecision(p.withTimezone ? "timestamptz" : "timestamp", p.fractional), p);
    case "enum":
      return mapping("text", { kind: "string", cap: null, fixed: false, lob: true }, [
        `ENUM mapped to text with a CHECK for its ${p.values.length} allowed value(s); no native enum type is created.`,
      ]);
    case "year":
      return mapping("smallint", { kind: "integer", bytes: 2, unsigned: false }, ["MySQL YEAR mapped to smallint; the 1901–2155 / 0 domain is not enforced."]);
  }
}

const MYSQL_INT_NAMES: Record<number, string> = { 1: "tinyint", 2: "smallint", 3: "mediumint", 4: "int", 8: "bigint" };
const myPrecision = (base: string, n: number) => (n === 0 ? base : `${base}(${n})`);

export function mapToMysql(p: PortableType): TypeMapping {
  switch (p.kind) {
    case "boolean":
      return mapping("tinyint(1)", { kind: "integer", bytes: 1, unsigned: false });
    case "integer":
      return mapping(`${MYSQL_INT_NAMES[p.bytes]}${p.unsigned ? " unsigned" : ""}`, p);
    case "decimal":
      if (p.precision < 0)
        return refused("Postgres/SQLite unbounded numeric has no MySQL DECIMAL equivalent (MySQL requires a precision, max 65 digits).");
      if (p.precision > 65 || p.scale > 30) return refused(`DECIMAL(${p.precision},${p.scale}) exceeds MySQL limits (precision<=65, scale<=30).`);
      return mapping(`decimal(${p.precision},${p.scale})`, p);
    case "float":
      return mapping(
        p.double ? "double" : "float",
        { kind: "float", double: p.double, decimals: null },
        p.decimals === null
          ? []
          : ["fixed-scale FLOAT(M,D)/DOUBLE(M,D) is not reproduced; mapped to a plain float (already-rounded values preserved, scale no longer enforced)."],
      );
    case "string": {
      const longtext = { kind: "string", cap: null, fixed: false, lob: true } as const;
      if (p.lob || p.cap === null) return mapping("longtext", longtext);
      if (p.fixed && p.cap <= 255) return mapping(`char(${p.cap})`, p);
      if (p.fixed) return mapping(`varchar(${p.cap})`, { kind: "string", cap: p.cap, fixed: false, lob: false }, [`char(${p.cap}) exceeds MySQL CHAR max (255); mapped to varchar.`]);
      if (p.cap > 16383) return mapping("longtext", longtext, [`varchar(${p.cap}) may exceed a MySQL row/index limit; mapped to longtext.`]);
      return mapping(`varchar(${p.cap})`, p);
    }
    case "binary":
      return mapping(
        "longblob",
        { kind: "binary", cap: null, fixed: false, lob: true },
        p.lob ? [] : ["length-bounded binary mapped to unbounded longblob; the length limit is not enforced."],
      );
    case "json":
      return mapping("json", p, [
        "MySQL JSON normalizes documents: duplicate keys are dropped, object keys reordered, and insignificant whitespace removed; integers beyond double precision may lose precision.",
      ]);
    case "uuid":
      return mapping("char(36)", { kind: "string", cap: 36, fixed: true, lob: false }, ["UUID mapped to char(36); MySQL has no native uuid type."]);
    case "date":
      return mapping("date", p);
    case "time": {
      const target = { kind: "time", withTimezone: false, duration: true, fractional: p.fractional } as const;
      const sql = myPrecision("time", p.fractional);
      if (p.withTimezone) return mapping(sql, target, ["time with time zone mapped to MySQL TIME; the time zone is dropped."]);
      if (p.duration)
        return mapping(sql, target, [
          "interval mapped to MySQL TIME, which holds only ±838:59:59 and cannot represent months, days, or larger ranges; out-of-range values are rejected on load.",
        ]);
      return mapping(sql, target);
    }
    case "timestamp": {
      const target = { kind: "timestamp", withTimezone: false, fractional: p.fractional } as const;
      const sql = myPrecision("datetime", p.fractional);
      return p.withTimezone
        ? mapping(sql, target, ["timestamp with time zone mapped to MySQL DATETIME; the time zone offset is dropped (values must be normalized to UTC)."])
        : mapping(sql, target);
    }
    case "enum":
      return refused("ENUM to MySQL is out of scope for cross-engine translation (only MySQL is a source of ENUM).");
    case "year":
      return mapping("year", p);
  }
}

// ---- holding, transforms, translation ------------------------------------------------------

const intRange = (p: { bytes: number; unsigned: boolean }): [bigint, bigint] => {
  const bits = BigInt(8 * p.bytes);
  return p.unsigned ? [0n, (1n << bits) - 1n] : [-(1n << (bits - 1n)), (1n << (bits - 1n)) - 1n];
};

export function typeCanHold(m: PortableType, t: PortableType): boolean {
  if (m.kind !== t.kind) return false;
  switch (m.kind) {
    case "boolean":
    case "json":
    case "uuid":
    case "date":
    case "year":
      return true;
    case "integer": {
      const [mlo, mhi] = intRange(m);
      const [tlo, thi] = intRange(t as typeof m);
      return tlo <= mlo && thi >= mhi;
    }
    case "decimal": {
      const d = t as typeof m;
      if (d.precision < 0) return true;
      if (m.precision < 0) return false;
      return d.scale >= m.scale && d.precision - d.scale >= m.precision - m.scale;
    }
    case "float": {
      const f = t as typeof m;
      if (!f.double && m.double) return false;
      if (f.decimals === null) return true;
      return m.decimals !== null && m.decimals <= f.decimals;
    }
    case "string":
    case "binary": {
      const s = t as typeof m;
      if (m.kind === "string" && s.fixed && !m.fixed) return false;
      return s.cap === null || (m.cap !== null && s.cap >= m.cap);
    }
    case "time": {
      const x = t as typeof m;
      return x.withTimezone === m.withTimezone && x.duration === m.duration && x.fractional >= m.fractional;
    }
    case "timestamp": {
      const x = t as typeof m;
      return x.withTimezone === m.withTimezone && x.fractional >= m.fractional;
    }
    case "enum":
      return false;
  }
}

export function valueTransformFor(sourceEngine: DbEngine, targetEngine: DbEngine, source: PortableType): ValueTransform {
  if (source.kind === "boolean") return targetEngine === "mysql" ? "bool-to-int" : "int-to-bool";
  if (sourceEngine === "mysql" && (source.kind === "date" || source.kind === "timestamp")) return "mysql-temporal-guard";
  if (sourceEngine === "sqlite" && source.kind === "integer") return "sqlite-integer-guard";
  if (sourceEngine === "sqlite" && source.kind === "binary") return "sqlite-binary-guard";
  if (targetEngine === "mysql" && (source.kind === "time" || source.kind === "timestamp") && source.withTimezone) return "strip-tz-offset";
  return "identity";
}

export function translateColumnType(sourceEngine: DbEngine, targetEngine: DbEngine, type: string): TypeMapping {
  const parsed = parsePortableType(sourceEngine, type);
  if (!parsed) return refused(`Source type ${JSON.stringify(type)} is not recognized and cannot be translated; define this column manually.`);
  if (sourceEngine === targetEngine) return refused("Source and target engines are identical; use the same-engine migrate path.");
  if (targetEngine !== "postgres" && targetEngine !== "mysql") return refused("Unsupported cross-engine target.");
  const m = targetEngine === "mysql" ? mapToMysql(parsed) : mapToPostgres(parsed);
  return m.unsupported ? m : { ...m, transform: valueTransformFor(sourceEngine, targetEngine, parsed) };
}

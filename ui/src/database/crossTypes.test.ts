import { describe, expect, test } from "vitest";
import type { DbEngine } from "./client";
import { parsePortableType, translateColumnType, typeCanHold, type PortableType } from "./crossTypes";
import { applyValueTransform, transformBatch, transformRow, type CopiedValue } from "./crossValue";

describe("type mapping", () => {
  test.each<[DbEngine, DbEngine, string, string, string[], string?]>([
    ["mysql", "postgres", "int unsigned", "bigint", ["unsigned 4-byte integer widened to bigint; the non-negative constraint is dropped."]],
    ["mysql", "postgres", "bigint(20) unsigned", "numeric(20,0)", ["unsigned bigint has no Postgres integer type; mapped to numeric(20,0) (a semantics change from an integer)."]],
    ["mysql", "postgres", "tinyint(1)", "smallint", []],
    ["mysql", "postgres", "time", "interval(0)", ["MySQL TIME is a signed duration (±838h); mapped to interval, which changes time-of-day semantics."]],
    ["mysql", "postgres", "datetime", "timestamp(0)", [], "mysql-temporal-guard"],
    ["mysql", "postgres", "timestamp(3)", "timestamptz(3)", [], "mysql-temporal-guard"],
    ["mysql", "postgres", "enum('a','b')", "text", ["ENUM mapped to text with a CHECK for its 2 allowed value(s); no native enum type is created."]],
    ["mysql", "postgres", "float(7,2)", "real", ["fixed-scale FLOAT(M,D)/DOUBLE(M,D) is not reproducible in Postgres; mapped to a plain float (already-rounded values preserved, scale no longer enforced)."]],
    ["postgres", "mysql", "time(3) without time zone", "time(3)", []],
    ["postgres", "mysql", "timestamp with time zone", "datetime(6)", ["timestamp with time zone mapped to MySQL DATETIME; the time zone offset is dropped (values must be normalized to UTC)."], "strip-tz-offset"],
    ["postgres", "mysql", "character varying(20000)", "longtext", ["varchar(20000) may exceed a MySQL row/index limit; mapped to longtext."]],
    ["postgres", "mysql", "character(300)", "varchar(300)", ["char(300) exceeds MySQL CHAR max (255); mapped to varchar."]],
    ["postgres", "mysql", "boolean", "tinyint(1)", [], "bool-to-int"],
    ["postgres", "mysql", "uuid", "char(36)", ["UUID mapped to char(36); MySQL has no native uuid type."]],
    ["sqlite", "postgres", "BOOLEAN", "bigint", [], "sqlite-integer-guard"],
    ["sqlite", "postgres", "BLOB", "bytea", [], "sqlite-binary-guard"],
    ["sqlite", "postgres", "VARCHAR(20)", "text", []],
  ])("%s %s → %s", (from, to, type, sql, notes, transform = "identity") => {
    const m = translateColumnType(from, to, type);
    expect([m.sql, m.notes, m.transform, m.unsupported, m.lossy]).toEqual([sql, notes, transform, false, notes.length > 0]);
  });

  test.each<[DbEngine, DbEngine, string, string]>([
    ["postgres", "mysql", "numeric(70,2)", "DECIMAL(70,2) exceeds MySQL limits (precision<=65, scale<=30)."],
    ["postgres", "mysql", "numeric", "Postgres/SQLite unbounded numeric has no MySQL DECIMAL equivalent (MySQL requires a precision, max 65 digits)."],
    ["sqlite", "mysql", "NUMERIC", "Postgres/SQLite unbounded numeric has no MySQL DECIMAL equivalent (MySQL requires a precision, max 65 digits)."],
    ["sqlite", "postgres", "", 'Source type "" is not recognized and cannot be translated; define this column manually.'],
    ["mysql", "postgres", "set('a')", `Source type "set('a')" is not recognized and cannot be translated; define this column manually.`],
    ["mysql", "mysql", "int", "Source and target engines are identical; use the same-engine migrate path."],
  ])("%s %s %j is refused", (from, to, type, note) => {
    const m = translateColumnType(from, to, type);
    expect([m.unsupported, m.sql, m.notes]).toEqual([true, "", [note]]);
  });

  test("an existing target column holds the mapped values only when nothing is lost", () => {
    const p = (engine: DbEngine, t: string) => parsePortableType(engine, t) as PortableType;
    const mapped = (type: string) => translateColumnType("mysql", "postgres", type).target as PortableType;
    expect(typeCanHold(mapped("int unsigned"), p("postgres", "integer"))).toBe(false);
    expect(typeCanHold(mapped("int unsigned"), p("postgres", "bigint"))).toBe(true);
    expect(typeCanHold(p("postgres", "varchar(200)"), p("postgres", "varchar(100)"))).toBe(false);
    expect(typeCanHold(p("postgres", "varchar(200)"), p("postgres", "text"))).toBe(true);
    expect(typeCanHold(p("postgres", "varchar(20)"), p("postgres", "char(20)"))).toBe(false);
    expect(typeCanHold(p("postgres", "numeric(10,2)"), p("postgres", "numeric(12,2)"))).toBe(true);
    expect(typeCanHold(p("postgres", "double precision"), p("postgres", "real"))).toBe(false);
    expect(typeCanHold(p("postgres", "timestamp(6)"), p("postgres", "timestamp(3)"))).toBe(false);
    expect(typeCanHold(mapped("time"), p("postgres", "interval(0)"))).toBe(true);
  });
});

describe("value transforms", () => {
  test.each<[CopiedValue, Parameters<typeof applyValueTransform>[1], CopiedValue]>([
    ["yes", "bool-to-int", "1"],
    ["f", "bool-to-int", "0"],
    ["2", "int-to-bool", "true"],
    [null, "bool-to-int", null],
    ["2024-01-02 03:04:05.123456+00", "strip-tz-offset", "2024-01-02 03:04:05.123456"],
    ["12:00:00+05:30", "strip-tz-offset", "12:00:00"],
    ["2024-01-02", "strip-tz-offset", "2024-01-02"],
    ["2019-05-10", "mysql-temporal-guard", "2019-05-10"],
    ["42", "sqlite-integer-guard", "42"],
    [{ type: "int", value: "7" }, "sqlite-integer-guard", { type: "int", value: "7" }],
    [{ type: "bytes", value: "AA==" }, "sqlite-binary-guard", { type: "bytes", value: "AA==" }],
  ])("%j through %s → %j", (value, transform, out) => expect(applyValueTransform(value, transform)).toEqual(out));

  test.each<[CopiedValue, Parameters<typeof applyValueTransform>[1], string]>([
    ["maybe", "bool-to-int", 'Cannot interpret "maybe" as a boolean value.'],
    ["2019-00-10", "mysql-temporal-guard", 'MySQL zero or partial-zero date "2019-00-10" has no Postgres equivalent; this table cannot be copied without cleaning the source data.'],
    ["2019-05-00 00:00:00", "mysql-temporal-guard", 'MySQL zero or partial-zero date "2019-05-00 00:00:00" has no Postgres equivalent; this table cannot be copied without cleaning the source data.'],
    ["1.5", "sqlite-integer-guard", 'SQLite integer column holds the non-integer value "1.5"; copying it into an integer target would round or corrupt it. Clean the source data before migrating.'],
    [{ type: "float", value: "0x1.8000000000000p+0" }, "sqlite-integer-guard", 'SQLite integer column holds the non-integer value "1.5"; copying it into an integer target would round or corrupt it. Clean the source data before migrating.'],
    ["abc", "sqlite-binary-guard", 'SQLite binary column holds the non-binary value "abc"; copying it into a binary target (bytea/blob) would reinterpret and corrupt it. Clean the source data before migrating.'],
  ])("%j through %s is refused", (value, transform, message) => expect(() => applyValueTransform(value, transform)).toThrow(message));

  test("a row's width must match its transforms", () => {
    expect(transformRow(["t", "x"], ["bool-to-int", "identity"])).toEqual(["1", "x"]);
    expect(() => transformRow(["t"], ["identity", "identity"])).toThrow("Row width does not match the transform plan.");
  });

  test("a batch is transformed as row by row, and refused at the first bad value in row order", () => {
    const transforms = ["identity", "bool-to-int", "strip-tz-offset", "sqlite-integer-guard"] as const;
    const rows: CopiedValue[][] = [
      ["a", "t", "2024-01-02 03:04:05+00", "1"],
      [{ type: "bytes", value: "AA==" }, null, "2024-01-02", { type: "int", value: "7" }],
      ["c", "no", " 10:00:00-05:30 ", "-3"],
    ];
    const expected = rows.map((r) => transformRow(r, transforms));
    expect(transformBatch(structuredClone(rows), transforms)).toEqual(expected);
    // Row 0 is refused in its last column before row 1 in its second: the
    // message is row 0's.
    const bad: CopiedValue[][] = [["a", "t", "x", "1.5"], ["b", "maybe", "x", "1"]];
    expect(() => transformBatch(bad, transforms)).toThrow('SQLite integer column holds the non-integer value "1.5"');
    expect(() => transformBatch([["a", "t", "x"]], transforms)).toThrow("Row width does not match the transform plan.");
  });
});

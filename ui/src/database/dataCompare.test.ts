import { describe, expect, test } from "vitest";
import {
  canonicalDecimal,
  checkCompareQuery,
  compareResultSets,
  comparisonToCsv,
  comparisonToJson,
  COMPARISONS_KEY,
  DUPLICATE_COLUMNS,
  EMPTY_COMPARE_QUERY,
  loadComparisons,
  NO_SHARED_COLUMNS,
  saveComparisons,
  tableCompareQuery,
  upsertComparison,
  WRITE_COMPARE_QUERY,
  type CompareInput,
  type ComparisonResult,
  type SavedComparison,
} from "./dataCompare";
import type { Cell } from "./client";

const side = (columns: string[], rows: Cell[][]) => ({ columns, rows });
const ok = (input: CompareInput): ComparisonResult => {
  const out = compareResultSets(input);
  if (!out.ok) throw new Error(out.error);
  return out.result;
};
const categories = (r: ComparisonResult) => r.rows.map((x) => x.category);

describe("the admission rule", () => {
  test.each([
    ["", EMPTY_COMPARE_QUERY],
    ["  -- nothing\n", EMPTY_COMPARE_QUERY],
    ["DELETE FROM t", WRITE_COMPARE_QUERY],
    ["SELECT 1; DROP TABLE t", WRITE_COMPARE_QUERY],
    ["SELECT * INTO x FROM t", WRITE_COMPARE_QUERY],
    ["SELECT * FROM t", undefined],
    ["WITH a AS (SELECT 1) SELECT * FROM a", undefined],
    ["VALUES (1)", undefined],
  ])("%j", (sql, message) => expect(checkCompareQuery(sql)).toBe(message));
});

describe("canonical decimals", () => {
  test.each([
    ["+1.50", "1.5"],
    ["1e3", "1000"],
    [".5", "0.5"],
    ["-0.00", "0"],
    ["007", "7"],
    ["  42  ", "42"],
    ["1.", "1"],
    ["-12.3400e-2", "-0.1234"],
    ["5E+2", "500"],
    ["0.000", "0"],
    ["-7", "-7"],
    ["1.0e-3", "0.001"],
    [".", null],
    ["e3", null],
    ["1e", null],
    ["abc", null],
    ["1 2", null],
    ["", null],
    ["0x10", null],
  ])("%j", (text, canonical) => expect(canonicalDecimal(text)).toBe(canonical));
});

describe("alignment", () => {
  const left = side(["id", "v"], [["1", "007"], ["2", "x"]]);
  const right = side(["id", "v"], [["1", "7"], ["3", "y"]]);

  test("keyed on id: a numeric coincidence is the same row, counted; off, it changed", () => {
    const r = ok({ left, right, keyColumns: ["id"] });
    expect(categories(r)).toEqual(["same", "only-left", "only-right"]);
    expect(r.summary).toEqual({ onlyLeft: 1, onlyRight: 1, changed: 0, same: 1 });
    expect(r.numericCoincidences).toBe(1);
    expect(r.rows[0].cells[1]).toEqual({ column: "v", left: "007", right: "7", changed: false, coincided: true });
    expect(r.keyMode).toBe("columns");
    const off = ok({ left, right, keyColumns: ["id"], numeric: false });
    expect(categories(off)).toEqual(["changed", "only-left", "only-right"]);
    expect(off.numericCoincidences).toBe(0);
    expect(off.rows[0].cells[1].changed).toBe(true);
  });

  test("1.0 against 1 is a coincidence; NULL and the text NULL differ", () => {
    const r = ok({ left: side(["a", "b"], [["1.0", null]]), right: side(["a", "b"], [["1", "NULL"]]), keyColumns: ["a"] });
    expect(r.rows[0].cells.map((c) => [c.changed, c.coincided])).toEqual([[false, true], [true, false]]);
  });

  test("whole-row matching: a modified row is one only-left and one only-right", () => {
    const r = ok({ left, right: side(["id", "v"], [["1", "007"], ["2", "z"]]) });
    expect(r.keyMode).toBe("row-hash");
    expect(r.keyColumns).toEqual(["id", "v"]);
    expect(categories(r)).toEqual(["same", "only-left", "only-right"]);
  });

  test("duplicate keys pair in order, surplus rows stand alone, one sample per key", () => {
    const r = ok({
      left: side(["k", "v"], [["a", "1"], ["a", "2"], [null, "n"]]),
      right: side(["k", "v"], [["a", "1"], ["a", "9"], ["a", "3"], ["b", "1"], ["b", "2"]]),
      keyColumns: ["k"],
    });
    expect(categories(r)).toEqual(["same", "changed", "only-right", "only-left", "only-right", "only-right"]);
    expect(r.duplicateKeys).toEqual(["a", "b"]);
    expect(r.hasDuplicateKeys).toBe(true);
    const nulls = ok({ left: side(["k", "j"], [[null, "x"], [null, "x"]]), right: side(["k", "j"], []), keyColumns: ["k", "j"] });
    expect(nulls.duplicateKeys).toEqual(["∅ · x"]);
  });

  test("at most 20 duplicate samples are kept", () => {
    const rows = Array.from({ length: 30 }, (_, i) => [String(i)]).flatMap((r) => [r, r]);
    const r = ok({ left: side(["k"], rows), right: side(["k"], []), keyColumns: ["k"] });
    expect(r.duplicateKeys).toHaveLength(20);
    expect(r.hasDuplicateKeys).toBe(true);
  });

  test("side-only columns: shared ones are compared, in left order", () => {
    const r = ok({ left: side(["a", "b", "c"], [["1", "2", "3"]]), right: side(["d", "c", "b"], [["9", "3", "2"]]) });
    expect(r.comparedColumns).toEqual(["b", "c"]);
    expect(r.leftOnlyColumns).toEqual(["a"]);
    expect(r.rightOnlyColumns).toEqual(["d"]);
    expect(categories(r)).toEqual(["same"]);
  });

  test("5001 left rows against 10: 5000 compared, the left capped", () => {
    const rows = Array.from({ length: 5001 }, (_, i) => [String(i)]);
    const r = ok({ left: side(["id"], rows), right: side(["id"], rows.slice(0, 10)), keyColumns: ["id"], leftOutputTruncated: true });
    expect([r.leftTotal, r.leftCompared, r.leftRowCapped, r.rightTotal, r.rightCompared, r.rightRowCapped]).toEqual([5001, 5000, true, 10, 10, false]);
    expect(r.summary).toEqual({ onlyLeft: 4990, onlyRight: 0, changed: 0, same: 10 });
    expect([r.leftOutputTruncated, r.rightOutputTruncated]).toEqual([true, false]);
  });

  test.each<[string, CompareInput, string]>([
    ["a key on one side only", { left: side(["id", "a"], []), right: side(["id"], []), keyColumns: ["a"] }, "Key column not present on both sides: a. Pick key columns that exist in both results, or use whole-row comparison."],
    ["two missing keys", { left: side(["id"], []), right: side(["id"], []), keyColumns: ["x", "", "y"] }, "Key columns not present on both sides: x, y. Pick key columns that exist in both results, or use whole-row comparison."],
    ["repeated names", { left: side(["a", "a"], []), right: side(["a"], []) }, DUPLICATE_COLUMNS],
    ["nothing shared", { left: side(["a"], []), right: side(["b"], []) }, NO_SHARED_COLUMNS],
  ])("refused: %s", (_, input, error) => expect(compareResultSets(input)).toEqual({ ok: false, error }));

  test("a detected key keeps its mode", () => {
    expect(ok({ left, right, keyColumns: ["id"], keyMode: "primary-key" }).keyMode).toBe("primary-key");
  });
});

describe("the query of one table", () => {
  test.each([
    ["postgres", "", "t", ["id"], 'SELECT * FROM "public"."t" ORDER BY "id" LIMIT 5001;'],
    ["postgres", " s ", 'q"t', ["a", "b"], 'SELECT * FROM "s"."q""t" ORDER BY "a", "b" LIMIT 5001;'],
    ["mysql", "", "t", ["id"], "SELECT * FROM `t` ORDER BY `id` LIMIT 5001;"],
    ["mysql", "d", "t`x", [], "SELECT * FROM `d`.`t``x` LIMIT 5001;"],
    ["sqlite", "main", "t", [], 'SELECT * FROM "t" LIMIT 5001;'],
  ] as const)("%s %j.%j", (engine, schema, table, keys, sql) => expect(tableCompareQuery(engine, schema, table, keys)).toBe(sql));
});

describe("exports", () => {
  const result = ok({
    left: side(["id", "v", "id_2"], [["1", "=1+1", "a"], ["2", null, "b"]]),
    right: side(["id", "v", "id_2"], [["1", "x,y", "a"], ["3", "", "c"]]),
    keyColumns: ["id"],
  });

  test("CSV: warnings first, a left/right pair per column, absent sides empty, formulas defused", () => {
    expect(comparisonToCsv(result, ['cap "hit"'])).toBe(
      [
        '"# WARNING: cap ""hit"""',
        "category,id (left),id (right),v (left),v (right),id_2 (left),id_2 (right)",
        "changed,1,1,'=1+1,\"x,y\",a,a",
        "only-left,2,,,,b,",
        "only-right,,3,,,,c",
        "",
      ].join("\r\n"),
    );
    expect(comparisonToCsv({ ...result, comparedColumns: [] }, [])).toBe("");
  });

  test("JSON: rows with null for an absent side; warnings wrap the list; key order kept", () => {
    const rows = JSON.parse(comparisonToJson(result, []));
    expect(rows[1]).toEqual({ category: "only-left", left: { id: "2", v: null, id_2: "b" }, right: null });
    const wrapped = JSON.parse(comparisonToJson(result, ["w"]));
    expect(wrapped.warnings).toEqual(["w"]);
    expect(wrapped.rows).toEqual(rows);
    const numbered = ok({ left: side(["z", "1"], [["a", "b"]]), right: side(["z", "1"], [["a", "b"]]) });
    const text = comparisonToJson(numbered, []);
    expect(text.indexOf('"z"')).toBeLessThan(text.indexOf('"1"'));
    expect(text).toBe(JSON.stringify([{ category: "same", left: { z: "a" }, right: { z: "a" } }], null, 2).replace(/("z": "a")/g, '$1,\n      "1": "b"'));
  });

  test("duplicate compared names get unique keys", () => {
    const r: ComparisonResult = { ...result, comparedColumns: ["id", "id", "id_2"] };
    expect(Object.keys(JSON.parse(comparisonToJson(r, []))[0].left)).toEqual(["id", "id_3", "id_2"]);
  });
});

describe("saved comparisons", () => {
  const memory = (value: string | null) => {
    const data = new Map<string, string>(value === null ? [] : [[COMPARISONS_KEY, value]]);
    return { getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v), data };
  };
  const item = (over: Partial<SavedComparison> = {}): SavedComparison => ({
    id: "a", name: "n", leftConnectionId: "l", rightConnectionId: "r", sql: "SELECT 1", keyColumns: [], keyMode: "row-hash", ...over,
  });

  test("load keeps valid entries, trims names, mends modes and drops repeated ids", () => {
    const stored = [
      { ...item(), name: "  first ", keyMode: "bogus" },
      { ...item({ id: "b" }), keyColumns: ["id", "", 3], keyMode: "nope" },
      item({ name: "again" }),
      { ...item({ id: "c" }), sql: "  " },
      { ...item({ id: "d" }), leftConnectionId: 5 },
      "junk",
    ];
    expect(loadComparisons(memory(JSON.stringify(stored)))).toEqual([
      item({ name: "first", keyMode: "row-hash" }),
      item({ id: "b", keyColumns: ["id"], keyMode: "columns" }),
    ]);
    expect(loadComparisons(memory("{not json"))).toEqual([]);
    expect(loadComparisons(memory(null))).toEqual([]);
  });

  test("upsert puts the item first and replaces its id; a refused write says false", () => {
    const list = upsertComparison([item(), item({ id: "b" })], item({ id: "b", name: "new" }));
    expect(list.map((c) => [c.id, c.name])).toEqual([["b", "new"], ["a", "n"]]);
    const store = memory(null);
    expect(saveComparisons(list, store)).toBe(true);
    expect(loadComparisons(store)).toEqual(list);
    expect(saveComparisons(list, { setItem: () => { throw new Error("full"); } })).toBe(false);
  });
});

import { describe, expect, test } from "vitest";
import {
  aggregateByCategory,
  barRect,
  categoryLabel,
  chartGeometry,
  formatAxisValue,
  lineSegments,
  parseChartNumber,
  shortLabel,
  valueName,
  type ChartPoint,
} from "./chartData";

const table = (rows: (string | null)[][], truncated = false) => ({ columns: ["k", "v"], rows, truncated });

describe("numbers", () => {
  test.each([
    [" 2 ", 2],
    ["-1.5e3", -1500],
    [".5", 0.5],
    ["+3.", 3],
    ["x", null],
    ["1,5", null],
    ["0x10", null],
    ["Infinity", null],
    ["1e999", null],
    ["", null],
    [null, null],
  ])("%j → %j", (cell, expected) => {
    expect(parseChartNumber(cell)).toBe(expected);
  });
});

describe("aggregateByCategory", () => {
  test("sum over 1, ' 2 ', x and NULL gives 3 with two ignored cells", () => {
    const a = aggregateByCategory(table([["a", "1"], ["a", " 2 "], ["a", "x"], ["a", null]]), { categoryColumn: 0, valueColumn: 1, aggregate: "sum" });
    expect(a.points).toEqual([{ category: "a", value: 3, rowCount: 4, numericCount: 2 }]);
    expect(a.ignoredNumericCells).toBe(2);
    expect(a.error).toBeNull();
  });

  test.each([
    ["count", [2, 1]],
    ["sum", [4, 5]],
    ["avg", [2, 5]],
    ["min", [1, 5]],
    ["max", [3, 5]],
  ])("%s per group in order of first appearance", (aggregate, values) => {
    const a = aggregateByCategory(table([["b", "1"], ["a", "5"], ["b", "3"]]), { categoryColumn: 0, valueColumn: 1, aggregate });
    expect(a.points.map((p) => [p.category, p.value])).toEqual([
      ["b", values[0]],
      ["a", values[1]],
    ]);
  });

  test("150 categories chart the first 100, count the omitted rows and mark the result truncated", () => {
    const rows = Array.from({ length: 150 }, (_, i) => [`c${i}`, "1"]);
    rows.push(["c0", "1"]);
    const a = aggregateByCategory(table(rows), { categoryColumn: 0, valueColumn: 1, aggregate: "count" });
    expect(a.points).toHaveLength(100);
    expect(a.points[0].value).toBe(2);
    expect(a.omittedRows).toBe(50);
    expect(a.truncated).toBe(true);
    expect(a.sourceTruncated).toBe(false);
  });

  test("empty texts and NULLs are two groups", () => {
    const a = aggregateByCategory(table([["", "1"], [null, "1"], ["", "1"]]), { categoryColumn: 0, valueColumn: 1, aggregate: "count" });
    expect(a.points.map((p) => categoryLabel(p.category))).toEqual(['""', "NULL"]);
  });

  test("a sum that overflows is NULL and counted; a mean of huge values does not overflow", () => {
    const big = [["a", "1e308"], ["a", "1e308"], ["b", "1e308"], ["b", "1e308"]];
    const sum = aggregateByCategory(table(big), { categoryColumn: 0, valueColumn: 1, aggregate: "sum" });
    expect(sum.points.map((p) => p.value)).toEqual([null, null]);
    expect(sum.overflowGroups).toBe(2);
    const avg = aggregateByCategory(table(big), { categoryColumn: 0, valueColumn: 1, aggregate: "avg" });
    expect(avg.points.map((p) => p.value)).toEqual([1e308, 1e308]);
    const mixed = aggregateByCategory(table([["a", "-1e308"], ["a", "1.7e308"]]), { categoryColumn: 0, valueColumn: 1, aggregate: "avg" });
    expect(mixed.points[0].value).toBeCloseTo(3.5e307, -300);
  });

  test.each([
    [{ categoryColumn: 5, valueColumn: 1, aggregate: "count" }, "Choose a category column."],
    [{ categoryColumn: 0, valueColumn: 1, aggregate: "median" }, "Choose a valid aggregate."],
    [{ categoryColumn: 0, valueColumn: -1, aggregate: "sum" }, "Choose a numeric value column."],
    [{ categoryColumn: 0, valueColumn: -1, aggregate: "count" }, null],
  ])("options %j give %j", (options, error) => {
    const a = aggregateByCategory(table([["a", "1"]]), options);
    expect(a.error).toBe(error);
    expect(a.points.length).toBe(error ? 0 : 1);
  });

  test("no columns: an empty aggregate without error; the limit is clamped", () => {
    expect(aggregateByCategory({ columns: [], rows: [], truncated: true }, { categoryColumn: 0, valueColumn: 0, aggregate: "sum" })).toMatchObject({
      points: [],
      error: null,
      truncated: true,
    });
    const rows = [["a", "1"], ["b", "1"]];
    expect(aggregateByCategory(table(rows), { categoryColumn: 0, valueColumn: 1, aggregate: "count", maxCategories: 0 }).categoryLimit).toBe(1);
    expect(aggregateByCategory(table(rows), { categoryColumn: 0, valueColumn: 1, aggregate: "count", maxCategories: NaN }).categoryLimit).toBe(100);
    expect(aggregateByCategory(table(rows), { categoryColumn: 0, valueColumn: 1, aggregate: "count", maxCategories: 500 }).categoryLimit).toBe(100);
  });
});

describe("labels and geometry", () => {
  const pt = (value: number | null): ChartPoint => ({ category: "c", value, rowCount: 1, numericCount: 1 });

  test("names and labels", () => {
    expect(valueName(["k", ""], "sum", 1)).toBe("SUM(2: (unnamed))");
    expect(valueName(["k"], "count", 0)).toBe("Count (rows)");
    expect(shortLabel("abcdefghijklmno")).toBe("abcdefghijklm…");
    expect(shortLabel("abcdefghijklmn")).toBe("abcdefghijklmn");
  });

  test.each([
    [1234567, "1.235e+6"],
    [0.0001234, "1.234e-4"],
    [0, "0"],
    [123.456789, "123.46"],
    [-2.5, "-2.5"],
  ])("axis value %d → %s", (v, text) => {
    expect(formatAxisValue(v)).toBe(text);
  });

  test("all values negative: the zero line is at the top and bars grow downwards", () => {
    const g = chartGeometry([pt(-1), pt(-4)]);
    expect(g.zeroY).toBe(20);
    expect(g.guides.map((x) => x.label)).toEqual(["-4", "-3", "-2", "-1", "0"]);
    const r = barRect(g, 1)!;
    expect(r).toEqual({ x: 100 + 1.5 * 300 - 105, y: 20, width: 210, height: 240 });
    expect(barRect(g, 0)!.height).toBe(60);
  });

  test("positive values rise from the bottom; zero still draws one unit; a missing value breaks the line", () => {
    const g = chartGeometry([pt(2), pt(0), pt(null), pt(1)]);
    expect(g.zeroY).toBe(260);
    expect(barRect(g, 0)).toMatchObject({ y: 20, height: 240 });
    expect(barRect(g, 1)).toMatchObject({ y: 260, height: 1 });
    expect(barRect(g, 2)).toBeNull();
    expect(lineSegments(g).map((run) => run.length)).toEqual([2, 1]);
    expect(g.labelEvery).toBe(1);
    expect(chartGeometry(Array.from({ length: 13 }, () => pt(1))).labelEvery).toBe(3);
  });

  test("all values zero: the top of the range is 1", () => {
    const g = chartGeometry([pt(0)]);
    expect(g.zeroY).toBe(260);
    expect(g.guides[4].label).toBe("1");
  });
});

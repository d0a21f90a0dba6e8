import { describe, expect, test } from "vitest";
import { csvCell, exportFileName, normalizeResultForExport, resultToCsv, resultToJson, uniqueColumnNames } from "./resultExport";

describe("csv cells", () => {
  test.each([
    ["=1+1", "'=1+1"],
    [" -5", "' -5"],
    ["+1", "'+1"],
    ["@sum", "'@sum"],
    ["\tx", "'\tx"],
    ["\n=1", '"\'\n=1"'],
    ["a,b", '"a,b"'],
    ['say "hi"', '"say ""hi"""'],
    ["line\r\nnext", '"line\r\nnext"'],
    ["plain", "plain"],
    ["", ""],
    [null, ""],
    ["5-3", "5-3"],
  ])("%j → %j", (cell, expected) => {
    expect(csvCell(cell)).toBe(expected);
  });
});

describe("export", () => {
  const result = { columns: ["a", "b"], rows: [["=1+1", " -5"], [null, ""]], truncated: false };

  test("CSV has CR LF after every line and one cell per column; JSON keeps null and the empty text apart", () => {
    expect(resultToCsv(result)).toBe("a,b\r\n'=1+1,' -5\r\n,\r\n");
    expect(resultToCsv({ columns: ["a", "b"], rows: [["only"], ["1", "2", "3"]] })).toBe("a,b\r\nonly,\r\n1,2\r\n");
    expect(JSON.parse(resultToJson(result))).toEqual([
      { a: "=1+1", b: " -5" },
      { a: null, b: "" },
    ]);
  });

  test.each([
    [["id", "id", "id_2"], ["id", "id_3", "id_2"]],
    [["a", "a", "a"], ["a", "a_2", "a_3"]],
    [["x", "x_2", "x", "x"], ["x", "x_2", "x_3", "x_4"]],
  ])("unique names %j → %j", (names, expected) => {
    expect(uniqueColumnNames(names)).toEqual(expected);
  });

  test("JSON keys keep column order, integer-like names too", () => {
    const text = resultToJson({ columns: ["b", "1", "id", "id"], rows: [["x", "y", "1", "2"]] });
    expect(Object.keys(JSON.parse(text)[0]).sort()).toEqual(["1", "b", "id", "id_2"]);
    expect(text).toBe('[\n  {\n    "b": "x",\n    "1": "y",\n    "id": "1",\n    "id_2": "2"\n  }\n]');
  });

  test("bad input is normalised, never thrown", () => {
    expect(normalizeResultForExport({ columns: [3, "n"], rows: [[1, "a"], "no", ["x"]] })).toEqual({
      columns: ["column_1", "n"],
      rows: [[null, "a"], ["x"]],
    });
    expect(resultToCsv(null)).toBe("");
    expect(resultToJson(42)).toBe("[]");
    expect(resultToCsv({ columns: [], rows: [["a"]] })).toBe("");
  });

  test("a truncated result proposes the partial name", () => {
    expect(exportFileName("csv", true)).toBe("query-result-partial.csv");
    expect(exportFileName("json", false)).toBe("query-result.json");
  });
});

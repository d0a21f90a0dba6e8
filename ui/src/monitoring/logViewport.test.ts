// The log view's row heights and the rows it draws, worked out without a
// page (the page tests check them against the browser's own layout).
import { describe, expect, test } from "vitest";
import { visibleRows, wrappedLines } from "./LogViewport";

describe("wrappedLines", () => {
  test.each([
    ["an empty row takes one line, as a blank line of the log shows", "", 10, 1],
    ["a short row one", "abc", 10, 1],
    ["a row of exactly the width one", "x".repeat(10), 10, 1],
    ["one character more wraps", "x".repeat(11), 10, 2],
    ["a space at the wrap hangs past the edge", `${"x".repeat(10)} yyy`, 10, 2],
    ["so do several", `${"x".repeat(10)}    yyy`, 10, 2],
    ["a space just inside the edge does not", `${"x".repeat(9)} yyy`, 10, 2],
    ["a space after the second full line hangs too", `${"x".repeat(20)} y`, 10, 3],
    ["trailing spaces of a full row add nothing", `${"x".repeat(20)}   `, 10, 2],
    ["a long line", "x".repeat(20_000), 138, 145],
  ])("%s", (_, text, columns, lines) => {
    expect(wrappedLines(text, columns)).toBe(lines);
  });
});

describe("visibleRows", () => {
  // 100 rows of 10 px, row 50 of 200 px.
  const tops = new Float64Array(101);
  for (let i = 0; i < 100; i += 1) tops[i + 1] = tops[i] + (i === 50 ? 200 : 10);
  test.each([
    ["stuck: the bottom rows and the margin above", 0, true, 2, [88, 100]],
    ["at the top", 0, false, 2, [0, 13]],
    ["scrolled into the middle", 300, false, 2, [28, 43]],
    ["a tall row on screen counts as one", 495, false, 2, [47, 53]],
    ["past the end: the last screen", 99_999, false, 2, [88, 100]],
    ["no margin", 300, false, 0, [30, 41]],
  ] as const)("%s", (_, scrollTop, stuck, overscan, rows) => {
    expect(visibleRows(tops, 100, scrollTop, 100, stuck, overscan)).toEqual(rows);
  });
  test("no rows draw nothing; rows shorter than the view all draw", () => {
    expect(visibleRows(new Float64Array(1), 0, 0, 100, true)).toEqual([0, 0]);
    expect(visibleRows(tops.slice(0, 4), 3, 0, 100, true)).toEqual([0, 3]);
  });
});

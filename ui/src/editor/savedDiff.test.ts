import { describe, expect, test } from "vitest";
import { diffAgainstSaved, diffLines, groupHunks, lineDiff, type DiffRow } from "./savedDiff";

const lines = (n: number, p = "l") => Array.from({ length: n }, (_, i) => `${p}${i + 1}`);
const text = (ls: string[], end = "\n") => ls.join(end) + end;

test.each([
  ["", []],
  ["a", ["a"]],
  ["a\n", ["a"]],
  ["a\r\nb\r\n", ["a", "b"]],
  ["a\rb", ["a", "b"]],
  ["a\n\n", ["a", ""]],
])("diffLines(%j)", (t, expected) => expect(diffLines(t)).toEqual(expected));

test("lineDiff prefers deletions on ties and numbers both sides", () => {
  expect(lineDiff(["a", "x", "c"], ["a", "y", "c"], 5, 5).map((r) => [r.type, r.text, r.oldNo, r.newNo])).toEqual([
    ["eq", "a", 5, 5], ["del", "x", 6, null], ["add", "y", null, 6], ["eq", "c", 7, 7],
  ]);
  expect(lineDiff(["a"], []).map((r) => r.type)).toEqual(["del"]);
  expect(lineDiff([], ["a", "b"]).map((r) => r.type)).toEqual(["add", "add"]);
});

describe("groupHunks", () => {
  // Changed rows at 0 and 0 + gap, with unchanged rows around them.
  const rowsWithGap = (gap: number): DiffRow[] =>
    Array.from({ length: gap + 10 }, (_, i) => ({
      type: i === 0 || i === gap ? "add" : "eq", text: String(i), oldNo: i === 0 || i === gap ? null : i + 1, newNo: i + 1,
    }) as DiffRow);
  test.each([[8, 2], [7, 1], [1, 1]])("changes %i rows apart make %i hunk(s)", (gap, count) => {
    expect(groupHunks(rowsWithGap(gap))).toHaveLength(count);
  });
  test("a hunk spans three rows of context each side and counts each side's numbers", () => {
    const rows = diffAgainstSaved(text(lines(20)), text(lines(20).map((l, i) => (i === 9 ? "changed" : l)))).hunks;
    expect(rows).toHaveLength(1);
    expect(rows[0].header).toBe("@@ -7,7 +7,7 @@");
    expect(rows[0].rows.map((r) => r.type).join(" ")).toBe("eq eq eq del add eq eq eq");
  });
  test("no changes, no hunks", () => expect(groupHunks([{ type: "eq", text: "a", oldNo: 1, newNo: 1 }])).toEqual([]));
});

describe("diffAgainstSaved", () => {
  test.each([
    ["equal", "a\nb\n", "a\nb\n", { changed: false, finalNewline: null }],
    ["CR LF file, LF buffer", "a\r\nb\r\n", "a\nb\n", { changed: false, finalNewline: null }],
    ["final newline removed", "a\nb\n", "a\nb", { changed: true, finalNewline: "removed" }],
    ["final newline added", "a", "a\n", { changed: true, finalNewline: "added" }],
  ])("%s", (_n, disk, buffer, fields) => {
    const r = diffAgainstSaved(disk, buffer);
    expect(r).toMatchObject({ bounded: null, hunks: [], additions: 0, deletions: 0, ...fields });
  });

  test("counts additions and deletions and keeps the suffix numbered on each side", () => {
    const r = diffAgainstSaved(text(["a", "b", "c", "z"]), text(["a", "B1", "B2", "c", "z"]));
    expect(r).toMatchObject({ bounded: null, changed: true, additions: 2, deletions: 1 });
    expect(r.hunks[0].rows.at(-1)).toEqual({ type: "eq", text: "z", oldNo: 4, newNo: 5 });
    expect(r.hunks[0].header).toBe("@@ -1,4 +1,5 @@");
  });

  test.each([
    ["3,000 lines against an unrelated 2,000", text(lines(3000, "n")), text(lines(2000, "o")), "lines"],
    ["a side above 2 MiB", "x".repeat(2 * 1024 * 1024 + 1), "x", "bytes"],
    ["a side above 2 MiB in UTF-8 bytes only", "é".repeat(1024 * 1024 + 1), "", "bytes"],
  ])("refuses %s", (_n, disk, buffer, bounded) => {
    expect(diffAgainstSaved(buffer, disk)).toEqual({ bounded, changed: false, finalNewline: null, hunks: [], additions: 0, deletions: 0 });
  });

  test("2,000 lines against 2,000 other lines fits the bound", () => {
    const r = diffAgainstSaved(text(lines(2000, "o")), text(lines(2000, "n")));
    expect(r).toMatchObject({ bounded: null, additions: 2000, deletions: 2000 });
  });
});

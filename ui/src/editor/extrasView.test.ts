import { EditorState } from "@codemirror/state";
import { expect, test } from "vitest";
import { parseConflicts } from "./conflicts";
import { changeMarksField, conflictField, conflictRegionsOf, setChangeMarks, shownChangeMarks } from "./extrasView";

const lines = (n: number) => Array.from({ length: n }, (_, i) => `line ${i}`).join("\n") + "\n";
const start = (text: string) => EditorState.create({ doc: text, extensions: conflictField });
const at = (state: EditorState, s: string) => state.doc.toString().indexOf(s);

// Each edit is applied to the state before it; the regions the field keeps
// must be those a full read of the new text finds.
test.each<[string, string, (s: EditorState) => { from: number; to?: number; insert?: string }]>([
  ["typing far from any marker", lines(50), () => ({ from: 3, insert: "x" })],
  ["typing a whole region in", lines(5), (s) => ({ from: s.doc.length, insert: "<<<<<<< a\nx\n=======\ny\n>>>>>>> b\n" })],
  ["ending a region left open", lines(3) + "<<<<<<< a\nx\n=======\ny\n", (s) => ({ from: s.doc.length, insert: ">>>>>>> b\n" })],
  ["breaking an end marker", "<<<<<<< a\nx\n=======\ny\n>>>>>>> b\n", (s) => ({ from: at(s, ">"), insert: "q" })],
  ["removing a stray start inside a region", "<<<<<<< a\nx\n=======\ny\n<<<<<<< c\n>>>>>>> b\n", (s) => ({ from: at(s, "y") + 1, to: at(s, "<<<<<<< c") + 9 })],
  ["splitting a line so a marker starts one", "<<<<<<< a\nx\n=======\ny\nq>>>>>>> b\n", (s) => ({ from: at(s, "q") + 1, insert: "\n" })],
  ["joining lines so a marker is lost", "<<<<<<< a\nx\n=======\ny\n>>>>>>> b\n", (s) => ({ from: at(s, "y") + 1, to: at(s, "y") + 2 })],
  ["an edit inside a region", "top\n<<<<<<< a\nx\n=======\ny\n>>>>>>> b\n", (s) => ({ from: at(s, "x"), insert: "more " })],
])("%s", (_n, text, edit) => {
  const before = start(text);
  const after = before.update({ changes: edit(before) }).state;
  expect(conflictRegionsOf(after)).toEqual(parseConflicts(after.doc.toString()).conflicts);
});

test("an edit that leaves a file without regions keeps the same (empty) regions", () => {
  const before = start(lines(100));
  const after = before.update({ changes: { from: 10, insert: "abc\n" } }).state;
  expect(conflictRegionsOf(after)).toBe(conflictRegionsOf(before));
});

test("change marks move with lines typed above them until the next result", () => {
  let state = EditorState.create({ doc: lines(10), extensions: changeMarksField });
  state = state.update({ effects: setChangeMarks.of(new Map([[3, "modified"], [6, "removed"]])) }).state;
  expect(shownChangeMarks(state)).toEqual([[3, "modified"], [6, "removed"]]);
  state = state.update({ changes: { from: 0, insert: "new\nnew\n" } }).state;
  expect(shownChangeMarks(state)).toEqual([[5, "modified"], [8, "removed"]]);
  state = state.update({ effects: setChangeMarks.of(null) }).state;
  expect(shownChangeMarks(state)).toEqual([]);
});

import { expect, test } from "vitest";
import { EditorSelection, EditorState } from "@codemirror/state";
import { history, undo } from "@codemirror/commands";
import { applyFormattedText, baselineOf, createTextState, isClean, readOut, separatorOf, setLineSeparator } from "./editorState";

const edit = (state: EditorState, from: number, to: number, insert: string) =>
  state.update({ changes: { from, to, insert } }).state;

test("a CR LF file edited and read out is joined with CR LF again", () => {
  const text = "one\r\ntwo\r\nthree\r\n";
  let state = createTextState(text);
  const line = state.doc.line(2);
  state = edit(state, line.from, line.to, "TWO");
  expect(readOut(state)).toBe("one\r\nTWO\r\nthree\r\n");
  // Pasted LF text takes the file's ending too.
  state = edit(state, 0, 0, "zero\n");
  expect(readOut(state)).toBe("zero\r\none\r\nTWO\r\nthree\r\n");
});

test("isClean follows the text and the separator; one line is clean whatever the separator", () => {
  const text = "a\r\nb";
  const baseline = baselineOf(text);
  let state = createTextState(text);
  expect(isClean(state, baseline)).toBe(true);
  expect(isClean(state, null)).toBe(false);
  state = state.update({ effects: setLineSeparator.of("\n") }).state;
  expect(isClean(state, baseline)).toBe(false);
  const single = createTextState("only").update({ effects: setLineSeparator.of("\r\n") }).state;
  expect(isClean(single, baselineOf("only"))).toBe(true);
  expect(isClean(edit(createTextState(text), 0, 1, "x"), baseline)).toBe(false);
});

test("reformat keeps cursors and is one undo step that restores the line ending", () => {
  const lines = Array.from({ length: 100 }, (_, i) => `line ${i + 1} text`);
  let state = createTextState(lines.join("\n") + "\n", [history(), EditorState.allowMultipleSelections.of(true)]);
  const at = (n: number, col: number) => state.doc.line(n).from + col;
  state = state.update({ selection: EditorSelection.create([EditorSelection.cursor(at(80, 3)), EditorSelection.cursor(at(40, 10))]) }).state;
  const formatted = lines.map((l, i) => (i === 39 ? "line 40 " : l)).join("\r\n") + "\r\n";
  const tr = state.update(applyFormattedText(state, formatted));
  const after = tr.state;
  expect(tr.isUserEvent("input.format")).toBe(true);
  expect(readOut(after)).toBe(formatted);
  const pos = (p: number) => ({ line: after.doc.lineAt(p).number, col: p - after.doc.lineAt(p).from });
  // Inside the replaced span: same line, column cut to the new line's length.
  expect(pos(after.selection.ranges[0].head)).toEqual({ line: 40, col: 8 });
  expect(pos(after.selection.ranges[1].head)).toEqual({ line: 80, col: 3 });
  expect(separatorOf(after)).toBe("\r\n");
  let undone: EditorState = after;
  undo({ state: after, dispatch: (t) => (undone = t.state) });
  expect(readOut(undone)).toBe(lines.join("\n") + "\n");
  expect(separatorOf(undone)).toBe("\n");
});

// How a document keeps the line ending of its file inside the code editor
// state, when a buffer counts as changed, and how a reformatted text replaces
// the buffer in one undoable step.
import { EditorSelection, EditorState, StateEffect, StateField, Text, type Extension, type Transaction, type TransactionSpec } from "@codemirror/state";
import { invertedEffects, isolateHistory } from "@codemirror/commands";
import { firstLineEnding, splitLines, type LineEnding } from "./textRules";

// The buffer is split on any ending (so pasted text never hides a raw
// ending inside a line) and joined with this one when read out.
export const setLineSeparator = StateEffect.define<LineEnding>();

export const lineSeparatorField = StateField.define<LineEnding>({
  create: () => "\n",
  update(value, tr) {
    for (const e of tr.effects) if (e.is(setLineSeparator)) value = e.value;
    return value;
  },
});

// Undoing a change of the separator restores the previous one with the text.
const separatorUndo = invertedEffects.of((tr) => {
  const before = tr.startState.field(lineSeparatorField, false);
  const after = tr.state.field(lineSeparatorField, false);
  return before !== undefined && before !== after ? [setLineSeparator.of(before)] : [];
});

export function lineSeparatorExtension(separator: LineEnding): Extension {
  return [lineSeparatorField.init(() => separator), separatorUndo];
}

export const docOf = (text: string): Text => Text.of(splitLines(text));

export function createTextState(text: string, extensions: Extension = []): EditorState {
  return EditorState.create({ doc: docOf(text), extensions: [lineSeparatorExtension(firstLineEnding(text)), extensions] });
}

export function separatorOf(state: EditorState): LineEnding {
  return state.field(lineSeparatorField, false) ?? "\n";
}

export function readOut(state: EditorState): string {
  return state.doc.sliceString(0, state.doc.length, separatorOf(state));
}

export interface SavedBaseline {
  doc: Text;
  lineEnding: LineEnding;
}

// `doc`, when given, is the text already split (a state's document made of
// it): a 2 MiB file is then split into lines once, not twice.
export const baselineOf = (text: string, doc: Text = docOf(text)): SavedBaseline => ({ doc, lineEnding: firstLineEnding(text) });

export function isClean(state: EditorState, baseline: SavedBaseline | null | undefined): boolean {
  if (!baseline) return false;
  if (!state.doc.eq(baseline.doc)) return false;
  return state.doc.lines === 1 || separatorOf(state) === baseline.lineEnding;
}

export const changesSeparator = (tr: Transaction): boolean =>
  tr.startState.field(lineSeparatorField, false) !== tr.state.field(lineSeparatorField, false);

export function applyFormattedText(state: EditorState, newText: string): TransactionSpec {
  const old = state.doc.sliceString(0, state.doc.length, "\n");
  const next = newText.replace(/\r\n?/g, "\n");
  let p = 0;
  const limit = Math.min(old.length, next.length);
  while (p < limit && old.charCodeAt(p) === next.charCodeAt(p)) p++;
  let s = 0;
  while (s < limit - p && old.charCodeAt(old.length - 1 - s) === next.charCodeAt(next.length - 1 - s)) s++;
  const from = p;
  const to = old.length - s;
  const insert = next.slice(p, next.length - s);
  const changes = state.changes({ from, to, insert });
  const newDoc = changes.apply(state.doc);
  const map = (pos: number): number => {
    if (pos <= from || pos >= to) return changes.mapPos(pos, pos <= from ? -1 : 1);
    const oldLine = state.doc.lineAt(pos);
    const line = newDoc.line(Math.min(oldLine.number, newDoc.lines));
    return line.from + Math.min(pos - oldLine.from, line.length);
  };
  const selection = EditorSelection.create(
    state.selection.ranges.map((r) => EditorSelection.range(map(r.anchor), map(r.head))),
    state.selection.mainIndex,
  );
  return {
    changes,
    selection,
    effects: setLineSeparator.of(firstLineEnding(newText)),
    userEvent: "input.format",
    annotations: isolateHistory.of("full"),
  };
}

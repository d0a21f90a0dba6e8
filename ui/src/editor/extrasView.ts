// The editor's Git and merge extras inside the code editor: conflict regions
// coloured line by line, the change gutter whose marks move with typed text
// until the next result, and the blame tooltip after the pointer rests on a
// line.
import { RangeSet, RangeSetBuilder, StateEffect, StateField, type EditorState, type Extension, type Text, type Transaction } from "@codemirror/state";
import { Decoration, EditorView, gutter, GutterMarker, hoverTooltip, type DecorationSet } from "@codemirror/view";
import { CONFLICT_TEXT_LIMIT, conflictLineClasses, parseConflicts, type ConflictRegion } from "./conflicts";
import type { LineMark, LineMarks } from "./gitGutter";

// ---- conflicts ---------------------------------------------------------------

export interface ConflictView {
  regions: ConflictRegion[];
  decorations: DecorationSet;
}

const NO_CONFLICTS: ConflictView = { regions: [], decorations: Decoration.none };
const MARKER_RUNS: Record<string, string> = { "<": "<<<<<<<", "|": "|||||||", "=": "=======", ">": ">>>>>>>" };

// Could this line be one of the markers? (Looser than the grammar, never stricter.)
function mayBeMarker(line: string): boolean {
  const run = MARKER_RUNS[line.charAt(0)];
  return run !== undefined && line.startsWith(run);
}

function hasStartMarker(doc: Text): boolean {
  for (const line of doc.iterLines()) if (line.startsWith("<<<<<<<")) return true;
  return false;
}

// Does any line the change touched, before or after it, look like a marker?
function touchesMarker(tr: Transaction): boolean {
  let found = false;
  const scan = (doc: Text, from: number, to: number) => {
    if (found) return;
    const first = doc.lineAt(from).number;
    const last = doc.lineAt(to).number;
    for (let n = first; n <= last && !found; n++) found = mayBeMarker(doc.line(n).text);
  };
  tr.changes.iterChangedRanges((fromA, toA, fromB, toB) => {
    scan(tr.startState.doc, fromA, toA);
    scan(tr.state.doc, fromB, toB);
  });
  return found;
}

function conflictsOf(state: EditorState): ConflictView {
  // Most files have no start marker: that is found without joining the text.
  if (state.doc.length > CONFLICT_TEXT_LIMIT || !hasStartMarker(state.doc)) return NO_CONFLICTS;
  // Line numbers are what matter here; the resolution reads the buffer with its own line ending.
  const { conflicts } = parseConflicts(state.doc.sliceString(0, state.doc.length, "\n"));
  if (conflicts.length === 0) return NO_CONFLICTS;
  const builder = new RangeSetBuilder<Decoration>();
  for (const [line, cls] of [...conflictLineClasses(conflicts)].sort((a, b) => a[0] - b[0])) {
    if (line + 1 > state.doc.lines) continue;
    const from = state.doc.line(line + 1).from;
    builder.add(from, from, Decoration.line({ class: cls }));
  }
  return { regions: conflicts, decorations: builder.finish() };
}

// The regions are read again only when an edit can change them: typing in a
// large file without markers costs no pass over the whole text.
function updateConflicts(value: ConflictView, tr: Transaction): ConflictView {
  if (!tr.docChanged) return value;
  const wasOverLimit = tr.startState.doc.length > CONFLICT_TEXT_LIMIT;
  if (value.regions.length === 0 && !wasOverLimit && !touchesMarker(tr)) {
    return tr.state.doc.length > CONFLICT_TEXT_LIMIT ? NO_CONFLICTS : value;
  }
  return conflictsOf(tr.state);
}

export const conflictField = StateField.define<ConflictView>({
  create: conflictsOf,
  update: updateConflicts,
  provide: (f) => EditorView.decorations.from(f, (v) => v.decorations),
});

export const conflictRegionsOf = (state: EditorState): ConflictRegion[] => state.field(conflictField, false)?.regions ?? [];

// ---- change gutter -----------------------------------------------------------

class ChangeMarker extends GutterMarker {
  constructor(readonly mark: LineMark) {
    super();
  }
  eq(other: GutterMarker): boolean {
    return other instanceof ChangeMarker && other.mark === this.mark;
  }
  toDOM(): Node {
    const el = document.createElement("span");
    el.className = `cm-change-marker cm-change-${this.mark}`;
    el.setAttribute("aria-hidden", "true");
    return el;
  }
}

const MARKERS: Record<LineMark, ChangeMarker> = {
  added: new ChangeMarker("added"),
  modified: new ChangeMarker("modified"),
  removed: new ChangeMarker("removed"),
};

export const setChangeMarks = StateEffect.define<LineMarks | null>();

function markSet(state: EditorState, marks: LineMarks | null): RangeSet<GutterMarker> {
  if (!marks || marks.size === 0) return RangeSet.empty;
  const lines = state.doc.lines;
  const at = new Map<number, LineMark>();
  for (const [line, mark] of marks) {
    // A deletion at the very end is shown on the last line.
    const n = mark === "removed" && line === lines + 1 ? lines : line;
    if (n >= 1 && n <= lines && !(mark === "removed" && at.has(n))) at.set(n, mark);
  }
  const builder = new RangeSetBuilder<GutterMarker>();
  for (const n of [...at.keys()].sort((a, b) => a - b)) {
    const from = state.doc.line(n).from;
    builder.add(from, from, MARKERS[at.get(n)!]);
  }
  return builder.finish();
}

export const changeMarksField = StateField.define<RangeSet<GutterMarker>>({
  create: () => RangeSet.empty,
  update(value, tr) {
    let next = tr.docChanged ? value.map(tr.changes) : value;
    for (const e of tr.effects) if (e.is(setChangeMarks)) next = markSet(tr.state, e.value);
    return next;
  },
});

// The marks shown, by line number (for tests and the page).
export function shownChangeMarks(state: EditorState): [number, LineMark][] {
  const out: [number, LineMark][] = [];
  const set = state.field(changeMarksField, false);
  if (!set) return out;
  for (let it = set.iter(); it.value; it.next()) out.push([state.doc.lineAt(it.from).number, (it.value as ChangeMarker).mark]);
  return out;
}

export const changeGutter: Extension = [
  changeMarksField,
  gutter({ class: "cm-change-gutter", markers: (view) => view.state.field(changeMarksField) }),
];

// ---- blame -------------------------------------------------------------------

export const BLAME_HOVER_MS = 450;

// `lines` answers the tooltip's lines for a 1-based line, or none for no tooltip.
export function blameHover(lines: (line: number) => Promise<string[] | null> | string[] | null): Extension {
  return hoverTooltip(
    async (view, pos) => {
      const line = view.state.doc.lineAt(pos);
      const text = await lines(line.number);
      if (!text || text.length === 0) return null;
      return {
        pos: line.from,
        above: true,
        create: () => {
          const dom = document.createElement("div");
          dom.className = "cm-blame-tooltip";
          dom.setAttribute("role", "tooltip");
          for (const t of text) {
            const row = document.createElement("div");
            row.textContent = t;
            dom.appendChild(row);
          }
          return { dom };
        },
      };
    },
    { hoverTime: BLAME_HOVER_MS, hideOnChange: true },
  );
}

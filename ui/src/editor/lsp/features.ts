// What a language server's answers become in the code editor: diagnostics,
// hover text, completion entries with snippets and extra edits, and the
// editor extensions that drive them. Every cap here keeps a misbehaving
// server from flooding the page.
import { pickedCompletion, snippet, startCompletion, type Completion, type CompletionContext, type CompletionResult } from "@codemirror/autocomplete";
import type { Diagnostic } from "@codemirror/lint";
import { EditorState, type Extension, type Text } from "@codemirror/state";
import { EditorView, hoverTooltip, keymap } from "@codemirror/view";
import { offsetToPosition, rangeToOffsets, type LspRange } from "./addressing";
import type { LspDocumentHandle } from "./registry";

export const MAX_DIAGNOSTICS = 2000;
export const MAX_HOVER_CHARS = 100000;
export const MAX_COMPLETION_ITEMS = 200;
export const MAX_LABEL_CHARS = 400;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

export type EditorSeverity = "error" | "warning" | "info" | "hint";

export interface EditorDiagnostic {
  from: number;
  to: number;
  severity: EditorSeverity;
  message: string;
  source?: string;
}

function isRange(v: unknown): v is LspRange {
  return isObject(v) && isObject(v.start) && isObject(v.end)
    && typeof v.start.line === "number" && typeof v.start.character === "number"
    && typeof v.end.line === "number" && typeof v.end.character === "number";
}

const isHigh = (c: number) => c >= 0xd800 && c <= 0xdbff;
const isLow = (c: number) => c >= 0xdc00 && c <= 0xdfff;

function widthForward(doc: Text, at: number): number {
  if (at + 1 < doc.length) {
    const s = doc.sliceString(at, at + 2);
    if (isHigh(s.charCodeAt(0)) && isLow(s.charCodeAt(1))) return 2;
  }
  return 1;
}

function widthBackward(doc: Text, at: number): number {
  if (at >= 2) {
    const s = doc.sliceString(at - 2, at);
    if (isHigh(s.charCodeAt(0)) && isLow(s.charCodeAt(1))) return 2;
  }
  return 1;
}

const SEVERITIES: Record<number, EditorSeverity> = { 1: "error", 2: "warning", 3: "info", 4: "hint" };

export function toEditorDiagnostics(doc: Text, diagnostics: unknown[]): EditorDiagnostic[] {
  const out: EditorDiagnostic[] = [];
  for (const d of diagnostics.slice(0, MAX_DIAGNOSTICS)) {
    if (!isObject(d) || !isRange(d.range)) continue;
    let { from, to } = rangeToOffsets(doc, d.range);
    if (from === to) {
      if (from < doc.length) to = Math.min(doc.length, from + widthForward(doc, from));
      else if (from > 0) from = Math.max(0, from - widthBackward(doc, from));
    }
    const severity = SEVERITIES[d.severity as number] ?? "error";
    const code = typeof d.code === "number" || typeof d.code === "string" ? ` (${d.code})` : "";
    const entry: EditorDiagnostic = { from, to, severity, message: `${typeof d.message === "string" ? d.message : ""}${code}` };
    if (typeof d.source === "string") entry.source = d.source;
    out.push(entry);
  }
  return out.sort((a, b) => a.from - b.from || a.to - b.to);
}

// Ranges clamped to the shown document; empty ones are not drawn.
export function editorLintDiagnostics(doc: Text, diagnostics: readonly EditorDiagnostic[]): Diagnostic[] {
  const out: Diagnostic[] = [];
  for (const d of diagnostics) {
    const from = Math.min(Math.max(0, d.from), doc.length);
    const to = Math.min(Math.max(0, d.to), doc.length);
    if (from >= to) continue;
    out.push({ from, to, severity: d.severity, message: d.message, ...(d.source ? { source: d.source } : {}) });
  }
  return out;
}

function capText(text: string): string {
  return text.length > MAX_HOVER_CHARS ? `${text.slice(0, MAX_HOVER_CHARS)}\n…` : text;
}

function pieceText(v: unknown): string {
  if (typeof v === "string") return v;
  if (isObject(v) && typeof v.value === "string") return v.value;
  return "";
}

export function hoverText(result: unknown): string | null {
  if (!isObject(result)) return null;
  const contents = result.contents;
  const pieces = (Array.isArray(contents) ? contents : [contents]).map((p) => pieceText(p).trim()).filter((t) => t !== "");
  const text = pieces.join("\n\n").trim();
  return text ? capText(text) : null;
}

// ---- snippets -------------------------------------------------------------

const DIGITS = /^\d+/;
const NAME = /^[A-Za-z_][A-Za-z0-9_]*/;

// The index just past the "}" closing the "${" at `open`, counting nested
// braces and skipping escaped characters; -1 when unmatched.
function matchingBrace(s: string, open: number): number {
  let depth = 1;
  for (let i = open + 1; i < s.length; i++) {
    const c = s[i];
    if (c === "\\") {
      i++;
      continue;
    }
    if (c === "{") depth++;
    else if (c === "}") {
      depth--;
      if (depth === 0) return i + 1;
    }
  }
  return -1;
}

const escapeTemplate = (t: string) => t.replace(/[\\{}]/g, (c) => (c === "\\" ? "\\" : "\\" + c));

function scan(s: string, plain: boolean): string {
  let out = "";
  let i = 0;
  while (i < s.length) {
    const c = s[i];
    if (c === "\\" && i + 1 < s.length && "$}\\{".includes(s[i + 1])) {
      const ch = s[i + 1];
      out += plain ? ch : ch === "{" || ch === "}" ? "\\" + ch : ch;
      i += 2;
      continue;
    }
    if (c === "$") {
      const rest = s.slice(i + 1);
      const digits = DIGITS.exec(rest);
      if (digits) {
        if (!plain) out += `\${${digits[0]}}`;
        i += 1 + digits[0].length;
        continue;
      }
      const name = NAME.exec(rest);
      if (name) {
        i += 1 + name[0].length;
        continue;
      }
      if (rest.startsWith("{")) {
        const end = matchingBrace(s, i + 1);
        if (end !== -1) {
          out += inside(s.slice(i + 2, end - 1), plain);
          i = end;
          continue;
        }
      }
      out += "$";
      i++;
      continue;
    }
    out += plain || (c !== "{" && c !== "}") ? c : "\\" + c;
    i++;
  }
  return out;
}

function inside(body: string, plain: boolean): string {
  const digits = DIGITS.exec(body);
  if (digits) {
    const n = digits[0];
    const after = body.slice(n.length);
    let text: string | null = null;
    if (after === "") text = "";
    else if (after.startsWith(":")) text = snippetPlainText(after.slice(1));
    else if (after.startsWith("|") && after.endsWith("|") && after.length >= 2) text = after.slice(1, -1).split(",")[0] ?? "";
    if (text === null) return "";
    if (plain) return text;
    return text ? `\${${n}:${escapeTemplate(text)}}` : `\${${n}}`;
  }
  const name = NAME.exec(body);
  if (name && body.slice(name[0].length).startsWith(":")) {
    const text = snippetPlainText(body.slice(name[0].length + 1));
    return plain ? text : escapeTemplate(text);
  }
  return "";
}

export function convertSnippet(text: string): string {
  return scan(text, false);
}

export function snippetPlainText(fragment: string): string {
  return scan(fragment, true);
}

// ---- completion -------------------------------------------------------------

const KINDS: Record<number, string> = {
  1: "text", 2: "method", 3: "function", 4: "method", 5: "property", 6: "variable", 7: "class", 8: "interface", 9: "namespace",
  10: "property", 11: "constant", 12: "constant", 13: "enum", 14: "keyword", 15: "text", 16: "constant", 17: "text", 18: "variable",
  19: "text", 20: "constant", 21: "constant", 22: "class", 23: "variable", 24: "keyword", 25: "type",
};

export interface ExtraEdit {
  from: number;
  to: number;
  insert: string;
}

export interface CompletionSpec {
  label: string;
  type?: string;
  detail?: string;
  info?: string;
  sortText?: string;
  isSnippet: boolean;
  from: number;
  to: number;
  fromOffset: number;
  toOffset: number;
  insert: string;
  additional: ExtraEdit[];
  item: Record<string, unknown>;
}

function documentationText(v: unknown): string | undefined {
  const t = pieceText(v).trim();
  return t ? capText(t) : undefined;
}

export function completionSpecs(
  doc: Text, result: unknown, word: { from: number; to: number }, limit = MAX_COMPLETION_ITEMS,
): { specs: CompletionSpec[]; isIncomplete: boolean } {
  if (result === null || result === undefined) return { specs: [], isIncomplete: false };
  let items: unknown[] = [];
  let isIncomplete = false;
  if (Array.isArray(result)) items = result;
  else if (isObject(result)) {
    items = Array.isArray(result.items) ? result.items : [];
    isIncomplete = result.isIncomplete === true;
  }
  const specs: CompletionSpec[] = [];
  for (const item of preferMatching(items, doc.sliceString(word.from, word.to), limit).slice(0, limit)) {
    if (!isObject(item) || typeof item.label !== "string" || item.label === "") continue;
    const isSnippet = item.insertTextFormat === 2;
    const edit = isObject(item.textEdit) ? item.textEdit : null;
    const text = edit && typeof edit.newText === "string" ? edit.newText : typeof item.insertText === "string" ? item.insertText : item.label;
    const editRange = edit ? (isRange(edit.range) ? edit.range : isRange(edit.replace) ? edit.replace : null) : null;
    const range = editRange ? rangeToOffsets(doc, editRange) : word;
    const additional: ExtraEdit[] = [];
    if (Array.isArray(item.additionalTextEdits)) {
      for (const e of item.additionalTextEdits) {
        if (!isObject(e) || !isRange(e.range)) continue;
        additional.push({ ...rangeToOffsets(doc, e.range), insert: typeof e.newText === "string" ? e.newText : "" });
      }
    }
    const spec: CompletionSpec = {
      label: item.label.slice(0, MAX_LABEL_CHARS),
      isSnippet,
      from: range.from,
      to: range.to,
      fromOffset: range.from - word.from,
      toOffset: range.to - word.to,
      insert: isSnippet ? convertSnippet(text) : text,
      additional,
      item,
    };
    const type = KINDS[item.kind as number];
    if (type) spec.type = type;
    if (typeof item.detail === "string" && item.detail) spec.detail = item.detail;
    const info = documentationText(item.documentation);
    if (info) spec.info = info;
    if (typeof item.sortText === "string") spec.sortText = item.sortText;
    specs.push(spec);
  }
  return { specs, isIncomplete };
}

// The typed characters appear in this order in the text (case ignored).
function inOrder(typed: string, text: string): boolean {
  let at = 0;
  for (let i = 0; i < text.length && at < typed.length; i++) if (text[i] === typed[at]) at++;
  return at === typed.length;
}

// Servers such as TypeScript's answer with every name in scope (often near a
// thousand, automatic imports last) and leave the filtering to the editor:
// past the cap, the items that can match the typed word come first, in the
// server's order, so the cap does not drop exactly the ones being typed.
function preferMatching(items: unknown[], typed: string, limit: number): unknown[] {
  if (items.length <= limit || !typed) return items;
  const t = typed.toLowerCase();
  const matching: unknown[] = [];
  const rest: unknown[] = [];
  for (const item of items) {
    const text = isObject(item) ? (typeof item.filterText === "string" ? item.filterText : item.label) : null;
    (typeof text === "string" && inOrder(t, text.toLowerCase()) ? matching : rest).push(item);
  }
  return matching.length >= limit ? matching : matching.concat(rest);
}

function extraEdits(value: unknown, doc: Text): ExtraEdit[] {
  if (!isObject(value) || !Array.isArray(value.additionalTextEdits)) return [];
  const out: ExtraEdit[] = [];
  for (const e of value.additionalTextEdits) {
    if (!isObject(e) || !isRange(e.range)) continue;
    out.push({ ...rangeToOffsets(doc, e.range), insert: typeof e.newText === "string" ? e.newText : "" });
  }
  return out;
}

// ---- the editor extensions ------------------------------------------------------

export interface LspEditorOptions {
  getDoc(): LspDocumentHandle | null;
  // Asked with the editor state at the key press.
  onDefinition(view: EditorView): void;
  onRename(view: EditorView): boolean;
}

const WORD_CHAR = /[\p{L}\p{N}_$]/u;

function wordBefore(state: EditorState, pos: number): number {
  const line = state.doc.lineAt(pos);
  let i = pos - line.from;
  const text = line.text;
  while (i > 0 && WORD_CHAR.test(text[i - 1])) i--;
  return line.from + i;
}

function applyEntry(view: EditorView, spec: CompletionSpec, startState: EditorState, getDoc: () => LspDocumentHandle | null, pickFrom: number, pickTo: number, completion: Completion): void {
  const run = (additional: ExtraEdit[]) => {
    const state = view.state;
    if (state !== startState && !state.doc.eq(startState.doc)) return;
    if (state.readOnly) return;
    const start = pickFrom + spec.fromOffset;
    const end = pickTo + spec.toOffset;
    const shift = additional.filter((e) => e.to <= start).reduce((n, e) => n + e.insert.length - (e.to - e.from), 0);
    if (spec.isSnippet) {
      if (additional.length) view.dispatch({ changes: additional, userEvent: "input.complete" });
      snippet(spec.insert)(view, completion, start + shift, end + shift);
      return;
    }
    const changes = view.state.changes([...additional, { from: start, to: end, insert: spec.insert }]);
    const cursor = changes.mapPos(end, 1);
    view.dispatch({ changes, selection: { anchor: cursor }, userEvent: "input.complete", annotations: pickedCompletion.of(completion), scrollIntoView: true });
  };
  const handle = getDoc();
  if (!spec.additional.length && handle?.canResolveCompletion && spec.item.data !== undefined) {
    handle.resolveCompletion(spec.item).then(
      (resolved) => {
        if (view.dom.isConnected) run(extraEdits(resolved, view.state.doc));
      },
      () => view.dom.isConnected && run([]),
    );
    return;
  }
  run(spec.additional);
}

export function lspEditorExtensions(options: LspEditorOptions): Extension {
  const { getDoc } = options;
  const hover = hoverTooltip(async (view, pos) => {
    const handle = getDoc();
    if (!handle) return null;
    let text: string | null = null;
    try {
      text = hoverText(await handle.hover(offsetToPosition(view.state.doc, pos)));
    } catch {
      return null;
    }
    if (!text || getDoc() !== handle) return null;
    return {
      pos,
      above: true,
      create: () => {
        const dom = document.createElement("div");
        dom.className = "cm-lsp-hover";
        dom.textContent = text;
        return { dom };
      },
    };
  }, { hideOnChange: true });

  const definition = (view: EditorView): boolean => {
    if (!getDoc()) return false;
    options.onDefinition(view);
    return true;
  };

  const source = async (context: CompletionContext): Promise<CompletionResult | null> => {
    const handle = getDoc();
    if (!handle || !handle.canComplete) return null;
    const state = context.state;
    const pos = context.pos;
    const wordFrom = wordBefore(state, pos);
    const before = pos > 0 ? state.sliceDoc(pos - 1, pos) : "";
    const trigger = handle.triggerCharacters.includes(before) ? before : null;
    if (!context.explicit && wordFrom === pos && !trigger) return null;
    const request = handle.completion(
      offsetToPosition(state.doc, pos),
      trigger ? { triggerKind: 2, triggerCharacter: trigger } : { triggerKind: 1 },
    );
    context.addEventListener("abort", () => request.cancel(), { onDocChange: true });
    let result: unknown;
    try {
      result = await request.promise;
    } catch {
      return null;
    }
    if (context.aborted || getDoc() !== handle) return null;
    const { specs, isIncomplete } = completionSpecs(state.doc, result, { from: wordFrom, to: pos });
    if (!specs.length) return null;
    const completions: Completion[] = specs.map((spec) => {
      const c: Completion = { label: spec.label };
      if (spec.type) c.type = spec.type;
      if (spec.detail) c.detail = spec.detail;
      if (spec.sortText) c.sortText = spec.sortText;
      if (spec.info) c.info = spec.info;
      else if (handle.canResolveCompletion) {
        c.info = () =>
          handle.resolveCompletion(spec.item).then(
            (r) => {
              const text = isObject(r) ? documentationText(r.documentation) ?? (typeof r.detail === "string" && r.detail ? r.detail : undefined) : undefined;
              if (!text) return null;
              const dom = document.createElement("div");
              dom.className = "cm-lsp-completion-info";
              dom.textContent = text;
              return dom;
            },
            () => null,
          );
      }
      // An item the server fills in on resolve (automatic imports arrive that
      // way) takes the resolving path even when it looks plain.
      const mayGainEdits = handle.canResolveCompletion && spec.item.data !== undefined;
      const plain = !spec.isSnippet && !spec.additional.length && spec.fromOffset === 0 && spec.toOffset === 0 && !mayGainEdits;
      if (plain) c.apply = spec.insert;
      else c.apply = (view, completion, from, to) => applyEntry(view, spec, view.state, getDoc, from, to, completion);
      return c;
    });
    return { from: wordFrom, options: completions, ...(isIncomplete ? {} : { validFor: /^[\p{L}\p{N}_$]*$/u }) };
  };

  const reopen = EditorView.updateListener.of((u) => {
    const handle = getDoc();
    if (!handle || !handle.canComplete || !handle.triggerCharacters.length) return;
    for (const tr of u.transactions) {
      if (!tr.isUserEvent("input") || tr.isUserEvent("input.complete")) continue;
      let inserted = "";
      tr.changes.iterChanges((_a, _b, _c, _d, text) => (inserted = text.toString()));
      if (inserted && handle.triggerCharacters.some((t) => inserted.endsWith(t))) {
        queueMicrotask(() => startCompletion(u.view));
        return;
      }
    }
  });

  return [
    hover,
    keymap.of([
      { key: "F12", run: definition },
      { key: "Mod-b", run: definition },
      { key: "F2", run: (view) => options.onRename(view) },
    ]),
    EditorState.languageData.of(() => [{ autocomplete: source }]),
    reopen,
  ];
}

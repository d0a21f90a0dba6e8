// Rename symbol: the server's workspace edit is untrusted input that can
// touch many files, so it is checked hard before anything is shown, and every
// file is checked again right before it is written.
import type { Location } from "../../bridge/backend";
import type { Project } from "../../projects/model";
import { fileUriToPath, isWithinRoot, lineIndexOf, normalizeEditorPath, rangeToOffsets, type LineIndex, type LspRange } from "./addressing";

export const MAX_RENAME_FILES = 200;
export const MAX_RENAME_EDITS = 10000;
export const MAX_EDIT_TEXT = 1000;

export interface TextEdit {
  range: LspRange;
  newText: string;
}

export interface RenameFile {
  path: string;
  uri: string;
  edits: TextEdit[];
}

export type ValidatedEdit = { ok: true; files: RenameFile[]; totalEdits: number } | { ok: false; reason: string };

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

export function renameAvailable(project: Project | null | undefined, lspEnabled: boolean, snapshot?: { root: string; location: Location }): boolean {
  if (!lspEnabled || !project || project.trust !== "trusted" || project.location.kind !== "local") return false;
  if (snapshot && (snapshot.root !== project.root || snapshot.location.kind !== project.location.kind)) return false;
  return true;
}

const NO_EDITS = "The server returned no edits.";

class Refusal extends Error {}
const refuse = (reason: string): never => {
  throw new Refusal(reason);
};

function checkEdits(uri: string, list: unknown): TextEdit[] {
  if (!Array.isArray(list)) return refuse(`malformed edits for ${uri}`);
  return list.map((e) => {
    if (!isObject(e) || typeof e.newText !== "string" || !isObject(e.range)) return refuse(`malformed edit in ${uri}`);
    if (e.newText.length > MAX_EDIT_TEXT) return refuse(`rejected: an edit in ${uri} is too large`);
    if (/[\r\n]/.test(e.newText)) return refuse(`rejected: an edit in ${uri} spans multiple lines`);
    const r = e.range;
    const pos = (p: unknown) => isObject(p) && typeof p.line === "number" && typeof p.character === "number";
    if (!pos(r.start) || !pos(r.end)) return refuse(`malformed edit in ${uri}`);
    return { range: r as unknown as LspRange, newText: e.newText };
  });
}

function checkCounts(files: number, edits: number): void {
  if (files > MAX_RENAME_FILES) refuse(`rejected: too many files (${files})`);
  if (edits > MAX_RENAME_EDITS) refuse(`rejected: too many edits (${edits})`);
}

export function validateWorkspaceEdit(edit: unknown, root: string): ValidatedEdit {
  try {
    if (!isObject(edit)) return refuse(NO_EDITS);
    if (!root) return refuse("No project root.");
    const entries: { uri: string; edits: TextEdit[] }[] = [];
    if (edit.documentChanges !== undefined && edit.documentChanges !== null) {
      if (!Array.isArray(edit.documentChanges)) return refuse("malformed documentChanges");
      for (const change of edit.documentChanges) {
        if (!isObject(change)) return refuse("malformed document change");
        if (typeof change.kind === "string") return refuse(`rejected: resource operation "${change.kind}" is not allowed`);
        if (!isObject(change.textDocument) || typeof change.textDocument.uri !== "string") return refuse("malformed document change");
        const uri = change.textDocument.uri;
        entries.push({ uri, edits: checkEdits(uri, change.edits) });
      }
    } else if (isObject(edit.changes)) {
      for (const [uri, list] of Object.entries(edit.changes)) entries.push({ uri, edits: checkEdits(uri, list) });
    } else return refuse(NO_EDITS);
    if (!entries.length) return refuse(NO_EDITS);
    checkCounts(entries.length, entries.reduce((n, e) => n + e.edits.length, 0));
    const byPath = new Map<string, RenameFile>();
    for (const e of entries) {
      const raw = fileUriToPath(e.uri);
      if (raw === null) return refuse(`rejected: "${e.uri}" is not a file URI`);
      const path = normalizeEditorPath(raw);
      if (!isWithinRoot(root, path)) return refuse(`rejected: ${path} is outside the project`);
      const known = byPath.get(path);
      if (known) known.edits.push(...e.edits);
      else byPath.set(path, { path, uri: e.uri, edits: [...e.edits] });
    }
    const files = [...byPath.values()];
    const totalEdits = files.reduce((n, f) => n + f.edits.length, 0);
    checkCounts(files.length, totalEdits);
    if (totalEdits === 0) return refuse(NO_EDITS);
    return { ok: true, files, totalEdits };
  } catch (e) {
    if (e instanceof Refusal) return { ok: false, reason: e.message };
    throw e;
  }
}

export interface OffsetEdit {
  from: number;
  to: number;
  insert: string;
}

// Offsets of the edits in a text, sorted, or the overlap that refuses them.
export function editOffsets(index: LineIndex, edits: readonly TextEdit[]): { ok: true; edits: OffsetEdit[] } | { ok: false; reason: "overlapping edits" } {
  const list = edits.map((e) => ({ ...rangeToOffsets(index, e.range), insert: e.newText }));
  list.sort((a, b) => a.from - b.from || a.to - b.to);
  for (let i = 1; i < list.length; i++) if (list[i].from < list[i - 1].to) return { ok: false, reason: "overlapping edits" };
  return { ok: true, edits: list };
}

export function applyTextEdits(text: string, edits: readonly TextEdit[]): { ok: true; text: string } | { ok: false; reason: "overlapping edits" } {
  const r = editOffsets(lineIndexOf(text), edits);
  if (!r.ok) return r;
  let out = text;
  for (let i = r.edits.length - 1; i >= 0; i--) {
    const e = r.edits[i];
    out = out.slice(0, e.from) + e.insert + out.slice(e.to);
  }
  return { ok: true, text: out };
}

// A name from the server's prepare answer: text, "" (keep the proposal), or
// null (the symbol cannot be renamed).
export function prepareRenameText(answer: unknown, buffer: string): string | null {
  if (answer === null || answer === undefined) return null;
  if (!isObject(answer)) return "";
  if (typeof answer.placeholder === "string") return answer.placeholder;
  if (answer.defaultBehavior !== undefined) return "";
  const range = isObject(answer.start) && isObject(answer.end) ? answer : isObject(answer.range) ? answer.range : null;
  if (range && isObject(range.start) && isObject(range.end)) {
    const r = rangeToOffsets(lineIndexOf(buffer), range as unknown as LspRange);
    return buffer.slice(r.from, r.to);
  }
  return "";
}

const NAME_CHAR = /[\p{L}\p{N}_$]/u;

// The run of name characters touching the cursor on both sides.
export function proposeName(lineText: string, column: number): string {
  let a = column;
  let b = column;
  while (a > 0 && NAME_CHAR.test(lineText[a - 1])) a--;
  while (b < lineText.length && NAME_CHAR.test(lineText[b])) b++;
  return lineText.slice(a, b);
}

export function renameSummary(totalEdits: number, files: number): string {
  return `${totalEdits} ${totalEdits === 1 ? "edit" : "edits"} across ${files} ${files === 1 ? "file" : "files"}`;
}

// ---- applying -----------------------------------------------------------------

export interface RenameTab {
  id: string;
  status: "loading" | "ready" | "error";
  readOnly: boolean;
  dirty: boolean;
  saving: boolean;
}

export interface RenameApplyDeps {
  // The local, non-remote tab of a path, if open.
  tabFor(path: string): RenameTab | undefined;
  // The buffer's text with LF line breaks, or null.
  bufferText(tabId: string): string | null;
  readFile(path: string): Promise<{ contents: string; truncated: boolean; mtimeMs: number; readOnly: boolean }>;
  statMtime(path: string): Promise<number | null>;
  writeFile(path: string, contents: string, ifUnmodifiedSinceMs: number): Promise<void>;
  // Applies the offset edits to an open tab (against its LF text) in one
  // transaction; false when the tab is gone.
  applyToTab(tabId: string, edits: OffsetEdit[]): boolean;
  stillAvailable(): boolean;
}

export type ApplyOutcome = { ok: true } | { ok: false; message: string } | { ok: false; unavailable: true };

interface TabPlan {
  kind: "tab";
  path: string;
  tabId: string;
  text: string;
  edits: OffsetEdit[];
}

interface DiskPlan {
  kind: "disk";
  path: string;
  text: string;
  mtimeMs: number;
}

export async function applyRename(files: readonly RenameFile[], deps: RenameApplyDeps): Promise<ApplyOutcome> {
  const plans: (TabPlan | DiskPlan)[] = [];
  for (const f of files) {
    const tab = deps.tabFor(f.path);
    if (tab) {
      if (tab.readOnly || tab.saving) return { ok: false, message: `${f.path} is read-only or being saved.` };
      if (tab.status === "loading") return { ok: false, message: `${f.path} is still loading.` };
      if (tab.dirty) return { ok: false, message: `Save your changes to ${f.path} first.` };
      const text = deps.bufferText(tab.id);
      if (text === null) return { ok: false, message: `Could not read ${f.path}.` };
      const r = editOffsets(lineIndexOf(text), f.edits);
      if (!r.ok) return { ok: false, message: `${r.reason} in ${f.path}.` };
      plans.push({ kind: "tab", path: f.path, tabId: tab.id, text, edits: r.edits });
    } else {
      const read = await deps.readFile(f.path);
      if (read.readOnly) return { ok: false, message: `${f.path} cannot be safely edited (size, encoding or metadata).` };
      if (read.truncated) return { ok: false, message: `${f.path} is too large to rename safely.` };
      if (!(read.mtimeMs > 0)) return { ok: false, message: `Could not verify ${f.path} on disk; rename refused.` };
      const r = applyTextEdits(read.contents, f.edits);
      if (!r.ok) return { ok: false, message: `${r.reason} in ${f.path}.` };
      plans.push({ kind: "disk", path: f.path, text: r.text, mtimeMs: read.mtimeMs });
    }
  }
  if (!deps.stillAvailable()) return { ok: false, unavailable: true };
  for (const p of plans) {
    if (p.kind !== "disk") continue;
    const now = await deps.statMtime(p.path).catch(() => null);
    if (now === null || !(now > 0) || now !== p.mtimeMs) return { ok: false, message: `${p.path} changed on disk; rename refused.` };
  }
  const done: string[] = [];
  const partial = (message: string): ApplyOutcome => ({ ok: false, message: `${message} (already renamed: ${done.length ? done.join(", ") : "none"})` });
  for (const p of plans) {
    if (p.kind !== "disk") continue;
    try {
      await deps.writeFile(p.path, p.text, p.mtimeMs);
    } catch (e) {
      return partial(e instanceof Error ? e.message : String(e));
    }
    done.push(p.path);
  }
  for (const p of plans) {
    if (p.kind !== "tab") continue;
    const tab = deps.tabFor(p.path);
    if (!tab || tab.id !== p.tabId) return partial(`${p.path} is no longer open.`);
    if (tab.status !== "ready" || tab.readOnly || tab.saving || deps.bufferText(tab.id) !== p.text) {
      return partial(`${p.path} changed or closed while preparing rename; newer edits were kept.`);
    }
    if (!deps.applyToTab(tab.id, p.edits)) return partial(`${p.path} is no longer open.`);
    done.push(p.path);
  }
  return { ok: true };
}

// The editor's side of the language servers: which tab holds which document
// handle, the diagnostics each tab was last given, attaching a tab's file to
// its server, go to definition, and the rename flow from the key press to
// the written files.
import { setDiagnostics } from "@codemirror/lint";
import type { EditorState } from "@codemirror/state";
import type { EditorView } from "@codemirror/view";
import type { HostRecord, Location } from "../../bridge/backend";
import type { Files } from "../../bridge/files";
import { projectTargetKey, type Project } from "../../projects/model";
import type { EditorDocuments, EditorTab } from "../documents";
import { messageOf } from "../documents";
import { EDITOR_LIMIT_BYTES, readOnlyReason } from "../textRules";
import { isWithinRoot, lspLanguageId, normalizeEditorPath, offsetToPosition, positionToOffset } from "./addressing";
import { editorLintDiagnostics, lspEditorExtensions, toEditorDiagnostics, type EditorDiagnostic } from "./features";
import { LanguageServerRegistry, targetPathWithin, type LspDocumentHandle, type RegistryDeps } from "./registry";
import {
  applyRename, prepareRenameText, proposeName, renameAvailable, validateWorkspaceEdit, type RenameFile,
} from "./rename";
import type { LspPosition } from "./client";

export type RenameState =
  | { phase: "input"; tabId: string; root: string; location: Location; position: LspPosition; current: string; proposal: string; busy: boolean; error?: string }
  | { phase: "preview"; tabId: string; root: string; location: Location; position: LspPosition; newName: string; files: RenameFile[]; totalEdits: number; busy: boolean; error?: string };

export interface EditorLspDeps {
  docs: EditorDocuments;
  files: Files;
  project(): Project | null;
  lspEnabled(): boolean;
  sshBlocked(): boolean;
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  // The view and the tab it shows, while the panel is open.
  view(): { view: EditorView; tabId: string | null } | null;
  // Opens a project file at a line (one-based) and brings the panel forward.
  openFile(path: string, line: number): void;
  bringForward(): void;
  run?: RegistryDeps["run"];
}

export const NO_RENAME_SUPPORT_TEXT = "This language server does not support rename.";
export const SAVE_BEFORE_RENAME_TEXT = "Save this file before renaming its symbols.";
export const CANT_RENAME_TEXT = "You can't rename this symbol.";
export const INVALID_NAME_TEXT = "Enter a valid new name.";
export const RENAME_UNAVAILABLE_TEXT = "Rename is unavailable for this project.";

const sameLocation = (a: Location, b: Location) =>
  a.kind === b.kind && (a.kind !== "ssh" || (b.kind === "ssh" && a.hostId === b.hostId));

const lfText = (state: EditorState) => state.doc.toString();

export class EditorLanguageServers {
  readonly registry: LanguageServerRegistry;
  private readonly handles = new Map<string, LspDocumentHandle>();
  private readonly generations = new Map<string, number>();
  // Tabs whose open is on its way: showing them does not open again.
  private readonly opening = new Set<string>();
  private readonly diagnostics = new Map<string, EditorDiagnostic[]>();
  rename: RenameState | null = null;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly deps: EditorLspDeps) {
    this.registry = new LanguageServerRegistry({
      resolveLocationHost: (l) => deps.resolveLocationHost(l),
      getProject: (id) => {
        const p = deps.project();
        return p && p.id === id ? p : null;
      },
      sshBlocked: () => deps.sshBlocked(),
      lspEnabled: () => deps.lspEnabled(),
      run: deps.run,
    });
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private emit(): void {
    for (const fn of [...this.listeners]) fn();
  }

  handle(tabId: string): LspDocumentHandle | null {
    return this.handles.get(tabId) ?? null;
  }

  // The code-editor extensions of one tab.
  extensions(tab: EditorTab) {
    return lspEditorExtensions({
      getDoc: () => this.handle(tab.id),
      onDefinition: (view) => void this.goToDefinition(tab.id, view),
      onRename: () => this.startRename(tab.id),
    });
  }

  // ---- attaching ---------------------------------------------------------------

  private nextGeneration(tabId: string): number {
    const g = (this.generations.get(tabId) ?? 0) + 1;
    this.generations.set(tabId, g);
    return g;
  }

  private dropHandle(tabId: string): void {
    this.opening.delete(tabId);
    const h = this.handles.get(tabId);
    this.handles.delete(tabId);
    h?.close();
  }

  attach(tabId: string): void {
    const { docs } = this.deps;
    const generation = this.nextGeneration(tabId);
    this.dropHandle(tabId);
    this.setTabDiagnostics(tabId, []);
    const tab = docs.tab(tabId);
    if (!tab || tab.remote || !this.deps.lspEnabled() || tab.status !== "ready") return;
    const project = this.deps.project();
    if (!project || !sameLocation(project.location, tab.location) || !isWithinRoot(project.root, tab.path)) return;
    const languageId = lspLanguageId(tab.path);
    const state = docs.stateOf(tabId);
    if (!languageId || !state) return;
    const sent = lfText(state);
    this.opening.add(tabId);
    this.registry
      .openDocument({ project, path: tab.path, languageId, text: sent, onDiagnostics: (d) => this.onPublish(tabId, d) })
      .then(
        (handle) => {
          if (this.generations.get(tabId) === generation) this.opening.delete(tabId);
          if (!handle) return;
          const now = docs.tab(tabId);
          if (!now || now.remote || this.generations.get(tabId) !== generation || !this.deps.lspEnabled()) {
            handle.close();
            return;
          }
          this.handles.set(tabId, handle);
          const current = docs.stateOf(tabId);
          if (current && lfText(current) !== sent) handle.didChange(() => this.textOf(tabId));
          this.emit();
        },
        (e) => {
          if (this.generations.get(tabId) !== generation) return;
          this.opening.delete(tabId);
          docs.setError(tabId, `Language server could not open this file: ${messageOf(e)}`);
        },
      );
  }

  // After a load: a tab shown as it loaded has just been attached.
  loaded(tabId: string): void {
    if (!this.opening.has(tabId)) this.attach(tabId);
  }

  private textOf(tabId: string): string {
    const s = this.deps.docs.stateOf(tabId);
    return s ? lfText(s) : "";
  }

  // After an edit of the tab's text.
  changed(tabId: string): void {
    this.handles.get(tabId)?.didChange(() => this.textOf(tabId));
  }

  saved(tabId: string, text: string): void {
    this.handles.get(tabId)?.didSave(text.replace(/\r\n?/g, "\n"));
  }

  // A tab being shown: attach when it needs a handle, and show its diagnostics.
  shown(tabId: string): void {
    const tab = this.deps.docs.tab(tabId);
    if (tab && tab.status === "ready" && !tab.readOnly && !this.handles.has(tabId) && !this.opening.has(tabId)) this.attach(tabId);
    this.showDiagnostics(tabId);
  }

  closeAll(): void {
    for (const id of [...this.handles.keys()]) {
      this.nextGeneration(id);
      this.dropHandle(id);
    }
    for (const id of [...this.diagnostics.keys()]) this.setTabDiagnostics(id, []);
    this.emit();
  }

  projectChanged(previous: Project | null, next: Project | null): void {
    this.closeAll();
    if (previous) this.registry.disposeForProject(previous);
    if (next) this.registry.disposeForProject(next);
    this.attachActive();
  }

  settingChanged(on: boolean): void {
    if (!on) {
      this.closeAll();
      this.registry.disposeAll();
    } else this.attachActive();
  }

  attachActive(): void {
    const id = this.deps.docs.activeId;
    if (id) this.attach(id);
  }

  tabClosed(tabId: string): void {
    this.nextGeneration(tabId);
    this.dropHandle(tabId);
    this.diagnostics.delete(tabId);
    this.generations.delete(tabId);
  }

  dispose(): void {
    this.closeAll();
    this.registry.disposeAll();
  }

  // ---- diagnostics ------------------------------------------------------------------

  private onPublish(tabId: string, raw: unknown[]): void {
    const state = this.deps.docs.stateOf(tabId);
    this.setTabDiagnostics(tabId, state ? toEditorDiagnostics(state.doc, raw) : []);
  }

  private setTabDiagnostics(tabId: string, list: EditorDiagnostic[]): void {
    if (!list.length && !this.diagnostics.has(tabId)) return;
    if (list.length) this.diagnostics.set(tabId, list);
    else this.diagnostics.delete(tabId);
    this.showDiagnostics(tabId);
  }

  showDiagnostics(tabId: string): void {
    const shown = this.deps.view();
    if (!shown || shown.tabId !== tabId) return;
    const view = shown.view;
    view.dispatch(setDiagnostics(view.state, editorLintDiagnostics(view.state.doc, this.diagnostics.get(tabId) ?? [])));
  }

  diagnosticsOf(tabId: string): readonly EditorDiagnostic[] {
    return this.diagnostics.get(tabId) ?? [];
  }

  // ---- definition ---------------------------------------------------------------------

  private async goToDefinition(tabId: string, view: EditorView): Promise<void> {
    const handle = this.handle(tabId);
    if (!handle) return;
    const project = this.deps.project();
    const state = view.state;
    let targets;
    try {
      targets = await handle.definition(offsetToPosition(state.doc, state.selection.main.head));
    } catch {
      return;
    }
    const first = targets[0];
    if (!first || this.deps.project() !== project || !project || view.state !== state || this.handle(tabId) !== handle) return;
    const path = targetPathWithin(project.root, first.uri);
    if (path) this.deps.openFile(path, first.position.line + 1);
  }

  // ---- rename ------------------------------------------------------------------------------

  private setRename(next: RenameState | null): void {
    this.rename = next;
    this.emit();
  }

  private patchRename(fields: Partial<RenameState>): void {
    if (this.rename) this.setRename({ ...this.rename, ...fields } as RenameState);
  }

  // F2 or the palette; false leaves the key to the editor.
  startRename(tabId: string): boolean {
    const { docs } = this.deps;
    const tab = docs.tab(tabId);
    const handle = this.handle(tabId);
    const project = this.deps.project();
    const shown = this.deps.view();
    if (!tab || !handle || tab.readOnly || docs.isSaving(tabId) || tab.remote || tab.location.kind !== "local" || tab.status !== "ready") return false;
    if (!project || !renameAvailable(project, this.deps.lspEnabled()) || !sameLocation(tab.location, project.location)) return false;
    if (!isWithinRoot(project.root, normalizeEditorPath(tab.path))) return false;
    if (!handle.canRename) {
      docs.setError(tabId, NO_RENAME_SUPPORT_TEXT);
      return true;
    }
    if (tab.dirty) {
      docs.setError(tabId, SAVE_BEFORE_RENAME_TEXT);
      return true;
    }
    const state = shown?.tabId === tabId ? shown.view.state : docs.stateOf(tabId);
    if (!state) return false;
    const head = state.selection.main.head;
    const line = state.doc.lineAt(head);
    const proposal = proposeName(line.text, head - line.from);
    const position = offsetToPosition(state.doc, head);
    const busy = handle.canPrepareRename;
    this.setRename({ phase: "input", tabId, root: project.root, location: project.location, position, current: proposal, proposal, busy });
    if (busy) {
      const text = lfText(state);
      handle.prepareRename(position).then(
        (answer) => {
          const r = this.rename;
          if (!r || r.phase !== "input" || r.tabId !== tabId) return;
          const name = prepareRenameText(answer, text);
          if (name === null) this.patchRename({ busy: false, error: CANT_RENAME_TEXT });
          else if (name) this.patchRename({ busy: false, current: name, proposal: name });
          else this.patchRename({ busy: false });
        },
        () => {
          const r = this.rename;
          if (r && r.phase === "input" && r.tabId === tabId) this.patchRename({ busy: false });
        },
      );
    }
    return true;
  }

  setRenameText(text: string): void {
    if (this.rename?.phase === "input") this.patchRename({ current: text });
  }

  cancelRename(): void {
    if (this.rename) this.setRename(null);
  }

  // Another tab became active: a dialog of another tab closes unless busy.
  activeChanged(tabId: string | null): void {
    const r = this.rename;
    if (r && r.tabId !== tabId && !r.busy) this.setRename(null);
  }

  private available(r: RenameState): boolean {
    return renameAvailable(this.deps.project(), this.deps.lspEnabled(), { root: r.root, location: r.location });
  }

  async submitRename(): Promise<void> {
    const r = this.rename;
    if (!r || r.phase !== "input" || r.busy) return;
    const name = r.current.trim();
    if (!name || /[\r\n]/.test(name)) return this.patchRename({ error: INVALID_NAME_TEXT });
    if (name === r.proposal) return this.setRename(null);
    const handle = this.handle(r.tabId);
    if (!handle || !this.available(r)) return this.patchRename({ error: RENAME_UNAVAILABLE_TEXT });
    this.patchRename({ busy: true, error: undefined });
    try {
      const edit = await handle.rename(r.position, name);
      if (this.rename !== null && this.rename.tabId !== r.tabId) return;
      if (!this.available(r)) return this.setRename(null);
      const checked = validateWorkspaceEdit(edit, r.root);
      if (!checked.ok) return this.failRename(checked.reason);
      for (const f of checked.files) {
        const tab = this.openTabFor(f.path);
        if (!tab) continue;
        if (tab.status === "loading") return this.failRename(`${f.path} is still loading.`);
        if (tab.dirty) return this.failRename(`Save your changes to ${f.path} first.`);
      }
      this.setRename({ phase: "preview", tabId: r.tabId, root: r.root, location: r.location, position: r.position, newName: name, files: checked.files, totalEdits: checked.totalEdits, busy: false });
    } catch (e) {
      this.failRename(messageOf(e));
    }
  }

  private failRename(message: string): void {
    const r = this.rename;
    if (!r) return;
    this.setRename({ ...r, busy: false, error: message } as RenameState);
    this.deps.docs.setError(r.tabId, message);
  }

  private openTabFor(path: string): EditorTab | undefined {
    return this.deps.docs.tabs.find((t) => !t.remote && t.location.kind === "local" && normalizeEditorPath(t.path) === path);
  }

  async applyRename(): Promise<void> {
    const r = this.rename;
    if (!r || r.phase !== "preview" || r.busy) return;
    if (!this.available(r)) return this.failRename(RENAME_UNAVAILABLE_TEXT);
    this.patchRename({ busy: true, error: undefined });
    const { docs, files } = this.deps;
    const local: Location = { kind: "local" };
    const outcome = await applyRename(r.files, {
      tabFor: (path) => {
        const t = this.openTabFor(path);
        return t && { id: t.id, status: t.status, readOnly: t.readOnly, dirty: t.dirty, saving: docs.isSaving(t.id) };
      },
      bufferText: (id) => {
        const s = docs.stateOf(id);
        return s ? lfText(s) : null;
      },
      readFile: async (path) => {
        await docs.ensureHostAccess(local);
        const read = await files.read(local, path, EDITOR_LIMIT_BYTES);
        return { contents: read.contents, truncated: read.truncated, mtimeMs: read.mtimeMs, readOnly: readOnlyReason(read).readOnly && !read.truncated && read.mtimeMs > 0 };
      },
      statMtime: async (path) => {
        const s = await files.stat(local, path);
        return typeof s.mtimeMs === "number" ? s.mtimeMs : null;
      },
      writeFile: (path, contents, since) => files.write(local, path, contents, { ifUnmodifiedSinceMs: since }),
      applyToTab: (id, edits) => {
        const ok = docs.applyEdits(id, edits, "input.rename");
        if (ok) this.changed(id);
        return ok;
      },
      stillAvailable: () => this.available(r),
    }).catch((e): { ok: false; message: string } => ({ ok: false, message: messageOf(e) }));
    if (outcome.ok) {
      this.setRename(null);
      this.deps.bringForward();
      return;
    }
    if ("unavailable" in outcome) return this.setRename(null);
    this.failRename(outcome.message);
  }

  // For the palette: a rename on the shown active tab.
  renameShown(): void {
    const shown = this.deps.view();
    const id = this.deps.docs.activeId;
    if (!shown || !id || shown.tabId !== id) return;
    this.deps.bringForward();
    this.startRename(id);
  }

  positionOffset(state: EditorState, position: LspPosition): number {
    return positionToOffset(state.doc, position);
  }

  projectKey(p: Project | null): string {
    return p ? `${projectTargetKey(p)}\0${p.trust}` : "";
  }
}

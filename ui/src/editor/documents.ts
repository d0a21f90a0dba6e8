// The open files of the editor: reading them (project files through the file
// access layer, single remote files through the editor's own SFTP
// connection), guarded and verified saves, the save prompt, and closing.
// Nothing is written without a modification-time guard, a snapshot check or
// the user's explicit Overwrite.
import type { EditorState, Text, TransactionSpec } from "@codemirror/state";
import type { HostRecord, Location } from "../bridge/backend";
import { OverwriteConflictError, type Files } from "../bridge/files";
import { projectTargetKey, type Project } from "../projects/model";
import { applyFormattedText, baselineOf, isClean, readOut, type SavedBaseline } from "./editorState";
import { canFormat, formatterProgram, runFormatter } from "./formatters";
import type { Starter } from "./gitGutter";
import {
  bannerFor, baseName, checkRemoteEditorText, EDITOR_LIMIT_BYTES, isTooLarge, readOnlyReason, snapshotIncomplete, verifyWrite,
  type EditorReadResult, type RemoteSnapshot,
} from "./textRules";

export interface RemoteFileRef {
  connectionId: number;
  sourceId: number;
  hostLabel: string;
  baseline?: RemoteSnapshot;
}

export interface EditorTab {
  id: string;
  path: string;
  location: Location;
  rel: string;
  status: "loading" | "ready" | "error";
  readOnly: boolean;
  banner?: string;
  dirty: boolean;
  error?: string;
  baselineMtime: number;
  projectToken?: string;
  remote?: RemoteFileRef;
  formatStatus?: string;
  formatHostIdentity?: string;
  preview?: boolean;
}

export interface SavePrompt {
  tabId: string;
  manualFormat: boolean;
}

export interface RemoteEditorFacade {
  sftpEditorRetain(id: number): Promise<unknown>;
  sftpEditorRead(id: number, path: string): Promise<unknown>;
  sftpEditorSave(id: number, path: string, contents: string, expected: unknown, overwrite: boolean): Promise<unknown>;
  sftpDisconnect(id: number): Promise<void>;
}

export interface DocumentDeps {
  files: Files;
  remote: RemoteEditorFacade;
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  sshBlocked(): boolean;
  project(): Project | null;
  confirm(message: string): Promise<boolean>;
  // A fresh code-editor state for a tab's text.
  makeState(tab: EditorTab, text: string | null, readOnly: boolean): EditorState;
  // The setting that formats after every save (off when absent).
  formatOnSave?(): boolean;
  // Whether the local machine runs Windows (formatters are looked up differently there).
  windows?: boolean;
  // Runs the formatter's commands; the exec handle when absent.
  formatExec?: Starter;
  // Whether a local path names an existing non-folder (Windows lookups).
  localFileExists?(path: string): Promise<boolean>;
}

export const UNLOCK_HOST_TEXT = "Unlock the vault to access this host's files over SSH.";
export const UNLOCK_REMOTE_TEXT = "Unlock the vault to access remote files.";
export const UNLOCK_SAVE_TEXT = "Unlock the vault to save remote files.";
export const NO_HOST_TEXT = "SSH host unavailable or authentication was cancelled.";
export const PANEL_GONE_TEXT = "The editor closed before this remote file could be opened.";
export const TOO_LARGE_TEXT = "Buffer exceeds the 2 MiB editor limit. Reduce its size before saving.";
export const FORMAT_TRUST_TEXT =
  "Formatting executes project tools. Select and trust this file's project, then reopen the file if needed.";
export const REMOTE_CONFLICT_MARK = "REMOTE_EDITOR_CONFLICT:";
export const NO_FORMATTER_TEXT = "No formatter for this file type";
export const FORMATTING_TEXT = "Formatting…";
export const FORMAT_SKIPPED_TEXT = "Formatting skipped";
export const FORMAT_MISSING_TEXT = "No formatter installed";
export const FORMATTED_TEXT = "Formatted";
export const FORMATTED_KEPT_TEXT = "Formatted on disk; newer edits kept";
export const FORMAT_AUTH_CANCELLED_TEXT = "Formatter SSH authentication was cancelled.";
export const FORMAT_NO_FOLDER_TEXT = "The saved file's directory could not be resolved.";
export const FORMAT_UNLOCK_TEXT = "Unlock the vault to read the formatted file.";
export const FORMAT_REMOTE_META_TEXT = "Formatted file metadata could not be verified.";
export const FORMAT_RELOAD_TEXT = "Formatted file could not be safely reloaded (size, encoding or metadata).";
export const formatFailedText = (message: string) => `Saved, but formatting failed. Your buffer was kept: ${message}`;

export const messageOf = (e: unknown): string =>
  (e instanceof Error ? e.message : typeof e === "string" ? e : String(e)).replace(/^Error: /, "");

// ---- paths ---------------------------------------------------------------

const trimSeparators = (p: string) => p.replace(/[/\\]+$/, "");
const isAbsolute = (p: string) => p.startsWith("/") || /^[A-Za-z]:[/\\]/.test(p);

export function resolveEditorPath(root: string, p: string): string {
  const r = trimSeparators(root);
  if (isAbsolute(p) || p === root || p === r || p.startsWith(r + "/")) return p;
  return r + "/" + p.replace(/^[/\\]+/, "");
}

export function relativeEditorPath(root: string, p: string): string {
  const r = trimSeparators(root);
  if (p.startsWith(r + "/")) return p.slice(r.length + 1);
  if (p === r || p === root) return baseName(r);
  return p;
}

const sameLocation = (a: Location, b: Location) =>
  a.kind === b.kind && (a.kind !== "ssh" || (b.kind === "ssh" && a.hostId === b.hostId));

// Strictly inside: the root itself is not, nor any path through "." or "..".
export function isInsideProjectRoot(project: Project, location: Location, p: string): boolean {
  if (!sameLocation(project.location, location)) return false;
  let root = project.root;
  let path = p;
  if (location.kind === "local") {
    root = root.replace(/\\/g, "/");
    path = path.replace(/\\/g, "/");
  }
  root = root.replace(/\/+$/, "");
  if (!(path.startsWith("/") || /^[A-Za-z]:\//.test(path))) return false;
  if (path.split("/").some((s) => s === "." || s === "..")) return false;
  return path.startsWith(root + "/");
}

export function hostIdentity(host: HostRecord): string {
  const h = host as HostRecord & { protocol?: string; jump?: HostRecord | null };
  return JSON.stringify([h.id, h.host, h.port, h.username, h.protocol ?? "ssh", h.jump ? hostIdentity(h.jump) : null]);
}

const hostLabel = (h: HostRecord) => `${h.username}@${h.host}:${h.port}`;

interface EditorReadReply {
  contents: string;
  snapshot: RemoteSnapshot;
}

function editorReply(v: unknown): EditorReadReply {
  const r = v as Partial<EditorReadReply> | null;
  if (!r || typeof r.contents !== "string" || !r.snapshot || typeof r.snapshot !== "object") {
    throw new Error("The remote editor answered without the file's text.");
  }
  return { contents: r.contents, snapshot: r.snapshot };
}

// ---- the store -------------------------------------------------------------

export class EditorDocuments {
  tabs: EditorTab[] = [];
  activeId: string | null = null;
  prompt: SavePrompt | null = null;
  readonly states = new Map<string, EditorState>();
  readonly baselines = new Map<string, SavedBaseline>();
  readonly pendingLines = new Map<string, number>();
  // Replaced, not changed, when a save starts or ends: the panel draws from
  // snapshots, and the end of a save changes nothing else it reads.
  private saving: ReadonlySet<string> = new Set<string>();
  private readonly generations = new Map<string, number>();
  private readonly owned = new Set<number>();
  private readonly hosts = new Map<string, Promise<HostRecord>>();
  // The identity of each host when it was first resolved in this panel.
  private readonly hostIdentities = new Map<string, string>();
  // Hosts whose resolution has finished, by id.
  private readonly settledHosts = new Map<string, HostRecord>();
  private readonly remoteOpens = new Map<string, Promise<void>>();
  private counter = 0;
  private disposed = false;
  private readonly listeners = new Set<() => void>();
  // Set by the view: the state it shows now, so a reload does not lose typing.
  liveState: (id: string) => EditorState | undefined = () => undefined;
  // Called when a tab's fresh state should go into the view.
  onStateReplaced: (id: string) => void = () => {};
  // Called when a remote open or a prompt wants the panel shown.
  onShow: () => void = () => {};
  // Set by the view: applies a transaction to the tab it shows; false when
  // it shows another.
  dispatchShown: (id: string, spec: TransactionSpec) => boolean = () => false;
  // After a tab loaded, a save was verified (with the text saved), or a tab closed.
  onLoaded: (id: string) => void = () => {};
  onSaved: (id: string, text: string) => void = () => {};
  onClosed: (id: string) => void = () => {};
  // A save of the tab ended, whatever its outcome.
  onSaveFinished: (id: string) => void = () => {};
  // The text of a tab that is not shown was replaced (by a formatter).
  onHiddenTextReplaced: (id: string) => void = () => {};

  constructor(private readonly deps: DocumentDeps) {}

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private emit(): void {
    for (const fn of [...this.listeners]) fn();
  }

  tab(id: string): EditorTab | undefined {
    return this.tabs.find((t) => t.id === id);
  }

  isSaving(id: string): boolean {
    return this.saving.has(id);
  }

  get savingTabs(): ReadonlySet<string> {
    return this.saving;
  }

  private setSaving(id: string, on: boolean): void {
    const next = new Set(this.saving);
    if (on) next.add(id);
    else next.delete(id);
    this.saving = next;
  }

  private patch(id: string, fields: Partial<EditorTab>): void {
    this.tabs = this.tabs.map((t) => (t.id === id ? { ...t, ...fields } : t));
    this.emit();
  }

  stateOf(id: string): EditorState | undefined {
    return this.liveState(id) ?? this.states.get(id);
  }

  bufferText(id: string): string | null {
    const s = this.stateOf(id);
    return s ? readOut(s) : null;
  }

  // Recomputed after every change of the text or of its line ending.
  updateDirty(id: string, state: EditorState): void {
    const t = this.tab(id);
    if (!t) return;
    const dirty = !isClean(state, this.baselines.get(id));
    if (dirty !== t.dirty) this.patch(id, { dirty });
  }

  activate(id: string | null): void {
    if (this.activeId === id) return;
    this.activeId = id;
    this.emit();
  }

  setError(id: string, error: string | undefined): void {
    this.patch(id, { error });
  }

  togglePreview(id: string): void {
    const t = this.tab(id);
    if (t) this.patch(id, { preview: !t.preview });
  }

  // The host of an SSH location once resolved in this panel; none before.
  knownHost(hostId: string): HostRecord | null {
    return this.settledHosts.get(hostId) ?? null;
  }

  // The tab's file as it is on disk now, never a cached copy.
  async readDiskText(id: string): Promise<{ contents: string; truncated: boolean }> {
    const tab = this.tab(id);
    if (!tab) throw new Error("The file is no longer open.");
    if (tab.remote) {
      if (this.deps.sshBlocked()) throw new Error(UNLOCK_REMOTE_TEXT);
      const reply = editorReply(await this.deps.remote.sftpEditorRead(tab.remote.connectionId, tab.path));
      return { contents: reply.contents, truncated: false };
    }
    await this.ensureHostAccess(tab.location);
    const read = await this.deps.files.read(tab.location, tab.path, EDITOR_LIMIT_BYTES);
    return { contents: read.contents, truncated: read.truncated };
  }

  async ensureHostAccess(location: Location): Promise<void> {
    if (location.kind !== "ssh") return;
    if (this.deps.sshBlocked()) throw new Error(UNLOCK_HOST_TEXT);
    const known = this.hosts.get(location.hostId);
    if (known) {
      await known;
      return;
    }
    const pending = this.deps.resolveLocationHost(location).then((h) => {
      if (!h) throw new Error(NO_HOST_TEXT);
      if (!this.hostIdentities.has(location.hostId)) this.hostIdentities.set(location.hostId, hostIdentity(h));
      this.settledHosts.set(location.hostId, h);
      return h;
    });
    this.hosts.set(location.hostId, pending);
    pending.catch(() => {
      if (this.hosts.get(location.hostId) === pending) this.hosts.delete(location.hostId);
    });
    await pending;
  }

  openProjectFile(path: string, line?: number): string | null {
    const project = this.deps.project();
    if (!project) return null;
    const p = resolveEditorPath(project.root, path);
    const existing = this.tabs.find((t) => !t.remote && t.path === p && sameLocation(t.location, project.location));
    const id = existing?.id ?? `tab-${++this.counter}`;
    if (line !== undefined && Number.isFinite(line)) this.pendingLines.set(id, Math.max(1, Math.trunc(line)));
    if (existing) {
      // The view's state is the buffer: a tab shown again must not fall back
      // to the state stored when it was last hidden or loaded.
      const shown = this.liveState(id);
      if (shown) this.states.set(id, shown);
      this.activeId = id;
      this.emit();
      this.onStateReplaced(id);
      return id;
    }
    const tab: EditorTab = {
      id, path: p, location: project.location, rel: relativeEditorPath(project.root, p), status: "loading",
      readOnly: false, dirty: false, baselineMtime: 0, projectToken: projectTargetKey(project),
    };
    this.states.set(id, this.deps.makeState(tab, null, true));
    this.tabs = [...this.tabs, tab];
    this.activeId = id;
    this.emit();
    void this.loadTab(id);
    return id;
  }

  openRemoteFile(sourceId: number, host: HostRecord, path: string): Promise<void> {
    const key = `${sourceId}\0${path}`;
    const running = this.remoteOpens.get(key);
    if (running) return running;
    const op = this.openRemote(sourceId, host, path).finally(() => this.remoteOpens.delete(key));
    this.remoteOpens.set(key, op);
    return op;
  }

  private async openRemote(sourceId: number, host: HostRecord, path: string): Promise<void> {
    if (this.deps.sshBlocked()) throw new Error(UNLOCK_REMOTE_TEXT);
    const existing = this.tabs.find((t) => t.remote?.sourceId === sourceId && t.path === path);
    if (existing) {
      this.activate(existing.id);
      this.onShow();
      return;
    }
    const connectionId = Number(await this.deps.remote.sftpEditorRetain(sourceId));
    if (this.disposed || this.deps.sshBlocked()) {
      void this.deps.remote.sftpDisconnect(connectionId).catch(() => {});
      throw new Error(this.disposed ? PANEL_GONE_TEXT : UNLOCK_REMOTE_TEXT);
    }
    this.owned.add(connectionId);
    const label = hostLabel(host);
    // A host opened without being saved is known by its address.
    const hostId = host.id ?? label;
    this.hosts.set(hostId, Promise.resolve(host));
    this.settledHosts.set(hostId, host);
    const project = this.deps.project();
    const location: Location = { kind: "ssh", hostId };
    const id = `tab-${++this.counter}`;
    const tab: EditorTab = {
      id, path, location, rel: `${label}:${path}`, status: "loading", readOnly: false, dirty: false, baselineMtime: 0,
      remote: { connectionId, sourceId, hostLabel: label }, formatHostIdentity: hostIdentity(host),
      projectToken: project && isInsideProjectRoot(project, location, path) ? projectTargetKey(project) : undefined,
    };
    this.states.set(id, this.deps.makeState(tab, null, true));
    this.tabs = [...this.tabs, tab];
    this.activeId = id;
    this.emit();
    this.onShow();
    await this.loadTab(id);
  }

  private nextGeneration(id: string): number {
    const g = (this.generations.get(id) ?? 0) + 1;
    this.generations.set(id, g);
    return g;
  }

  async loadTab(id: string): Promise<void> {
    const start = this.tab(id);
    if (!start || this.saving.has(id)) return;
    const generation = this.nextGeneration(id);
    const noted = start.status === "ready" || this.baselines.has(id) ? this.bufferText(id) : null;
    const hadBuffer = noted !== null;
    this.patch(id, { status: "loading", error: undefined });
    try {
      let read: EditorReadResult;
      let snapshot: RemoteSnapshot | undefined;
      if (start.remote) {
        if (this.deps.sshBlocked()) throw new Error(UNLOCK_REMOTE_TEXT);
        const reply = editorReply(await this.deps.remote.sftpEditorRead(start.remote.connectionId, start.path));
        checkRemoteEditorText(reply.contents, reply.snapshot.size);
        snapshot = reply.snapshot;
        const mtime = snapshot.mtime;
        read = { contents: reply.contents, truncated: false, mtimeMs: typeof mtime === "number" && Number.isFinite(mtime) ? mtime * 1000 : 0 };
      } else {
        await this.ensureHostAccess(start.location);
        read = await this.deps.files.read(start.location, start.path, EDITOR_LIMIT_BYTES);
      }
      if (this.disposed || this.generations.get(id) !== generation || !this.tab(id)) return;
      const now = hadBuffer ? this.bufferText(id) : null;
      if (hadBuffer && now !== null && now !== noted && now !== read.contents) {
        this.patch(id, { status: "ready" });
        this.prompt = { tabId: id, manualFormat: false };
        this.emit();
        return;
      }
      const { readOnly, reason } = start.remote ? { readOnly: false, reason: null } : readOnlyReason(read);
      const tab = this.tab(id)!;
      const state = this.deps.makeState(tab, read.contents, readOnly);
      this.states.set(id, state);
      this.baselines.set(id, baselineOf(read.contents, state.doc));
      this.patch(id, {
        status: "ready", readOnly, banner: bannerFor(reason), baselineMtime: read.mtimeMs, dirty: false, error: undefined,
        remote: tab.remote ? { ...tab.remote, baseline: snapshot } : undefined,
      });
      this.onStateReplaced(id);
      this.onLoaded(id);
    } catch (e) {
      if (this.disposed || this.generations.get(id) !== generation || !this.tab(id)) return;
      const message = messageOf(e);
      this.patch(id, hadBuffer
        ? { status: "ready", error: `Reload failed; your buffer was kept. ${message}` }
        : { status: "error", error: message });
    }
  }

  private mayFormat(tab: EditorTab): boolean {
    const project = this.deps.project();
    return !!project && project.trust === "trusted" && tab.projectToken === projectTargetKey(project)
      && isInsideProjectRoot(project, tab.location, tab.path);
  }

  async saveTab(id: string, manual = false): Promise<void> {
    const tab = this.tab(id);
    if (!tab || this.saving.has(id) || tab.readOnly || tab.status !== "ready") return;
    if (!this.baselines.has(id) || (tab.remote && !tab.remote.baseline)) {
      this.showPrompt(id, manual);
      return;
    }
    if (manual && !this.mayFormat(tab)) {
      this.patch(id, { error: FORMAT_TRUST_TEXT });
      return;
    }
    if (tab.remote) return this.saveRemoteTab(id, false, manual);
    return this.writeProjectFile(id, tab.baselineMtime, manual);
  }

  private showPrompt(id: string, manualFormat: boolean): void {
    this.prompt = { tabId: id, manualFormat };
    this.emit();
  }

  private forgetBaseline(id: string): void {
    this.baselines.delete(id);
    this.patch(id, { dirty: true });
  }

  private async writeProjectFile(id: string, guardMs: number, manual: boolean): Promise<void> {
    const tab = this.tab(id)!;
    const doc = this.stateOf(id)?.doc;
    const text = this.bufferText(id) ?? "";
    if (isTooLarge(text)) {
      this.patch(id, { error: TOO_LARGE_TEXT });
      return;
    }
    this.setSaving(id, true);
    this.nextGeneration(id);
    this.patch(id, { formatStatus: undefined });
    try {
      await this.ensureHostAccess(tab.location);
      await this.deps.files.write(tab.location, tab.path, text, { ifUnmodifiedSinceMs: guardMs });
      const check = verifyWrite(await this.deps.files.readBack(tab.location, tab.path, text, EDITOR_LIMIT_BYTES));
      if (!check.ok) {
        this.forgetBaseline(id);
        this.patch(id, { error: undefined });
        this.showPrompt(id, manual);
        return;
      }
      this.markSaved(id, text, check.mtime, undefined, doc);
      const onDisk = await this.formatAfterSave(id, text, manual);
      if (onDisk !== null) this.onSaved(id, onDisk);
    } catch (e) {
      this.forgetBaseline(id);
      if (e instanceof OverwriteConflictError) this.showPrompt(id, manual);
      else this.patch(id, { error: messageOf(e) });
    } finally {
      this.setSaving(id, false);
      this.emit();
      this.onSaveFinished(id);
    }
  }

  // `doc` is the document `text` was read out of, when the caller has it.
  private markSaved(id: string, text: string, mtimeMs: number, remote?: RemoteFileRef, doc?: Text): void {
    this.baselines.set(id, baselineOf(text, doc));
    const state = this.stateOf(id);
    this.patch(id, {
      dirty: state ? !isClean(state, this.baselines.get(id)) : false, baselineMtime: mtimeMs, error: undefined,
      ...(remote ? { remote } : {}),
    });
  }

  async saveRemoteTab(id: string, overwrite: boolean, manual: boolean): Promise<void> {
    const tab = this.tab(id);
    const remote = tab?.remote;
    if (!tab || !remote?.baseline || this.saving.has(id) || tab.status !== "ready") return;
    const doc = this.stateOf(id)?.doc;
    const text = this.bufferText(id) ?? "";
    this.setSaving(id, true);
    this.patch(id, { formatStatus: undefined });
    try {
      if (this.deps.sshBlocked()) throw new Error(UNLOCK_SAVE_TEXT);
      checkRemoteEditorText(text);
      const reply = editorReply(await this.deps.remote.sftpEditorSave(remote.connectionId, tab.path, text, remote.baseline, overwrite));
      if (reply.contents !== text) {
        this.forgetBaseline(id);
        this.showPrompt(id, manual);
        return;
      }
      const mtime = reply.snapshot.mtime;
      this.markSaved(id, text, typeof mtime === "number" && Number.isFinite(mtime) ? mtime * 1000 : 0, { ...remote, baseline: reply.snapshot }, doc);
      const onDisk = await this.formatAfterSave(id, text, manual);
      if (onDisk !== null) this.onSaved(id, onDisk);
    } catch (e) {
      this.forgetBaseline(id);
      const message = messageOf(e);
      if (message.includes(REMOTE_CONFLICT_MARK)) this.showPrompt(id, manual);
      else this.patch(id, { error: `Remote save failed: ${message}` });
    } finally {
      this.setSaving(id, false);
      this.emit();
      this.onSaveFinished(id);
    }
  }

  // After a verified write: the project's formatter on the saved file, then
  // the buffer replaced by what is on disk. Returns the text now on disk, or
  // none when formatting failed (the buffer is kept, dirty). Never throws.
  private async formatAfterSave(id: string, savedText: string, manual: boolean): Promise<string | null> {
    const start = this.tab(id);
    if (!start) return savedText;
    const locked = () => start.location.kind === "ssh" && this.deps.sshBlocked();
    const eligible = (): boolean => {
      const tab = this.tab(id);
      if (!tab) return false;
      const formatterExists = formatterProgram(tab.path) !== null;
      const formatOnSave = this.deps.formatOnSave?.() === true;
      // The buffer is read out (a copy of the whole text) only when the rest allows a run.
      const saved = formatterExists && (manual || formatOnSave)
        && !this.disposed && this.saving.has(id) && !locked() && this.bufferText(id) === savedText;
      return canFormat({
        project: this.deps.project(), token: tab.projectToken, location: tab.location, path: tab.path,
        formatOnSave, manual, saved, formatterExists,
      });
    };
    if (!eligible()) {
      if (manual && formatterProgram(start.path) === null) this.patch(id, { formatStatus: NO_FORMATTER_TEXT });
      return savedText;
    }
    this.patch(id, { formatStatus: FORMATTING_TEXT });
    try {
      const project = this.deps.project()!;
      let profile: HostRecord | null = null;
      if (start.location.kind === "ssh") {
        profile = await this.deps.resolveLocationHost(start.location);
        if (!eligible()) {
          this.patch(id, { formatStatus: FORMAT_SKIPPED_TEXT });
          return savedText;
        }
        if (!profile) throw new Error(FORMAT_AUTH_CANCELLED_TEXT);
      }
      const cwd = await this.deps.files.parent(start.location, start.path);
      if (!cwd) throw new Error(FORMAT_NO_FOLDER_TEXT);
      const readSaved = async (): Promise<string> => (await this.readFormatted(start)).contents;
      const savedHostIdentity = start.formatHostIdentity
        ?? (start.location.kind === "ssh" ? this.hostIdentities.get(start.location.hostId) : undefined);
      const result = await runFormatter({
        project, path: start.path, contents: savedText, cwd, profile, savedHostIdentity, eligible, readSaved,
        exec: this.deps.formatExec, windows: this.deps.windows, pathExists: this.deps.localFileExists,
      });
      if (result !== "formatted") {
        this.patch(id, { formatStatus: result === "missing" ? FORMAT_MISSING_TEXT : FORMAT_SKIPPED_TEXT });
        return savedText;
      }
      const disk = await this.readFormatted(start);
      const tab = this.tab(id);
      const state = this.stateOf(id);
      if (!tab || !state) return disk.contents;
      const remote = tab.remote && disk.snapshot ? { ...tab.remote, baseline: disk.snapshot } : undefined;
      if (this.bufferText(id) !== savedText) {
        this.forgetBaseline(id);
        this.patch(id, { baselineMtime: disk.mtimeMs, formatStatus: FORMATTED_KEPT_TEXT, ...(remote ? { remote } : {}) });
        return disk.contents;
      }
      this.baselines.set(id, baselineOf(disk.contents));
      const spec = applyFormattedText(state, disk.contents);
      if (!this.dispatchShown(id, spec)) {
        const next = state.update(spec).state;
        this.states.set(id, next);
        this.onHiddenTextReplaced(id);
      }
      this.patch(id, { baselineMtime: disk.mtimeMs, dirty: false, error: undefined, formatStatus: FORMATTED_TEXT, ...(remote ? { remote } : {}) });
      return disk.contents;
    } catch (e) {
      if (this.tab(id)) {
        this.forgetBaseline(id);
        this.patch(id, { formatStatus: undefined, error: formatFailedText(messageOf(e)) });
      }
      return null;
    }
  }

  // The saved file read back after formatting, refused when it could not be
  // edited safely (mixed line endings, size, encoding or metadata).
  private async readFormatted(tab: EditorTab): Promise<{ contents: string; mtimeMs: number; snapshot?: RemoteSnapshot }> {
    if (tab.location.kind === "ssh" && this.deps.sshBlocked()) throw new Error(FORMAT_UNLOCK_TEXT);
    if (tab.remote) {
      const reply = editorReply(await this.deps.remote.sftpEditorRead(tab.remote.connectionId, tab.path));
      checkRemoteEditorText(reply.contents, reply.snapshot.size);
      if (snapshotIncomplete(reply.snapshot)) throw new Error(FORMAT_REMOTE_META_TEXT);
      return { contents: reply.contents, mtimeMs: (reply.snapshot.mtime ?? 0) * 1000, snapshot: reply.snapshot };
    }
    const read = await this.deps.files.read(tab.location, tab.path, EDITOR_LIMIT_BYTES);
    if (readOnlyReason(read).readOnly) throw new Error(FORMAT_RELOAD_TEXT);
    return { contents: read.contents, mtimeMs: read.mtimeMs };
  }

  async answerSavePrompt(choice: "reload" | "overwrite"): Promise<void> {
    const prompt = this.prompt;
    if (!prompt || this.saving.has(prompt.tabId)) return;
    const tab = this.tab(prompt.tabId);
    if (!tab) {
      this.prompt = null;
      this.emit();
      return;
    }
    if (tab.status !== "ready" || tab.readOnly) return;
    this.prompt = null;
    this.emit();
    if (choice === "reload") return this.loadTab(tab.id);
    if (tab.remote) return this.saveRemoteTab(tab.id, true, prompt.manualFormat);
    return this.writeProjectFile(tab.id, 0, prompt.manualFormat);
  }

  cancelPrompt(): void {
    this.prompt = null;
    this.emit();
  }

  async closeTab(id: string): Promise<void> {
    const tab = this.tab(id);
    if (!tab || this.saving.has(id)) return;
    if (tab.dirty && !(await this.deps.confirm(`Discard unsaved changes to ${tab.rel}?`))) return;
    if (!this.tab(id) || this.saving.has(id)) return;
    if (tab.remote) {
      this.owned.delete(tab.remote.connectionId);
      void this.deps.remote.sftpDisconnect(tab.remote.connectionId).catch(() => {});
    }
    const index = this.tabs.findIndex((t) => t.id === id);
    this.tabs = this.tabs.filter((t) => t.id !== id);
    for (const m of [this.states, this.baselines, this.pendingLines, this.generations]) m.delete(id);
    if (this.prompt?.tabId === id) this.prompt = null;
    if (this.activeId === id) this.activeId = (this.tabs[index] ?? this.tabs[index - 1])?.id ?? null;
    this.onClosed(id);
    this.emit();
  }

  // Edits at offsets of the tab's text, applied as one transaction to the
  // shown editor or to the stored state; false when the tab is gone.
  applyEdits(id: string, edits: { from: number; to: number; insert: string }[], userEvent: string): boolean {
    const tab = this.tab(id);
    const state = this.stateOf(id);
    if (!tab || !state) return false;
    const spec: TransactionSpec = { changes: edits, userEvent };
    if (this.dispatchShown(id, spec)) return true;
    const next = state.update(spec).state;
    this.states.set(id, next);
    this.updateDirty(id, next);
    return true;
  }

  // The panel mounted (again): results may land.
  attach(): void {
    this.disposed = false;
  }

  dispose(): void {
    this.disposed = true;
    for (const c of this.owned) void this.deps.remote.sftpDisconnect(c).catch(() => {});
    this.owned.clear();
  }
}

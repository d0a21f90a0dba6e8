// Keeps the restore snapshot written: tracks the working folder of each
// local session (from the shell's own reports and from the core's query),
// writes the snapshot when asked, and answers the core's save request before
// a close or an exit. The root owns one for the page's lifetime and gives it
// the latest state through `inputs`.
//
// The core keeps the snapshot in a file of its own. The web engine's local
// storage, where older versions kept it, hands a value to its storage
// process some time after the page set it, so a layout set just before the
// program ended was lost; the core answers a write once the file is on the
// disk, and the save request is answered only after that.
import type { HostRecord } from "../bridge/backend";
import { captureSession, isDirectory } from "./sessionSnapshot";
import type { TabRecord, TerminalPane } from "./workspace";

export const REFRESH_CAP_MS = 400;
export const SAVE_ERROR = "Could not save the terminal layout. Changes may not be restored after quitting.";

export interface PersistenceInputs {
  tabs: TabRecord[];
  panes: Record<string, TerminalPane>;
  activeTabId: string | null;
  hosts: HostRecord[];
  enabled: boolean;
  ready: boolean;
}

export interface SnapshotStorage {
  // Replaces the stored text; null removes it. Settles once it is stored.
  write(text: string | null): Promise<unknown>;
  // Removes the copy an older version kept in the page's local storage.
  forgetLegacy(): void;
}

export interface PersistenceDeps {
  inputs(): PersistenceInputs;
  // A folder accepted for a pane that still holds that session.
  onDirectory(paneId: string, directory: string, sessionId: number): void;
  onStorageError(): void;
  sessionDirectories(): Promise<unknown>;
  completeSessionSave(requestId: number): Promise<unknown>;
  storage: SnapshotStorage;
}

export class SessionPersistence {
  private readonly directories = new Map<number, string>();
  private readonly reports = new Map<number, number>();
  private inFlight: Promise<void> | null = null;
  // Writes go one after the other, in the order asked for.
  private writes: Promise<void> = Promise.resolve();
  // The text the core holds as far as this page knows (undefined: unknown).
  private written: string | null | undefined = undefined;

  constructor(private readonly deps: PersistenceDeps) {}

  // A shell's own report of its folder; it wins over a query under way.
  rememberDirectory(paneId: string, directory: string, sessionId: number): void {
    if (this.deps.inputs().panes[paneId]?.sessionId !== sessionId) return;
    this.directories.set(sessionId, directory);
    this.reports.set(sessionId, (this.reports.get(sessionId) ?? 0) + 1);
    this.deps.onDirectory(paneId, directory, sessionId);
    this.save();
  }

  // The pane table with each pane's tracked folder.
  getSessionPanes(): Record<string, TerminalPane> {
    const { panes } = this.deps.inputs();
    const out: Record<string, TerminalPane> = {};
    for (const [id, pane] of Object.entries(panes)) {
      const dir = pane.sessionId !== null ? this.directories.get(pane.sessionId) : undefined;
      out[id] = dir !== undefined ? { ...pane, currentDirectory: dir } : pane;
    }
    return out;
  }

  // Forgets the sessions no pane holds any more.
  prune(): void {
    const live = new Set(Object.values(this.deps.inputs().panes).map((p) => p.sessionId));
    for (const id of [...this.directories.keys(), ...this.reports.keys()]) {
      if (!live.has(id)) {
        this.directories.delete(id);
        this.reports.delete(id);
      }
    }
  }

  // One query of the open local sessions' folders; a call while one runs joins it.
  refresh(): Promise<void> {
    if (this.inFlight) return this.inFlight;
    const open = new Map<number, string>();
    for (const pane of Object.values(this.deps.inputs().panes)) {
      if (pane.kind === "local" && pane.status === "open" && pane.sessionId !== null) open.set(pane.sessionId, pane.paneId);
    }
    if (open.size === 0) return Promise.resolve();
    const counts = new Map([...open.keys()].map((id) => [id, this.reports.get(id) ?? 0]));
    const run = (async () => {
      try {
        const items = await this.deps.sessionDirectories();
        if (!Array.isArray(items)) return;
        for (const item of items) {
          const id = item?.id;
          const directory = item?.directory;
          if (typeof id !== "number" || !open.has(id) || typeof directory !== "string") continue;
          if (directory === "" || !isDirectory(directory) || (this.reports.get(id) ?? 0) !== counts.get(id)) continue;
          const paneId = open.get(id)!;
          const pane = this.deps.inputs().panes[paneId];
          if (pane?.sessionId !== id || pane.status !== "open") continue;
          this.directories.set(id, directory);
          this.deps.onDirectory(paneId, directory, id);
        }
      } catch {
        // A failed query leaves the folders as they were.
      } finally {
        this.inFlight = null;
      }
    })();
    this.inFlight = run;
    return run;
  }

  // Waits for the query under way and a new one, without a cap when `capMs` is null.
  refreshDirectories(capMs: number | null = REFRESH_CAP_MS): Promise<void> {
    const both = (this.inFlight ?? Promise.resolve()).then(() => this.refresh());
    if (capMs === null) return both;
    return Promise.race([both, new Promise<void>((r) => setTimeout(r, capMs))]);
  }

  // Writes the snapshot as it is now, after the writes asked for before;
  // nothing before the start-up restore has finished. A text the core
  // already holds is not written again.
  save(): Promise<void> {
    const { tabs, activeTabId, hosts, enabled, ready } = this.deps.inputs();
    if (!ready) return this.writes;
    let text: string | null = null;
    if (enabled) {
      const snapshot = captureSession(tabs, this.getSessionPanes(), activeTabId, hosts);
      if (!snapshot) {
        this.deps.onStorageError();
        return this.writes;
      }
      text = JSON.stringify(snapshot);
    }
    this.writes = this.writes.then(() => this.write(text));
    return this.writes;
  }

  private async write(text: string | null): Promise<void> {
    if (text === this.written) return;
    const { storage } = this.deps;
    try {
      await storage.write(text);
      this.written = text;
    } catch {
      this.written = undefined;
      this.deps.onStorageError();
      return;
    }
    try {
      storage.forgetLegacy();
    } catch {
      // The older copy is only read while the core holds none.
    }
  }

  // Folders first, then the snapshot; the core is answered in every case.
  async answerSaveRequest(requestId: number): Promise<void> {
    try {
      const { ready, enabled } = this.deps.inputs();
      if (ready && enabled) await this.refreshDirectories(null);
    } catch {
      // The snapshot is written with the folders known so far.
    }
    try {
      await this.save();
    } finally {
      await this.deps.completeSessionSave(requestId).catch(() => {});
    }
  }
}

// Root operations behind the palette and global search that need more than
// one of the root's states: moving the configuration to and from a file, and
// opening a picked search result, and the shortcuts the root owns.
import { backend, type HostRecord } from "../bridge/backend";
import { writeText } from "../platform/clipboard";
import { open, save } from "../platform/dialog";
import type { Settings } from "../settings/defaults";
import { SETTINGS_DEFAULTS } from "../settings/defaults";
import { terminalByPane } from "../terminal/paneMaps";
import { toggleSnippets } from "../terminal/TerminalDialogs";
import * as W from "../terminal/workspace";
import type { TerminalPane, WorkspaceState } from "../terminal/workspace";
import { FONT_SIZE_MAX, FONT_SIZE_MIN, type ShortcutIntent } from "./shortcuts";
import { openTool, toggleTool } from "./toolOpeners";
import { loadSavedQueries } from "../database/queryLibrary";
import { showMessage } from "./dialogs";
import type { SearchItem } from "./search";

const errorText = (e: unknown) => (typeof e === "string" ? e : ((e as Error)?.message ?? String(e)));

export async function exportConfig(): Promise<void> {
  try {
    const path = await save({ title: "Export pelko config", defaultPath: "pelko-config.json" });
    if (path) await backend.exportBundleTo(path);
  } catch (e) {
    await showMessage(errorText(e), { title: "Export failed", kind: "error" });
  }
}

export async function importConfig(reload: (settings: Settings, hosts: HostRecord[]) => void): Promise<void> {
  try {
    const path = await open({ title: "Import pelko config" });
    if (typeof path !== "string") return;
    await backend.importBundleFrom(path, false);
    // The imported hosts went where the list lives: the vault while it is on.
    const vault = await backend.vaultStatus();
    const [settings, hosts] = await Promise.all([
      backend.loadSettings(),
      vault.enabled ? backend.vaultLoadHosts() : backend.loadHosts(),
    ]);
    reload(settings, Array.isArray(hosts) ? hosts : []);
  } catch (e) {
    await showMessage(errorText(e), { title: "Import failed", kind: "error" });
  }
}

export interface SearchResultDeps {
  hosts: readonly HostRecord[];
  activePane: TerminalPane | undefined;
  connectHost(host: HostRecord, startDirectory?: string | null): void;
  // Opens the saved project with this id; false when there is none.
  openProject(id: string): boolean;
  // The Projects panel: a picked project that is no longer saved leads there.
  showProjects(): void;
  // Opens the snippets panel on one snippet.
  openSnippet?(id: string): void;
  // Shows the host sidebar: a picked host that is no longer saved leads there.
  showSidebar?(): void;
}

// A command goes into the active terminal's input line without being run;
// with no terminal to take it, it goes to the clipboard.
async function typeOrCopy(command: string, pane: TerminalPane | undefined): Promise<void> {
  if (pane && pane.status === "open" && pane.sessionId !== null) {
    try {
      await backend.write(pane.sessionId, command);
      return;
    } catch {
      // fall through to the clipboard
    }
  }
  try {
    await writeText(command);
  } catch {
    await navigator.clipboard?.writeText(command).catch(() => {});
  }
}

export async function openSearchResult(item: SearchItem, command: string | undefined, deps: SearchResultDeps): Promise<void> {
  switch (item.type) {
    case "host": {
      const host = deps.hosts.find((h) => h.id === item.id);
      if (host) deps.connectHost(host);
      else deps.showSidebar?.();
      return;
    }
    case "snippet":
      if (deps.openSnippet) return deps.openSnippet(item.id);
      if (item.command ?? command) await typeOrCopy((command ?? item.command)!, deps.activePane);
      return;
    case "history":
      if (item.command ?? command) await typeOrCopy((command ?? item.command)!, deps.activePane);
      return;
    case "project":
      if (!deps.openProject(item.id)) deps.showProjects();
      return;
    case "note":
      return openTool("notes", { noteId: item.id });
    case "runbook":
      return openTool("runbooks", { runbookId: item.id });
    case "query": {
      // Loaded into the explorer's editor as it is saved now; never run.
      let key: unknown;
      try {
        key = JSON.parse(item.id);
      } catch {
        key = null;
      }
      const [connectionId, id] = Array.isArray(key) ? key : [];
      const saved = loadSavedQueries().list.find((q) => q.connectionId === connectionId && q.id === id);
      return openTool("dbExplorer", saved ? { query: { connectionId: saved.connectionId, sql: saved.sql } } : undefined);
    }
    default:
      return;
  }
}

export interface RootShortcutOps {
  workspace(): WorkspaceState;
  settingsDoc(): Settings;
  applySettings(next: Settings): void;
  update(step: (w: WorkspaceState) => WorkspaceState): void;
  newLocalTerminal(): void;
  reopenTab(): void;
  closePane(paneId: string): void;
  splitActivePane(dir: "row" | "col"): void;
  toggleFocusMode(): void;
  toggleSidebar(): void;
}

// Runs a shortcut the root owns; false leaves the key unconsumed.
export function runRootShortcut(intent: ShortcutIntent, ops: RootShortcutOps): boolean {
  const w = ops.workspace();
  const pane = W.activePane(w);
  switch (intent.kind) {
    case "newTerminal":
      ops.newLocalTerminal();
      return true;
    case "reopen":
      ops.reopenTab();
      return true;
    case "closePane":
      if (pane) ops.closePane(pane.paneId);
      return true;
    case "split":
      ops.splitActivePane(intent.dir);
      return true;
    case "focusMode":
      ops.toggleFocusMode();
      return true;
    case "clear":
      if (pane) terminalByPane.get(pane.paneId)?.term.clear();
      return true;
    case "fontUp":
    case "fontDown": {
      const size = ops.settingsDoc().fontSize;
      const base = typeof size === "number" && Number.isFinite(size) ? size : SETTINGS_DEFAULTS.fontSize;
      const next = intent.kind === "fontUp" ? Math.min(base + 1, FONT_SIZE_MAX) : Math.max(base - 1, FONT_SIZE_MIN);
      if (next !== size) ops.applySettings({ ...ops.settingsDoc(), fontSize: next });
      return true;
    }
    case "tab": {
      const tab = w.tabs[intent.index];
      if (tab) ops.update((x) => W.activateTab(x, tab.id));
      return !!tab;
    }
    case "sidebar":
      ops.toggleSidebar();
      return true;
    case "snippets":
      toggleSnippets();
      return true;
    case "editor":
      toggleTool("editor");
      return true;
    default:
      return false;
  }
}

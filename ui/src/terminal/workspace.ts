// The workspace state the root holds: the ordered tabs, the active tab, the
// one pane table of every tab and each pane's generation. The operations are
// pure: each takes a state and returns the next one, so the root applies them
// through one setter and tests run them without a page.
import type { HostRecord } from "../bridge/backend";
import { layoutLeaves, leafNode, removeLeaf, setRatioAt, splitLeaf, type LayoutNode, type SplitDir } from "./layout";

export type PaneKind = "local" | "ssh" | "telnet" | "serial";
export type PaneStatus = "connecting" | "open" | "closed" | "error";

// What a command pane runs instead of a plain shell.
export interface PaneCommand {
  kind: string;
  title?: string;
  argv: string[];
  cwd?: string | null;
  project?: unknown;
}

// The saved host a pane connects to, with the fields only terminals read.
export interface PaneHost extends HostRecord {
  tint?: string | null;
  serialPort?: string | null;
  baud?: number | null;
}

export interface TerminalPane {
  paneId: string;
  sessionId: number | null;
  title: string;
  command?: PaneCommand | null;
  kind: PaneKind;
  host?: PaneHost | null;
  startDirectory?: string | null;
  currentDirectory?: string | null;
  status: PaneStatus;
  error?: string | null;
  deferred?: boolean;
  localTmuxName?: string | null;
}

export interface TabRecord {
  id: string;
  root: LayoutNode;
  activePane: string;
  title?: string;
  focusMode?: boolean;
  fileHost?: HostRecord;
  fileInitialPath?: string;
  fileHostDeferred?: boolean;
  fileHostError?: string;
  panel?: "db" | "remoteDesktop";
}

export interface WorkspaceState {
  tabs: TabRecord[];
  activeTabId: string | null;
  panes: Record<string, TerminalPane>;
  gens: Record<string, number>;
}

export const EMPTY_WORKSPACE: WorkspaceState = { tabs: [], activeTabId: null, panes: {}, gens: {} };

export function newId(): string {
  return crypto.randomUUID();
}

export function isTerminalTab(tab: TabRecord | undefined): tab is TabRecord {
  return !!tab && !tab.panel && !tab.fileHost;
}

// The title a new pane starts with.
export function paneTitleFor(kind: PaneKind, host: PaneHost | null | undefined, command: PaneCommand | null | undefined): string {
  if (command?.title) return command.title;
  if (kind === "local") return "Local";
  return host?.label || host?.serialPort || host?.host || kind;
}

export function activeTab(ws: WorkspaceState): TabRecord | undefined {
  return ws.tabs.find((t) => t.id === ws.activeTabId);
}

// The active pane of the active terminal tab.
export function activePane(ws: WorkspaceState): TerminalPane | undefined {
  const tab = activeTab(ws);
  return isTerminalTab(tab) ? ws.panes[tab.activePane] : undefined;
}

export function tabOfPane(ws: WorkspaceState, paneId: string): TabRecord | undefined {
  return ws.tabs.find((t) => isTerminalTab(t) && layoutLeaves(t.root).includes(paneId));
}

export function openPaneTab(
  ws: WorkspaceState,
  kind: PaneKind,
  host: PaneHost | null,
  startDirectory: string | null,
  command: PaneCommand | null,
  paneId: string = newId(),
): WorkspaceState {
  const pane: TerminalPane = {
    paneId,
    sessionId: null,
    title: paneTitleFor(kind, host, command),
    command,
    kind,
    host,
    startDirectory,
    status: "connecting",
  };
  const tab: TabRecord = { id: newId(), root: leafNode(paneId), activePane: paneId };
  return {
    ...ws,
    tabs: [...ws.tabs, tab],
    activeTabId: tab.id,
    panes: { ...ws.panes, [paneId]: pane },
    gens: { ...ws.gens, [paneId]: 0 },
  };
}

// A copy of `paneId` beside it in its tab, which becomes the active pane.
export function splitPane(ws: WorkspaceState, paneId: string, dir: SplitDir, newPaneId: string = newId()): WorkspaceState {
  const tab = tabOfPane(ws, paneId);
  const source = ws.panes[paneId];
  if (!tab || !source) return ws;
  const title = source.command?.title || (source.kind === "local" ? "Local" : source.host?.label || source.host?.host || "ssh");
  const pane: TerminalPane = {
    paneId: newPaneId,
    sessionId: null,
    title,
    command: source.command,
    kind: source.kind,
    host: source.host,
    startDirectory: source.currentDirectory || source.startDirectory || null,
    status: source.deferred ? source.status : "connecting",
    error: source.deferred ? source.error : null,
    deferred: !!source.deferred,
  };
  return {
    ...ws,
    tabs: ws.tabs.map((t) => (t === tab ? { ...t, root: splitLeaf(t.root, paneId, dir, newPaneId), activePane: newPaneId } : t)),
    panes: { ...ws.panes, [newPaneId]: pane },
    gens: { ...ws.gens, [newPaneId]: 0 },
  };
}

// The tab that becomes active when the tab at `index` goes: the one before
// it, the first when it was the first, none when no tab is left.
function activeAfterRemoval(tabs: TabRecord[], index: number, removedWasActive: boolean, activeTabId: string | null) {
  if (!removedWasActive) return activeTabId;
  if (tabs.length === 0) return null;
  return tabs[Math.max(0, index - 1)].id;
}

function withoutPanes(ws: WorkspaceState, ids: string[]) {
  const panes = { ...ws.panes };
  const gens = { ...ws.gens };
  for (const id of ids) {
    delete panes[id];
    delete gens[id];
  }
  return { panes, gens };
}

export function removePane(ws: WorkspaceState, paneId: string): WorkspaceState {
  const tab = tabOfPane(ws, paneId);
  const { panes, gens } = withoutPanes(ws, [paneId]);
  if (!tab) return { ...ws, panes, gens };
  const root = removeLeaf(tab.root, paneId);
  if (!root) {
    const index = ws.tabs.indexOf(tab);
    const tabs = ws.tabs.filter((t) => t !== tab);
    return { tabs, panes, gens, activeTabId: activeAfterRemoval(tabs, index, ws.activeTabId === tab.id, ws.activeTabId) };
  }
  const leaves = layoutLeaves(root);
  const next: TabRecord = {
    ...tab,
    root,
    activePane: leaves.includes(tab.activePane) ? tab.activePane : leaves[0],
    focusMode: tab.focusMode && leaves.length >= 2 ? true : undefined,
  };
  if (next.focusMode === undefined) delete next.focusMode;
  return { ...ws, tabs: ws.tabs.map((t) => (t === tab ? next : t)), panes, gens };
}

export function closeTabNow(ws: WorkspaceState, tabId: string): WorkspaceState {
  const index = ws.tabs.findIndex((t) => t.id === tabId);
  if (index < 0) return ws;
  const tab = ws.tabs[index];
  const { panes, gens } = withoutPanes(ws, isTerminalTab(tab) ? layoutLeaves(tab.root) : []);
  const tabs = ws.tabs.filter((t) => t !== tab);
  return { tabs, panes, gens, activeTabId: activeAfterRemoval(tabs, index, ws.activeTabId === tabId, ws.activeTabId) };
}

export function activatePane(ws: WorkspaceState, paneId: string): WorkspaceState {
  const tab = tabOfPane(ws, paneId);
  if (!tab || tab.activePane === paneId) return ws;
  return { ...ws, tabs: ws.tabs.map((t) => (t === tab ? { ...t, activePane: paneId } : t)) };
}

export function activateTab(ws: WorkspaceState, tabId: string): WorkspaceState {
  return ws.tabs.some((t) => t.id === tabId) && ws.activeTabId !== tabId ? { ...ws, activeTabId: tabId } : ws;
}

export function renameTab(ws: WorkspaceState, tabId: string, text: string): WorkspaceState {
  const trimmed = text.trim();
  return {
    ...ws,
    tabs: ws.tabs.map((t) => {
      if (t.id !== tabId) return t;
      const { title: _old, ...rest } = t;
      return trimmed ? { ...rest, title: trimmed } : rest;
    }),
  };
}

// The terminal's own title renames only local panes, and never to blanks.
export function setPaneTitle(ws: WorkspaceState, paneId: string, title: string): WorkspaceState {
  const pane = ws.panes[paneId];
  if (!pane || pane.kind !== "local" || !title.trim() || pane.title === title) return ws;
  return { ...ws, panes: { ...ws.panes, [paneId]: { ...pane, title } } };
}

// Whether the active tab can show one pane alone: a terminal tab of two or more panes.
export function canFocusMode(ws: WorkspaceState, closing: ReadonlySet<string> = new Set()): boolean {
  const tab = activeTab(ws);
  return isTerminalTab(tab) && !closing.has(tab.id) && layoutLeaves(tab.root).length >= 2;
}

export function toggleFocusMode(ws: WorkspaceState): WorkspaceState {
  const tab = activeTab(ws);
  if (!tab) return ws;
  return { ...ws, tabs: ws.tabs.map((t) => (t === tab ? { ...t, focusMode: !t.focusMode } : t)) };
}

export function focusPaneOnly(ws: WorkspaceState, paneId: string): WorkspaceState {
  const tab = activeTab(ws);
  if (!isTerminalTab(tab)) return ws;
  const leaves = layoutLeaves(tab.root);
  if (!leaves.includes(paneId)) return ws;
  return { ...ws, tabs: ws.tabs.map((t) => (t === tab ? { ...t, activePane: paneId, focusMode: leaves.length >= 2 } : t)) };
}

export function setTabRoot(ws: WorkspaceState, tabId: string, root: LayoutNode): WorkspaceState {
  return { ...ws, tabs: ws.tabs.map((t) => (t.id === tabId ? { ...t, root } : t)) };
}

export function patchPane(ws: WorkspaceState, paneId: string, patch: Partial<TerminalPane>): WorkspaceState {
  const pane = ws.panes[paneId];
  if (!pane) return ws;
  return { ...ws, panes: { ...ws.panes, [paneId]: { ...pane, ...patch } } };
}

// A pane set to connect anew: its view sees the raised generation, drops its
// widget and session and starts again. `fresh` also forgets the folders.
export function restartPane(ws: WorkspaceState, paneId: string, host: PaneHost | null | undefined, fresh: boolean): WorkspaceState {
  const pane = ws.panes[paneId];
  if (!pane) return ws;
  const next: TerminalPane = {
    ...pane,
    host: host ?? pane.host,
    deferred: false,
    sessionId: null,
    status: "connecting",
    error: null,
    startDirectory: fresh ? null : pane.currentDirectory || pane.startDirectory || null,
    currentDirectory: fresh ? null : pane.currentDirectory,
  };
  return { ...ws, panes: { ...ws.panes, [paneId]: next }, gens: { ...ws.gens, [paneId]: (ws.gens[paneId] ?? 0) + 1 } };
}

export function setRatio(ws: WorkspaceState, tabId: string, path: string, ratio: number): WorkspaceState {
  const tab = ws.tabs.find((t) => t.id === tabId);
  if (!tab) return ws;
  const root = setRatioAt(tab.root, path, ratio);
  return root === tab.root ? ws : setTabRoot(ws, tabId, root);
}

export const PANEL_TITLES: Record<NonNullable<TabRecord["panel"]>, string> = { db: "Database", remoteDesktop: "Remote Desktop" };

// The one tab of that panel: the existing one is focused, else a new one
// opens. Its layout names a pane that does not exist, so nothing of it is
// kept in the restore snapshot.
export function openPanelTab(ws: WorkspaceState, panel: NonNullable<TabRecord["panel"]>): WorkspaceState {
  const open = ws.tabs.find((t) => t.panel === panel);
  if (open) return activateTab(ws, open.id);
  const placeholder = newId();
  const tab: TabRecord = { id: newId(), root: leafNode(placeholder), activePane: placeholder, title: PANEL_TITLES[panel], panel };
  return { ...ws, tabs: [...ws.tabs, tab], activeTabId: tab.id };
}

// A new file-manager tab for a resolved host, shown at once. Like a tool's
// tab, its layout names a pane that does not exist.
export function openFileTab(ws: WorkspaceState, host: HostRecord, initialPath?: string | null): WorkspaceState {
  const placeholder = newId();
  const tab: TabRecord = { id: newId(), root: leafNode(placeholder), activePane: placeholder, title: `Files — ${host.label || host.host}`, fileHost: host };
  if (initialPath) tab.fileInitialPath = initialPath;
  return { ...ws, tabs: [...ws.tabs, tab], activeTabId: tab.id };
}

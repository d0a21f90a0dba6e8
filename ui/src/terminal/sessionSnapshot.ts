// The restore snapshot of the terminal layout, which the core keeps: its
// validation, its capture from the live tabs and its conversion back into
// tabs against the saved hosts. The same one-tab form backs the memory of
// closed tabs. Pure functions: the root decides when to read and write.
import type { HostRecord } from "../bridge/backend";
import { layoutLeaves, type LayoutNode } from "./layout";
import { isTerminalTab, type PaneHost, type TabRecord, type TerminalPane } from "./workspace";
import {
  hasControl,
  isNonBlank,
  isObject,
  localTmuxNameOf,
  MAX_LAYOUT_DEPTH,
  MAX_WORKSPACE_PANES,
  MAX_WORKSPACE_TABS,
  validateWorkspace,
  workspaceToTabs,
  type WorkspacePane,
  type WorkspaceTab,
} from "./workspaces";

export const SNAPSHOT_KEY = "pelko.session.v1";
export const LEGACY_SNAPSHOT_KEY = "pelko.session";
export const MAX_SNAPSHOT_CHARS = 2_000_000;
export const MAX_FILE_TABS = 100;
export const MAX_LEGACY_HOSTS = 100;
// Layout nodes one snapshot may hold, all tabs together.
export const MAX_SNAPSHOT_NODES = 1024;
const MAX_ID_CHARS = 256;
const MAX_TITLE_CHARS = 256;
const MAX_DIRECTORY_CHARS = 4096;

export interface SnapshotFileTab {
  hostId: string;
  title?: string;
}

export interface SessionSnapshot {
  version: 1;
  tabs: WorkspaceTab[];
  panes: WorkspacePane[];
  activeTabIndex: number;
  fileTabs?: SnapshotFileTab[];
}

export const EMPTY_SNAPSHOT: SessionSnapshot = { version: 1, tabs: [], panes: [], activeTabIndex: -1 };

const isId = (v: unknown): v is string => isNonBlank(v) && v.length <= MAX_ID_CHARS && !hasControl(v);
const isTitle = (v: unknown): v is string => typeof v === "string" && v.length <= MAX_TITLE_CHARS && !hasControl(v);
export const isDirectory = (v: unknown): v is string =>
  typeof v === "string" && v.length <= MAX_DIRECTORY_CHARS && !hasControl(v);

// A cleaned snapshot, or null for anything that is not one.
export function parseSessionSnapshot(value: unknown): SessionSnapshot | null {
  if (!isObject(value) || value.version !== 1) return null;
  const { tabs, panes, activeTabIndex, fileTabs } = value;
  if (!Array.isArray(tabs) || tabs.length > MAX_WORKSPACE_TABS) return null;
  if (!Array.isArray(panes) || panes.length > MAX_WORKSPACE_PANES) return null;
  let files: SnapshotFileTab[] | undefined;
  if (fileTabs !== undefined) {
    if (!Array.isArray(fileTabs) || fileTabs.length > MAX_FILE_TABS) return null;
    for (const f of fileTabs) if (!isObject(f) || !isId(f.hostId) || !(f.title === undefined || isTitle(f.title))) return null;
    if (fileTabs.length > 0)
      files = fileTabs.map((f) => (f.title === undefined ? { hostId: f.hostId } : { hostId: f.hostId, title: f.title }));
  }
  const withFiles = (s: SessionSnapshot): SessionSnapshot => (files ? { ...s, fileTabs: files } : s);
  if (tabs.length === 0) return panes.length === 0 && activeTabIndex === -1 ? withFiles({ ...EMPTY_SNAPSHOT }) : null;
  for (const p of panes) {
    if (!isObject(p) || !isId(p.paneId)) return null;
    if (p.kind === "ssh" && !isId(p.hostId)) return null;
    if (p.directory !== undefined && !isDirectory(p.directory)) return null;
  }
  for (const t of tabs) if (!isObject(t) || !isId(t.activePane) || !(t.title === undefined || isTitle(t.title))) return null;
  const checked = validateWorkspace({ id: "session", name: "Session", panes, tabs, activeTabIndex });
  if (!checked.ok) return null;
  const { panes: cleanPanes, tabs: cleanTabs } = checked.value;
  return withFiles({ version: 1, tabs: cleanTabs, panes: cleanPanes, activeTabIndex: checked.value.activeTabIndex });
}

class Overflow extends Error {}

// The tabs with only the leaves `keep` accepts; null when a layout is too
// deep or all of them together exceed the node budget.
function pruneTabs(
  tabs: WorkspaceTab[],
  activeIndex: number,
  keep: (paneId: string) => boolean,
): { tabs: WorkspaceTab[]; activeTabIndex: number } | null {
  let budget = MAX_SNAPSHOT_NODES;
  const prune = (node: LayoutNode, level: number): LayoutNode | null => {
    if (level > MAX_LAYOUT_DEPTH || --budget < 0) throw new Overflow();
    if (node.kind === "leaf") return keep(node.paneId) ? { kind: "leaf", paneId: node.paneId } : null;
    const a = prune(node.a, level + 1);
    const b = prune(node.b, level + 1);
    if (a && b) return { kind: "split", dir: node.dir, a, b, ratio: node.ratio };
    return a ?? b;
  };
  const out: WorkspaceTab[] = [];
  let active = -1;
  try {
    tabs.forEach((tab, i) => {
      const root = prune(tab.root, 0);
      if (!root) return;
      const leaves = layoutLeaves(root);
      const kept: WorkspaceTab = { root, activePane: leaves.includes(tab.activePane) ? tab.activePane : leaves[0] };
      if (tab.title) kept.title = tab.title;
      if (i === activeIndex) active = out.length;
      out.push(kept);
    });
  } catch (e) {
    if (e instanceof Overflow) return null;
    throw e;
  }
  return { tabs: out, activeTabIndex: active >= 0 ? active : out.length > 0 ? 0 : -1 };
}

function usedPanes(panes: WorkspacePane[], tabs: WorkspaceTab[]): WorkspacePane[] {
  const used = new Set(tabs.flatMap((t) => layoutLeaves(t.root)));
  return panes.filter((p) => used.has(p.paneId));
}

const savedIds = (hosts: HostRecord[]) => new Set(hosts.map((h) => h.id).filter(isNonBlank));

// The snapshot of the live tabs, or null when it cannot be made.
export function captureSession(
  tabs: TabRecord[],
  panes: Record<string, TerminalPane>,
  activeTabId: string | null,
  hosts: HostRecord[],
): SessionSnapshot | null {
  if (tabs.length > MAX_WORKSPACE_TABS) return null;
  const saved = savedIds(hosts);
  const kept: WorkspacePane[] = [];
  for (const pane of Object.values(panes)) {
    if (pane.command || (pane.kind !== "local" && pane.kind !== "ssh")) continue;
    if (pane.kind === "ssh" && !(pane.host?.id && saved.has(pane.host.id))) continue;
    const item: WorkspacePane = { paneId: pane.paneId, kind: pane.kind };
    if (pane.kind === "ssh") item.hostId = pane.host!.id as string;
    const directory = [pane.currentDirectory, pane.startDirectory].find((d) => d && isDirectory(d));
    if (directory) item.directory = directory;
    if (pane.kind === "local") item.localTmuxName = localTmuxNameOf(pane);
    kept.push(item);
  }
  const terminals = tabs.filter(isTerminalTab);
  const live = terminals.map((t) => ({ root: t.root, activePane: t.activePane, ...(t.title ? { title: t.title } : {}) }));
  const keep = new Set(kept.map((p) => p.paneId));
  const pruned = pruneTabs(live, terminals.findIndex((t) => t.id === activeTabId), (id) => keep.has(id));
  if (!pruned) return null;
  const fileTabs = tabs
    .filter((t) => t.fileHost?.id && saved.has(t.fileHost.id))
    .slice(0, MAX_FILE_TABS)
    .map((t): SnapshotFileTab => (t.title ? { hostId: t.fileHost!.id as string, title: t.title } : { hostId: t.fileHost!.id as string }));
  const snapshot: SessionSnapshot = { version: 1, tabs: pruned.tabs, panes: usedPanes(kept, pruned.tabs), activeTabIndex: pruned.activeTabIndex };
  if (fileTabs.length > 0) snapshot.fileTabs = fileTabs;
  return parseSessionSnapshot(snapshot);
}

export interface RestoredSession {
  panes: TerminalPane[];
  tabs: TabRecord[];
  activeTabId: string | null;
  fileTabs: { host: PaneHost; title?: string }[];
}

// New tabs for what of the snapshot still has its hosts; null when the
// snapshot is invalid.
export function restoreSession(value: unknown, hosts: PaneHost[]): RestoredSession | null {
  const snapshot = parseSessionSnapshot(value);
  if (!snapshot) return null;
  const byId = new Map(hosts.filter((h) => isNonBlank(h.id)).map((h) => [h.id as string, h]));
  const fileTabs = (snapshot.fileTabs ?? [])
    .filter((f) => byId.has(f.hostId))
    .map((f) => (f.title === undefined ? { host: byId.get(f.hostId)! } : { host: byId.get(f.hostId)!, title: f.title }));
  const alive = new Set(snapshot.panes.filter((p) => p.kind === "local" || byId.has(p.hostId!)).map((p) => p.paneId));
  const pruned = pruneTabs(snapshot.tabs, snapshot.activeTabIndex, (id) => alive.has(id));
  if (!pruned || pruned.tabs.length === 0) return { panes: [], tabs: [], activeTabId: null, fileTabs };
  const opened = workspaceToTabs(
    { id: "session", name: "Session", panes: usedPanes(snapshot.panes, pruned.tabs), tabs: pruned.tabs, activeTabIndex: pruned.activeTabIndex },
    hosts,
  );
  if (!opened.ok) return null;
  return { ...opened.value, fileTabs };
}

// The older stored form, a list of saved-host ids: one SSH tab per id that
// names a saved host, the first one active.
export function legacySnapshot(ids: unknown[], hosts: HostRecord[]): SessionSnapshot | null {
  const panes: WorkspacePane[] = [];
  const tabs: WorkspaceTab[] = [];
  for (const id of ids.slice(0, MAX_LEGACY_HOSTS)) {
    if (!isId(id) || !hosts.some((h) => h.id === id)) continue;
    const paneId = `legacy-${panes.length}`;
    panes.push({ paneId, kind: "ssh", hostId: id });
    tabs.push({ root: { kind: "leaf", paneId }, activePane: paneId });
  }
  return parseSessionSnapshot({ version: 1, tabs, panes, activeTabIndex: tabs.length > 0 ? 0 : -1 });
}

// A stored text parsed: undefined when absent, too long or not JSON.
export function parseStoredText(text: string | null): unknown {
  if (text === null || text.length > MAX_SNAPSHOT_CHARS) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// The layout an older version kept in the page's local storage, parsed.
export function readStoredSnapshot(get: (key: string) => string | null): unknown {
  return parseStoredText(get(SNAPSHOT_KEY) ?? get(LEGACY_SNAPSHOT_KEY));
}

// The stored layout, parsed: the core's text, or while the core holds none
// (the first start after an update) the older copy in the page's local
// storage, which the first save moves to the core. A text the core cannot
// read counts as none.
export async function loadStoredSnapshot(
  load: () => Promise<string | null>,
  get: (key: string) => string | null,
): Promise<unknown> {
  let text: string | null;
  try {
    text = await load();
  } catch {
    return undefined;
  }
  return typeof text === "string" ? parseStoredText(text) : readStoredSnapshot(get);
}

// What is restored from the stored value: the snapshot itself, or one made
// from the older list of host ids.
export function storedSnapshot(value: unknown, hosts: HostRecord[]): unknown {
  if (value === undefined) return null;
  if (!parseSessionSnapshot(value) && Array.isArray(value)) return legacySnapshot(value, hosts);
  return value;
}

// Saved workspaces: named arrangements of terminal tabs kept in the
// workspaces document. One validator checks every list that is loaded or
// saved (and, through `validateWorkspace`, the session snapshot too); capture
// builds a workspace from the live tabs, and conversion turns one back into
// new pane records and tabs for opening.
import type { HostRecord } from "../bridge/backend";
import { layoutLeaves, type LayoutNode } from "./layout";
import { tmuxNameFor } from "./paneFocus";
import { isTerminalTab, newId, type PaneHost, type TabRecord, type TerminalPane, type WorkspaceState } from "./workspace";

export const MAX_WORKSPACES = 100;
export const MAX_WORKSPACE_PANES = 200;
export const MAX_WORKSPACE_TABS = 100;
export const MAX_WORKSPACE_NAME_CHARS = 80;
export const MAX_LAYOUT_DEPTH = 32;

export interface WorkspacePane {
  paneId: string;
  kind: "local" | "ssh";
  hostId?: string;
  directory?: string;
  localTmuxName?: string;
}

export interface WorkspaceTab {
  root: LayoutNode;
  activePane: string;
  title?: string;
}

export interface Workspace {
  id: string;
  name: string;
  panes: WorkspacePane[];
  tabs: WorkspaceTab[];
  activeTabIndex: number;
}

export type Result<T> = { ok: true; value: T } | { ok: false; error: string };

const INVALID_FILE = "Invalid workspace file.";
const NOT_UNIQUE = "Workspace names must be unique.";
const INVALID_PANE = "Invalid workspace pane.";
const INVALID_TAB = "Invalid workspace tab.";
const INVALID_ACTIVE = "Invalid active workspace pane.";
const UNUSED_PANES = "Workspace contains unused panes.";
const INVALID_LAYOUT = "Invalid workspace split layout.";
const DUPLICATE_PANE = "Invalid or duplicate workspace pane.";
export const MISSING_HOST = "A saved host is missing. Edit this workspace to choose a replacement.";

const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
const TMUX_NAME = /^pelko_local_[A-Za-z0-9_-]{1,64}$/;

class Refused extends Error {}
const refuse = (text: string): never => {
  throw new Refused(text);
};

export const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
export const isNonBlank = (v: unknown): v is string => typeof v === "string" && v.trim() !== "";
export const hasControl = (text: string) => CONTROL.test(text);
const isAbsent = (v: unknown) => v === undefined || v === null;

function checkLayout(node: unknown, level: number, known: ReadonlySet<string>, used: Set<string>): LayoutNode {
  if (!isObject(node) || level > MAX_LAYOUT_DEPTH) return refuse(INVALID_LAYOUT);
  if (node.kind === "leaf") {
    const paneId = node.paneId;
    if (!isNonBlank(paneId) || !known.has(paneId) || used.has(paneId)) return refuse(DUPLICATE_PANE);
    used.add(paneId);
    return { kind: "leaf", paneId };
  }
  const { dir, ratio } = node;
  if (node.kind !== "split" || (dir !== "row" && dir !== "col")) return refuse(INVALID_LAYOUT);
  if (typeof ratio !== "number" || !Number.isFinite(ratio) || ratio <= 0 || ratio >= 1) return refuse(INVALID_LAYOUT);
  const a = checkLayout(node.a, level + 1, known, used);
  const b = checkLayout(node.b, level + 1, known, used);
  return { kind: "split", dir, a, b, ratio };
}

function checkPane(item: unknown, seen: Set<string>): WorkspacePane {
  if (!isObject(item) || !isNonBlank(item.paneId) || seen.has(item.paneId)) return refuse(INVALID_PANE);
  const { paneId, kind, hostId, directory, localTmuxName } = item;
  if (kind !== "local" && kind !== "ssh") return refuse(INVALID_PANE);
  if (kind === "ssh" && !isNonBlank(hostId)) return refuse(INVALID_PANE);
  if (!isAbsent(directory) && (typeof directory !== "string" || hasControl(directory))) return refuse(INVALID_PANE);
  seen.add(paneId);
  const pane: WorkspacePane = { paneId, kind };
  if (kind === "ssh") pane.hostId = hostId as string;
  if (typeof directory === "string" && directory !== "") pane.directory = directory;
  if (kind === "local" && typeof localTmuxName === "string" && TMUX_NAME.test(localTmuxName)) pane.localTmuxName = localTmuxName;
  return pane;
}

function checkItem(item: unknown, ids: Set<string>, names: Set<string>): Workspace {
  if (!isObject(item)) return refuse(INVALID_FILE);
  const { id, name, panes, tabs, activeTabIndex } = item;
  if (!isNonBlank(id) || !isNonBlank(name) || name.trim().length > MAX_WORKSPACE_NAME_CHARS) return refuse(INVALID_FILE);
  if (!Array.isArray(panes) || panes.length === 0 || panes.length > MAX_WORKSPACE_PANES) return refuse(INVALID_FILE);
  if (!Array.isArray(tabs) || tabs.length === 0 || tabs.length > MAX_WORKSPACE_TABS) return refuse(INVALID_FILE);
  if (typeof activeTabIndex !== "number" || !Number.isInteger(activeTabIndex) || activeTabIndex < 0 || activeTabIndex >= tabs.length)
    return refuse(INVALID_FILE);
  const trimmed = name.trim();
  const folded = trimmed.toLowerCase();
  if (ids.has(id) || names.has(folded)) return refuse(NOT_UNIQUE);
  ids.add(id);
  names.add(folded);

  const seen = new Set<string>();
  const cleanPanes = panes.map((p) => checkPane(p, seen));
  const used = new Set<string>();
  const cleanTabs = tabs.map((t): WorkspaceTab => {
    if (!isObject(t) || !isNonBlank(t.activePane) || !(isAbsent(t.title) || typeof t.title === "string")) return refuse(INVALID_TAB);
    const root = checkLayout(t.root, 0, seen, used);
    if (!layoutLeaves(root).includes(t.activePane)) return refuse(INVALID_ACTIVE);
    const tab: WorkspaceTab = { root, activePane: t.activePane };
    if (typeof t.title === "string" && t.title !== "") tab.title = t.title;
    return tab;
  });
  if (used.size !== cleanPanes.length) return refuse(UNUSED_PANES);
  return { id, name: trimmed, panes: cleanPanes, tabs: cleanTabs, activeTabIndex };
}

function attempt<T>(body: () => T): Result<T> {
  try {
    return { ok: true, value: body() };
  } catch (e) {
    if (e instanceof Refused) return { ok: false, error: e.message };
    throw e;
  }
}

// The cleaned list (only the known keys, names trimmed), or the first refusal.
export function validateWorkspaces(list: unknown): Result<Workspace[]> {
  return attempt(() => {
    if (!Array.isArray(list) || list.length > MAX_WORKSPACES) return refuse(INVALID_FILE);
    const ids = new Set<string>();
    const names = new Set<string>();
    return list.map((item) => checkItem(item, ids, names));
  });
}

export function validateWorkspace(item: unknown): Result<Workspace> {
  return attempt(() => checkItem(item, new Set(), new Set()));
}

export const hostTitle = (h: HostRecord) => h.label || h.host;

// A workspace of the terminal tabs on screen. Only saved hosts can be part of
// one: a pane's host is found again by its id when the workspace opens.
export function captureWorkspace(
  name: string,
  tabs: TabRecord[],
  panes: Record<string, TerminalPane>,
  activeTabId: string | null,
  hosts: HostRecord[],
): Result<Workspace> {
  const terminals = tabs.filter(isTerminalTab);
  if (terminals.length === 0) return { ok: false, error: "Open a terminal before saving a workspace." };
  const saved = new Set(hosts.map((h) => h.id).filter(isNonBlank));
  const out: WorkspacePane[] = [];
  for (const tab of terminals) {
    for (const paneId of layoutLeaves(tab.root)) {
      const pane = panes[paneId];
      if (!pane) return { ok: false, error: "A terminal was closed. Save the workspace again." };
      if (pane.kind === "ssh" && !(pane.host?.id && saved.has(pane.host.id)))
        return { ok: false, error: "Save quick-connect hosts to your host list before saving this workspace." };
      if (pane.command) return { ok: false, error: "Container shell and log panes cannot be saved in a workspace." };
      if (pane.kind !== "local" && pane.kind !== "ssh")
        return { ok: false, error: "Telnet and serial panes can't be saved in a workspace." };
      const item: WorkspacePane = { paneId, kind: pane.kind };
      if (pane.kind === "ssh") item.hostId = pane.host!.id as string;
      if (pane.startDirectory) item.directory = pane.startDirectory;
      out.push(item);
    }
  }
  const index = terminals.findIndex((t) => t.id === activeTabId);
  const draft = {
    id: newId(),
    name,
    panes: out,
    tabs: terminals.map((t) => ({ root: t.root, activePane: t.activePane, title: t.title })),
    activeTabIndex: Math.max(0, index),
  };
  const checked = validateWorkspaces([draft]);
  return checked.ok ? { ok: true, value: checked.value[0] } : checked;
}

export interface OpenedTabs {
  panes: TerminalPane[];
  tabs: TabRecord[];
  activeTabId: string;
}

// New pane records and tabs (all with fresh ids) for a workspace whose
// hosts are all among `hosts`.
export function workspaceToTabs(workspace: unknown, hosts: PaneHost[]): Result<OpenedTabs> {
  const checked = validateWorkspace(workspace);
  if (!checked.ok) return checked;
  const ws = checked.value;
  const byId = new Map(hosts.filter((h) => isNonBlank(h.id)).map((h) => [h.id as string, h]));
  if (ws.panes.some((p) => p.kind === "ssh" && !byId.has(p.hostId!))) return { ok: false, error: MISSING_HOST };
  const ids = new Map(ws.panes.map((p) => [p.paneId, newId()]));
  const panes = ws.panes.map((p): TerminalPane => {
    const host = p.kind === "ssh" ? byId.get(p.hostId!)! : null;
    const pane: TerminalPane = {
      paneId: ids.get(p.paneId)!,
      sessionId: null,
      title: host ? hostTitle(host) : "Local",
      kind: p.kind,
      host,
      startDirectory: p.directory ?? null,
      status: "connecting",
    };
    if (p.localTmuxName) pane.localTmuxName = p.localTmuxName;
    return pane;
  });
  const remap = (n: LayoutNode): LayoutNode =>
    n.kind === "leaf" ? { kind: "leaf", paneId: ids.get(n.paneId)! } : { ...n, a: remap(n.a), b: remap(n.b) };
  const tabs = ws.tabs.map((t): TabRecord => {
    const tab: TabRecord = { id: newId(), root: remap(t.root), activePane: ids.get(t.activePane)! };
    if (t.title) tab.title = t.title;
    return tab;
  });
  return { ok: true, value: { panes, tabs, activeTabId: tabs[ws.activeTabIndex].id } };
}

// The opened tabs after the existing ones, their active tab activated.
export function addOpenedTabs(ws: WorkspaceState, opened: Omit<OpenedTabs, "activeTabId"> & { activeTabId: string | null }): WorkspaceState {
  const panes = { ...ws.panes };
  const gens = { ...ws.gens };
  for (const p of opened.panes) {
    panes[p.paneId] = p;
    gens[p.paneId] = 0;
  }
  return { tabs: [...ws.tabs, ...opened.tabs], activeTabId: opened.activeTabId ?? ws.activeTabId, panes, gens };
}

// The tmux name a local pane is kept under in a snapshot.
export const localTmuxNameOf = (pane: TerminalPane) =>
  pane.localTmuxName && TMUX_NAME.test(pane.localTmuxName) ? pane.localTmuxName : tmuxNameFor(pane.paneId);

// ---- what the workspaces dialog shows of a saved workspace ----------------

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"}`;

export const missingHost = (ws: Workspace, hosts: readonly HostRecord[]) =>
  ws.panes.some((p) => p.kind === "ssh" && !hosts.some((h) => h.id === p.hostId));

// "2 tabs, 3 panes", with " - missing host" when a pane's host is gone.
export const workspaceSummary = (ws: Workspace, hosts: readonly HostRecord[]) =>
  `${plural(ws.tabs.length, "tab")}, ${plural(ws.panes.length, "pane")}${missingHost(ws, hosts) ? " - missing host" : ""}`;

// The address part of a host choice: user@host:port, an IPv6 host in brackets.
export function hostAddress(h: HostRecord): string {
  const bare = h.host.includes(":") && !h.host.startsWith("[") ? `[${h.host}]` : h.host;
  return `${h.username ? `${h.username}@` : ""}${bare}:${h.port}`;
}

export const hostChoiceLabel = (h: HostRecord) => (h.label ? `${h.label} (${hostAddress(h)})` : hostAddress(h));

export function workspacePaneLabel(pane: WorkspacePane, hosts: readonly HostRecord[]): string {
  if (pane.kind === "local") return "Local shell";
  const host = hosts.find((h) => h.id === pane.hostId);
  return host ? hostTitle(host) : "Missing host";
}

// The list with one item replaced in place (same position), checked whole.
export function replaceWorkspace(list: readonly Workspace[], item: Workspace): Result<Workspace[]> {
  return validateWorkspaces(list.map((w) => (w.id === item.id ? item : w)));
}

// The root's records of tabs and panes, and the titles derived from them.
export type LayoutNode = { type: "leaf"; paneId: string } | { type: "split"; children: LayoutNode[]; [k: string]: unknown };

export interface TabRecord {
  id: string;
  root: LayoutNode;
  activePane: string;
  title?: string;
  focusMode?: boolean;
  fileHost?: unknown;
  panel?: "db" | "remoteDesktop";
}

export interface PaneRecord {
  paneId: string;
  sessionId: number | null;
  title: string;
  kind: "local" | "ssh" | "telnet" | "serial";
  host?: { label?: string; host: string; username?: string; port?: number; id?: string } | null;
  status: "connecting" | "open" | "closed" | "error";
  error?: string;
  startDirectory?: string;
  currentDirectory?: string;
}

export function paneIds(node: LayoutNode): string[] {
  return node.type === "leaf" ? [node.paneId] : node.children.flatMap(paneIds);
}

// A tab's own title, else its active pane's title, else nothing.
export function tabTitle(tab: TabRecord, panes: Record<string, PaneRecord>): string | undefined {
  return tab.title || panes[tab.activePane]?.title || undefined;
}

export function windowTitle(tabs: TabRecord[], activeTabId: string | null, panes: Record<string, PaneRecord>): string {
  const tab = tabs.find((t) => t.id === activeTabId);
  const title = tab && tabTitle(tab, panes);
  return title ? `pelko — ${title}` : "pelko";
}

export function newId(): string {
  return crypto.randomUUID();
}

// Titles derived from the workspace's tabs and panes.
import type { TabRecord, TerminalPane } from "../terminal/workspace";

export type { LayoutNode } from "../terminal/layout";
export type { TabRecord, TerminalPane as PaneRecord } from "../terminal/workspace";

// A tab's own title, else its active pane's title, else nothing.
export function tabTitle(tab: TabRecord, panes: Record<string, TerminalPane>): string | undefined {
  return tab.title || panes[tab.activePane]?.title || undefined;
}

export function windowTitle(tabs: TabRecord[], activeTabId: string | null, panes: Record<string, TerminalPane>): string {
  const tab = tabs.find((t) => t.id === activeTabId);
  const title = tab && tabTitle(tab, panes);
  return title ? `pelko — ${title}` : "pelko";
}

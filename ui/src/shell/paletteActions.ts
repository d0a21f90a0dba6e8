// The palette's action list, in the order that breaks ranking ties. Only
// actions this build can perform are listed: a feature that lands adds its
// operation to `PaletteOps` and its row here, at its place in the order.
import type { HostRecord } from "../bridge/backend";
import { THEMES } from "../settings/themes";
import { layoutLeaves } from "../terminal/layout";
import * as W from "../terminal/workspace";
import type { WorkspaceState } from "../terminal/workspace";
import type { PaletteItem } from "./ranking";
import { openTool, toggleTool } from "./toolOpeners";
import { TOOL_REGISTRY, toolPaletteActions } from "./toolRegistry";

export interface PalettePane {
  paneId: string;
  title: string;
  // "Local" for a local pane, else the host's label or name.
  where: string;
}

export interface PaletteContext {
  mod: string;
  mac: boolean;
  hosts: readonly HostRecord[];
  // Panes of the active terminal tab, in layout order; null when the active
  // tab is not a terminal tab.
  panes: readonly PalettePane[] | null;
  focusMode: boolean;
  canReopen: boolean;
  // The active pane when it is an open SSH pane on a saved host: its host
  // and current folder (else the one it started in), if known.
  filesHere?: { host: HostRecord; directory: string | null } | null;
  // The active project's name, for rows that act on it.
  projectName?: string | null;
}

export interface PaletteOps {
  connectHost(host: HostRecord): void;
  newLocalTerminal(): void;
  toggleFocusMode(): void;
  focusPane(paneId: string): void;
  reopenClosedTab(): void;
  openTools(): void;
  splitActivePane(dir: "row" | "col"): void;
  exportConfig(): void;
  importConfig(): void;
  openSettings(): void;
  openGlobalSearch(): void;
  openShortcuts(): void;
  openAbout(): void;
  setTheme(name: string): void;
  // Host views, where this build has them.
  filterHostsByTag?(tag: string): void;
  newHost?(preset: "ssh" | "telnet" | "serial"): void;
  // Opens a Files tab on a host at a folder (its start folder when null).
  openFiles?(host: HostRecord, directory: string | null): void;
  // Opens the tunnels view of a saved host.
  openTunnels?(host: HostRecord): void;
  toggleSidebar?(): void;
  // Arms the active pane of the active terminal tab for one completion notice.
  armCompletionNotice(): void;
}

const action = (id: string, label: string, run: () => void, extra: Partial<PaletteItem> = {}): PaletteItem => ({
  id, label, group: "Action", action: run, ...extra,
});

// A registered tool's own rows: none when this build does not have it.
const toolRows = (id: string, mod: string, projectName?: string | null): PaletteItem[] =>
  toolPaletteActions(id)
    .filter((a) => !a.withProject || !!projectName)
    .map((a) =>
      action(a.id, a.withProject ? `${a.label} — ${projectName}` : a.label, a.run ?? (() => (a.mode === "toggle" ? toggleTool(id) : openTool(id))), {
        ...(a.hint ? { hint: a.hint(mod) } : {}),
        ...(a.keywords ? { keywords: a.keywords } : {}),
      }),
    );

// The tools whose rows have their own place in the list above.
const PLACED_TOOLS = new Set(["workspaces", "triggers", "replay", "snippets", "runMany", "history"]);

export function themeLabel(name: string): string {
  return `Theme: ${name.replace(/\bPelko\b/g, "pelko")}`;
}

export function buildPaletteItems(ctx: PaletteContext, ops: PaletteOps): PaletteItem[] {
  const { mod } = ctx;
  const items: PaletteItem[] = [];
  for (const h of ctx.hosts) {
    if (typeof h.id !== "string") continue;
    const tags = Array.isArray(h.tags) ? h.tags.filter((t): t is string => typeof t === "string").join(" ") : "";
    items.push({
      id: `host-${h.id}`,
      label: `Connect: ${h.label || h.host}`,
      hint: h.username ? `${h.username}@${h.host}` : h.host,
      group: "Host",
      keywords: tags,
      action: () => ops.connectHost(h),
    });
  }
  if (ops.filterHostsByTag) {
    const counts = new Map<string, number>();
    for (const h of ctx.hosts)
      for (const t of Array.isArray(h.tags) ? h.tags : []) if (typeof t === "string") counts.set(t, (counts.get(t) ?? 0) + 1);
    for (const [tag, n] of [...counts].sort(([a], [b]) => a.localeCompare(b))) {
      const run = ops.filterHostsByTag;
      items.push({ id: `tag-${tag}`, label: `Filter hosts: #${tag}`, hint: `${n} host${n === 1 ? "" : "s"}`, group: "Tag", action: () => run(tag) });
    }
  }
  items.push(action("act-local", "New local terminal", ops.newLocalTerminal, { hint: `${mod}T` }));

  if (ctx.panes && ctx.panes.length >= 2) {
    items.push(
      action("act-focus", ctx.focusMode ? "Show split layout" : "Focus active terminal", ops.toggleFocusMode, {
        hint: `${ctx.mac ? "Shift+" : ""}${mod}Enter`,
      }),
    );
    ctx.panes.forEach((p, i) =>
      items.push({ id: `focus-${p.paneId}`, label: `Focus terminal ${i + 1}: ${p.title}`, hint: p.where, group: "Session", action: () => ops.focusPane(p.paneId) }),
    );
  }
  if (ctx.panes) {
    items.push(
      action("act-notify-done", "Notify me when the current command finishes", ops.armCompletionNotice, {
        keywords: "completion notification alert done long running",
      }),
    );
  }
  if (ctx.filesHere && ops.openFiles) {
    const { host, directory } = ctx.filesHere;
    const run = ops.openFiles;
    items.push(
      action("act-files-here", "Open current folder in Files (SFTP)", () => run(host, directory), {
        hint: directory ?? "home",
        keywords: "sftp ftp files folder directory cwd reveal open current tmux",
      }),
    );
  }
  if (ctx.filesHere && ops.openTunnels) {
    const { host } = ctx.filesHere;
    const run = ops.openTunnels;
    items.push(
      action("act-tunnels-here", "SSH tunnels…", () => run(host), {
        hint: host.label || host.host,
        keywords: "port forward forwarding socks local remote dynamic tunnel",
      }),
    );
  }
  if (ops.newHost) {
    const run = ops.newHost;
    items.push(
      action("act-new-ssh", "New SSH connection…", () => run("ssh")),
      action("act-new-telnet", "New Telnet connection…", () => run("telnet")),
      action("act-new-serial", "New serial console…", () => run("serial")),
    );
  }
  if (ctx.canReopen) {
    items.push(action("act-reopen", "Reopen closed terminal tab", ops.reopenClosedTab, { hint: ctx.mac ? `Shift+${mod}T` : `${mod}R` }));
  }
  items.push(
    action("act-tools", "Tools…", ops.openTools, { hint: `${mod}.`, keywords: "launcher grid all tools apps browse discover" }),
    ...toolRows("workspaces", mod),
    action("act-split-r", "Split right", () => ops.splitActivePane("row"), { hint: `${mod}D` }),
    action("act-split-d", "Split down", () => ops.splitActivePane("col"), ctx.mac ? { hint: "⇧⌘D" } : {}),
    ...toolRows("triggers", mod),
    ...toolRows("replay", mod),
    action("act-export-cfg", "Export config to file…", ops.exportConfig),
    action("act-import-cfg", "Import config from file…", ops.importConfig),
    action("act-settings", "Settings", ops.openSettings, { hint: `${mod},` }),
    ...toolRows("snippets", mod),
    ...toolRows("runMany", mod),
    action("act-global-search", "Global search…", ops.openGlobalSearch, {
      keywords: "search everything content hosts snippets notes runbooks saved queries projects history",
    }),
    ...toolRows("history", mod),
    ...(ops.toggleSidebar ? [action("act-sidebar", "Toggle sidebar", ops.toggleSidebar, { hint: `${mod}B` })] : []),
    action("act-shortcuts", "Keyboard shortcuts", ops.openShortcuts, { hint: `${mod}/`, keywords: "help cheatsheet key bindings" }),
    action("act-about", "About & Help", ops.openAbout),
  );
  // Every other registered tool's rows follow, in the registry's order.
  for (const e of TOOL_REGISTRY) if (!PLACED_TOOLS.has(e.id)) items.push(...toolRows(e.id, mod, ctx.projectName));
  for (const t of THEMES) items.push({ id: `theme-${t.name}`, label: themeLabel(t.name), group: "Theme", action: () => ops.setTheme(t.name) });
  return items;
}

// What the list shows of the workspace: the active terminal tab's panes in
// layout order, and whether it is in focus mode.
export function paletteContext(ws: WorkspaceState, hosts: readonly HostRecord[], canReopen: boolean): Omit<PaletteContext, "mod" | "mac"> {
  const tab = W.activeTab(ws);
  if (!W.isTerminalTab(tab)) return { hosts, panes: null, focusMode: false, canReopen, filesHere: null };
  const active = W.activePane(ws);
  const filesHere =
    active && active.kind === "ssh" && active.status === "open" && active.host && typeof active.host.id === "string"
      ? { host: active.host, directory: active.currentDirectory || active.startDirectory || null }
      : null;
  const panes = layoutLeaves(tab.root)
    .map((id) => ws.panes[id])
    .filter(Boolean)
    .map((p) => ({ paneId: p.paneId, title: p.title, where: p.kind === "local" ? "Local" : p.host?.label || p.host?.host || "" }));
  return { hosts, panes, focusMode: !!tab.focusMode, canReopen, filesHere };
}

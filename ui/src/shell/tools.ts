// What the launcher and the activity bar know of the tools (the tools
// themselves are registered in `toolRegistry`), the launcher's filter, and
// the spatial walk of its grid by arrow keys.
import { subsequenceScore } from "./ranking";
import { TOOL_REGISTRY } from "./toolRegistry";

export type ToolCategory = "terminal" | "ssh-files" | "project" | "source" | "database" | "containers" | "monitoring" | "team" | "workspace";

export const CATEGORIES: readonly { id: ToolCategory; label: string }[] = [
  { id: "terminal", label: "Terminal" },
  { id: "ssh-files", label: "SSH & Files" },
  { id: "project", label: "Project" },
  { id: "source", label: "Source" },
  { id: "database", label: "Database" },
  { id: "containers", label: "Containers" },
  { id: "monitoring", label: "Monitoring" },
  { id: "team", label: "Team" },
  { id: "workspace", label: "Workspace" },
];

export interface Tool {
  id: string;
  label: string;
  icon: string;
  category: ToolCategory;
  description: string;
  needsProject?: boolean;
  // The key after the modifier, e.g. "E" for "{mod}E".
  shortcut?: string;
}

// The launcher's catalogue: the registry's listed tools, in its order.
export const TOOLS: readonly Tool[] = TOOL_REGISTRY.filter((e) => e.listed);

// What the root offers for one tool. A tool whose feature is not part of this
// build has no `activate` and is shown as unavailable, never as a dead button.
export interface ToolAction {
  isActive: boolean;
  activate?: () => void;
}

export type ToolActions = Record<string, ToolAction | undefined>;

export type ToolState = "ready" | "needs-project" | "unavailable";

export function toolState(tool: Tool, action: ToolAction | undefined, projectActive: boolean): ToolState {
  if (!action?.activate) return "unavailable";
  if (tool.needsProject && !projectActive) return "needs-project";
  return "ready";
}

export function disabledTooltip(tool: Tool, state: ToolState): string | null {
  if (state === "needs-project") return `${tool.label} — needs an active project`;
  if (state === "unavailable") return `${tool.label} — not available yet`;
  return null;
}

export interface ToolGroup {
  category: ToolCategory;
  label: string;
  tools: Tool[];
}

// The groups left by the field text, in display order, tools in catalogue order.
export function filterTools(query: string, tools: readonly Tool[] = TOOLS): ToolGroup[] {
  const q = query.trim();
  const groups: ToolGroup[] = [];
  for (const c of CATEGORIES) {
    const shown = tools.filter(
      (tool) => tool.category === c.id && (q === "" || subsequenceScore(q, `${c.label} ${tool.label} ${tool.description} ${c.id}`) !== -1),
    );
    if (shown.length > 0) groups.push({ category: c.id, label: c.label, tools: shown });
  }
  return groups;
}

export interface TileBox {
  index: number;
  left: number;
  top: number;
  width: number;
  height: number;
  disabled: boolean;
}

const OFF_AXIS_PENALTY = 10_000_000;

// The tile an arrow key moves to from the selected one, by what lies in that
// direction on screen; null when nothing does.
export function spatialNext(tiles: readonly TileBox[], selected: number, key: string): number | null {
  const from = tiles.find((b) => b.index === selected);
  if (!from) return null;
  const cx = from.left + from.width / 2;
  const cy = from.top + from.height / 2;
  const horizontal = key === "ArrowLeft" || key === "ArrowRight";
  const tolerance = horizontal ? from.height / 2 : from.width / 2;
  let best: number | null = null;
  let bestCost = Infinity;
  for (const b of tiles) {
    if (b.index === selected || b.disabled) continue;
    const dx = b.left + b.width / 2 - cx;
    const dy = b.top + b.height / 2 - cy;
    let distance: number;
    let drift: number;
    if (key === "ArrowRight" && dx > 0.5) [distance, drift] = [dx, Math.abs(dy)];
    else if (key === "ArrowLeft" && dx < -0.5) [distance, drift] = [-dx, Math.abs(dy)];
    else if (key === "ArrowDown" && dy > 0.5) [distance, drift] = [dy, Math.abs(dx)];
    else if (key === "ArrowUp" && dy < -0.5) [distance, drift] = [-dy, Math.abs(dx)];
    else continue;
    const cost = (drift > tolerance ? OFF_AXIS_PENALTY : 0) + distance + 0.001 * drift;
    if (cost < bestCost) {
      bestCost = cost;
      best = b.index;
    }
  }
  return best;
}

export { PIN_KEY, parsePinned } from "./toolsPin";

// The rail's buttons after the Tools button: groups of [tool id, label, tooltip].
export const RAIL_GROUPS: readonly (readonly [string, string, string | null])[][] = [
  [
    ["globalSearch", "Global search", null],
    ["sidebar", "Toggle host sidebar", null],
    ["projects", "Open projects", "Projects"],
    ["workspaces", "Open workspaces", "Workspaces"],
  ],
  [
    ["editor", "Toggle file editor", null],
    ["project-search", "Toggle project search", "Search project"],
    ["git", "Toggle Git panel", "Git"],
    ["worktrees", "Toggle Git worktrees / agent workspaces", "Git worktrees"],
  ],
  [
    ["services", "Toggle Services & ports panel", "Services & ports"],
    ["docker", "Toggle Docker panel", "Docker"],
    ["docker-hosts", "Scan hosts for Docker", "Scan hosts for Docker"],
    ["k8s", "Toggle Kubernetes panel", "Kubernetes"],
    ["dbExplorer", "Open Database Explorer", "Database Explorer"],
    ["remoteDesktop", "Open Remote Desktop", "Remote Desktop"],
    ["containerLogs", "Toggle Container Logs panel", "Container Logs (multiple sources)"],
    ["logViewer", "Toggle Log Viewer panel", "Log Viewer"],
    ["apiClient", "Toggle API client", "API client"],
    ["resourceDashboard", "Toggle Resource dashboard", "Resource dashboard"],
    ["procMon", "Toggle Process Monitor panel", "Process Monitor"],
    ["scratchpad", "Toggle Developer Scratchpad", "Developer Scratchpad"],
    ["notes", "Toggle Notes panel", "Notes"],
    ["runbooks", "Toggle Runbooks panel", "Executable runbooks"],
    ["runAcross", "Toggle Run across hosts panel", "Run across hosts"],
    ["scheduler", "Toggle Command scheduler panel", "Command scheduler"],
    ["sftpSync", "Toggle SFTP folder sync", "SFTP folder sync"],
    ["secretScan", "Toggle Secret scan panel", "Secret scan (git changes)"],
    ["webhook", "Toggle Webhook capture panel", "Webhook capture"],
    ["replay", "Toggle Session recordings panel", "Session recordings"],
    ["launchRecipes", "Toggle Launch recipes panel", "Launch recipes & environment profiles"],
    ["doctor", "Toggle Project doctor panel", "Project doctor"],
    ["sharing", "Toggle Team sealed sharing panel", "Team sealed sharing"],
    ["ciRepro", "Toggle CI failure reproduction panel", "CI failure reproduction"],
  ],
];

// Tooltips that name a shortcut, built for the platform's modifier text.
export function railTooltip(toolId: string, fallback: string | null, mod: string): string {
  if (toolId === "globalSearch") return `Global search (${mod}K → Global search)`;
  if (toolId === "sidebar") return `Toggle sidebar (${mod}B)`;
  if (toolId === "editor") return `Edit files (${mod}E)`;
  return fallback ?? toolId;
}

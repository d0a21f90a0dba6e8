// The catalogue of tools the launcher and the activity bar lead to, the
// launcher's filter, and the spatial walk of its grid by arrow keys.
import { subsequenceScore } from "./ranking";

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

const t = (id: string, label: string, category: ToolCategory, icon: string, description: string, extra: Partial<Tool> = {}): Tool => ({
  id, label, category, icon, description, ...extra,
});
const P = { needsProject: true };

export const TOOLS: readonly Tool[] = [
  t("projects", "Projects", "project", "folder-board", "Create, open, switch, and manage projects rooted in local or SSH folders."),
  t("workspaces", "Workspaces", "workspace", "layout", "Save and restore terminal tabs, split layouts, hosts, and working directories."),
  t("globalSearch", "Global search", "workspace", "search-code", "Search hosts, snippets, notes, runbooks, saved queries, projects, and command history."),
  t("project-search", "Project search", "source", "search", "Search project file contents and open matching lines in the editor.", P),
  t("git", "Git", "source", "branch", "Review diffs, stage and commit changes, and manage branches and stashes."),
  t("worktrees", "Git worktrees", "source", "fork", "Create, inspect, and remove Git worktrees for parallel branch or agent work."),
  t("services", "Services & ports", "project", "network", "Discover listening project ports, open services in a browser, and manage SSH tunnels.", P),
  t("docker", "Docker", "containers", "container", "Inspect Docker containers and Compose services, control their lifecycle, and open container terminals."),
  t("docker-hosts", "Scan hosts for Docker", "containers", "boxes", "Scan the local machine and saved SSH hosts for Docker and open their containers."),
  t("k8s", "Kubernetes", "containers", "ship", "Browse Kubernetes contexts, namespaces, and pods, view logs, and open container terminals."),
  t("dbExplorer", "Database Explorer", "database", "database", "Browse schemas and run SQL against PostgreSQL, MySQL, and SQLite locally or over SSH."),
  t("containerLogs", "Container Logs", "containers", "layers", "Stream and filter merged logs from multiple Docker containers or Kubernetes pods."),
  t("logViewer", "Log Viewer", "monitoring", "scroll", "Follow and filter live output from a log file or command locally or over SSH."),
  t("apiClient", "API client", "project", "globe", "Send HTTP and GraphQL requests from the project's location and inspect responses.", P),
  t("resourceDashboard", "Resource dashboard", "monitoring", "gauge", "Monitor CPU, memory, and root disk usage across the local machine and SSH hosts."),
  t("procMon", "Process Monitor", "monitoring", "pulse", "Inspect running processes and terminate selected processes locally or over SSH."),
  t("remoteDesktop", "Remote Desktop", "ssh-files", "monitor-play", "Open a graphical desktop on a headless SSH host — a virtual display streamed securely over the SSH tunnel."),
  t("scratchpad", "Developer Scratchpad", "workspace", "wrench", "Format JSON, encode and decode text, inspect JWTs, compute hashes, and convert timestamps."),
  t("notes", "Notes", "workspace", "note", "Write and preview Markdown notes with local autosave and optional project association."),
  t("runbooks", "Executable runbooks", "terminal", "book", "Write Markdown runbooks and execute reviewed shell blocks locally or over SSH."),
  t("runAcross", "Run across hosts", "terminal", "rows", "Run a command, snippet, or runbook block across SSH hosts and collect per-host results."),
  t("scheduler", "Command scheduler", "terminal", "calendar-clock", "Schedule commands, snippets, or runbooks on local or SSH targets while Pelko is running."),
  t("sftpSync", "SFTP folder sync", "ssh-files", "folder-sync", "Preview and sync local and remote folders over SFTP, or watch local changes for upload."),
  t("secretScan", "Secret scan", "source", "shield-alert", "Scan Git changes for secrets and credentials before committing them."),
  t("webhook", "Webhook capture", "project", "webhook", "Capture HTTP requests locally, inspect their contents, and replay them into a local service."),
  t("replay", "Session recordings", "terminal", "clapper", "Browse, replay, and delete terminal session recordings stored on this device."),
  t("launchRecipes", "Launch recipes", "project", "rocket", "Launch an ordered project stack with environment profiles and coordinated tool targets.", P),
  t("doctor", "Project doctor", "project", "stethoscope", "Check project prerequisites before launch and review suggested fixes.", P),
  t("sharing", "Team sealed sharing", "team", "share", "Encrypt a host profile or snippet for a teammate's key and manage shared grants."),
  t("ciRepro", "CI failure reproduction", "source", "workflow", "Review a failed GitHub Actions run and prepare an approximate reproduction in a separate worktree.", P),
  t("editor", "File editor", "source", "code-file", "Browse and edit files in the active local or SSH project.", { ...P, shortcut: "E" }),
  t("sidebar", "Host sidebar", "ssh-files", "left-panel", "Show or hide the sidebar for browsing and connecting to saved hosts.", { shortcut: "B" }),
  t("tasks", "Task runner", "project", "workflow", "Discover and run the active project's scripts and tasks, and follow their output.", P),
  t("env", "Environment (.env)", "project", "wrench", "Inspect and edit the active project's environment variables and .env files.", P),
  t("snippets", "Snippets", "terminal", "code-file", "Save reusable command snippets and insert or run them in the active terminal.", { shortcut: "P" }),
  t("runMany", "Run on many hosts", "terminal", "boxes", "Run one command across several open terminal sessions at once and compare the output."),
  t("history", "Command history", "terminal", "scroll", "Search command history across all hosts, then re-run or copy past commands."),
  t("triggers", "Output triggers", "terminal", "webhook", "Watch terminal output for patterns and fire notifications or actions when they match."),
  t("timeline", "Debugging timeline", "monitoring", "calendar-clock", "Review a chronological timeline of terminal sessions and notable events for debugging."),
  t("audit", "Audit log", "workspace", "shield-alert", "Review a local log of security-relevant actions taken in Pelko."),
];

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

export const PIN_KEY = "pelko.toolsLauncher.pinned";

export function parsePinned(stored: string | null): boolean {
  return stored === "1";
}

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

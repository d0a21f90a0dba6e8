// Every tool of the page, once: what the launcher, the activity bar and the
// palette show of it, where it is drawn and how it opens. A tool's code lives
// in its own folder and is loaded here lazily, so none of it joins the first
// screen's script; the root only builds the inputs (`ToolInputs`) and draws
// what `useToolHost` says is open. A tool without a `view` is not part of
// this build: it stays in the catalogue, shown as not available.
import { useSyncExternalStore, type ReactNode } from "react";
import type { HostRecord, Location } from "../bridge/backend";
import type { Files } from "../bridge/files";
import type { FileDialogRequest } from "../files/dialogs/FileDialogHost";
import type { SavedHost } from "../hosts/model";
import type { Project } from "../projects/model";
import type { ProjectChange } from "../projects/store";
import type { Settings } from "../settings/defaults";
import { runTargets, targetStillOpen } from "../terminal/snippets";
import { runInActiveSession } from "../terminal/TerminalDialogs";
import { insertIntoPane } from "../terminal/clipboard";
import type { PaneHandlers } from "../terminal/Workspace";
import type { PaneCommand, TabRecord, TerminalPane, WorkspaceState } from "../terminal/workspace";
import { captureWorkspace, hostTitle, type Workspace } from "../terminal/workspaces";
import { handOverQuery, onHandover, pendingHandover, takeHandover, type QueryHandover } from "../database/queryHandover";
import { editorOperations, editorReady } from "../editor/operations";
import { runtimePaths } from "../launch/runtimePaths";
import { lazyComponent } from "./lazyComponent";
import { mountTool, openTool, type OpenMode } from "./toolOpeners";
import type { Tool, ToolCategory } from "./tools";

// Where a tool is drawn: a `FeatureDialog` over the window, a panel beside
// the terminal, a workspace tab, or mounted for the whole session (from the
// start, or "kept": from its first opening) and only shown while open.
export type ToolPlacement = "dialog" | "panel" | "tab" | "session" | "kept";

// The one input object every tool view gets, built once by the root.
export interface ToolPanelProps {
  hosts: readonly HostRecord[];
  // The active project (none until one is opened), the saved list and its
  // ids, from the window's project store.
  project: Project | null;
  projects: readonly Project[];
  projectIds: readonly string[];
  activeProjectId: string | null;
  // Every change to the saved list, serialised; resolves the saved list.
  onMutate(change: ProjectChange): Promise<Project[]>;
  // Raises a project's trust (only ever at the user's request).
  onTrust(projectId: string): Promise<void>;
  // Opens a project: its terminal, and it becomes the active project.
  openProject(project: Project): void;
  files: Files;
  // A saved SSH host's location resolved (secrets filled in, jump chain
  // current), one running resolution per host shared by every tool.
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  // True while the vault is enabled and locked: no SSH command runs.
  sshBlocked: boolean;
  // On only when the setting is exactly true.
  formatOnSave: boolean;
  lspEnabled: boolean;
  onClose(): void;
  // The page's own services the terminal and host tools use.
  settings: Settings;
  resolveHost(host: HostRecord): Promise<HostRecord | null>;
  importHost(host: SavedHost): Promise<void>;
  workspace(): WorkspaceState;
  // Adds a saved workspace's tabs once its hosts are resolved; the failure's
  // text, or null (also when the user cancelled a host).
  openWorkspace(workspace: Workspace): Promise<string | null>;
  // A file tab whose host could not be resolved tries again.
  reconnectFilesTab(tabId: string): void;
  // The active pane of the active terminal tab when it has a session.
  insertTarget(): string | null;
  // Opens a tool's shell or log pane in a new tab; throws the refusal for a
  // remote pane without a host or while the vault is locked.
  openCommandPane(command: PaneCommand, host: HostRecord | null): void;
}

export type ToolInputs = Omit<ToolPanelProps, "onClose">;

// What opening a tool may use: the current inputs, the live vault state and
// the root's tab operations.
export interface ToolContext {
  inputs: ToolInputs;
  blocked(): boolean;
  activeTab(): TabRecord | undefined;
  openPanelTab(panel: NonNullable<TabRecord["panel"]>): void;
  openFileTab(host: HostRecord, initialPath: string | null): void;
  closeTab(tabId: string): void;
}

export interface ToolPaletteAction {
  id: string;
  label: string;
  keywords?: string;
  // The shortcut shown beside it, from the platform's modifier text.
  hint?: (mod: string) => string;
  mode?: OpenMode;
  // Shown only with an active project, its name after the label.
  withProject?: boolean;
  // Runs instead of opening the tool.
  run?(): void;
}

export interface ToolRegistration {
  placement: ToolPlacement;
  // Draws the tool; `request` is what it was opened with (for a tab tool, its
  // tab; for a session tool, null while it is not shown), `seq` counts its
  // openings.
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  view(props: ToolPanelProps, request: any, seq: number): ReactNode;
  // What the tool starts on, worked out when it opens; null or undefined
  // keeps it closed (a host that could not be resolved).
  prepare?(ctx: ToolContext, request: unknown): unknown;
  // A tab tool: which tabs are its own, and opening one.
  tab?: {
    matches(tab: TabRecord): boolean;
    open(ctx: ToolContext, request: unknown): void | Promise<void>;
  };
  // What the launcher tile and the rail button do: open or toggle.
  launch?: OpenMode;
  // The launcher does nothing while the vault is locked.
  lockedOut?: boolean;
  // While the vault is locked the view is hidden, or closed for good (a
  // view that holds a resolved host's secrets).
  whileLocked?: "hide" | "close";
  // Whether the launcher shows the tool as on while it is open.
  showsActive?: boolean;
  // False: no launcher tile or rail button leads to it yet (it shows as not
  // available there) though other views open it.
  launchable?: boolean;
  // Drawn outside the tool host, by what gives its launcher action: global
  // search by the keyboard surfaces, the host sidebar by the host views.
  surface?: boolean;
  palette?: readonly ToolPaletteAction[];
  // A workspace pane the tool draws in place of a terminal.
  pane?: {
    matches(pane: TerminalPane): boolean;
    view(props: ToolPanelProps, pane: TerminalPane, active: boolean, handlers: PaneHandlers): ReactNode;
  };
}

export interface ToolEntry extends Tool, Partial<ToolRegistration> {
  // Listed in the launcher (false for views other views open with a host).
  listed: boolean;
}

const entry = (
  id: string,
  label: string,
  category: ToolCategory,
  icon: string,
  description: string,
  extra: Partial<ToolEntry> = {},
): ToolEntry => ({ id, label, category, icon, description, listed: true, ...extra });
const P = { needsProject: true };

// ---- views of the tools this build has ------------------------------------

const DatabaseExplorer = lazyComponent(() => import("../database/DatabaseExplorer"), "DatabaseExplorer");
const RemoteDesktopPanel = lazyComponent(() => import("../remote-desktop/RemoteDesktopPanel"), "RemoteDesktopPanel");
const FolderSyncDialog = lazyComponent(() => import("../sync/FolderSyncDialog"), "FolderSyncDialog");
const SharingPanel = lazyComponent(() => import("../sync/SharingPanel"), "SharingPanel");
const FileManager = lazyComponent(() => import("../files/FileManager"), "FileManager");
const FileDialogHost = lazyComponent(() => import("../files/dialogs/FileDialogHost"), "FileDialogHost");
const TunnelsDialog = lazyComponent(() => import("../hosts/TunnelsDialog"), "TunnelsDialog");
const TriggersDialog = lazyComponent(() => import("../triggers/TriggersDialog"), "TriggersDialog");
// The player brings the terminal widget's code: it loads when first opened.
const ReplayPanel = lazyComponent(() => import("../recording/ReplayPanel"), "ReplayPanel");
const CommandHistoryDialog = lazyComponent(() => import("../terminal/CommandHistoryDialog"), "CommandHistoryDialog");
const SnippetsPanel = lazyComponent(() => import("../terminal/SnippetsPanel"), "SnippetsPanel");
const RunOnManyDialog = lazyComponent(() => import("../terminal/RunOnManyDialog"), "RunOnManyDialog");
const TimelinePanel = lazyComponent(() => import("../timeline/TimelinePanel"), "TimelinePanel");
const AuditLogView = lazyComponent(() => import("../vault/AuditLogView"), "AuditLogView");
const NotesPanel = lazyComponent(() => import("../notes/NotesPanel"), "NotesPanel");
const ScratchpadPanel = lazyComponent(() => import("../scratchpad/ScratchpadPanel"), "ScratchpadPanel");
const RunbooksPanel = lazyComponent(() => import("../runbooks/RunbooksPanel"), "RunbooksPanel");
const RunAcrossPanel = lazyComponent(() => import("../runbooks/RunAcrossPanel"), "RunAcrossPanel");
const SchedulerPanel = lazyComponent(() => import("../scheduler/SchedulerPanel"), "SchedulerPanel");
const WorkspacesDialog = lazyComponent(() => import("../terminal/WorkspacesDialog"), "WorkspacesDialog");

const EditorPanel = lazyComponent(() => import("../editor/EditorPanel"), "EditorPanel");

// Mounted from its first opening for the rest of the session, so its tabs,
// buffers and undo histories outlive the panel being hidden; shown while it
// has a request. Until then its code (the largest of the page's) is not
// loaded at all.
const editor: Partial<ToolRegistration> = {
  placement: "kept",
  palette: [
    { id: "act-editor", label: "Edit files…", keywords: "editor code open file project", hint: (mod) => `${mod}E`, mode: "toggle", withProject: true },
    { id: "act-format-document", label: "Format document", hint: () => "Save and format · trusted projects only", keywords: "formatter prettier save", run: () => editorOperations()?.formatDocument() },
    { id: "act-rename-symbol", label: "Rename symbol", hint: () => "F2 · language server · trusted local only", keywords: "rename refactor symbol language server lsp", run: () => editorOperations()?.renameSymbol() },
  ],
  view: (p, request) => <EditorPanel {...p} open={request != null} onActivate={() => openTool("editor")} />,
};

// A remote file opened from another view: the editor is drawn (hidden
// until the file is there) if it was not yet.
const openRemoteFileInEditor = (sourceId: number, host: HostRecord, path: string): Promise<void> =>
  editorReady(() => mountTool("editor"), EditorPanel.preload).then((ops) => ops.openRemoteFile(sourceId, host, path));

const LogViewerPanel = lazyComponent(() => import("../monitoring/LogViewer"), "LogViewerPanel");
const LogPane = lazyComponent(() => import("../monitoring/LogViewer"), "LogPane");

const logViewer: Partial<ToolRegistration> = {
  placement: "dialog",
  view: (p) => <LogViewerPanel project={p.project} resolveLocationHost={p.resolveLocationHost} sshBlocked={p.sshBlocked} onClose={p.onClose} />,
  // A command pane of kind `logs` follows its command in the log pane.
  pane: {
    matches: (pane) => pane.command?.kind === "logs",
    view: (p, pane, active, handlers) => (
      <LogPane
        source={pane.command!}
        host={pane.host ?? null}
        active={active}
        resolveLocationHost={p.resolveLocationHost}
        sshBlocked={p.sshBlocked}
        onClose={p.onClose}
        onFocus={() => handlers.onFocus(pane.paneId)}
        onStatusChange={(status) => handlers.onPaneStatus?.(pane.paneId, status)}
      />
    ),
  },
};

const DockerPanel = lazyComponent(() => import("../containers/DockerPanel"), "DockerPanel");
const DockerHostScanPanel = lazyComponent(() => import("../containers/DockerHostScanPanel"), "DockerHostScanPanel");
const KubernetesPanel = lazyComponent(() => import("../containers/KubernetesPanel"), "KubernetesPanel");
const ContainerLogsPanel = lazyComponent(() => import("../containers/ContainerLogsPanel"), "ContainerLogsPanel");

// Opening a container's shell or logs closes the panel.
const closingPane = (p: ToolPanelProps) => (command: PaneCommand, profile: HostRecord | null) => {
  p.openCommandPane(command, profile);
  p.onClose();
};

// The host scan opens the panel on a stand-alone record of a host in place
// of the active project; the launcher and the palette give no request,
// which drops it.
interface DockerRequest {
  target: Project | null;
}
const dockerPanelKey = (project: Project | null) => (project ? JSON.stringify([project.id, project.root, project.location]) : "");

const docker: Partial<ToolRegistration> = {
  placement: "dialog",
  prepare: (_ctx, request): DockerRequest => ({ target: (request as Partial<DockerRequest> | undefined)?.target ?? null }),
  palette: [{ id: "act-docker", label: "Toggle Docker panel", keywords: "containers compose shell logs start stop restart", mode: "toggle" }],
  view: (p, request: DockerRequest, seq) => (
    <DockerPanel
      key={`${seq}\0${dockerPanelKey(request.target ?? p.project)}`}
      project={request.target ?? p.project}
      resolveLocationHost={p.resolveLocationHost}
      sshBlocked={p.sshBlocked}
      onOpenPane={closingPane(p)}
      onClose={p.onClose}
    />
  ),
};

const dockerHosts: Partial<ToolRegistration> = {
  placement: "dialog",
  palette: [{ id: "act-docker-hosts", label: "Scan hosts for Docker", keywords: "docker hosts scan containers images", mode: "toggle" }],
  view: (p) => (
    <DockerHostScanPanel
      hosts={p.hosts}
      resolveLocationHost={p.resolveLocationHost}
      sshBlocked={p.sshBlocked}
      onOpenContainers={(target) => {
        p.onClose();
        openTool("docker", { target });
      }}
      onClose={p.onClose}
    />
  ),
};

const ApiClientPanel = lazyComponent(() => import("../api/ApiClientPanel"), "ApiClientPanel");

// Drawn anew, its state discarded, when the project's id, root or location
// changes or the vault locks or unlocks: a locked vault so cancels an SSH
// request in flight.
const apiClientKey = (project: Project | null, sshBlocked: boolean) =>
  JSON.stringify([project?.id ?? null, project?.root ?? null, project?.location ?? null, sshBlocked]);

const apiClient: Partial<ToolRegistration> = {
  placement: "dialog",
  palette: [{ id: "act-api-client", label: "Toggle API client", keywords: "http rest graphql curl request collection", mode: "toggle", withProject: true }],
  view: (p) => (
    <ApiClientPanel
      key={apiClientKey(p.project, p.sshBlocked)}
      project={p.project}
      resolveLocationHost={p.resolveLocationHost}
      sshBlocked={p.sshBlocked}
      onClose={p.onClose}
    />
  ),
};

const k8s: Partial<ToolRegistration> = {
  placement: "dialog",
  palette: [{ id: "act-k8s", label: "Toggle Kubernetes panel", keywords: "kubectl pods namespaces contexts exec logs", mode: "toggle" }],
  view: (p) => (
    <KubernetesPanel project={p.project} resolveLocationHost={p.resolveLocationHost} sshBlocked={p.sshBlocked} onOpenPane={closingPane(p)} onClose={p.onClose} />
  ),
};

const containerLogs: Partial<ToolRegistration> = {
  placement: "dialog",
  palette: [{ id: "act-container-logs", label: "Toggle Container Logs (multiple sources)", keywords: "docker kubectl pods logs merged tail", mode: "toggle" }],
  view: (p) => <ContainerLogsPanel project={p.project} resolveLocationHost={p.resolveLocationHost} sshBlocked={p.sshBlocked} onClose={p.onClose} />,
};

const ProjectSearchPanel = lazyComponent(() => import("../search/ProjectSearchPanel"), "ProjectSearchPanel");
const SecretScanPanel = lazyComponent(() => import("../git/SecretScanPanel"), "SecretScanPanel");

// A hit closes the panel and opens its file in the editor at its line.
const projectSearch: Partial<ToolRegistration> = {
  placement: "dialog",
  palette: [{ id: "act-project-search", label: "Toggle project search", keywords: "grep ripgrep find in files text", mode: "toggle", withProject: true }],
  view: (p) => (
    <ProjectSearchPanel
      project={p.project}
      resolveLocationHost={p.resolveLocationHost}
      sshBlocked={p.sshBlocked}
      onOpenMatch={(match) => {
        p.onClose();
        // The editor's code cannot fail to load from the page's own files
        // short of a broken build; then the hit stays unopened.
        editorReady(() => openTool("editor"), EditorPanel.preload).then((ops) => ops.openFile(match.path, match.line), () => {});
      }}
      onClose={p.onClose}
    />
  ),
};

const secretScan: Partial<ToolRegistration> = {
  placement: "dialog",
  palette: [{ id: "act-secret-scan", label: "Secret scan", keywords: "credentials leaks git changes commit", mode: "toggle" }],
  view: (p) => <SecretScanPanel project={p.project} resolveLocationHost={p.resolveLocationHost} sshBlocked={p.sshBlocked} onClose={p.onClose} />,
};

const ServicesPanel = lazyComponent(() => import("../services/ServicesPanel"), "ServicesPanel");
const DoctorPanel = lazyComponent(() => import("../doctor/DoctorPanel"), "DoctorPanel");
const WebhookPanel = lazyComponent(() => import("../webhook/WebhookPanel"), "WebhookPanel");

// "New tunnel through this host" leaves for the host's tunnels view.
const services: Partial<ToolRegistration> = {
  placement: "dialog",
  palette: [{ id: "act-services", label: "Services & ports", keywords: "ports listening lsof ss netstat forward tunnel expose cloudflared", withProject: true }],
  view: (p) => (
    <ServicesPanel
      project={p.project}
      resolveLocationHost={p.resolveLocationHost}
      sshBlocked={p.sshBlocked}
      quickTunnelHostSuffix={(p.settings as unknown as Record<string, unknown>).quickTunnelHostSuffix}
      onNewTunnel={(host) => {
        p.onClose();
        openTool("tunnels", host);
      }}
      onClose={p.onClose}
    />
  ),
};

const doctor: Partial<ToolRegistration> = {
  placement: "dialog",
  palette: [{ id: "act-doctor", label: "Project doctor", keywords: "prerequisites check versions ports docker readiness", mode: "toggle" }],
  view: (p) => <DoctorPanel project={p.project} files={p.files} resolveLocationHost={p.resolveLocationHost} sshBlocked={p.sshBlocked} onClose={p.onClose} />,
};

// Holds a resolved host's secrets while its reverse tunnel runs; the panel
// itself stops the tunnel when the vault locks.
const webhook: Partial<ToolRegistration> = {
  placement: "dialog",
  palette: [{ id: "act-webhook", label: "Webhook capture", keywords: "http capture inspect replay request payload", mode: "toggle" }],
  view: (p) => <WebhookPanel hosts={p.hosts} resolveTunnelHost={p.resolveHost} sshBlocked={p.sshBlocked} onClose={p.onClose} />,
};

const ProjectsPanel = lazyComponent(() => import("../projects/ProjectsPanel"), "ProjectsPanel");
const GitPanel = lazyComponent(() => import("../git/GitPanel"), "GitPanel");
const WorktreesPanel = lazyComponent(() => import("../git/WorktreesPanel"), "WorktreesPanel");

// Both open on the active project; "Open in Git panel" of the worktrees
// panel opens the Git panel on the project with a worktree as its root. The
// launcher and the palette give no request, which clears that override.
interface GitRequest {
  override: Project | null;
}
const gitRequest = (_ctx: ToolContext, request: unknown): GitRequest => ({ override: (request as Partial<GitRequest> | undefined)?.override ?? null });

const gitPanelKey = (project: Project | null) => (project ? JSON.stringify([project.id, project.root, project.location, project.trust]) : "");

const gitTool: Partial<ToolRegistration> = {
  placement: "dialog",
  prepare: gitRequest,
  palette: [{ id: "act-git", label: "Toggle Git panel", keywords: "diff stage commit branch stash history", mode: "toggle" }],
  // Drawn anew when the project it shows moves, changes trust or is another one.
  view: (p, request: GitRequest, seq) => (
    <GitPanel
      key={`${seq}\0${gitPanelKey(request.override ?? p.project)}`}
      project={request.override ?? p.project}
      hosts={p.hosts}
      resolveLocationHost={p.resolveLocationHost}
      sshBlocked={p.sshBlocked}
      onClose={p.onClose}
    />
  ),
};

// The worktrees whose runtime is running, always the latest.
function WorktreesWithRuntimes(props: Omit<Parameters<typeof WorktreesPanel>[0], "runtimePaths">) {
  const paths = useSyncExternalStore(runtimePaths.subscribe, runtimePaths.get);
  return <WorktreesPanel {...props} runtimePaths={paths} />;
}

const worktreesTool: Partial<ToolRegistration> = {
  placement: "dialog",
  prepare: gitRequest,
  palette: [{ id: "act-worktrees", label: "Toggle Git worktrees / agent workspaces", keywords: "worktree branch agent isolate", mode: "toggle" }],
  view: (p, request: GitRequest, seq) => {
    const project = request.override ?? p.project;
    return (
      <WorktreesWithRuntimes
        key={seq}
        project={project}
        hosts={p.hosts}
        resolveLocationHost={p.resolveLocationHost}
        sshBlocked={p.sshBlocked}
        onClose={p.onClose}
        onOpenInGit={(folder) => project && openTool("git", { override: { ...project, root: folder } })}
        onOpenRuntime={(folder) => project && openTool("worktreeRuntime", { projectId: project.id, root: folder })}
      />
    );
  },
};

const CiReproPanel = lazyComponent(() => import("../ci/CiReproPanel"), "CiReproPanel");

// "Open worktree" closes the panel and opens the worktrees panel on the
// active project with the new worktree as its root.
const ciRepro: Partial<ToolRegistration> = {
  placement: "dialog",
  palette: [{ id: "act-ci-repro", label: "CI failure reproduction", keywords: "github actions workflow failed run reproduce worktree gh", mode: "toggle" }],
  view: (p) => (
    <CiReproPanel
      project={p.project}
      onClose={p.onClose}
      onOpenWorktree={(path) => {
        const project = p.project;
        p.onClose();
        if (project) openTool("worktrees", { override: { ...project, root: path } });
      }}
    />
  ),
};

const RuntimePanel = lazyComponent(() => import("../launch/RuntimePanel"), "RuntimePanel");

// Mounted for the whole session: closing the panel keeps the runtimes, and
// the worktrees panel hears which worktrees have one. Opened from the
// worktrees panel with a worktree of the active project.
interface RuntimeRequest {
  projectId: string | null;
  root: string | null;
}
const worktreeRuntime: Partial<ToolRegistration> = {
  placement: "session",
  prepare: (_ctx, request) => ({ projectId: null, root: null, ...(request as Partial<RuntimeRequest> | undefined) }),
  view: (p, request: RuntimeRequest | null) => (
    <RuntimePanel
      open={request != null}
      project={p.project}
      root={request && p.project && request.projectId === p.project.id ? request.root : null}
      projects={p.projects}
      files={p.files}
      resolveLocationHost={p.resolveLocationHost}
      sshBlocked={p.sshBlocked}
      onRuntimePathsChange={(paths) => runtimePaths.set(paths)}
      onCleanupRequired={() => openTool("worktreeRuntime")}
      onClose={p.onClose}
    />
  ),
};

const TasksPanel = lazyComponent(() => import("../tasks/TasksPanel"), "TasksPanel");
const EnvironmentDialog = lazyComponent(() => import("../env/EnvironmentDialog"), "EnvironmentDialog");

// Mounted from its first opening (there are no runs before it) for the
// rest of the session: its runs outlive the panel, and the runs of a project
// that is deleted meanwhile are stopped.
const tasks: Partial<ToolRegistration> = {
  placement: "kept",
  palette: [{ id: "act-tasks", label: "Run task…", keywords: "npm make just cargo scripts build test", withProject: true }],
  view: (p, request) => (
    <TasksPanel
      open={request != null}
      project={p.project}
      projectIds={p.projectIds}
      files={p.files}
      resolveLocationHost={p.resolveLocationHost}
      sshBlocked={p.sshBlocked}
      onClose={p.onClose}
      onTrust={p.onTrust}
    />
  ),
};

// Drawn anew for another project.
const env: Partial<ToolRegistration> = {
  placement: "dialog",
  view: (p, _request, seq) => (
    <EnvironmentDialog
      key={`${seq}\0${p.project?.id ?? ""}`}
      project={p.project}
      files={p.files}
      resolveLocationHost={p.resolveLocationHost}
      sshBlocked={p.sshBlocked}
      onMutate={p.onMutate}
      onClose={p.onClose}
    />
  ),
};

const LaunchPanel = lazyComponent(() => import("../launch/LaunchPanel"), "LaunchPanel");

// Mounted from its first opening for the rest of the session: a launched
// stack outlives the dialog, and reopening it shows the same run.
const launchRecipes: Partial<ToolRegistration> = {
  placement: "kept",
  palette: [{ id: "act-launch-recipes", label: "Launch recipes…", keywords: "launch stack recipe services environment profiles", mode: "toggle", withProject: true }],
  view: (p, request) => (
    <LaunchPanel
      open={request != null}
      project={p.project}
      projects={p.projects}
      hosts={p.hosts}
      files={p.files}
      resolveLocationHost={p.resolveLocationHost}
      sshBlocked={p.sshBlocked}
      onTrust={p.onTrust}
      onClose={p.onClose}
    />
  ),
};

const ResourceDashboard = lazyComponent(() => import("../monitoring/ResourceDashboard"), "ResourceDashboard");
const ProcessMonitor = lazyComponent(() => import("../monitoring/ProcessMonitor"), "ProcessMonitor");

const resourceDashboard: Partial<ToolRegistration> = {
  placement: "dialog",
  view: (p) => <ResourceDashboard hosts={p.hosts} resolveLocationHost={p.resolveLocationHost} sshBlocked={p.sshBlocked} onClose={p.onClose} />,
};

const procMon: Partial<ToolRegistration> = {
  placement: "dialog",
  view: (p) => <ProcessMonitor project={p.project} resolveLocationHost={p.resolveLocationHost} sshBlocked={p.sshBlocked} onClose={p.onClose} />,
};


const projects: Partial<ToolRegistration> = {
  placement: "dialog",
  palette: [
    { id: "act-projects-open", label: "Open project…", keywords: "project folder workspace" },
    { id: "act-projects-switch", label: "Switch project…", keywords: "project change active" },
  ],
  view: (p) => (
    <ProjectsPanel
      hosts={p.hosts}
      projects={p.projects}
      files={p.files}
      resolveLocationHost={p.resolveLocationHost}
      activeProjectId={p.activeProjectId}
      onOpen={(project) => {
        p.onClose();
        p.openProject(project);
      }}
      onMutate={p.onMutate}
      onClose={p.onClose}
    />
  ),
};

const remoteDesktop: Partial<ToolRegistration> = {
  placement: "tab",
  lockedOut: true,
  tab: {
    matches: (tab) => tab.panel === "remoteDesktop",
    open: (ctx) => ctx.openPanelTab("remoteDesktop"),
  },
  view: (p) => (
    <RemoteDesktopPanel hosts={p.hosts as HostRecord[]} resolveLocationHost={p.resolveLocationHost} sshBlocked={p.sshBlocked} onClose={p.onClose} />
  ),
};

// The one "Database" tab.
// A request may carry a saved query, handed to the explorer to load, not run.
const dbExplorer: Partial<ToolRegistration> = {
  placement: "tab",
  tab: {
    matches: (tab) => tab.panel === "db",
    open: (ctx, request) => {
      const query = (request as { query?: QueryHandover } | undefined)?.query;
      if (query) handOverQuery(query);
      ctx.openPanelTab("db");
    },
  },
  view: (p) => <DatabaseExplorerTab {...p} />,
};

function DatabaseExplorerTab(p: ToolPanelProps) {
  const queryRequest = useSyncExternalStore(onHandover, pendingHandover);
  return (
    <DatabaseExplorer
      hosts={p.hosts}
      resolveLocationHost={p.resolveLocationHost}
      sshBlocked={p.sshBlocked}
      onClose={p.onClose}
      queryRequest={queryRequest}
      onQueryRequestHandled={takeHandover}
    />
  );
}

const sftpSync: Partial<ToolRegistration> = {
  placement: "dialog",
  lockedOut: true,
  // Opened from the launcher on no host; a caller may name one.
  prepare: (_ctx, request) => (request as { hostId?: string | null } | undefined) ?? { hostId: null },
  view: (p, request: { hostId: string | null }) => (
    <FolderSyncDialog hosts={p.hosts} resolveHost={p.resolveHost} initialHostId={request.hostId} onClose={p.onClose} />
  ),
};

const sharing: Partial<ToolRegistration> = {
  placement: "dialog",
  lockedOut: true,
  whileLocked: "hide",
  view: (p) => <SharingPanel hosts={p.hosts as SavedHost[]} importHost={p.importHost} onClose={p.onClose} />,
};

// A file-manager tab on a saved host, opened once the host is resolved.
const files: Partial<ToolRegistration> = {
  placement: "tab",
  tab: {
    matches: (tab) => !!tab.fileHost,
    open: async (ctx, request) => {
      const { host, initialPath } = request as { host: HostRecord; initialPath?: string | null };
      if (ctx.blocked() || typeof host.id !== "string") return;
      const resolved = await ctx.inputs.resolveLocationHost({ kind: "ssh", hostId: host.id });
      if (resolved && !ctx.blocked()) ctx.openFileTab(resolved, initialPath ?? null);
    },
  },
  // A restored tab waits while its host is still being resolved, and offers
  // to try again when that failed.
  view: (p, tab: TabRecord & { fileHost: HostRecord }) =>
    tab.fileHostDeferred ? (
      <p className="files-waiting muted">{`Reconnecting to ${hostTitle(tab.fileHost)}…`}</p>
    ) : tab.fileHostError ? (
      <div className="files-waiting">
        <p role="alert">{`Couldn’t reconnect to ${hostTitle(tab.fileHost)}: ${tab.fileHostError}`}</p>
        <button type="button" className="btn" onClick={() => p.reconnectFilesTab(tab.id)}>
          Reconnect
        </button>
      </div>
    ) : (
      <FileManager host={tab.fileHost} initialPath={tab.fileInitialPath} sshBlocked={p.sshBlocked} onClose={p.onClose} openRemoteFile={openRemoteFileInEditor} />
    ),
};

// One file dialog (preview, quick editor, permissions) without a file-manager tab.
const fileDialogs: Partial<ToolRegistration> = {
  placement: "dialog",
  view: (p, request: FileDialogRequest) => <FileDialogHost request={request} hosts={p.hosts} resolveHost={p.resolveHost} onClose={p.onClose} />,
};

// The tunnels view of a saved host, opened with its secrets filled in.
const tunnels: Partial<ToolRegistration> = {
  placement: "dialog",
  whileLocked: "close",
  prepare: async (ctx, request) => {
    if (ctx.blocked()) return null;
    const resolved = await ctx.inputs.resolveHost(request as HostRecord);
    return resolved && !ctx.blocked() ? resolved : null;
  },
  view: (p, host: HostRecord) => <TunnelsDialog host={host} onClose={p.onClose} />,
};

const triggers: Partial<ToolRegistration> = {
  placement: "dialog",
  launch: "open",
  showsActive: false,
  palette: [{ id: "act-triggers", label: "Output triggers", keywords: "regex highlight notify watch output" }],
  view: (p) => <TriggersDialog onClose={p.onClose} />,
};

const replay: Partial<ToolRegistration> = {
  placement: "dialog",
  launch: "open",
  showsActive: false,
  palette: [{ id: "act-replay", label: "Session recordings", keywords: "record replay playback cast" }],
  view: (p) => <ReplayPanel settings={p.settings} onClose={p.onClose} />,
};

// Opened on a snippet (drawn afresh), or toggled without one.
const snippets: Partial<ToolRegistration> = {
  placement: "panel",
  showsActive: false,
  prepare: (_ctx, request) => ({ snippetId: (request as { snippetId?: string } | undefined)?.snippetId ?? null }),
  palette: [{ id: "act-snippets", label: "Snippets", hint: (mod) => `${mod}P`, keywords: "saved commands templates", mode: "toggle" }],
  view: (p, request: { snippetId: string | null }, seq) => (
    <SnippetsPanel
      key={seq}
      snippetId={request.snippetId}
      run={(command) => void runInActiveSession(p.workspace(), command)}
      onClose={p.onClose}
    />
  ),
};

// Inserts into the pane that was active when it opened.
const history: Partial<ToolRegistration> = {
  placement: "dialog",
  palette: [{ id: "act-history", label: "Command history — search all hosts", hint: () => "Global index", keywords: "recall rerun re-run command index", mode: "toggle" }],
  prepare: (ctx) => ({ paneId: ctx.inputs.insertTarget() }),
  view: (p, request: { paneId: string | null }) => {
    const paneId = request.paneId;
    return <CommandHistoryDialog insert={paneId ? (command) => void insertIntoPane(paneId, command) : null} onClose={p.onClose} />;
  },
};

// Runs on the sessions open when it opened.
const runMany: Partial<ToolRegistration> = {
  placement: "dialog",
  launch: "open",
  showsActive: false,
  prepare: (ctx) => runTargets(ctx.inputs.workspace()),
  palette: [{ id: "act-run-many", label: "Run on many hosts", keywords: "broadcast sessions send command" }],
  view: (p, targets) => <RunOnManyDialog targets={targets} stillOpen={(t) => targetStillOpen(p.workspace(), t)} onClose={p.onClose} />,
};

const timeline: Partial<ToolRegistration> = {
  placement: "dialog",
  palette: [{ id: "act-timeline", label: "Debugging timeline", keywords: "capture investigation export redacted tasks requests sql", mode: "toggle" }],
  view: (p) => <TimelinePanel onClose={p.onClose} />,
};

const audit: Partial<ToolRegistration> = {
  placement: "dialog",
  palette: [{ id: "act-audit", label: "Audit log", keywords: "security connections vault events", mode: "toggle" }],
  view: (p) => <AuditLogView onClose={p.onClose} />,
};

// Opened on a note (global search) or on the first one; drawn afresh on
// each opening, which saves what the last drawing left unsaved.
const notes: Partial<ToolRegistration> = {
  placement: "dialog",
  prepare: (_ctx, request) => ({ noteId: (request as { noteId?: string } | undefined)?.noteId ?? null }),
  palette: [{ id: "act-notes", label: "Notes", keywords: "markdown memo write", mode: "toggle" }],
  view: (p, request: { noteId: string | null }, seq) => (
    <NotesPanel key={seq} project={p.project} initialNoteId={request.noteId} onClose={p.onClose} />
  ),
};

// Opened on a runbook (global search) or on the first one; drawn afresh on
// each opening.
const runbooks: Partial<ToolRegistration> = {
  placement: "dialog",
  prepare: (_ctx, request) => ({ runbookId: (request as { runbookId?: string } | undefined)?.runbookId ?? null }),
  palette: [{ id: "act-runbooks", label: "Runbooks", keywords: "markdown procedure execute shell block", mode: "toggle" }],
  view: (p, request: { runbookId: string | null }, seq) => (
    <RunbooksPanel
      key={seq}
      hosts={p.hosts}
      initialRunbookId={request.runbookId}
      resolveLocationHost={p.resolveLocationHost}
      sshBlocked={p.sshBlocked}
      onClose={p.onClose}
    />
  ),
};

const runAcross: Partial<ToolRegistration> = {
  placement: "dialog",
  palette: [{ id: "act-run-across", label: "Run across hosts", keywords: "fan out parallel ssh command snippet runbook", mode: "toggle" }],
  view: (p) => <RunAcrossPanel hosts={p.hosts} resolveLocationHost={p.resolveLocationHost} sshBlocked={p.sshBlocked} onClose={p.onClose} />,
};

// Mounted for the whole session because it also runs the scheduler's
// engine; the launcher and the palette only show and hide it.
const scheduler: Partial<ToolRegistration> = {
  placement: "session",
  palette: [{ id: "act-scheduler", label: "Command scheduler", keywords: "cron schedule job interval recurring", mode: "toggle" }],
  view: (p, request) => (
    <SchedulerPanel
      hosts={p.hosts}
      vaultLocked={p.sshBlocked}
      dangerGuard={p.settings.dangerousCommandGuard !== false}
      open={request != null}
      onClose={p.onClose}
    />
  ),
};

const scratchpad: Partial<ToolRegistration> = {
  placement: "dialog",
  palette: [{ id: "act-scratchpad", label: "Developer Scratchpad", keywords: "json base64 url jwt hash uuid timestamp encode decode", mode: "toggle" }],
  view: (p) => <ScratchpadPanel onClose={p.onClose} />,
};

// Saves the terminals on screen and opens saved layouts. Opening closes the
// dialog; a failure opens it again showing why.
const workspaces: Partial<ToolRegistration> = {
  placement: "dialog",
  launch: "open",
  showsActive: false,
  prepare: (_ctx, request) => ({ error: (request as { error?: string } | undefined)?.error ?? null }),
  palette: [{ id: "act-workspaces", label: "Workspaces", keywords: "save restore layout tabs splits" }],
  view: (p, request: { error: string | null }, seq) => (
    <WorkspacesDialog
      key={seq}
      hosts={p.hosts}
      initialError={request.error}
      capture={(name) => {
        const w = p.workspace();
        return captureWorkspace(name, w.tabs, w.panes, w.activeTabId, p.hosts as HostRecord[]);
      }}
      onOpen={(ws) => {
        p.onClose();
        void p.openWorkspace(ws).then((error) => error && openTool("workspaces", { error }));
      }}
      onClose={p.onClose}
    />
  ),
};

// ---- the catalogue, in the launcher's order --------------------------------

export const TOOL_REGISTRY: readonly ToolEntry[] = [
  entry("projects", "Projects", "project", "folder-board", "Create, open, switch, and manage projects rooted in local or SSH folders.", projects),
  entry("workspaces", "Workspaces", "workspace", "layout", "Save and restore terminal tabs, split layouts, hosts, and working directories.", workspaces),
  entry("globalSearch", "Global search", "workspace", "search-code", "Search hosts, snippets, notes, runbooks, saved queries, projects, and command history.", { surface: true }),
  entry("project-search", "Project search", "source", "search", "Search project file contents and open matching lines in the editor.", { ...P, ...projectSearch }),
  entry("git", "Git", "source", "branch", "Review diffs, stage and commit changes, and manage branches and stashes.", gitTool),
  entry("worktrees", "Git worktrees", "source", "fork", "Create, inspect, and remove Git worktrees for parallel branch or agent work.", worktreesTool),
  entry("services", "Services & ports", "project", "network", "Discover listening project ports, open services in a browser, and manage SSH tunnels.", { ...P, ...services }),
  entry("docker", "Docker", "containers", "container", "Inspect Docker containers and Compose services, control their lifecycle, and open container terminals.", docker),
  entry("docker-hosts", "Scan hosts for Docker", "containers", "boxes", "Scan the local machine and saved SSH hosts for Docker and open their containers.", dockerHosts),
  entry("k8s", "Kubernetes", "containers", "ship", "Browse Kubernetes contexts, namespaces, and pods, view logs, and open container terminals.", k8s),
  entry("dbExplorer", "Database Explorer", "database", "database", "Browse schemas and run SQL against PostgreSQL, MySQL, and SQLite locally or over SSH.", dbExplorer),
  entry("containerLogs", "Container Logs", "containers", "layers", "Stream and filter merged logs from multiple Docker containers or Kubernetes pods.", containerLogs),
  entry("logViewer", "Log Viewer", "monitoring", "scroll", "Follow and filter live output from a log file or command locally or over SSH.", logViewer),
  entry("apiClient", "API client", "project", "globe", "Send HTTP and GraphQL requests from the project's location and inspect responses.", { ...P, ...apiClient }),
  entry("resourceDashboard", "Resource dashboard", "monitoring", "gauge", "Monitor CPU, memory, and root disk usage across the local machine and SSH hosts.", resourceDashboard),
  entry("procMon", "Process Monitor", "monitoring", "pulse", "Inspect running processes and terminate selected processes locally or over SSH.", procMon),
  entry("remoteDesktop", "Remote Desktop", "ssh-files", "monitor-play", "Open a graphical desktop on a headless SSH host — a virtual display streamed securely over the SSH tunnel.", remoteDesktop),
  entry("scratchpad", "Developer Scratchpad", "workspace", "wrench", "Format JSON, encode and decode text, inspect JWTs, compute hashes, and convert timestamps.", scratchpad),
  entry("notes", "Notes", "workspace", "note", "Write and preview Markdown notes with local autosave and optional project association.", notes),
  entry("runbooks", "Executable runbooks", "terminal", "book", "Write Markdown runbooks and execute reviewed shell blocks locally or over SSH.", runbooks),
  entry("runAcross", "Run across hosts", "terminal", "rows", "Run a command, snippet, or runbook block across SSH hosts and collect per-host results.", runAcross),
  entry("scheduler", "Command scheduler", "terminal", "calendar-clock", "Schedule commands, snippets, or runbooks on local or SSH targets while Pelko is running.", scheduler),
  entry("sftpSync", "SFTP folder sync", "ssh-files", "folder-sync", "Preview and sync local and remote folders over SFTP, or watch local changes for upload.", sftpSync),
  entry("secretScan", "Secret scan", "source", "shield-alert", "Scan Git changes for secrets and credentials before committing them.", secretScan),
  entry("webhook", "Webhook capture", "project", "webhook", "Capture HTTP requests locally, inspect their contents, and replay them into a local service.", webhook),
  entry("replay", "Session recordings", "terminal", "clapper", "Browse, replay, and delete terminal session recordings stored on this device.", replay),
  entry("launchRecipes", "Launch recipes", "project", "rocket", "Launch an ordered project stack with environment profiles and coordinated tool targets.", { ...P, ...launchRecipes }),
  entry("doctor", "Project doctor", "project", "stethoscope", "Check project prerequisites before launch and review suggested fixes.", { ...P, ...doctor }),
  entry("sharing", "Team sealed sharing", "team", "share", "Encrypt a host profile or snippet for a teammate's key and manage shared grants.", sharing),
  entry("ciRepro", "CI failure reproduction", "source", "workflow", "Review a failed GitHub Actions run and prepare an approximate reproduction in a separate worktree.", { ...P, ...ciRepro }),
  entry("editor", "File editor", "source", "code-file", "Browse and edit files in the active local or SSH project.", { ...P, shortcut: "E", ...editor }),
  entry("sidebar", "Host sidebar", "ssh-files", "left-panel", "Show or hide the sidebar for browsing and connecting to saved hosts.", { shortcut: "B", surface: true }),
  entry("tasks", "Task runner", "project", "workflow", "Discover and run the active project's scripts and tasks, and follow their output.", { ...P, ...tasks }),
  entry("env", "Environment (.env)", "project", "wrench", "Inspect and edit the active project's environment variables and .env files.", { ...P, ...env }),
  entry("snippets", "Snippets", "terminal", "code-file", "Save reusable command snippets and insert or run them in the active terminal.", { shortcut: "P", ...snippets }),
  entry("runMany", "Run on many hosts", "terminal", "boxes", "Run one command across several open terminal sessions at once and compare the output.", runMany),
  entry("history", "Command history", "terminal", "scroll", "Search command history across all hosts, then re-run or copy past commands.", history),
  entry("triggers", "Output triggers", "terminal", "webhook", "Watch terminal output for patterns and fire notifications or actions when they match.", triggers),
  entry("timeline", "Debugging timeline", "monitoring", "calendar-clock", "Review a chronological timeline of terminal sessions and notable events for debugging.", timeline),
  entry("audit", "Audit log", "workspace", "shield-alert", "Review a local log of security-relevant actions taken in Pelko.", audit),
  // Opened from the host sidebar on one host, not from the launcher.
  entry("files", "Files", "ssh-files", "folder-board", "Browse and transfer files on a saved host over SFTP.", { ...files, listed: false }),
  entry("fileDialogs", "File dialogs", "ssh-files", "code-file", "Preview, edit or change the permissions of one file.", { ...fileDialogs, listed: false }),
  entry("tunnels", "SSH tunnels", "ssh-files", "network", "Forward ports through a saved host.", { ...tunnels, listed: false }),
  entry("worktreeRuntime", "Worktree runtime", "source", "fork", "Run parallel worktrees with separate ports, Compose stacks and environment values.", { ...worktreeRuntime, listed: false }),
];

// Whether this build has the tool at all.
export const inBuild = (e: ToolEntry): boolean => !!e.view || !!e.surface;

export const toolEntry = (id: string): ToolEntry | undefined => TOOL_REGISTRY.find((e) => e.id === id);

// The palette rows of one tool, where the palette lists it; none for a tool
// this build does not have.
export function toolPaletteActions(id: string): readonly ToolPaletteAction[] {
  const e = toolEntry(id);
  return e?.view ? (e.palette ?? []) : [];
}

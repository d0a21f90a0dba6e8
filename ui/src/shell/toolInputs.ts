// The one input object of the tools, built by the root from its state, and
// the file access object they share.
import { commandPaneTarget } from "../containers/paneLauncher";
import { useCallback, useMemo, useRef, type MutableRefObject } from "react";
import type { HostRecord } from "../bridge/backend";
import type { Files, ProfileResolver } from "../bridge/files";
import { createLocationHosts } from "../hosts/locationHosts";
import type { SavedHost } from "../hosts/model";
import type { Project } from "../projects/model";
import { createProjectOpener, type OpenProjectDeps } from "../projects/openProject";
import { useProjectStore, type ProjectStore } from "../projects/store";
import type { Settings } from "../settings/defaults";
import * as W from "../terminal/workspace";
import type { WorkspaceState } from "../terminal/workspace";
import type { ToolInputs } from "./toolRegistry";

export interface ToolInputDeps {
  hosts: HostRecord[];
  settings: Settings;
  sshBlocked: boolean;
  wsRef: MutableRefObject<WorkspaceState>;
  current: MutableRefObject<{ hosts: HostRecord[] }>;
  vaultLocked(): boolean;
  resolveHostSecrets(host: HostRecord): Promise<HostRecord | null>;
  importHost(host: SavedHost): Promise<void>;
  openWorkspace: ToolInputs["openWorkspace"];
  reconnectFilesTab: ToolInputs["reconnectFilesTab"];
  // The window's project store, and what opening a project needs of the root.
  projectStore: ProjectStore;
  openTab: OpenProjectDeps["openTab"];
  notice(text: string): void;
}

export function useToolInputs(deps: ToolInputDeps): ToolInputs {
  const { wsRef, current, vaultLocked, resolveHostSecrets, settings } = deps;
  const currentWorkspace = useCallback(() => wsRef.current, [wsRef]);
  const insertTarget = useCallback(() => {
    const w = wsRef.current;
    const pane = W.isTerminalTab(W.activeTab(w)) ? W.activePane(w) : null;
    return pane && pane.sessionId != null ? pane.paneId : null;
  }, [wsRef]);
  const locationHosts = useMemo(
    () =>
      createLocationHosts({
        savedHosts: () => current.current.hosts,
        vaultLocked,
        resolve: resolveHostSecrets,
        dropConnection: (hostId) => files.disconnect(hostId),
      }),
    [resolveHostSecrets],
  );
  const files = useMemo(() => lazyFiles((hostId) => locationHosts.resolveLocationHost({ kind: "ssh", hostId })), [locationHosts]);
  const { projectStore } = deps;
  const projectState = useProjectStore(projectStore);
  const latest = { openTab: deps.openTab, notice: deps.notice };
  const latestRef = useRef(latest);
  latestRef.current = latest;
  const openProject = useMemo(() => {
    const open = createProjectOpener({
      store: projectStore,
      hosts: () => current.current.hosts,
      vaultLocked,
      files,
      resolveLocationHost: locationHosts.resolveLocationHost,
      resolveHost: resolveHostSecrets,
      openTab: (...args) => latestRef.current.openTab(...args),
      notice: (text) => latestRef.current.notice(text),
    });
    return (project: Project) => void open(project);
  }, [projectStore, files, locationHosts, resolveHostSecrets]);
  return {
    hosts: deps.hosts,
    project: projectState.project,
    projects: projectState.projects,
    projectIds: projectState.projectIds,
    activeProjectId: projectState.activeProjectId,
    onMutate: projectStore.mutateProjects,
    onTrust: projectStore.trustProject,
    openProject,
    files,
    resolveLocationHost: locationHosts.resolveLocationHost,
    sshBlocked: deps.sshBlocked,
    formatOnSave: settings.formatOnSave === true,
    lspEnabled: settings.lspEnabled === true,
    settings,
    resolveHost: resolveHostSecrets,
    importHost: deps.importHost,
    workspace: currentWorkspace,
    openWorkspace: deps.openWorkspace,
    reconnectFilesTab: deps.reconnectFilesTab,
    insertTarget,
    openCommandPane: (command, host) => {
      const target = commandPaneTarget(command, host, vaultLocked());
      latestRef.current.openTab(target.kind, target.host, target.startDirectory, command);
    },
  };
}

// The file access object whose module loads on its first call: the first
// screen's script does not carry it. Until then no connection is cached, so
// there is nothing to disconnect.

export function lazyFiles(resolveProfile: ProfileResolver): Files {
  let files: Promise<Files> | null = null;
  let ready: Files | null = null;
  const load = () =>
    (files ??= import("../bridge/files").then(
      (m) => (ready = m.createFiles(resolveProfile)),
      (e: unknown) => {
        files = null;
        throw e;
      },
    ));
  const call =
    <K extends keyof Omit<Files, "disconnect">>(name: K) =>
    (...args: Parameters<Files[K]>) =>
      load().then((f) => (f[name] as (...a: Parameters<Files[K]>) => ReturnType<Files[K]>)(...args));
  return {
    list: call("list"),
    stat: call("stat"),
    read: call("read"),
    write: call("write"),
    readBack: call("readBack"),
    mkdir: call("mkdir"),
    rename: call("rename"),
    remove: call("remove"),
    chmod: call("chmod"),
    home: call("home"),
    join: call("join"),
    parent: call("parent"),
    disconnect: (hostId: string) => ready?.disconnect(hostId),
    // Every member named: a member added to Files and missed here fails the type check.
  } satisfies Record<keyof Files, unknown> as Files;
}

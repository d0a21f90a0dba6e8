// The one owner of the page's state: settings, hosts, vault status, tabs and
// panes, the queues of SSH questions and the open dialogs. It runs the
// start-up sequence, applies settings to the core and the window, and draws
// the frame the feature views live in. The tools are not its own: it builds
// their inputs once and draws what the tool registry's host says is open.
import { useCallback, useEffect, useMemo, useRef, useState, type CSSProperties } from "react";
import { backend, isNotAvailable, onLoggedIn, type HostRecord, type VaultStatus } from "../bridge/backend";
import type { SavedHost } from "../hosts/model";
import { QuickConnect } from "../hosts/QuickConnect";
import { backendHostDeps, createHostList, loadSavedHosts } from "../hosts/store";
import { useHostViews } from "../hosts/useHostViews";
import { createProjectStore } from "../projects/store";
import { WelcomeDialog } from "../onboarding/WelcomeDialog";
import { confirm as confirmDialog } from "../platform/dialog";
import { createSecretResolver } from "../prompts/secrets";
import { useSshQuestions } from "../prompts/useSshQuestions";
import { SETTINGS_DEFAULTS, type Settings } from "../settings/defaults";
import { sanitizeSettings } from "../settings/model";
import { SettingsDialog } from "../settings/SettingsDialog";
import { themeByName, themeVariables } from "../settings/themes";
import { syncEngine } from "../sync/syncService";
import { timeline } from "../timeline/store";
import { useCloudSync } from "../sync/useCloudSync";
import { activeConnection, ConnectionStatusBar } from "../terminal/ConnectionStatusBar";
import { setDangerGuardSetting } from "../terminal/dangerGuard";
import { armCompletionNotice } from "../terminal/shellIntegration";
import { TerminalDialogs, toggleSnippets } from "../terminal/TerminalDialogs";
import { usePanes } from "../terminal/usePanes";
import { useSessionRestore } from "../terminal/useSessionRestore";
import * as W from "../terminal/workspace";
import type { PaneHost, WorkspaceState } from "../terminal/workspace";
import { ShellDialogs, shellDialogs, useShellDialogsBlocking } from "../update/ShellDialogs";
import { BiometricRow } from "../vault/BiometricRow";
import { LockScreen, PasscodePrompt } from "../vault/LockScreen";
import { useVaultFlows } from "../vault/useVault";
import { useCommandSurfaces } from "./commandSurfaces";
import { paletteContext } from "./paletteActions";
import { PLATFORM, shortcutPrefix } from "./platform";
import { exportConfig, importConfig, openSearchResult, runRootShortcut } from "./rootActions";
import { useWindowSettings, useWorkspaceHandle } from "./rootEffects";
import type { ShortcutIntent } from "./shortcuts";
import { NO_VAULT, useStartup, type Phase } from "./startup";
import { TitleBar } from "./TitleBar";
import { lazyComponent } from "./lazyComponent";
import { useToolHost } from "./toolHost";
import { useToolInputs } from "./toolInputs";
import { openTool } from "./toolOpeners";

// The first screen draws no terminal: the widget's code, most of the page,
// loads when the first tab is shown or while the page is idle after its
// first screen, whichever comes first. It is drawn in the turn its code
// arrives: through a Suspense boundary the first tab's pane was shown some
// 300 ms after its code was here.
const Workspace = lazyComponent(() => import("../terminal/Workspace"), "Workspace");

const errorText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

export function AppRoot() {
  // The settings document as stored, over the defaults: what every change is
  // written over, so a value this page cannot use (an unknown theme, a size
  // out of range) stays as the user left it until they change that field.
  // Whatever applies settings reads `settings`, the usable view of it.
  const [settingsDoc, setSettingsDoc] = useState<Settings>(() => ({ ...SETTINGS_DEFAULTS }));
  const settings = useMemo(() => sanitizeSettings(settingsDoc), [settingsDoc]);
  const [vault, setVaultState] = useState<VaultStatus>(NO_VAULT);
  const [hosts, setHostsState] = useState<HostRecord[]>([]);
  const [passcodeAsk, setPasscodeAsk] = useState<{ message: string; answer(p: string | null): void } | null>(null);
  const [phase, setPhase] = useState<Phase>("pending");
  const [welcomeAsked, setWelcomeAsked] = useState(false);
  const shellBlocking = useShellDialogsBlocking();
  const [ws, setWs] = useState<WorkspaceState>(W.EMPTY_WORKSPACE);
  const [renamingTabId, setRenamingTabId] = useState<string | null>(null);
  const [broadcast, setBroadcast] = useState(false);
  const [errorBanner, setErrorBanner] = useState<string | null>(null);
  const questions = useSshQuestions();
  const [settingsOpen, setSettingsOpen] = useState(false);

  // Current copies for callbacks that finish after later renders. The
  // workspace changes through `update`, which applies each step to the
  // latest state at once, so several steps in one turn compose.
  const current = useRef({ settingsDoc, vault, hosts, broadcast, phase });
  current.current = { settingsDoc, vault, hosts, broadcast, phase };
  const wsRef = useRef(ws);
  const closing = useRef(new Set<string>());
  const rootRef = useRef<HTMLDivElement>(null);

  const update = useCallback((step: (w: WorkspaceState) => WorkspaceState) => {
    const next = step(wsRef.current);
    if (next === wsRef.current) return;
    wsRef.current = next;
    setWs(next);
  }, []);

  const vaultLocked = () => current.current.vault.enabled && !current.current.vault.unlocked;
  // Vault and host changes are seen at once by callbacks that run before
  // the next render.
  const setVault = useCallback((v: VaultStatus) => {
    current.current.vault = v;
    setVaultState(v);
  }, []);
  const setHosts = useCallback((list: HostRecord[]) => {
    current.current.hosts = list;
    setHostsState(list);
  }, []);
  // The text of a hosts document that could not be read: nothing is written
  // over it while this is set.
  const hostsUnreadable = useRef<string | null>(null);
  const hostList = useMemo(
    () =>
      createHostList({
        ...backendHostDeps,
        saveHosts: (list) =>
          hostsUnreadable.current ? Promise.reject(hostsUnreadable.current) : backendHostDeps.saveHosts(list),
        vault: () => current.current.vault,
        hosts: () => current.current.hosts as SavedHost[],
        setHosts,
        onSaved: () => syncEngine.schedulePush(),
        notify: (text) => setErrorBanner(text),
        confirm: (message, options) => confirmDialog(message, options),
      }),
    [setHosts],
  );
  const askPasscode = useCallback(
    (message: string) => new Promise<string | null>((answer) => setPasscodeAsk({ message, answer })),
    [],
  );
  const restoreAtStartRef = useRef<(hosts: HostRecord[], settings: Settings) => void>(() => {});
  const vaultFlows = useVaultFlows({
    vault: () => current.current.vault,
    setVault,
    hosts: () => current.current.hosts,
    loadHosts: async (stillCurrent) => {
      const loaded = await loadSavedHosts(backendHostDeps, { enabled: true, unlocked: true }, stillCurrent);
      if (!stillCurrent()) return null;
      if (loaded.notice) setErrorBanner(loaded.notice);
      return loaded.hosts;
    },
    onUnlocked: (list) => {
      setHosts(list);
      if (current.current.phase !== "locked") return;
      current.current.phase = "ready";
      setPhase("ready");
      restoreAtStartRef.current(list, current.current.settingsDoc);
    },
    onDisabled: (list) => setHosts(list),
    askPasscode,
    confirm: (message, title) => confirmDialog(message, { title, kind: "warning" }),
    enableBlocked: () => hostsUnreadable.current,
  });
  const vaultFlowsRef = useRef(vaultFlows);
  vaultFlowsRef.current = vaultFlows;

  const applySettings = useCallback((next: Settings) => {
    current.current.settingsDoc = next;
    setSettingsDoc(next);
    backend.saveSettings(next).catch(() => {});
    syncEngine.schedulePush();
  }, []);

  const cloudSync = useCloudSync(
    {
      settings: () => current.current.settingsDoc,
      hostsUnavailable: () => vaultLocked() || current.current.phase !== "ready" || hostsUnreadable.current !== null,
      hosts: () => current.current.hosts,
      replaceHosts: async (list) => {
        setHosts(list as HostRecord[]);
        await hostList.persist(list as SavedHost[]);
      },
      applySettings,
      notify: (text) => setErrorBanner(text),
    },
    // Not before the start-up load has decided what this device holds.
    settingsDoc.syncEnabled === true && phase !== "pending",
    settingsDoc.syncBaseUrl,
  );

  const resolveHostSecrets = useMemo(
    () =>
      createSecretResolver({
        savedHosts: () => current.current.hosts,
        vaultStatus: () => current.current.vault,
        // A build without the secret store has no saved secret to give.
        secretGet: (id) => backend.secretGet(id).catch((e) => (isNotAvailable(e) ? null : Promise.reject(e))),
        secretSet: (id, secret) => backend.secretSet(id, secret),
        askPassword: questions.askPassword,
        showError: (text) => setErrorBanner(text),
      }),
    [],
  );
  // Tools log in through SFTP, forwards and remote desktops: a password typed
  // for them is stored once that login worked, as a pane's is.
  useEffect(() => onLoggedIn((h) => void resolveHostSecrets.authenticated(h)), [resolveHostSecrets]);

  // A saved host found by its id and made ready to connect (its secrets
  // filled in), or null. The one way restored, reopened and opened panes
  // reach their hosts.
  const resolveSavedHost = useCallback(
    async (hostId: string): Promise<PaneHost | null> => {
      const saved = current.current.hosts.find((h) => h.id === hostId);
      return saved ? ((await resolveHostSecrets(saved)) as PaneHost | null) : null;
    },
    [resolveHostSecrets],
  );

  // ---- the restore snapshot ----------------------------------------------

  const closeTabNowRef = useRef<(tabId: string) => void>(() => {});
  const newLocalRef = useRef<() => void>(() => {});
  const { persistence, stillActive, canReopen, closeTab, reopenTab, restoreAtStart, openWorkspace, reconnectFilesTab } = useSessionRestore(
    {
      wsRef,
      current,
      closing,
      update,
      resolveSavedHost,
      setErrorBanner,
      closeTabNow: (tabId) => closeTabNowRef.current(tabId),
      openLocalTab: () => newLocalRef.current(),
    },
    ws,
    hosts,
    settings.restoreSessions !== false,
  );

  restoreAtStartRef.current = restoreAtStart;

  const panes = usePanes({ wsRef, current, closing, update, resolveHostSecrets, persistence, stillActive, closeTab, setErrorBanner, setRenamingTabId });
  const { router, openPaneTab, newLocalTerminal, splitActivePane, closePane, toggleFocusMode, focusPaneOnly, renameTab, paneHandlers, connectHost, connectQuick } =
    panes;
  closeTabNowRef.current = panes.closeTabNow;
  newLocalRef.current = () => void newLocalTerminal();

  // ---- start-up, once ----------------------------------------------------

  useEffect(() => {
    const frame = requestAnimationFrame(() => setTimeout(() => void Workspace.preload().catch(() => {}), 0));
    return () => cancelAnimationFrame(frame);
  }, []);

  useStartup({
    rootRef, router, questions, current, setSettingsDoc, setVault, setPhase,
    vaultFlows: vaultFlowsRef, hostsUnreadable, setErrorBanner, setHosts, restoreAtStart, newLocalTerminal,
    panes: () => Object.values(wsRef.current.panes),
  });

  useWorkspaceHandle({ wsRef, current, router, openPaneTab, openWorkspace });
  useWindowSettings(settings, ws, wsRef);

  // ---- keyboard surfaces: shortcuts, palette, launcher, global search ----

  const locked = vault.enabled && !vault.unlocked;

  // ---- saved hosts: the sidebar, the editor, the SSH config import ------

  const hostViews = useHostViews({
    hosts: hosts as SavedHost[],
    hostList,
    vaultLocked,
    currentHosts: () => current.current.hosts as SavedHost[],
    saveList: (list) => hostList.persist(list),
    commitHosts: setHosts,
    connectHost: (h) => void connectHost(h),
    openTunnels: (h) => openTool("tunnels", h),
    openFiles: (h) => openTool("files", { host: h }),
    newLocal: () => void newLocalTerminal(),
    quickConnect: <QuickConnect connect={connectQuick} />,
    showError: setErrorBanner,
  });

  const runShortcut = useCallback(
    (intent: ShortcutIntent): boolean =>
      runRootShortcut(intent, {
        workspace: () => wsRef.current,
        settingsDoc: () => current.current.settingsDoc,
        applySettings,
        update,
        newLocalTerminal,
        reopenTab,
        closePane,
        splitActivePane,
        toggleFocusMode,
        toggleSidebar: hostViews.toggleSidebar,
      }),
    [applySettings, closePane, hostViews, newLocalTerminal, reopenTab, splitActivePane, toggleFocusMode, update],
  );

  const paletteCtx = useMemo(() => paletteContext(ws, hosts, canReopen), [ws, hosts, canReopen]);
  // ---- the tools: their inputs, built once, and the registry's host ------

  const projectStore = useMemo(() => createProjectStore({ notice: (text) => setErrorBanner(text) }), []);
  useEffect(() => void projectStore.load(), [projectStore]);

  const toolInputs = useToolInputs({
    hosts,
    settings,
    sshBlocked: locked,
    wsRef,
    current,
    vaultLocked,
    resolveHostSecrets,
    openWorkspace,
    reconnectFilesTab: (tabId) => void reconnectFilesTab(tabId),
    importHost: (host) =>
      hostList.upsertHost(host).catch((e) => {
        setErrorBanner(`Could not import host: ${errorText(e)}`);
        throw e;
      }),
    projectStore,
    openTab: (kind, host, startDirectory, command) => openPaneTab(kind, host as PaneHost | null, startDirectory, command),
    notice: setErrorBanner,
  });
  // What the timeline stamps on a capture: the active project and its HEAD
  // revision, none for an SSH project while the vault is locked.
  const revisionInputs = useRef(toolInputs);
  revisionInputs.current = toolInputs;
  useEffect(
    () =>
      timeline.configure(() => ({
        project: projectStore.getState().project,
        revision: async (target) => {
          const inputs = revisionInputs.current;
          const project = projectStore.getState().projects.find((p) => p.id === target.id);
          if (!project || (project.location.kind === "ssh" && inputs.sshBlocked)) return null;
          // The Git layer loads on the first capture, not with the first screen.
          const { headRevision } = await import("../git/gitLayer");
          return headRevision(project, inputs.resolveLocationHost);
        },
      })),
    [projectStore],
  );
  const tools = useToolHost(toolInputs, {
    blocked: vaultLocked,
    activeTab: () => W.activeTab(wsRef.current),
    openPanelTab: (panel) => update((w) => W.openPanelTab(w, panel)),
    openFileTab: (host, initialPath) => update((w) => W.openFileTab(w, host, initialPath)),
    closeTab,
  });
  const surfaces = useCommandSurfaces(
    {
      ready: () => current.current.phase === "ready" && !vaultLocked(),
      runShortcut,
      toggleSettings: () => setSettingsOpen((open) => !open),
      openSearchResult: (item, command) => {
        if (vaultLocked()) return;
        void openSearchResult(item, command, {
          hosts: current.current.hosts,
          activePane: W.activePane(wsRef.current),
          connectHost: (h, dir) => void connectHost(h, dir ?? null),
          openProject: (id) => {
            const project = projectStore.getState().projects.find((p) => p.id === id);
            if (project) toolInputs.openProject(project);
            return !!project;
          },
          showProjects: () => openTool("projects"),
          openSnippet: (id) => toggleSnippets(id),
          showSidebar: hostViews.showSidebar,
        });
      },
      connectHost: (h) => void connectHost(h),
      newLocalTerminal,
      toggleFocusMode,
      focusPane: focusPaneOnly,
      reopenClosedTab: reopenTab,
      splitActivePane,
      exportConfig: () => void exportConfig(),
      importConfig: () =>
        void importConfig((loaded, loadedHosts) => {
          current.current.settingsDoc = loaded;
          setSettingsDoc(loaded);
          setHosts(loadedHosts);
          syncEngine.schedulePush();
        }),
      setTheme: (name) => applySettings({ ...current.current.settingsDoc, theme: name }),
      filterHostsByTag: hostViews.showTag,
      toggleSidebar: hostViews.toggleSidebar,
      newHost: (preset) => hostViews.openEditor(null, preset === "ssh" ? undefined : preset),
      openFiles: (host, directory) => openTool("files", { host, initialPath: directory }),
      openTunnels: (host) => openTool("tunnels", host),
      armCompletionNotice: () => {
        const w = wsRef.current;
        const pane = W.isTerminalTab(W.activeTab(w)) ? W.activePane(w) : undefined;
        if (pane) armCompletionNotice(pane.paneId);
      },
    },
    // The host sidebar is drawn by the host views beside the terminal, not by the tool host.
    {
      context: { ...paletteCtx, projectName: toolInputs.project?.name ?? null },
      projects: toolInputs.projects,
      projectActive: !!toolInputs.project,
      tools: { ...tools.actions, sidebar: { isActive: hostViews.sidebarOpen, activate: hostViews.toggleSidebar } },
    },
  );

  setDangerGuardSetting(() => current.current.settingsDoc.dangerousCommandGuard !== false);
  const theme = themeByName(settings.theme);
  const style = themeVariables(theme, settings, PLATFORM) as CSSProperties;
  const activePane = W.activePane(ws);
  const passphrase = panes.passphraseQueue[0];
  const greetingBlocked =
    settingsOpen || shellBlocking || !!vaultFlows.mode || !!passcodeAsk || questions.asking || !!passphrase;

  return (
    <div
      ref={rootRef}
      className={`app ${theme.dark ? "app-dark" : "app-light"}`}
      style={style}
      data-phase={phase}
      data-testid="app-root"
    >
      <TitleBar
        tabs={ws.tabs}
        activeTabId={ws.activeTabId}
        panes={ws.panes}
        renamingTabId={renamingTabId}
        canReopen={canReopen}
        broadcast={broadcast}
        activeProject={toolInputs.project}
        onOpenTasks={() => openTool("tasks")}
        onSelectTab={(id) => update((w) => W.activateTab(w, id))}
        onCloseTab={closeTab}
        onNewTab={newLocalTerminal}
        onReopen={reopenTab}
        onToggleFocus={toggleFocusMode}
        onToggleBroadcast={() => setBroadcast((b) => !b)}
        onStartRename={setRenamingTabId}
        onRename={renameTab}
        onOpenSettings={() => setSettingsOpen(true)}
      />
      {broadcast && <div className="broadcast-banner">Broadcast on — typing goes to all panes in this tab</div>}
      {errorBanner && (
        <div className="broadcast-banner broadcast-banner-danger" role="alert">
          {errorBanner}
        </div>
      )}
      <div className="app-body">
        {surfaces.rail}
        {phase === "ready" && hostViews.sidebar}
        <main className="content">
          {ws.tabs.length === 0 ? (
            <div className="empty-state">
              <span className="brand">pelko</span>
              <p>Your terminal, your rules.</p>
              <button className="btn" onClick={newLocalTerminal}>
                New local terminal ({shortcutPrefix()}T)
              </button>
            </div>
          ) : (
            <Workspace
              ws={ws}
              settings={settings}
              handlers={paneHandlers}
              onRatio={(tabId, path, ratio) => update((w) => W.setRatio(w, tabId, path, ratio))}
              onSelectFocused={focusPaneOnly}
              renderPanel={tools.renderTab}
              renderCommandPane={tools.renderPane}
            />
          )}
        </main>
        {surfaces.sidePanel}
      </div>
      <ConnectionStatusBar active={activeConnection(ws)} sessionId={activePane?.sessionId ?? null} />
      {tools.views}
      <TerminalDialogs />
      {settingsOpen && (
        <SettingsDialog
          settings={settingsDoc}
          onChange={applySettings}
          onClose={() => setSettingsOpen(false)}
          applyTheme={(name) => applySettings({ ...current.current.settingsDoc, theme: name })}
          vault={vault}
          sync={cloudSync}
          onEnableVault={vaultFlows.startEnable}
          onLockVault={() => void vaultFlows.lock()}
          onDisableVault={() => void vaultFlows.disable()}
          vaultPending={vaultFlows.disabling || vaultFlows.switching}
          vaultRows={vault.enabled && <BiometricRow flows={vaultFlows} />}
          onOpenAbout={() => {
            setSettingsOpen(false);
            shellDialogs.openAbout();
          }}
          onCheckUpdates={() => {
            setSettingsOpen(false);
            shellDialogs.checkUpdates();
          }}
          onShowWelcome={() => {
            setSettingsOpen(false);
            setWelcomeAsked(true);
          }}
          onOpenAudit={() => {
            setSettingsOpen(false);
            openTool("audit");
          }}
          onOpenTriggers={() => {
            setSettingsOpen(false);
            openTool("triggers");
          }}
        />
      )}
      <ShellDialogs autoCheckUpdates={() => current.current.settingsDoc.autoCheckUpdates !== false} />
      {phase === "ready" && (
        <WelcomeDialog
          blocked={greetingBlocked}
          showWelcome={welcomeAsked}
          onCloseWelcome={() => setWelcomeAsked(false)}
        />
      )}
      {surfaces.overlays}
      {hostViews.dialogs}
      {questions.dialogs({ entry: passphrase, submit: (e, secret, remember) => void panes.submitPassphrase(e, secret, remember), drop: panes.dropPassphrases })}
      {passcodeAsk && (
        <PasscodePrompt
          message={passcodeAsk.message}
          onAnswer={(p) => {
            setPasscodeAsk(null);
            passcodeAsk.answer(p);
          }}
        />
      )}
      {vaultFlows.mode && <LockScreen key={vaultFlows.mode} flows={vaultFlows} />}
    </div>
  );
}

// The one owner of the page's state: settings, hosts, vault status, tabs and
// panes, the queues of SSH questions and the open dialogs. It runs the
// start-up sequence, applies settings to the core and the window, and draws
// the frame the feature views live in.
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState, type CSSProperties } from "react";
import {
  backend,
  isNotAvailable,
  onHostKeyRequest,
  onSessionExit,
  onSessionOutput,
  onSshPrompt,
  type HostKeyRequest,
  type HostRecord,
  type SshPromptRequest,
  type VaultStatus,
} from "../bridge/backend";
import { getCurrentWindow } from "../platform/window";
import { HostKeyDialog } from "../prompts/HostKeyDialog";
import { createSecretResolver, PASSPHRASE_MARKER, passphraseTarget, shownConnectError } from "../prompts/secrets";
import { passphrasePromptText, passwordPromptText, SecretPromptDialog } from "../prompts/SecretPromptDialog";
import { SshPromptDialog } from "../prompts/SshPromptDialog";
import { SETTINGS_DEFAULTS, type Settings } from "../settings/defaults";
import { COLORIZE_MARKER_KEY, hotkeyAccelerator, sanitizeSettings } from "../settings/model";
import { SettingsDialog } from "../settings/SettingsDialog";
import { ShellDialogs, shellDialogs, useShellDialogsBlocking } from "../update/ShellDialogs";
import { WelcomeDialog } from "../onboarding/WelcomeDialog";
import { themeByName, themeVariables } from "../settings/themes";
import { showMessage } from "./dialogs";
import { confirm as confirmDialog } from "../platform/dialog";
import { backendHostDeps, createHostList, loadSavedHosts } from "../hosts/store";
import { QuickConnect, quickConnect } from "../hosts/QuickConnect";
import type { SavedHost } from "../hosts/model";
import type { FileDialogRequest } from "../files/dialogs/FileDialogHost";
import { LockScreen, PasscodePrompt } from "../vault/LockScreen";
import { BiometricRow } from "../vault/BiometricRow";
import { runWithVaultRefs } from "../vault/run";
import { useVaultFlows } from "../vault/useVault";
import { TunnelsDialog } from "../hosts/TunnelsDialog";
import { useHostViews } from "../hosts/useHostViews";
import { useFileTabs } from "../files/useFileTabs";
import { installInputGuard } from "./inputGuard";
import { installTooltipHush } from "./tooltipHush";
import { preloadLazyComponents } from "./lazyComponent";
import { PLATFORM, shortcutPrefix } from "./platform";
import { readStorage, writeStorage } from "./storage";
import { windowTitle } from "./tabs";
import { TitleBar } from "./TitleBar";
import { useCommandSurfaces } from "./commandSurfaces";
import { paletteContext } from "./paletteActions";
import { exportConfig, importConfig, openSearchResult } from "./rootActions";
import { FONT_SIZE_MAX, FONT_SIZE_MIN, type ShortcutIntent } from "./shortcuts";
import { ConnectionStatusBar, type ActiveConnection } from "../terminal/ConnectionStatusBar";
import { confirmDangerousCommand, setDangerGuardSetting, type DangerTarget } from "../terminal/dangerGuard";
import { openCommandHistory, TerminalDialogs, toggleSnippets } from "../terminal/TerminalDialogs";
import { armCompletionNotice, integrationScripts } from "../terminal/shellIntegration";
import { layoutLeaves } from "../terminal/layout";
import { SessionEventRouter } from "../terminal/outputRouter";
import { recordingEngine } from "../recording/engine";
import { OutputToolDialogs } from "../recording/OutputToolDialogs";
import { triggerRuntime } from "../triggers/live";
import { openTool } from "./toolOpeners";
import { fitPane, focusPane } from "../terminal/paneFocus";
import { paneBySession, paneScreenText, terminalByPane } from "../terminal/paneMaps";
import * as W from "../terminal/workspace";
import { useSessionRestore } from "../terminal/useSessionRestore";
import { useCloudSync } from "../sync/useCloudSync";
import { syncEngine } from "../sync/syncService";
import type { Workspace as SavedWorkspace } from "../terminal/workspaces";
import type { PaneCommand, PaneHost, PaneKind, TerminalPane, WorkspaceState } from "../terminal/workspace";

// The first screen draws no terminal: the widget's code, most of the page,
// loads when the first tab is shown or while the page is idle after its
// first screen, whichever comes first.
const loadWorkspace = () => import("../terminal/Workspace");
const loadWebglRenderer = () => import("@xterm/addon-webgl");
const Workspace = lazy(() => loadWorkspace().then((m) => ({ default: m.Workspace })));
const RemoteDesktopPanel = lazy(() =>
  import("../remote-desktop/RemoteDesktopPanel").then((m) => ({ default: m.RemoteDesktopPanel })),
);
// The dialogs' code loads this long after the first screen is ready, out of
// the way of its first drawing.
const DIALOG_PRELOAD_DELAY_MS = 3000;
const FolderSyncDialog = lazy(() => import("../sync/FolderSyncDialog").then((m) => ({ default: m.FolderSyncDialog })));
const SharingPanel = lazy(() => import("../sync/SharingPanel").then((m) => ({ default: m.SharingPanel })));
const FileDialogHost = lazy(() => import("../files/dialogs/FileDialogHost").then((m) => ({ default: m.FileDialogHost })));

type Phase = "pending" | "locked" | "ready";

// A key whose passphrase the user is asked for, for one pane.
interface PassphraseEntry {
  paneId: string;
  host: PaneHost;
  target: PaneHost;
}

interface PasswordAsk {
  host: HostRecord;
  refused?: boolean;
  answer(result: { secret: string; remember: boolean } | null): void;
}


const NO_VAULT: VaultStatus = { enabled: false, unlocked: false };

// Settings come from the document the core keeps; a build without that
// module simply runs on the defaults.
async function loadStartupSettings(): Promise<Settings> {
  try {
    return await backend.loadSettings();
  } catch (e) {
    if (isNotAvailable(e)) return { ...SETTINGS_DEFAULTS };
    throw e;
  }
}

const startupReads = (): Promise<[Settings, VaultStatus]> =>
  Promise.all([
    loadStartupSettings(),
    backend.vaultStatus().then(
      (v) => (v && typeof v === "object" ? { enabled: !!v.enabled, unlocked: !!v.unlocked } : NO_VAULT),
      () => NO_VAULT,
    ),
  ]);
// What the first screen waits for is asked for as the page's script runs,
// while the first frame is drawn; the first start-up of the root takes it.
let earlyReads: Promise<[Settings, VaultStatus]> | null = startupReads();
earlyReads.catch(() => {});
// The hosts document is read beside them: without a vault (as most devices
// are) it comes next, so its answer no longer waits for theirs. A vault's
// hosts are read from the vault instead, and this read is left unused.
let earlyHosts: Promise<HostRecord[]> | null = backend.loadHosts();
earlyHosts.catch(() => {});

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
  const [hostKeyQueue, setHostKeyQueue] = useState<HostKeyRequest[]>([]);
  const [promptQueue, setPromptQueue] = useState<SshPromptRequest[]>([]);
  const [passphraseQueue, setPassphraseQueue] = useState<PassphraseEntry[]>([]);
  const [passwordAsk, setPasswordAsk] = useState<PasswordAsk | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  // The folder sync panel, open with the host it starts on (or none).
  const [folderSync, setFolderSync] = useState<{ hostId: string | null } | null>(null);
  const [sharingOpen, setSharingOpen] = useState(false);
  const [fileDialog, setFileDialog] = useState<FileDialogRequest | null>(null);
  // The tunnels view, open with its host resolved (secrets filled in).
  const [tunnelsHost, setTunnelsHost] = useState<HostRecord | null>(null);

  // Current copies for callbacks that finish after later renders. The
  // workspace changes through `update`, which applies each step to the
  // latest state at once, so several steps in one turn compose.
  const current = useRef({ settingsDoc, vault, hosts, broadcast, phase });
  current.current = { settingsDoc, vault, hosts, broadcast, phase };
  const wsRef = useRef(ws);
  const closing = useRef(new Set<string>());
  const passphrases = useRef<PassphraseEntry[]>([]);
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

  const setPassphrases = useCallback((next: PassphraseEntry[]) => {
    passphrases.current = next;
    setPassphraseQueue(next);
  }, []);
  const dropPassphrases = useCallback(
    (paneId: string) => {
      if (passphrases.current.some((e) => e.paneId === paneId)) setPassphrases(passphrases.current.filter((e) => e.paneId !== paneId));
    },
    [setPassphrases],
  );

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
        askPassword: (host, refused) => new Promise((answer) => setPasswordAsk({ host, refused, answer })),
        showError: (text) => setErrorBanner(text),
      }),
    [],
  );

  // Resolved hosts whose password the server refused: not connected with again.
  const refusedHosts = useRef(new WeakSet<object>());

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
  const openFilesRef = useRef<(saved: HostRecord, initialPath?: string | null) => Promise<void>>(async () => {});
  const newLocalRef = useRef<() => void>(() => {});
  const { persistence, stillActive, canReopen, closeTab, reopenTab, restoreAtStart, openWorkspace } = useSessionRestore(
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

  // ---- reconnecting ------------------------------------------------------

  const reconnectRef = useRef<(paneId: string, fresh: boolean, byUser: boolean) => void>(() => {});
  const router = useMemo(
    () =>
      new SessionEventRouter({
        paneOfSession: (id) => paneBySession.get(id),
        terminalOf: (paneId) => terminalByPane.get(paneId)?.term,
        pane: (paneId) => wsRef.current.panes[paneId],
        generation: (paneId) => wsRef.current.gens[paneId],
        autoReconnect: () => current.current.settingsDoc.autoReconnect === true,
        opened: (paneId, sessionId) => {
          dropPassphrases(paneId);
          const host = wsRef.current.panes[paneId]?.host;
          if (host) void resolveHostSecrets.authenticated(host);
          update((w) => W.patchPane(w, paneId, { sessionId, status: "open", error: null }));
        },
        ended: (paneId, message) => update((w) => W.patchPane(w, paneId, { status: "closed", error: message })),
        reconnect: (paneId) => reconnectRef.current(paneId, false, false),
        tap: (paneId, bytes) => recordingEngine.tap(paneId, bytes),
        stopRecording: (paneId) => void recordingEngine.stop(paneId).catch(() => {}),
        scan: (paneId, sessionId, data) => triggerRuntime.scanOutput(paneId, sessionId, data),
        scanEnded: (paneId, sessionId, shown) => triggerRuntime.sessionEnded(paneId, sessionId, shown),
      }),
    [dropPassphrases, resolveHostSecrets, update],
  );

  const reconnectPane = useCallback(
    async (paneId: string, fresh: boolean, byUser: boolean) => {
      router.cancelReconnect(paneId);
      dropPassphrases(paneId);
      if (byUser) router.resetAttempts(paneId);
      const pane = wsRef.current.panes[paneId];
      if (!pane) return;
      let host = pane.host;
      // A pane whose password the server refused asks again on a retry.
      if ((pane.deferred || (pane.host && refusedHosts.current.has(pane.host))) && pane.host) {
        if (vaultLocked()) return;
        const saved = current.current.hosts.find((h) => h.id === pane.host!.id);
        if (!saved) return;
        const resolved = await resolveHostSecrets(saved);
        if (!resolved || vaultLocked() || !wsRef.current.panes[paneId]) return;
        host = resolved as PaneHost;
      }
      update((w) => W.restartPane(w, paneId, host, fresh));
    },
    [dropPassphrases, resolveHostSecrets, router, update],
  );
  reconnectRef.current = reconnectPane;

  // ---- tabs and panes ----------------------------------------------------

  const forgetPane = useCallback(
    (paneId: string) => {
      router.forgetPane(paneId);
      triggerRuntime.forgetPane(paneId);
      dropPassphrases(paneId);
    },
    [dropPassphrases, router],
  );

  const openPaneTab = useCallback(
    (kind: PaneKind, host: PaneHost | null, startDirectory: string | null, command: PaneCommand | null) =>
      update((w) => W.openPaneTab(w, kind, host, startDirectory, command)),
    [update],
  );

  // A local tab that starts where the active plain local pane is, once its
  // folder is brought up to date.
  const newLocalTerminal = useCallback(async () => {
    if (vaultLocked()) return;
    const tab = W.activeTab(wsRef.current);
    const pane = W.activePane(wsRef.current);
    if (!tab || !pane || pane.kind !== "local" || pane.command) return openPaneTab("local", null, null, null);
    if (pane.status === "open") await persistence.refreshDirectories();
    if (vaultLocked()) return;
    const now = persistence.getSessionPanes()[pane.paneId];
    const same = stillActive(tab.id, pane);
    openPaneTab("local", null, same ? now.currentDirectory || now.startDirectory || null : null, null);
  }, [openPaneTab, persistence]);
  newLocalRef.current = () => void newLocalTerminal();

  const splitActivePane = useCallback(
    async (dir: "row" | "col") => {
      if (vaultLocked()) return;
      const tab = W.activeTab(wsRef.current);
      if (!W.isTerminalTab(tab) || closing.current.has(tab.id)) return;
      const pane = wsRef.current.panes[tab.activePane];
      if (!pane) return;
      if (pane.kind === "local" && pane.status === "open") await persistence.refreshDirectories();
      if (!stillActive(tab.id, pane)) return;
      update((w) => W.splitPane(w, tab.activePane, dir));
    },
    [persistence, update],
  );

  const closeTabNow = useCallback(
    (tabId: string) => {
      const tab = wsRef.current.tabs.find((t) => t.id === tabId);
      if (!tab) return;
      if (W.isTerminalTab(tab)) for (const id of layoutLeaves(tab.root)) forgetPane(id);
      update((w) => W.closeTabNow(w, tabId));
    },
    [forgetPane, update],
  );

  closeTabNowRef.current = closeTabNow;

  const closePane = useCallback(
    (paneId: string) => {
      const tab = W.tabOfPane(wsRef.current, paneId);
      if (tab && layoutLeaves(tab.root).length === 1) return closeTab(tab.id);
      forgetPane(paneId);
      update((w) => W.removePane(w, paneId));
    },
    [closeTab, forgetPane, update],
  );

  const focusSoon = useCallback((paneId: string) => {
    requestAnimationFrame(() => {
      const pane = W.activePane(wsRef.current);
      if (pane?.paneId === paneId) focusPane(paneId);
    });
  }, []);

  const toggleFocusMode = useCallback(() => {
    if (vaultLocked() || !W.canFocusMode(wsRef.current, closing.current)) return;
    update(W.toggleFocusMode);
    const pane = W.activePane(wsRef.current);
    if (pane) focusSoon(pane.paneId);
  }, [focusSoon, update]);

  const focusPaneOnly = useCallback(
    (paneId: string) => {
      if (vaultLocked() || !W.canFocusMode(wsRef.current, closing.current)) return;
      update((w) => W.focusPaneOnly(w, paneId));
      focusSoon(paneId);
    },
    [focusSoon, update],
  );

  const renameTab = useCallback(
    (id: string, text: string | null) => {
      setRenamingTabId(null);
      if (text !== null) update((w) => W.renameTab(w, id, text));
    },
    [update],
  );

  // ---- reports of the panes ----------------------------------------------

  const paneError = useCallback(
    (paneId: string, message: string) => {
      update((w) => W.patchPane(w, paneId, { status: "error", error: shownConnectError(message) }));
      const pane = wsRef.current.panes[paneId];
      if (pane?.host && resolveHostSecrets.failed(pane.host, message)) refusedHosts.current.add(pane.host);
      if (!message.includes(PASSPHRASE_MARKER) || !pane?.host) return;
      const target = passphraseTarget(pane.host, message);
      if (!target || passphrases.current.some((e) => e.paneId === paneId)) return;
      setPassphrases([...passphrases.current, { paneId, host: pane.host, target: target as PaneHost }]);
    },
    [resolveHostSecrets, setPassphrases, update],
  );

  const submitPassphrase = useCallback(
    async (entry: PassphraseEntry, passphrase: string, remember: boolean) => {
      dropPassphrases(entry.paneId);
      if (vaultLocked()) return setErrorBanner("Unlock the vault before reconnecting.");
      if (remember && entry.target.id) {
        try {
          await backend.secretSet(entry.target.id, passphrase);
        } catch (e) {
          setErrorBanner(`Could not save the passphrase to the Keychain: ${typeof e === "string" ? e : String((e as Error)?.message ?? e)}`);
        }
      }
      if (vaultLocked()) return setErrorBanner("Unlock the vault before reconnecting.");
      const pane = wsRef.current.panes[entry.paneId];
      if (!pane || pane.host?.id !== entry.host.id || pane.status !== "error") {
        return setErrorBanner("The connection changed before the passphrase was applied; reconnect the pane to retry.");
      }
      const withKey = (h: PaneHost): PaneHost => ({
        ...h,
        ...(h.id === entry.target.id ? { passphrase } : {}),
        jump: h.jump ? withKey(h.jump as PaneHost) : h.jump,
      });
      update((w) => W.restartPane(w, entry.paneId, withKey(pane.host!), false));
    },
    [dropPassphrases, update],
  );

  const broadcastInput = useCallback((data: string, paneId: string) => {
    if (!current.current.broadcast) return false;
    const w = wsRef.current;
    const tab = W.activeTab(w);
    if (!W.isTerminalTab(tab)) return false;
    const ids = layoutLeaves(tab.root);
    if (!ids.includes(paneId) || ids.length < 2) return false;
    for (const id of ids) {
      const p = w.panes[id];
      if (p?.status === "open" && p.sessionId !== null) backend.write(p.sessionId, data).catch(() => {});
    }
    return true;
  }, []);

  const paneHandlers = useMemo(
    () => ({
      broadcast: broadcastInput,
      onReady: (paneId: string, sessionId: number) => router.ready(paneId, sessionId),
      onError: paneError,
      onTitle: (paneId: string, title: string) => update((w) => W.setPaneTitle(w, paneId, title)),
      onDirectory: (paneId: string, path: string, sessionId: number) => persistence.rememberDirectory(paneId, path, sessionId),
      onFocus: (paneId: string) => update((w) => W.activatePane(w, paneId)),
      onClose: closePane,
      onReconnect: (paneId: string) => void reconnectPane(paneId, false, true),
      onOpenHome: (paneId: string) => void reconnectPane(paneId, true, true),
      onDiscard: (sessionId: number) => router.abandon(sessionId),
    }),
    [broadcastInput, closePane, paneError, persistence, reconnectPane, router, update],
  );

  // ---- start-up, once ----------------------------------------------------

  useEffect(() => {
    const frame = requestAnimationFrame(() => setTimeout(() => void loadWorkspace().catch(() => {}), 0));
    return () => cancelAnimationFrame(frame);
  }, []);

  useEffect(() => {
    if (phase !== "ready") return;
    const timer = setTimeout(preloadLazyComponents, DIALOG_PRELOAD_DELAY_MS);
    return () => clearTimeout(timer);
  }, [phase]);

  useEffect(() => {
    let gone = false;
    const unguard = rootRef.current ? installInputGuard(document.body) : () => {};
    const unhush = installTooltipHush(document);
    triggerRuntime.start();
    // The router listens before any pane can exist.
    const offs: Promise<() => void>[] = [
      onSessionOutput((e) => router.output(e.id, e.data ?? "")),
      onSessionExit((e) => router.exit(e.id, e.message)),
      onHostKeyRequest((r) => setHostKeyQueue((q) => [...q, r])),
      onSshPrompt((r) => setPromptQueue((q) => [...q, r])),
    ];
    (async () => {
      try {
        const reads = earlyReads ?? startupReads();
        earlyReads = null;
        const plainHosts = earlyHosts;
        earlyHosts = null;
        const [loaded, status] = await reads;
        if (gone) return;
        let next = loaded;
        if (readStorage(COLORIZE_MARKER_KEY) === null) {
          if (next.colorize === true) {
            next = { ...next, colorize: false };
            backend.saveSettings(next).then(() => writeStorage(COLORIZE_MARKER_KEY, "1"), () => {});
          } else {
            writeStorage(COLORIZE_MARKER_KEY, "1");
          }
        }
        current.current.settingsDoc = next;
        setSettingsDoc(next);
        // The first pane draws with the GPU renderer unless it is off: its
        // code loads now, while the page waits for the hosts.
        if (sanitizeSettings(next).webgl !== false) void loadWebglRenderer().catch(() => {});
        setVault(status);
        if (status.enabled && !status.unlocked) {
          setPhase("locked");
          vaultFlowsRef.current.showLocked();
          return;
        }
        let loadedHosts: HostRecord[] = [];
        try {
          const deps = plainHosts ? { ...backendHostDeps, loadHosts: () => plainHosts } : backendHostDeps;
          const loaded = await loadSavedHosts(deps, status, () => !gone);
          loadedHosts = loaded.hosts;
          if (loaded.notice) setErrorBanner(loaded.notice);
        } catch (e) {
          // The document stays as it is: nothing is saved over it this run.
          hostsUnreadable.current = `The saved hosts could not be read, so they are not overwritten: ${errorText(e)}`;
          setErrorBanner(`Could not load saved hosts: ${errorText(e)}`);
        }
        if (gone) return;
        setHosts(loadedHosts);
        setPhase("ready");
        restoreAtStart(loadedHosts, next);
      } catch (e) {
        if (gone) return;
        setErrorBanner(`Could not load startup configuration: ${typeof e === "string" ? e : (e as Error)?.message ?? e}`);
        void newLocalTerminal();
      }
    })();
    return () => {
      gone = true;
      unguard();
      unhush();
      router.dispose();
      triggerRuntime.dispose();
      for (const off of offs) off.then((u) => u(), () => {});
    };
  }, [newLocalTerminal, restoreAtStart, router, setHosts, setVault]);

  // The workspace as the page's other scripts (and the end-to-end tests) may
  // reach it: what a pane shows, and opening a pane for a host, which is
  // where host connects end.
  useEffect(() => {
    const handle = {
      openPane: (kind: PaneKind, host: PaneHost | null, startDirectory: string | null = null) =>
        openPaneTab(kind, host, startDirectory, null),
      activePaneId: () => W.activePane(wsRef.current)?.paneId ?? null,
      paneText: (paneId?: string | null, lastLines?: number) => {
        const id = paneId ?? W.activePane(wsRef.current)?.paneId;
        return id ? paneScreenText(id, lastLines) : null;
      },
      panes: () => Object.values(wsRef.current.panes).map((p) => ({ ...p })),
      // A saved workspace's tabs added; resolves the failure text or null.
      openWorkspace: (workspace: SavedWorkspace) => openWorkspace(workspace),
      // Output given to a pane's widget that it has not parsed yet.
      unparsedBytes: (paneId: string) => router.unparsedBytes(paneId),
      // Output a pane's widget has parsed so far.
      parsedBytes: (paneId: string) => router.parsedBytes(paneId),
      // Text given to a pane's widget as if typed (benchmarks time the echo).
      typeText: (paneId: string, text: string) => terminalByPane.get(paneId)?.term.input(text, true),
      // The screen a pane shows: "normal" or "alternate".
      paneScreen: (paneId: string) => terminalByPane.get(paneId)?.term.buffer.active.type ?? null,
      openCommandHistory,
      // The line that makes a remote bash or zsh mark its commands.
      integrationScript: () => integrationScripts.combined,
      // The folder sync panel, starting on a saved host when one is named.
      openFolderSync: (hostId: string | null = null) => setFolderSync({ hostId }),
      openSharing: () => setSharingOpen(true),
      // A file-manager tab on a saved host, starting in a remote folder when one is named.
      openFiles: (hostId: string, initialPath: string | null = null) => {
        const saved = current.current.hosts.find((h) => h.id === hostId);
        if (saved) void openFilesRef.current(saved, initialPath);
      },
      // One file dialog (preview, quick editor, permissions) without a file manager tab.
      openFileDialog: (request: FileDialogRequest) => setFileDialog(request),
      confirmDangerousCommand: (text: string, targets: DangerTarget[]) => Promise.resolve(confirmDangerousCommand(text, targets)),
      // A local run whose argv and environment may hold vault references:
      // {code, stdout} or the failure text.
      runCommand: (argv: string[], env: Record<string, string> = {}) =>
        runWithVaultRefs({ kind: "local" }, argv, { env, cwd: "/" }).then(
          (r) => ({ code: r.result.code, stdout: r.stdout }),
          (e) => ({ error: errorText(e) }),
        ),
    };
    (window as unknown as { pelkoWorkspace?: typeof handle }).pelkoWorkspace = handle;
    return () => {
      delete (window as unknown as { pelkoWorkspace?: typeof handle }).pelkoWorkspace;
    };
  }, [openPaneTab, openWorkspace, router]);

  // Window blur and the global hot key follow their settings.
  const blurOn = settings.blur !== false;
  useEffect(() => {
    backend.setBlur(blurOn).catch(() => {});
  }, [blurOn]);

  const accelerator = hotkeyAccelerator(settings.globalHotkey);
  useEffect(() => {
    backend.setGlobalHotkey(accelerator).catch((e) => {
      if (isNotAvailable(e)) return;
      const text = typeof e === "string" ? e : (e as Error)?.message ?? String(e);
      showMessage(`Couldn't register the global hotkey "${accelerator ?? ""}": ${text}`, { title: "Global hotkey", kind: "error" });
    });
  }, [accelerator]);

  const title = windowTitle(ws.tabs, ws.activeTabId, ws.panes);
  useEffect(() => {
    document.title = title;
    getCurrentWindow()
      .setTitle(title)
      .catch(() => {});
  }, [title]);

  // Panes of the tab that just became visible fit their slots.
  const tabCount = ws.tabs.length;
  useEffect(() => {
    const timer = setTimeout(() => {
      const tab = W.activeTab(wsRef.current);
      if (W.isTerminalTab(tab)) for (const id of layoutLeaves(tab.root)) fitPane(id);
    }, 30);
    return () => clearTimeout(timer);
  }, [ws.activeTabId, tabCount]);

  // ---- keyboard surfaces: shortcuts, palette, launcher, global search ----

  const connectHost = useCallback(
    async (saved: HostRecord, startDirectory: string | null = null) => {
      if (vaultLocked()) return;
      const kind: PaneKind = saved.protocol === "telnet" || saved.protocol === "serial" ? saved.protocol : "ssh";
      const resolved = kind === "ssh" ? await resolveHostSecrets(saved) : saved;
      if (!resolved || vaultLocked()) return;
      openPaneTab(kind, resolved as PaneHost, startDirectory, null);
      const event: Record<string, unknown> = { type: "connect", host: resolved.host, label: resolved.label };
      if (kind !== "ssh") Object.assign(event, { protocol: kind, host: kind === "serial" && saved.serialPort ? saved.serialPort : saved.host });
      backend.auditAppend(event).catch(() => {});
    },
    [openPaneTab, resolveHostSecrets],
  );

  const openTunnels = useCallback(
    async (saved: HostRecord) => {
      if (vaultLocked()) return;
      const resolved = await resolveHostSecrets(saved);
      if (resolved && !vaultLocked()) setTunnelsHost(resolved as HostRecord);
    },
    [resolveHostSecrets],
  );
  // The sidebar's SFTP action: a file-manager tab on the host, once resolved.
  const { openFiles, renderFileTab } = useFileTabs({
    savedHosts: useCallback(() => current.current.hosts, []),
    vaultLocked: useCallback(() => current.current.vault.enabled && !current.current.vault.unlocked, []),
    resolve: resolveHostSecrets,
    openTab: useCallback((host: HostRecord, initialPath: string | null) => update((w) => W.openFileTab(w, host, initialPath)), [update]),
    closeTab,
  });
  openFilesRef.current = openFiles;
  // A resolved host holds secrets: locking the vault closes the view.
  const locked = vault.enabled && !vault.unlocked;
  useEffect(() => {
    if (locked) setTunnelsHost(null);
  }, [locked]);

  const connectQuick = useCallback(
    (address: string) =>
      quickConnect(address, {
        resolve: async (h) => (vaultLocked() ? null : ((await resolveHostSecrets(h)) as SavedHost | null)),
        openSshPane: (h) => openPaneTab("ssh", h as PaneHost, null, null),
        audit: (event) => backend.auditAppend(event),
      }),
    [openPaneTab, resolveHostSecrets],
  );

  // ---- saved hosts: the sidebar, the editor, the SSH config import ------

  const hostViews = useHostViews({
    hosts: hosts as SavedHost[],
    hostList,
    vaultLocked,
    currentHosts: () => current.current.hosts as SavedHost[],
    saveList: (list) => hostList.persist(list),
    commitHosts: setHosts,
    connectHost: (h) => void connectHost(h),
    openTunnels: (h) => void openTunnels(h),
    openFiles: (h) => void openFiles(h),
    newLocal: () => void newLocalTerminal(),
    quickConnect: <QuickConnect connect={connectQuick} />,
    showError: setErrorBanner,
  });

  const runShortcut = useCallback(
    (intent: ShortcutIntent): boolean => {
      const w = wsRef.current;
      const pane = W.activePane(w);
      switch (intent.kind) {
        case "newTerminal":
          newLocalTerminal();
          return true;
        case "reopen":
          reopenTab();
          return true;
        case "closePane":
          if (pane) closePane(pane.paneId);
          return true;
        case "split":
          splitActivePane(intent.dir);
          return true;
        case "focusMode":
          toggleFocusMode();
          return true;
        case "clear":
          if (pane) terminalByPane.get(pane.paneId)?.term.clear();
          return true;
        case "fontUp":
        case "fontDown": {
          const size = current.current.settingsDoc.fontSize;
          const base = typeof size === "number" && Number.isFinite(size) ? size : SETTINGS_DEFAULTS.fontSize;
          const next = intent.kind === "fontUp" ? Math.min(base + 1, FONT_SIZE_MAX) : Math.max(base - 1, FONT_SIZE_MIN);
          if (next !== size) applySettings({ ...current.current.settingsDoc, fontSize: next });
          return true;
        }
        case "tab": {
          const tab = w.tabs[intent.index];
          if (tab) update((x) => W.activateTab(x, tab.id));
          return !!tab;
        }
        case "sidebar":
          hostViews.toggleSidebar();
          return true;
        case "snippets":
          toggleSnippets();
          return true;
        default:
          // The file editor is not part of this build.
          return false;
      }
    },
    [applySettings, closePane, hostViews, newLocalTerminal, reopenTab, splitActivePane, toggleFocusMode, update],
  );

  const paletteCtx = useMemo(() => paletteContext(ws, hosts, canReopen), [ws, hosts, canReopen]);
  const rootTools = {
    remoteDesktop: {
      isActive: W.activeTab(ws)?.panel === "remoteDesktop",
      activate: () => !vaultLocked() && update((w) => W.openPanelTab(w, "remoteDesktop")),
    },
    sftpSync: {
      isActive: folderSync !== null,
      activate: () => {
        if (!vaultLocked()) setFolderSync((open) => (open ? null : { hostId: null }));
      },
    },
    sharing: {
      isActive: sharingOpen,
      activate: () => !vaultLocked() && setSharingOpen((open) => !open),
    },
  };
  const renderPanel = (panelTab: W.TabRecord) =>
    panelTab.fileHost ? (
      renderFileTab({ ...panelTab, fileHost: panelTab.fileHost })
    ) : panelTab.panel === "remoteDesktop" ? (
      <RemoteDesktopPanel
        hosts={hosts}
        resolveLocationHost={(location) => (location.kind === "ssh" ? resolveSavedHost(location.hostId) : Promise.resolve(null))}
        sshBlocked={vaultLocked()}
        onClose={() => closeTab(panelTab.id)}
      />
    ) : null;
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
          openLocal: (dir) => openPaneTab("local", null, dir, null),
          projects: () => backend.loadProjects(),
          openSnippet: (id) => toggleSnippets(id),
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
      newHost: (preset) => hostViews.openEditor(null, preset),
      armCompletionNotice: () => {
        const w = wsRef.current;
        const pane = W.isTerminalTab(W.activeTab(w)) ? W.activePane(w) : undefined;
        if (pane) armCompletionNotice(pane.paneId);
      },
    },
    { context: paletteCtx, tools: rootTools },
  );

  setDangerGuardSetting(() => current.current.settingsDoc.dangerousCommandGuard !== false);
  const currentWorkspace = useCallback(() => wsRef.current, []);
  const insertTarget = useCallback(() => {
    const w = wsRef.current;
    const pane = W.isTerminalTab(W.activeTab(w)) ? W.activePane(w) : null;
    return pane && pane.sessionId != null ? pane.paneId : null;
  }, []);

  // SSH questions, one at a time from each queue.
  const answerHostKey = (accept: boolean) => {
    const first = hostKeyQueue[0];
    if (!first) return;
    backend.respondHostKey(first.reqId, accept).catch(() => {});
    setHostKeyQueue((q) => q.filter((r) => r !== first));
  };
  const answerPrompt = (text: string) => {
    const first = promptQueue[0];
    if (!first) return;
    backend.respondSshPrompt(first.reqId, text).catch(() => {});
    setPromptQueue((q) => q.filter((r) => r !== first));
  };

  const theme = themeByName(settings.theme);
  const style = themeVariables(theme, settings, PLATFORM) as CSSProperties;
  const tab = W.activeTab(ws);
  const activePane = W.activePane(ws);
  let active: ActiveConnection | null = null;
  if (tab?.fileHost) {
    const h = tab.fileHost;
    active = { kind: "ssh", label: `Files — ${h.label || h.host}`, username: h.username, host: h.host, port: h.port, status: "open" };
  } else if (activePane) {
    active = {
      kind: activePane.kind,
      label: activePane.title,
      username: activePane.host?.username,
      host: activePane.host?.host,
      port: activePane.host?.port,
      status: activePane.status,
      paneId: activePane.paneId,
    };
  }
  const passphrase = passphraseQueue[0];
  const greetingBlocked =
    settingsOpen || shellBlocking || !!vaultFlows.mode || !!passcodeAsk || !!hostKeyQueue[0] || !!promptQueue[0] ||
    !!passwordAsk || !!passphrase;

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
        activeProject={null}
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
            <Suspense fallback={null}>
              <Workspace
                ws={ws}
                settings={settings}
                handlers={paneHandlers}
                onRatio={(tabId, path, ratio) => update((w) => W.setRatio(w, tabId, path, ratio))}
                onSelectFocused={focusPaneOnly}
                renderPanel={renderPanel}
              />
            </Suspense>
          )}
        </main>
        {surfaces.sidePanel}
      </div>
      <ConnectionStatusBar active={active} sessionId={activePane?.sessionId ?? null} />
      <TerminalDialogs insertTarget={insertTarget} workspace={currentWorkspace} />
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
          onOpenTriggers={() => {
            setSettingsOpen(false);
            openTool("triggers");
          }}
        />
      )}
      <OutputToolDialogs settings={settings} />
      {fileDialog && (
        <Suspense fallback={null}>
          <FileDialogHost request={fileDialog} hosts={hosts} resolveHost={resolveHostSecrets} onClose={() => setFileDialog(null)} />
        </Suspense>
      )}
      {folderSync && (
        <Suspense fallback={null}>
          <FolderSyncDialog
            hosts={hosts}
            resolveHost={resolveHostSecrets}
            initialHostId={folderSync.hostId}
            onClose={() => setFolderSync(null)}
          />
        </Suspense>
      )}
      {sharingOpen && !locked && (
        <Suspense fallback={null}>
          <SharingPanel
            hosts={hosts as SavedHost[]}
            importHost={(host) =>
              hostList.upsertHost(host as SavedHost).catch((e) => {
                setErrorBanner(`Could not import host: ${errorText(e)}`);
                throw e;
              })
            }
            onClose={() => setSharingOpen(false)}
          />
        </Suspense>
      )}
      {tunnelsHost && !locked && <TunnelsDialog host={tunnelsHost} onClose={() => setTunnelsHost(null)} />}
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
      {hostKeyQueue[0] && <HostKeyDialog key={hostKeyQueue[0].reqId} request={hostKeyQueue[0]} onAnswer={answerHostKey} />}
      {promptQueue[0] && <SshPromptDialog key={promptQueue[0].reqId} request={promptQueue[0]} onAnswer={answerPrompt} />}
      {!hostKeyQueue[0] && !promptQueue[0] && passwordAsk && (
        <SecretPromptDialog
          {...passwordPromptText(passwordAsk.host, passwordAsk.refused)}
          onSubmit={(secret, remember) => {
            setPasswordAsk(null);
            passwordAsk.answer({ secret, remember });
          }}
          onCancel={() => {
            setPasswordAsk(null);
            passwordAsk.answer(null);
          }}
        />
      )}
      {!hostKeyQueue[0] && !promptQueue[0] && !passwordAsk && passphrase && (
        <SecretPromptDialog
          key={passphrase.paneId}
          {...passphrasePromptText(passphrase.target)}
          onSubmit={(secret, remember) => void submitPassphrase(passphrase, secret, remember)}
          onCancel={() => dropPassphrases(passphrase.paneId)}
        />
      )}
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

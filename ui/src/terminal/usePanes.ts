// The terminal tabs and panes of the root: connecting saved hosts, opening,
// splitting, focusing and closing them, reconnecting a pane, the session events routed to the panes,
// the key passphrases asked for a pane, and the handlers the workspace gives
// each pane. The root owns the state; this works on it through its refs.
import { useCallback, useMemo, useRef, useState, type MutableRefObject } from "react";
import { backend, type HostRecord, type VaultStatus } from "../bridge/backend";
import type { SavedHost } from "../hosts/model";
import { quickConnect } from "../hosts/QuickConnect";
import { PASSPHRASE_MARKER, passphraseTarget, shownConnectError, type SecretResolver } from "../prompts/secrets";
import { recordingEngine } from "../recording/engine";
import type { Settings } from "../settings/defaults";
import { triggerRuntime } from "../triggers/live";
import { layoutLeaves } from "./layout";
import { discardInto, settleFirstLocalSession } from "./firstSession";
import { SessionEventRouter } from "./outputRouter";
import { focusPane } from "./paneFocus";
import { paneBySession, terminalByPane } from "./paneMaps";
import type { SessionPersistence } from "./sessionPersistence";
import * as W from "./workspace";
import type { PaneCommand, PaneHost, PaneKind, WorkspaceState } from "./workspace";

// A key whose passphrase the user is asked for, for one pane.
export interface PassphraseEntry {
  paneId: string;
  host: PaneHost;
  target: PaneHost;
}

export interface PaneDeps {
  wsRef: MutableRefObject<WorkspaceState>;
  current: MutableRefObject<{ settingsDoc: Settings; vault: VaultStatus; hosts: HostRecord[]; broadcast: boolean }>;
  closing: MutableRefObject<Set<string>>;
  update(step: (w: WorkspaceState) => WorkspaceState): void;
  resolveHostSecrets: SecretResolver;
  persistence: SessionPersistence;
  stillActive(tabId: string, pane: W.TerminalPane): boolean;
  closeTab(tabId: string): void;
  setErrorBanner(text: string): void;
  setRenamingTabId(id: string | null): void;
}

export function usePanes(deps: PaneDeps) {
  const { wsRef, current, closing, update, resolveHostSecrets, persistence, stillActive, closeTab, setErrorBanner, setRenamingTabId } = deps;
  const vaultLocked = () => current.current.vault.enabled && !current.current.vault.unlocked;
  const [passphraseQueue, setPassphraseQueue] = useState<PassphraseEntry[]>([]);
  const passphrases = useRef<PassphraseEntry[]>([]);
  // Resolved hosts whose password the server refused: not connected with again.
  const refusedHosts = useRef(new WeakSet<object>());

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
      // A pane closed before it took the start's first session leaves it to no one.
      settleFirstLocalSession(
        Object.values(wsRef.current.panes).filter((p) => p.paneId !== paneId),
        discardInto(router, backend.close),
      );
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
      onPaneStatus: (paneId: string, status: "open" | "error" | "closed") => update((w) => W.patchPane(w, paneId, { status })),
      onDiscard: (sessionId: number) => router.abandon(sessionId),
    }),
    [broadcastInput, closePane, paneError, persistence, reconnectPane, router, update],
  );

  // ---- connecting saved hosts -------------------------------------------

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

  const connectQuick = useCallback(
    (address: string) =>
      quickConnect(address, {
        resolve: async (h) => (vaultLocked() ? null : ((await resolveHostSecrets(h)) as SavedHost | null)),
        openSshPane: (h) => openPaneTab("ssh", h as PaneHost, null, null),
        audit: (event) => backend.auditAppend(event),
      }),
    [openPaneTab, resolveHostSecrets],
  );

  return {
    router,
    connectHost,
    connectQuick,
    reconnectPane,
    openPaneTab,
    newLocalTerminal,
    splitActivePane,
    closeTabNow,
    closePane,
    toggleFocusMode,
    focusPaneOnly,
    renameTab,
    paneHandlers,
    passphraseQueue,
    dropPassphrases,
    submitPassphrase,
  };
}

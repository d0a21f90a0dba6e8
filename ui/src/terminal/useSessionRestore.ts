// Session restore for the root: the restore snapshot kept written (on every
// change, once a second, on blur, before the page goes and on the core's
// save request), the layout rebuilt at start with SSH panes waiting for
// their hosts, closed tabs remembered and reopened, and saved workspaces
// opened. The root gives it its state refs and the few actions it needs.
import { useCallback, useEffect, useMemo, useRef, useState, type MutableRefObject } from "react";
import { backend, type HostRecord, type VaultStatus } from "../bridge/backend";
import { listen } from "../platform/event";
import type { Settings } from "../settings/defaults";
import { sanitizeSettings } from "../settings/model";
import { leafNode } from "./layout";
import { SAVE_ERROR, SessionPersistence } from "./sessionPersistence";
import { captureSession, LEGACY_SNAPSHOT_KEY, restoreSession, SNAPSHOT_KEY, storedSnapshot, type SessionSnapshot } from "./sessionSnapshot";
import { storedLayout } from "./storedLayout";
import * as W from "./workspace";
import type { PaneHost, TabRecord, TerminalPane, WorkspaceState } from "./workspace";
import { addOpenedTabs, hostTitle, workspaceToTabs, type Workspace as SavedWorkspace } from "./workspaces";

const MAX_CLOSED_TABS = 10;
const SNAPSHOT_INTERVAL_MS = 1000;

const errorText = (e: unknown) => (typeof e === "string" ? e : String((e as Error)?.message ?? e));

export interface RestoreDeps {
  wsRef: MutableRefObject<WorkspaceState>;
  current: MutableRefObject<{ settingsDoc: Settings; vault: VaultStatus; hosts: HostRecord[] }>;
  // Tabs being closed; tab and pane operations leave them alone.
  closing: MutableRefObject<Set<string>>;
  update(step: (w: WorkspaceState) => WorkspaceState): void;
  resolveSavedHost(hostId: string): Promise<PaneHost | null>;
  setErrorBanner(text: string): void;
  closeTabNow(tabId: string): void;
  openLocalTab(): void;
}

export function useSessionRestore(deps: RestoreDeps, ws: WorkspaceState, hosts: HostRecord[], restoreEnabled: boolean) {
  const latest = useRef(deps);
  latest.current = deps;
  const { wsRef, current, closing } = deps;
  const update = useCallback((step: (w: WorkspaceState) => WorkspaceState) => latest.current.update(step), []);
  const setErrorBanner = useCallback((text: string) => latest.current.setErrorBanner(text), []);
  const resolveSavedHost = useCallback((hostId: string) => latest.current.resolveSavedHost(hostId), []);
  const closeTabNow = useCallback((tabId: string) => latest.current.closeTabNow(tabId), []);
  const newLocalTerminal = useCallback(() => latest.current.openLocalTab(), []);
  const vaultLocked = () => current.current.vault.enabled && !current.current.vault.unlocked;

  const [closedTabs, setClosedTabsState] = useState<SessionSnapshot[]>([]);
  const [reopenBusy, setReopenBusy] = useState(false);
  const [wsReady, setWsReady] = useState(false);
  const closedRef = useRef<SessionSnapshot[]>([]);
  const readyRef = useRef(false);
  const reopening = useRef(false);
  const restoreOnce = useRef(false);

  const persistence = useMemo(
    () =>
      new SessionPersistence({
        inputs: () => ({
          tabs: wsRef.current.tabs,
          panes: wsRef.current.panes,
          activeTabId: wsRef.current.activeTabId,
          hosts: current.current.hosts,
          enabled: sanitizeSettings(current.current.settingsDoc).restoreSessions !== false,
          ready: readyRef.current,
        }),
        onDirectory: (paneId, directory, sessionId) =>
          update((w) => {
            const pane = w.panes[paneId];
            return pane?.sessionId === sessionId && pane.currentDirectory !== directory
              ? W.patchPane(w, paneId, { currentDirectory: directory })
              : w;
          }),
        onStorageError: () => setErrorBanner(SAVE_ERROR),
        sessionDirectories: () => backend.sessionDirectories(),
        completeSessionSave: (requestId) => backend.completeSessionSave(requestId),
        storage: {
          write: (text) => backend.saveSessionSnapshot(text),
          forgetLegacy: () => {
            localStorage.removeItem(SNAPSHOT_KEY);
            localStorage.removeItem(LEGACY_SNAPSHOT_KEY);
          },
        },
      }),
    [update],
  );

  const setClosedTabs = useCallback((next: SessionSnapshot[]) => {
    closedRef.current = next;
    setClosedTabsState(next);
  }, []);

  // Whether the tab is still active, not closing, and still shows that pane
  // as it was (same session and status) after a wait.
  const stillActive = (tabId: string, pane: TerminalPane) => {
    const w = wsRef.current;
    const tab = W.activeTab(w);
    const now = w.panes[pane.paneId];
    return (
      tab?.id === tabId &&
      !closing.current.has(tabId) &&
      tab.activePane === pane.paneId &&
      now?.sessionId === pane.sessionId &&
      now.status === pane.status &&
      !vaultLocked()
    );
  };

  // Answered from the start, also before the layout is restored.
  useEffect(() => {
    const off = listen<{ requestId: number }>("session-save-request", (e) => void persistence.answerSaveRequest(e.payload?.requestId));
    const saveOnUnload = () => void persistence.save();
    window.addEventListener("beforeunload", saveOnUnload);
    return () => {
      window.removeEventListener("beforeunload", saveOnUnload);
      off.then((u) => u(), () => {});
    };
  }, [persistence]);

  // A terminal tab is remembered (as a one-tab snapshot) before it closes.
  const closeTab = useCallback(
    async (tabId: string) => {
      if (closing.current.has(tabId)) return;
      const tab = wsRef.current.tabs.find((t) => t.id === tabId);
      if (!tab) return;
      if (!W.isTerminalTab(tab)) return closeTabNow(tabId);
      closing.current.add(tabId);
      try {
        await persistence.refreshDirectories();
        const now = wsRef.current.tabs.find((t) => t.id === tabId);
        if (!now) return;
        const entry = captureSession([now], persistence.getSessionPanes(), now.id, current.current.hosts);
        if (entry?.tabs.length === 1) setClosedTabs([...closedRef.current, entry].slice(-MAX_CLOSED_TABS));
        closeTabNow(tabId);
      } finally {
        closing.current.delete(tabId);
      }
    },
    [closeTabNow, persistence, setClosedTabs],
  );

  // The newest remembered tab back, its hosts resolved one after the other.
  // Nothing is added when the hosts or the vault changed meanwhile.
  const reopenTab = useCallback(async () => {
    const entry = closedRef.current[closedRef.current.length - 1];
    if (reopening.current || vaultLocked() || !entry) return;
    reopening.current = true;
    setReopenBusy(true);
    const firstPane = entry.panes[0]?.paneId;
    const forget = () => setClosedTabs(closedRef.current.filter((e) => e.panes[0]?.paneId !== firstPane));
    try {
      const first = restoreSession(entry, current.current.hosts as PaneHost[]);
      if (!first || first.tabs.length !== 1) {
        forget();
        setErrorBanner("The saved hosts for this closed tab are no longer available.");
        return;
      }
      const { hosts: hostsAtStart, vault: vaultAtStart } = current.current;
      const changed = () => current.current.hosts !== hostsAtStart || current.current.vault !== vaultAtStart;
      const resolved: PaneHost[] = [];
      for (const hostId of new Set(first.panes.map((p) => p.host?.id).filter((id): id is string => !!id))) {
        const host = await resolveSavedHost(hostId);
        if (!host || changed()) return;
        resolved.push(host);
      }
      if (changed() || vaultLocked()) return;
      const again = restoreSession(entry, resolved);
      if (!again || again.tabs.length !== 1) return;
      update((w) => addOpenedTabs(w, again));
      forget();
    } catch (e) {
      setErrorBanner(`Could not reopen the terminal tab: ${errorText(e)}`);
    } finally {
      reopening.current = false;
      setReopenBusy(false);
    }
  }, [resolveSavedHost, setClosedTabs, update]);

  // Adds a saved workspace's tabs once each of its hosts is resolved, one
  // after the other; the text of a failure, or null (also when the user
  // cancelled a host, which ends the opening silently).
  const openingWorkspace = useRef(false);
  const openWorkspace = useCallback(
    async (workspace: SavedWorkspace): Promise<string | null> => {
      if (openingWorkspace.current) return null;
      openingWorkspace.current = true;
      const locked = "Unlock the vault before opening a workspace.";
      try {
        if (vaultLocked()) return locked;
        const early = workspaceToTabs(workspace, current.current.hosts as PaneHost[]);
        if (!early.ok) return early.error;
        const { hosts: hostsAtStart, vault: vaultAtStart } = current.current;
        const resolved: PaneHost[] = [];
        for (const hostId of new Set(workspace.panes.flatMap((p) => (p.kind === "ssh" && p.hostId ? [p.hostId] : [])))) {
          const host = await resolveSavedHost(hostId);
          if (current.current.hosts !== hostsAtStart || current.current.vault !== vaultAtStart)
            return "SSH access changed while opening the workspace. Open it again.";
          if (!host) return null;
          resolved.push(host);
        }
        if (vaultLocked()) return locked;
        const opened = workspaceToTabs(workspace, resolved);
        if (!opened.ok) return opened.error;
        update((w) => addOpenedTabs(w, opened.value));
        return null;
      } catch (e) {
        return errorText(e);
      } finally {
        openingWorkspace.current = false;
      }
    },
    [resolveSavedHost, update],
  );

  // Resolves each restored host in turn; its deferred panes then connect, or
  // show why they cannot.
  // A saved host resolved again for what waits on it, or why it could not be.
  const resolveAgain = useCallback(
    async (hostId: string): Promise<{ host: PaneHost; failure: null } | { host: null; failure: string }> => {
      const locked = "Unlock the vault to reconnect";
      if (vaultLocked()) return { host: null, failure: locked };
      try {
        const host = await resolveSavedHost(hostId);
        if (!host) return { host: null, failure: "Connection cancelled" };
        return vaultLocked() ? { host: null, failure: locked } : { host, failure: null };
      } catch (e) {
        return { host: null, failure: errorText(e) };
      }
    },
    [resolveSavedHost],
  );

  const resolveRestoredHosts = useCallback(
    async (hostIds: string[]) => {
      for (const hostId of hostIds) {
        const { host, failure } = await resolveAgain(hostId);
        update((w) => {
          const panes = { ...w.panes };
          for (const p of Object.values(w.panes)) {
            if (!p.deferred || p.kind !== "ssh" || p.host?.id !== hostId) continue;
            panes[p.paneId] = failure
              ? { ...p, status: "error", error: failure }
              : { ...p, host, deferred: false, status: "connecting", error: null };
          }
          const tabs = w.tabs.map((t) => {
            if (!t.fileHost || !t.fileHostDeferred || t.fileHost.id !== hostId) return t;
            return failure ? { ...t, fileHostDeferred: false, fileHostError: failure } : { ...t, fileHost: host!, fileHostDeferred: false };
          });
          return { ...w, panes, tabs };
        });
      }
    },
    [resolveAgain, update],
  );

  // A file tab whose host could not be resolved tries again; the answer is
  // kept only while the tab still shows that host.
  const reconnectFilesTab = useCallback(
    async (tabId: string) => {
      const hostId = wsRef.current.tabs.find((t) => t.id === tabId)?.fileHost?.id;
      if (typeof hostId !== "string") return;
      const onTab = (step: (t: TabRecord) => TabRecord) =>
        update((w) => ({ ...w, tabs: w.tabs.map((t) => (t.id === tabId && t.fileHost?.id === hostId ? step(t) : t)) }));
      onTab((t) => ({ ...t, fileHostDeferred: true, fileHostError: undefined }));
      const { host, failure } = await resolveAgain(hostId);
      onTab((t) => (failure ? { ...t, fileHostDeferred: false, fileHostError: failure } : { ...t, fileHost: host!, fileHostDeferred: false }));
    },
    [resolveAgain, update, wsRef],
  );

  // Rebuilds the stored layout once the settings and saved hosts are known;
  // SSH panes wait for their hosts. Snapshots are written from then on.
  const restoreAtStart = useCallback(
    (savedHosts: HostRecord[], doc: Settings) => {
      if (restoreOnce.current) return;
      restoreOnce.current = true;
      const value = sanitizeSettings(doc).restoreSessions !== false ? storedSnapshot(storedLayout(), savedHosts) : null;
      const restored = value ? restoreSession(value, savedHosts as PaneHost[]) : null;
      const fileTabs = (restored?.fileTabs ?? []).map((f): TabRecord => {
        const id = W.newId();
        return { id, root: leafNode(id), activePane: id, fileHost: f.host, fileHostDeferred: true, title: f.title ?? `Files — ${hostTitle(f.host)}` };
      });
      if (restored && restored.tabs.length + fileTabs.length > 0) {
        const panes = restored.panes.map((p): TerminalPane => (p.kind === "ssh" ? { ...p, deferred: true, status: "closed" } : p));
        update((w) => ({
          tabs: [...w.tabs, ...restored.tabs, ...fileTabs],
          activeTabId: restored.activeTabId ?? fileTabs[0]?.id ?? w.activeTabId,
          panes: { ...w.panes, ...Object.fromEntries(panes.map((p) => [p.paneId, p])) },
          gens: { ...w.gens, ...Object.fromEntries(panes.map((p) => [p.paneId, 0])) },
        }));
        const hostIds = [...panes.filter((p) => p.kind === "ssh").map((p) => p.host!.id!), ...fileTabs.map((t) => t.fileHost!.id!)];
        void resolveRestoredHosts([...new Set(hostIds)]);
      } else if (wsRef.current.tabs.length === 0) {
        void newLocalTerminal();
      }
      readyRef.current = true;
      setWsReady(true);
    },
    [newLocalTerminal, resolveRestoredHosts, update],
  );

  // The snapshot follows every change, and once a second and on blur with
  // the folders brought up to date.
  useEffect(() => {
    persistence.prune();
    void persistence.save();
  }, [persistence, ws.tabs, ws.panes, ws.activeTabId, hosts, restoreEnabled, wsReady]);
  useEffect(() => {
    if (!wsReady || !restoreEnabled) return;
    const tick = () => void persistence.refreshDirectories().then(() => persistence.save());
    tick();
    const timer = setInterval(tick, SNAPSHOT_INTERVAL_MS);
    window.addEventListener("blur", tick);
    return () => {
      clearInterval(timer);
      window.removeEventListener("blur", tick);
    };
  }, [persistence, restoreEnabled, wsReady]);

  return {
    persistence,
    stillActive,
    canReopen: closedTabs.length > 0 && !reopenBusy,
    closeTab,
    reopenTab,
    restoreAtStart,
    openWorkspace,
    reconnectFilesTab,
  };
}

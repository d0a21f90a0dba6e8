// The one owner of the page's state: settings, hosts, vault status, tabs and
// panes, the queues of SSH questions and the open dialogs. It runs the
// start-up sequence, applies settings to the core and the window, and draws
// the frame the feature views live in.
import { useCallback, useEffect, useRef, useState, type CSSProperties } from "react";
import {
  backend,
  isNotAvailable,
  onHostKeyRequest,
  onSshPrompt,
  type HostKeyRequest,
  type HostRecord,
  type SshPromptRequest,
  type VaultStatus,
} from "../bridge/backend";
import { getCurrentWindow } from "../platform/window";
import { HostKeyDialog } from "../prompts/HostKeyDialog";
import { SshPromptDialog } from "../prompts/SshPromptDialog";
import { SETTINGS_DEFAULTS, type Settings } from "../settings/defaults";
import { COLORIZE_MARKER_KEY, hotkeyAccelerator, sanitizeSettings } from "../settings/model";
import { SettingsDialog } from "../settings/SettingsDialog";
import { themeByName, themeVariables } from "../settings/themes";
import { showMessage } from "./dialogs";
import { installInputGuard } from "./inputGuard";
import { PLATFORM, shortcutPrefix } from "./platform";
import { StatusBar, type ActiveConnection } from "./StatusBar";
import { readStorage, writeStorage } from "./storage";
import { newId, paneIds, windowTitle, type PaneRecord, type TabRecord } from "./tabs";
import { TitleBar } from "./TitleBar";

type Phase = "pending" | "locked" | "ready";

interface ClosedTab {
  tab: TabRecord;
  panes: PaneRecord[];
}

const NO_VAULT: VaultStatus = { enabled: false, unlocked: false };

// Settings come from the document the core keeps; a build without that
// module simply runs on the defaults.
async function loadStartupSettings(): Promise<Settings> {
  try {
    return sanitizeSettings(await backend.loadSettings());
  } catch (e) {
    if (isNotAvailable(e)) return { ...SETTINGS_DEFAULTS };
    throw e;
  }
}

async function loadStartupHosts(vault: VaultStatus): Promise<HostRecord[]> {
  try {
    const hosts = vault.enabled && vault.unlocked ? await backend.vaultLoadHosts() : await backend.loadHosts();
    return Array.isArray(hosts) ? hosts : [];
  } catch (e) {
    if (isNotAvailable(e)) return [];
    throw e;
  }
}

export function AppRoot() {
  const [settings, setSettings] = useState<Settings>(() => ({ ...SETTINGS_DEFAULTS }));
  const [vault, setVault] = useState<VaultStatus>(NO_VAULT);
  const [, setHosts] = useState<HostRecord[]>([]);
  const [phase, setPhase] = useState<Phase>("pending");
  const [tabs, setTabs] = useState<TabRecord[]>([]);
  const [activeTabId, setActiveTabId] = useState<string | null>(null);
  const [panes, setPanes] = useState<Record<string, PaneRecord>>({});
  const [closedTabs, setClosedTabs] = useState<ClosedTab[]>([]);
  const [renamingTabId, setRenamingTabId] = useState<string | null>(null);
  const [broadcast, setBroadcast] = useState(false);
  const [errorBanner, setErrorBanner] = useState<string | null>(null);
  const [hostKeyQueue, setHostKeyQueue] = useState<HostKeyRequest[]>([]);
  const [promptQueue, setPromptQueue] = useState<SshPromptRequest[]>([]);
  const [settingsOpen, setSettingsOpen] = useState(false);

  // Current copies for callbacks that finish after later renders.
  const current = useRef({ settings, tabs, activeTabId, panes, vault });
  current.current = { settings, tabs, activeTabId, panes, vault };
  const rootRef = useRef<HTMLDivElement>(null);

  const applySettings = useCallback((next: Settings) => {
    current.current.settings = next;
    setSettings(next);
    backend.saveSettings(next).catch(() => {});
  }, []);

  const openPaneTab = useCallback((kind: PaneRecord["kind"], title: string) => {
    const pane: PaneRecord = { paneId: newId(), sessionId: null, title, kind, status: "connecting" };
    const tab: TabRecord = { id: newId(), root: { type: "leaf", paneId: pane.paneId }, activePane: pane.paneId };
    setPanes((p) => ({ ...p, [pane.paneId]: pane }));
    setTabs((t) => [...t, tab]);
    setActiveTabId(tab.id);
  }, []);

  const newLocalTerminal = useCallback(() => {
    const v = current.current.vault;
    if (v.enabled && !v.unlocked) return;
    openPaneTab("local", "Local");
  }, [openPaneTab]);

  // Start-up, once.
  useEffect(() => {
    let gone = false;
    const unguard = rootRef.current ? installInputGuard(document.body) : () => {};
    const offs: Promise<() => void>[] = [
      onHostKeyRequest((r) => setHostKeyQueue((q) => [...q, r])),
      onSshPrompt((r) => setPromptQueue((q) => [...q, r])),
    ];
    (async () => {
      try {
        const [loaded, status] = await Promise.all([
          loadStartupSettings(),
          backend.vaultStatus().then(
            (v) => (v && typeof v === "object" ? { enabled: !!v.enabled, unlocked: !!v.unlocked } : NO_VAULT),
            () => NO_VAULT,
          ),
        ]);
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
        current.current.settings = next;
        setSettings(next);
        setVault(status);
        current.current.vault = status;
        if (status.enabled && !status.unlocked) {
          setPhase("locked");
          return;
        }
        const hosts = await loadStartupHosts(status);
        if (gone) return;
        setHosts(hosts);
        setPhase("ready");
      } catch (e) {
        if (gone) return;
        setErrorBanner(`Could not load startup configuration: ${typeof e === "string" ? e : (e as Error)?.message ?? e}`);
        newLocalTerminal();
      }
    })();
    return () => {
      gone = true;
      unguard();
      for (const off of offs) off.then((u) => u(), () => {});
    };
  }, [newLocalTerminal]);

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

  const title = windowTitle(tabs, activeTabId, panes);
  useEffect(() => {
    document.title = title;
    getCurrentWindow()
      .setTitle(title)
      .catch(() => {});
  }, [title]);

  // Tabs.
  const closeTab = useCallback((id: string) => {
    const { tabs: all, panes: allPanes, activeTabId: active } = current.current;
    const index = all.findIndex((t) => t.id === id);
    if (index < 0) return;
    const tab = all[index];
    const owned = paneIds(tab.root);
    setClosedTabs((c) => [...c, { tab, panes: owned.map((p) => allPanes[p]).filter(Boolean) }]);
    const rest = all.filter((t) => t.id !== id);
    setTabs(rest);
    setPanes((p) => {
      const next = { ...p };
      for (const paneId of owned) delete next[paneId];
      return next;
    });
    if (active === id) setActiveTabId(rest[Math.min(index, rest.length - 1)]?.id ?? null);
  }, []);

  const reopenTab = useCallback(() => {
    setClosedTabs((c) => {
      const last = c[c.length - 1];
      if (!last) return c;
      setPanes((p) => ({ ...p, ...Object.fromEntries(last.panes.map((pane) => [pane.paneId, pane])) }));
      setTabs((t) => [...t, last.tab]);
      setActiveTabId(last.tab.id);
      return c.slice(0, -1);
    });
  }, []);

  const renameTab = useCallback((id: string, text: string | null) => {
    setRenamingTabId(null);
    if (text === null) return;
    const trimmed = text.trim();
    setTabs((all) =>
      all.map((t) => {
        if (t.id !== id) return t;
        const { title: _old, ...rest } = t;
        return trimmed ? { ...rest, title: trimmed } : rest;
      }),
    );
  }, []);

  const toggleFocus = useCallback(() => {
    setTabs((all) => all.map((t) => (t.id === current.current.activeTabId ? { ...t, focusMode: !t.focusMode } : t)));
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
  const activeTab = tabs.find((t) => t.id === activeTabId);
  const activePane = activeTab ? panes[activeTab.activePane] : undefined;
  const active: ActiveConnection | null = activePane
    ? {
        kind: activePane.kind,
        label: activePane.title,
        username: activePane.host?.username,
        host: activePane.host?.host,
        port: activePane.host?.port,
        status: activePane.status,
        paneId: activePane.paneId,
      }
    : null;

  return (
    <div
      ref={rootRef}
      className={`app ${theme.dark ? "app-dark" : "app-light"}`}
      style={style}
      data-phase={phase}
      data-testid="app-root"
    >
      <TitleBar
        tabs={tabs}
        activeTabId={activeTabId}
        panes={panes}
        renamingTabId={renamingTabId}
        canReopen={closedTabs.length > 0}
        broadcast={broadcast}
        activeProject={null}
        onSelectTab={setActiveTabId}
        onCloseTab={closeTab}
        onNewTab={newLocalTerminal}
        onReopen={reopenTab}
        onToggleFocus={toggleFocus}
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
        <main className="content">
          {tabs.length === 0 ? (
            <div className="empty-state">
              <span className="brand">pelko</span>
              <p>Your terminal, your rules.</p>
              <button className="btn" onClick={newLocalTerminal}>
                New local terminal ({shortcutPrefix()}T)
              </button>
            </div>
          ) : (
            tabs.map((t) => (
              <div key={t.id} className="tab-box" style={{ display: t.id === activeTabId ? undefined : "none" }} data-tab-id={t.id} />
            ))
          )}
        </main>
      </div>
      <StatusBar active={active} sessionId={activePane?.sessionId ?? null} />
      {settingsOpen && (
        <SettingsDialog
          settings={settings}
          onChange={applySettings}
          onClose={() => setSettingsOpen(false)}
          applyTheme={(name) => applySettings({ ...current.current.settings, theme: name })}
          vault={vault}
        />
      )}
      {hostKeyQueue[0] && <HostKeyDialog key={hostKeyQueue[0].reqId} request={hostKeyQueue[0]} onAnswer={answerHostKey} />}
      {promptQueue[0] && <SshPromptDialog key={promptQueue[0].reqId} request={promptQueue[0]} onAnswer={answerPrompt} />}
    </div>
  );
}

// The root's effects on the world around the page: the workspace handle the
// page's other scripts and the end-to-end tests reach, and the window's
// blur, global hot key, title and pane fitting following the settings and
// the tabs.
import { useEffect, type MutableRefObject } from "react";
import { backend, isNotAvailable, type HostRecord } from "../bridge/backend";
import type { FileDialogRequest } from "../files/dialogs/FileDialogHost";
import { getCurrentWindow } from "../platform/window";
import type { Settings } from "../settings/defaults";
import { hotkeyAccelerator } from "../settings/model";
import { confirmDangerousCommand, type DangerTarget } from "../terminal/dangerGuard";
import { layoutLeaves } from "../terminal/layout";
import type { SessionEventRouter } from "../terminal/outputRouter";
import { fitPane } from "../terminal/paneFocus";
import { paneScreenText, terminalByPane } from "../terminal/paneMaps";
import { integrationScripts } from "../terminal/shellIntegration";
import { openCommandHistory } from "../terminal/TerminalDialogs";
import * as W from "../terminal/workspace";
import type { PaneCommand, PaneHost, PaneKind, WorkspaceState } from "../terminal/workspace";
import type { Workspace as SavedWorkspace } from "../terminal/workspaces";
import { runWithVaultRefs } from "../vault/run";
import { showMessage } from "./dialogs";
import { windowTitle } from "./tabs";
import { openTool } from "./toolOpeners";

const errorText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

export interface HandleDeps {
  wsRef: MutableRefObject<WorkspaceState>;
  current: MutableRefObject<{ hosts: HostRecord[] }>;
  router: SessionEventRouter;
  openPaneTab(kind: PaneKind, host: PaneHost | null, startDirectory: string | null, command: PaneCommand | null): void;
  openWorkspace(workspace: SavedWorkspace): Promise<string | null>;
}

  // The workspace as the page's other scripts (and the end-to-end tests) may
  // reach it: what a pane shows, and opening a pane for a host, which is
  // where host connects end.
export function useWorkspaceHandle(deps: HandleDeps) {
  const { wsRef, current, router, openPaneTab, openWorkspace } = deps;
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
      openFolderSync: (hostId: string | null = null) => openTool("sftpSync", { hostId }),
      openSharing: () => openTool("sharing"),
      // A registered tool opened as the launcher or another tool opens it.
      openTool: (id: string, request?: unknown) => openTool(id, request),
      // A file-manager tab on a saved host, starting in a remote folder when one is named.
      openFiles: (hostId: string, initialPath: string | null = null) => {
        const saved = current.current.hosts.find((h) => h.id === hostId);
        if (saved) openTool("files", { host: saved, initialPath });
      },
      // One file dialog (preview, quick editor, permissions) without a file manager tab.
      openFileDialog: (request: FileDialogRequest) => openTool("fileDialogs", request),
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
}

// Window blur and the global hot key follow their settings; the title the
// tabs; the panes of a tab that becomes visible fit their slots.
export function useWindowSettings(settings: Settings, ws: WorkspaceState, wsRef: MutableRefObject<WorkspaceState>) {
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

  const tabCount = ws.tabs.length;
  useEffect(() => {
    const timer = setTimeout(() => {
      const tab = W.activeTab(wsRef.current);
      if (W.isTerminalTab(tab)) for (const id of layoutLeaves(tab.root)) fitPane(id);
    }, 30);
    return () => clearTimeout(timer);
  }, [ws.activeTabId, tabCount]);
}

// The host views the root shows (sidebar, editor, SSH config import) and the
// root's host actions behind them, kept here so the root only wires them in.
import { useCallback, useState, type ReactNode } from "react";
import { HostSidebar } from "./HostSidebar";
import type { SavedHost } from "./model";
import type { ImportedHost } from "./sshConfigImport";
import type { HostList } from "./store";
import { lazyComponent } from "../shell/lazyComponent";

const HostEditor = lazyComponent(() => import("./HostEditor"), "HostEditor");
const SshConfigImportDialog = lazyComponent(() => import("./SshConfigImportDialog"), "SshConfigImportDialog");

export interface HostViewDeps {
  hosts: readonly SavedHost[];
  hostList: HostList;
  vaultLocked(): boolean;
  // The list as it is now, for actions that finish after later renders.
  currentHosts(): SavedHost[];
  // Writes a whole list where hosts live (plain document or vault).
  saveList(list: SavedHost[]): Promise<void>;
  // Makes a saved list current.
  commitHosts(list: SavedHost[]): void;
  connectHost(host: SavedHost): void;
  // Absent while this build has no file manager.
  openFiles?(host: SavedHost): void;
  openTunnels?(host: SavedHost): void;
  newLocal(): void;
  quickConnect: ReactNode;
  showError(text: string): void;
}

type EditorState = { host: SavedHost | null; preset?: "telnet" | "serial" } | null;

const text = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

export function useHostViews(deps: HostViewDeps) {
  const [sidebarOpen, setSidebarOpen] = useState(true);
  const [tagFilter, setTagFilter] = useState<string | null>(null);
  const [editor, setEditor] = useState<EditorState>(null);
  const [importing, setImporting] = useState(false);

  const openEditor = useCallback((host: SavedHost | null, preset?: "telnet" | "serial") => setEditor({ host, preset }), []);
  const openImport = useCallback(() => setImporting(true), []);
  const toggleSidebar = useCallback(() => setSidebarOpen((open) => !open), []);
  const showSidebar = useCallback(() => setSidebarOpen(true), []);
  const showTag = useCallback((tag: string | null) => {
    setTagFilter(tag);
    if (tag !== null) setSidebarOpen(true);
  }, []);

  const applyImport = async (chosen: ImportedHost[], group: string, tags: string[]) =>
    (await import("./sshConfigImport")).applySshConfigImport<SavedHost>(
      {
        vaultLocked: deps.vaultLocked,
        hosts: deps.currentHosts,
        save: deps.saveList,
        commit: deps.commitHosts,
      },
      chosen,
      group,
      tags,
    );

  const sidebar = sidebarOpen ? (
    <HostSidebar
      hosts={deps.hosts}
      tagFilter={tagFilter}
      quickConnect={deps.quickConnect}
      onTagFilter={setTagFilter}
      onConnect={deps.connectHost}
      onSftp={deps.openFiles}
      onForward={deps.openTunnels}
      onEdit={(h) => openEditor(h)}
      onDuplicate={(h) => void deps.hostList.duplicateHost(h).catch((e) => deps.showError(text(e)))}
      onDelete={(h) => void deps.hostList.deleteHost(h).catch((e) => deps.showError(text(e)))}
      onAdd={() => openEditor(null)}
      onImport={openImport}
      onNewLocal={deps.newLocal}
    />
  ) : null;

  const dialogs = (
    <>
      {editor && (
        <HostEditor
          host={editor.host}
          presetProtocol={editor.preset}
          hosts={deps.hosts}
          onSave={async (h) => {
            await deps.hostList.upsertHost(h);
            setEditor(null);
          }}
          onCancel={() => setEditor(null)}
        />
      )}
      {importing && <SshConfigImportDialog hosts={deps.hosts} onApply={applyImport} onClose={() => setImporting(false)} />}
    </>
  );

  return { sidebar, dialogs, sidebarOpen, toggleSidebar, showSidebar, openEditor, openImport, showTag, tagFilter };
}

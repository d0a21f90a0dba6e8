// The root's file-manager tabs: opening one for a saved host (resolved once
// per host however many callers ask at the same time) and drawing a tab's
// content, which waits while a restored tab's host is still being resolved.
import { lazy, useCallback, useMemo } from "react";
import type { HostRecord } from "../bridge/backend";
import { createLocationHosts } from "../hosts/locationHosts";
import type { TabRecord } from "../terminal/workspace";

const FileManager = lazy(() => import("./FileManager").then((m) => ({ default: m.FileManager })));

export interface FileTabDeps {
  savedHosts(): readonly HostRecord[];
  vaultLocked(): boolean;
  // The host with its secrets filled in, or null (cancelled, refused).
  resolve(host: HostRecord): Promise<HostRecord | null>;
  openTab(host: HostRecord, initialPath: string | null): void;
  closeTab(tabId: string): void;
}

export function useFileTabs(deps: FileTabDeps) {
  const { savedHosts, vaultLocked, resolve, openTab } = deps;
  const locationHosts = useMemo(
    () =>
      createLocationHosts({
        savedHosts,
        vaultLocked,
        resolve,
        // Each file tab opens its own connection: nothing cached to drop.
        dropConnection: () => {},
      }),
    [resolve, savedHosts, vaultLocked],
  );

  const openFiles = useCallback(
    async (saved: HostRecord, initialPath: string | null = null) => {
      if (vaultLocked() || typeof saved.id !== "string") return;
      const resolved = await locationHosts.resolveLocationHost({ kind: "ssh", hostId: saved.id });
      if (resolved && !vaultLocked()) openTab(resolved, initialPath);
    },
    [locationHosts, openTab, vaultLocked],
  );

  const renderFileTab = (tab: TabRecord & { fileHost: HostRecord }) =>
    tab.fileHostDeferred || tab.fileHostError ? (
      <p className="files-waiting muted">{tab.fileHostError ?? "Connecting…"}</p>
    ) : (
      <FileManager host={tab.fileHost} initialPath={tab.fileInitialPath} sshBlocked={vaultLocked()} onClose={() => deps.closeTab(tab.id)} />
    );

  return { openFiles, renderFileTab };
}

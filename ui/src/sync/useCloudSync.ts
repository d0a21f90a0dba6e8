// Ties the sync engine to the application: the engine reads and applies
// hosts and settings through the root, runs while `syncEnabled` is on, and
// the settings section's actions turn it on and off.
import { useEffect, useMemo, useState } from "react";
import { ask } from "../platform/dialog";
import type { Settings } from "../settings/defaults";
import type { SyncStatus } from "./engine";
import type { SyncSectionProps } from "./SyncSettingsSection";
import { syncEngine } from "./syncService";

export interface CloudSyncDeps {
  settings(): Settings;
  // True while the host list is not this device's real list: the vault is
  // locked, the start-up load has not finished, or the document could not
  // be read. The hosts document is then neither pulled nor pushed, so an
  // empty list in memory never replaces the synced one.
  hostsUnavailable(): boolean;
  hosts(): unknown[];
  // Makes the list current and persists it; a failure is thrown.
  replaceHosts(hosts: unknown[]): Promise<void>;
  // The root's one apply operation for settings.
  applySettings(next: Settings): void;
  notify(text: string): void;
}

const FORGET_QUESTION =
  "Delete ALL your synced data from the cloud? Your local hosts, snippets, settings and workspaces stay on this device, but the cloud copy is removed and sync is turned off here. This cannot be undone.";

const text = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

export function useCloudSync(deps: CloudSyncDeps, enabled: boolean, baseUrl: unknown): SyncSectionProps {
  const [status, setStatus] = useState<SyncStatus>({ enabled: false, online: true, syncing: false, lastSyncedAt: null, lastError: null });
  const depsRef = useMemo(() => ({ current: deps }), []);
  depsRef.current = deps;

  useEffect(() => {
    const d = () => depsRef.current;
    syncEngine.setSyncHost({
      vaultLocked: () => d().hostsUnavailable(),
      getHosts: () => d().hosts(),
      applyHosts: (hosts) =>
        d()
          .replaceHosts(hosts)
          .catch((e) => d().notify(`Could not save synced hosts: ${text(e)} — changes may not persist after you quit.`)),
      getSettings: () => d().settings() as unknown as Record<string, unknown>,
      applySettings: (s) => d().applySettings(s as unknown as Settings),
    });
    return syncEngine.subscribeSyncStatus(setStatus);
  }, [depsRef]);

  useEffect(() => {
    if (enabled) void syncEngine.startSync(baseUrl);
    else syncEngine.stopSync();
  }, [enabled, baseUrl]);

  return useMemo(() => {
    const d = () => depsRef.current;
    const setEnabled = (on: boolean) => d().applySettings({ ...d().settings(), syncEnabled: on });
    return {
      status,
      onEnableSync: async (code: string) => {
        await syncEngine.enableSync(code, d().settings().syncBaseUrl);
        setEnabled(true);
      },
      onDisableSync: async () => {
        try {
          await syncEngine.disableSync();
          setEnabled(false);
        } catch (e) {
          void syncEngine.startSync(d().settings().syncBaseUrl);
          throw e;
        }
      },
      onForgetSync: async () => {
        if (!(await ask(FORGET_QUESTION, { title: "Forget synced data", kind: "warning" }))) return null;
        try {
          const result = await syncEngine.forgetSyncedData();
          setEnabled(false);
          return result;
        } catch (e) {
          void syncEngine.startSync(d().settings().syncBaseUrl);
          throw e;
        }
      },
      onSyncNow: () => void syncEngine.syncNow(),
      listConflicts: () => syncEngine.listConflicts(),
      previewConflict: (doc: string, id: string) => syncEngine.previewConflict(doc, id),
      resolveConflict: (doc: string, id: string, action: "restore" | "dismiss") => syncEngine.resolveConflict(doc, id, action),
    };
  }, [status, depsRef]);
}

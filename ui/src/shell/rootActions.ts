// Root operations behind the palette and global search that need more than
// one of the root's states: moving the configuration to and from a file, and
// opening a picked search result.
import { backend, type HostRecord } from "../bridge/backend";
import { writeText } from "../platform/clipboard";
import { open, save } from "../platform/dialog";
import type { Settings } from "../settings/defaults";
import type { TerminalPane } from "../terminal/workspace";
import { showMessage } from "./dialogs";
import type { SearchItem } from "./search";

const errorText = (e: unknown) => (typeof e === "string" ? e : ((e as Error)?.message ?? String(e)));

export async function exportConfig(): Promise<void> {
  try {
    const path = await save({ title: "Export pelko config", defaultPath: "pelko-config.json" });
    if (path) await backend.exportBundleTo(path);
  } catch (e) {
    await showMessage(errorText(e), { title: "Export failed", kind: "error" });
  }
}

export async function importConfig(reload: (settings: Settings, hosts: HostRecord[]) => void): Promise<void> {
  try {
    const path = await open({ title: "Import pelko config" });
    if (typeof path !== "string") return;
    await backend.importBundleFrom(path, false);
    // The imported hosts went where the list lives: the vault while it is on.
    const vault = await backend.vaultStatus();
    const [settings, hosts] = await Promise.all([
      backend.loadSettings(),
      vault.enabled ? backend.vaultLoadHosts() : backend.loadHosts(),
    ]);
    reload(settings, Array.isArray(hosts) ? hosts : []);
  } catch (e) {
    await showMessage(errorText(e), { title: "Import failed", kind: "error" });
  }
}

export interface SearchResultDeps {
  hosts: readonly HostRecord[];
  activePane: TerminalPane | undefined;
  connectHost(host: HostRecord, startDirectory?: string | null): void;
  openLocal(startDirectory: string): void;
  projects: () => Promise<unknown[]>;
  // Opens the snippets panel on one snippet.
  openSnippet?(id: string): void;
}

// A command goes into the active terminal's input line without being run;
// with no terminal to take it, it goes to the clipboard.
async function typeOrCopy(command: string, pane: TerminalPane | undefined): Promise<void> {
  if (pane && pane.status === "open" && pane.sessionId !== null) {
    try {
      await backend.write(pane.sessionId, command);
      return;
    } catch {
      // fall through to the clipboard
    }
  }
  try {
    await writeText(command);
  } catch {
    await navigator.clipboard?.writeText(command).catch(() => {});
  }
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null;

export async function openSearchResult(item: SearchItem, command: string | undefined, deps: SearchResultDeps): Promise<void> {
  switch (item.type) {
    case "host": {
      const host = deps.hosts.find((h) => h.id === item.id);
      if (host) deps.connectHost(host);
      return;
    }
    case "snippet":
      if (deps.openSnippet) return deps.openSnippet(item.id);
      if (item.command ?? command) await typeOrCopy((command ?? item.command)!, deps.activePane);
      return;
    case "history":
      if (item.command ?? command) await typeOrCopy((command ?? item.command)!, deps.activePane);
      return;
    case "project": {
      // Until the project tools land, opening a project opens a terminal in
      // its folder, where its location is.
      const projects = await deps.projects().catch(() => []);
      const p = projects.find((x) => isRecord(x) && x.id === item.id);
      if (!isRecord(p) || typeof p.root !== "string" || !isRecord(p.location)) return;
      if (p.location.kind === "local") deps.openLocal(p.root);
      else if (p.location.kind === "ssh") {
        const host = deps.hosts.find((h) => h.id === (p.location as Record<string, unknown>).hostId);
        if (host) deps.connectHost(host, p.root);
      }
      return;
    }
    default:
      return;
  }
}

// Where the hosts document lives and how it is read and written: through
// the vault while it is enabled, else as the plain document. Inline secrets
// of older documents move to the secret store under the host's id, and no
// document is ever written holding a password or passphrase.
import { backend, isNotAvailable, type HostRecord, type VaultStatus } from "../bridge/backend";
import { hasInlineSecret, hostName, inlineSecret, stripHostSecrets, type SavedHost } from "./model";

export const MOVE_FAILED_NOTICE =
  "Some saved host secrets could not be moved to the Keychain and were left in the config; they will be retried on the next load.";
export const LEFT_OUT_NOTICE =
  "Some saved host secrets could not be moved to the Keychain and were left out of the saved hosts; you will be asked for them when you connect.";
export const LOCKED_SAVE = "Unlock the vault before saving hosts.";

export interface HostStoreDeps {
  loadHosts(): Promise<HostRecord[]>;
  saveHosts(hosts: HostRecord[]): Promise<void>;
  vaultLoadHosts(): Promise<HostRecord[]>;
  vaultSaveHosts(hosts: HostRecord[]): Promise<void>;
  secretSet(id: string, secret: string): Promise<void>;
  secretGet(id: string): Promise<string | null>;
  secretDelete(id: string): Promise<void>;
}

export const backendHostDeps: HostStoreDeps = {
  loadHosts: () => backend.loadHosts(),
  saveHosts: (hosts) => backend.saveHosts(hosts),
  vaultLoadHosts: () => backend.vaultLoadHosts(),
  vaultSaveHosts: (hosts) => backend.vaultSaveHosts(hosts),
  secretSet: (id, secret) => backend.secretSet(id, secret),
  secretGet: (id) => backend.secretGet(id),
  secretDelete: (id) => backend.secretDelete(id),
};

const text = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
const vaultOpen = (v: VaultStatus) => v.enabled && v.unlocked;

// Moves each host's inline secret to the store. A host whose move failed
// keeps its secret; `failed` counts them.
async function moveInlineSecrets(deps: HostStoreDeps, hosts: HostRecord[]) {
  let moved = 0;
  let failed = 0;
  const out: HostRecord[] = [];
  for (const h of hosts) {
    if (!h || typeof h !== "object" || !hasInlineSecret(h)) {
      out.push(h);
      continue;
    }
    const secret = inlineSecret(h);
    try {
      if (secret !== null) {
        if (typeof h.id !== "string" || !h.id) throw new Error("host has no id");
        await deps.secretSet(h.id, secret);
      }
      const { password: _p, passphrase: _s, ...clean } = h;
      out.push(clean as HostRecord);
      moved++;
    } catch {
      out.push(h);
      failed++;
    }
  }
  return { hosts: out, moved, failed };
}

export interface LoadResult {
  hosts: SavedHost[];
  // The notice to show, if any.
  notice: string | null;
}

// Reads the list from where it lives and moves inline secrets out of it.
// `stillCurrent` false after a read: the caller was superseded and gets an
// empty list, with nothing written. A document that cannot be read fails
// (its text), and nothing is written over it.
export async function loadSavedHosts(
  deps: HostStoreDeps,
  vault: VaultStatus,
  stillCurrent: () => boolean = () => true,
): Promise<LoadResult> {
  const fromVault = vaultOpen(vault);
  let read: HostRecord[];
  try {
    read = fromVault ? await deps.vaultLoadHosts() : await deps.loadHosts();
  } catch (e) {
    if (isNotAvailable(e)) return { hosts: [], notice: null };
    throw e;
  }
  if (!stillCurrent()) return { hosts: [], notice: null };
  const list = Array.isArray(read) ? read : [];
  const { hosts, moved, failed } = await moveInlineSecrets(deps, list);
  if (!stillCurrent()) return { hosts: [], notice: null };
  // A partly moved list is not written back: the document keeps every
  // secret it had (copies already stored are stored again next time), so
  // no secret is lost and none is written anew.
  if (moved > 0 && failed === 0) {
    const save = fromVault ? deps.vaultSaveHosts(hosts) : deps.saveHosts(hosts);
    await save.catch(() => {});
  }
  return { hosts: hosts as SavedHost[], notice: failed > 0 ? MOVE_FAILED_NOTICE : null };
}

// Writes the whole list where it lives. Secrets still inline are moved to
// the store first; one that cannot be moved is left out of what is written,
// and the result's notice says so.
export async function persistHosts(deps: HostStoreDeps, vault: VaultStatus, list: readonly HostRecord[]): Promise<string | null> {
  if (vault.enabled && !vault.unlocked) throw new Error(LOCKED_SAVE);
  const { hosts, failed } = await moveInlineSecrets(deps, [...list]);
  const clean = hosts.map((h) => (h && typeof h === "object" ? stripHostSecrets(h) : h));
  if (vault.enabled) await deps.vaultSaveHosts(clean);
  else await deps.saveHosts(clean);
  return failed > 0 ? LEFT_OUT_NOTICE : null;
}

export interface HostListDeps extends HostStoreDeps {
  vault(): VaultStatus;
  hosts(): SavedHost[];
  // Makes a list current (the caller keeps it and renders it).
  setHosts(hosts: SavedHost[]): void;
  // Every save asks for a sync push; a notice goes to the root's banner.
  onSaved?(): void;
  notify(text: string): void;
  confirm(message: string, options: { title: string; kind: "warning" }): Promise<boolean>;
  uuid?(): string;
}

// The list's changes. Each makes a new list object current at once and
// persists it; upserts run one after another.
export function createHostList(deps: HostListDeps) {
  let queue: Promise<unknown> = Promise.resolve();
  const uuid = deps.uuid ?? (() => crypto.randomUUID());

  async function save(next: SavedHost[]) {
    const notice = await persistHosts(deps, deps.vault(), next);
    deps.onSaved?.();
    if (notice) deps.notify(notice);
  }

  function upsertHost(host: SavedHost): Promise<void> {
    const run = queue.then(async () => {
      const list = deps.hosts();
      const at = list.findIndex((h) => h.id === host.id);
      const next = at >= 0 ? list.map((h, i) => (i === at ? host : h)) : [...list, host];
      const vault = deps.vault();
      if (vault.enabled && !vault.unlocked) throw new Error(LOCKED_SAVE);
      // The list changes even when the save fails; the next save writes it.
      deps.setHosts(next);
      await save(next);
    });
    queue = run.catch(() => {});
    return run;
  }

  async function duplicateHost(host: SavedHost): Promise<SavedHost> {
    const copy: SavedHost = { ...host, id: uuid(), label: `${hostName(host)} copy` };
    const next = [...deps.hosts(), copy];
    deps.setHosts(next);
    try {
      await save(next);
    } catch (e) {
      deps.notify(`Could not save the duplicated host: ${text(e)} — it may not persist after you quit.`);
    }
    try {
      const secret = await deps.secretGet(host.id);
      if (secret !== null && secret !== undefined) await deps.secretSet(copy.id, secret);
    } catch {
      // The copy asks for its secret when it connects.
    }
    return copy;
  }

  async function deleteHost(host: SavedHost): Promise<boolean> {
    const yes = await deps.confirm(`Delete host "${hostName(host)}"?`, { title: "Delete host", kind: "warning" });
    if (!yes) return false;
    await deps.secretDelete(host.id).catch(() => {});
    const next = deps.hosts().filter((h) => h.id !== host.id);
    deps.setHosts(next);
    try {
      await save(next);
    } catch (e) {
      deps.notify(`Could not save host changes: ${text(e)} — they may not persist after you quit.`);
    }
    return true;
  }

  return { upsertHost, duplicateHost, deleteHost, persist: save };
}

export type HostList = ReturnType<typeof createHostList>;

// The explorer panel's list of connections and what changes it: save from
// the form, forget a password, delete. Every change replaces the list and
// writes it; a write that fails keeps the list in memory and says so, and a
// stored value that could not be read is never written over until the user
// keeps it aside.
import {
  CONNECTIONS_KEY,
  dbSecretId,
  loadConnections,
  platformSecrets,
  recordFromForm,
  removeConnection,
  saveConnections,
  sessionPasswords,
  upsertConnection,
  type ConnectionForm,
  type KeyValueStorage,
  type SecretStore,
} from "./connections";
import type { DbConnection } from "./client";

export const STORAGE_FAILED =
  "Connection changes are kept for this session, but could not be saved. Local storage is unavailable or full.";
export const UNREADABLE_STORED =
  "The saved connections could not be read. Changes are kept for this session only; the stored value is left untouched until you keep it aside.";
export const UNREADABLE_UNAVAILABLE =
  "The saved connections could not be read because local storage is unavailable. Changes are kept for this session only.";
export const KEEP_ASIDE_FAILED = "Could not keep the unreadable connections aside. Local storage is unavailable or full.";

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export interface ConnectionStoreState {
  connections: readonly DbConnection[];
  // The panel's line about storage: a failed write or an unreadable value.
  storageNotice: string | null;
  // A stored value that could not be read and can be kept aside.
  canKeepAside: boolean;
}

export interface ConnectionStoreDeps {
  storage?: KeyValueStorage;
  secrets?: SecretStore;
  // Cancels the connection's running work and drops its views' state.
  cancelConnectionWork?(id: string): void;
  now?(): Date;
}

export class ConnectionStore {
  private state: ConnectionStoreState;
  private unreadable: { raw: string | null } | null;
  private readonly listeners = new Set<() => void>();
  private readonly storage: KeyValueStorage;
  private readonly secrets: SecretStore;

  constructor(private readonly deps: ConnectionStoreDeps = {}) {
    this.storage = deps.storage ?? localStorage;
    this.secrets = deps.secrets ?? platformSecrets;
    const loaded = loadConnections(this.storage);
    this.unreadable = loaded.unreadable;
    this.state = { connections: loaded.list, storageNotice: this.unreadableNotice(), canKeepAside: !!loaded.unreadable?.raw };
  }

  get = (): ConnectionStoreState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private unreadableNotice(): string | null {
    if (!this.unreadable) return null;
    return this.unreadable.raw === null ? UNREADABLE_UNAVAILABLE : UNREADABLE_STORED;
  }

  private set(next: Partial<ConnectionStoreState>): void {
    this.state = { ...this.state, ...next };
    for (const l of this.listeners) l();
  }

  // Replaces the list and writes it, unless the stored value is unreadable.
  private commit(list: readonly DbConnection[]): void {
    if (this.unreadable) {
      this.set({ connections: list });
      return;
    }
    const saved = saveConnections(list, this.storage);
    this.set({ connections: list, storageNotice: saved ? null : STORAGE_FAILED });
  }

  // Copies the unreadable value beside the list's key, then the list in
  // memory is written in its place.
  keepAside(): string | null {
    const raw = this.unreadable?.raw;
    if (raw === null || raw === undefined) return null;
    const key = `${CONNECTIONS_KEY}.unreadable.${(this.deps.now?.() ?? new Date()).toISOString()}`;
    try {
      this.storage.setItem(key, raw);
    } catch {
      this.set({ storageNotice: KEEP_ASIDE_FAILED });
      return null;
    }
    this.unreadable = null;
    this.set({ canKeepAside: false });
    this.commit(this.state.connections);
    return key;
  }

  // Saves the form; the saved record, or throws the form's message.
  async saveForm(form: ConnectionForm, editingId: string | null): Promise<DbConnection> {
    const existing = editingId === null ? undefined : this.state.connections.find((c) => c.id === editingId);
    const record = await recordFromForm(form, existing, this.secrets);
    this.deps.cancelConnectionWork?.(record.id);
    this.commit(upsertConnection(this.state.connections, record));
    return record;
  }

  async forgetPassword(id: string): Promise<void> {
    try {
      await this.secrets.delete(dbSecretId(id));
    } catch (e) {
      throw new Error(`Could not forget password: ${errorText(e)}`);
    }
    sessionPasswords.delete(id);
    const c = this.state.connections.find((x) => x.id === id);
    if (!c) return;
    this.deps.cancelConnectionWork?.(id);
    this.commit(upsertConnection(this.state.connections, { ...c, hasStoredPassword: false }));
  }

  async deleteConnection(id: string): Promise<void> {
    const c = this.state.connections.find((x) => x.id === id);
    try {
      if (c?.hasStoredPassword) await this.secrets.delete(dbSecretId(id));
    } catch (e) {
      throw new Error(`Could not delete connection: ${errorText(e)}`);
    }
    sessionPasswords.delete(id);
    this.deps.cancelConnectionWork?.(id);
    this.commit(removeConnection(this.state.connections, id));
  }
}

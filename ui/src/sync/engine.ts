// The sync engine: pulls every document and then pushes every document on
// start and every 300 s, pushes 3 s after a saved change. A pull merges by
// revision and change hash and sets the losing copy aside as an encrypted
// conflict backup before anything is replaced; a push writes only over the
// version it has seen (entity tags). Each start or stop begins a new
// generation: every step checks it after each await, so a stale run writes
// nothing.
import {
  buildEnvelope,
  changeHash,
  EMPTY_DOC_STATE,
  loadConflicts,
  loadDocState,
  mergeRemoteSettings,
  parseSyncEnvelope,
  removeDocState,
  resolveSyncBaseUrl,
  saveConflictBackup,
  saveDocState,
  storeConflicts,
  stripHostList,
  stripSyncSettings,
  SYNC_DOCS,
  syncDeviceId,
  type ConflictSide,
  type DocSyncState,
  type SyncDoc,
  type SyncEnvelope,
} from "./documents";
import {
  deleteSharedDoc as deleteShared,
  getSharedDoc as getShared,
  NO_ETAG_ERROR,
  putSharedDoc as putShared,
  SHARED_DOCS,
  SYNC_NOT_ENABLED,
  syncRequest,
  type KeyValue,
  type SyncAnswer,
  type SyncCredentials,
  type SyncLink,
} from "./transport";

export const FULL_SYNC_INTERVAL_MS = 300_000;
export const PUSH_DEBOUNCE_MS = 3_000;
export const DECRYPT_ERROR = "Could not decrypt synced data — is the sync code correct?";
export const KEEP_LOCAL_BACKUP_ERROR = "Could not preserve a conflict backup — leaving local data untouched.";
export const KEEP_REMOTE_BACKUP_ERROR = "Could not preserve a conflict backup — not superseding the remote.";

export interface SyncStatus {
  enabled: boolean;
  online: boolean;
  syncing: boolean;
  lastSyncedAt: number | null;
  lastError: string | null;
}

// What the application gives the engine.
export interface SyncHost {
  vaultLocked(): boolean;
  getHosts(): unknown[];
  applyHosts(hosts: unknown[]): void | Promise<void>;
  // null before the application has its settings.
  getSettings(): Record<string, unknown> | null;
  applySettings(settings: Record<string, unknown>): void;
}

// The core's sync commands and the documents the engine reads itself.
export interface SyncCore {
  status(): Promise<{ enabled: boolean; syncId?: string; authToken?: string }>;
  enable(code: string): Promise<SyncCredentials>;
  disable(): Promise<void>;
  encrypt(plaintextJson: string, docType: string): Promise<string>;
  decrypt(ciphertextB64: string, docType: string): Promise<string>;
  loadSnippets(): Promise<unknown[]>;
  saveSnippets(list: unknown[]): Promise<void>;
  loadWorkspaces(): Promise<unknown[]>;
  saveWorkspaces(list: unknown[]): Promise<void>;
}

export interface ConflictEntry {
  id: string;
  type: string;
  side: ConflictSide;
  savedAt: number;
}

const errorText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
const ok = (status: number) => status >= 200 && status <= 299;
const NOUN: Record<string, string> = { hosts: "host(s)", snippets: "snippet(s)" };

export class SyncEngine {
  private creds: SyncCredentials | null = null;
  private baseUrl = "";
  private running = false;
  private generation = 0;
  private activeGeneration = -1;
  private active: Promise<void> = Promise.resolve();
  private followUp: { gen: number; withPulls: boolean; done: Promise<void> } | null = null;
  private pulled = new Map<SyncDoc, number>();
  private abort: AbortController | null = null;
  private interval: ReturnType<typeof setInterval> | null = null;
  private pushTimer: ReturnType<typeof setTimeout> | null = null;
  private host: SyncHost | null = null;
  private listeners = new Set<(s: SyncStatus) => void>();
  private status: SyncStatus = { enabled: false, online: true, syncing: false, lastSyncedAt: null, lastError: null };

  constructor(
    private readonly core: SyncCore,
    private readonly store: KeyValue,
    private readonly serviceOrigin: string,
    private readonly now: () => number = Date.now,
  ) {}

  setSyncHost(host: SyncHost) {
    this.host = host;
  }

  subscribeSyncStatus(fn: (s: SyncStatus) => void): () => void {
    this.listeners.add(fn);
    fn({ ...this.status });
    return () => this.listeners.delete(fn);
  }

  isSyncRunning() {
    return this.creds !== null && this.running;
  }

  private notify() {
    for (const fn of this.listeners) fn({ ...this.status });
  }

  private setError(text: string) {
    this.status.lastError = text;
    this.notify();
  }

  private valid(gen: number) {
    return this.running && this.generation === gen;
  }

  private newGeneration() {
    this.generation++;
    this.pulled.clear();
    this.abort?.abort();
    this.abort = null;
  }

  private link(): SyncLink {
    return { baseUrl: this.baseUrl, credentials: this.creds, signal: this.abort?.signal };
  }

  private async request(method: "GET" | "PUT" | "DELETE", doc: string, body?: string, etag?: string | null): Promise<SyncAnswer> {
    const answer = await syncRequest(this.link(), method, doc, body, etag);
    // Why the service could not be reached holds until it answers again.
    if (!this.status.online) this.status.lastError = null;
    this.status.online = true;
    return answer;
  }

  private locked(doc: SyncDoc) {
    return doc === "hosts" && this.host?.vaultLocked() === true;
  }

  // ---- local documents ----------------------------------------------------

  private async readLocalPayload(doc: SyncDoc): Promise<unknown> {
    switch (doc) {
      case "hosts":
        return stripHostList(this.host?.getHosts() ?? []);
      case "snippets":
        return await this.core.loadSnippets();
      case "settings": {
        const s = this.host?.getSettings();
        return s ? stripSyncSettings(s) : undefined;
      }
      case "workspaces":
        return await this.core.loadWorkspaces();
    }
  }

  private async applyRemotePayload(doc: SyncDoc, payload: unknown): Promise<void> {
    switch (doc) {
      case "hosts":
        return await this.host?.applyHosts(stripHostList(payload as unknown[]));
      case "snippets":
        return await this.core.saveSnippets(payload as unknown[]);
      case "settings": {
        const current = this.host?.getSettings();
        if (current) this.host!.applySettings(mergeRemoteSettings(current, payload as Record<string, unknown>));
        return;
      }
      case "workspaces":
        return await this.core.saveWorkspaces(payload as unknown[]);
    }
  }

  private state(doc: string): DocSyncState {
    return loadDocState(this.store, this.creds!.syncId, doc);
  }

  private keep(doc: string, state: DocSyncState) {
    saveDocState(this.store, this.creds!.syncId, doc, state);
  }

  private backup(doc: SyncDoc, side: ConflictSide, envelope: SyncEnvelope) {
    return saveConflictBackup(this.store, this.creds!.syncId, doc, side, envelope, (p, t) => this.core.encrypt(p, t), this.now());
  }

  private envelope(doc: SyncDoc, rev: number, updatedAt: number, payload: unknown) {
    return buildEnvelope(doc, rev, updatedAt, payload, syncDeviceId(this.store));
  }

  // ---- one document -------------------------------------------------------

  private async pullDoc(doc: SyncDoc, gen: number): Promise<void> {
    if (!this.creds || this.locked(doc)) return;
    this.pulled.delete(doc);
    const st = this.state(doc);
    const r = await this.request("GET", doc);
    if (!this.valid(gen)) return;
    if (r.status === 404) {
      this.pulled.set(doc, gen);
      return;
    }
    if (r.status !== 200) return;
    if (!r.etag) return this.setError(NO_ETAG_ERROR);
    let remote: SyncEnvelope;
    try {
      const plain = await this.core.decrypt(r.body ?? "", doc);
      if (!this.valid(gen)) return;
      remote = parseSyncEnvelope(doc, plain);
    } catch {
      if (this.valid(gen)) this.setError(DECRYPT_ERROR);
      return;
    }
    const local = await this.readLocalPayload(doc);
    if (!this.valid(gen) || local === undefined) return;
    const localHash = changeHash(local);
    const remoteHash = changeHash(remote.payload);
    const taken: DocSyncState = { rev: remote.rev, updatedAt: remote.updatedAt, etag: r.etag, hash: remoteHash };
    const takeRemote = async () => {
      await this.applyRemotePayload(doc, remote.payload);
      if (!this.valid(gen)) return;
      this.keep(doc, taken);
      this.pulled.set(doc, gen);
    };
    const setAside = async (side: ConflictSide, envelope: SyncEnvelope, failure: string) => {
      try {
        await this.backup(doc, side, envelope);
        return this.valid(gen);
      } catch {
        if (this.valid(gen)) this.setError(failure);
        return false;
      }
    };

    if (localHash === remoteHash) {
      this.keep(doc, taken);
      this.pulled.set(doc, gen);
      return;
    }
    const now = this.now();
    if (st.rev === 0 && st.hash === "") {
      if (await setAside("local", this.envelope(doc, 0, now, local), KEEP_LOCAL_BACKUP_ERROR)) await takeRemote();
      return;
    }
    const remoteNewer = remote.rev > st.rev;
    const changed = localHash !== st.hash;
    const dirtyAt = st.dirtyAt ?? now;
    if (remoteNewer && !changed) return await takeRemote();
    if (remoteNewer && dirtyAt >= remote.updatedAt) {
      if (!(await setAside("remote", remote, KEEP_REMOTE_BACKUP_ERROR))) return;
      this.keep(doc, { rev: remote.rev, updatedAt: remote.updatedAt, etag: r.etag, hash: st.hash, dirtyAt });
      this.pulled.set(doc, gen);
      return;
    }
    if (remoteNewer) {
      if (await setAside("local", this.envelope(doc, st.rev + 1, dirtyAt, local), KEEP_LOCAL_BACKUP_ERROR))
        await takeRemote();
      return;
    }
    const { dirtyAt: _old, ...rest } = st;
    this.keep(doc, changed ? { ...rest, etag: r.etag, dirtyAt } : { ...rest, etag: r.etag });
    this.pulled.set(doc, gen);
  }

  // Uploads the local copy over the version last seen; true when a 2xx came.
  private async upload(doc: SyncDoc, gen: number, st: DocSyncState, payload: unknown, hash: string) {
    const rev = st.rev + 1;
    const updatedAt = st.dirtyAt ?? this.now();
    const sealed = await this.core.encrypt(JSON.stringify(this.envelope(doc, rev, updatedAt, payload)), doc);
    if (!this.valid(gen)) return null;
    const r = await this.request("PUT", doc, sealed, st.etag);
    if (!this.valid(gen)) return null;
    if (ok(r.status)) this.keep(doc, { rev, updatedAt, etag: r.etag, hash });
    return r.status;
  }

  private async pushDoc(doc: SyncDoc, gen: number): Promise<void> {
    if (!this.creds || this.locked(doc) || this.pulled.get(doc) !== gen) return;
    const st = this.state(doc);
    const payload = await this.readLocalPayload(doc);
    if (!this.valid(gen) || payload === undefined) return;
    const hash = changeHash(payload);
    if (hash === st.hash) {
      if (st.dirtyAt !== undefined) this.keep(doc, { ...st, dirtyAt: undefined });
      return;
    }
    if ((await this.upload(doc, gen, st, payload, hash)) !== 412) return;
    await this.pullDoc(doc, gen);
    if (!this.valid(gen) || this.pulled.get(doc) !== gen) return;
    const again = this.state(doc);
    const now = await this.readLocalPayload(doc);
    if (!this.valid(gen)) return;
    const nowHash = changeHash(now);
    if (nowHash === again.hash) return;
    // A second refusal waits for the next run.
    await this.upload(doc, gen, again, now, nowHash);
  }

  // ---- runs ---------------------------------------------------------------

  // A request while a run is under way is not dropped: that run may have
  // read a document before it changed, or pulled before the user asked, so
  // one more run follows it (with pulls if any request wanted them), shared
  // by every request made meanwhile. A stop or restart drops it: the new
  // generation makes its own runs.
  private run(withPulls: boolean): Promise<void> {
    if (!this.running) return Promise.resolve();
    if (this.activeGeneration !== this.generation) return (this.active = this.runOnce(withPulls));
    const gen = this.generation;
    if (this.followUp?.gen === gen) {
      this.followUp.withPulls ||= withPulls;
      return this.followUp.done;
    }
    const followUp = { gen, withPulls, done: Promise.resolve() };
    followUp.done = this.active.then(() => {
      if (this.followUp === followUp) this.followUp = null;
      if (this.generation === gen) return this.run(followUp.withPulls);
    });
    this.followUp = followUp;
    return followUp.done;
  }

  private async runOnce(withPulls: boolean): Promise<void> {
    const gen = this.generation;
    this.activeGeneration = gen;
    this.abort = new AbortController();
    this.status.syncing = true;
    // Offline, the reason stays: a run with nothing to send reaches no one.
    if (this.status.online) this.status.lastError = null;
    this.notify();
    try {
      if (withPulls) for (const doc of SYNC_DOCS) if (this.valid(gen)) await this.pullDoc(doc, gen);
      for (const doc of SYNC_DOCS) if (this.valid(gen)) await this.pushDoc(doc, gen);
      if (this.valid(gen) && SYNC_DOCS.every((d) => this.pulled.get(d) === gen || this.locked(d)))
        this.status.lastSyncedAt = this.now();
    } catch (e) {
      if (this.valid(gen)) {
        this.status.online = false;
        this.status.lastError = errorText(e);
      }
    } finally {
      if (this.activeGeneration === gen) this.activeGeneration = -1;
      if (this.generation === gen) {
        this.status.syncing = false;
        this.notify();
      }
    }
  }

  fullSync() {
    return this.run(true);
  }

  pushSync() {
    return this.run(false);
  }

  syncNow() {
    return this.fullSync();
  }

  schedulePush() {
    if (!this.running || !this.creds) return;
    if (this.pushTimer) clearTimeout(this.pushTimer);
    this.pushTimer = setTimeout(() => {
      this.pushTimer = null;
      void this.pushSync();
    }, PUSH_DEBOUNCE_MS);
  }

  private begin(creds: SyncCredentials, baseUrl: string) {
    this.creds = creds;
    this.baseUrl = baseUrl;
    this.newGeneration();
    this.running = true;
    this.status.enabled = true;
    this.notify();
  }

  private restartInterval() {
    if (this.interval) clearInterval(this.interval);
    this.interval = setInterval(() => void this.fullSync(), FULL_SYNC_INTERVAL_MS);
  }

  // Starts from the material the core holds; false (and stopped) when there
  // is none or the endpoint is refused.
  async startSync(endpoint: unknown): Promise<boolean> {
    try {
      const held = await this.core.status();
      if (!held.enabled || !held.syncId || !held.authToken) return false;
      const baseUrl = resolveSyncBaseUrl(endpoint, this.serviceOrigin);
      this.begin({ syncId: held.syncId, authToken: held.authToken }, baseUrl);
      void this.fullSync();
      this.restartInterval();
      return true;
    } catch {
      // A refused endpoint must not leave the engine syncing with the old one.
      if (this.running) this.stopSync();
      return false;
    }
  }

  stopSync() {
    this.running = false;
    this.newGeneration();
    this.status.enabled = false;
    this.status.syncing = false;
    if (this.interval) clearInterval(this.interval);
    if (this.pushTimer) clearTimeout(this.pushTimer);
    this.interval = this.pushTimer = null;
    this.notify();
  }

  async enableSync(code: string, endpoint: unknown): Promise<string> {
    const baseUrl = resolveSyncBaseUrl(endpoint, this.serviceOrigin);
    const creds = await this.core.enable(code);
    this.begin({ syncId: creds.syncId, authToken: creds.authToken }, baseUrl);
    await this.fullSync();
    this.restartInterval();
    return creds.syncId;
  }

  async disableSync() {
    this.stopSync();
    await this.core.disable();
    this.creds = null;
  }

  async forgetSyncedData(): Promise<{ deleted: string[]; failed: string[] }> {
    if (!this.creds) {
      const held = await this.core.status();
      if (held.enabled && held.syncId && held.authToken) this.creds = { syncId: held.syncId, authToken: held.authToken };
    }
    if (!this.creds) throw new Error(SYNC_NOT_ENABLED);
    const deleted: string[] = [];
    const failed: string[] = [];
    const link: SyncLink = { baseUrl: this.baseUrl || this.serviceOrigin, credentials: this.creds };
    for (const doc of SYNC_DOCS) {
      try {
        const r = await syncRequest(link, "DELETE", doc);
        (ok(r.status) ? deleted : failed).push(doc);
      } catch {
        failed.push(doc);
      }
      removeDocState(this.store, this.creds.syncId, doc);
    }
    for (const doc of SHARED_DOCS) await deleteShared(link, doc, this.store).catch(() => {});
    await this.disableSync();
    return { deleted, failed };
  }

  // ---- conflict backups ---------------------------------------------------

  listConflicts(): ConflictEntry[] {
    if (!this.creds) return [];
    const all = SYNC_DOCS.flatMap((doc) => loadConflicts(this.store, this.creds!.syncId, doc));
    return all.map(({ id, type, side, savedAt }) => ({ id, type, side, savedAt })).sort((a, b) => b.savedAt - a.savedAt);
  }

  private async openConflict(doc: string, id: string) {
    if (!this.creds) throw new Error(SYNC_NOT_ENABLED);
    const entry = loadConflicts(this.store, this.creds.syncId, doc).find((c) => c.id === id);
    if (!entry) throw new Error("conflict not found");
    return parseSyncEnvelope(doc, await this.core.decrypt(entry.ciphertext, `conflict:${doc}`));
  }

  async previewConflict(doc: string, id: string): Promise<{ envelope: SyncEnvelope; summary: string }> {
    const envelope = await this.openConflict(doc, id);
    const p = envelope.payload;
    const summary = Array.isArray(p) ? `${p.length} ${NOUN[doc] ?? "item(s)"}` : `${doc} settings`;
    return { envelope, summary };
  }

  async resolveConflict(doc: string, id: string, action: "restore" | "dismiss"): Promise<void> {
    if (action === "restore") {
      const envelope = await this.openConflict(doc, id);
      await this.applyRemotePayload(doc as SyncDoc, envelope.payload);
      this.schedulePush();
    }
    if (!this.creds) throw new Error(SYNC_NOT_ENABLED);
    const rest = loadConflicts(this.store, this.creds.syncId, doc).filter((c) => c.id !== id);
    storeConflicts(this.store, this.creds.syncId, doc, rest);
  }

  // ---- the team documents, over the running engine's link ------------------

  getSharedDoc(doc: string) {
    return getShared(this.link(), doc, this.store);
  }

  putSharedDoc(doc: string, body: string) {
    return putShared(this.link(), doc, body, this.store);
  }

  deleteSharedDoc(doc: string) {
    return deleteShared(this.link(), doc, this.store);
  }

  // For tests: the stored state of one document.
  docState(doc: string): DocSyncState {
    return this.creds ? this.state(doc) : { ...EMPTY_DOC_STATE };
  }
}

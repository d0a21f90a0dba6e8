// The synced documents and what this device keeps about them: the envelope
// every document travels in (encrypted whole by the core), its checks, the
// change hash, the per-document state and the encrypted conflict backups in
// local storage, the endpoint rule and the sync code. Stored credentials
// never leave the device: hosts lose their passwords and passphrases, and
// settings their per-device sync keys, before anything is built.
import { stripHostSecrets, type SavedHost } from "../hosts/model";
import type { KeyValue } from "./transport";

export const SYNC_DOCS = ["hosts", "snippets", "settings", "workspaces"] as const;
export type SyncDoc = (typeof SYNC_DOCS)[number];
export const SYNC_FORMAT = "pelko-sync-v1";

export interface SyncEnvelope {
  version: string;
  type: string;
  rev: number;
  updatedAt: number;
  deviceId: string;
  payload: unknown;
}

export interface DocSyncState {
  rev: number;
  updatedAt: number;
  etag: string | null;
  hash: string;
  dirtyAt?: number;
}

export type ConflictSide = "local" | "remote";
export interface ConflictBackup {
  id: string;
  type: string;
  side: ConflictSide;
  savedAt: number;
  ciphertext: string;
}

export const MAX_CONFLICTS = 20;
export const MAX_CONFLICT_LIST_CHARS = 262_144;
export const SYNC_CODE_ALPHABET = "ABCDEFGHJKMNPQRSTVWXYZ23456789";
const SYNC_CODE_SYMBOLS = 26;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

// ---- payload checks -------------------------------------------------------

function checkList(doc: string, payload: unknown, fields: string[] | null) {
  if (!Array.isArray(payload)) throw new Error(`malformed ${doc} payload: expected an array`);
  payload.forEach((item, index) => {
    if (!isObject(item)) throw new Error(`malformed ${doc} payload: item ${index} is not an object`);
    if (fields && fields.some((f) => typeof item[f] !== "string"))
      throw new Error(`malformed ${doc} payload: item ${index} missing string ${fields.join("/")}`);
  });
}

export function validateSyncPayload(doc: string, payload: unknown): void {
  if (doc === "hosts") checkList(doc, payload, ["id", "host"]);
  else if (doc === "snippets") checkList(doc, payload, ["id", "title", "command"]);
  else if (doc === "workspaces") checkList(doc, payload, null);
  else if (doc === "settings" && !isObject(payload)) throw new Error("malformed settings payload: expected an object");
}

export function parseSyncEnvelope(expected: string, text: string): SyncEnvelope {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw new Error("sync document is not valid JSON");
  }
  if (!isObject(value)) throw new Error("sync document is not an object");
  if (value.version !== SYNC_FORMAT) throw new Error(`sync document has unexpected format version: ${value.version}`);
  if (value.type !== expected) throw new Error(`sync document type mismatch: expected ${expected}, got ${value.type}`);
  if (typeof value.rev !== "number" || typeof value.updatedAt !== "number" || typeof value.deviceId !== "string")
    throw new Error("sync document has malformed envelope fields");
  validateSyncPayload(expected, value.payload);
  return value as unknown as SyncEnvelope;
}

export function buildEnvelope(type: string, rev: number, updatedAt: number, payload: unknown, deviceId: string): SyncEnvelope {
  return { version: SYNC_FORMAT, type, rev, updatedAt, deviceId, payload };
}

// ---- change hash ----------------------------------------------------------

// JSON with object keys sorted at every level, so equal documents give one text.
export function canonicalJson(value: unknown): string {
  if (value === undefined) return "null";
  if (Array.isArray(value)) return `[${value.map(canonicalJson).join(",")}]`;
  if (isObject(value)) {
    const keys = Object.keys(value).sort();
    return `{${keys.map((k) => `${JSON.stringify(k)}:${canonicalJson(value[k])}`).join(",")}}`;
  }
  return JSON.stringify(value) ?? "null";
}

// cyrb53: a fast 53-bit hash. It only tells changes apart.
export function cyrb53(text: string, seed = 0): number {
  let h1 = 0xdeadbeef ^ seed;
  let h2 = 0x41c6ce57 ^ seed;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    h1 = Math.imul(h1 ^ c, 0x9e3779b1);
    h2 = Math.imul(h2 ^ c, 0x5f356495);
  }
  h1 = Math.imul(h1 ^ (h1 >>> 16), 0x85ebca6b) ^ Math.imul(h2 ^ (h2 >>> 13), 0xc2b2ae35);
  h2 = Math.imul(h2 ^ (h2 >>> 16), 0x85ebca6b) ^ Math.imul(h1 ^ (h1 >>> 13), 0xc2b2ae35);
  return (h2 & 0x1fffff) * 2 ** 32 + (h1 >>> 0);
}

export const changeHash = (payload: unknown) => cyrb53(canonicalJson(payload)).toString(16);

// ---- what is taken out before upload --------------------------------------

export const stripHostList = (hosts: unknown[]) =>
  hosts.map((h) => (isObject(h) ? stripHostSecrets(h as unknown as SavedHost) : h));

export function stripSyncSettings<T extends Record<string, unknown>>(settings: T): Omit<T, "syncEnabled" | "syncBaseUrl"> {
  const { syncEnabled: _e, syncBaseUrl: _b, ...rest } = settings;
  return rest;
}

// The remote settings over the current ones; this device keeps its own
// sync switch and endpoint.
export function mergeRemoteSettings<T extends Record<string, unknown>>(current: T, remote: Record<string, unknown>): T {
  const merged: Record<string, unknown> = { ...current, ...remote };
  for (const key of ["syncEnabled", "syncBaseUrl"]) {
    if (key in current) merged[key] = current[key];
    else delete merged[key];
  }
  return merged as T;
}

// ---- device id and per-document state -------------------------------------

const DEVICE_KEY = "pelko.sync.device";

export function syncDeviceId(store: KeyValue, uuid: () => string = () => crypto.randomUUID()): string {
  const held = store.get(DEVICE_KEY);
  if (held) return held;
  const id = uuid();
  try {
    store.set(DEVICE_KEY, id);
  } catch {
    // this session keeps using the new id
  }
  return id;
}

const stateKey = (syncId: string, doc: string) => `pelko.sync.${syncId}.${doc}`;
export const conflictsKey = (syncId: string, doc: string) => `${stateKey(syncId, doc)}.conflicts`;

export const EMPTY_DOC_STATE: DocSyncState = { rev: 0, updatedAt: 0, etag: null, hash: "" };

export function loadDocState(store: KeyValue, syncId: string, doc: string): DocSyncState {
  try {
    const v = JSON.parse(store.get(stateKey(syncId, doc)) ?? "null");
    if (!isObject(v) || typeof v.rev !== "number" || typeof v.updatedAt !== "number" || typeof v.hash !== "string")
      return { ...EMPTY_DOC_STATE };
    const state: DocSyncState = {
      rev: v.rev,
      updatedAt: v.updatedAt,
      etag: typeof v.etag === "string" ? v.etag : null,
      hash: v.hash,
    };
    if (typeof v.dirtyAt === "number") state.dirtyAt = v.dirtyAt;
    return state;
  } catch {
    return { ...EMPTY_DOC_STATE };
  }
}

// Never lowers the stored revision.
export function saveDocState(store: KeyValue, syncId: string, doc: string, state: DocSyncState): void {
  const old = loadDocState(store, syncId, doc);
  const next = { ...state, rev: Math.max(state.rev, old.rev) };
  if (next.dirtyAt === undefined) delete next.dirtyAt;
  store.set(stateKey(syncId, doc), JSON.stringify(next));
}

export function removeDocState(store: KeyValue, syncId: string, doc: string): void {
  store.remove(stateKey(syncId, doc));
  store.remove(conflictsKey(syncId, doc));
}

// ---- conflict backups -----------------------------------------------------

const isBackup = (v: unknown): v is ConflictBackup =>
  isObject(v) &&
  typeof v.id === "string" &&
  typeof v.type === "string" &&
  (v.side === "local" || v.side === "remote") &&
  typeof v.savedAt === "number" &&
  typeof v.ciphertext === "string";

export function loadConflicts(store: KeyValue, syncId: string, doc: string): ConflictBackup[] {
  try {
    const v = JSON.parse(store.get(conflictsKey(syncId, doc)) ?? "[]");
    return Array.isArray(v) ? v.filter(isBackup) : [];
  } catch {
    return [];
  }
}

// The newest entries: at most 20, and fewer while the list's JSON is too long.
export function trimConflictList(list: ConflictBackup[]): ConflictBackup[] {
  let out = list.slice(-MAX_CONFLICTS);
  while (out.length > 1 && JSON.stringify(out).length > MAX_CONFLICT_LIST_CHARS) out = out.slice(1);
  return out;
}

export function storeConflicts(store: KeyValue, syncId: string, doc: string, list: ConflictBackup[]): void {
  if (list.length === 0) store.remove(conflictsKey(syncId, doc));
  else store.set(conflictsKey(syncId, doc), JSON.stringify(list));
}

// Keeps the envelope encrypted under "conflict:{doc}"; throws when the
// backup could not be made or stored, so nothing is superseded without it.
export async function saveConflictBackup(
  store: KeyValue,
  syncId: string,
  doc: string,
  side: ConflictSide,
  envelope: SyncEnvelope,
  encrypt: (plaintextJson: string, docType: string) => Promise<string>,
  now = Date.now(),
  uuid: () => string = () => crypto.randomUUID(),
): Promise<void> {
  const ciphertext = await encrypt(JSON.stringify(envelope), `conflict:${doc}`);
  const list = trimConflictList([...loadConflicts(store, syncId, doc), { id: uuid(), type: doc, side, savedAt: now, ciphertext }]);
  storeConflicts(store, syncId, doc, list);
}

// ---- endpoint and sync code -----------------------------------------------

const LOOPBACK = new Set(["127.0.0.1", "localhost", "::1", "[::1]"]);

// The base address: the maker's service for an empty setting, else the
// setting itself when it is https, or http on this machine.
export function resolveSyncBaseUrl(setting: unknown, serviceOrigin: string): string {
  const value = typeof setting === "string" ? setting : "";
  if (!value.trim()) return serviceOrigin;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    throw new Error(`Invalid sync endpoint URL: ${JSON.stringify(value)}`);
  }
  if (url.protocol === "https:") return value;
  if (url.protocol === "http:" && LOOPBACK.has(url.hostname)) return value;
  throw new Error(
    `Insecure sync endpoint (${value}): a custom sync endpoint must use https, except http on loopback (127.0.0.1 / localhost / ::1).`,
  );
}

// 26 symbols drawn without bias (bytes of 240 and above are thrown away),
// in groups of five.
export function generateSyncCode(randomByte: () => number = secureRandomByte): string {
  let symbols = "";
  while (symbols.length < SYNC_CODE_SYMBOLS) {
    const b = randomByte();
    if (b < 240) symbols += SYNC_CODE_ALPHABET[b % SYNC_CODE_ALPHABET.length];
  }
  return symbols.match(/.{1,5}/g)!.join("-");
}

function secureRandomByte(): number {
  return crypto.getRandomValues(new Uint8Array(1))[0];
}

// Requests to the sync service: one document's URL under the base address,
// the bearer token the core derived, conditional writes by entity tag, and
// answers read under a size cap. The two team documents keep their last
// entity tag in local storage so a write never replaces a version this
// device has not seen.

export const SYNC_RESPONSE_LIMIT = 2_097_152;
export const SYNC_NOT_ENABLED = "sync not enabled";
export const RESPONSE_TOO_LARGE = "sync response too large";
export const NO_ETAG_ERROR =
  "Sync server did not expose an ETag — refusing to send updates that could clobber remote data.";
export const SHARED_DOCS = ["sharing-members", "sharing-grants"] as const;
export type SharedDoc = (typeof SHARED_DOCS)[number];

export interface SyncCredentials {
  syncId: string;
  authToken: string;
}

// Where requests go and with what; `signal` aborts the request in flight.
export interface SyncLink {
  baseUrl: string;
  credentials: SyncCredentials | null;
  signal?: AbortSignal;
}

export interface SyncAnswer {
  status: number;
  // Read only for status 200.
  body: string | null;
  etag: string | null;
}

// Small key-value store (local storage in the page, a map in tests).
export interface KeyValue {
  get(key: string): string | null;
  set(key: string, value: string): void;
  remove(key: string): void;
}

export const pageStorage: KeyValue = {
  get: (key) => {
    try {
      return globalThis.localStorage?.getItem(key) ?? null;
    } catch {
      return null;
    }
  },
  set: (key, value) => globalThis.localStorage?.setItem(key, value),
  remove: (key) => {
    try {
      globalThis.localStorage?.removeItem(key);
    } catch {
      // a value that cannot be removed is read as stale later
    }
  },
};

export function syncDocUrl(baseUrl: string, syncId: string, doc: string): string {
  return `${baseUrl.replace(/\/+$/, "")}/api/sync/${encodeURIComponent(syncId)}/${encodeURIComponent(doc)}`;
}

// The body as UTF-8 text, refused once it passes `limit` bytes, whether the
// server announced its length or streams it.
export async function readCappedBody(res: Response, limit = SYNC_RESPONSE_LIMIT): Promise<string> {
  const announced = Number(res.headers.get("Content-Length"));
  if (Number.isFinite(announced) && announced > limit) {
    await res.body?.cancel().catch(() => {});
    throw new Error(RESPONSE_TOO_LARGE);
  }
  if (!res.body) return "";
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let total = 0;
  let text = "";
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.byteLength;
    if (total > limit) {
      await reader.cancel().catch(() => {});
      throw new Error(RESPONSE_TOO_LARGE);
    }
    text += decoder.decode(value, { stream: true });
  }
  return text + decoder.decode();
}

// One request. A PUT is a create-only write ("If-None-Match: *") unless an
// entity tag is known, then a write of exactly that version ("If-Match").
export async function syncRequest(
  link: SyncLink,
  method: "GET" | "PUT" | "DELETE",
  doc: string,
  body?: string,
  etag?: string | null,
): Promise<SyncAnswer> {
  const creds = link.credentials;
  if (!creds) throw new Error(SYNC_NOT_ENABLED);
  const headers: Record<string, string> = { Authorization: `Bearer ${creds.authToken}` };
  if (method === "PUT") {
    headers["Content-Type"] = "text/plain";
    if (etag) headers["If-Match"] = etag;
    else headers["If-None-Match"] = "*";
  }
  const res = await fetch(syncDocUrl(link.baseUrl, creds.syncId, doc), {
    method,
    headers,
    body: method === "PUT" ? (body ?? "") : undefined,
    signal: link.signal,
    cache: "no-store",
  });
  const text = res.status === 200 ? await readCappedBody(res) : (await res.body?.cancel().catch(() => {}), null);
  return { status: res.status, body: text, etag: res.headers.get("ETag") };
}

// ---- the team documents ---------------------------------------------------

export class SharedDocConflictError extends Error {
  constructor(readonly doc: string) {
    super(`shared doc "${doc}" changed underneath this write`);
    this.name = "SharedDocConflictError";
  }
}

const sharedTagKey = (syncId: string, doc: string) => `pelko.share.${syncId}.${doc}.etag`;

function keepTag(store: KeyValue, link: SyncLink, doc: string, tag: string | null) {
  const key = sharedTagKey(link.credentials!.syncId, doc);
  if (tag) store.set(key, tag);
  else store.remove(key);
}

// The document's body, or null when the service has none.
export async function getSharedDoc(link: SyncLink, doc: string, store: KeyValue = pageStorage): Promise<string | null> {
  const r = await syncRequest(link, "GET", doc);
  if (r.status === 404) {
    keepTag(store, link, doc, null);
    return null;
  }
  if (r.status !== 200) throw new Error(`sync GET ${doc} failed (${r.status})`);
  if (!r.etag) throw new Error(NO_ETAG_ERROR);
  keepTag(store, link, doc, r.etag);
  return r.body ?? "";
}

// Writes over the version last read; another device's newer write makes it
// throw `SharedDocConflictError` after keeping that version's tag.
export async function putSharedDoc(link: SyncLink, doc: string, body: string, store: KeyValue = pageStorage): Promise<void> {
  const tag = link.credentials ? store.get(sharedTagKey(link.credentials.syncId, doc)) : null;
  const r = await syncRequest(link, "PUT", doc, body, tag);
  if (r.status === 412) {
    const again = await syncRequest(link, "GET", doc);
    keepTag(store, link, doc, again.status === 200 ? again.etag : null);
    throw new SharedDocConflictError(doc);
  }
  if (r.status < 200 || r.status > 299) throw new Error(`sync PUT ${doc} failed (${r.status})`);
  keepTag(store, link, doc, r.etag);
}

export async function deleteSharedDoc(link: SyncLink, doc: string, store: KeyValue = pageStorage): Promise<void> {
  try {
    await syncRequest(link, "DELETE", doc);
  } finally {
    if (link.credentials) keepTag(store, link, doc, null);
  }
}

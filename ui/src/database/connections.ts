// The explorer's saved connections: the list in local storage (never a
// password), the passwords in the secret store under "db:{id}" or, when not
// remembered, in memory until the application ends, and the connection
// form's save, forget and delete. A stored list that cannot be read is
// never replaced: the explorer works on in memory until the user keeps the
// old value aside.
import { backend, type HostRecord } from "../bridge/backend";
import { PLATFORM, type Platform } from "../shell/platform";
import { DB_ENGINES, validateConnection, type ConnectionDraft, type DbConnection, type DbEngine } from "./client";

export const CONNECTIONS_KEY = "pelko.dbExplorer.connections";
export const dbSecretId = (id: string) => `db:${id}`;

// Passwords not remembered, shared by every explorer panel until the
// application ends.
export const sessionPasswords = new Map<string, string>();

export interface SecretStore {
  get(id: string): Promise<string | null>;
  set(id: string, secret: string): Promise<void>;
  delete(id: string): Promise<void>;
}

export const platformSecrets: SecretStore = {
  get: (id) => backend.secretGet(id),
  set: (id, secret) => backend.secretSet(id, secret),
  delete: (id) => backend.secretDelete(id),
};

export type KeyValueStorage = Pick<Storage, "getItem" | "setItem">;

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const nonEmptyText = (v: unknown): v is string => typeof v === "string" && v !== "";

export function normalizeConnection(value: unknown): DbConnection | null {
  if (!isObject(value)) return null;
  const { id, name, engine, location } = value;
  if (!nonEmptyText(id) || typeof name !== "string" || !DB_ENGINES.includes(engine as DbEngine)) return null;
  if (!isObject(location)) return null;
  let loc: DbConnection["location"];
  if (location.kind === "local") loc = { kind: "local" };
  else if (location.kind === "ssh" && nonEmptyText(location.hostId)) loc = { kind: "ssh", hostId: location.hostId };
  else return null;
  const out: DbConnection = { id, name, engine: engine as DbEngine, location: loc };
  for (const key of ["host", "user", "database", "filePath"] as const) {
    const v = value[key];
    if (typeof v === "string") out[key] = v;
  }
  if (typeof value.port === "number" && Number.isInteger(value.port)) out.port = value.port;
  if (typeof value.hasStoredPassword === "boolean") out.hasStoredPassword = value.hasStoredPassword;
  if (out.engine === "sqlite" && out.filePath !== undefined && !out.filePath.startsWith("/")) return null;
  return out;
}

// What was read: the list, and when the stored value exists but could not
// be read, that value (null when even reading failed), which no save may
// replace until it is kept aside.
export interface LoadedConnections {
  list: DbConnection[];
  unreadable: { raw: string | null } | null;
}

export function loadConnections(storage: Pick<Storage, "getItem"> = localStorage): LoadedConnections {
  let raw: string | null;
  try {
    raw = storage.getItem(CONNECTIONS_KEY);
  } catch {
    return { list: [], unreadable: { raw: null } };
  }
  if (raw === null) return { list: [], unreadable: null };
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    return { list: [], unreadable: { raw } };
  }
  if (!Array.isArray(value)) return { list: [], unreadable: { raw } };
  const seen = new Set<string>();
  const list: DbConnection[] = [];
  for (const item of value) {
    const c = normalizeConnection(item);
    if (!c || seen.has(c.id)) continue;
    seen.add(c.id);
    list.push(c);
  }
  return { list, unreadable: null };
}

// False when the store refused the write (unavailable or full).
export function saveConnections(list: readonly DbConnection[], storage: Pick<Storage, "setItem"> = localStorage): boolean {
  const clean = list.map(normalizeConnection).filter((c): c is DbConnection => c !== null);
  try {
    storage.setItem(CONNECTIONS_KEY, JSON.stringify(clean));
    return true;
  } catch {
    return false;
  }
}

export function upsertConnection(list: readonly DbConnection[], record: DbConnection): DbConnection[] {
  const at = list.findIndex((c) => c.id === record.id);
  if (at < 0) return [...list, record];
  const next = [...list];
  next[at] = record;
  return next;
}

export const removeConnection = (list: readonly DbConnection[], id: string) => list.filter((c) => c.id !== id);

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export const MISSING_STRICT_PASSWORD = "The saved database password is missing. Edit the connection to replace or forget it.";

export async function resolveDbPassword(
  c: DbConnection,
  strict: boolean,
  secrets: SecretStore = platformSecrets,
): Promise<string | null> {
  if (c.engine === "sqlite") return null;
  const held = sessionPasswords.get(c.id);
  if (held !== undefined) return held;
  if (!c.hasStoredPassword) return null;
  let stored: string | null;
  try {
    stored = await secrets.get(dbSecretId(c.id));
  } catch (e) {
    if (strict) throw new Error(`Could not read saved database password: ${errorText(e)}`);
    return null;
  }
  if (stored === null && strict) throw new Error(MISSING_STRICT_PASSWORD);
  return stored;
}

// ---- the form ---------------------------------------------------------------

export interface ConnectionForm {
  name: string;
  engine: DbEngine;
  locKind: "local" | "ssh";
  hostId: string;
  host: string;
  port: string;
  user: string;
  database: string;
  filePath: string;
  password: string;
  remember: boolean;
}

const firstHostId = (hosts: readonly HostRecord[]) => (typeof hosts[0]?.id === "string" ? hosts[0].id : "");

export function emptyConnectionForm(hosts: readonly HostRecord[]): ConnectionForm {
  return {
    name: "",
    engine: "postgres",
    locKind: "local",
    hostId: firstHostId(hosts),
    host: "",
    port: "",
    user: "",
    database: "",
    filePath: "",
    password: "",
    remember: true,
  };
}

export function formFromConnection(c: DbConnection, hosts: readonly HostRecord[]): ConnectionForm {
  return {
    name: c.name,
    engine: c.engine,
    locKind: c.location.kind,
    hostId: c.location.kind === "ssh" ? c.location.hostId : firstHostId(hosts),
    host: c.host ?? "",
    port: c.port === undefined ? "" : String(c.port),
    user: c.user ?? "",
    database: c.database ?? "",
    filePath: c.filePath ?? "",
    password: "",
    remember: c.hasStoredPassword ?? !sessionPasswords.has(c.id),
  };
}

const trimmedOrAbsent = (v: string) => (v.trim() === "" ? undefined : v.trim());

export function draftFromForm(f: ConnectionForm): ConnectionDraft {
  const location: DbConnection["location"] = f.locKind === "ssh" ? { kind: "ssh", hostId: f.hostId } : { kind: "local" };
  const draft: ConnectionDraft = { name: f.name, engine: f.engine, location };
  if (f.engine === "sqlite") {
    const filePath = trimmedOrAbsent(f.filePath);
    if (filePath !== undefined) draft.filePath = filePath;
    return draft;
  }
  const set = (key: "host" | "user" | "database", v: string) => {
    const t = trimmedOrAbsent(v);
    if (t !== undefined) draft[key] = t;
  };
  set("host", f.host);
  set("user", f.user);
  set("database", f.database);
  const port = trimmedOrAbsent(f.port);
  if (port !== undefined) draft.port = Number(port);
  return draft;
}

export const MISSING_MOVE_PASSWORD = "The saved password is missing. Enter a replacement or use Forget saved password.";

// Works out the saved record of the form and moves its password where
// `remember` says. Throws the message to show in the form; the secret-store
// steps come first, so a failure leaves the list as it was.
export async function recordFromForm(
  form: ConnectionForm,
  existing: DbConnection | undefined,
  secrets: SecretStore = platformSecrets,
  platform: Platform = PLATFORM,
): Promise<DbConnection> {
  const draft = draftFromForm(form);
  const invalid = validateConnection(draft, platform);
  if (invalid) throw new Error(invalid);
  const id = existing?.id ?? crypto.randomUUID();
  const record: DbConnection = { ...draft, id, name: draft.name.trim(), hasStoredPassword: existing?.hasStoredPassword ?? false };
  const hadStored = existing?.hasStoredPassword === true;
  const keep = form.password !== "" ? form.password : form.remember ? sessionPasswords.get(id) : undefined;
  if (record.engine === "sqlite") {
    if (hadStored) await secrets.delete(dbSecretId(id));
    record.hasStoredPassword = false;
    sessionPasswords.delete(id);
  } else if (keep !== undefined && keep !== "") {
    if (form.remember) {
      await secrets.set(dbSecretId(id), keep);
      record.hasStoredPassword = true;
      sessionPasswords.delete(id);
    } else {
      if (hadStored) await secrets.delete(dbSecretId(id));
      sessionPasswords.set(id, keep);
      record.hasStoredPassword = false;
    }
  } else if (hadStored && !form.remember) {
    const stored = await secrets.get(dbSecretId(id));
    if (stored === null) throw new Error(MISSING_MOVE_PASSWORD);
    await secrets.delete(dbSecretId(id));
    sessionPasswords.set(id, stored);
    record.hasStoredPassword = false;
  }
  return record;
}

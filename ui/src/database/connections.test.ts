import { beforeEach, describe, expect, test } from "vitest";
import { KEEP_ASIDE_FAILED, STORAGE_FAILED, UNREADABLE_STORED, UNREADABLE_UNAVAILABLE, ConnectionStore } from "./connectionStore";
import {
  CONNECTIONS_KEY,
  emptyConnectionForm,
  formFromConnection,
  loadConnections,
  MISSING_MOVE_PASSWORD,
  MISSING_STRICT_PASSWORD,
  resolveDbPassword,
  sessionPasswords,
  type ConnectionForm,
  type SecretStore,
} from "./connections";
import type { DbConnection } from "./client";

class MemoryStorage {
  items = new Map<string, string>();
  failWrites = false;
  failReads = false;
  getItem(key: string) {
    if (this.failReads) throw new Error("denied");
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    if (this.failWrites) throw new Error("QuotaExceededError");
    this.items.set(key, value);
  }
}

class MemorySecrets implements SecretStore {
  items = new Map<string, string>();
  failGet = false;
  async get(id: string) {
    if (this.failGet) throw new Error("Couldn't access platform secure storage: no bus");
    return this.items.get(id) ?? null;
  }
  async set(id: string, secret: string) {
    this.items.set(id, secret);
  }
  async delete(id: string) {
    this.items.delete(id);
  }
}

const pgRecord: DbConnection = { id: "c1", name: "pg", engine: "postgres", location: { kind: "local" }, host: "h", port: 5432, user: "u", database: "d" };

beforeEach(() => sessionPasswords.clear());

describe("loading", () => {
  test.each<[string, unknown]>([
    ["duplicate id", [pgRecord, { ...pgRecord, name: "second" }]],
    ["unknown engine", [pgRecord, { ...pgRecord, id: "c2", engine: "oracle" }]],
    ["ssh without host id", [pgRecord, { ...pgRecord, id: "c2", location: { kind: "ssh" } }]],
    ["relative sqlite path", [pgRecord, { id: "c2", name: "l", engine: "sqlite", location: { kind: "local" }, filePath: "a.db" }]],
    ["not an object", [pgRecord, "x", null, 3]],
  ])("a record with %s is not loaded", (_why, stored) => {
    const s = new MemoryStorage();
    s.items.set(CONNECTIONS_KEY, JSON.stringify(stored));
    expect(loadConnections(s)).toEqual({ list: [pgRecord], unreadable: null });
  });
  test("fields are copied only with their types; a sqlite record without a path is kept", () => {
    const s = new MemoryStorage();
    s.items.set(CONNECTIONS_KEY, JSON.stringify([
      { ...pgRecord, port: "5432", password: "leak", extra: 1, location: { kind: "local", hostId: "x" }, hasStoredPassword: true },
      { id: "c2", name: "l", engine: "sqlite", location: { kind: "ssh", hostId: "h1" } },
    ]));
    expect(loadConnections(s).list).toEqual([
      { id: "c1", name: "pg", engine: "postgres", location: { kind: "local" }, host: "h", user: "u", database: "d", hasStoredPassword: true },
      { id: "c2", name: "l", engine: "sqlite", location: { kind: "ssh", hostId: "h1" } },
    ]);
  });
  test.each([["not json {"], ['{"a":1}']])("an unreadable value %j is kept and never overwritten", async (raw) => {
    const s = new MemoryStorage();
    s.items.set(CONNECTIONS_KEY, raw);
    const store = new ConnectionStore({ storage: s, secrets: new MemorySecrets(), now: () => new Date("2026-01-02T03:04:05Z") });
    expect(store.get()).toMatchObject({ connections: [], storageNotice: UNREADABLE_STORED, canKeepAside: true });
    await store.saveForm({ ...emptyConnectionForm([]), engine: "sqlite", name: "l", filePath: "/a.db" }, null);
    expect(store.get().connections).toHaveLength(1);
    expect(s.items.get(CONNECTIONS_KEY)).toBe(raw);
    // Kept aside, the list in memory takes its place.
    s.failWrites = true;
    expect(store.keepAside()).toBeNull();
    expect(store.get().storageNotice).toBe(KEEP_ASIDE_FAILED);
    s.failWrites = false;
    expect(store.keepAside()).toBe(`${CONNECTIONS_KEY}.unreadable.2026-01-02T03:04:05.000Z`);
    expect(s.items.get(`${CONNECTIONS_KEY}.unreadable.2026-01-02T03:04:05.000Z`)).toBe(raw);
    expect(JSON.parse(s.items.get(CONNECTIONS_KEY)!)).toHaveLength(1);
    expect(store.get()).toMatchObject({ storageNotice: null, canKeepAside: false });
  });
  test("a store that cannot be read is never written", async () => {
    const s = new MemoryStorage();
    s.failReads = true;
    const store = new ConnectionStore({ storage: s, secrets: new MemorySecrets() });
    expect(store.get()).toMatchObject({ storageNotice: UNREADABLE_UNAVAILABLE, canKeepAside: false });
    await store.saveForm({ ...emptyConnectionForm([]), engine: "sqlite", name: "l", filePath: "/a.db" }, null);
    expect(s.items.size).toBe(0);
  });
});

describe("the form", () => {
  const hosts = [{ id: "h1", host: "a", port: 22, username: "u", auth: "agent" }];
  const filled = (over: Partial<ConnectionForm> = {}): ConnectionForm => ({
    ...emptyConnectionForm(hosts), name: " pg ", host: " h ", port: " 5432 ", user: "u", database: "d", ...over,
  });
  let storage: MemoryStorage;
  let secrets: MemorySecrets;
  let store: ConnectionStore;
  let cancelled: string[];
  beforeEach(() => {
    storage = new MemoryStorage();
    secrets = new MemorySecrets();
    cancelled = [];
    store = new ConnectionStore({ storage, secrets, cancelConnectionWork: (id) => cancelled.push(id) });
  });
  const stored = () => JSON.parse(storage.items.get(CONNECTIONS_KEY) ?? "[]");

  test("empty and edit forms", () => {
    expect(emptyConnectionForm([])).toMatchObject({ engine: "postgres", locKind: "local", hostId: "", remember: true, password: "" });
    expect(formFromConnection({ ...pgRecord, location: { kind: "ssh", hostId: "h9" } }, hosts)).toMatchObject({ hostId: "h9", port: "5432", remember: true });
    expect(formFromConnection({ ...pgRecord, hasStoredPassword: false }, hosts)).toMatchObject({ hostId: "h1", remember: false });
    sessionPasswords.set("c1", "pw");
    expect(formFromConnection(pgRecord, hosts).remember).toBe(false);
  });

  test("a new connection with a remembered password", async () => {
    const r = await store.saveForm(filled({ password: "s3cret" }), null);
    expect(r).toMatchObject({ name: "pg", host: "h", port: 5432, hasStoredPassword: true, location: { kind: "local" } });
    expect(secrets.items.get(`db:${r.id}`)).toBe("s3cret");
    expect(JSON.stringify(stored())).not.toContain("s3cret");
    expect(cancelled).toEqual([r.id]);
    // An empty password with remember on keeps the stored one untouched.
    await store.saveForm(formFromConnection(r, hosts), r.id);
    expect(secrets.items.get(`db:${r.id}`)).toBe("s3cret");
    // Remember off moves it into the session map.
    const moved = await store.saveForm({ ...formFromConnection(r, hosts), remember: false }, r.id);
    expect(moved.hasStoredPassword).toBe(false);
    expect(secrets.items.has(`db:${r.id}`)).toBe(false);
    expect(sessionPasswords.get(r.id)).toBe("s3cret");
    // And on again: back into the store from the session map.
    const back = await store.saveForm({ ...formFromConnection(moved, hosts), remember: true }, r.id);
    expect(back.hasStoredPassword).toBe(true);
    expect(secrets.items.get(`db:${r.id}`)).toBe("s3cret");
    expect(sessionPasswords.has(r.id)).toBe(false);
  });

  test("a password typed with remember off is held for the session only", async () => {
    const r = await store.saveForm(filled({ password: "pw", remember: false }), null);
    expect(r.hasStoredPassword).toBe(false);
    expect(secrets.items.size).toBe(0);
    expect(sessionPasswords.get(r.id)).toBe("pw");
  });

  test("a stored password that vanished", async () => {
    const r = await store.saveForm(filled({ password: "pw" }), null);
    secrets.items.clear();
    await expect(store.saveForm({ ...formFromConnection(r, hosts), remember: false }, r.id)).rejects.toThrow(MISSING_MOVE_PASSWORD);
    await expect(resolveDbPassword(r, true, secrets)).rejects.toThrow(MISSING_STRICT_PASSWORD);
    await expect(resolveDbPassword(r, false, secrets)).resolves.toBeNull();
    secrets.failGet = true;
    await expect(resolveDbPassword(r, true, secrets)).rejects.toThrow(
      "Could not read saved database password: Couldn't access platform secure storage: no bus");
    sessionPasswords.set(r.id, "held");
    await expect(resolveDbPassword(r, true, secrets)).resolves.toBe("held");
  });

  test("switching to SQLite deletes the stored password", async () => {
    const r = await store.saveForm(filled({ password: "pw" }), null);
    const lite = await store.saveForm({ ...formFromConnection(r, hosts), engine: "sqlite", filePath: " /x.db " }, r.id);
    expect(lite).toEqual({ id: r.id, name: "pg", engine: "sqlite", location: { kind: "local" }, filePath: "/x.db", hasStoredPassword: false });
    expect(secrets.items.size).toBe(0);
  });

  test.each<[Partial<ConnectionForm>, string]>([
    [{ port: "70000" }, "Give a valid port (1-65535)."],
    [{ port: "abc" }, "Give a valid port (1-65535)."],
    [{ locKind: "ssh", hostId: "" }, "Pick a saved SSH host."],
    [{ engine: "sqlite", filePath: "data/a.db" }, 'Use an absolute path — "~" is not expanded.'],
  ])("%j is refused and nothing changes", async (over, message) => {
    await expect(store.saveForm(filled({ password: "pw", ...over }), null)).rejects.toThrow(message);
    expect(store.get().connections).toEqual([]);
    expect(secrets.items.size).toBe(0);
    expect(storage.items.size).toBe(0);
  });

  test("forget and delete", async () => {
    const a = await store.saveForm(filled({ password: "pw" }), null);
    const b = await store.saveForm(filled({ name: "b", password: "pw2", remember: false }), null);
    await store.forgetPassword(a.id);
    expect(secrets.items.size).toBe(0);
    expect(stored()[0].hasStoredPassword).toBe(false);
    await store.deleteConnection(b.id);
    expect(sessionPasswords.has(b.id)).toBe(false);
    expect(stored().map((c: DbConnection) => c.id)).toEqual([a.id]);
  });

  test("a failed write keeps the list in memory and says so; the next good one clears it", async () => {
    storage.failWrites = true;
    await store.saveForm(filled(), null);
    expect(store.get()).toMatchObject({ storageNotice: STORAGE_FAILED });
    expect(store.get().connections).toHaveLength(1);
    storage.failWrites = false;
    await store.saveForm(filled({ name: "two" }), null);
    expect(store.get().storageNotice).toBeNull();
    expect(stored()).toHaveLength(2);
  });
});

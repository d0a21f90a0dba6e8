// Devices with their own storage and documents against the test sync
// service. The core's sealing cannot run here: a stand-in binds each blob
// to its code and document type, so a wrong code or type still fails.
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startSyncServer, type SyncServer } from "../../../tests/support/sync_server.mjs";
import { loadConflicts } from "./documents";
import { DECRYPT_ERROR, SyncEngine, type SyncCore, type SyncStatus } from "./engine";
import { NO_ETAG_ERROR, RESPONSE_TOO_LARGE, type KeyValue } from "./transport";

let server: SyncServer;
beforeAll(async () => (server = await startSyncServer()));
afterAll(() => server.close());

const clock = { t: 1_000_000 };
const engines: SyncEngine[] = [];
afterEach(() => {
  for (const e of engines.splice(0)) e.stopSync();
  server.faults = {};
  server.docs.clear();
  server.requests.length = 0;
});

const memory = (): KeyValue => {
  const map = new Map<string, string>();
  return { get: (k) => map.get(k) ?? null, set: (k, v) => void map.set(k, v), remove: (k) => void map.delete(k) };
};
const b64 = (s: string) => Buffer.from(s).toString("base64");
const unb64 = (s: string) => Buffer.from(s, "base64").toString();

function device(hosts: unknown[] = []) {
  const local = { hosts, snippets: [] as unknown[], settings: { theme: "Dark", syncEnabled: true } as Record<string, unknown>, workspaces: [] as unknown[] };
  let code: string | null = null;
  let locked = false;
  const core: SyncCore = {
    status: async () => (code ? { enabled: true, syncId: b64(code).replace(/\W/g, ""), authToken: "t" + code.length } : { enabled: false }),
    enable: async (c) => {
      code = c;
      return (await core.status()) as { syncId: string; authToken: string };
    },
    disable: async () => void (code = null),
    encrypt: async (p, t) => b64(JSON.stringify({ code, t, p })),
    decrypt: async (ct, t) => {
      const blob = JSON.parse(unb64(ct));
      if (blob.code !== code || blob.t !== t) throw new Error("sync decrypt failed");
      return blob.p;
    },
    loadSnippets: async () => local.snippets,
    saveSnippets: async (l) => void (local.snippets = l),
    loadWorkspaces: async () => local.workspaces,
    saveWorkspaces: async (l) => void (local.workspaces = l),
  };
  const store = memory();
  const engine = new SyncEngine(core, store, "https://unused.invalid", () => clock.t);
  engine.setSyncHost({
    vaultLocked: () => locked,
    getHosts: () => local.hosts,
    applyHosts: (h) => void (local.hosts = h),
    getSettings: () => local.settings,
    applySettings: (s) => void (local.settings = s),
  });
  let status: SyncStatus | null = null;
  engine.subscribeSyncStatus((s) => (status = s));
  engines.push(engine);
  return {
    engine,
    local,
    store,
    core,
    lock: (v: boolean) => (locked = v),
    status: () => status!,
    enable: (c = "CODE-1") => engine.enableSync(c, server.url),
  };
}

const host = (id: string, extra: object = {}) => ({ id, host: `${id}.example`, ...extra });
const remoteEnvelope = async (d: ReturnType<typeof device>, doc: string) =>
  JSON.parse(await d.core.decrypt(server.blob((await d.core.status()).syncId!, doc)!, doc));

describe("sync engine", () => {
  it("creates missing documents with If-None-Match * at rev 1, without any stored secret", async () => {
    const a = device([host("h1", { password: "pw", jump: host("j", { passphrase: "pp" }) })]);
    await a.enable();
    const put = server.requests.filter((r) => r.method === "PUT");
    expect(put.map((r) => [r.doc, r.ifNoneMatch])).toEqual([
      ["hosts", "*"],
      ["snippets", "*"],
      ["settings", "*"],
      ["workspaces", "*"],
    ]);
    const env = await remoteEnvelope(a, "hosts");
    expect(env).toMatchObject({ version: "pelko-sync-v1", type: "hosts", rev: 1 });
    expect(env.payload).toEqual([{ id: "h1", host: "h1.example", jump: { id: "j", host: "j.example" } }]);
    expect((await remoteEnvelope(a, "settings")).payload).toEqual({ theme: "Dark" });
    expect(a.status()).toMatchObject({ enabled: true, online: true, syncing: false, lastError: null, lastSyncedAt: clock.t });
  });

  it("a device enabling an existing code takes the remote copies and keeps its own as backups", async () => {
    const a = device([host("a")]);
    await a.enable();
    const b = device([host("b")]);
    b.local.settings = { theme: "Light", fontSize: 15, syncEnabled: true, syncBaseUrl: server.url };
    await b.enable();
    expect(b.local.hosts).toEqual([host("a")]);
    expect(b.local.settings).toEqual({ theme: "Dark", fontSize: 15, syncEnabled: true, syncBaseUrl: server.url });
    const conflicts = b.engine.listConflicts();
    expect(conflicts.map((c) => [c.type, c.side])).toEqual(expect.arrayContaining([["hosts", "local"], ["settings", "local"]]));
    const preview = await b.engine.previewConflict("hosts", conflicts.find((c) => c.type === "hosts")!.id);
    expect(preview.summary).toBe("1 host(s)");
    expect(preview.envelope.payload).toEqual([host("b")]);
  });

  // Both devices edit: the change first seen later wins, and the device that
  // meets the conflict keeps the other copy as an encrypted backup.
  it.each([
    ["b's change was seen before a's upload", true, "from-a", "local"],
    ["b's change was seen after a's upload", false, "from-b", "remote"],
  ])("conflict: %s", async (_name, bFirst, winner, kept) => {
    const a = device([host("base")]);
    await a.enable();
    const b = device([host("base")]);
    await b.enable();
    const t0 = clock.t;
    const bSees = async () => {
      b.local.hosts = [host("from-b")];
      clock.t = t0 + (bFirst ? 1_000 : 3_000);
      // the upload is cut off, so only the dirty mark stays
      if (bFirst) server.faults = { dropMidWrite: 1 };
      await b.engine.fullSync();
      server.faults = {};
    };
    if (bFirst) await bSees();
    a.local.hosts = [host("from-a")];
    clock.t = t0 + 2_000;
    await a.engine.fullSync();
    if (!bFirst) await bSees();
    else await b.engine.fullSync();
    await a.engine.fullSync();
    expect([a.local.hosts, b.local.hosts]).toEqual([[host(winner)], [host(winner)]]);
    const [backup] = b.engine.listConflicts().filter((c) => c.type === "hosts");
    expect(backup.side).toBe(kept);
    const loser = winner === "from-a" ? "from-b" : "from-a";
    expect((await b.engine.previewConflict("hosts", backup.id)).envelope.payload).toEqual([host(loser)]);
    expect((await remoteEnvelope(a, "hosts")).rev).toBe(3 - (bFirst ? 1 : 0));
  });

  it.each([
    ["a service without ETag", { noEtag: true }, NO_ETAG_ERROR, true],
    ["an answer of 2,097,153 bytes", { oversize: { bytes: 2_097_153 } }, RESPONSE_TOO_LARGE, false],
    ["a streamed answer of 2,097,153 bytes", { oversize: { bytes: 2_097_153, chunked: true } }, RESPONSE_TOO_LARGE, false],
  ])("refuses %s and leaves local documents alone", async (_name, faults, error, online) => {
    const a = device([host("a")]);
    await a.enable();
    const b = device([host("b")]);
    server.faults = faults;
    await b.enable();
    expect(b.local.hosts).toEqual([host("b")]);
    expect(b.status()).toMatchObject({ lastError: error, online });
    expect(server.requests.filter((r) => r.method === "PUT" && r.status !== 0).length).toBe(4);
  });

  it("offline, the reason stays through a run that reaches nothing, and goes once the service answers", async () => {
    const a = device([host("a")]);
    await a.enable();
    server.faults = { oversize: { bytes: 2_097_153 } };
    await a.engine.fullSync();
    expect(a.status()).toMatchObject({ online: false, lastError: RESPONSE_TOO_LARGE, syncing: false });
    const asked = server.requests.length;
    await a.engine.pushSync();
    expect(server.requests.length).toBe(asked);
    expect(a.status()).toMatchObject({ online: false, lastError: RESPONSE_TOO_LARGE, syncing: false });
    server.faults = {};
    await a.engine.fullSync();
    expect(a.status()).toMatchObject({ online: true, lastError: null, syncing: false });
  });

  it("a document sealed under another code is not applied", async () => {
    const a = device([host("a")]);
    await a.enable("CODE-1");
    const b = device([host("b")]);
    await b.core.enable("CODE-1");
    const id = (await b.core.status()).syncId!;
    // the service holds a blob of the same account that this code cannot open
    server.docs.set(`${id}/hosts`, { body: b64(JSON.stringify({ code: "OTHER", t: "hosts", p: "{}" })), etag: '"x"' });
    await b.enable("CODE-1");
    expect(b.status().lastError).toBe(DECRYPT_ERROR);
    expect(b.local.hosts).toEqual([host("b")]);
  });

  it("a 412 is answered by one pull and one retry; a storm waits for the next run", async () => {
    const a = device([host("a")]);
    await a.enable();
    a.local.hosts = [host("a2")];
    server.faults = { preconditionFailures: 1 };
    await a.engine.pushSync();
    expect((await remoteEnvelope(a, "hosts")).payload).toEqual([host("a2")]);
    a.local.hosts = [host("a3")];
    server.faults = { preconditionFailures: 5 };
    await a.engine.pushSync();
    expect(server.requests.filter((r) => r.method === "PUT" && r.status === 412).length).toBe(3);
    expect((await remoteEnvelope(a, "hosts")).payload).toEqual([host("a2")]);
    server.faults = {};
    await a.engine.fullSync();
    expect((await remoteEnvelope(a, "hosts")).payload).toEqual([host("a3")]);
  });

  // The requests come while the run waits on its last upload, after it has
  // uploaded the hosts: the change reaches the service in one more run.
  it("Sync now during a run makes one more run after it, however often it is asked", async () => {
    const a = device([host("a")]);
    await a.enable();
    server.requests.length = 0;
    a.local.workspaces = [{ id: "w" }];
    const asked: Promise<void>[] = [];
    server.faults = {
      status: (method, doc) => {
        if (method !== "PUT" || doc !== "workspaces" || asked.length) return undefined;
        a.local.hosts = [host("late")];
        for (let i = 0; i < 3; i++) asked.push(a.engine.syncNow());
        return undefined;
      },
    };
    await a.engine.syncNow();
    await Promise.all(asked);
    expect(asked).toHaveLength(3);
    expect((await remoteEnvelope(a, "hosts")).payload).toEqual([host("late")]);
    expect(server.requests.filter((r) => r.method === "GET" && r.doc === "hosts")).toHaveLength(2);
    expect(a.status()).toMatchObject({ syncing: false, lastError: null });
  });

  it("with the vault locked hosts are neither pulled nor pushed, and the run still completes", async () => {
    const a = device([host("a")]);
    a.lock(true);
    await a.enable();
    expect(server.requests.some((r) => r.doc === "hosts")).toBe(false);
    expect(a.status().lastSyncedAt).toBe(clock.t);
  });

  it("a run stopped halfway writes no state", async () => {
    const a = device([host("a")]);
    await a.core.enable("CODE-1");
    server.faults = { slowMs: 150 };
    const started = a.engine.startSync(server.url);
    await started;
    await new Promise((r) => setTimeout(r, 50));
    a.engine.stopSync();
    await new Promise((r) => setTimeout(r, 400));
    const id = (await a.core.status()).syncId!;
    expect([...Array(4)].map((_, i) => a.store.get(`pelko.sync.${id}.${["hosts", "snippets", "settings", "workspaces"][i]}`))).toEqual([null, null, null, null]);
    expect(a.status()).toMatchObject({ enabled: false, syncing: false });
  });

  it("a new endpoint restarts the engine; a refused one stops it quietly", async () => {
    const a = device([host("a")]);
    await a.enable();
    const other = await startSyncServer();
    try {
      expect(await a.engine.startSync(other.url)).toBe(true);
      await expect.poll(() => other.requests.map((r) => r.doc), { timeout: 30000 }).toContain("hosts");
      expect(await a.engine.startSync("http://10.0.0.8:8787")).toBe(false);
      expect(a.status()).toMatchObject({ enabled: false, syncing: false });
    } finally {
      await other.close();
    }
  });

  it("restoring a backup brings the copy back; forget reports what it could not delete", async () => {
    const a = device([host("a")]);
    await a.enable();
    const b = device([host("b")]);
    await b.enable();
    const [entry] = b.engine.listConflicts().filter((c) => c.type === "hosts");
    await b.engine.resolveConflict("hosts", entry.id, "restore");
    expect(b.local.hosts).toEqual([host("b")]);
    expect(b.engine.listConflicts().some((c) => c.id === entry.id)).toBe(false);
    const id = (await b.core.status()).syncId!;
    expect(loadConflicts(b.store, id, "hosts")).toEqual([]);
    server.faults = { status: (m, doc) => (m === "DELETE" && doc === "snippets" ? 500 : undefined) };
    expect(await b.engine.forgetSyncedData()).toEqual({ deleted: ["hosts", "settings", "workspaces"], failed: ["snippets"] });
    expect(b.status().enabled).toBe(false);
    expect(await b.core.status()).toEqual({ enabled: false });
  });
});

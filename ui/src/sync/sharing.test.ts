// The team operations over the test sync service and the real transport;
// the core's ciphers stand in as plain envelopes (the core runs only inside
// the application, where the end-to-end test drives it).
import { afterAll, beforeAll, beforeEach, expect, test } from "vitest";
import { startSyncServer, type SyncServer } from "../../../tests/support/sync_server.mjs";
import { createSharing, NEEDS_SYNC, type Identity, type SharingCore } from "./sharing";
import { parsePublicKey, type TeamMember } from "./sharingModel";
import { getSharedDoc, putSharedDoc, type KeyValue } from "./transport";

let server: SyncServer;
let n = 0;
beforeAll(async () => {
  server = await startSyncServer();
});
afterAll(() => server.close());

const key = (byte: number) => Buffer.alloc(32, byte).toString("base64");
async function device(byte: number, syncId: string) {
  const member = await parsePublicKey(key(byte), "", 0);
  const me: Identity = { memberId: member.memberId, publicKey: member.publicKey, fingerprint: member.fingerprint };
  const map = new Map<string, string>();
  const store: KeyValue = { get: (k) => map.get(k) ?? null, set: (k, v) => void map.set(k, v), remove: (k) => void map.delete(k) };
  const link = { baseUrl: server.url, credentials: { syncId, authToken: "t".repeat(64) } };
  const transport = {
    running: true,
    getSharedDoc: (doc: string) => getSharedDoc(link, doc, store),
    putSharedDoc: (doc: string, body: string) => putSharedDoc(link, doc, body, store),
    isSyncRunning: () => transport.running,
  };
  const core: SharingCore = {
    identity: async () => me,
    seal: async (to, plaintext, context) => JSON.stringify({ to, from: me.publicKey, plaintext, context }),
    open: async (sealed, context) => {
      const s = JSON.parse(sealed);
      if (s.to !== me.publicKey || s.context !== context) throw new Error("seal open failed");
      return { plaintext: s.plaintext, senderPublicKey: s.from };
    },
    encrypt: async (json) => json,
    decrypt: async (text) => text,
  };
  let id = 0;
  return { me, transport, sharing: createSharing(transport, core, () => 1000, () => `grant-${byte}-${++id}`) };
}

let a: Awaited<ReturnType<typeof device>>;
let b: Awaited<ReturnType<typeof device>>;
let bob: TeamMember;
const host = { id: "h1", label: "web", host: "web.example", port: 22, username: "u", auth: "password", password: "pw", onConnect: "x" };
beforeEach(async () => {
  const syncId = `team${++n}`;
  server.faults = {};
  a = await device(1, syncId);
  b = await device(2, syncId);
  await a.sharing.publishSelf("Ann");
  bob = await b.sharing.publishSelf("Bob");
});

test("sharing the same item twice keeps the newer grant only; the recipient opens it stripped", async () => {
  await a.sharing.shareItem(bob, "host", host);
  await a.sharing.shareItem(bob, "host", { ...host, label: "web 2" });
  expect((await a.sharing.loadGrants()).map((g) => (g as { grantId: string }).grantId)).toEqual(["grant-1-2"]);
  const inbox = await b.sharing.loadInbox();
  expect(inbox.unopenable).toEqual([]);
  expect(inbox.opened.map((o) => o.item)).toEqual([{ id: "h1", label: "web 2", host: "web.example", username: "u", port: 22, auth: "password" }]);
});

test("a write that another device overtook repeats its step, four attempts in all", async () => {
  server.faults = { preconditionFailures: 3 };
  await a.sharing.shareItem(bob, "snippet", { id: "s", title: "t", command: "ls" });
  expect(await a.sharing.loadGrants()).toHaveLength(1);
  server.faults = { preconditionFailures: 4 };
  await expect(a.sharing.revokeGrant("grant-1-1")).rejects.toThrow('shared doc "sharing-grants" changed underneath this write');
});

test("refusals: a member gone from the roster, a device not in it, sync not running", async () => {
  await a.sharing.removeTeamMember(bob.memberId);
  await expect(a.sharing.shareItem(bob, "host", host)).rejects.toThrow(
    "recipient is no longer a current team member (revoked or key changed) — not sharing",
  );
  await b.sharing.publishSelf("Bob");
  await b.sharing.removeTeamMember(a.me.memberId);
  await expect(a.sharing.shareItem(bob, "host", host)).rejects.toThrow("This device is no longer in the team roster. Publish it before sharing.");
  a.transport.running = false;
  await expect(a.sharing.loadRoster()).rejects.toThrow(NEEDS_SYNC);
});

test("removing a member drops the grants sealed to them; a failure after the first write says the removal may be incomplete", async () => {
  await a.sharing.shareItem(bob, "host", host);
  server.faults = { status: (method, doc) => (method === "PUT" && doc === "sharing-members" ? 500 : undefined) };
  await expect(a.sharing.removeTeamMember(bob.memberId)).rejects.toThrow(
    "Member removal may be incomplete. Retry removal to finish roster and grant cleanup. sync PUT sharing-members failed (500)",
  );
  expect(await a.sharing.loadGrants()).toEqual([]);
  server.faults = {};
  await a.sharing.removeTeamMember(bob.memberId);
  expect((await a.sharing.loadRoster()).map((m) => m.label)).toEqual(["Ann"]);
});

test("an opened grant must name the item it carries and come from a current member", async () => {
  const grant = await a.sharing.shareItem(bob, "host", host);
  const roster = await b.sharing.loadRoster();
  const relabelled = { ...grant, itemId: "other" };
  await expect(b.sharing.openGrant(relabelled, roster)).rejects.toThrow("grant item id mismatch — refusing relabelled content");
  await expect(b.sharing.openGrant(grant, roster.filter((m) => m.label !== "Ann"))).rejects.toThrow(
    "grant from a sender who is not a current team member (removed member or substituted key) — refusing",
  );
});

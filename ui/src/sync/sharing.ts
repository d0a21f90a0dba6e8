// Team sharing over the two team documents of the sync service: publishing
// this device, adding and removing members, sealing an item to a member as a
// grant, opening the grants addressed to this device, revoking, importing.
// Every operation of the device runs through one queue; a write that lost a
// race with another device repeats its whole read-modify-write step.
import { backend } from "../bridge/backend";
import {
  GRANTS_DOC,
  importedId,
  MEMBERS_DOC,
  parseDocument,
  sanitizeSharedItem,
  sharingContext,
  stripDeviceFields,
  validateGrant,
  validateGrants,
  validateMember,
  validateRoster,
  type ItemType,
  type SharedItem,
  type SharingGrant,
  type TeamMember,
} from "./sharingModel";

export type SharedDocName = typeof MEMBERS_DOC | typeof GRANTS_DOC;

// The conditional transport of the team documents that the sync engine
// offers: a read yields null when the document does not exist yet; a write
// that another device's write overtook throws an error whose `name` is
// "SharedDocConflictError".
export interface SharedTransport {
  getSharedDoc(doc: SharedDocName): Promise<string | null>;
  putSharedDoc(doc: SharedDocName, body: string): Promise<void>;
  isSyncRunning(): boolean;
}

export interface Identity {
  memberId: string;
  publicKey: string;
  fingerprint: string;
}

// What the operations need of the core.
export interface SharingCore {
  identity(): Promise<Identity>;
  seal(recipientPublicKey: string, plaintextJson: string, context: string): Promise<string>;
  open(sealedB64: string, context: string): Promise<{ plaintext: string; senderPublicKey: string }>;
  encrypt(plaintextJson: string, docType: string): Promise<string>;
  decrypt(ciphertextB64: string, docType: string): Promise<string>;
}

export const backendSharingCore: SharingCore = {
  identity: () => backend.sharingIdentityPublic(),
  seal: (key, json, context) => backend.sharingSeal(key, json, context),
  open: (sealed, context) => backend.sharingOpen(sealed, context),
  encrypt: (json, docType) => backend.syncEncrypt(json, docType),
  decrypt: (text, docType) => backend.syncDecrypt(text, docType),
};

export const NEEDS_SYNC = "Sealed sharing needs team cloud sync enabled and running.";
const MAX_ATTEMPTS = 4;

const isConflict = (e: unknown) => e instanceof Error && e.name === "SharedDocConflictError";
const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

export interface OpenedGrant {
  grant: SharingGrant;
  item: SharedItem;
}
export interface Inbox {
  opened: OpenedGrant[];
  unopenable: { grant: Record<string, unknown>; reason: string }[];
  roster: TeamMember[];
  grants: unknown[];
}

export function createSharing(transport: SharedTransport, core: SharingCore, now: () => number = Date.now,
  uuid: () => string = () => crypto.randomUUID()) {
  let queue: Promise<unknown> = Promise.resolve();
  let identityRequest: Promise<Identity> | null = null;

  function inQueue<T>(step: () => Promise<T>): Promise<T> {
    const run = queue.then(() => {
      if (!transport.isSyncRunning()) throw new Error(NEEDS_SYNC);
      return step();
    });
    queue = run.catch(() => {});
    return run;
  }

  async function withSharedRetry<T>(step: () => Promise<T>): Promise<T> {
    return inQueue(async () => {
      let last: unknown = new Error("sealed sharing: write kept conflicting");
      for (let attempt = 0; attempt < MAX_ATTEMPTS; attempt++) {
        try {
          return await step();
        } catch (e) {
          if (!isConflict(e)) throw e;
          last = e;
        }
      }
      throw last;
    });
  }

  // Concurrent callers share one request.
  function identity(): Promise<Identity> {
    identityRequest ??= core.identity().finally(() => (identityRequest = null));
    return identityRequest;
  }

  async function readRoster(): Promise<TeamMember[]> {
    const body = await transport.getSharedDoc(MEMBERS_DOC);
    if (body === null) return [];
    return parseDocument(await core.decrypt(body, MEMBERS_DOC), validateRoster);
  }
  async function saveRoster(roster: TeamMember[]) {
    validateRoster(roster);
    await transport.putSharedDoc(MEMBERS_DOC, await core.encrypt(JSON.stringify(roster), MEMBERS_DOC));
  }
  async function readGrants(): Promise<unknown[]> {
    const body = await transport.getSharedDoc(GRANTS_DOC);
    if (body === null) return [];
    return parseDocument(await core.decrypt(body, GRANTS_DOC), validateGrants);
  }
  async function saveGrants(grants: unknown[]) {
    await transport.putSharedDoc(GRANTS_DOC, await core.encrypt(JSON.stringify(grants), GRANTS_DOC));
  }

  const field = (g: unknown, key: string) => (typeof g === "object" && g !== null ? (g as Record<string, unknown>)[key] : undefined);

  function putMember(member: TeamMember) {
    return withSharedRetry(async () => {
      const roster = (await readRoster()).filter((m) => m.memberId !== member.memberId);
      await saveRoster([...roster, member]);
    });
  }

  async function openGrant(grant: unknown, roster: readonly TeamMember[]): Promise<OpenedGrant> {
    const g = validateGrant(grant);
    const opened = await core.open(g.sealed, sharingContext(g.itemType));
    if (opened.senderPublicKey !== g.senderPublicKey)
      throw new Error("grant author mismatch — the sealed sender does not match the claimed sender");
    if (!roster.some((m) => m.publicKey === opened.senderPublicKey))
      throw new Error("grant from a sender who is not a current team member (removed member or substituted key) — refusing");
    let parsed: unknown;
    try {
      parsed = JSON.parse(opened.plaintext);
    } catch {
      throw new Error("opened grant is not a valid item");
    }
    const item = sanitizeSharedItem(g.itemType, parsed);
    if (item.id !== g.itemId) throw new Error("grant item id mismatch — refusing relabelled content");
    return { grant: g, item: g.itemType === "host" ? stripDeviceFields(item) : item };
  }

  return {
    identity,
    openGrant,
    loadRoster: () => inQueue(readRoster),
    loadGrants: () => inQueue(readGrants),

    async publishSelf(label: string): Promise<TeamMember> {
      const me = await identity();
      const member: TeamMember = { ...me, label, publishedAt: now() };
      await putMember(member);
      return member;
    },

    addMember: (member: TeamMember) => putMember(validateMember(member)),

    async shareItem(recipient: TeamMember, type: ItemType, item: unknown): Promise<SharingGrant> {
      const clean = sanitizeSharedItem(type, item);
      const sealedItem = type === "host" ? stripDeviceFields(clean) : clean;
      const me = await identity();
      const sealed = await core.seal(recipient.publicKey, JSON.stringify(sealedItem), sharingContext(type));
      const grant: SharingGrant = {
        grantId: uuid(), itemType: type, itemId: sealedItem.id, recipientId: recipient.memberId,
        recipientPublicKey: recipient.publicKey, senderPublicKey: me.publicKey, sealed, createdAt: now(),
      };
      await withSharedRetry(async () => {
        const roster = await readRoster();
        if (!roster.some((m) => m.memberId === recipient.memberId && m.publicKey === recipient.publicKey))
          throw new Error("recipient is no longer a current team member (revoked or key changed) — not sharing");
        if (!roster.some((m) => m.memberId === me.memberId && m.publicKey === me.publicKey))
          throw new Error("This device is no longer in the team roster. Publish it before sharing.");
        // One grant per item and member from this device: the newer replaces it.
        const grants = (await readGrants()).filter(
          (g) => !(field(g, "senderPublicKey") === me.publicKey && field(g, "recipientId") === recipient.memberId &&
            field(g, "itemType") === type && field(g, "itemId") === grant.itemId),
        );
        await saveGrants([...grants, grant]);
      });
      return grant;
    },

    loadInbox(given?: TeamMember[]): Promise<Inbox> {
      return inQueue(async () => {
        const me = await identity();
        const roster = given ?? (await readRoster());
        const grants = await readGrants();
        const inbox: Inbox = { opened: [], unopenable: [], roster, grants };
        for (const g of grants) {
          if (field(g, "recipientId") !== me.memberId) continue;
          try {
            if (field(g, "recipientPublicKey") !== me.publicKey) throw new Error("grant recipient key mismatch");
            inbox.opened.push(await openGrant(g, roster));
          } catch (e) {
            inbox.unopenable.push({ grant: g as Record<string, unknown>, reason: message(e) });
          }
        }
        return inbox;
      });
    },

    revokeGrant: (grantId: string) =>
      withSharedRetry(async () => saveGrants((await readGrants()).filter((g) => field(g, "grantId") !== grantId))),

    async removeTeamMember(memberId: string): Promise<void> {
      let wrote = false;
      const others = (grants: unknown[]) => grants.filter((g) => field(g, "recipientId") !== memberId);
      try {
        await withSharedRetry(async () => {
          const roster = await readRoster();
          await saveGrants(others(await readGrants()));
          wrote = true;
          await saveRoster(roster.filter((m) => m.memberId !== memberId));
          // A grant another device sealed to the member meanwhile goes too.
          await saveGrants(others(await readGrants()));
        });
      } catch (e) {
        if (!wrote) throw e;
        throw new Error(`Member removal may be incomplete. Retry removal to finish roster and grant cleanup. ${message(e)}`);
      }
    },
  };
}

export type Sharing = ReturnType<typeof createSharing>;

// Whether the grant is still in the document exactly as it was opened.
export function checkGrantStillValid(grant: SharingGrant, grants: readonly unknown[]): boolean {
  return grants.some((g) => {
    if (typeof g !== "object" || g === null) return false;
    const x = g as Record<string, unknown>;
    return x.grantId === grant.grantId && x.sealed === grant.sealed && x.senderPublicKey === grant.senderPublicKey &&
      x.recipientPublicKey === grant.recipientPublicKey && x.recipientId === grant.recipientId &&
      x.itemType === grant.itemType && x.itemId === grant.itemId;
  });
}

export interface ImportTargets {
  upsertHost(host: SharedItem): Promise<void>;
  loadSnippets(): Promise<unknown[]>;
  saveSnippets(snippets: unknown[]): Promise<void>;
}

// The opened item under its own id, so it never replaces one of the user's
// items and a second share of it replaces the first import.
export async function importSharedItem({ grant, item }: OpenedGrant, to: ImportTargets): Promise<SharedItem> {
  const id = importedId(grant.itemType, grant.senderPublicKey, grant.itemId);
  if (grant.itemType === "host") {
    const host = { ...stripDeviceFields(item), id };
    await to.upsertHost(host);
    return host;
  }
  const snippet = { ...item, id };
  const list = await to.loadSnippets();
  const at = list.findIndex((s) => typeof s === "object" && s !== null && (s as { id?: unknown }).id === id);
  await to.saveSnippets(at >= 0 ? list.map((s, i) => (i === at ? snippet : s)) : [...list, snippet]);
  return snippet;
}

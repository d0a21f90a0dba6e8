// The records of team sharing and their rules, without I/O: roster members
// and grants with their validation texts, the item a grant may carry, what a
// shared or imported host loses, public keys and their fingerprints, and the
// key pins that notice a member whose published key changed.
import { base64ToBytes, bytesToBase64 } from "../bridge/base64";

export type ItemType = "host" | "snippet";

export interface TeamMember {
  memberId: string;
  publicKey: string;
  label: string;
  fingerprint: string;
  publishedAt: number;
}

export interface SharingGrant {
  grantId: string;
  itemType: ItemType;
  itemId: string;
  recipientId: string;
  recipientPublicKey: string;
  senderPublicKey: string;
  sealed: string;
  createdAt: number;
}

export type SharedItem = Record<string, unknown> & { id: string };

export const MEMBERS_DOC = "sharing-members";
export const GRANTS_DOC = "sharing-grants";
export const PINS_KEY = "pelko.sharing.pins.v1";
const MAX_PINS_TEXT = 1_048_576;
// A shared host may name a chain of at most this many jump hosts.
const MAX_SHARED_JUMPS = 8;

export const sharingContext = (type: ItemType) => `sharing:${type}`;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === "string";
const isFilled = (v: unknown): v is string => typeof v === "string" && v.length > 0;
const isTime = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && v >= 0;

// The member as read, or the text of its first bad field.
export function validateMember(v: unknown): TeamMember {
  if (!isObject(v)) throw new Error("malformed member: not an object");
  if (!isFilled(v.memberId)) throw new Error("malformed member: missing memberId");
  if (!isFilled(v.publicKey)) throw new Error("malformed member: missing publicKey");
  if (!isText(v.label)) throw new Error("malformed member: missing label");
  if (!isFilled(v.fingerprint)) throw new Error("malformed member: missing fingerprint");
  if (!isTime(v.publishedAt)) throw new Error("malformed member: missing publishedAt");
  return { memberId: v.memberId, publicKey: v.publicKey, label: v.label, fingerprint: v.fingerprint, publishedAt: v.publishedAt };
}

export function validateRoster(v: unknown): TeamMember[] {
  if (!Array.isArray(v)) throw new Error("malformed roster: expected an array");
  const roster = v.map(validateMember);
  if (new Set(roster.map((m) => m.memberId)).size !== roster.length) throw new Error("malformed roster: duplicate memberId");
  if (new Set(roster.map((m) => m.publicKey)).size !== roster.length) throw new Error("malformed roster: duplicate publicKey");
  return roster;
}

export function validateGrant(v: unknown): SharingGrant {
  if (!isObject(v)) throw new Error("malformed grant: not an object");
  if (!isFilled(v.grantId)) throw new Error("malformed grant: missing grantId");
  if (v.itemType !== "host" && v.itemType !== "snippet") throw new Error("malformed grant: bad itemType");
  const fields = ["itemId", "recipientId", "recipientPublicKey", "senderPublicKey"] as const;
  for (const f of fields) if (!isFilled(v[f])) throw new Error(`malformed grant: missing ${f}`);
  if (!isFilled(v.sealed)) throw new Error("malformed grant: missing sealed blob");
  if (!isTime(v.createdAt)) throw new Error("malformed grant: missing createdAt");
  const g = v as unknown as SharingGrant;
  return {
    grantId: g.grantId, itemType: g.itemType, itemId: g.itemId, recipientId: g.recipientId,
    recipientPublicKey: g.recipientPublicKey, senderPublicKey: g.senderPublicKey, sealed: g.sealed, createdAt: g.createdAt,
  };
}

// The grants document: a list without repeated grant ids. Each grant is
// checked where it is used, so one malformed grant cannot lock the whole
// team out of revoking, removing or reading the others.
export function validateGrants(v: unknown): unknown[] {
  if (!Array.isArray(v)) throw new Error("malformed grants: expected an array");
  const ids = v.filter(isObject).map((g) => g.grantId).filter(isFilled);
  if (new Set(ids).size !== ids.length) throw new Error("malformed grants: duplicate grantId");
  return v;
}

export function parseDocument<T>(text: string, validate: (v: unknown) => T): T {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    // A text that is no JSON is no list either: the document's own refusal.
    value = undefined;
  }
  return validate(value);
}

const HOST_TEXTS = ["password", "passphrase", "key_path", "certificate_path", "group", "tint", "onConnect", "serialPort"] as const;
const HOST_FLAGS = ["strict", "forwardAgent", "persistent"] as const;
// What a host loses before it is sealed and again when it is imported: the
// sender's credentials, paths on the sender's device and commands that would
// run on connect.
const DEVICE_FIELDS = ["password", "passphrase", "onConnect", "sshConfig", "forwardAgent", "key_path", "certificate_path"];

const absent = (v: unknown) => v === undefined || v === null;

function sanitizeHost(v: unknown, jumps: number): SharedItem {
  if (!isObject(v) || !isFilled(v.id) || jumps > MAX_SHARED_JUMPS) throw new Error("opened grant is not a valid item");
  if (!isText(v.label) || !isText(v.host) || !isText(v.username)) throw new Error("opened grant is not a valid host");
  const out: SharedItem = { id: v.id, label: v.label, host: v.host, username: v.username };
  for (const f of HOST_TEXTS) {
    if (absent(v[f])) continue;
    if (!isText(v[f])) throw new Error("opened grant has invalid host fields");
    out[f] = v[f];
  }
  for (const f of HOST_FLAGS) {
    if (absent(v[f])) continue;
    if (typeof v[f] !== "boolean") throw new Error("opened grant has invalid host fields");
    out[f] = v[f];
  }
  const port = v.port;
  if (typeof port !== "number" || !Number.isInteger(port) || port < 1 || port > 65535 || !["agent", "key", "password"].includes(v.auth as string))
    throw new Error("opened grant has invalid host port/auth");
  out.port = port;
  out.auth = v.auth;
  if (!absent(v.protocol)) {
    if (!["ssh", "telnet", "serial"].includes(v.protocol as string)) throw new Error("opened grant has invalid host protocol");
    out.protocol = v.protocol;
  }
  if (!absent(v.tags)) {
    if (!Array.isArray(v.tags) || !v.tags.every(isText)) throw new Error("opened grant has invalid host tags");
    out.tags = [...v.tags];
  }
  if (!absent(v.baud)) {
    if (typeof v.baud !== "number" || !Number.isInteger(v.baud) || v.baud <= 0) throw new Error("opened grant has invalid baud rate");
    out.baud = v.baud;
  }
  if (!absent(v.jump)) out.jump = sanitizeHost(v.jump, jumps + 1);
  return out;
}

function sanitizeSnippet(v: unknown): SharedItem {
  if (!isObject(v) || !isFilled(v.id)) throw new Error("opened grant is not a valid item");
  if (!isText(v.title) || !isText(v.command)) throw new Error("opened grant is not a valid snippet");
  const out: SharedItem = { id: v.id, title: v.title, command: v.command };
  if (!absent(v.group)) {
    if (!isText(v.group)) throw new Error("opened grant has invalid snippet fields");
    out.group = v.group;
  }
  for (const f of ["parameterized", "favorite"]) {
    if (absent(v[f])) continue;
    if (typeof v[f] !== "boolean") throw new Error("opened grant has invalid snippet fields");
    out[f] = v[f];
  }
  return out;
}

// The item with only the fields a grant may carry, or the refusal text.
export function sanitizeSharedItem(type: ItemType, v: unknown): SharedItem {
  return type === "host" ? sanitizeHost(v, 0) : sanitizeSnippet(v);
}

// A host without what stays on its owner's device, at every level.
export function stripDeviceFields(host: SharedItem): SharedItem {
  const out: SharedItem = { ...host };
  for (const f of DEVICE_FIELDS) delete out[f];
  if (isObject(host.jump)) out.jump = stripDeviceFields(host.jump as SharedItem);
  return out;
}

export const importedId = (type: ItemType, senderKey: string, itemId: string) =>
  `shared:${type}:${encodeURIComponent(senderKey)}:${encodeURIComponent(itemId)}`;

export function sharedItemName(type: ItemType, item: Record<string, unknown>): string {
  if (type === "host") {
    const label = isText(item.label) ? item.label.trim() : "";
    return label || (isText(item.host) && item.host ? item.host : String(item.id ?? ""));
  }
  const title = isText(item.title) ? item.title.trim() : "";
  return title || "Untitled snippet";
}

// ---- public keys ----------------------------------------------------------

async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes as BufferSource));
  return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
}

export const fingerprintOf = (memberId: string) => (memberId.slice(0, 20).match(/.{1,4}/g) ?? []).join(" ");

// A member from a pasted public key, or the text of what is wrong with it.
export async function parsePublicKey(text: string, label: string, now: number): Promise<TeamMember> {
  const trimmed = text.trim();
  if (!trimmed) throw new Error("public key is empty");
  let bytes: Uint8Array;
  try {
    bytes = base64ToBytes(trimmed);
  } catch {
    throw new Error("public key is not valid base64");
  }
  if (bytes.length !== 32) throw new Error(`public key must decode to 32 bytes (got ${bytes.length})`);
  const memberId = await sha256Hex(bytes);
  return { memberId, publicKey: bytesToBase64(bytes), label: label.trim(), fingerprint: fingerprintOf(memberId), publishedAt: now };
}

// The roster with each fingerprint computed from the member's key: the
// fingerprint text a document carries is never what the user compares.
export async function refreshFingerprints(roster: readonly TeamMember[]): Promise<TeamMember[]> {
  return Promise.all(
    roster.map(async (m) => {
      try {
        return { ...m, fingerprint: (await parsePublicKey(m.publicKey, m.label, m.publishedAt)).fingerprint };
      } catch {
        return { ...m, fingerprint: "(invalid key)" };
      }
    }),
  );
}

// ---- key pins ---------------------------------------------------------------

export interface Pin {
  publicKey: string;
  fingerprint: string;
  pinnedAt: number;
}
export type Pins = Record<string, Pin>;

export interface KeyChange {
  memberId: string;
  label: string;
  pinnedKey: string;
  pinnedFingerprint: string;
  currentKey: string;
  currentFingerprint: string;
}

export const memberName = (m: { label: string; memberId: string }) => m.label || m.memberId.slice(0, 8);

export function keyChanges(roster: readonly TeamMember[], pins: Pins): KeyChange[] {
  const out: KeyChange[] = [];
  for (const m of roster) {
    const pin = pins[m.memberId];
    if (!pin || pin.publicKey === m.publicKey) continue;
    out.push({
      memberId: m.memberId, label: memberName(m), pinnedKey: pin.publicKey, pinnedFingerprint: pin.fingerprint || "",
      currentKey: m.publicKey, currentFingerprint: m.fingerprint,
    });
  }
  return out;
}

export function readPins(text: string | null): Pins {
  if (text === null || text.length > MAX_PINS_TEXT) return {};
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return {};
  }
  if (!isObject(value)) return {};
  const pins: Pins = {};
  for (const [id, p] of Object.entries(value)) {
    if (isObject(p) && isFilled(p.publicKey) && isText(p.fingerprint) && typeof p.pinnedAt === "number" && Number.isFinite(p.pinnedAt))
      pins[id] = { publicKey: p.publicKey, fingerprint: p.fingerprint, pinnedAt: p.pinnedAt };
  }
  return pins;
}

export interface PinStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

// The device's pins: stored ones under those written in this session, so a
// pin survives a failed write until the page closes. `persistenceOk` says
// whether the last read or write of the storage worked.
export function createPinStore(storage: () => PinStorage | null, now: () => number = Date.now) {
  const session: Pins = {};
  let persistenceOk = true;

  function load(): Pins {
    let stored: Pins = {};
    try {
      const s = storage();
      if (!s) throw new Error("no storage");
      stored = readPins(s.getItem(PINS_KEY));
      persistenceOk = true;
    } catch {
      persistenceOk = false;
    }
    return { ...stored, ...session };
  }

  function save(pins: Pins) {
    try {
      const s = storage();
      if (!s) throw new Error("no storage");
      s.setItem(PINS_KEY, JSON.stringify(pins));
      persistenceOk = true;
    } catch {
      persistenceOk = false;
    }
  }

  return {
    // Key changes of the roster; members seen for the first time are pinned.
    checkPins(roster: readonly TeamMember[]): { changes: KeyChange[]; persistenceOk: boolean } {
      const pins = load();
      let added = false;
      for (const m of roster) {
        if (pins[m.memberId]) continue;
        pins[m.memberId] = session[m.memberId] = { publicKey: m.publicKey, fingerprint: m.fingerprint, pinnedAt: now() };
        added = true;
      }
      if (added) save(pins);
      return { changes: keyChanges(roster, pins), persistenceOk };
    },
    // Trusts a member's current key after the user verified it out of band.
    repin(member: TeamMember): boolean {
      const pins = load();
      pins[member.memberId] = session[member.memberId] = { publicKey: member.publicKey, fingerprint: member.fingerprint, pinnedAt: now() };
      save(pins);
      return persistenceOk;
    },
  };
}

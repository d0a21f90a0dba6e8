import { createHash } from "node:crypto";
import { describe, expect, test } from "vitest";
import {
  createPinStore,
  importedId,
  parseDocument,
  parsePublicKey,
  PINS_KEY,
  readPins,
  refreshFingerprints,
  sanitizeSharedItem,
  sharedItemName,
  stripDeviceFields,
  validateGrant,
  validateGrants,
  validateRoster,
  type TeamMember,
} from "./sharingModel";

const keyA = Buffer.alloc(32, 1).toString("base64");
const keyB = Buffer.alloc(32, 2).toString("base64");
const member = (over: Partial<TeamMember> = {}): TeamMember => ({
  memberId: "aa", publicKey: keyA, label: "Ann", fingerprint: "f", publishedAt: 1, ...over,
});
const grant = (over: Record<string, unknown> = {}) => ({
  grantId: "g1", itemType: "host", itemId: "h1", recipientId: "bb", recipientPublicKey: keyB,
  senderPublicKey: keyA, sealed: "c2VhbGVk", createdAt: 5, ...over,
});

describe("documents", () => {
  test.each<[string, unknown, string]>([
    ["not a list", { a: 1 }, "malformed roster: expected an array"],
    ["not JSON", "{", "malformed roster: expected an array"],
    ["member not an object", [1], "malformed member: not an object"],
    ["empty id", [member({ memberId: "" })], "malformed member: missing memberId"],
    ["no key", [{ ...member(), publicKey: undefined }], "malformed member: missing publicKey"],
    ["label not text", [{ ...member(), label: 3 }], "malformed member: missing label"],
    ["no fingerprint", [member({ fingerprint: "" })], "malformed member: missing fingerprint"],
    ["negative time", [member({ publishedAt: -1 })], "malformed member: missing publishedAt"],
    ["same id twice", [member(), member({ publicKey: keyB })], "malformed roster: duplicate memberId"],
    ["same key twice", [member(), member({ memberId: "bb" })], "malformed roster: duplicate publicKey"],
  ])("roster %s", (_, doc, text) => {
    const raw = typeof doc === "string" ? doc : JSON.stringify(doc);
    expect(() => parseDocument(raw, validateRoster)).toThrow(text);
  });

  test("a roster with an empty label reads as it is", () => {
    expect(validateRoster([member({ label: "" })])).toEqual([member({ label: "" })]);
  });

  test.each<[string, unknown, string]>([
    ["not an object", "x", "malformed grant: not an object"],
    ["no id", grant({ grantId: "" }), "malformed grant: missing grantId"],
    ["bad type", grant({ itemType: "file" }), "malformed grant: bad itemType"],
    ["no item", grant({ itemId: 1 }), "malformed grant: missing itemId"],
    ["no recipient", grant({ recipientId: "" }), "malformed grant: missing recipientId"],
    ["no recipient key", grant({ recipientPublicKey: null }), "malformed grant: missing recipientPublicKey"],
    ["no sender key", grant({ senderPublicKey: "" }), "malformed grant: missing senderPublicKey"],
    ["no blob", grant({ sealed: "" }), "malformed grant: missing sealed blob"],
    ["time not finite", grant({ createdAt: "5" }), "malformed grant: missing createdAt"],
  ])("grant %s", (_, g, text) => {
    expect(() => validateGrant(g)).toThrow(text);
  });

  test("grants: a list without repeated ids; a malformed grant in it is left for its reader", () => {
    expect(() => parseDocument("nope", validateGrants)).toThrow("malformed grants: expected an array");
    expect(() => validateGrants([grant(), grant()])).toThrow("malformed grants: duplicate grantId");
    expect(validateGrants([grant(), 7])).toEqual([grant(), 7]);
  });
});

describe("shared items", () => {
  const host = {
    id: "h1", label: "web", host: "web.example", username: "ann", port: 22, auth: "password", password: "pw", passphrase: "pp",
    key_path: "/k", certificate_path: "/c", onConnect: "sudo -i", forwardAgent: true, sshConfig: { proxyJump: "x" },
    tags: ["prod"], strict: true, extra: "dropped",
    jump: { id: "j1", label: "bastion", host: "b.example", username: "root", port: 2222, auth: "key", key_path: "/jk", password: "jp", onConnect: "ls" },
  };

  test("sharing a host with a jump host drops passwords, key paths and startup commands at both levels", () => {
    const out = stripDeviceFields(sanitizeSharedItem("host", host));
    expect(out).toEqual({
      id: "h1", label: "web", host: "web.example", username: "ann", port: 22, auth: "password", tags: ["prod"], strict: true,
      jump: { id: "j1", label: "bastion", host: "b.example", username: "root", port: 2222, auth: "key" },
    });
  });

  const deep = (n: number): Record<string, unknown> =>
    n < 0 ? {} : { id: `j${n}`, label: "", host: "h", username: "u", port: 22, auth: "agent", ...(n > 0 ? { jump: deep(n - 1) } : {}) };
  test.each<[string, "host" | "snippet", unknown, string | null]>([
    ["no id", "host", { ...host, id: "" }, "opened grant is not a valid item"],
    ["a list", "snippet", [], "opened grant is not a valid item"],
    ["nine jumps", "host", deep(9), "opened grant is not a valid item"],
    ["eight jumps", "host", deep(8), null],
    ["no username", "host", { ...host, username: undefined }, "opened grant is not a valid host"],
    ["tint a number", "host", { ...host, tint: 3 }, "opened grant has invalid host fields"],
    ["strict a text", "host", { ...host, strict: "yes" }, "opened grant has invalid host fields"],
    ["port 0", "host", { ...host, port: 0 }, "opened grant has invalid host port/auth"],
    ["auth unknown", "host", { ...host, auth: "otp" }, "opened grant has invalid host port/auth"],
    ["protocol rdp", "host", { ...host, protocol: "rdp" }, "opened grant has invalid host protocol"],
    ["tags a text", "host", { ...host, tags: "prod" }, "opened grant has invalid host tags"],
    ["baud 1.5", "host", { ...host, baud: 1.5 }, "opened grant has invalid baud rate"],
    ["bad jump", "host", { ...host, jump: { ...host.jump, port: 70000 } }, "opened grant has invalid host port/auth"],
    ["snippet without command", "snippet", { id: "s", title: "t" }, "opened grant is not a valid snippet"],
    ["snippet favourite a text", "snippet", { id: "s", title: "t", command: "c", favorite: "y" }, "opened grant has invalid snippet fields"],
  ])("item %s", (_, type, item, text) => {
    if (text) expect(() => sanitizeSharedItem(type, item)).toThrow(text);
    else expect(() => sanitizeSharedItem(type, item)).not.toThrow();
  });

  test("a snippet keeps only its own fields; names and import ids", () => {
    expect(sanitizeSharedItem("snippet", { id: "s", title: "t", command: "ls", favorite: true, run: "x" })).toEqual({
      id: "s", title: "t", command: "ls", favorite: true,
    });
    expect(importedId("host", "a+b/c=", "id:1")).toBe("shared:host:a%2Bb%2Fc%3D:id%3A1");
    expect([
      sharedItemName("host", { label: " web ", host: "h" }), sharedItemName("host", { label: " ", host: "h" }),
      sharedItemName("host", { id: "i" }), sharedItemName("snippet", { title: " " }), sharedItemName("snippet", { title: "t" }),
    ]).toEqual(["web", "h", "i", "Untitled snippet", "t"]);
  });
});

describe("public keys", () => {
  test.each<[string, string]>([
    ["  ", "public key is empty"],
    ["not base64!", "public key is not valid base64"],
    [Buffer.alloc(31).toString("base64"), "public key must decode to 32 bytes (got 31)"],
  ])("%j is refused", async (text, error) => {
    await expect(parsePublicKey(text, "x", 0)).rejects.toThrow(error);
  });

  test("the member id is the key's SHA-256; the fingerprint its first 20 digits in groups of four", async () => {
    const id = createHash("sha256").update(Buffer.alloc(32, 1)).digest("hex");
    const m = await parsePublicKey(` ${keyA}\n`, " Ann ", 9);
    expect(m).toEqual({ memberId: id, publicKey: keyA, label: "Ann", publishedAt: 9, fingerprint: id.slice(0, 20).match(/.{4}/g)!.join(" ") });
    // A document's own fingerprint text is never what is shown.
    expect((await refreshFingerprints([member({ fingerprint: "0000 0000" })]))[0].fingerprint).toBe(m.fingerprint);
  });
});

describe("key pins", () => {
  function memoryStorage() {
    const map = new Map<string, string>();
    return { map, getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v) };
  }

  test("first sight pins; a changed key stays a change until re-pinned, and across a new store on the same storage", () => {
    const storage = memoryStorage();
    const pins = createPinStore(() => storage, () => 100);
    expect(pins.checkPins([member()])).toEqual({ changes: [], persistenceOk: true });
    expect(JSON.parse(storage.map.get(PINS_KEY)!)).toEqual({ aa: { publicKey: keyA, fingerprint: "f", pinnedAt: 100 } });
    const moved = member({ publicKey: keyB, fingerprint: "g", label: "" });
    const change = { memberId: "aa", label: "aa", pinnedKey: keyA, pinnedFingerprint: "f", currentKey: keyB, currentFingerprint: "g" };
    expect(pins.checkPins([moved]).changes).toEqual([change]);
    expect(createPinStore(() => storage).checkPins([moved]).changes).toEqual([change]);
    expect(pins.repin(moved)).toBe(true);
    expect(createPinStore(() => storage).checkPins([moved]).changes).toEqual([]);
  });

  test("a storage that fails keeps the pins for the session and says so", () => {
    const failing = { getItem: () => null, setItem: () => { throw new Error("full"); } };
    const pins = createPinStore(() => failing);
    expect(pins.checkPins([member()]).persistenceOk).toBe(false);
    expect(pins.checkPins([member({ publicKey: keyB })]).changes).toHaveLength(1);
    expect(pins.repin(member({ publicKey: keyB }))).toBe(false);
  });

  test.each<[string, string | null]>([
    ["missing", null],
    ["not JSON", "{"],
    ["a list", "[]"],
    ["too long", JSON.stringify({ aa: { publicKey: keyA, fingerprint: "x".repeat(1_048_576), pinnedAt: 1 } })],
  ])("stored pins %s read as none", (_, text) => {
    expect(readPins(text)).toEqual({});
  });

  test("invalid pin entries are dropped", () => {
    const text = JSON.stringify({ aa: { publicKey: keyA, fingerprint: "", pinnedAt: 1 }, bb: { publicKey: "", pinnedAt: 1 }, cc: 3 });
    expect(readPins(text)).toEqual({ aa: { publicKey: keyA, fingerprint: "", pinnedAt: 1 } });
  });
});

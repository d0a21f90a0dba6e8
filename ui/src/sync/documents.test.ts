import { describe, expect, it } from "vitest";
import {
  changeHash,
  generateSyncCode,
  loadDocState,
  parseSyncEnvelope,
  resolveSyncBaseUrl,
  saveDocState,
  trimConflictList,
  type ConflictBackup,
} from "./documents";
import type { KeyValue } from "./transport";

const SERVICE = "https://service.example";
const INSECURE = (v: string) =>
  `Insecure sync endpoint (${v}): a custom sync endpoint must use https, except http on loopback (127.0.0.1 / localhost / ::1).`;

describe("sync documents", () => {
  it.each([
    ["", SERVICE],
    ["   ", SERVICE],
    [undefined, SERVICE],
    ["https://sync.example.org/base/", "https://sync.example.org/base/"],
    ["http://localhost:8787", "http://localhost:8787"],
    ["http://127.0.0.1:9", "http://127.0.0.1:9"],
    ["http://[::1]:9/", "http://[::1]:9/"],
    ["http://192.168.1.5:8787", new Error(INSECURE("http://192.168.1.5:8787"))],
    ["http://localhost.example.com", new Error(INSECURE("http://localhost.example.com"))],
    ["ftp://127.0.0.1", new Error(INSECURE("ftp://127.0.0.1"))],
    ["not a url", new Error('Invalid sync endpoint URL: "not a url"')],
  ])("endpoint %j", (value, expected) => {
    if (expected instanceof Error) expect(() => resolveSyncBaseUrl(value, SERVICE)).toThrow(expected.message);
    else expect(resolveSyncBaseUrl(value, SERVICE)).toBe(expected);
  });

  const env = (o: object) => JSON.stringify({ version: "pelko-sync-v1", type: "hosts", rev: 1, updatedAt: 2, deviceId: "d", payload: [], ...o });
  it.each([
    ["hosts", "{", "sync document is not valid JSON"],
    ["hosts", "[]", "sync document is not an object"],
    ["hosts", env({ version: "v0" }), "sync document has unexpected format version: v0"],
    ["hosts", env({ type: "snippets" }), "sync document type mismatch: expected hosts, got snippets"],
    ["hosts", env({ rev: "1" }), "sync document has malformed envelope fields"],
    ["hosts", env({ payload: {} }), "malformed hosts payload: expected an array"],
    ["hosts", env({ payload: [{ id: "a", host: "h" }, 3] }), "malformed hosts payload: item 1 is not an object"],
    ["hosts", env({ payload: [{ id: "a" }] }), "malformed hosts payload: item 0 missing string id/host"],
    ["snippets", env({ type: "snippets", payload: [{ id: "a", title: "t" }] }), "malformed snippets payload: item 0 missing string id/title/command"],
    ["settings", env({ type: "settings", payload: [] }), "malformed settings payload: expected an object"],
    ["workspaces", env({ type: "workspaces", payload: [[]] }), "malformed workspaces payload: item 0 is not an object"],
  ])("a %s envelope %s is refused", (type, text, error) => {
    expect(() => parseSyncEnvelope(type, text)).toThrow(error);
  });

  it("the change hash ignores key order only", () => {
    expect(changeHash({ a: 1, b: { c: [1, 2], d: null } })).toBe(changeHash({ b: { d: null, c: [1, 2] }, a: 1 }));
    expect(changeHash({ a: [1, 2] })).not.toBe(changeHash({ a: [2, 1] }));
    expect(changeHash([])).toMatch(/^[0-9a-f]{1,14}$/);
  });

  it("a sync code is 26 unbiased symbols in groups of five", () => {
    const bytes = [255, 240, ...Array.from({ length: 26 }, (_, i) => i * 9)];
    const code = generateSyncCode(() => bytes.shift()!);
    expect(code).toMatch(/^([A-HJKMNP-TV-Z2-9]{5}-){5}[A-HJKMNP-TV-Z2-9]$/);
    expect(code.startsWith("AKW")).toBe(true);
    expect(generateSyncCode()).toMatch(/^([A-HJKMNP-TV-Z2-9]{5}-){5}[A-HJKMNP-TV-Z2-9]$/);
  });

  it("conflict lists keep the newest twenty, then fit in 262,144 characters", () => {
    const entry = (i: number, size = 10): ConflictBackup => ({ id: `${i}`, type: "hosts", side: "local", savedAt: i, ciphertext: "x".repeat(size) });
    expect(trimConflictList(Array.from({ length: 21 }, (_, i) => entry(i))).map((e) => e.id)).toEqual(
      Array.from({ length: 20 }, (_, i) => `${i + 1}`),
    );
    const big = trimConflictList([entry(1, 100_000), entry(2, 100_000), entry(3, 100_000)]);
    expect(big.map((e) => e.id)).toEqual(["2", "3"]);
    expect(trimConflictList([entry(1, 300_000)]).length).toBe(1);
  });

  it("a stored state never loses revisions; unreadable state reads as new", () => {
    const map = new Map<string, string>();
    const store: KeyValue = { get: (k) => map.get(k) ?? null, set: (k, v) => void map.set(k, v), remove: (k) => void map.delete(k) };
    saveDocState(store, "id", "hosts", { rev: 5, updatedAt: 1, etag: '"a"', hash: "h" });
    saveDocState(store, "id", "hosts", { rev: 2, updatedAt: 3, etag: '"b"', hash: "g" });
    expect(loadDocState(store, "id", "hosts")).toEqual({ rev: 5, updatedAt: 3, etag: '"b"', hash: "g" });
    map.set("pelko.sync.id.snippets", "{not json");
    expect(loadDocState(store, "id", "snippets")).toEqual({ rev: 0, updatedAt: 0, etag: null, hash: "" });
  });
});

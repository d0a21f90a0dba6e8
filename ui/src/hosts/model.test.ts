import { describe, expect, test } from "vitest";
import {
  credentialAction,
  MSG,
  normalizeTags,
  parseQuickConnect,
  stripHostSecrets,
  validateHost,
  validateHostAddress,
  validateUsername,
  type SavedHost,
} from "./model";

describe("parseQuickConnect", () => {
  test.each([
    ["alice@[fe80::1%eth0]:2222", { host: "fe80::1%eth0", username: "alice", port: 2222 }],
    ["[fe80::1]", { host: "fe80::1", username: "root", port: 22 }],
    ["fe80::1", { host: "fe80::1", username: "root", port: 22 }],
    ["db1:22:33", { host: "db1:22:33", username: "root", port: 22 }],
    ["  bob@db1:2200 ", { host: "db1", username: "bob", port: 2200 }],
    ["db1", { host: "db1", username: "root", port: 22 }],
    ["alice@[::1]:65535", { host: "::1", username: "alice", port: 65535 }],
  ])("%s", (text, want) => expect(parseQuickConnect(text)).toEqual(want));

  test.each([
    ["", MSG.quickSpaces],
    ["a b", MSG.quickSpaces],
    ["db1\u0085", MSG.quickSpaces],
    ["@db1", MSG.quickForm],
    ["a@b@c", MSG.quickForm],
    ["alice@", MSG.hostEmpty],
    [":22", MSG.hostEmpty],
    ["[db1]:22", MSG.quickIpv6Port],
    ["[fe80::1]x", MSG.quickIpv6Port],
    ["[fe80::1", MSG.quickIpv6Port],
    ["fe80::1]", MSG.quickBrackets],
    ["db[1", MSG.quickBrackets],
    ["[fe80::1]:", MSG.port],
    ["db1:", MSG.port],
    ["db1:70000", MSG.port],
    ["db1:0", MSG.port],
    ["db1:+22", MSG.port],
  ])("%j is refused", (text, message) => expect(() => parseQuickConnect(text)).toThrow(message));
});

describe("validateHostAddress", () => {
  test.each([
    ["db1.example.com", undefined],
    ["münchen.example", undefined],
    ["10.0.0.1", undefined],
    ["::1", undefined],
    ["[2001:db8::1]", undefined],
    ["::ffff:192.0.2.1", undefined],
    ["fe80::1%eth0", undefined],
    ["db\u0000", MSG.hostControl],
    ["  ", MSG.hostEmpty],
    ["[]", MSG.hostEmpty],
    ["alice@db1", MSG.hostOnly],
    ["db1 db2", MSG.hostOnly],
    ["http://db1", MSG.hostOnly],
    ["fe80::1%eth0%1", MSG.ipv6],
    ["fe80::1%eth 0", MSG.hostOnly],
    ["fe80::1%e$", MSG.ipv6],
    ["1:2:3", MSG.ipv6],
    ["12345::1", MSG.ipv6],
    ["[db1]", MSG.hostname],
    ["-db1", MSG.hostname],
    ["...", MSG.hostname],
    ["db+1", MSG.hostname],
  ])("%j", (text, want) => expect(validateHostAddress(text)).toBe(want));

  test.each([
    ["", undefined],
    [" alice ", undefined],
    ["al ice", MSG.username],
    ["al\tice", MSG.username],
  ])("username %j", (text, want) => expect(validateUsername(text)).toBe(want));
});

const ssh = (id: string, extra: Partial<SavedHost> = {}): SavedHost => ({
  id, label: id, host: `${id}.test`, port: 22, username: "u", auth: "agent", ...extra,
});

describe("validateHost", () => {
  test.each<[string, SavedHost, Record<string, string>]>([
    ["a valid SSH host", ssh("a"), {}],
    ["an empty username is a draft", ssh("a", { username: "" }), {}],
    ["a port out of range", ssh("a", { port: 70000 }), { port: MSG.port }],
    ["a fractional port", ssh("a", { port: 22.5 }), { port: MSG.port }],
    ["an unknown auth", ssh("a", { auth: "kerberos" }), { auth: MSG.auth }],
    ["a key host without a key", ssh("a", { auth: "key", key_path: " " }), { key_path: MSG.keyPath }],
    [
      "a certificate with a control character",
      ssh("a", { auth: "key", key_path: "/k", certificate_path: "/c\n" }),
      { certificate_path: MSG.certificatePath },
    ],
    ["telnet stops at the port", ssh("a", { protocol: "telnet", username: "a b", auth: "x" }), {}],
    ["serial checks only the device", ssh("a", { protocol: "serial", host: "", port: 0, serialPort: " " }), { serialPort: MSG.serialPort }],
    ["a bad host and port together", ssh("a", { host: "a@b", port: 0 }), { host: MSG.hostOnly, port: MSG.port }],
  ])("%s", (_, host, want) => expect(validateHost(host, [])).toEqual(want));

  test("jump chains: cycles, depth, protocol, and the first message of a hop", () => {
    const b = ssh("b", { jump: ssh("a") });
    const a = ssh("a", { jump: b });
    expect(validateHost(ssh("h", { jump: a }), [a, b]).jump).toBe(MSG.jumpCycle);

    const chain = (n: number) => {
      let jump: SavedHost | undefined;
      for (let i = n; i >= 1; i--) jump = ssh(`j${i}`, { jump });
      return ssh("h", { jump });
    };
    expect(validateHost(chain(16), [])).toEqual({});
    expect(validateHost(chain(17), []).jump).toBe(MSG.jumpDepth);

    expect(validateHost(ssh("h", { jump: ssh("t", { protocol: "telnet" }) }), []).jump).toBe(MSG.jumpSsh);
    // The saved version of a hop counts, not the embedded copy.
    const saved = ssh("j", { label: "bastion", port: 0 });
    expect(validateHost(ssh("h", { jump: ssh("j") }), [saved]).jump).toBe(`Fix jump host bastion: ${MSG.port}`);
  });
});

describe("credentialAction", () => {
  const pw = ssh("a", { auth: "password" });
  const key = (path: string) => ssh("a", { auth: "key", key_path: path });
  test.each<[string, SavedHost | null, SavedHost, string, boolean, string]>([
    ["a typed secret is stored", pw, pw, "s", false, "set"],
    ["a new host with a typed secret", null, pw, "s", false, "set"],
    ["password to agent deletes", pw, ssh("a"), "", true, "delete"],
    ["another key path with an empty field deletes", key("/k1"), key("/k2"), "", true, "delete"],
    ["the same key path (trimmed) keeps", key("/k1"), key(" /k1 "), "", true, "keep"],
    ["an empty field keeps the password", pw, pw, "", true, "keep"],
    ["nothing stored, nothing typed", pw, ssh("a"), "", false, "keep"],
    ["ssh to telnet deletes", pw, { ...pw, protocol: "telnet" }, "s", true, "delete"],
  ])("%s", (_, before, after, typed, stored, want) => expect(credentialAction(before, after, typed, stored)).toBe(want));
});

test("tags and secrets", () => {
  expect(normalizeTags("Prod, web prod")).toEqual(["prod", "web"]);
  const stripped = stripHostSecrets(ssh("a", { password: "p", passphrase: "q", jump: ssh("b", { password: "r" }) }));
  expect(JSON.stringify(stripped)).not.toMatch(/password|passphrase/);
});

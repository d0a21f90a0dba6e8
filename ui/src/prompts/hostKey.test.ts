import { expect, test } from "vitest";
import { hostKeyEndpoint, hostKeyView } from "./hostKey";

test.each([
  ["::1", 2222, "[::1]:2222"],
  ["[fe80::1]", 2222, "[fe80::1]:2222"],
  ["example.org", 22, "example.org:22"],
])("endpoint of %s on %d", (host, port, shown) => {
  expect(hostKeyEndpoint(host, port)).toBe(shown);
});

test("titles and buttons by kind", () => {
  const base = { reqId: 1, host: "h", port: 22, fingerprint: "SHA256:x", changed: false, unverifiable: false };
  expect(hostKeyView(base)).toMatchObject({ title: "Verify host key", acceptLabel: "Trust & connect", warning: false });
  expect(hostKeyView({ ...base, changed: true })).toMatchObject({ title: "Remote host key changed", warning: true });
  expect(hostKeyView({ ...base, unverifiable: true })).toMatchObject({
    title: "Host key cannot be verified", acceptLabel: "Connect once", warning: true,
  });
  // Listed only by a key that cannot be checked here: a first trust, with a warning.
  expect(hostKeyView({ ...base, knownKeyNote: "known by its ssh-rsa key." })).toMatchObject({
    title: "Verify host key", acceptLabel: "Trust & connect", warning: true,
  });
});

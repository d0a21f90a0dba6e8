import { expect, test } from "vitest";
import { containsSecret, isPlaceholderValue, shannonEntropy } from "./secretRules";

test.each([
  ["AKIAIOSFODNN7EXAMPLQ", true],
  ["key ghp_" + "A1".repeat(18), true],
  ["xoxb-12345678-123456789012-" + "a".repeat(24), true],
  ["AIza" + "b".repeat(35), true],
  ["-----BEGIN EC PRIVATE KEY-----", true],
  ["eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV", true],
  ['"api_key": "abcd1234efgh"', true],
  ["AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", true],
  ["first line\npassword = 'correct-horse'", true],
  ["Zk3pQ9vLm2Xr7TnB8wYc4HsJd6Ga1Ke5Fu0", true],
  ["password = changeme", false],
  ["token = ${TOKEN}", false],
  ["token = process.env.TOKEN", false],
  ["token: config.auth.value", false],
  ["sha: 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", false],
  ["src: data:image/png;base64,Zk3pQ9vLm2Xr7TnB8wYc4HsJd6Ga1Ke5Fu0", false],
  ["git log --oneline", false],
])("%j holds a secret: %s", (text, want) => expect(containsSecret(text)).toBe(want));

test.each([["example"], ["YOUR_KEY"], ["<token>"], ["$X"], ["xxxx"], ["****"], ["test-value"]])("%j is a placeholder", (v) =>
  expect(isPlaceholderValue(v)).toBe(true),
);

test("entropy", () => {
  expect(shannonEntropy("")).toBe(0);
  expect(shannonEntropy("aaaa")).toBe(0);
  expect(shannonEntropy("abcd")).toBe(2);
});

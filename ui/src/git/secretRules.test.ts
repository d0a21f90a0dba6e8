import { expect, test } from "vitest";
import { containsSecret, decodeDiffPath, findSecrets, hasIgnoreMarker, isPlaceholderValue, isSkippedSecretPath, scanDiffForSecrets, shannonEntropy } from "./secretRules";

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

const rules = (line: string) => findSecrets(line).map((m) => `${m.ruleId}@${m.start}-${m.end}`);
const TOKEN = "Zk3pQ9vLm2Xr7TnB8wYc4HsJd6Ga1Ke5Fu0";

test.each([
  ["password = changeme", []],
  ['password = "Xy7#kLm2pQ9z"', ["generic-assignment@12-24"]],
  ["token = config.token.value", []],
  ['token = "config.token.value"', ["generic-assignment@9-27"]],
  ["rev = 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b", []],
  ["x = " + "aB3" + "xY7qL".repeat(5) + "z9Q", []],
  ["x = " + TOKEN.repeat(4), []],
  [`"integrity": "sha512-${TOKEN}"`, []],
  [`"integrity": "sha512-${TOKEN}AKIAIOSFODNN7EXAMPLQ"`, []],
  [`integrity: "AKIAIOSFODNN7EXAMPLQ ${TOKEN}"`, ["aws-access-key@12-32"]],
  [`img = "data:image/png;base64,iVBORw0KGgo${TOKEN}"`, []],
  [`AKIAIOSFODNN7EXAMPLQ and ${TOKEN}`, ["aws-access-key@0-20", `high-entropy@25-${25 + TOKEN.length}`]],
  // Both the key-ID rule and the entropy rule see this run: the earlier rule wins.
  ["secret_token = AKIAIOSFODNN7EXAMPLQ", ["aws-access-key@15-35"]],
])("%j gives %j", (line, want) => expect(rules(line)).toEqual(want));

test.each([
  ["x = 1 # pelko:ignore-secret", true],
  ["x = 1 // pelko:ignore-secret", true],
  ["<!-- pelko:ignore-secret -->", true],
  ['s = "# pelko:ignore-secret"', false],
  ['s = "a\\" # pelko:ignore-secret', false],
  ["x = 1 # pelko:ignore-secrets", false],
])("marker in %j: %s", (line, want) => expect(hasIgnoreMarker(line)).toBe(want));

test.each([
  ["web/package-lock.json", true],
  ["src/app.test.ts", true],
  ["pkg/testdata/key.txt", true],
  ["ui/__snapshots__/a.txt", true],
  ["a/b.snap", true],
  ["src/app.ts", false],
  ["contest/app.ts", false],
])("%j skipped: %s", (path, want) => expect(isSkippedSecretPath(path)).toBe(want));

test.each([
  ["b/src/a.ts", "src/a.ts"],
  ["b/src/a.ts\t", "src/a.ts"],
  ['"b/caf\\303\\251.txt"', "src/café.txt".slice(4)],
  ['"b/bad\\377.txt"', null],
  ['"b/unterminated', null],
  ['"b/x\\q"', null],
  ["/dev/null", null],
])("diff path %j is %j", (text, want) => expect(decodeDiffPath(text.replace("\\t", "\t"))).toBe(want));

test("a diff scan reports added lines on their new-side numbers, never deleted or context lines", () => {
  const diff = [
    "diff --git a/app.env b/app.env",
    "--- a/app.env",
    "+++ b/app.env",
    "@@ -1,3 +10,4 @@",
    " keep = 1",
    '-password = "Old7#kLm2pQ9z"',
    '+password = "Xy7#kLm2pQ9z"',
    '+token = "Ab9#kLm2pQ9z" # pelko:ignore-secret',
    ` context ${TOKEN}`,
    "diff --git a/package-lock.json b/package-lock.json",
    "--- a/package-lock.json",
    "+++ b/package-lock.json",
    "@@ -0,0 +1 @@",
    `+"resolved": "${TOKEN}"`,
    "",
  ].join("\n");
  expect(scanDiffForSecrets(diff)).toEqual([{ file: "app.env", line: 11, column: 13, ruleId: "generic-assignment", preview: "[REDACTED]" }]);
  expect(scanDiffForSecrets(diff, { includeSkippedFiles: true }).map((f) => `${f.file}:${f.line}:${f.ruleId}`)).toEqual([
    "app.env:11:generic-assignment",
    "package-lock.json:1:high-entropy",
  ]);
  expect(scanDiffForSecrets(diff, { allowlist: [{ file: "app.env", line: 11 }] })).toEqual([]);
  expect(JSON.stringify(scanDiffForSecrets(diff))).not.toContain("Xy7");
});

import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { describe, expect, test } from "vitest";
import type { HostRecord } from "../bridge/backend";
import {
  extractRunbookBlocks,
  fillMessage,
  isSameRevision,
  keepAside,
  MSG,
  readRunbooks,
  reviewJson,
  reviseRunbook,
  RunGate,
  runbookBlockArgv,
  RUNBOOKS_KEY,
  saveRunbooks,
  sshDestinationFingerprint,
  stripShellComments,
  truncateForReview,
  valueMessage,
  type KeyValueStorage,
  type Runbook,
} from "./model";

function memory(initial?: string) {
  const data = new Map<string, string>(initial === undefined ? [] : [[RUNBOOKS_KEY, initial]]);
  const storage = (): KeyValueStorage => ({ getItem: (k) => data.get(k) ?? null, setItem: (k, v) => void data.set(k, v) });
  return { data, storage };
}
const rb = (i: number, extra: Partial<Runbook> = {}): Runbook => ({ id: `r${i}`, title: `T${i}`, body: "", updatedAt: 1, ...extra });

describe("finding runnable blocks", () => {
  test.each([
    ["another language, then bash", "```js\nx\n```\n\n```bash\necho hi\n```\n", [[1, "bash", "echo hi"]]],
    ["unclosed at the end", "```bash\necho hi\n", []],
    ["capitalised or shell", "```Bash\na\n```\n```shell\nb\n```\n```sh\nc\n```", [[2, "sh", "c"]]],
    ["inside a numbered list and a quote", "1. step\n\n   ```sh\n   ls\n   ```\n\n> ```bash\n> pwd\n> ```\n", [[0, "sh", "ls"], [1, "bash", "pwd"]]],
    ["indented code counts but never runs", "    indented\n\n~~~sh\nuname\n~~~\n", [[1, "sh", "uname"]]],
    ["a longer closing fence closes", "````sh\necho\n`````  \n", [[0, "sh", "echo"]]],
    ["info string words after the language", "```sh title\necho\n```", [[0, "sh", "echo"]]],
  ])("%s", (_name, md, want) => {
    expect(extractRunbookBlocks(md).map((b) => [b.codeIndex, b.language, b.code])).toEqual(want);
  });

  test("parameters in order of first use, none from comments", () => {
    const [b] = extractRunbookBlocks("```sh\n# {{skip}}\ngrep {{b}} {{a}} {{b}} # {{c}}\necho '#{{d}}'\n```");
    expect(b.params).toEqual(["b", "a", "d"]);
    expect(stripShellComments("a # x\nb \\# y 'q # z' c#d ;# e")).toBe("a \nb \\# y 'q # z' c#d ;");
  });

  test("a document over 256,000 characters is refused", () => {
    expect(() => extractRunbookBlocks("x".repeat(256_001))).toThrow("Runbook exceeds 256,000 characters.");
  });
});

// Runs the vector the way the core does: no shell of ours in between.
const run = (argv: string[], cwd?: string) => execFileSync(argv[0], argv.slice(1), { cwd, encoding: "utf8" });

describe("the argument vector", () => {
  test("a block without placeholders runs exactly as written", () => {
    const code = 'for i in 1 2; do echo "$i" > /dev/null; done; echo "$HOME" $(echo sub)';
    expect(runbookBlockArgv("sh", code, {})).toEqual(["/bin/sh", "-c", code, "pelko-runbook"]);
    // A placeholder that stands only in a comment is no parameter.
    expect(runbookBlockArgv("bash", "echo hi # {{y}}", {})).toEqual(["/bin/bash", "--noprofile", "--norc", "-c", "echo hi # {{y}}", "pelko-runbook"]);
  });

  test("values are separate arguments, never pasted into the script (real sh and bash)", () => {
    const dir = mkdtempSync(path.join(tmpdir(), "runbook-argv-"));
    try {
      writeFileSync(path.join(dir, "f.txt"), "a b; touch pwned\nother\n");
      const argv = runbookBlockArgv("sh", "grep -r {{pattern}} . | head", { pattern: "a b; touch pwned" });
      expect(argv).toEqual(["/bin/sh", "-c", `'grep' '-r' "\${1}" '.' | 'head'`, "pelko-runbook", "a b; touch pwned"]);
      expect(run(argv, dir)).toBe("./f.txt:a b; touch pwned\n");
      expect(existsSync(path.join(dir, "pwned"))).toBe(false);
      const quoted = runbookBlockArgv("bash", `printf '%s|' "it's {{v}}" pre{{v}}post '\\n' "a\\"b" && echo ok`, { v: "$(id) `x` '" });
      expect(run(quoted, dir)).toBe("it's $(id) `x` '|pre$(id) `x` 'post|\\n|a\"b|ok\n");
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  test.each([
    ["redirect", "echo {{x}} > out", MSG.grammar],
    ["command substitution", "echo $(date) {{x}}", MSG.grammar],
    ["variable", 'echo "$HOME" {{x}}', MSG.grammar],
    ["placeholder as command", "{{x}} -l", MSG.grammar],
    ["assignment first", "A={{x}} env", MSG.grammar],
    ["assignment word first", "A=1 echo {{x}}", MSG.grammar],
    ["control flow", "if true; then echo {{x}}; fi", MSG.grammar],
    ["background", "sleep {{x}} &", MSG.grammar],
    ["glob", "ls *.txt {{x}}", MSG.grammar],
    ["tilde", "ls ~ {{x}}", MSG.grammar],
    ["spaced placeholder", "echo {{ x }}", MSG.name],
    ["stray closing braces", "echo {{x}} }}", MSG.unmatched],
    ["unclosed quote", "echo {{x}} 'abc", MSG.quote],
    ["backslash before line break", "echo {{x}} \\\nnext", MSG.grammar],
    ["bad escape in double quotes", 'echo "\\n" {{x}}', MSG.grammar],
  ])("refused: %s", (_n, code, message) => {
    expect(() => runbookBlockArgv("sh", code, { x: "1" })).toThrow(message);
  });

  test.each([
    ["zsh", "echo", {}, MSG.shell],
    ["sh", "  \n", {}, MSG.code],
    ["sh", "echo \0", {}, MSG.code],
    ["sh", "x".repeat(16_001), {}, MSG.code],
    ["sh", "echo {{a}} {{b}}", { a: "" }, fillMessage("b")],
    ["sh", "echo {{a}}", { a: "x".repeat(4097) }, valueMessage("a")],
    ["sh", "echo {{a}}", { a: "a\0" }, valueMessage("a")],
    ["sh", "echo " + Array.from({ length: 33 }, (_, i) => `{{p${i}}}`).join(" "), Object.fromEntries(Array.from({ length: 33 }, (_, i) => [`p${i}`, ""])), MSG.tooMany],
    ["sh", "echo {{a}} {{b}} {{c}} {{d}} {{e}}", { a: "x".repeat(4000), b: "x".repeat(4000), c: "x".repeat(4000), d: "x".repeat(4000), e: "x".repeat(1) }, MSG.tooMany],
  ])("refused before anything runs: %s block, message %#", (lang, code, values, message) => {
    expect(() => runbookBlockArgv(lang, code, values as Record<string, string>)).toThrow(message);
  });

  test("an empty value is allowed; Windows is not a local target", () => {
    expect(runbookBlockArgv("sh", "echo {{a}}", { a: "" })).toEqual(["/bin/sh", "-c", `'echo' "\${1}"`, "pelko-runbook", ""]);
    expect(() => runbookBlockArgv("sh", "echo", {}, "windows")).toThrow(
      "Runbooks is not supported for a local target on Windows. Use an SSH or remote target instead.",
    );
  });
});

describe("review texts", () => {
  test("invisible characters are written as escapes", () => {
    expect(reviewJson(["a\u202eb", "\u200b", "\u00ad", "é"])).toBe('[\n  "a\\u202eb",\n  "\\u200b",\n  "\\u00ad",\n  "é"\n]');
  });

  test("a 5,000-character text cut to 1,400 keeps 666 and 665 around the marker", () => {
    const text = "a".repeat(2500) + "b".repeat(2500);
    const cut = truncateForReview(text);
    expect(cut.length).toBe(1400);
    expect(cut.startsWith("a".repeat(666) + "\n⚠")).toBe(true);
    expect(cut.endsWith("\n" + "b".repeat(665))).toBe(true);
    expect(cut).toContain("[3669 characters hidden — review the ENTIRE block in the panel]");
    expect(truncateForReview("short")).toBe("short");
    expect(truncateForReview(text, 10)).toBe("\n⚠ …[5000 ".slice(0, 10));
    expect(() => truncateForReview("x", -1)).toThrow("Review limit must be a finite nonnegative number.");
    expect(() => truncateForReview("x", Number.NaN)).toThrow("Review limit must be a finite nonnegative number.");
  });
});

describe("the stored list", () => {
  test("51 runbooks are refused and nothing is stored", () => {
    const m = memory();
    expect(saveRunbooks(Array.from({ length: 51 }, (_, i) => rb(i)), m.storage)).toBe(false);
    expect(m.data.has(RUNBOOKS_KEY)).toBe(false);
    expect(saveRunbooks(Array.from({ length: 50 }, (_, i) => rb(i)), m.storage)).toBe(true);
    expect(saveRunbooks([rb(1, { body: "x".repeat(256_001) })], m.storage)).toBe(false);
  });

  test.each([
    ["missing", undefined, 0, false],
    ["valid", JSON.stringify([rb(1), rb(2)]), 2, false],
    ["not JSON", "{oops", 0, true],
    ["not a list", '{"a":1}', 0, true],
    ["a repeated id keeps the first", JSON.stringify([rb(1), rb(1, { title: "later" })]), 1, true],
    ["over 4,000,000 characters", "[" + " ".repeat(4_000_000) + "]", 0, true],
  ])("reading %s", (_n, stored, count, unreadable) => {
    const got = readRunbooks(memory(stored).storage);
    expect(got.list.length).toBe(count);
    expect(!!got.unreadable).toBe(unreadable);
    if (count) expect(got.list[0].title).toBe("T1");
  });

  test("keeping an unreadable value aside copies it beside the key", () => {
    const m = memory("{oops");
    const key = keepAside(RUNBOOKS_KEY, "{oops", new Date(0), m.storage);
    expect(key).toBe(`${RUNBOOKS_KEY}.unreadable.1970-01-01T00:00:00.000Z`);
    expect(m.data.get(key!)).toBe("{oops");
    expect(m.data.get(RUNBOOKS_KEY)).toBe("[]");
  });

  test("revisions strictly increase, also within one millisecond", () => {
    const a = rb(1, { updatedAt: 100 });
    const b = reviseRunbook(a, { body: "x" }, 100);
    const c = reviseRunbook(b, { body: "y" }, 100);
    expect([b.updatedAt, c.updatedAt]).toEqual([101, 102]);
    expect(isSameRevision(b, b)).toBe(true);
    expect(isSameRevision(b, c)).toBe(false);
    expect(isSameRevision(b, undefined)).toBe(false);
  });
});

describe("the gate", () => {
  const request = (log: string[], body: string, answers: { trust?: boolean; confirm?: boolean; current?: () => boolean } = {}) => ({
    id: "r1",
    body,
    current: answers.current ?? (() => true),
    trust: async () => (log.push("trust"), answers.trust ?? true),
    resolve: async () => (log.push("resolve"), 7),
    confirm: async (v: number) => (log.push(`confirm ${v}`), answers.confirm ?? true),
    launch: (v: number) => void log.push(`launch ${v}`),
  });

  test("trust once per revision, confirmation every time, trust again after an edit", async () => {
    const gate = new RunGate();
    const log: string[] = [];
    expect(await gate.request(request(log, "v1"))).toBe(true);
    expect(await gate.request(request(log, "v1"))).toBe(true);
    expect(await gate.request(request(log, "v2"))).toBe(true);
    expect(log).toEqual(["trust", "resolve", "confirm 7", "launch 7", "resolve", "confirm 7", "launch 7", "trust", "resolve", "confirm 7", "launch 7"]);
  });

  test("a refusal, a revoke or a change meanwhile runs nothing", async () => {
    const gate = new RunGate();
    const log: string[] = [];
    expect(await gate.request(request(log, "v1", { trust: false }))).toBe(false);
    expect(await gate.request(request(log, "v1", { confirm: false }))).toBe(false);
    let live = true;
    const pending = gate.request({ ...request(log, "v1"), confirm: async () => ((live = false), true), current: () => live });
    expect(await gate.request(request(log, "v1"))).toBe(false); // busy
    expect(await pending).toBe(false);
    const invalidated = gate.request({ ...request(log, "v1"), resolve: async () => (gate.revoke("r1"), 1) });
    expect(await invalidated).toBe(false);
    expect(log.filter((l) => l.startsWith("launch"))).toEqual([]);
  });
});

describe("the destination fingerprint", () => {
  const host = (id: string, jump: HostRecord | null = null): HostRecord => ({ id, host: `${id}.example`, port: 22, username: "u", auth: "agent", jump });

  test("covers the route and takes jump hops in their saved version", () => {
    const fp = sshDestinationFingerprint(host("a", host("j")), [{ ...host("j"), port: 2222 }]);
    expect(fp).toEqual({ id: "a", host: "a.example", port: 22, username: "u", protocol: "ssh", strict: null, forwardAgent: null,
      jump: { id: "j", host: "j.example", port: 2222, username: "u", protocol: "ssh", strict: null, forwardAgent: null, jump: null } });
  });

  test("a chain deeper than 10 levels is refused", () => {
    const chain = (n: number): HostRecord => (n === 1 ? host("h1") : host(`h${n}`, chain(n - 1)));
    expect(() => sshDestinationFingerprint(chain(10))).not.toThrow();
    expect(() => sshDestinationFingerprint(chain(11))).toThrow("SSH jump chain is too deep.");
  });
});

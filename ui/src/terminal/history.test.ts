import { beforeEach, expect, test } from "vitest";
import {
  EXCLUDED_KEY,
  INDEX_KEY,
  MAX_STORED_CHARS,
  excludeHostFromIndex,
  excludedHosts,
  includeHostInIndex,
  readCommandIndex,
  recordCommand,
  searchCommandIndex,
  setIndexStorage,
  updateCommandExitCode,
  validateEntries,
  type CommandIndexEntry,
} from "./commandIndex";
import { findInlineSuggestion, rankRecall, relativeTime, subsequenceScore, trackTypedInput, wasEchoed } from "./history";

test.each([
  ["ls -la\x7f\x7fh\r", "", ["ls -h"]],
  ["text\x03\r", "", [""]],
  ["abc\x15x\x17yz", "yz", []],
  ["one\rtwo\n", "", ["one", "two"]],
  ["a\x08b\x01c", "bc", []],
  ["\x1b[A", "keep", []],
  ["\x1b[200~line1\rline2\x1b[201~", "keep", []],
] as const)("trackTypedInput %j", (data, buffer, submitted) => {
  const start = data.startsWith("\x1b") ? "keep" : "";
  expect(trackTypedInput(start, data)).toEqual({ buffer, submitted: [...submitted] });
});

test("suggestions keep the user's letters and prefer an exact-case match", () => {
  const remembered = ["git stash", "git status", "Git Store"];
  expect(findInlineSuggestion(remembered, "git st")).toEqual({ full: "git stash", suffix: "ash" });
  expect(findInlineSuggestion(["git status"], "GIT ST")).toEqual({ full: "git status", suffix: "atus" });
  expect(findInlineSuggestion(["git status"], "git status")).toBeNull();
  expect(findInlineSuggestion(remembered, "")).toBeNull();
});

test("subsequence ranking: closer and earlier first, absent letters hide", () => {
  expect(subsequenceScore("git status", "gst")).toBe(3);
  expect(subsequenceScore("abc", "abd")).toBe(-1);
  expect(rankRecall(["grep -r set", "git status", "gst", "ls"], "gst")).toEqual(["gst", "git status", "grep -r set"]);
  expect(rankRecall(Array.from({ length: 300 }, (_, i) => `c${i}`), "")).toHaveLength(200);
});

test.each([
  [5_000, "just now"], [12_000, "12 sec ago"], [125_000, "2 min ago"], [3_600_000, "1 hour ago"], [7_200_000, "2 hours ago"],
  [86_400_000, "1 day ago"], [40 * 86_400_000, "1 month ago"], [70 * 86_400_000, "2 months ago"], [800 * 86_400_000, "2 years ago"],
  [NaN, "just now"],
])("relativeTime %d ms ago", (ago, text) => {
  expect(relativeTime(1e13 - ago, 1e13)).toBe(text);
});

test("the echo check skips what the shell did not show", () => {
  expect(wasEchoed("ls -la", "user@box:~$ ls -la   ")).toBe(true);
  expect(wasEchoed("hunter2", "Password: ")).toBe(false);
  expect(wasEchoed("a very long command", "ong command")).toBe(false);
});

// A local storage with a size limit, as a full browser storage behaves.
class MemoryStorage {
  data = new Map<string, string>();
  constructor(public quota = Infinity, public broken = false) {}
  getItem(k: string) {
    return this.data.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    if (this.broken || v.length > this.quota) throw new Error("QuotaExceededError");
    this.data.set(k, v);
  }
}

let store: MemoryStorage;
beforeEach(() => {
  store = new MemoryStorage();
  setIndexStorage(store);
});
const entry = (i: number, extra: Partial<CommandIndexEntry> = {}): CommandIndexEntry => ({
  id: `id-${i}`, command: `cmd ${i}`, host: "local", ts: 1000 + i, ...extra,
});

test("validation drops bad elements and bad optional fields, keys once", () => {
  const kept = validateEntries([
    entry(1, { exitCode: 256, cwd: "/tmp" }),
    entry(2, { cwd: "bad\nfolder", exitCode: 0 }),
    { ...entry(3), command: "   " },
    { ...entry(4), ts: -1 },
    { ...entry(5), id: "x".repeat(129) },
    entry(6, { command: "cmd 1", cwd: "/tmp" }),
    entry(7, { id: "id-1" }),
    "text",
    null,
  ]);
  expect(kept).toEqual([{ ...entry(1), cwd: "/tmp" }, { ...entry(2), exitCode: 0 }]);
});

test.each([
  ["not json", "{"],
  ["not an array", '{"a":1}'],
  ["over the size limit", JSON.stringify([entry(1)]).padEnd(MAX_STORED_CHARS + 1, " ")],
])("a stored index that is %s reads as empty", (_, text) => {
  store.data.set(INDEX_KEY, text);
  expect(readCommandIndex()).toEqual([]);
});

test("a stored index of exactly the limit still reads", () => {
  store.data.set(INDEX_KEY, JSON.stringify([entry(1)]).padEnd(MAX_STORED_CHARS, " "));
  expect(readCommandIndex()).toHaveLength(1);
});

test("the same command in the same folder moves to the front; another folder adds one", () => {
  const first = recordCommand({ command: "make", host: "local", cwd: "/a" }, 10)!;
  recordCommand({ command: "ls", host: "local", cwd: "/a" }, 11);
  const again = recordCommand({ command: "make", host: "local", cwd: "/a" }, 12)!;
  recordCommand({ command: "make", host: "local", cwd: "/b" }, 13);
  const list = readCommandIndex();
  expect(list.map((e) => [e.command, e.cwd])).toEqual([["make", "/b"], ["make", "/a"], ["ls", "/a"]]);
  expect(again.id).not.toBe(first.id);
  expect(list[1]).toMatchObject({ id: again.id, ts: 12 });
});

test("the 1,001st command drops the oldest; invalid input records nothing", () => {
  store.data.set(INDEX_KEY, JSON.stringify(Array.from({ length: 1000 }, (_, i) => entry(999 - i))));
  recordCommand({ command: "newest", host: "local" }, 5000);
  const list = readCommandIndex();
  expect(list).toHaveLength(1000);
  expect(list[0].command).toBe("newest");
  expect(list.at(-1)?.command).toBe("cmd 1");
  expect(recordCommand({ command: "a\u0007b", host: "local" })).toBeNull();
  expect(recordCommand({ command: "ok", host: "" })).toBeNull();
  expect(recordCommand({ command: "ok", host: "local" }, -5)).toBeNull();
});

test("a full storage shrinks the index to three quarters and tries once more", () => {
  store.data.set(INDEX_KEY, JSON.stringify(Array.from({ length: 100 }, (_, i) => entry(i))));
  store.quota = JSON.stringify(Array.from({ length: 80 }, (_, i) => entry(i))).length;
  expect(recordCommand({ command: "x", host: "local" }, 9999)).not.toBeNull();
  expect(readCommandIndex()).toHaveLength(75);
  store.broken = true;
  expect(recordCommand({ command: "y", host: "local" }, 10000)).toBeNull();
  expect(readCommandIndex()[0].command).toBe("x");
});

test("exit codes: only 0 to 255 for a known entry", () => {
  const e = recordCommand({ command: "false", host: "local" }, 1)!;
  updateCommandExitCode(e.id, 256);
  updateCommandExitCode(e.id, 1.5);
  updateCommandExitCode("nope", 1);
  expect(readCommandIndex()[0].exitCode).toBeUndefined();
  updateCommandExitCode(e.id, 1);
  expect(readCommandIndex()[0].exitCode).toBe(1);
});

test("excluding a host removes its entries for good; re-including records anew", () => {
  recordCommand({ command: "a", host: "web" }, 1);
  recordCommand({ command: "b", host: "local" }, 2);
  expect(excludeHostFromIndex("web")).toBe(1);
  expect(recordCommand({ command: "c", host: "web" }, 3)).toBeNull();
  expect(readCommandIndex().map((e) => e.command)).toEqual(["b"]);
  expect(JSON.parse(store.data.get(EXCLUDED_KEY)!)).toEqual(["web"]);
  includeHostInIndex("web");
  recordCommand({ command: "d", host: "web" }, 4);
  expect(readCommandIndex().map((e) => e.command)).toEqual(["d", "b"]);
});

test("an exclusion that cannot be stored still applies in memory, with the message", () => {
  recordCommand({ command: "a", host: "web" }, 1);
  store.broken = true;
  expect(() => excludeHostFromIndex("web")).toThrow(/^Host excluded for this session, but local storage could not save the change\./);
  expect(excludedHosts()).toEqual(["web"]);
  expect(readCommandIndex()).toEqual([]);
  expect(() => includeHostInIndex("web")).toThrow("Host preference could not be saved to local storage.");
});

test("a bad stored excluded list is ignored", () => {
  store.data.set(EXCLUDED_KEY, '["a","a","",7,"b"]');
  expect(excludedHosts()).toEqual(["a", "b"]);
});

test.each([
  [{ status: "ok" as const }, ["ok"]],
  [{ status: "failed" as const }, ["bad"]],
  [{ status: "unknown" as const }, ["none"]],
  [{ host: "web" }, ["bad"]],
  [{ query: " O " }, ["ok", "none"]],
])("searchCommandIndex %j", (filter, commands) => {
  const entries = [entry(1, { command: "ok", exitCode: 0 }), entry(2, { command: "bad", exitCode: 2, host: "web" }), entry(3, { command: "none" })];
  expect(searchCommandIndex(entries, filter).map((e) => e.command)).toEqual(commands);
});

import { describe, expect, test } from "vitest";
import {
  BRANCH_RULE,
  CANCELLED_TEXT,
  GitCancelledError,
  GitExitError,
  GitLaunchError,
  NON_UTF8_TEXT,
  STASH_CHANGED,
  checkExpectedStash,
  classifyDiff,
  commitWords,
  entryDiffWords,
  groupGitStatus,
  logWords,
  parseBranches,
  parseEmptyTree,
  parseGitStatus,
  parseLog,
  parseRevision,
  parseStashes,
  parseUnifiedDiff,
  parseWorktrees,
  showCommitWords,
  splitNulRecords,
  stageWords,
  stashPushWords,
  stashRefWords,
  suggestWorktreePath,
  switchWords,
  unstageWords,
  worktreeAddArgs,
  worktreeRemoveArgs,
  type GitWorktree,
} from "./gitModel";

const enc = (s: string) => new TextEncoder().encode(s);
const records = (s: string) => splitNulRecords(enc(s));

// Recorded from git 2.39: a merge conflict beside an untracked `-rf *.txt`;
// a staged-and-unstaged change beside a staged rename; an unborn branch.
const CONFLICT =
  "# branch.oid 36829abce90a29766cea9373951d9b4872c06fce\u0000# branch.head main\u0000u UU N... 100644 100644 100644 100644 f2ad6c76f0115a6ba5b00456a849810e7ec0af20 9b1719f5cf069568785080a0bbabbe7c377e22ae e45c9c2666d44e0327c1f9c239a74c508336053e c.txt\u0000? -rf *.txt\u0000";
const RENAME =
  "# branch.oid 8bdc17666a06be36a3b2d25b1c821f7f216607e3\u0000# branch.head main\u00001 MM N... 100644 100644 100644 78981922613b2afb6025042ff6bd878ac1994e85 93829c7b4af9dfbeea3b31395b042a614d7a190d a.txt\u00002 R. N... 100644 100644 100644 61780798228d17af2d34fce4cfbdf35556832472 61780798228d17af2d34fce4cfbdf35556832472 R100 new.txt\u0000old.txt\u0000";
const UNBORN = "# branch.oid (initial)\u0000# branch.head main\u00001 A. N... 000000 100644 100644 0000000000000000000000000000000000000000 bca70f35318f31dd1d1d1d2d2e64c19b880899ff q\u0000";
const WORKTREES =
  "worktree /tmp/t/r\u0000HEAD 36829abce90a29766cea9373951d9b4872c06fce\u0000branch refs/heads/main\u0000\u0000worktree /tmp/t/r-feature-x\u0000HEAD 36829abce90a29766cea9373951d9b4872c06fce\u0000branch refs/heads/feature/x\u0000\u0000";
const BRANCHES =
  "feature/x\u0000 \u000036829abce90a29766cea9373951d9b4872c06fce\u0000\nmain\u0000*\u000036829abce90a29766cea9373951d9b4872c06fce\u0000\nside\u0000 \u00000f366e44181abab7144a6bedc7f825c88c5267c4\u0000\n";
const LOG =
  "36829abce90a29766cea9373951d9b4872c06fce\u000036829ab\u0000A\u0000a@x\u000024 seconds ago\u0000c1\u00008f566b5a31c7e1c6b39b267b73995846e5f4b930\u00008f566b5\u0000A\u0000a@x\u000025 seconds ago\u0000init\u0000";
const STASHES = "stash@{0}\u0000a0d56f5daadcb0790714565100c5dd9dfeb32385\u0000a0d56f5\u0000On main: wip one\u0000";

describe("status", () => {
  test("a conflict and an untracked path with glob characters", () => {
    const s = parseGitStatus(records(CONFLICT));
    expect(s).toMatchObject({ branch: "main", oid: "36829abce90a29766cea9373951d9b4872c06fce", unborn: false, detached: false });
    const g = groupGitStatus(s.entries);
    expect(g.conflicted.map((e) => e.path)).toEqual(["c.txt"]);
    expect(g.untracked.map((e) => e.path)).toEqual(["-rf *.txt"]);
    expect(stageWords(g.untracked)).toEqual(["add", "--", "-rf *.txt"]);
  });

  test("a rename is staged with both paths; a path staged and changed again is in both groups", () => {
    const s = parseGitStatus(records(RENAME));
    const g = groupGitStatus(s.entries);
    expect(g.staged.map((e) => e.path)).toEqual(["a.txt", "new.txt"]);
    expect(g.unstaged.map((e) => e.path)).toEqual(["a.txt"]);
    expect(s.entries[1]).toMatchObject({ kind: "rename", score: "R100", originalPath: "old.txt" });
    expect(unstageWords(g.staged, null)).toEqual(["restore", "--staged", "--", "a.txt", "old.txt", "new.txt"]);
  });

  test("an unborn branch unstages from the empty tree", () => {
    const s = parseGitStatus(records(UNBORN));
    expect(s).toMatchObject({ unborn: true, oid: null, branch: "main" });
    const tree = parseEmptyTree("4b825dc642cb6eb9a060e54bf8d69288fbee4904\n");
    expect(unstageWords(s.entries, tree)).toEqual(["restore", "--staged", `--source=${tree}`, "--", "q"]);
  });

  test.each([
    ["# branch.ab +3 -0", { ahead: 3, behind: 0 }],
    ["# branch.head (detached)", { detached: true, branch: null }],
    ["# branch.upstream origin/main", { upstream: "origin/main" }],
    ["! ignored.log", {}],
  ])("header %s", (record, want) => {
    expect(parseGitStatus([record])).toMatchObject(want);
  });

  test.each([
    [["# branch.ab 3 0"], "Malformed Git ahead/behind counts."],
    [["# branch.oid"], "Malformed Git status record."],
    [["# branch.oid "], "Missing Git path."],
    [["? "], "Missing Git path."],
    [["x whatever"], "Unknown Git status record."],
    [["1 ZZ N... 1 2 3 4 5 a"], "Malformed Git status flags."],
    [["1 .M X... 1 2 3 4 5 a"], "Malformed Git status flags."],
    [["2 R. N... 100644 100644 100644 a b R100 new.txt"], "Malformed Git rename record."],
    [["2 R. N... 100644 100644 100644 a b X1 new.txt", "old"], "Malformed Git rename record."],
  ])("refuses %j", (recs, text) => {
    expect(() => parseGitStatus(recs)).toThrow(text);
  });
});

describe("NUL records and decoding", () => {
  test("output must end with a NUL and be UTF-8", () => {
    expect(records("")).toEqual([]);
    expect(() => records("a\u0000b")).toThrow("Truncated Git NUL output.");
    expect(() => splitNulRecords(new Uint8Array([0x3f, 0x20, 0xff, 0x00]))).toThrow(NON_UTF8_TEXT);
  });
});

describe("branches, worktrees, log, stashes", () => {
  test("recorded lists", () => {
    expect(parseBranches(BRANCHES).map((b) => [b.name, b.current])).toEqual([["feature/x", false], ["main", true], ["side", false]]);
    expect(parseWorktrees(records(WORKTREES))).toEqual([
      { path: "/tmp/t/r", main: true, oid: "36829abce90a29766cea9373951d9b4872c06fce", branch: "main" },
      { path: "/tmp/t/r-feature-x", main: false, oid: "36829abce90a29766cea9373951d9b4872c06fce", branch: "feature/x" },
    ]);
    expect(parseLog(records(LOG)).map((c) => [c.short, c.subject, c.date])).toEqual([["36829ab", "c1", "24 seconds ago"], ["8f566b5", "init", "25 seconds ago"]]);
    expect(parseStashes(records(STASHES))).toEqual([{ ref: "stash@{0}", hash: "a0d56f5daadcb0790714565100c5dd9dfeb32385", short: "a0d56f5", subject: "On main: wip one" }]);
  });

  test("bare, locked and prunable worktrees", () => {
    const list = parseWorktrees(["worktree /r.git", "bare", "", "worktree /w", "HEAD 1", "detached", "locked why", "", "worktree /p", "prunable", ""]);
    expect(list).toEqual([
      { path: "/r.git", main: true, bare: true },
      { path: "/w", main: false, oid: "1", detached: true, locked: "why" },
      { path: "/p", main: false, prunable: "" },
    ]);
  });

  test.each([
    [() => parseBranches("main\u0000*\u0000abc\n"), "Malformed Git branch output."],
    [() => parseBranches("\u0000*\u0000abc\u0000\n"), "Malformed Git branch output."],
    [() => parseWorktrees(["HEAD 1", ""]), "Malformed Git worktree output."],
    [() => parseWorktrees(["worktree /a", "worktree /b", ""]), "Malformed Git worktree output."],
    [() => parseWorktrees(["worktree /a", "", "worktree /a", ""]), "Malformed Git worktree output."],
    [() => parseWorktrees(["worktree /a"]), "Truncated Git worktree record."],
    [() => parseLog(["a", "b"]), "Malformed Git metadata fields."],
    [() => parseLog(["ABC", "a", "b", "c", "d", "e"]), "Malformed Git commit hash."],
    [() => parseStashes(["stash@0", "a".repeat(40), "a", "s"]), "Malformed Git stash ref."],
    [() => parseStashes(["stash@{0}", "a".repeat(39), "a", "s"]), "Malformed Git stash hash."],
  ])("refuses malformed output %#", (run, text) => {
    expect(run).toThrow(text);
  });

  test.each([
    ["0123456789abcdef0123456789abcdef01234567\n", "0123456789abcdef0123456789abcdef01234567"],
    ["0123456789ABCDEF0123456789ABCDEF01234567", "0123456789ABCDEF0123456789ABCDEF01234567"],
    ["a".repeat(64), "a".repeat(64)],
    ["abc", null],
    ["HEAD", null],
  ])("head revision %s", (text, want) => {
    expect(parseRevision(text)).toBe(want);
  });
});

describe("diffs", () => {
  test.each([
    ["diff --git a/x b/x\n+a\n", "text", undefined],
    ["diff --git a/bin b/bin\nnew file mode 100644\nindex 0000000..bdc955b\nBinary files /dev/null and b/bin differ\n", "binary", "Git binary diff"],
    ["diff --git a/b b/b\r\nGIT binary patch\r\n", "binary", "Git binary diff"],
    ["a\u0000b", "binary", "NUL bytes"],
    [`${"+x\n".repeat(5001)}`, "large", "Diff display cap reached"],
    [`${"+x\n".repeat(5000)}`, "text", undefined],
  ])("classifies %#", (text, kind, reason) => {
    const r = classifyDiff(enc(text), false);
    expect(r.kind).toBe(kind);
    expect(r.reason).toBe(reason);
    if (kind === "large") expect(r.text).toBeUndefined();
  });

  test("non-UTF-8 content and counts", () => {
    expect(classifyDiff(new Uint8Array([0x2b, 0xff, 0x0a]), false)).toMatchObject({ kind: "binary", reason: "Non-UTF-8 content", lineCount: 1 });
    expect(classifyDiff(enc("a\nb"), false).lineCount).toBe(2);
    expect(classifyDiff(enc("a"), true, 900_000)).toMatchObject({ kind: "large", capped: true, byteLength: 900_000 });
  });

  test("unified diff files and line kinds", () => {
    const files = parseUnifiedDiff("junk\ndiff --git a/x b/x\nindex 1..2\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n-old\n+new\n ctx\n\\ No newline\ndiff --git a/b b/b\nBinary files a/b and b/b differ\n");
    expect(files.map((f) => [f.header, f.binary, f.from, f.to])).toEqual([["diff --git a/x b/x", false, "a/x", "b/x"], ["diff --git a/b b/b", true, undefined, undefined]]);
    expect(files[0].lines.map((l) => l.kind)).toEqual(["meta", "meta", "meta", "hunk", "del", "add", "context", "meta"]);
  });

  test("an untracked entry is diffed against /dev/null accepting exit 1", () => {
    expect(entryDiffWords({ kind: "untracked", path: "-rf *.txt", index: "?", worktree: "?", submodule: "N..." }, false)).toEqual({
      words: expect.arrayContaining(["--no-index", "--", "/dev/null", "-rf *.txt"]),
      accept: [0, 1],
    });
  });
});

describe("argument rules", () => {
  const wt = (path: string, extra: Partial<GitWorktree> = {}): GitWorktree => ({ path, main: false, oid: "1", branch: "b", ...extra });
  const list = [wt("/r", { main: true }), wt("/w"), wt("/l", { locked: "" }), wt("/bare", { bare: true })];

  test.each([
    [() => logWords(0), "Log page size must be a positive integer."],
    [() => showCommitWords("abcdef"), "Invalid commit hash."],
    [() => showCommitWords("ABCDEF1"), "Invalid commit hash."],
    [() => commitWords("  \n"), "Enter a commit message."],
    [() => commitWords("a\u0000b"), "Enter a commit message."],
    [() => switchWords("-b"), "Invalid branch name."],
    [() => switchWords(""), "Invalid branch name."],
    [() => stashPushWords("a\u0000"), "Stash message cannot contain NUL."],
    [() => stashRefWords("apply", "stash@{x}"), "Invalid stash reference."],
    [() => stageWords([]), "Select at least one valid path."],
    [() => stageWords([{ kind: "untracked", path: "a\u0000b", index: "?", worktree: "?", submodule: "N..." }]), "Select at least one valid path."],
    [() => worktreeAddArgs({ path: "/x\u0000", branch: "b", newBranch: true }), "Enter a worktree path without NUL bytes."],
    [() => worktreeAddArgs({ path: " ", branch: "b", newBranch: true }), "Enter a worktree path without NUL bytes."],
    [() => worktreeAddArgs({ path: "/x", branch: "", newBranch: false, detached: true, commit: "abc" }), "Enter a valid detached commit SHA."],
    [() => worktreeRemoveArgs("/gone", list, false), "Select a listed worktree, then refresh before removing it."],
    [() => worktreeRemoveArgs("/w", list, false, wt("/w", { oid: "2" })), "The selected worktree changed. Refresh and confirm its current state before removing it."],
    [() => worktreeRemoveArgs("/r", list, true), "Cannot remove the main or bare worktree."],
    [() => worktreeRemoveArgs("/bare", list, true), "Cannot remove the main or bare worktree."],
    [() => worktreeRemoveArgs("/l", list, true), "Cannot remove a locked worktree. Unlock it outside this panel first."],
  ])("refuses %#", (run, text) => {
    expect(run).toThrow(text);
  });

  test.each(["a..b", "x.lock", "feature/x.lock", "-b", "HEAD", "@", "a b", "a~1", "a^", "a:b", "a?", "a*", "a[", "a\\b", "a@{1}", "a.", "a//b", ".hidden", "a/.b", ""])(
    "branch %j is refused",
    (name) => {
      expect(() => worktreeAddArgs({ path: "/x", branch: name, newBranch: true })).toThrow(BRANCH_RULE);
    },
  );

  test("accepted vectors", () => {
    expect(worktreeAddArgs({ path: "/r-feature-x", branch: "feature/x", newBranch: true })).toEqual(["worktree", "add", "-b", "feature/x", "--", "/r-feature-x"]);
    expect(worktreeAddArgs({ path: "/p", branch: "side", newBranch: false })).toEqual(["worktree", "add", "--", "/p", "side"]);
    expect(worktreeAddArgs({ path: "/p", branch: "", newBranch: false, detached: true, commit: "abcdef1" })).toEqual(["worktree", "add", "--detach", "--", "/p", "abcdef1"]);
    expect(worktreeRemoveArgs("/w", list, true, wt("/w"))).toEqual(["worktree", "remove", "--force", "--", "/w"]);
    expect(stashPushWords("  wip  ")).toEqual(["stash", "push", "-m", "wip"]);
    expect(stashPushWords(" ")).toEqual(["stash", "push"]);
    expect(switchWords("main")).toEqual(["switch", "--no-guess", "main", "--"]);
    expect(logWords(9000.7).slice(0, 3)).toEqual(["log", "--max-count", "5000"]);
  });

  test("the expected stash must be unchanged", () => {
    const s = parseStashes(records(STASHES))[0];
    expect(() => checkExpectedStash([s], s)).not.toThrow();
    expect(() => checkExpectedStash([], s)).toThrow(STASH_CHANGED);
    expect(() => checkExpectedStash([{ ...s, hash: "b".repeat(40) }], s)).toThrow(STASH_CHANGED);
  });

  test.each([
    ["/home/u/repo", "feature/x", "/home/u/repo-feature-x"],
    ["/home/u/repo/", "..Fix  it!", "/home/u/repo-Fix-it-"],
    ["/repo", "...", "/repo-agent"],
    ["/", "x", "/repo-x"],
  ])("suggested folder for %s and %s", (root, name, want) => {
    expect(suggestWorktreePath(root, name)).toBe(want);
  });
});

test.each([
  [new GitExitError({ code: 1, signal: null }, " hook said no\n"), "GitExitError", "Git exited 1: hook said no"],
  [new GitExitError({ code: null, signal: "SIGKILL" }, ""), "GitExitError", "Git exited with SIGKILL: "],
  [new GitExitError({ code: null, signal: null }, "x"), "GitExitError", "Git exited with no exit code: x"],
  [new GitLaunchError(new Error("Error: no route")), "GitLaunchError", "Git could not launch or lost its connection: no route"],
  [new GitCancelledError(), "GitCancelledError", CANCELLED_TEXT],
])("error class %#", (e, name, message) => {
  expect(e.name).toBe(name);
  expect(e.message).toBe(message);
});

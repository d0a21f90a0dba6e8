import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import {
  blameLine, blameText, blameWords, changedLines, changedLinesFromDiff, gitFolderOf, parseBlamePorcelain, relativeTime, runGitRead,
} from "./gitGutter";
import { realStarter } from "./realExec.testkit";

const HASH = "0123456789abcdef0123456789abcdef01234567";
const local = { kind: "local" } as const;

test.each([
  ["/a/b/c.txt", "/a/b"], ["/c.txt", "/"], ["c.txt", "."], ["rel/c.txt", "rel"], ["C:\\x\\y.txt", "."],
])("gitFolderOf(%s) is %s", (p, folder) => expect(gitFolderOf(p)).toBe(folder));

test("blame asks for one line of at least 1", () => {
  expect(blameWords(3, "-x")).toEqual(["blame", "--porcelain", "-L", "3,3", "--", "-x"]);
  for (const bad of [0, -1, 1.5, NaN]) expect(() => blameWords(bad, "x")).toThrow();
});

describe("changedLinesFromDiff", () => {
  test.each([
    ["an added run", "@@ -3,0 +4,2 @@", [[4, "added"], [5, "added"]]],
    ["a changed line, count omitted", "@@ -7 +7 @@ ctx", [[7, "modified"]]],
    ["a pure deletion", "@@ -5,3 +4,0 @@", [[5, "removed"]]],
    ["a deletion at the top", "@@ -1,2 +0,0 @@", [[1, "removed"]]],
    ["a deletion never hides a change", "@@ -1 +1 @@\n@@ -2,2 +0,0 @@", [[1, "modified"]]],
    ["a later hunk overwrites", "@@ -1,0 +1 @@\n@@ -1 +1 @@", [[1, "modified"]]],
    ["not hunk headers", "@@ -a +1 @@\n+@@ -1 +1 @@\n@@ -1 +1", []],
  ])("%s", (_n, out, marks) => expect([...changedLinesFromDiff(out)]).toEqual(marks));
});

describe("parseBlamePorcelain", () => {
  const porcelain = (hash: string, extra = "") =>
    `${hash} 3 3 1\nauthor Ada\nauthor-mail <ada@example.test>\nauthor-time 1700000000\nauthor-tz +0000\nsummary Fix it\n${extra}filename x\n\tline\nauthor Later\n`;
  test("reads the record up to the line itself", () => {
    expect(parseBlamePorcelain(porcelain(HASH, "boundary\n"))).toEqual({
      commit: HASH, author: "Ada", authorMail: "<ada@example.test>", authorTime: 1700000000, summary: "Fix it", isBoundary: true, isUncommitted: false,
    });
  });
  test.each([
    ["a short hash", porcelain("0123abc")],
    ["an upper-case hash", porcelain(HASH.toUpperCase())],
    ["a hash with a letter past f", porcelain("g" + HASH.slice(1))],
    ["nothing", ""],
  ])("no record for %s", (_n, out) => expect(parseBlamePorcelain(out)).toBeNull());
  test("all zeros or the author 'Not committed yet' is uncommitted; a bad time is none", () => {
    expect(parseBlamePorcelain(porcelain("0".repeat(40)))?.isUncommitted).toBe(true);
    const r = parseBlamePorcelain(`${HASH} 1 1\nauthor NOT COMMITTED YET\nauthor-time soon\n\tx\n`);
    expect(r).toMatchObject({ isUncommitted: true, authorTime: null });
  });
  test("tooltip text", () => {
    const r = parseBlamePorcelain(porcelain(HASH, "boundary\n"))!;
    expect(blameText(r, 1700000000 + 7200)).toEqual(["Ada · 2 hours ago", "Fix it", "01234567 · boundary"]);
    expect(blameText({ ...r, author: "", authorTime: null, summary: "", isBoundary: false }, 0)).toEqual(["Unknown", "01234567"]);
    expect(blameText({ ...r, isUncommitted: true }, 0)).toEqual(["Not committed yet"]);
  });
});

const DAY = 86400;
test.each([
  [44, "just now"], [45, "a minute ago"], [89, "a minute ago"], [90, "2 minutes ago"], [2699, "45 minutes ago"], [2700, "an hour ago"],
  [5400, "2 hours ago"], [22 * 3600, "a day ago"], [36 * 3600, "2 days ago"], [25 * DAY, "a month ago"], [45 * DAY, "2 months ago"],
  [320 * DAY, "a year ago"], [548 * DAY, "2 years ago"], [NaN, ""],
])("relativeTime %s seconds ago", (d, t) => expect(relativeTime(1e9 - d, 1e9)).toBe(t));

describe("with real git", () => {
  let dir: string;
  const git = (...args: string[]) => execFileSync("git", args, { cwd: dir, encoding: "utf8" });
  const start = realStarter();
  const file = () => path.join(dir, "sub", "f.txt");
  const lines = (n: number) => Array.from({ length: n }, (_, i) => `line ${i + 1}`);
  beforeAll(() => {
    dir = mkdtempSync(path.join(tmpdir(), "pelko-gutter-"));
    git("init", "-q");
    git("config", "user.email", "t@example.test");
    git("config", "user.name", "Tester");
    execFileSync("mkdir", [path.join(dir, "sub")]);
    writeFileSync(file(), lines(10).join("\n") + "\n");
    writeFileSync(path.join(dir, "sub", "-dash.txt"), "a\n");
    git("add", ".");
    git("commit", "-qm", "first");
  });
  afterAll(() => rmSync(dir, { recursive: true, force: true }));

  test("deleting committed lines 5 to 7 marks line 5 removed; an edit and an addition are marked", async () => {
    const l = lines(10);
    l.splice(4, 3);
    l[0] = "changed";
    l.push("new");
    writeFileSync(file(), l.join("\n") + "\n");
    expect([...(await changedLines(local, file(), null, undefined, start))!]).toEqual([[1, "modified"], [5, "removed"], [8, "added"]]);
  });

  test("blame of a new line is not committed yet; of an old one names the commit", async () => {
    const fresh = await blameLine(local, file(), 8, null, undefined, start);
    expect(fresh?.isUncommitted).toBe(true);
    expect(blameText(fresh!, Date.now() / 1000)).toEqual(["Not committed yet"]);
    const old = await blameLine(local, file(), 2, null, undefined, start);
    expect(old).toMatchObject({ author: "Tester", summary: "first", isUncommitted: false, isBoundary: true });
    expect(old?.commit).toBe(git("rev-parse", "HEAD").trim());
  });

  test("a path starting with '-' is a path; an untracked file, a file outside a repository and a cap give nothing", async () => {
    writeFileSync(path.join(dir, "sub", "-dash.txt"), "b\n");
    expect([...(await changedLines(local, path.join(dir, "sub", "-dash.txt"), null, undefined, start))!]).toEqual([[1, "modified"]]);
    writeFileSync(path.join(dir, "sub", "new.txt"), "x\n");
    expect(await blameLine(local, path.join(dir, "sub", "new.txt"), 1, null, undefined, start)).toBeNull();
    const outside = mkdtempSync(path.join(tmpdir(), "pelko-gutter-none-"));
    writeFileSync(path.join(outside, "x.txt"), "x\n");
    try {
      expect(await changedLines(local, path.join(outside, "x.txt"), null, undefined, start)).toBeNull();
    } finally {
      rmSync(outside, { recursive: true, force: true });
    }
    const capped = await runGitRead(local, ["diff", "HEAD", "--", file()], gitFolderOf(file()), 10, null, undefined, start);
    expect(capped).toMatchObject({ capped: true });
    expect(capped.stdout.length).toBe(10);
  });

  test("git reads run in the file's folder with the read-only environment; an aborted signal runs nothing", async () => {
    const ran: { argv: string[]; cwd?: string; env?: Record<string, string> | null }[] = [];
    await changedLines(local, file(), null, undefined, realStarter(ran));
    expect(ran[0].cwd).toBe(path.join(dir, "sub"));
    expect(ran[0].argv.slice(0, 7)).toEqual(["git", "--no-pager", "--literal-pathspecs", "-c", "core.fsmonitor=false", "-c", "color.ui=false"]);
    expect(ran[0].env).toEqual({ GIT_TERMINAL_PROMPT: "0", GIT_PAGER: "cat", GIT_OPTIONAL_LOCKS: "0", LC_ALL: "C" });
    const abort = new AbortController();
    abort.abort();
    expect(await runGitRead(local, ["status"], dir, 100, null, abort.signal, realStarter(ran))).toEqual({ stdout: new Uint8Array(0), result: null, capped: false });
    expect(ran).toHaveLength(1);
  });

  test("a run past its time limit gives no result", async () => {
    const sleeper = realStarter();
    const r = await runGitRead(local, ["-c", "alias.z=!sleep 2", "z"], dir, 100, null, undefined, sleeper, 100);
    expect(r.result).toBeNull();
  });
});

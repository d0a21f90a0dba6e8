// The GitHub CLI reads and the worktree checkout against real processes:
// the stand-in `gh` (tests/support/fake-gh, speaking gh's --json fields,
// --log-failed lines and workflow YAML), Debian's real `gh` signed out, and
// real git.
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { installProcessBridge, type ProcessBridge } from "../../tests/support/process-bridge";
import { openRepository } from "../git/gitLayer";
import type { Project } from "../projects/model";
import {
  CANCELLED,
  LAUNCH_FAILED,
  LOCAL_ONLY,
  LOG_CAP_BYTES,
  METADATA_TOO_LARGE,
  NEEDS_LOGIN,
  NO_WORKFLOW_ID,
  READ_FAILED,
  TIMED_OUT,
  WORKFLOW_UNAVAILABLE_GENERIC,
  inspectFailedRun,
  listRuns,
  readGitHubCli,
} from "./ciInspection";
import { CREATE_FAILED, NOT_REVIEWED, UNTRUSTED, createReproWorktree } from "./ciRepro";

const GIT_ENV = {
  GIT_CONFIG_GLOBAL: "/dev/null",
  GIT_CONFIG_NOSYSTEM: "1",
  GIT_AUTHOR_NAME: "T",
  GIT_AUTHOR_EMAIL: "t@example.invalid",
  GIT_COMMITTER_NAME: "T",
  GIT_COMMITTER_EMAIL: "t@example.invalid",
};
const git = (cwd: string, ...args: string[]) => execFileSync("git", args, { cwd, env: { ...process.env, ...GIT_ENV }, encoding: "utf8" });

let work: string;
let data: string;
let repoDir: string;
let bin: string;
let bridge: ProcessBridge;
// The run's commit: the first of two, so the checkout is not simply HEAD.
let sha: string;

beforeAll(() => {
  work = mkdtempSync(path.join(tmpdir(), "pelko-ci-"));
  data = path.join(work, "gh-data");
  bin = path.join(work, "bin");
  mkdirSync(data);
  mkdirSync(bin);
  copyFileSync(path.join(__dirname, "../../tests/support/fake-gh"), path.join(bin, "gh"));
  execFileSync("chmod", ["+x", path.join(bin, "gh")]);
  repoDir = path.join(work, "repo");
  mkdirSync(repoDir);
  git(repoDir, "init", "-q", "-b", "main");
  writeFileSync(path.join(repoDir, "a.txt"), "one\n");
  git(repoDir, "add", "-A");
  git(repoDir, "commit", "-qm", "one");
  sha = git(repoDir, "rev-parse", "HEAD").trim();
  writeFileSync(path.join(repoDir, "a.txt"), "two\n");
  git(repoDir, "commit", "-qam", "two");
  bridge = installProcessBridge({ ...process.env, ...GIT_ENV, FAKE_GH_DIR: data, PATH: `${bin}:${process.env.PATH}` }, ["GH_TOKEN", "GITHUB_TOKEN"]);
});
afterAll(() => rmSync(work, { recursive: true, force: true }));

const project = (extra: Partial<Project> = {}): Project => ({ id: "p", name: "P", location: { kind: "local" }, root: repoDir, trust: "trusted", ...extra });
const repo = () => ({ project: project(), root: repoDir });

function reset(files: Record<string, string | Uint8Array>) {
  rmSync(data, { recursive: true, force: true });
  mkdirSync(data);
  for (const [name, body] of Object.entries(files)) writeFileSync(path.join(data, name), body);
}
const argvLog = () =>
  existsSync(path.join(data, "argv.log"))
    ? readFileSync(path.join(data, "argv.log"), "utf8")
        .split("\n")
        .filter(Boolean)
        .map((l) => l.replace(/\t$/, "").split("\t"))
    : [];

const RUN = {
  databaseId: 9001,
  workflowDatabaseId: 77,
  headSha: "",
  headBranch: "main",
  displayTitle: "Break the build",
  workflowName: "CI",
  status: "completed",
  conclusion: "failure",
  event: "push",
  createdAt: "2026-01-02T03:04:05Z",
  attempt: 1,
};

describe("readGitHubCli", () => {
  test("the environment over the inherited one, the folder, and gh's output", async () => {
    reset({ "runs.json": "[]" });
    const r = await readGitHubCli(repo(), ["gh", "run", "list", "--limit", "30", "--json", "x"], undefined, false);
    expect(r).toEqual({ text: "[]", truncated: false });
    const env = Object.fromEntries(
      readFileSync(path.join(data, "env.txt"), "utf8")
        .split("\n")
        .filter((l) => l.includes("="))
        .map((l) => [l.slice(0, l.indexOf("=")), l.slice(l.indexOf("=") + 1)]),
    );
    expect(env).toMatchObject({ GH_PROMPT_DISABLED: "1", GH_PAGER: "cat", PAGER: "cat", GH_DEBUG: "", DEBUG: "", GH_REPO: "", GH_HOST: "", NO_COLOR: "1", CLICOLOR: "0", GH_FORCE_TTY: "", GH_ACCESSIBLE_COLORS: "0", FAKE_GH_DIR: data });
    expect(argvLog()).toEqual([["run", "list", "--limit", "30", "--json", "x"]]);
  });

  test("20 MiB of logs keep their last 8 MiB without the cut first line", async () => {
    const line = (i: number) => `job\tstep\tline ${String(i).padStart(8, "0")} ${"x".repeat(90)}\n`;
    const lines: string[] = [];
    let size = 0;
    for (let i = 0; size < 20 * 1024 * 1024; i++) {
      lines.push(line(i));
      size += line(i).length;
    }
    const all = lines.join("");
    reset({ "log-5.txt": all });
    const r = await readGitHubCli(repo(), ["gh", "run", "view", "5", "--attempt", "1", "--log-failed"], undefined, true);
    const kept = all.slice(all.length - LOG_CAP_BYTES);
    expect(r.truncated).toBe(true);
    expect(r.text).toBe(kept.slice(kept.indexOf("\n") + 1));
    expect(r.text.endsWith(lines[lines.length - 1])).toBe(true);
  });

  test.each([
    ["3 MiB of metadata", { "runs.json": "x".repeat(3 * 1024 * 1024) }, false, METADATA_TOO_LARGE],
    ["exit 1", { "exit-runs.json": "1" }, false, READ_FAILED],
    ["exit 4", { "exit-runs.json": "4" }, false, NEEDS_LOGIN],
  ])("%s", async (_, files, logs, message) => {
    reset(files);
    await expect(readGitHubCli(repo(), ["gh", "run", "list"], undefined, logs)).rejects.toThrow(message);
  });

  test("a read past its time limit is cancelled", async () => {
    reset({ "sleep-runs.json": "30", "runs.json": "[]" });
    await expect(readGitHubCli(repo(), ["gh", "run", "list"], undefined, false, { limitMs: 300 })).rejects.toThrow(TIMED_OUT);
    // The run was cancelled, not left to finish its sleep (on a loaded
    // machine it may have been ended before it wrote its process id).
    const pidFile = path.join(data, "pid");
    const pid = existsSync(pidFile) ? Number(readFileSync(pidFile, "utf8")) : 0;
    if (pid) await expect.poll(() => existsSync(`/proc/${pid}`) && !/ Z /.test(readFileSync(`/proc/${pid}/stat`, "utf8")), { timeout: 20_000 }).toBe(false);
  });

  test("cancelling the signal ends the read", async () => {
    reset({ "sleep-runs.json": "30", "runs.json": "[]" });
    const c = new AbortController();
    const read = readGitHubCli(repo(), ["gh", "run", "list"], c.signal, false);
    await expect.poll(() => argvLog().length).toBe(1);
    c.abort();
    await expect(read).rejects.toThrow(CANCELLED);
    await expect(readGitHubCli(repo(), ["gh"], c.signal, false)).rejects.toThrow(CANCELLED);
  });

  test.each([
    ["a program that is not there", ["gh-not-installed-here"], repo(), LAUNCH_FAILED],
    ["an SSH project", ["gh"], { project: { ...repo().project, location: { kind: "ssh" as const, hostId: "h" } }, root: "/" }, LOCAL_ONLY],
  ])("%s", async (_, argv, r, message) => {
    await expect(readGitHubCli(r, argv, undefined, false)).rejects.toThrow(message);
  });

  test("Debian's gh signed out, with an empty home and no token, asks for a login", async () => {
    const home = mkdtempSync(path.join(work, "home-"));
    const stand = bridge.base;
    bridge.base = { PATH: "/usr/bin:/bin", HOME: home, XDG_CONFIG_HOME: path.join(home, ".config") };
    try {
      await expect(readGitHubCli(repo(), ["gh", "run", "list", "--limit", "30", "--json", "databaseId"], undefined, false)).rejects.toThrow(NEEDS_LOGIN);
    } finally {
      bridge.base = stand;
    }
  });
});

describe("one failed run", () => {
  const WORKFLOW = "on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n      - run: make test\n";
  const view = (extra = {}) =>
    JSON.stringify({
      ...RUN,
      headSha: sha,
      ...extra,
      jobs: [{ databaseId: 1, name: "build", conclusion: "failure", steps: [{ name: "test", number: 2, conclusion: "failure", status: "completed" }] }],
    });

  test("the four reads in order, into a run detail", async () => {
    reset({
      "runs.json": JSON.stringify([{ ...RUN, headSha: sha }]),
      "view-9001.json": view(),
      "log-9001.txt": "build\ttest\t2026-01-02T03:04:05Z \x1b[31mError\x1b[0m GITHUB_TOKEN=ghs_abc\n",
      "workflow-77.yml": WORKFLOW,
    });
    const runs = await listRuns(repo());
    const detail = await inspectFailedRun(repo(), runs[0].id);
    expect(detail.failures).toEqual([{ jobId: "1", job: "build", step: "test", number: 2, conclusion: "failure" }]);
    expect(detail.logs.steps).toEqual([{ job: "build", step: "test", tail: { text: "Error GITHUB_TOKEN=[REDACTED]", omittedLines: 0, truncated: false } }]);
    expect(detail.jobs.map((j) => j.steps[0].run)).toEqual(["make test"]);
    expect(detail.notices).toEqual([]);
    expect(argvLog()).toEqual([
      ["run", "list", "--limit", "30", "--json", "databaseId,workflowDatabaseId,headSha,headBranch,displayTitle,workflowName,status,conclusion,event,createdAt,attempt"],
      ["run", "view", "9001", "--json", "databaseId,workflowDatabaseId,headSha,headBranch,displayTitle,workflowName,status,conclusion,event,createdAt,attempt,jobs"],
      ["run", "view", "9001", "--attempt", "1", "--log-failed"],
      ["workflow", "view", "77", "--ref", sha, "--yaml"],
    ]);
  });

  test("logs and workflow failures become notices", async () => {
    reset({ "view-9001.json": view(), "exit-log-9001.txt": "1", "workflow-77.yml": "jobs:\n  a: &x {}\n  b: *x\n" });
    const detail = await inspectFailedRun(repo(), "9001");
    expect(detail.notices).toEqual([READ_FAILED, WORKFLOW_UNAVAILABLE_GENERIC]);
    reset({ "view-9001.json": view({ workflowDatabaseId: null }), "log-9001.txt": "", "exit-workflow-77.yml": "4" });
    expect((await inspectFailedRun(repo(), "9001")).notices).toEqual([NO_WORKFLOW_ID]);
    reset({ "view-9001.json": view(), "log-9001.txt": "", "exit-workflow-77.yml": "4" });
    expect((await inspectFailedRun(repo(), "9001")).notices).toEqual([`Workflow recipe unavailable. ${NEEDS_LOGIN}`]);
  });

  test.each([
    ["another run", { databaseId: 9002 }, "GitHub returned a different run. Refresh the list."],
    ["a run that did not fail", { conclusion: "success" }, "Select a completed failed run. Refresh if its status changed."],
    ["a run still going", { status: "in_progress" }, "Select a completed failed run. Refresh if its status changed."],
  ])("%s is refused", async (_, extra, message) => {
    reset({ "view-9001.json": view(extra) });
    await expect(inspectFailedRun(repo(), "9001")).rejects.toThrow(message);
    expect(argvLog()).toHaveLength(1);
  });

  test("a run id 12a runs nothing", async () => {
    reset({});
    await expect(inspectFailedRun(repo(), "12a")).rejects.toThrow("Invalid GitHub Actions numeric ID.");
    expect(argvLog()).toEqual([]);
  });
});

describe("createReproWorktree", () => {
  const worktrees = () => git(repoDir, "worktree", "list", "--porcelain");

  test("refusals leave no worktree", async () => {
    const ctx = await openRepository(project(), async () => null);
    const cases: [Parameters<typeof createReproWorktree>, string][] = [
      [[ctx, "12a", sha, path.join(work, "x1"), true], "Invalid GitHub Actions numeric ID."],
      [[ctx, "1", sha.slice(0, 6), path.join(work, "x1"), true], "Invalid GitHub Actions commit SHA."],
      [[ctx, "1", sha, "bad\tpath", true], "Enter a worktree path without control characters."],
      [[{ ...ctx, project: project({ trust: "untrusted" }) }, "1", sha, path.join(work, "x1"), true], UNTRUSTED],
      [[ctx, "1", sha, path.join(work, "x1"), false], NOT_REVIEWED],
      [[ctx, "1", "f".repeat(40), path.join(work, "x1"), true], CREATE_FAILED],
    ];
    const before = worktrees();
    for (const [args, message] of cases) await expect(createReproWorktree(...args)).rejects.toThrow(message);
    expect(worktrees()).toBe(before);
    expect(existsSync(path.join(work, "x1"))).toBe(false);
  });

  test("a detached worktree at the run's commit, also at a relative path", async () => {
    const ctx = await openRepository(project(), async () => null);
    const abs = path.join(work, "repo-ci-9001");
    const made = await createReproWorktree(ctx, "9001", sha, abs, true);
    expect(made).toMatchObject({ path: abs, oid: sha, detached: true });
    expect(worktrees()).toContain(`worktree ${abs}\nHEAD ${sha}\ndetached\n`);
    expect(readFileSync(path.join(abs, "a.txt"), "utf8")).toBe("one\n");
    const rel = await createReproWorktree(ctx, "9002", sha, "../rel-ci", true);
    expect(rel).toBeNull();
    expect(worktrees()).toContain(`worktree ${path.join(work, "rel-ci")}\nHEAD ${sha}\ndetached\n`);
    // The same path again is refused by git.
    await expect(createReproWorktree(ctx, "9001", sha, abs, true)).rejects.toThrow(CREATE_FAILED);
  });
});

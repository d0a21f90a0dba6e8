// The CI reproduction panel in a real browser against the fake bridge, whose
// command runs answer from a table by argument vector (git's and gh's own
// output formats): runs that all succeeded, an untrusted project whose
// failed job matches two workflow jobs, a changed run clearing the review
// and the custom path, a relative path reported under the repository, and
// the login refusal.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Locator, Page } from "playwright-core";
import { callsOf, startHarness, type PageHarness } from "../support/browser";

let h: PageHarness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const ROOT = "/srv/demo";
const SHA = "0123456789abcdef0123456789abcdef01234567";
const SHA2 = "fedcba9876543210fedcba9876543210fedcba98";
const run = (id: number, conclusion: string | null, extra: Record<string, unknown> = {}) => ({
  databaseId: id,
  workflowDatabaseId: 77,
  headSha: SHA,
  headBranch: "main",
  displayTitle: `Run ${id}`,
  workflowName: "CI",
  status: conclusion ? "completed" : "in_progress",
  conclusion,
  event: "push",
  createdAt: "2026-01-02T03:04:05Z",
  attempt: 1,
  ...extra,
});
const view = (r: Record<string, unknown>) =>
  JSON.stringify({ ...r, jobs: [{ databaseId: 5, name: "build", conclusion: "failure", steps: [{ name: "test", number: 2, conclusion: "failure" }] }] });
const TWO_BUILDS = "jobs:\n  a:\n    name: build\n    steps:\n      - run: make a\n  b:\n    name: build\n    steps:\n      - run: make b\n";
const ONE_BUILD = "jobs:\n  build:\n    steps:\n      - run: make test\n";
const WORKTREES = `worktree ${ROOT}\0HEAD ${SHA2}\0branch refs/heads/main\0\0`;

// [a word sequence the argument vector holds, standard output, exit code]
type Row = [string, string, number?];

async function start(trust: "trusted" | "untrusted", rows: Row[]): Promise<Page> {
  const page = await h.open({
    responses: {
      load_settings: { value: { webgl: false } },
      save_settings: { value: null },
      load_projects: { value: [{ id: "p1", name: "Demo", location: { kind: "local" }, root: ROOT, trust }] },
      exec_cancel: { value: null },
      ack_output: { value: null },
    },
  });
  await page.waitForSelector(".app[data-phase='ready']");
  await page.evaluate((table) => {
    const w = window as unknown as {
      __PELKO_INTERNALS__: { invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> };
      pelkoFake: { calls: unknown[]; emit(e: string, p: unknown): void };
      ciRows: Row[];
    };
    w.ciRows = table;
    const base = w.__PELKO_INTERNALS__.invoke.bind(w.__PELKO_INTERNALS__);
    let n = 0;
    const b64 = (s: string) => btoa(String.fromCharCode(...new TextEncoder().encode(s)));
    w.__PELKO_INTERNALS__.invoke = (cmd, args = {}) => {
      if (cmd !== "exec_run") return base(cmd, args);
      w.pelkoFake.calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      const line = (args.argv as string[]).join(" ");
      const row = w.ciRows.find(([words]) => line.includes(words));
      const id = `run-${++n}`;
      setTimeout(() => {
        if (row?.[1]) w.pelkoFake.emit("exec-output", { execId: id, stream: "stdout", data: b64(row[1]) });
        w.pelkoFake.emit("exec-exit", { execId: id, code: row ? (row[2] ?? 0) : 1, signal: null, error: null });
      }, 0);
      return Promise.resolve(id);
    };
  }, rows);
  await page.evaluate(() => (window as unknown as { pelkoWorkspace: { openTool(id: string): void } }).pelkoWorkspace.openTool("projects"));
  await page.getByRole("button", { name: "Open Demo" }).click();
  await page.evaluate(() => (window as unknown as { pelkoWorkspace: { openTool(id: string): void } }).pelkoWorkspace.openTool("ciRepro"));
  return page;
}

const panel = (page: Page): Locator => page.getByRole("dialog", { name: "CI failure → local reproduction" });
const ghCalls = async (page: Page) => (await callsOf(page, "exec_run")).map((c) => c.args.argv as string[]).filter((a) => a[0] === "gh");
const git: Row = ["rev-parse --show-toplevel", `${ROOT}\n`];

test("without a project the panel says what to open", async () => {
  const page = await h.open({ responses: { load_settings: { value: { webgl: false } }, save_settings: { value: null } } });
  await page.waitForSelector(".app[data-phase='ready']");
  await page.evaluate(() => (window as unknown as { pelkoWorkspace: { openTool(id: string): void } }).pelkoWorkspace.openTool("ciRepro"));
  await panel(page).getByText("Open a local repository in Projects to inspect its CI runs.").waitFor();
  expect(await callsOf(page, "exec_run")).toEqual([]);
  await page.context().close();
});

test("runs that all succeeded offer no run and say so; a signed-out gh gives the login advice", async () => {
  const page = await start("trusted", [git, ["run list", JSON.stringify([run(2, "success"), run(1, null)])]]);
  const p = panel(page);
  await p.getByText("No completed failed runs in the latest 30. Refresh after a failure.").waitFor();
  expect(await p.locator("select option:not([disabled])").allTextContents()).toEqual(["Select a failed run"]);
  expect((await ghCalls(page)).map((a) => a[2])).toEqual(["list"]);
  await page.evaluate(() => ((window as unknown as { ciRows: Row[] }).ciRows[1] = ["run list", "", 4]));
  await p.getByRole("button", { name: "Refresh runs" }).click();
  await p.getByRole("alert").getByText("GitHub CLI needs authentication. Run gh auth login in your terminal, then retry.").waitFor();
  await page.context().close();
});

test("an untrusted project shows the run and its recipe; two matching jobs leave the choice empty and creation off", async () => {
  const page = await start("untrusted", [
    git,
    ["run list", JSON.stringify([run(9001, "failure")])],
    ["--log-failed", "build\ttest\tboom\n"],
    ["run view 9001", view(run(9001, "failure"))],
    ["workflow view 77", TWO_BUILDS],
  ]);
  const p = panel(page);
  await p.getByText("Run #9001 · attempt 1 · push · main").waitFor();
  await p.getByText("build → test (failure)").waitFor();
  await p.getByText("boom").waitFor();
  await p.getByText("Trust this project in Projects before checkout. Git checkout may run hooks and filters.").waitFor();
  const jobs = p.getByLabel("Workflow job to review (match it to the failed job above)");
  expect(await jobs.inputValue()).toBe("");
  const create = p.getByRole("button", { name: "Create reviewed worktree" });
  await p.getByLabel(/I reviewed the commit/).check();
  expect(await create.isDisabled()).toBe(true);
  await jobs.selectOption("b");
  await p.getByText("make b").waitFor();
  // Choosing the job clears the review; ticked again, the project's trust still holds creation back.
  expect(await p.getByLabel(/I reviewed the commit/).isChecked()).toBe(false);
  await p.getByLabel(/I reviewed the commit/).check();
  expect(await create.isDisabled()).toBe(true);
  expect((await callsOf(page, "exec_run")).some((c) => (c.args.argv as string[]).includes("worktree"))).toBe(false);
  await page.context().close();
});

test("another run clears the review and the custom path; a relative path is created under the repository", async () => {
  const page = await start("trusted", [
    git,
    ["run list", JSON.stringify([run(9002, "timed_out", { headSha: SHA2 }), run(9001, "failure")])],
    ["--log-failed", ""],
    ["run view 9001", view(run(9001, "failure"))],
    ["run view 9002", view(run(9002, "timed_out", { headSha: SHA2 }))],
    ["workflow view 77", ONE_BUILD],
    ["worktree list", WORKTREES],
    ["worktree add", ""],
    ["status --porcelain=v2", `# branch.oid ${SHA2}\0# branch.head main\0`],
    ["for-each-ref", `main\0*\0${SHA2}\0\n`],
  ]);
  const p = panel(page);
  const path = p.getByLabel("New detached worktree path");
  const reviewed = p.getByLabel(/I reviewed the commit/);
  await p.getByText("Run #9002 · attempt 1 · push · main").waitFor();
  expect(await path.inputValue()).toBe("/srv/demo-ci-9002");
  await path.fill("../mine");
  await reviewed.check();
  await p.getByLabel("Recent runs (select a failed run)").selectOption("9001");
  await p.getByText("Run #9001 · attempt 1 · push · main").waitFor();
  expect(await path.inputValue()).toBe("/srv/demo-ci-9001");
  expect(await reviewed.isChecked()).toBe(false);
  await path.fill("");
  await p.getByText("Enter a worktree path without control characters.").waitFor();
  await path.fill("../ci-here");
  expect(await p.locator(".ci-argv pre").textContent()).toBe(JSON.stringify(["git", "worktree", "add", "--detach", "--", "../ci-here", SHA], null, 2));
  await reviewed.check();
  await p.getByRole("button", { name: "Create reviewed worktree" }).click();
  await p.getByText("Worktree created at /srv/demo/../ci-here. No reproduction commands were run.").waitFor();
  const add = (await callsOf(page, "exec_run")).find((c) => (c.args.argv as string[]).includes("add"))!;
  expect((add.args.argv as string[]).slice(-6)).toEqual(["worktree", "add", "--detach", "--", "../ci-here", SHA]);
  expect(add.args.cwd).toBe(ROOT);
  expect(await path.isDisabled()).toBe(true);
  expect(await p.getByRole("button", { name: "Create reviewed worktree" }).isDisabled()).toBe(true);
  await page.context().close();
});

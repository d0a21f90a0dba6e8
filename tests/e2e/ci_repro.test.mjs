// CI failure reproduction in the real application: the panel reads a local
// repository's runs through a stand-in `gh` first on PATH (gh cannot reach
// its service here; ui/tests/support/fake-gh speaks its --json fields,
// --log-failed lines and workflow YAML and logs every call), preselects the
// failed run, shows its log tail without escape sequences or the token, and
// after the review checks the run's commit out into a detached worktree.
// Git itself is the oracle (`git worktree list --porcelain`), and the
// stand-in's log shows that only the four reads ran.
import assert from "node:assert/strict";
import { copyFileSync, chmodSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";
import { removeHome, startApp, until } from "./driver.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const ENV = {
  ...process.env,
  GIT_CONFIG_GLOBAL: "/dev/null",
  GIT_CONFIG_NOSYSTEM: "1",
  GIT_AUTHOR_NAME: "T",
  GIT_AUTHOR_EMAIL: "t@example.invalid",
  GIT_COMMITTER_NAME: "T",
  GIT_COMMITTER_EMAIL: "t@example.invalid",
};
const git = (cwd, ...args) => execFileSync("git", args, { cwd, env: ENV, encoding: "utf8" });
const TOKEN = "ghp_e2eTokenValue0123456789abcdefABCDEF";
const FIELDS = "databaseId,workflowDatabaseId,headSha,headBranch,displayTitle,workflowName,status,conclusion,event,createdAt,attempt";

let app, home, repo, ghData, sha;

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), "pelko-e2e-ci-"));
  repo = path.join(home, "w", "app");
  mkdirSync(repo, { recursive: true });
  git(repo, "init", "-q", "-b", "main");
  git(repo, "config", "user.name", "T");
  git(repo, "config", "user.email", "t@example.invalid");
  writeFileSync(path.join(repo, "a.txt"), "broken\n");
  git(repo, "add", "-A");
  git(repo, "commit", "-qm", "break");
  sha = git(repo, "rev-parse", "HEAD").trim();
  writeFileSync(path.join(repo, "a.txt"), "fixed\n");
  git(repo, "commit", "-qam", "fix");

  const bin = path.join(home, "bin");
  ghData = path.join(home, "gh");
  mkdirSync(bin);
  mkdirSync(ghData);
  copyFileSync(path.join(here, "../../ui/tests/support/fake-gh"), path.join(bin, "gh"));
  chmodSync(path.join(bin, "gh"), 0o755);
  const run = (id, status, conclusion, extra = {}) => ({
    databaseId: id, workflowDatabaseId: 77, headSha: sha, headBranch: "main", displayTitle: `Run ${id}`, workflowName: "CI",
    status, conclusion, event: "push", createdAt: "2026-01-02T03:04:05Z", attempt: 1, ...extra,
  });
  writeFileSync(path.join(ghData, "runs.json"), JSON.stringify([
    run(9003, "in_progress", null), run(9002, "completed", "success"), run(9001, "completed", "failure", { displayTitle: "Break \u001b[31mit\u202e" }),
  ]));
  writeFileSync(path.join(ghData, "view-9001.json"), JSON.stringify({
    ...run(9001, "completed", "failure"),
    jobs: [{ databaseId: 41, name: "build", conclusion: "failure", steps: [
      { name: "checkout", number: 1, conclusion: "success", status: "completed" },
      { name: "test", number: 2, conclusion: "failure", status: "completed" },
    ] }],
  }));
  writeFileSync(path.join(ghData, "log-9001.txt"), [
    "build\tcheckout\t2026-01-02T03:04:05.0000000Z checked out",
    `build\ttest\t2026-01-02T03:04:06.0000000Z \u001b[31mnpm ERR! expected 1\u001b[0m auth ${TOKEN} \u001b]0;title\u0007done`,
    "",
  ].join("\n"));
  writeFileSync(path.join(ghData, "workflow-77.yml"),
    "name: CI\non: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n      - uses: actions/checkout@v4\n      - name: test\n        run: npm test\n");
  const config = path.join(home, ".config", "pelko");
  mkdirSync(config, { recursive: true });
  writeFileSync(path.join(config, "projects.json"), JSON.stringify([{ id: "ci", name: "App", location: { kind: "local" }, root: repo, trust: "trusted" }]));
  app = await startApp({ home, env: { PATH: `${bin}:${process.env.PATH}`, FAKE_GH_DIR: ghData, GIT_CONFIG_NOSYSTEM: "1" } });
});

after(async () => {
  await app?.stop();
  if (home) await removeHome(home);
});

const js = (script, ...args) => app.driver.executeScript(script, ...args);
const click = (css) => js("const el = document.querySelector(arguments[0]); if (!el || el.disabled) return false; el.click(); return true;", css);
const clickButton = (label) => js(`
  const b = [...document.querySelectorAll(".ci-repro button")].find((x) => x.textContent.trim() === arguments[0] && !x.disabled);
  if (!b) return false; b.click(); return true;`, label);
const panelText = () => js("return document.querySelector('.ci-repro')?.textContent ?? '';");

test("the failed run is preselected, its log tail is clean, and the reviewed checkout is a detached worktree at its commit", async () => {
  await until(() => click('button[aria-label="Open projects"]:not(:disabled)'), { timeout: 60000 });
  await until(() => click('.project-row[data-project-id="ci"] button[aria-label="Open App"]:not(:disabled)'), { timeout: 60000 });
  await until(() => js("return !document.querySelector('.projects-panel')"));
  await js("window.pelkoWorkspace.openTool('ciRepro');");

  await until(async () => (await panelText()).includes("Run #9001 · attempt 1 · push · main"), { timeout: 60000 });
  const choices = await js(`const s = document.querySelector(".ci-repro select");
    return { value: s.value, options: [...s.options].map((o) => [o.value, o.disabled, o.textContent]) };`);
  assert.equal(choices.value, "9001");
  assert.deepEqual(choices.options, [
    ["", false, "Select a failed run"],
    ["9003", true, "#9003 · in_progress · CI · Run 9003 · 2026-01-02T03:04:05Z"],
    ["9002", true, "#9002 · success · CI · Run 9002 · 2026-01-02T03:04:05Z"],
    ["9001", false, "#9001 · failure · CI · Break it · 2026-01-02T03:04:05Z"],
  ]);
  const text = await panelText();
  assert.match(text, /build → test \(failure\)/);
  assert.match(text, /npm ERR! expected 1 auth \[REDACTED\] done/);
  // Nowhere in the page: no escape, no control or direction character, no token.
  const page = await js("return document.documentElement.outerHTML;");
  assert.equal(page.includes(TOKEN), false);
  assert.equal(/[\u001b\u0007\u009b\u202e]/.test(page), false);
  assert.equal(page.includes("[31m"), false);
  // The workflow job is chosen for the failed job, and nothing is created before the review.
  assert.equal(await js("return document.querySelectorAll('.ci-repro select')[1].value;"), "build");
  assert.match(text, /Shell: Runner default; choose a local shell · Working directory: Worktree root/);
  const where = path.join(home, "w", "app-ci-9001");
  assert.equal(await js("return document.querySelector('.ci-repro input[type=text]').value;"), where);
  assert.equal(await clickButton("Create reviewed worktree"), false);

  assert.equal(await click(".ci-repro .ci-check input"), true);
  await until(() => clickButton("Create reviewed worktree"));
  await until(async () => (await panelText()).includes(`Worktree created at ${where}. No reproduction commands were run.`), { timeout: 60000 });
  assert.match(git(repo, "worktree", "list", "--porcelain"), new RegExp(`worktree ${where}\nHEAD ${sha}\ndetached\n`));
  assert.equal(readFileSync(path.join(where, "a.txt"), "utf8"), "broken\n");
  const calls = readFileSync(path.join(ghData, "argv.log"), "utf8").trim().split("\n").map((l) => l.replace(/\t$/, "").split("\t"));
  assert.deepEqual(calls, [
    ["run", "list", "--limit", "30", "--json", FIELDS],
    ["run", "view", "9001", "--json", `${FIELDS},jobs`],
    ["run", "view", "9001", "--attempt", "1", "--log-failed"],
    ["workflow", "view", "77", "--ref", sha, "--yaml"],
  ]);

  // "Open worktree" hands the new folder to the worktrees panel.
  await until(() => clickButton("Open worktree"));
  await until(() => js("return !document.querySelector('.ci-repro') && (document.querySelector('.git-panel')?.textContent ?? '').includes(arguments[0]);", where), { timeout: 60000 });
});

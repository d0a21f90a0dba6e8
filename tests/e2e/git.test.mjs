// Git in the real application over real git: the command layer driven from
// the page through the core's command execution, and the Git panel drawn in
// the window. Git itself is the oracle (`git diff --cached --name-only`,
// `git log`, `git stash list`, `git worktree list --porcelain`).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, Key, until as seen } from "selenium-webdriver";
import { answerDialog, removeHome, sh, startApp, startSshd, startWindowManager, until } from "./driver.mjs";

let app, wm, home, sshd;
// The SSH test server's password user logs in with this (tests/support/sshd.h).
const TEST_PASSWORD = "pelko-Test-pw-1";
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
const repo = (name) => path.join(home, "w", name);

function makeRepo(name, files = { "a.txt": "a\n" }) {
  const dir = repo(name);
  mkdirSync(dir, { recursive: true });
  git(dir, "init", "-q", "-b", "main");
  // The app's git reads no global configuration: identity lives in the repository.
  git(dir, "config", "user.name", "T");
  git(dir, "config", "user.email", "t@example.invalid");
  for (const [f, body] of Object.entries(files)) writeFileSync(path.join(dir, f), body);
  if (Object.keys(files).length) {
    git(dir, "add", "-A");
    git(dir, "commit", "-qm", "init");
  }
  return dir;
}

before(async () => {
  wm = await startWindowManager();
  sshd = await startSshd();
  home = mkdtempSync(path.join(tmpdir(), "pelko-e2e-git-"));
  const config = path.join(home, ".config", "pelko");
  mkdirSync(config, { recursive: true });
  if (!sshd.error) {
    // A host that logs in with a password the user types when asked: the
    // saved record holds none.
    writeFileSync(path.join(config, "hosts.json"), JSON.stringify([
      { id: "pw", label: "password host", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "password" },
    ]));
    mkdirSync(path.join(home, ".ssh"), { mode: 0o700 });
    const scan = sh("ssh-keyscan", ["-p", String(sshd.port), "127.0.0.1"], { stdio: ["ignore", "pipe", "ignore"] });
    writeFileSync(path.join(home, ".ssh", "known_hosts"), scan, { mode: 0o600 });
  }
  writeFileSync(path.join(config, "projects.json"), JSON.stringify([{ id: "wt", name: "Wt", location: { kind: "local" }, root: makeRepo("wtui"), trust: "trusted" }]));
  app = await startApp({ home, env: { GIT_CONFIG_NOSYSTEM: "1" } });
});

after(async () => {
  await app?.stop();
  await sshd?.stop?.();
  wm?.stop();
  if (home) await removeHome(home);
});

const js = (script, ...args) => app.driver.executeScript(script, ...args);
// Runs `body` (the text of an async function getting the Git layer and a
// project at `root`) in the page; resolves its value.
// `host`: what the project's location resolves to (an SSH project's host).
async function withGit(root, body, extra = {}, host = null) {
  const r = await app.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     (async () => {
       const g = await import("/assets/git.js");
       const project = { id: "t", name: "t", location: { kind: "local" }, root: arguments[0], trust: "trusted", ...arguments[1] };
       const host = arguments[2];
       return (${body})(g, project, async () => host);
     })().then((value) => done({ ok: true, value }), (e) => done({ ok: false, error: String(e && e.message || e) }));`,
    root,
    extra,
    host,
  );
  assert.equal(r.ok, true, r.error);
  return r.value;
}
const text = (css) => js("return document.querySelector(arguments[0])?.textContent ?? null;", css);
const clickText = async (label, within = "") =>
  (await app.driver.wait(seen.elementLocated(By.xpath(`${within}//button[normalize-space()=${JSON.stringify(label)} and not(@disabled)]`)), 30000)).click();
const fill = (css, value) => js(`
  const el = document.querySelector(arguments[0]);
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value").set.call(el, arguments[1]);
  el.dispatchEvent(new Event("input", { bubbles: true }));`, css, value);
const idle = () => until(async () => !(await js("return !!document.querySelector('.git-busy')")));

test("staging a path named like options and globs stages exactly that path; two stage requests run one after the other", async () => {
  const dir = makeRepo("stage");
  for (const f of ["-rf *.txt", "x.txt", "y.txt"]) writeFileSync(path.join(dir, f), "n\n");
  const staged = await withGit(dir, `async (g, project) => {
    const ctx = await g.openRepository(project, async () => null);
    const status = await g.gitStatus(ctx);
    const entry = (p) => status.entries.find((e) => e.path === p);
    await g.stagePaths(ctx, [entry("-rf *.txt")]);
    const [one, two] = await Promise.all([g.stagePaths(ctx, [entry("x.txt")]), g.stagePaths(ctx, [entry("y.txt")])]);
    const names = (s) => s.status.entries.filter((e) => e.index !== "." && e.kind !== "untracked").map((e) => e.path);
    return { one: names(one), two: names(two), queues: g.pendingWriteQueues() };
  }`);
  // The second write waited for the first one's snapshot.
  assert.deepEqual(staged, { one: ["-rf *.txt", "x.txt"], two: ["-rf *.txt", "x.txt", "y.txt"], queues: 0 });
  assert.equal(git(dir, "diff", "--cached", "--name-only", "-z"), "-rf *.txt\0x.txt\0y.txt\0");
});

test("large, binary and non-UTF-8 results; unborn and bare repositories", async () => {
  const dir = makeRepo("kinds", { "big.txt": "", "bin.dat": "\0\x01" });
  writeFileSync(path.join(dir, "big.txt"), "line\n".repeat(6000));
  writeFileSync(path.join(dir, "bin.dat"), "\0\x02");
  const r = await withGit(dir, `async (g, project) => {
    const ctx = await g.openRepository(project, async () => null);
    const s = await g.gitStatus(ctx);
    const big = await g.entryDiff(ctx, s.entries.find((e) => e.path === "big.txt"), false);
    const bin = await g.entryDiff(ctx, s.entries.find((e) => e.path === "bin.dat"), false);
    const note = await g.statWorkingFile(ctx, "bin.dat");
    return { big: [big.kind, big.capped, "text" in big], bin: [bin.kind, bin.reason], size: note.size };
  }`);
  assert.deepEqual(r, { big: ["large", true, false], bin: ["binary", "Git binary diff"], size: 2 });

  const odd = makeRepo("odd");
  writeFileSync(Buffer.concat([Buffer.from(odd), Buffer.from([0x2f, 0x6e, 0xff])]), "x");
  const refused = await withGit(odd, `async (g, project) => {
    const ctx = await g.openRepository(project, async () => null);
    return g.gitStatus(ctx).then(() => "read", (e) => e.message);
  }`);
  assert.equal(refused, "Git returned a non-UTF-8 path or metadata; this Exec argv contract cannot safely address it.");

  const unborn = makeRepo("unborn", {});
  writeFileSync(path.join(unborn, "q"), "q");
  git(unborn, "add", "q");
  const after = await withGit(unborn, `async (g, project) => {
    const ctx = await g.openRepository(project, async () => null);
    const s = await g.gitStatus(ctx);
    const snap = await g.unstagePaths(ctx, s.entries, s.unborn);
    return { unborn: s.unborn, entries: snap.status.entries.map((e) => e.kind + ":" + e.path), log: await g.gitLog(ctx, 50).then((l) => l.length, (e) => e.message) };
  }`);
  assert.deepEqual(after.entries, ["untracked:q"]);
  assert.equal(after.unborn, true);
  assert.equal(git(unborn, "diff", "--cached", "--name-only"), "");

  const bare = repo("bare.git");
  git(home, "init", "-q", "--bare", bare);
  const b = await withGit(bare, `async (g, project) => {
    const ctx = await g.openRepository(project, async () => null);
    const snap = await g.repoSnapshot(ctx);
    return { bare: ctx.bare, root: ctx.root, log: await g.gitLog(ctx, 10), main: snap.worktrees[0].bare };
  }`);
  assert.deepEqual(b, { bare: true, root: bare, log: [], main: true });
});

test("bad input is refused with its text and nothing is written", async () => {
  const dir = makeRepo("bad");
  writeFileSync(path.join(dir, "a.txt"), "changed\n");
  git(dir, "stash", "push", "-q", "-m", "kept");
  const before = [git(dir, "status", "--porcelain=v2"), git(dir, "stash", "list"), git(dir, "worktree", "list", "--porcelain")];
  const refusals = await withGit(dir, `async (g, project) => {
    const ctx = await g.openRepository(project, async () => null);
    const out = [];
    const attempt = async (run) => { try { await run(); out.push("ran"); } catch (e) { out.push(e.message); } };
    for (const name of ["a..b", "x.lock", "-b", "HEAD"]) await attempt(() => g.addWorktree(ctx, { path: "../wt", branch: name, newBranch: true }));
    await attempt(() => g.showCommit(ctx, "abcdef"));
    await attempt(() => g.stashPush(ctx, "a\\u0000b"));
    await attempt(() => g.addWorktree(ctx, { path: "../w\\u0000t", branch: "ok", newBranch: true }));
    await attempt(() => g.commitStaged(ctx, "   "));
    await attempt(() => g.switchBranch(ctx, "-b"));
    await attempt(() => g.stagePaths({ ...ctx, project: { ...project, trust: "untrusted" } }, [{ kind: "untracked", path: "a.txt", index: "?", worktree: "?", submodule: "N..." }]));
    return out;
  }`);
  const rule = "Enter a valid branch name (not a revision or an option).";
  assert.deepEqual(refusals, [
    rule, rule, rule, rule,
    "Invalid commit hash.",
    "Stash message cannot contain NUL.",
    "Enter a worktree path without NUL bytes.",
    "Enter a commit message.",
    "Invalid branch name.",
    "Enable changes for this untrusted project first.",
  ]);
  assert.deepEqual([git(dir, "status", "--porcelain=v2"), git(dir, "stash", "list"), git(dir, "worktree", "list", "--porcelain")], before);
});

test("a worktree on a new branch lands at the suggested folder; a dirty one needs force; one changed since listing is not removed", async () => {
  const dir = makeRepo("wtrepo");
  const r = await withGit(dir, `async (g, project) => {
    const ctx = await g.openRepository(project, async () => null);
    const where = ctx.root.replace(/[^/]*$/, "") + "wtrepo-feature-x";
    const snap = await g.addWorktree(ctx, { path: where, branch: "feature/x", newBranch: true });
    return { where, listed: snap.worktrees.map((w) => [w.path, w.branch ?? null]) };
  }`);
  assert.equal(r.where, path.join(home, "w", "wtrepo-feature-x"));
  assert.deepEqual(r.listed, [[dir, "main"], [r.where, "feature/x"]]);
  assert.match(git(dir, "worktree", "list", "--porcelain"), /worktree .*wtrepo-feature-x\nHEAD [0-9a-f]{40}\nbranch refs\/heads\/feature\/x/);

  writeFileSync(path.join(r.where, "dirt.txt"), "d");
  const removal = await withGit(dir, `async (g, project) => {
    const ctx = await g.openRepository(project, async () => null);
    const listed = (await g.listWorktrees(ctx))[1];
    const out = [];
    out.push(await g.removeWorktree(ctx, listed.path, false, listed).then(() => "removed", (e) => e.message));
    out.push(await g.removeWorktree(ctx, listed.path, true, { ...listed, oid: "0".repeat(40) }).then(() => "removed", (e) => e.message));
    out.push(await g.removeWorktree(ctx, ctx.root, true, null).then(() => "removed", (e) => e.message));
    const done = await g.removeWorktree(ctx, listed.path, true, listed);
    out.push(done.worktrees.length);
    return out;
  }`);
  assert.deepEqual(removal, [
    "Worktree has changes. Enable force removal explicitly to discard them.",
    "The selected worktree changed. Refresh and confirm its current state before removing it.",
    "Cannot remove the open repository worktree.",
    1,
  ]);
  assert.doesNotMatch(git(dir, "worktree", "list", "--porcelain"), /feature-x/);
  assert.match(git(dir, "branch", "--list", "feature/x"), /feature\/x/);
});

// `location`: a saved host's id, or local; `login`: answers what opening asks first.
async function openGitPanel(dir, location = "local", login = async () => {}) {
  if (!(await js("return !!document.querySelector('.git-panel')"))) {
    await (await app.driver.wait(seen.elementLocated(By.css('[aria-label="Open Tools launcher"]')), 60000)).click();
    await (await app.driver.wait(seen.elementLocated(By.xpath("//button[contains(@class,'tool-tile')][.//span[normalize-space()='Git']]")), 30000)).click();
  }
  // The panel's code loads on first use: decide only once it has drawn either
  // its chooser or an open repository.
  await until(async () => js("return !!document.querySelector('.git-chooser, .git-header')"));
  const chooser = await js("return !!document.querySelector('.git-chooser')");
  if (!chooser) await clickText("Choose another repository");
  await app.driver.wait(seen.elementLocated(By.css(".git-chooser input")), 30000);
  await js(`const el = document.querySelector(".git-chooser form select");
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(el, arguments[0]);
    el.dispatchEvent(new Event("change", { bubbles: true }));`, location);
  await fill(".git-chooser input", dir);
  await clickText("Open repository");
  await login();
  await until(async () => ((await text(".git-header")) ?? "").includes(dir), { timeout: 60000 });
  await idle();
  // A folder opened directly is an untrusted preview: changes need the consent.
  await (await app.driver.findElement(By.css(".git-consent input"))).click();
}

test("in the panel: a refusing pre-commit hook shows Git's message and the refreshed status, and git log is unchanged", async () => {
  const dir = makeRepo("hook");
  const hook = path.join(dir, ".git", "hooks", "pre-commit");
  writeFileSync(hook, "#!/bin/sh\necho 'hook refuses this commit' >&2\nexit 1\n");
  chmodSync(hook, 0o755);
  writeFileSync(path.join(dir, "new.txt"), "n\n");
  const head = git(dir, "rev-parse", "HEAD");
  await openGitPanel(dir);
  await clickText("Stage", "//div[@data-path='new.txt']");
  await until(() => git(dir, "diff", "--cached", "--name-only") === "new.txt\n");
  await until(async () => ((await text(".git-group-staged h3")) ?? "") === "staged (1)");
  await fill(".git-commit textarea", "try it");
  await clickText("Commit staged changes");
  await until(async () => /^Git exited 1: hook refuses this commit$/.test((await text(".git-error")) ?? ""));
  await idle();
  assert.equal(git(dir, "rev-parse", "HEAD"), head);
  assert.equal(await text(".git-group-staged h3"), "staged (1)");
  // The refreshed status is not stale: changes stay possible.
  assert.equal(await js("return !!document.querySelector('.git-commit button:not(:disabled)')"), true);
});

test("in the panel: a cancelled write leaves every change disabled until Refresh", async () => {
  const dir = makeRepo("slow");
  const hook = path.join(dir, ".git", "hooks", "pre-commit");
  const go = path.join(home, "slow-go");
  writeFileSync(hook, `#!/bin/sh\nwhile [ ! -e '${go}' ]; do sleep 0.1; done\nexit 1\n`);
  chmodSync(hook, 0o755);
  writeFileSync(path.join(dir, "a.txt"), "changed\n");
  git(dir, "add", "a.txt");
  writeFileSync(path.join(dir, "b.txt"), "b\n");
  await openGitPanel(dir);
  await fill(".git-commit textarea", "waits");
  await clickText("Commit staged changes");
  await until(async () => ((await text(".git-busy")) ?? "").startsWith("Committing…"));
  await clickText("Cancel", "//p[contains(@class,'git-busy')]");
  writeFileSync(go, "");
  await until(async () => (await text(".git-notice")) === "Cancelled. Refresh to check the repository's current state.");
  await idle();
  const enabledChanges = () => js(`return [...document.querySelectorAll('.git-status-tab button')]
    .filter((b) => /^(Stage|Unstage|Switch|Remove|Add worktree|Commit staged changes)$/.test(b.textContent) && !b.disabled).length;`);
  assert.equal(await enabledChanges(), 0);
  assert.match(await js("return document.body.textContent"), /Repository state needs a refresh before further changes\./);
  await clickText("Refresh", "//header[contains(@class,'git-header')]");
  await idle();
  await until(async () => (await enabledChanges()) > 0);
  assert.equal(git(dir, "diff", "--cached", "--name-only"), "a.txt\n");
});

test("in the panel: a stash dropped from a shell after listing is not applied", async () => {
  const dir = makeRepo("stash");
  writeFileSync(path.join(dir, "a.txt"), "stashed\n");
  git(dir, "stash", "push", "-q", "-m", "first");
  await openGitPanel(dir);
  await clickText("stashes", "//div[contains(@class,'git-tabs')]");
  await until(async () => ((await text(".git-stashes-tab h3")) ?? "").startsWith("Stashes 1"));
  git(dir, "stash", "drop", "-q");
  await clickText("Apply", "//div[@data-ref='stash@{0}']");
  await answerDialog("Applying stash", ["Return"]);
  await until(async () => (await text(".git-error")) === "The selected stash changed. Refresh the stash list before retrying.");
  assert.equal(git(dir, "stash", "list"), "");
  assert.equal(git(dir, "status", "--porcelain"), "");
});

// A folder of the SSH test user's own with a repository in it.
function remoteRepo(name) {
  const remote = mkdtempSync(path.join(tmpdir(), `pelko-e2e-git-${name}-`));
  chmodSync(remote, 0o755);
  const dir = path.join(remote, "r");
  mkdirSync(dir);
  git(dir, "init", "-q", "-b", "main");
  return { remote, dir };
}
const remoteGit = (dir, command) => sh("su", [sshd.user, "-s", "/bin/sh", "-c", `cd '${dir}' && ${command}`]);

test("over SSH the layer runs git in the project folder on the host it was given, and a missing host is refused", async (t) => {
  if (sshd.error) return t.skip(sshd.error);
  const { remote, dir } = remoteRepo("key");
  try {
    writeFileSync(path.join(dir, "-rf *.txt"), "n\n");
    sh("chown", ["-R", `${sshd.user}:`, remote]);
    const host = { id: "fx", label: "fixture", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "key", key_path: sshd.plainKey };
    const r = await withGit(dir, `async (g, project, resolve) => {
      const missing = await g.openRepository(project, async () => null).then(() => "opened", (e) => e.message);
      const ctx = await g.openRepository(project, resolve);
      const s = await g.gitStatus(ctx);
      const snap = await g.stagePaths(ctx, s.entries);
      return { missing, root: ctx.root, staged: snap.status.entries.map((e) => e.index + e.path) };
    }`, { location: { kind: "ssh", hostId: "fx" } }, host);
    assert.deepEqual(r, { missing: "The project's saved SSH host is missing.", root: dir, staged: ["A-rf *.txt"] });
    assert.equal(remoteGit(dir, "git diff --cached --name-only"), "-rf *.txt\n");
  } finally {
    rmSync(remote, { recursive: true, force: true });
  }
});

test("over SSH on a password host the Git panel asks for the password, then stages there; the saved record alone cannot log in", async (t) => {
  if (sshd.error) return t.skip(sshd.error);
  const { remote, dir } = remoteRepo("pw");
  try {
    writeFileSync(path.join(dir, "p.txt"), "p\n");
    sh("chown", ["-R", `${sshd.user}:`, remote]);
    // The record as saved (no password) gets no login: Git through it fails.
    const stored = { id: "pw", label: "password host", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "password" };
    const refused = await withGit(dir, `async (g, project, resolve) =>
      g.openRepository(project, resolve).then(() => "opened", (e) => e.message)`, { location: { kind: "ssh", hostId: "pw" } }, stored);
    assert.match(refused, /authenticat|password|denied/i);

    // The panel resolves the host as every tool does: the user is asked.
    await openGitPanel(dir, "pw", async () => {
      const prompt = await app.driver.wait(seen.elementLocated(By.css(".modal input[type=password]")), 60000);
      await prompt.sendKeys(TEST_PASSWORD, Key.ENTER);
    });
    await clickText("Stage", "//div[@data-path='p.txt']");
    await until(() => remoteGit(dir, "git diff --cached --name-only") === "p.txt\n");
    await until(async () => ((await text(".git-group-staged h3")) ?? "") === "staged (1)");
    await idle();
  } finally {
    await js(`document.querySelector('[role="dialog"][aria-label="Git"] [aria-label="Close"]')?.click()`);
    rmSync(remote, { recursive: true, force: true });
  }
});

test("in the worktrees panel: a worktree on new branch feature/x lands at the suggested folder and is selected; a dirty one is removed only with force", async () => {
  const dir = repo("wtui");
  const where = path.join(home, "w", "wtui-feature-x");
  // The Git panel of the tests before closes first.
  await js(`document.querySelector('[role="dialog"][aria-label="Git"] [aria-label="Close"]')?.click()`);
  await until(() => js("return !document.querySelector('[role=\"dialog\"]')"));
  await (await app.driver.wait(seen.elementLocated(By.css('button[aria-label="Open projects"]')), 60000)).click();
  await (await app.driver.wait(seen.elementLocated(By.css('.project-row[data-project-id="wt"] button[aria-label="Open Wt"]')), 30000)).click();
  await until(() => js("return !document.querySelector('.projects-panel')"));
  await (await app.driver.wait(seen.elementLocated(By.css('[aria-label="Open Tools launcher"]')), 60000)).click();
  await (await app.driver.wait(seen.elementLocated(By.xpath("//button[contains(@class,'tool-tile')][.//span[normalize-space()='Git worktrees']]")), 30000)).click();
  await app.driver.wait(seen.elementLocated(By.css(".git-branch-name")), 30000);
  await idle();
  for (const [name, message] of [["a..b", "Enter a valid branch name (not a revision or an option)."], ["main", "That branch already exists. Choose Existing branch."]]) {
    await fill(".git-branch-name", name);
    await until(async () => (await text(".git-validation")) === message);
  }
  await fill(".git-branch-name", "feature/x");
  await until(async () => (await js("return document.querySelector('.git-worktree-path').value")) === where);
  await clickText("Create worktree", "//section[contains(@class,'git-create')]");
  await until(async () => (await text(".git-notice")) === "Create worktree completed.");
  assert.equal(await js("return document.querySelector('.git-worktree-row[aria-pressed=\"true\"]')?.dataset.path"), where);
  assert.match(git(dir, "worktree", "list", "--porcelain"), new RegExp(`worktree ${where}\nHEAD [0-9a-f]{40}\nbranch refs/heads/feature/x`));

  writeFileSync(path.join(where, "dirt.txt"), "d");
  await clickText("Refresh", "//header[contains(@class,'git-header')]");
  await until(() => js("return document.querySelector('.git-worktree-status')?.hasAttribute('data-dirty')"));
  await idle();
  assert.equal(await js("return [...document.querySelectorAll('.git-selected button')].find((b) => b.textContent === 'Remove worktree').disabled"), true);
  assert.match(await text(".git-selected"), /Dirty worktree: enable force removal to discard its changes\./);
  await (await app.driver.findElement(By.css(".git-selected input[type=checkbox]"))).click();
  await clickText("Remove worktree", "//section[contains(@class,'git-selected')]");
  await answerDialog("Remove worktree", ["Return"]);
  await until(async () => (await text(".git-notice")) === "Remove worktree completed.");
  assert.doesNotMatch(git(dir, "worktree", "list", "--porcelain"), /feature-x/);
});

// Project search and the secret scan in the real application: real ripgrep
// and GNU grep (over SSH, for a project whose PATH has no rg), a file name that
// is not UTF-8, and the secret scan over a real Git repository's staged,
// untracked and lockfile changes, with the secret text never on the page.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, until as seen } from "selenium-webdriver";
import { removeHome, startApp, startSshd, startWindowManager, until } from "./driver.mjs";

let app, wm, home, sshd, remote, norg;
const SECRET = "Xy7#kLm2pQ9z";
const LOCK_TOKEN = "Zk3pQ9vLm2Xr7TnB8wYc4HsJd6Ga1Ke5Fu0";

const git = (cwd, ...args) => execFileSync("git", ["-c", "user.name=t", "-c", "user.email=t@e", ...args], { cwd, encoding: "utf8" });

function tree(root) {
  mkdirSync(path.join(root, "src"), { recursive: true });
  writeFileSync(path.join(root, "src", "words.txt"), "idle\nthe id here\nidentity\n");
  writeFileSync(path.join(root, "src", "many.txt"), Array.from({ length: 101 }, (_, i) => `row ${i} needle`).join("\n") + "\n");
  writeFileSync(path.join(root, "wide.txt"), "ü€id and more\n");
}

before(async () => {
  wm = await startWindowManager();
  home = mkdtempSync(path.join(tmpdir(), "pelko-e2e-search-"));
  const local = path.join(home, "w", "local");
  tree(local);
  const repo = path.join(home, "w", "repo");
  mkdirSync(repo, { recursive: true });
  git(repo, "init", "-q", "-b", "main");
  writeFileSync(path.join(repo, "README.md"), "hello\n");
  git(repo, "add", ".");
  git(repo, "commit", "-qm", "init");
  writeFileSync(path.join(repo, "config.py"), `password = "${SECRET}"\n`);
  git(repo, "add", "config.py");
  writeFileSync(path.join(repo, "key.pem"), "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n");
  writeFileSync(path.join(repo, "package-lock.json"), `{"resolved": "${LOCK_TOKEN}"}\n`);

  sshd = await startSshd();
  const projects = [
    { id: "loc", name: "Local", location: { kind: "local" }, root: local, trust: "trusted" },
    { id: "repo", name: "Repo", location: { kind: "local" }, root: repo, trust: "trusted" },
  ];
  const hosts = [];
  if (!sshd.error) {
    // The same files, readable by the account whose PATH has no rg.
    remote = mkdtempSync(path.join(tmpdir(), "pelko-e2e-search-remote-"));
    tree(remote);
    // The project's environment gives its commands a PATH without rg.
    norg = mkdtempSync(path.join(tmpdir(), "pelko-e2e-search-path-"));
    chmodSync(norg, 0o755);
    for (const name of readdirSync("/usr/bin")) if (name !== "rg") symlinkSync(path.join("/usr/bin", name), path.join(norg, name));
    execFileSync("chmod", ["-R", "a+rX", remote]);
    chmodSync(remote, 0o755);
    hosts.push({ id: "bare", label: "bare", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "key", key_path: sshd.plainKey });
    projects.push({ id: "far", name: "Far", location: { kind: "ssh", hostId: "bare" }, root: remote, trust: "trusted", env: { PATH: norg } });
  }
  const config = path.join(home, ".config", "pelko");
  mkdirSync(config, { recursive: true, mode: 0o700 });
  writeFileSync(path.join(config, "projects.json"), JSON.stringify(projects));
  writeFileSync(path.join(config, "hosts.json"), JSON.stringify(hosts), { mode: 0o600 });
  app = await startApp({ home, env: { GIT_CONFIG_NOSYSTEM: "1" } });
});

after(async () => {
  await app?.stop();
  await sshd?.stop?.();
  wm?.stop();
  if (home) await removeHome(home);
  for (const dir of [remote, norg]) if (dir) rmSync(dir, { recursive: true, force: true });
});

const js = (script, ...args) => app.driver.executeScript(script, ...args);
const text = (css) => js("return document.querySelector(arguments[0])?.textContent ?? null;", css);
const texts = (css) => js("return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent);", css);
const fill = (css, value) => js(`
  const el = document.querySelector(arguments[0]);
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, arguments[1]);
  el.dispatchEvent(new Event("input", { bubbles: true }));`, css, value);
const tick = (label) => js(`[...document.querySelectorAll('[role="dialog"] label')].find((l) => l.textContent.trim() === arguments[0]).querySelector("input").click()`, label);
const SEARCH = '[role="dialog"][aria-label="Search project"]';
const status = () => text(`${SEARCH} [role="status"]`);

async function openProject(id, name) {
  await js(`document.querySelector('[role="dialog"] [aria-label="Close"]')?.click()`);
  await until(() => js("return !document.querySelector('[role=\"dialog\"]')"));
  await (await app.driver.wait(seen.elementLocated(By.css('button[aria-label="Open projects"]')), 60000)).click();
  await (await app.driver.wait(seen.elementLocated(By.css(`.project-row[data-project-id="${id}"] button[aria-label="Open ${name}"]`)), 30000)).click();
  await until(() => js("return !document.querySelector('.projects-panel')"));
}

async function openTool(label) {
  await js(`document.querySelector('[role="dialog"] [aria-label="Close"]')?.click(); document.querySelector('[aria-label="Close editor"]')?.click()`);
  await until(() => js("return !document.querySelector('[role=\"dialog\"]')")).catch(async (e) => {
    console.log("open dialogs:", await js("return [...document.querySelectorAll('[role=dialog]')].map((d) => d.getAttribute('aria-label') + ' ' + d.className)"));
    throw e;
  });
  await (await app.driver.wait(seen.elementLocated(By.css('[aria-label="Open Tools launcher"]')), 60000)).click();
  await (await app.driver.wait(seen.elementLocated(By.xpath(`//button[contains(@class,'tool-tile')][.//span[normalize-space()=${JSON.stringify(label)}]]`)), 30000)).click();
}

async function search(query) {
  await fill(`${SEARCH} input[aria-label="Search for"]`, query);
  // The last query's answer stays until this one's debounce has started.
  await until(async () => /^Searching/.test((await status()) ?? ""));
  await until(async () => /matching lines in|No matches|Search exited|non-UTF-8|could not launch/.test((await js(`return document.querySelector(arguments[0])?.textContent ?? ""`, SEARCH)) ?? ""), { timeout: 60000 });
}

test("ripgrep: whole words, the per-file cap, a match after multi-byte text, and a hit opening the editor at its line", async () => {
  await openProject("loc", "Local");
  await openTool("Project search");
  await until(() => js("return !!document.querySelector(arguments[0])", SEARCH));
  assert.equal(await status(), "Enter a query to search this project.");
  await tick("Whole word");
  await search("id");
  assert.equal(await status(), "2 matching lines in 2 files");
  assert.deepEqual(await texts(`${SEARCH} .project-search-hit mark`), ["id", "id"]);
  assert.deepEqual((await texts(`${SEARCH} .project-search-file h4`)).sort(), ["src/words.txt (1)", "wide.txt (1)"]);
  assert.ok((await texts(`${SEARCH} .project-search-preview`)).includes("ü€id and more"));

  await tick("Whole word");
  await search("needle");
  assert.equal(await status(), "100 matching lines in 1 files");
  assert.match(await text(`${SEARCH} .project-search-notice`), /^Results truncated\. Showing up to 2,?000 matching lines and 100 per file/);

  await search("identity");
  await (await app.driver.findElement(By.css(`${SEARCH} .project-search-hit`))).click();
  await until(() => js("return !document.querySelector(arguments[0])", SEARCH));
  await until(async () => (await js(`return document.querySelector(".cm-activeLine")?.textContent ?? null`)) === "identity", { timeout: 60000 });
});

test("a regular expression that backtracks without end is given up on by its highlighter while the page keeps answering", async () => {
  // ripgrep finds "ab" at once; JavaScript's engine backtracks on the run of
  // a's before it without end. The hit is listed either way, marked from
  // ripgrep's column once the highlighter is ended.
  const slow = path.join(home, "w", "local", "slow.txt");
  writeFileSync(slow, `${"a".repeat(40)}! ab\n`);
  try {
    await openTool("Project search");
    await until(() => js("return !!document.querySelector(arguments[0])", SEARCH));
    await tick("Regular expression");
    await search("a+b");
    assert.equal(await status(), "1 matching lines in 1 files");
    await until(async () => (await texts(`${SEARCH} .project-search-hit mark`)).join() === "ab");
    await search("(a+)+b");
    assert.equal(await status(), "1 matching lines in 1 files");
    const frame = () => app.driver.executeAsyncScript("const done = arguments[arguments.length - 1]; requestAnimationFrame(() => done(true));");
    for (let i = 0; i < 5; i++) assert.equal(await frame(), true);
    await until(async () => (await texts(`${SEARCH} .project-search-hit mark`)).join() === "a");
    assert.equal(await text(`${SEARCH} .project-search-preview`), `${"a".repeat(40)}! ab`);
    await tick("Regular expression");
    await search("identity");
    assert.equal(await status(), "1 matching lines in 1 files");
  } finally {
    rmSync(slow);
  }
});

// (A query with a line feed cannot be typed into the one-line field; the
// refusal before any run is the unit tests'.)
test("a matching file whose name is not UTF-8 fails the search with the non-UTF-8 text", async () => {
  const bad = Buffer.concat([Buffer.from(path.join(home, "w", "local", "bad")), Buffer.from([0xff]), Buffer.from(".txt")]);
  writeFileSync(bad, "zebra\n");
  try {
    await openTool("Project search");
    await until(() => js("return !!document.querySelector(arguments[0])", SEARCH));
    await search("zebra");
    assert.match(await text(`${SEARCH} [role="alert"]`), /^Search returned a non-UTF-8 filename; the editor's string path API cannot open it safely\./);
  } finally {
    rmSync(bad);
  }
});

test("over SSH with no rg on the project's PATH: grep answers the same hits with its notice", async (t) => {
  if (sshd.error) return t.skip(sshd.error);
  await openProject("far", "Far");
  // The project's terminal is the first to meet the fixture: its key is trusted there.
  const hostKey = await app.driver.wait(seen.elementLocated(By.css(".hostkey-modal")), 60000);
  assert.equal(await hostKey.findElement(By.css(".hostkey-fingerprint")).getText(), sshd.fingerprint);
  await hostKey.findElement(By.css(".modal-actions button:last-child")).click();
  await until(() => js("return !document.querySelector('.hostkey-modal')"));
  await openTool("Project search");
  await until(() => js("return !!document.querySelector(arguments[0])", SEARCH));
  await tick("Whole word");
  await search("id");
  assert.equal(await status(), "2 matching lines in 2 files");
  assert.deepEqual((await texts(`${SEARCH} .project-search-file h4`)).sort(), ["src/words.txt (1)", "wide.txt (1)"]);
  assert.match(await text(SEARCH), /ripgrep is unavailable; using grep\. Hidden and ignored files are included, except \.git\./);
  assert.deepEqual(await texts(`${SEARCH} .project-search-hit mark`), ["id", "id"]);
});

test("secret scan: a staged password and an untracked private key are found, the lockfile is excluded until asked, and no secret text reaches the page", async () => {
  await openProject("repo", "Repo");
  await openTool("Secret scan");
  const scan = '[role="dialog"][aria-label="Secret scan"]';
  await until(() => js("return !!document.querySelector(arguments[0])", scan));
  await (await app.driver.findElement(By.xpath('//button[normalize-space()="Scan changes"]'))).click();
  await until(async () => /finding\(s\) to review/.test((await text(`${scan} [role="status"]`)) ?? ""), { timeout: 60000 });
  assert.equal(await text(`${scan} [role="status"]`), "2 finding(s) to review · 2 diff(s) scanned · 1 file(s) excluded · 0 ignored for this scan.");
  assert.deepEqual(await texts(`${scan} .secret-finding > div:nth-child(2)`), [
    "Credential assignment · generic-assignment · [REDACTED]",
    "Private key · private-key · [REDACTED]",
  ]);
  assert.deepEqual(await texts(`${scan} .secret-finding code`), ["config.py:1", "key.pem:1"]);
  const page = await js("return document.documentElement.outerHTML");
  assert.equal(page.includes(SECRET), false);

  await tick("Include test fixtures, test files and lockfiles");
  await (await app.driver.findElement(By.xpath('//button[normalize-space()="Scan changes"]'))).click();
  await until(async () => /^3 finding\(s\) to review/.test((await text(`${scan} [role="status"]`)) ?? ""), { timeout: 60000 });
  assert.ok((await texts(`${scan} .secret-finding code`)).includes("package-lock.json:1"));
  assert.equal((await js("return document.documentElement.outerHTML")).includes(LOCK_TOKEN), false);
  // Advisory only: nothing was staged or committed.
  assert.equal(git(path.join(home, "w", "repo"), "status", "--porcelain"), "A  config.py\n?? key.pem\n?? package-lock.json\n");

  // A 600 KiB diff is named and not scanned; the 1,001st finding is dropped with one notice.
  const repo = path.join(home, "w", "repo");
  writeFileSync(path.join(repo, "big.txt"), "x".repeat(600 * 1024) + "\n");
  writeFileSync(path.join(repo, "many.env"), Array.from({ length: 1_001 }, (_, i) => `password = "Q${i}w#kLm2pQ9z"`).join("\n") + "\n");
  await (await app.driver.findElement(By.xpath('//button[normalize-space()="Scan again"]'))).click();
  await until(async () => /^1000 finding\(s\) to review/.test((await text(`${scan} [role="status"]`)) ?? ""), { timeout: 60000 });
  const incomplete = await texts(`${scan} .secret-scan-incomplete li`);
  assert.ok(incomplete.includes("untracked: big.txt — diff size limit reached."), incomplete.join(" | "));
  assert.equal(incomplete.filter((t) => t === "Finding limit reached; showing the first 1000 findings.").length, 1);
});

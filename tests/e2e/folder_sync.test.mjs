// Folder sync in the real application against the SSH test server, with a
// local and a "remote" temporary tree (the server runs on this machine, as
// its test user): a newer remote file stays a conflict and keeps its time, a
// file changed after the preview is not written over, declining the delete
// question changes nothing, and a watch pushes a local edit and stops when
// the host's copy was changed by someone else.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { chownSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, symlinkSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, Key } from "selenium-webdriver";
import { answerDialog, removeHome, sh, startApp, startSshd, startWindowManager, until } from "./driver.mjs";

let app, sshd, wm, home;
const trees = [];
before(async () => {
  sshd = await startSshd();
  if (sshd.error) return;
  wm = await startWindowManager();
  home = mkdtempSync(path.join(tmpdir(), "pelko-e2e-sync-"));
  mkdirSync(path.join(home, ".config", "pelko"), { recursive: true });
  const host = { id: "fixture", label: "fixture", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "key", key_path: sshd.plainKey };
  writeFileSync(path.join(home, ".config", "pelko", "hosts.json"), JSON.stringify([host]));
  app = await startApp({ home });
});
after(async () => {
  await app?.stop();
  wm?.stop();
  await sshd?.stop?.();
  for (const dir of trees) rmSync(dir, { recursive: true, force: true });
  if (home) await removeHome(home);
});

const T0 = Math.floor(Date.now() / 1000) - 3600;
const uid = () => Number(sh("id", ["-u", sshd.user]).trim());
const gid = () => Number(sh("id", ["-g", sshd.user]).trim());

// A temporary tree; the remote one belongs to the server's test user.
function tree(files, { remote = false } = {}) {
  const root = mkdtempSync(path.join(tmpdir(), remote ? "pelko-sync-remote-" : "pelko-sync-local-"));
  trees.push(root);
  for (const [name, text, seconds] of files) put(root, name, text, seconds, remote);
  if (remote) chownSync(root, uid(), gid());
  return root;
}
function put(root, name, text, seconds, remote = root.includes("pelko-sync-remote-")) {
  const file = path.join(root, name);
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, text);
  utimesSync(file, seconds, seconds);
  if (remote) chownSync(file, uid(), gid());
}
const mtime = (file) => Math.floor(statSync(file).mtimeMs / 1000);
// Every file's path, content hash and whole-second time.
function listing(root, rel = "") {
  return readdirSync(path.join(root, rel), { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1)).flatMap((e) => {
    const p = rel ? `${rel}/${e.name}` : e.name;
    if (e.isDirectory()) return listing(root, p);
    const full = path.join(root, p);
    return [`${p} ${createHash("sha256").update(readFileSync(full)).digest("hex")} ${mtime(full)}`];
  });
}

const panel = "//div[@aria-label='SFTP folder sync']";
const button = (name) => app.driver.findElement(By.xpath(`${panel}//button[normalize-space()='${name}']`));
const field = (label) => app.driver.findElement(By.xpath(`${panel}//label[normalize-space(text())='${label}']/*[self::input or self::textarea]`));
const text = (css) => app.driver.executeScript("return document.querySelector(arguments[0])?.textContent ?? null;", css);
const status = () => text(".sync-status");
const rowText = (file) =>
  app.driver.executeScript(
    "return [...document.querySelectorAll('.sync-table tbody tr')].map((r) => [...r.cells].map((c) => c.textContent)).find((c) => c[0] === arguments[0]) ?? null;",
    file,
  );
async function waitStatus(want, timeout = 60000) {
  try {
    await until(async () => (await status()) === want, { timeout, interval: 100 });
  } catch {
    throw new Error(`status "${await status()}" (error "${await text(".sync-error")}"), not "${want}"`);
  }
}
async function type(label, value) {
  const el = await field(label);
  // Two calls: keys sent after a chord in the same call are lost here.
  await el.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
  await el.sendKeys(value);
}

let connected = false;
// Opens the panel on the saved host and connects (trusting the fixture's key once).
async function openPanel() {
  await app.driver.executeScript("window.pelkoWorkspace.openFolderSync('fixture');");
  await until(() => app.driver.findElements(By.xpath(panel)).then((f) => f.length === 1));
  await (await button("Connect")).click();
  if (!connected) {
    const accept = await until(() => app.driver.findElements(By.css(".hostkey-modal .modal-actions button:last-child")).then((f) => f[0]), { timeout: 60000 });
    await accept.click();
    connected = true;
  }
  await waitStatus("Choose folders, then preview the sync.");
}
async function closePanel() {
  await (await app.driver.findElement(By.xpath(`${panel}//button[@aria-label='Close']`))).click();
  await until(() => app.driver.findElements(By.xpath(panel)).then((f) => f.length === 0));
}
async function preview(local, remote, { deletes = false } = {}) {
  await type("Local folder", local);
  await type("Remote folder", remote);
  if (deletes) await (await app.driver.findElement(By.xpath(`${panel}//input[@type='checkbox']`))).click();
  await (await button("Preview sync")).click();
  await waitStatus("Preview ready. Review the file list before applying.");
}

test("a newer remote file stays a conflict with its time; a file changed after the preview is not written over", async (t) => {
  if (sshd.error) return t.skip(`the SSH test server cannot run here: ${sshd.error}`);
  const local = tree([["new.txt", "fresh", T0], ["same.txt", "local copy", T0], ["later.txt", "local v2", T0 + 50], ["deep/n.txt", "x", T0]]);
  const remote = tree([["same.txt", "remote copy!", T0 + 1], ["later.txt", "remote v1", T0]], { remote: true });
  await openPanel();
  await preview(local, remote);
  assert.deepEqual(await rowText("same.txt"), ["same.txt", "conflict", "conflict", "Destination is newer; review both copies"]);
  assert.deepEqual(await rowText("later.txt"), ["later.txt", "upload", "pending", "Size changed"]);
  // Someone edits the host's copy between preview and apply.
  put(remote, "later.txt", "edited on the host", T0 + 10);
  await (await button("Apply sync")).click();
  await waitStatus("Sync finished. Conflicts and failures were left for review.");
  assert.deepEqual(await rowText("new.txt"), ["new.txt", "upload", "done", "New file"]);
  assert.deepEqual(await rowText("deep/n.txt"), ["deep/n.txt", "upload", "done", "New file"]);
  assert.deepEqual(await rowText("later.txt"), ["later.txt", "upload", "conflict", "File changed since preview"]);
  assert.equal(readFileSync(path.join(remote, "same.txt"), "utf8"), "remote copy!");
  assert.equal(mtime(path.join(remote, "same.txt")), T0 + 1);
  assert.equal(readFileSync(path.join(remote, "later.txt"), "utf8"), "edited on the host");
  assert.equal(readFileSync(path.join(remote, "deep/n.txt"), "utf8"), "x");
  assert.equal(mtime(path.join(remote, "new.txt")), T0);
  assert.match(await text(".sync-rows-summary"), /^2 completed · 0 remaining · 1 skipped · 2 conflicts · 0 failed/);
  assert.equal(await (await button("Apply sync")).isEnabled(), false);
  await closePanel();
});

test("declining the delete question leaves both trees as they were; a root swapped for a link after the preview is refused", async (t) => {
  if (sshd.error) return t.skip(`the SSH test server cannot run here: ${sshd.error}`);
  const local = tree([["keep.txt", "k", T0]]);
  const remote = tree([["keep.txt", "k", T0], ["x.txt", "1", T0], ["y.txt", "2", T0], ["sub/z.txt", "3", T0]], { remote: true });
  const before = [listing(local), listing(remote)];
  await openPanel();
  await preview(local, remote, { deletes: true });
  assert.equal(await text(".sync-plan-summary"), "0 uploads · 0 downloads · 3 deletes · 0 conflicts · 0 bytes planned");
  await (await button("Apply sync")).click();
  await answerDialog("Apply sync with deletes", ["Escape"], { timeout: 30000 });
  await waitStatus("Preview ready; no changes applied.");
  assert.deepEqual([listing(local), listing(remote)], before);

  // The local root is swapped for a link to another folder after the preview.
  await (await app.driver.findElement(By.xpath(`${panel}//input[@type='checkbox']`))).click();
  put(local, "n.txt", "new here", T0);
  await (await button("Preview sync")).click();
  await waitStatus("Preview ready. Review the file list before applying.");
  const elsewhere = tree([["n.txt", "from the link's target", T0]]);
  rmSync(local, { recursive: true });
  symlinkSync(elsewhere, local);
  await (await button("Apply sync")).click();
  await waitStatus("Sync finished. Conflicts and failures were left for review.");
  assert.deepEqual(await rowText("n.txt"), ["n.txt", "upload", "failed", "Sync path must be a directory, without symlinks"]);
  assert.deepEqual(listing(remote), before[1]);
  await closePanel();
});

test("a watch pushes a local edit, and stops when the host's copy changed before the next one", async (t) => {
  if (sshd.error) return t.skip(`the SSH test server cannot run here: ${sshd.error}`);
  const local = tree([["w.txt", "one", T0]]);
  const remote = tree([], { remote: true });
  await openPanel();
  await preview(local, remote);
  await (await button("Apply and watch")).click();
  await waitStatus("Watching local changes every 2 seconds. Deletes are off.");
  assert.equal(readFileSync(path.join(remote, "w.txt"), "utf8"), "one");

  put(local, "w.txt", "two, edited", T0 + 100);
  await until(() => readFileSync(path.join(remote, "w.txt"), "utf8") === "two, edited", { timeout: 30000, interval: 100 });
  await waitStatus("Watching local changes every 2 seconds. Showing the latest changed files.");
  assert.equal(mtime(path.join(remote, "w.txt")), T0 + 100);

  // Someone else edits the host's copy (with an older time, so only the
  // watch's own record can tell), then the file changes here again.
  put(remote, "w.txt", "theirs", T0 + 50);
  put(local, "w.txt", "three, edited again", T0 + 200);
  await waitStatus("Stopped with an error");
  assert.equal(await text(".sync-error"), "Watch stopped: failed or conflicting files need review. Resolve them, then preview again.");
  assert.deepEqual(await rowText("w.txt"), ["w.txt", "conflict", "conflict", "Remote changed since watch started or last upload; review both copies"]);
  assert.equal(readFileSync(path.join(remote, "w.txt"), "utf8"), "theirs");
  await closePanel();
});

test("overlapping roots on the same machine write over nothing", async (t) => {
  if (sshd.error) return t.skip(`the SSH test server cannot run here: ${sshd.error}`);
  const shared = tree([["a.txt", "A", T0], ["sub/b.txt", "B", T0]], { remote: true });
  const original = listing(shared);
  await openPanel();
  await preview(shared, shared);
  assert.equal(await text(".sync-plan-summary"), "0 uploads · 0 downloads · 0 deletes · 0 conflicts · 0 bytes planned");
  await (await button("Apply sync")).click();
  await waitStatus("Sync finished. Conflicts and failures were left for review.");
  assert.deepEqual(listing(shared), original);

  // The remote root inside the local one: copies land below it, and no file
  // that was there changes.
  await preview(shared, path.join(shared, "sub"));
  assert.deepEqual(await rowText("b.txt"), ["b.txt", "skip", "skipped", "Only on destination; deletes disabled"]);
  await (await button("Apply sync")).click();
  await waitStatus("Sync finished. Conflicts and failures were left for review.");
  assert.deepEqual(listing(shared).filter((line) => original.some((o) => o.split(" ")[0] === line.split(" ")[0])), original);
  await closePanel();
});

test("a stop with files on their way leaves each file whole or untouched and no temporary file; refused files are reported and the rest applied", async (t) => {
  if (sshd.error) return t.skip(`the SSH test server cannot run here: ${sshd.error}`);
  // 1,200 changed files in six folders; the host refuses writes in two of
  // them, so every third file fails there.
  const files = Array.from({ length: 1200 }, (_, i) => `d${i % 6}/f${i}.txt`);
  const old = (name) => `old ${name} `.repeat(20);
  const fresh = (name, i) => `new ${name} `.repeat(i % 50 === 0 ? 30000 : 25);
  const local = tree(files.map((name, i) => [name, fresh(name, i), T0 + 60]));
  const remote = tree(files.map((name) => [name, old(name), T0]), { remote: true });
  for (let d = 0; d < 6; d++) chownSync(path.join(remote, `d${d}`), uid(), gid());
  const refused = (name) => name.startsWith("d0/") || name.startsWith("d3/");
  for (const d of ["d0", "d3"]) sh("chmod", ["0555", path.join(remote, d)]);
  await openPanel();
  await preview(local, remote);
  assert.match(await text(".sync-plan-summary"), /^1200 uploads · /);
  // Stop as soon as the first files are answered, with the next ones on their way.
  await app.driver.executeAsyncScript(
    `const finish = arguments[0];
     const press = (label) => [...document.querySelectorAll('.sync-dialog button')].find((b) => b.textContent === label).click();
     press('Apply sync');
     const check = () => {
       const m = /^(\\d+) completed/.exec(document.querySelector('.sync-rows-summary')?.textContent ?? '');
       if (m && Number(m[1]) > 0) { press('Stop'); return finish(); }
       requestAnimationFrame(check);
     };
     check();`,
  );
  await waitStatus("Stopped. Any in-flight file finished before stopping.");
  const summary = await text(".sync-rows-summary");
  const [, completed, remaining, , , failed, cancelled] = /^(\d+) completed · (\d+) remaining · (\d+) skipped · (\d+) conflicts · (\d+) failed · (\d+) cancelled/.exec(summary).map(Number);
  assert.equal(remaining, 0, summary);
  assert.ok(cancelled > 0, summary);
  assert.ok(failed > 0, summary);
  assert.equal(completed + failed + cancelled, files.length, summary);
  let written = 0;
  files.forEach((name, i) => {
    const now = readFileSync(path.join(remote, name), "utf8");
    if (now === fresh(name, i)) {
      written++;
      assert.ok(!refused(name), name);
      assert.equal(mtime(path.join(remote, name)), T0 + 60, name);
    } else {
      assert.equal(now, old(name), `${name} is neither whole nor untouched`);
      assert.equal(mtime(path.join(remote, name)), T0, name);
    }
  });
  assert.equal(written, completed, summary);
  for (let d = 0; d < 6; d++) assert.deepEqual(readdirSync(path.join(remote, `d${d}`)).filter((n) => n.startsWith(".pelko")), []);
  for (const d of ["d0", "d3"]) sh("chmod", ["0755", path.join(remote, d)]);
  await closePanel();
});

// The file manager tab in the real application against the SSH test server
// (which runs on this machine as its test user, so the "remote" folder is a
// temporary one here): a remote folder of nested files dragged onto the
// local pane arrives whole, a cancelled upload leaves nothing on the server,
// a permissions change reaches the server, and a rename to a path or a
// folder gone from the server changes nothing.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { chmodSync, chownSync, closeSync, statSync, mkdirSync, mkdtempSync, openSync, readdirSync, rmSync, writeFileSync, ftruncateSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, Key } from "selenium-webdriver";
import { answerDialog, removeHome, sh, startApp, startSshd, startWindowManager, until } from "./driver.mjs";

let app, sshd, wm, home, remote;
before(async () => {
  sshd = await startSshd();
  if (sshd.error) return;
  wm = await startWindowManager();
  home = mkdtempSync(path.join(tmpdir(), "pelko-e2e-files-"));
  mkdirSync(path.join(home, ".config", "pelko"), { recursive: true });
  const host = { id: "fx", label: "fixture", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "key", key_path: sshd.plainKey };
  writeFileSync(path.join(home, ".config", "pelko", "hosts.json"), JSON.stringify([host]));
  // The server's user owns the remote folder and everything in it.
  remote = mkdtempSync(path.join(tmpdir(), "pelko-e2e-files-remote-"));
  const [uid, gid] = ["-u", "-g"].map((f) => Number(sh("id", [f, sshd.user]).trim()));
  for (const [rel, bytes] of [["tree/a.txt", Buffer.from("alpha\n")], ["tree/sub/b.txt", Buffer.from("")], ["tree/sub/deep/c.bin", randomBytes(300_000)]]) {
    mkdirSync(path.dirname(path.join(remote, rel)), { recursive: true });
    writeFileSync(path.join(remote, rel), bytes);
  }
  sh("chown", ["-R", `${uid}:${gid}`, remote]);
  chownSync(remote, uid, gid);
  app = await startApp({ home });
});
after(async () => {
  await app?.stop();
  wm?.stop();
  await sshd?.stop?.();
  if (remote) rmSync(remote, { recursive: true, force: true });
  if (home) await removeHome(home);
});

const js = (script, ...args) => app.driver.executeScript(script, ...args);
const pane = (side) => `.files-pane[data-side='${side}']`;
const text = (css) => js("return document.querySelector(arguments[0])?.textContent ?? null;", css);
const status = () => text(".files-bar");
const row = (side, name) => app.driver.findElement(By.css(`${pane(side)} .files-row[data-name='${name}'] .files-name`));
const hasRow = (side, name) => js("return !!document.querySelector(arguments[0]);", `${pane(side)} .files-row[data-name='${name}']`);
// Every path under a folder, sorted.
const tree = (root) => readdirSync(root, { recursive: true }).map(String).sort();
// What the tests put in the local home (the application keeps its own files there too).
const localTree = () => [readdirSync(home).filter((n) => !n.startsWith(".")).sort(), tree(path.join(home, "tree"))];
async function waitStatus(pattern, timeout = 60000) {
  try {
    await until(async () => pattern.test((await status()) ?? ""), { timeout, interval: 100 });
  } catch {
    throw new Error(`status "${await status()}", not ${pattern}`);
  }
}

test("the host row's SFTP action opens the tab; a remote folder of nested files dragged onto the local pane arrives whole; permissions reach the server", async (t) => {
  if (sshd.error) return t.skip(`the SSH test server cannot run here: ${sshd.error}`);
  const sftp = await until(() => app.driver.findElements(By.css(".host-row[data-host-id='fx'] button[title='SFTP']")).then((f) => f[0]));
  await sftp.click();
  const accept = await until(() => app.driver.findElements(By.css(".hostkey-modal .modal-actions button:last-child")).then((f) => f[0]), { timeout: 60000 });
  await accept.click();
  await until(async () => (await text(".files-header h2")) === "Files — fixture" && (await text(`${pane("remote")} .files-path`)) !== "", { timeout: 60000 });
  assert.equal(await text(`${pane("local")} .files-path`), home);
  await (await app.driver.findElement(By.css(".files-close"))).click();
  await until(async () => (await js("return document.querySelectorAll('.files-manager').length;")) === 0);

  await js("window.pelkoWorkspace.openFiles('fx', arguments[0]);", remote);
  await until(() => hasRow("remote", "tree"), { timeout: 60000 });
  // The drag as the page receives it: the row's dragstart, then the pane's dragover and drop.
  await js(`
    const [row, target] = [document.querySelector(arguments[0]), document.querySelector(arguments[1])];
    const dataTransfer = new DataTransfer();
    const fire = (el, type) => el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer }));
    fire(row, "dragstart"); fire(target, "dragover"); fire(target, "drop"); fire(row, "dragend");`,
    `${pane("remote")} .files-row[data-name='tree']`, pane("local"));
  await waitStatus(/^↓ Downloaded tree\/ — 3 files in \d+\.\ds$/);
  sh("diff", ["-r", path.join(remote, "tree"), path.join(home, "tree")]);
  await until(() => hasRow("local", "tree"));

  // The permissions dialog changes the remote folder's mode on the server.
  chmodSync(path.join(remote, "tree"), 0o755);
  await (await app.driver.findElement(By.css(`${pane("remote")} button[aria-label='Permissions of tree']`))).click();
  for (const bit of ["Other read", "Other execute"]) await (await app.driver.findElement(By.css(`input[aria-label='${bit}']`))).click();
  await (await app.driver.findElement(By.xpath("//*[@role='dialog']//button[normalize-space()='Apply']"))).click();
  await until(() => (statSync(path.join(remote, "tree")).mode & 0o777) === 0o750, { timeout: 30000 });
});

test("a large upload cancelled while it runs leaves no file on the server", async (t) => {
  if (sshd.error) return t.skip(`the SSH test server cannot run here: ${sshd.error}`);
  // Sparse: no disk spent here, and far more than the copy can move before Cancel.
  const fd = openSync(path.join(home, "big.bin"), "w");
  ftruncateSync(fd, 8 * 1024 ** 3);
  closeSync(fd);
  const before = tree(remote);
  await (await app.driver.findElement(By.xpath(`//section[@data-side='local']//button[normalize-space()='Refresh']`))).click();
  await until(() => hasRow("local", "big.bin"));
  await app.driver.actions().doubleClick(await row("local", "big.bin")).perform();
  await waitStatus(/^big\.bin — \d+%↑ /);
  await (await app.driver.findElement(By.xpath("//footer[@class='files-bar']//button[normalize-space()='Cancel']"))).click();
  await waitStatus(/^Upload of big\.bin cancelled\.$/);
  await until(() => JSON.stringify(tree(remote)) === JSON.stringify(before), { timeout: 30000 }).catch(() => {});
  assert.deepEqual(tree(remote), before);
});

test("a rename to a path and a folder gone from the server change nothing on either side", async (t) => {
  if (sshd.error) return t.skip(`the SSH test server cannot run here: ${sshd.error}`);
  const before = [tree(remote), localTree()];
  for (const side of ["local", "remote"]) {
    await (await app.driver.findElement(By.css(`${pane(side)} button[aria-label='Rename tree']`))).click();
    const field = await app.driver.findElement(By.css(`${pane(side)} input[aria-label='New name for tree']`));
    // Two calls: keys sent after a chord in the same call are lost here.
    await field.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
    await field.sendKeys("a/b", Key.ENTER);
    await answerDialog("Rename failed", ["Return"], { timeout: 30000 });
  }
  assert.deepEqual([tree(remote), localTree()], before);

  // The remote folder is removed on the server while the tab shows it.
  await app.driver.actions().doubleClick(await row("remote", "tree")).perform();
  await until(async () => (await text(`${pane("remote")} .files-path`)) === path.join(remote, "tree") && (await hasRow("remote", "sub")), { timeout: 30000 });
  rmSync(path.join(remote, "tree"), { recursive: true });
  const gone = tree(remote);
  await (await app.driver.findElement(By.xpath(`//section[@data-side='remote']//button[normalize-space()='Refresh']`))).click();
  await until(async () => ((await text(`${pane("remote")} [role=alert]`)) ?? "") !== "", { timeout: 30000 });
  assert.equal(await text(`${pane("remote")} .files-path`), path.join(remote, "tree"));
  assert.equal(await hasRow("remote", "sub"), true);
  // A download from the vanished folder fails with its title and writes nothing here.
  await app.driver.actions().doubleClick(await row("remote", "a.txt")).perform();
  await answerDialog("Download failed", ["Return"], { timeout: 30000 });
  assert.deepEqual([tree(remote), localTree()], [gone, before[1]]);
});

// The quick editor in the real application against the SSH test server (it
// runs on this machine as its test user, so its files are read here): an
// edit is saved and is what the server holds; a 2,000,000-byte file opens
// read-only and is left as it was; a save after someone else changed the
// file writes nothing until the user overwrites.
import assert from "node:assert/strict";
import { chownSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, Key } from "selenium-webdriver";
import { removeHome, sh, startApp, startSshd, startWindowManager, until } from "./driver.mjs";

let app, sshd, wm, home, remote;
before(async () => {
  sshd = await startSshd();
  if (sshd.error) return;
  wm = await startWindowManager();
  home = mkdtempSync(path.join(tmpdir(), "pelko-e2e-edit-"));
  sh("mkdir", ["-p", path.join(home, ".config", "pelko")]);
  const host = { id: "fixture", label: "fixture", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "key", key_path: sshd.plainKey };
  writeFileSync(path.join(home, ".config", "pelko", "hosts.json"), JSON.stringify([host]));
  remote = mkdtempSync(path.join(tmpdir(), "pelko-edit-remote-"));
  chownSync(remote, uid(), gid());
  app = await startApp({ home });
});
after(async () => {
  await app?.stop();
  wm?.stop();
  await sshd?.stop?.();
  if (remote) rmSync(remote, { recursive: true, force: true });
  if (home) await removeHome(home);
});

const uid = () => Number(sh("id", ["-u", sshd.user]).trim());
const gid = () => Number(sh("id", ["-g", sshd.user]).trim());
function put(name, contents) {
  const file = path.join(remote, name);
  writeFileSync(file, contents);
  chownSync(file, uid(), gid());
  return file;
}
const text = (css) => app.driver.executeScript("return document.querySelector(arguments[0])?.textContent ?? null;", css);
const area = () => app.driver.findElement(By.css(".quick-editor-text"));
const value = () => app.driver.executeScript("return document.querySelector('.quick-editor-text')?.value ?? null;");
async function waitFor(css, want, timeout = 30000) {
  try {
    await until(async () => (await text(css)) === want, { timeout, interval: 100 });
  } catch {
    throw new Error(`${css} reads "${await text(css)}" (error "${await text(".quick-editor [role=alert]")}"), not "${want}"`);
  }
}

let trusted = false;
async function openEditor(name) {
  await app.driver.executeScript(
    "window.pelkoWorkspace.openFileDialog({ kind: 'edit', side: 'remote', hostId: 'fixture', path: arguments[0], name: arguments[1] });",
    path.join(remote, name),
    name,
  );
  if (!trusted) {
    const accept = await until(() => app.driver.findElements(By.css(".hostkey-modal .modal-actions button:last-child")).then((f) => f[0]), { timeout: 60000 });
    await accept.click();
    trusted = true;
  }
  await until(() => app.driver.findElements(By.css(".quick-editor")).then((f) => f.length === 1), { timeout: 30000 });
  await until(async () => (await text(".quick-editor-status")) !== "Loading…", { timeout: 30000, interval: 100 });
}
async function typeAtEnd(keys) {
  const el = await area();
  await el.click();
  await el.sendKeys(Key.chord(Key.CONTROL, Key.END));
  await el.sendKeys(keys);
}
const save = async () => (await area()).sendKeys(Key.chord(Key.CONTROL, "s"));
async function close() {
  await (await app.driver.findElement(By.css(".quick-editor .file-dialog-close"))).click();
  await until(() => app.driver.findElements(By.css(".quick-editor")).then((f) => f.length === 0));
}

test("an edit saved in the quick editor is what the server holds, with the file's mode", async (t) => {
  if (sshd.error) return t.skip(`the SSH test server cannot run here: ${sshd.error}`);
  const file = put("notes.txt", "first line\n");
  sh("chmod", ["640", file]);
  await openEditor("notes.txt");
  assert.equal(await value(), "first line\n");
  assert.equal(await text(".quick-editor-status"), "Saved");
  await typeAtEnd("second line");
  await waitFor(".quick-editor-status", "Modified");
  await save();
  await waitFor(".quick-editor-status", "Saved");
  assert.equal(readFileSync(file, "utf8"), "first line\nsecond line");
  assert.equal(statSync(file).mode & 0o777, 0o640);
  await close();
});

test("a 2,000,000-byte file opens read-only and is left as it was", async (t) => {
  if (sshd.error) return t.skip(`the SSH test server cannot run here: ${sshd.error}`);
  const file = put("big.txt", "0123456789".repeat(200_000));
  const before = statSync(file).mtimeMs;
  await openEditor("big.txt");
  await waitFor(".quick-editor-status", "Read-only");
  assert.equal(
    await text(".quick-editor-notice"),
    "This file is larger than 1000 KB and was truncated for preview. Editing is disabled to avoid data loss — open it in a full editor instead.",
  );
  assert.equal((await value()).length, 1_000_000);
  await typeAtEnd("more");
  await save();
  assert.equal(await value(), "0123456789".repeat(100_000));
  await close();
  assert.equal(readFileSync(file, "utf8"), "0123456789".repeat(200_000));
  assert.equal(statSync(file).mtimeMs, before);
});

test("a save after the server's copy changed writes nothing until Overwrite", async (t) => {
  if (sshd.error) return t.skip(`the SSH test server cannot run here: ${sshd.error}`);
  const file = put("shared.txt", "v1\n");
  await openEditor("shared.txt");
  await typeAtEnd("mine");
  await waitFor(".quick-editor-status", "Modified");
  // Someone else writes the host's copy meanwhile (another size, so the snapshot differs for sure).
  put("shared.txt", "theirs, longer\n");
  await save();
  await waitFor(".quick-editor-conflict p", "Remote file changed or its size/mtime is unavailable. Reload or explicitly overwrite.");
  assert.equal(readFileSync(file, "utf8"), "theirs, longer\n");
  assert.equal(await text(".quick-editor-status"), "Modified");
  await (await app.driver.findElement(By.xpath("//div[contains(@class,'quick-editor-conflict')]//button[normalize-space()='Overwrite']"))).click();
  await waitFor(".quick-editor-status", "Saved");
  assert.equal(readFileSync(file, "utf8"), "v1\nmine");
  await close();
});

// An SSH pane in the real application against the SSH test server: the
// unknown host key is asked about and trusted, the shell runs typed
// commands, and a key with a passphrase is unlocked through the prompt.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { By, until as seen } from "selenium-webdriver";
import { startApp, startSshd, until } from "./driver.mjs";

let app;
let sshd;
before(async () => {
  sshd = await startSshd();
  if (!sshd.error) app = await startApp();
});
after(async () => {
  await app?.stop();
  await sshd?.stop?.();
});

const screen = (paneId) => app.driver.executeScript("return window.pelkoWorkspace.paneText(arguments[0]);", paneId);
const activePane = () => app.driver.executeScript("return window.pelkoWorkspace.activePaneId();");
const openPane = (host) => app.driver.executeScript("window.pelkoWorkspace.openPane('ssh', arguments[0]);", host);
const textOf = (css) => app.driver.executeScript("return document.querySelector(arguments[0])?.textContent ?? null;", css);
const typeInto = async (paneId, text) =>
  (await app.driver.findElement(By.css(`.pane[data-pane-id="${paneId}"] .xterm-helper-textarea`))).sendKeys(text);
const host = (id, label, key) => ({ id, label, host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "key", key_path: key });

async function runsCommands(paneId) {
  await until(async () => ((await screen(paneId)) ?? "").includes("$"), { timeout: 60000 });
  await typeInto(paneId, "echo hi\n");
  await until(async () => /^hi$/m.test((await screen(paneId)) ?? ""), { timeout: 30000 });
}

test("an SSH pane asks about the unknown host key, then runs the shell", async (t) => {
  if (sshd.error) return t.skip(`the SSH test server cannot run here: ${sshd.error}`);
  await openPane(host("h-plain", "fixture", sshd.plainKey));
  const paneId = await activePane();
  const dialog = await app.driver.wait(seen.elementLocated(By.css(".hostkey-modal")), 60000);
  assert.equal(await dialog.findElement(By.css(".hostkey-fingerprint")).getText(), sshd.fingerprint);
  await dialog.findElement(By.css(".modal-actions button:last-child")).click();
  await runsCommands(paneId);
  assert.equal(await textOf(".status-id"), `${sshd.user}@127.0.0.1:${sshd.port}`);
});

test("a key with a passphrase is asked for it and connects with it", async (t) => {
  if (sshd.error) return t.skip(`the SSH test server cannot run here: ${sshd.error}`);
  await openPane(host("h-locked", "locked", sshd.lockedKey));
  const paneId = await activePane();
  // The server also offers its password prompts after the key; they are
  // declined, and the key's passphrase is asked for.
  const unlock = '[role=dialog][aria-label="Unlock key for locked"]';
  const dialog = await until(
    async () => {
      const found = await app.driver.findElements(By.css(unlock));
      if (found.length) return found[0];
      await app.driver.executeScript(
        "document.querySelector('[role=dialog][aria-label=\"Authentication required\"] .modal-actions button[type=button]')?.click();",
      );
      return null;
    },
    { timeout: 60000, interval: 250 },
  );
  await dialog.findElement(By.css("input[type=password]")).sendKeys(sshd.passphrase);
  // Nothing is kept in a keyring here; the connection goes on either way.
  const remember = await dialog.findElement(By.css("input[type=checkbox]"));
  if (await remember.isSelected()) await remember.click();
  await dialog.findElement(By.xpath(".//button[normalize-space()='Connect']")).click();
  await runsCommands(paneId);
});

// Shell integration in the real application: a remote bash and a remote zsh
// that run the integration line from their host's startup commands mark
// their commands, and a failed command is reported through the desktop's
// notification service, while a quick successful one is not.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, until as seen } from "selenium-webdriver";
import { startApp, startSshd, until } from "./driver.mjs";

let app;
let sshd;
let server;
let dir;
let log;
before(async () => {
  sshd = await startSshd();
  if (sshd.error) return;
  dir = mkdtempSync(path.join(tmpdir(), "pelko-marks-"));
  log = path.join(dir, "notifications.jsonl");
  server = spawn("/usr/bin/python3", [path.resolve(import.meta.dirname, "../support/notification_server.py"), log],
    { stdio: ["ignore", "pipe", "inherit"] });
  await new Promise((resolve, reject) => {
    server.stdout.once("data", resolve);
    server.once("exit", (code) => reject(new Error(`notification service ended with ${code}`)));
  });
  app = await startApp({ settings: { completionNotifications: true } });
});
after(async () => {
  await app?.stop();
  server?.kill();
  await sshd?.stop?.();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const notices = () => (existsSync(log) ? readFileSync(log, "utf8").trim().split("\n").filter(Boolean).map((l) => JSON.parse(l)) : []);
const screen = (paneId) => app.driver.executeScript("return window.pelkoWorkspace.paneText(arguments[0]);", paneId);
const activePane = () => app.driver.executeScript("return window.pelkoWorkspace.activePaneId();");
const typeInto = async (paneId, text) =>
  (await app.driver.findElement(By.css(`.pane[data-pane-id="${paneId}"] .xterm-helper-textarea`))).sendKeys(text);

let hostKeyAnswered = false;
for (const shell of ["bash", "zsh"]) {
  test(`a remote ${shell} marks its commands and a failure is notified`, async (t) => {
    if (sshd.error) return t.skip(`the SSH test server cannot run here: ${sshd.error}`);
    const script = await app.driver.executeScript("return window.pelkoWorkspace.integrationScript();");
    const label = `${shell}-host`;
    const host = { id: `h-${shell}`, label, host: "127.0.0.1", port: sshd.port, username: sshd[`${shell}User`], auth: "key",
      key_path: sshd.plainKey, onConnect: `PS1='ready> '\n${script}` };
    await app.driver.executeScript("window.pelkoWorkspace.openPane('ssh', arguments[0]);", host);
    const paneId = await activePane();
    if (!hostKeyAnswered) {
      const dialog = await app.driver.wait(seen.elementLocated(By.css(".hostkey-modal")), 60000);
      await dialog.findElement(By.css(".modal-actions button:last-child")).click();
      hostKeyAnswered = true;
    }
    await until(async () => /ready> $/m.test(((await screen(paneId)) ?? "").trimEnd() + " "), { timeout: 60000, interval: 200 });
    const before = notices().length;
    // Each line is submitted once its echo is on the screen, as a person types.
    for (const line of ["true", `sh -c 'exit 3' # ${shell}`]) {
      await typeInto(paneId, line);
      await until(async () => ((await screen(paneId)) ?? "").trimEnd().endsWith(`ready> ${line}`), { timeout: 30000, interval: 50 });
      await typeInto(paneId, "\n");
    }
    const notice = await until(() => notices().slice(before)[0], { timeout: 30000, interval: 100 });
    assert.deepEqual(notices().slice(before).map((n) => [n.summary, n.body]), [[`sh -c 'exit 3' # ${shell} failed · exit 3`, label]]);
    assert.equal(notice.app.length > 0, true);
    // The command index has the line with the status the shell reported.
    const entries = await app.driver.executeScript("return JSON.parse(localStorage.getItem('pelko.commandIndex.v1') || '[]');");
    assert.equal(entries.find((e) => e.command === `sh -c 'exit 3' # ${shell}`)?.exitCode, 3);
    assert.equal(entries.find((e) => e.command === "true" && e.host === label)?.exitCode, 0);
    // The marks never reach the screen as text (the echoed script names them).
    const text = (await screen(paneId)) ?? "";
    assert.doesNotMatch(text.slice(text.lastIndexOf("ready> true")), /133;/);
  });
}

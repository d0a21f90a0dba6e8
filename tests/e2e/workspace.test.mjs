// The terminal workspace in the real application: a local shell in a pane,
// typed input, what the shell prints on the screen, a split and closing; a
// saved workspace opened again once its tabs are gone.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, until as seen } from "selenium-webdriver";
import { startApp, until } from "./driver.mjs";

let app;
before(async () => { app = await startApp(); });
after(async () => { await app?.stop(); });

const screen = (paneId) => app.driver.executeScript("return window.pelkoWorkspace.paneText(arguments[0]);", paneId ?? null);
const activePane = () => app.driver.executeScript("return window.pelkoWorkspace.activePaneId();");
const paneCount = async () => (await app.driver.findElements(By.css(".pane"))).length;

async function typeInto(paneId, text) {
  const el = await app.driver.findElement(By.css(`.pane[data-pane-id="${paneId}"] .xterm-helper-textarea`));
  await el.sendKeys(text);
}

test("a local pane runs a shell: typed input reaches it and its output shows", async () => {
  const button = await app.driver.wait(seen.elementLocated(By.css('[aria-label="New local terminal tab"]')), 30000);
  await button.click();
  await app.driver.wait(seen.elementLocated(By.css(".pane .xterm")), 30000);
  const first = await activePane();
  // The shell is up once it has printed its prompt.
  await until(async () => ((await screen(first)) ?? "").length > 0, { timeout: 30000 });
  await typeInto(first, "echo hi\n");
  await until(async () => /^hi$/m.test((await screen(first)) ?? ""), { timeout: 30000 });

  // A split starts a second shell beside the first; the first keeps its screen.
  await typeInto(first, "\uE009\uE008d\uE000");
  await until(async () => (await paneCount()) === 2, { timeout: 30000 });
  const second = await activePane();
  assert.notEqual(second, first);
  await until(async () => ((await screen(second)) ?? "").length > 0, { timeout: 30000 });
  await typeInto(second, "echo there\n");
  await until(async () => /^there$/m.test((await screen(second)) ?? ""), { timeout: 30000 });
  assert.match(await screen(first), /^hi$/m);

  // Ending the shell shows the end in the pane, and closing the pane leaves one.
  await typeInto(second, "exit\n");
  await until(async () => ((await screen(second)) ?? "").includes("[session ended"), { timeout: 30000 });
  const closeButton = await app.driver.wait(seen.elementLocated(By.xpath(`//div[@data-pane-id="${second}"]//button[normalize-space()="Close pane"]`)), 30000);
  await closeButton.click();
  await until(async () => (await paneCount()) === 1, { timeout: 30000 });
  assert.equal(await activePane(), first);
  const status = await app.driver.findElement(By.css(".status-dims")).getText();
  assert.match(status, /^\d+×\d+$/);
});

const workspacePanes = () => app.driver.executeScript("return window.pelkoWorkspace.panes().map((p) => ({ id: p.paneId, status: p.status }));");
const tabCount = async () => (await app.driver.findElements(By.css(".tab"))).length;

async function openWorkspacesDialog() {
  await (await app.driver.findElement(By.css('[aria-label="Open workspaces"]'))).click();
  const dialog = await app.driver.wait(seen.elementLocated(By.css('[data-feature-dialog][aria-label="Workspaces"]')), 30000);
  // The dialog's body comes with its code, at its first opening.
  await app.driver.wait(seen.elementLocated(By.css('[data-feature-dialog][aria-label="Workspaces"] .workspace-create input')), 30000);
  return dialog;
}

test("a workspace of two tabs, one of them split, is saved, and opens again once its tabs are closed", async () => {
  const d = app.driver;
  // A second tab beside the first, split in two. The new tab counts before
  // its pane is made active, so wait for the pane itself.
  const first = await activePane();
  await (await d.findElement(By.css('[aria-label="New local terminal tab"]'))).click();
  await until(async () => (await tabCount()) === 2, { timeout: 30000 });
  let second = null;
  await until(async () => {
    second = await activePane();
    return second !== null && second !== first
      && (await d.findElements(By.css(`.pane[data-pane-id="${second}"] .xterm-helper-textarea`))).length === 1;
  }, { timeout: 30000 });
  await until(async () => ((await screen(second)) ?? "").length > 0, { timeout: 30000 });
  await typeInto(second, "\uE009\uE008d\uE000");
  await until(async () => (await workspacePanes()).length === 3, { timeout: 30000 });

  let dialog = await openWorkspacesDialog();
  await dialog.findElement(By.css(".workspace-create input")).sendKeys("Two tabs");
  await dialog.findElement(By.xpath('.//button[normalize-space()="Save current layout"]')).click();
  await until(async () => {
    const rows = await dialog.findElements(By.css(".workspace-row"));
    return rows.length === 1 && (await rows[0].getText()).includes("2 tabs, 3 panes");
  }, { timeout: 30000 });
  const stored = JSON.parse(readFileSync(path.join(app.home, ".config", "pelko", "workspaces.json"), "utf8"));
  assert.deepEqual(stored.map((w) => [w.name, w.tabs.map((t) => t.root.kind), w.activeTabIndex]), [["Two tabs", ["leaf", "split"], 1]]);
  await (await dialog.findElement(By.css('[aria-label="Close"]'))).click();

  // Every tab closed, then the workspace opened: the same tabs, new panes, each with a shell.
  const before = new Set((await workspacePanes()).map((p) => p.id));
  while ((await tabCount()) > 0) {
    const n = await tabCount();
    // The close button shows on hover only; a click on it is what a user does.
    await d.executeScript("document.querySelector('.tab .tab-close').click();");
    await until(async () => (await tabCount()) === n - 1, { timeout: 30000 });
  }
  assert.equal((await workspacePanes()).length, 0);
  dialog = await openWorkspacesDialog();
  const open = await d.wait(seen.elementLocated(By.css('[aria-label="Open workspace in new tabs"]')), 30000);
  await open.click();
  await until(async () => (await tabCount()) === 2, { timeout: 30000 });
  await until(async () => {
    const panes = await workspacePanes();
    return panes.length === 3 && panes.every((p) => p.status === "open" && !before.has(p.id));
  }, { timeout: 30000 });
  assert.equal((await d.findElements(By.css("[data-feature-dialog]"))).length, 0);
  // The split tab is the active one, as it was when saved: two panes show.
  const shown = [];
  for (const el of await d.findElements(By.css(".pane"))) if (await el.isDisplayed()) shown.push(el);
  assert.equal(shown.length, 2);
  let active = null;
  await until(async () => (active = await activePane()) !== null && ((await screen(active)) ?? "").length > 0, { timeout: 30000 });
  await typeInto(active, "echo reopened\n");
  await until(async () => /^reopened$/m.test((await screen(active)) ?? ""), { timeout: 30000 });
});

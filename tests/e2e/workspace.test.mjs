// The terminal workspace in the real application: a local shell in a pane,
// typed input, what the shell prints on the screen, a split and closing.
import assert from "node:assert/strict";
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

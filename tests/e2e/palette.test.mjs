// The command palette in the real application: its shortcut opens it, a few
// typed letters find an action, and Enter runs it.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { By, Key, until as seen } from "selenium-webdriver";
import { startApp } from "./driver.mjs";

let app;
before(async () => {
  app = await startApp();
  await app.driver.wait(seen.elementLocated(By.css('.app[data-phase="ready"]')), 30000);
});
after(async () => { await app?.stop(); });

test("Ctrl+Shift+K, typing set and Enter open the settings", async () => {
  await app.driver.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys("k").keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform();
  const input = await app.driver.wait(seen.elementLocated(By.css(".palette .palette-input")), 30000);
  await app.driver.wait(async () => (await app.driver.switchTo().activeElement().getAttribute("class")) === "palette-input", 30000);
  await input.sendKeys("set");
  const active = await app.driver.findElement(By.css(".palette-item-active .palette-label"));
  assert.equal(await active.getText(), "Settings");
  await input.sendKeys(Key.ENTER);
  await app.driver.wait(seen.elementLocated(By.css('[role="dialog"][aria-label="Settings"]')), 30000);
  assert.equal((await app.driver.findElements(By.css(".palette"))).length, 0);
});

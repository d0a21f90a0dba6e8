// In the real program on this platform: the manual update check shows how
// the program updates here, and the shell's update set is not offered.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { By, until as seen } from "selenium-webdriver";
import { startApp, until } from "./driver.mjs";

let app;
before(async () => { app = await startApp(); });
after(async () => { await app?.stop(); });

test("Check now shows the package-manager notice; the update set answers as unsupported", async () => {
  await (await app.driver.wait(seen.elementLocated(By.css('[aria-label="Open settings"]')), 15000)).click();
  await (await app.driver.wait(seen.elementLocated(By.xpath("//button[normalize-space()='Check now →']")), 10000)).click();
  const notice = await until(async () => {
    for (const el of await app.driver.findElements(By.css('[role="status"].update-banner'))) {
      const text = await el.getText();
      if (text.includes("package manager")) return text;
    }
    return null;
  });
  assert.match(notice, /https:\/\/pelko\.app\/download/);
  assert.equal((await app.driver.findElements(By.css('[role="dialog"][aria-label="Software update"]'))).length, 0);
  const check = await app.invoke("plugin:updater|check");
  assert.equal(check.ok, false);
  assert.match(String(check.error), /not supported by this program/);
});

// In the real program on this platform: the manual update check shows how
// the program updates here, and the shell's update set is not offered.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { By, until as seen } from "selenium-webdriver";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { removeHome, startApp, until } from "./driver.mjs";

let app;
before(async () => { app = await startApp(); });
after(async () => { await app?.stop(); });

test("Check now shows the package-manager notice; the update set answers as unsupported", async () => {
  await (await app.driver.wait(seen.elementLocated(By.css('[aria-label="Open settings"]')), 30000)).click();
  await (await app.driver.wait(seen.elementLocated(By.xpath("//button[normalize-space()='Check now →']")), 30000)).click();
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

test("a first start greets once; the version is remembered; Show welcome brings the page back", async () => {
  const home = mkdtempSync(path.join(tmpdir(), "pelko-e2e-welcome-"));
  try {
    const first = await startApp({ home, welcome: true });
    try {
      const dialog = await first.driver.wait(seen.elementLocated(By.css(".onboarding-dialog")), 30000);
      assert.equal(await dialog.getAttribute("aria-label"), "Welcome to Pelko");
      assert.equal((await dialog.findElements(By.css(".onboarding-points li"))).length, 4);
      await (await dialog.findElement(By.xpath(".//button[normalize-space()='Get started']"))).click();
      await until(async () => (await first.driver.findElements(By.css(".onboarding-dialog"))).length === 0);
      const version = (await first.invoke("plugin:app|version")).value;
      const stored = await first.driver.executeScript(
        "return [localStorage.getItem('pelko.onboarding.lastSeenVersion'), localStorage.getItem('pelko.onboarding.seenWelcome')]");
      assert.deepEqual(stored, [version, "true"]);

      await (await first.driver.findElement(By.css('[aria-label="Open settings"]'))).click();
      await (await first.driver.wait(seen.elementLocated(By.xpath("//div[contains(@class,'settings-row')][span[normalize-space()='Show welcome']]//button")), 30000)).click();
      await first.driver.wait(seen.elementLocated(By.css(".onboarding-dialog")), 30000);
    } finally {
      await first.stop();
    }
    // The same version again: the start decides and shows nothing.
    const second = await startApp({ home, welcome: true });
    try {
      await until(async () => second.driver.executeScript("return document.documentElement.dataset.onboarding === 'decided'"));
      assert.equal((await second.driver.findElements(By.css(".onboarding-dialog"))).length, 0);
    } finally {
      await second.stop();
    }
  } finally {
    await removeHome(home);
  }
});

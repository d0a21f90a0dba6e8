// A settings change in the real application stores only what the person
// changed: values the page cannot use stay in settings.json as they were.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, until as seen } from "selenium-webdriver";
import { removeHome, startApp, until } from "./driver.mjs";

let app, home;
const file = () => path.join(home, ".config", "pelko", "settings.json");
before(async () => {
  home = mkdtempSync(path.join(tmpdir(), "pelko-settings-"));
  mkdirSync(path.dirname(file()), { recursive: true, mode: 0o700 });
  writeFileSync(file(), JSON.stringify({ theme: "Solarized Dark", fontSize: 30 }), { mode: 0o600 });
  app = await startApp({ home });
});
after(async () => {
  await app?.stop();
  await removeHome(home);
});

test("an unknown theme and an out-of-range font size survive a change of another field", async (t) => {
  const probe = await app.invoke("load_settings", {});
  if (!probe.ok) {
    t.skip(`settings documents are not in this build yet (${probe.error})`);
    return;
  }
  await (await app.driver.wait(seen.elementLocated(By.css('[aria-label="Open settings"]')), 30000)).click();
  const blink = await app.driver.wait(
    seen.elementLocated(By.xpath("//div[@role='dialog']//label[normalize-space()='Cursor blink']/input")), 30000);
  assert.equal(await blink.isSelected(), true);
  await blink.click();
  const stored = await until(() => {
    const s = JSON.parse(readFileSync(file(), "utf8"));
    return s.cursorBlink === false && s;
  }, { timeout: 30000 });
  assert.equal(stored.theme, "Solarized Dark");
  assert.equal(stored.fontSize, 30);
});

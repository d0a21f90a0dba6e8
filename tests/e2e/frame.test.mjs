// The page frame in the real application: the window title follows the
// active tab, and a settings change lands in settings.json.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, until } from "selenium-webdriver";
import { startApp } from "./driver.mjs";

let app;
before(async () => { app = await startApp(); });
after(async () => { await app?.stop(); });

const unavailable = (r) => !r.ok && / is not available in this build$/.test(String(r.error));

async function click(label) {
  const el = await app.driver.wait(until.elementLocated(By.css(`[aria-label="${label}"]`)), 30000);
  await el.click();
}

// The X window named `title`, if there is one.
function nativeWindowNamed(title) {
  const tree = execFileSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" });
  return tree.split("\n").some((l) => l.includes(`"${title}"`));
}

test("the window title follows the active tab", async (t) => {
  assert.equal(await app.driver.getTitle(), "pelko");
  await click("New local terminal tab");
  await app.driver.wait(async () => (await app.driver.getTitle()) === "pelko — Local", 30000);
  const probe = await app.invoke("plugin:window|is_maximized", { label: "main" });
  if (!probe.ok) {
    t.skip(`the shell's window commands are not in this build yet (${probe.error})`);
    return;
  }
  await app.driver.wait(async () => nativeWindowNamed("pelko — Local"), 30000);
});

test("a settings change is stored in settings.json", async (t) => {
  const probe = await app.invoke("load_settings", {});
  if (unavailable(probe)) {
    t.skip(`settings documents are not in this build yet (${probe.error})`);
    return;
  }
  await click("Open settings");
  const nord = await app.driver.wait(until.elementLocated(By.xpath("//button[contains(@class,'theme-swatch')][normalize-space()='Nord']")), 30000);
  await nord.click();
  const file = path.join(app.home, ".config", "pelko", "settings.json");
  await app.driver.wait(async () => existsSync(file) && JSON.parse(readFileSync(file, "utf8")).theme === "Nord", 30000);
  const stored = JSON.parse(readFileSync(file, "utf8"));
  assert.equal(stored.fontSize, 13);
});

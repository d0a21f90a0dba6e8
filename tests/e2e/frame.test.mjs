// The page frame in the real application under a window manager: the window
// title follows the active tab, a click on Maximize leaves the keyboard in
// the terminal, and a settings change lands in settings.json.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, until } from "selenium-webdriver";
import { startApp, startWindowManager, until as waitFor } from "./driver.mjs";

let app, wm;
before(async () => {
  wm = await startWindowManager();
  app = await startApp({ env: { PELKO_SHELL: "/bin/sh" } });
});
after(async () => {
  await app?.stop();
  wm?.stop();
});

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

test("after a click on Maximize, typing goes to the terminal", async () => {
  // The new tab's pane once it is the active one: a new local tab first
  // brings the folder of the previous test's pane up to date, and until
  // then that pane is the active one.
  const activePane = () => app.driver.executeScript("return window.pelkoWorkspace.activePaneId();");
  const before = await activePane();
  await click("New local terminal tab");
  const pane = await app.driver.wait(async () => {
    const now = await activePane();
    return now && now !== before ? now : null;
  }, 30000);
  const screen = async () => (await app.driver.executeScript("return window.pelkoWorkspace.paneText(arguments[0]);", pane)) ?? "";
  await waitFor(async () => /[$#]$/.test((await screen()).trimEnd()), { timeout: 30000 });
  assert.deepEqual(await app.invoke("plugin:window|is_maximized", { label: "main" }), { ok: true, value: false });
  await click("Maximize");
  await waitFor(async () => (await app.invoke("plugin:window|is_maximized", { label: "main" })).value === true);
  // Keys as a person types them: to whatever has the keyboard now.
  await app.driver.actions().sendKeys("echo max-$((6*7))\n").perform();
  await waitFor(async () => /^max-42$/m.test(await screen()), { timeout: 30000 });
  // So does it once a dialog has closed.
  await click("Open settings");
  await app.driver.wait(until.elementLocated(By.css("[role=dialog][aria-label=Settings]")), 30000);
  await app.driver.actions().sendKeys("\uE00C").perform();
  await app.driver.wait(async () => (await app.driver.findElements(By.css("[role=dialog][aria-label=Settings]"))).length === 0, 30000);
  await app.driver.actions().sendKeys("echo closed-$((5*5))\n").perform();
  await waitFor(async () => /^closed-25$/m.test(await screen()), { timeout: 30000 });
  await click("Restore");
  await waitFor(async () => (await app.invoke("plugin:window|is_maximized", { label: "main" })).value === false);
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

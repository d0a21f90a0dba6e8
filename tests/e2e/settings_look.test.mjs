// The settings dialog as a person sees and uses it in the real application:
// its controls painted in the theme's colours (read back from screenshots),
// the keyboard back in the terminal once it closes, tooltips that a click
// puts away, and a stored theme name no theme has.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, afterEach, before, test } from "node:test";
import { By, Key, until as seen } from "selenium-webdriver";
import { removeHome, screenshot, startApp, until } from "./driver.mjs";
import { colourDistance, decodePng } from "./png.mjs";

// The interface colours of one dark and one light theme.
const THEMES = {
  Dracula: { bg: "#282a36", panel: "#21222c", border: "#3c3f51", text: "#f8f8f2", accent: "#bd93f9" },
  "Solarized Light": { bg: "#fdf6e3", panel: "#eee8d5", border: "#d9d2c2", text: "#586e75", accent: "#268bd2" },
};
const TOLERANCE = 6;

let app;
before(async () => {
  app = await startApp();
  await (await app.driver.wait(seen.elementLocated(By.css('[aria-label="New local terminal tab"]')), 30000)).click();
  await until(async () => ((await screen()) ?? "").length > 0, { timeout: 30000 });
});
after(async () => { await app?.stop(); });
// A test that failed half-way leaves no dialog in the next one's way.
afterEach(async () => {
  for (let i = 0; i < 3 && (await settingsOpen()); i++) await app.driver.actions().sendKeys(Key.ESCAPE).perform();
});

const screen = () => app.driver.executeScript("return window.pelkoWorkspace.paneText();");
const settingsOpen = async () => (await app.driver.findElements(By.css('[role="dialog"][aria-label="Settings"]'))).length > 0;
const box = (css) =>
  app.driver.executeScript(
    "const r = document.querySelector(arguments[0]).getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height };",
    css,
  );
const shot = async () => decodePng(Buffer.from(await screenshot(app.driver), "base64"));

function near(actual, expected, what) {
  assert.ok(colourDistance(actual, expected) <= TOLERANCE, `${what}: ${actual}, expected about ${expected}`);
}

// Whether text in the colour is drawn along the middle of the box: thin,
// smoothed strokes reach their colour only in a few pixels, so one pixel
// most of the way from the background to the colour is enough.
function hasText(png, b, colour, background, from = 0.05, to = 0.6) {
  const enough = 0.35 * colourDistance(background, colour);
  for (let x = b.x + b.w * from; x < b.x + b.w * to; x++) {
    for (const dy of [-2, -1, 0, 1, 2]) if (colourDistance(png.at(x, b.y + b.h / 2 + dy), colour) <= enough) return true;
  }
  return false;
}

async function openSettings() {
  await (await app.driver.findElement(By.css('[aria-label="Open settings"]'))).click();
  await app.driver.wait(settingsOpen, 30000);
}

async function closeWith(how) {
  if (how === "Escape") await app.driver.actions().sendKeys(Key.ESCAPE).perform();
  else await (await app.driver.findElement(By.xpath("//div[@role='dialog']//button[normalize-space()='Done']"))).click();
  await app.driver.wait(async () => !(await settingsOpen()), 30000);
}

// Keys sent to whatever holds the focus, as a person types.
const type = (text) => app.driver.actions().sendKeys(text).perform();

for (const [name, colours] of Object.entries(THEMES)) {
  test(`${name}: the select, checkbox and slider take the theme's colours`, async () => {
    await openSettings();
    await (await app.driver.findElement(By.xpath(`//button[contains(@class,'theme-swatch')][normalize-space()='${name}']`))).click();
    await app.driver.wait(
      async () => (await app.driver.executeScript("return document.querySelector('.app').style.getPropertyValue('--panel')")) === colours.panel,
      30000,
    );
    // An instant scroll (the page scrolls nothing smoothly): the boxes read
    // next are where the controls now are.
    await app.driver.executeScript("document.querySelector('.settings-modal .select').scrollIntoView({ block: 'center', behavior: 'instant' })");
    const select = await box(".settings-modal .select");
    const blink = await box(".settings-modal .form-grid input[type='checkbox']");
    const slider = await box(".settings-modal input[type='range']");
    const fill = await app.driver.executeScript(
      "return parseFloat(document.querySelector('.settings-modal input[type=\"range\"]').style.getPropertyValue('--fill'))",
    );
    // The theme's colours may reach the screen a few frames after the page
    // has them (a loaded machine draws late).
    let png;
    await until(async () => colourDistance((png = await shot()).at(select.x + 4, select.y + select.h / 2), colours.panel) <= TOLERANCE,
      { timeout: 30000 }).catch(() => {});
    near(png.at(select.x + 4, select.y + select.h / 2), colours.panel, "select background");
    assert.ok(hasText(png, select, colours.text, colours.panel), "the select's text is drawn in the theme's text colour");
    // Cursor blink is on by default: a box filled with the accent colour
    // (read near its corner, away from the tick).
    near(png.at(blink.x + 2, blink.y + 2), colours.accent, "checked checkbox");
    assert.ok(blink.w >= 14 && blink.h >= 14, `a checkbox one can hit (${blink.w}×${blink.h})`);
    // The slider's track: accent up to the thumb, the border colour after it.
    near(png.at(slider.x + 3, slider.y + slider.h / 2), colours.accent, "filled slider track");
    near(png.at(slider.x + slider.w - 3, slider.y + slider.h / 2), colours.border, "empty slider track");
    near(png.at(slider.x + (slider.w - 14) * (fill / 100) + 7, slider.y + slider.h / 2), colours.accent, "slider thumb");

    // The open list of choices is the page's, in the same colours.
    await (await app.driver.findElement(By.css(".settings-modal .select"))).click();
    await app.driver.wait(seen.elementLocated(By.css(".select-list")), 30000);
    const option = await box(".select-option:not(.select-option-active)");
    // The list may reach the screen a frame or two after it is in the page.
    await until(async () => hasText((png = await shot()), option, colours.text, colours.panel, 0, 1), { timeout: 30000 }).catch(() => {});
    near(png.at(option.x + option.w - 3, option.y + option.h / 2), colours.panel, "drop-down list");
    assert.ok(hasText(png, option, colours.text, colours.panel, 0, 1), "the choices are drawn in the theme's text colour");
    await app.driver.actions().sendKeys(Key.ESCAPE).perform();
    await app.driver.wait(async () => (await app.driver.findElements(By.css(".select-list"))).length === 0, 30000);
    assert.ok(await settingsOpen(), "Escape in the list closes only the list");
    await closeWith("Done");
  });
}

test("after the settings close, typing reaches the pane; while they are open it does not", async () => {
  for (const [i, how] of ["Escape", "Done"].entries()) {
    await openSettings();
    await type("zzq");
    await closeWith(how);
    await type(`echo closed-by-${i}-$((6*7))\n`);
    await until(async () => new RegExp(`^closed-by-${i}-42$`, "m").test((await screen()) ?? ""), { timeout: 30000 });
  }
  assert.doesNotMatch(await screen(), /zzq/);
});

test("the shortcut the gear's tooltip names opens the settings", async () => {
  const tip = await (await app.driver.findElement(By.css('[aria-label="Open settings"]'))).getAttribute("title");
  assert.equal(tip, "Settings (Ctrl+Shift+,)");
  await app.driver.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys(",").keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform();
  await app.driver.wait(settingsOpen, 30000);
  await closeWith("Escape");
  await type("echo shortcut-$((2+3))\n");
  await until(async () => /^shortcut-5$/m.test((await screen()) ?? ""), { timeout: 30000 });
});

// The program's windows on the display: the main window and, while one is
// shown, the webview's tooltip, a small window of its own.
function windows() {
  const tree = execFileSync("xwininfo", ["-root", "-children"], { encoding: "utf8" });
  return [...tree.matchAll(/^\s*0x[0-9a-f]+ "(pelko[^"]*)": \("pelko" "Pelko"\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)/gm)].map(
    ([, name, w, h, x, y]) => ({ name, w: +w, h: +h, x: +x, y: +y }),
  );
}
const mainWindow = () => windows().find((w) => w.w >= 700 && w.h >= 400);
const tooltipShown = () => windows().some((w) => w.h > 10 && w.h < 100);

test("a tooltip goes with a click and stays away while the pointer rests there", async () => {
  const b = await box('[aria-label="Broadcast input to all panes in this tab"]');
  const win = mainWindow();
  const x = Math.round(win.x + b.x + b.w / 2), y = Math.round(win.y + b.y + b.h / 2);
  const pointer = (...args) => execFileSync("xdotool", args);
  pointer("mousemove", String(x), String(y));
  await new Promise((r) => setTimeout(r, 200));
  pointer("mousemove", String(x + 1), String(y));
  await until(tooltipShown, { timeout: 30000 });
  pointer("click", "1");
  await until(() => !tooltipShown(), { timeout: 30000 });
  for (const dx of [2, 3, 2]) {
    pointer("mousemove", String(x + dx), String(y));
    await new Promise((r) => setTimeout(r, 700));
  }
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(tooltipShown(), false);
  // Broadcast was switched on by the click: switch it off again.
  pointer("click", "1");
  pointer("mousemove", String(win.x + 5), String(win.y + 400));
});

test("a stored theme name that no theme has shows the first theme", async () => {
  const home = mkdtempSync(path.join(tmpdir(), "pelko-e2e-theme-"));
  mkdirSync(path.join(home, ".config", "pelko"), { recursive: true });
  writeFileSync(path.join(home, ".config", "pelko", "settings.json"), JSON.stringify({ theme: "No Such Theme" }));
  const other = await startApp({ home });
  try {
    await other.driver.wait(
      async () => (await other.driver.executeScript("return document.querySelector('.app').style.getPropertyValue('--bg')")) === "#101014",
      30000,
    );
    await (await other.driver.findElement(By.css('[aria-label="Open settings"]'))).click();
    await other.driver.wait(seen.elementLocated(By.css(".settings-modal .select")), 30000);
    const [label, background] = await other.driver.executeScript(
      "const s = document.querySelector('.settings-modal .select'); return [s.textContent, getComputedStyle(s).backgroundColor];",
    );
    assert.deepEqual([label, background], ["Block", "rgb(23, 23, 29)"]);
  } finally {
    await other.stop();
    await removeHome(home);
  }
});

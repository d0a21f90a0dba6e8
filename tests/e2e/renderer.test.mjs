// The WebGL renderer is held only by panes that can be seen: a pane whose
// tab goes to the background gives its WebGL context back and keeps its
// screen with the default renderer; shown again, it draws with WebGL again.
// With `webgl` off no pane ever takes a context, and without a GPU (WebGL
// would run on a software GL) none does either, whatever the setting, and
// no canvas on the page holds one; the
// settings dialog says which renderer draws. A pane in a background tab
// draws nothing while its output floods in, and still takes all of it.
import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { test } from "node:test";
import { By } from "selenium-webdriver";
import { startApp, until } from "./driver.mjs";

// Which renderer draws a pane: "webgl" (its canvas in the screen), "dom"
// (the default renderer's rows), or null while it has none of them yet.
const RENDERER = `
  const pane = document.querySelector('.pane[data-pane-id="' + arguments[0] + '"]');
  if (!pane) return null;
  if (pane.querySelector(".xterm-screen > canvas")) return "webgl";
  return pane.querySelector(".xterm-rows") ? "dom" : null;
`;

async function newTab(d) {
  const before = await d.executeScript("return window.pelkoWorkspace?.activePaneId() ?? null;");
  await (await d.findElement(By.css('[aria-label="New local terminal tab"]'))).click();
  await until(async () => ((await d.executeScript("return window.pelkoWorkspace.activePaneId();")) ?? before) !== before, { timeout: 30000 });
  const paneId = await d.executeScript("return window.pelkoWorkspace.activePaneId();");
  await until(async () => ((await d.executeScript("return window.pelkoWorkspace.paneText(arguments[0]) ?? '';", paneId)) ?? "").length > 0, { timeout: 30000 });
  return paneId;
}

const rendererOf = (d, paneId) => d.executeScript(RENDERER, paneId);
async function expectRenderer(d, paneId, want, what) {
  await until(async () => (await rendererOf(d, paneId)) === want, { timeout: 30000 }).catch(() => {});
  assert.equal(await rendererOf(d, paneId), want, what);
}

// A GPU's render node, as the program looks for one.
const gpu = (() => {
  try { return readdirSync("/dev/dri").some((n) => n.startsWith("renderD")); } catch { return false; }
})();

test("only the shown tab's pane holds a WebGL context", async () => {
  // WebGL draws here as where a GPU draws.
  const app = await startApp({ env: { PELKO_WEBGL_WITHOUT_GPU: "1" } });
  try {
    const d = app.driver;
    const first = await newTab(d);
    await expectRenderer(d, first, "webgl", "the first pane, shown");
    await d.executeScript("window.pelkoWorkspace.typeText(arguments[0], 'echo kept-$((6*7))\\r');", first);
    await until(async () => /^kept-42$/m.test((await d.executeScript("return window.pelkoWorkspace.paneText(arguments[0]);", first)) ?? ""));
    const second = await newTab(d);
    await expectRenderer(d, second, "webgl", "the second pane, shown");
    await expectRenderer(d, first, "dom", "the first pane, its tab in the background");
    await (await d.findElements(By.css(".tab")))[0].click();
    await expectRenderer(d, first, "webgl", "the first pane, shown again");
    await expectRenderer(d, second, "dom", "the second pane, now in the background");
    assert.match(await d.executeScript("return window.pelkoWorkspace.paneText(arguments[0]);", first), /^kept-42$/m);
  } finally {
    await app.stop();
  }
});

test("with webgl off no pane takes a context", async () => {
  const app = await startApp({ settings: { webgl: false } });
  try {
    const d = app.driver;
    const first = await newTab(d);
    const second = await newTab(d);
    await (await d.findElements(By.css(".tab")))[0].click();
    await expectRenderer(d, first, "dom", "the first pane, shown");
    await expectRenderer(d, second, "dom", "the second pane");
  } finally {
    await app.stop();
  }
});

const rendererNote = (d) => d.executeScript("return document.querySelector('[data-testid=renderer-note]')?.textContent ?? null;");

test("without a GPU the panes draw with the DOM renderer although webgl is on, and a background tab draws nothing", { skip: gpu && "this machine has a GPU" }, async () => {
  const app = await startApp({ settings: { webgl: true, cursorBlink: false } });
  try {
    const d = app.driver;
    const first = await newTab(d);
    const second = await newTab(d);
    await expectRenderer(d, second, "dom", "the shown pane");
    assert.equal(await d.executeScript("return document.querySelectorAll('.pane canvas').length;"), 0, "no pane has a canvas");
    // Nothing on the page holds a WebGL context: a canvas with one gives no
    // 2D context.
    assert.equal(await d.executeScript(
      "return [...document.querySelectorAll('canvas')].filter((c) => c.getContext('2d') === null).length;"), 0, "a canvas holds a WebGL context");

    // The first tab is in the background: its rows change not once while
    // its flood is parsed (and acknowledged: the flood goes on to its end).
    await d.executeScript(`
      const rows = document.querySelector('.pane[data-pane-id="' + arguments[0] + '"] .xterm-rows');
      window.__hiddenDraws = 0;
      new MutationObserver((m) => (window.__hiddenDraws += m.length)).observe(rows, { subtree: true, childList: true, characterData: true, attributes: true });
    `, first);
    const parsed = await d.executeScript("return window.pelkoWorkspace.parsedBytes(arguments[0]);", first);
    await d.executeScript("window.pelkoWorkspace.typeText(arguments[0], 'seq 1 300000; echo hidden-$((6*7))\\r');", first);
    await until(async () => (await d.executeScript("return window.pelkoWorkspace.parsedBytes(arguments[0]);", first)) - parsed > 2_000_000, { timeout: 120000 });
    await until(async () => /^hidden-42$/m.test((await d.executeScript("return window.pelkoWorkspace.paneText(arguments[0], 3);", first)) ?? ""), { timeout: 120000 });
    assert.equal(await d.executeScript("return window.__hiddenDraws;"), 0, "the background pane drew while hidden");
    await (await d.findElements(By.css(".tab")))[0].click();
    await until(async () => (await d.executeScript("return window.__hiddenDraws;")) > 0, { timeout: 30000 });
    await until(async () => /hidden-42/.test(await d.executeScript(
      "return document.querySelector('.pane[data-pane-id=\"' + arguments[0] + '\"] .xterm-rows').textContent;", first)), { timeout: 30000 });

    await (await d.findElement(By.css('[aria-label="Open settings"]'))).click();
    await until(async () => (await rendererNote(d)) !== null, { timeout: 30000 });
    assert.match(await rendererNote(d), /^Renderer in use: DOM\. No GPU was found/);
  } finally {
    await app.stop();
  }
});

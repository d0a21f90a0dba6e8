// The GPU renderer is held only by panes that can be seen: a pane whose tab
// goes to the background gives its WebGL context back and keeps its screen
// with the default renderer; shown again, it draws with WebGL again. With
// `webgl` off no pane ever takes a context.
import assert from "node:assert/strict";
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

test("only the shown tab's pane holds a WebGL context", async () => {
  const app = await startApp();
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

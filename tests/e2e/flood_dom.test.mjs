import assert from "node:assert/strict";
import { test } from "node:test";
import { startApp, until } from "./driver.mjs";
import { FLOOD, LINES, WIDTH, floodArrivesWhole, newLocalPane, typeInto } from "./flood_support.mjs";

// The rows the page draws for a pane, as text.
const drawnRows = (app, paneId) => app.driver.executeScript(
  "return [...document.querySelectorAll(`.pane[data-pane-id=\"${arguments[0]}\"] .xterm-rows > div`)]" +
  ".map((row) => row.textContent.replace(/\\u00a0/g, ' ').trimEnd());", paneId);
const selectionBoxes = (app, paneId) => app.driver.executeScript(
  "return document.querySelectorAll(`.pane[data-pane-id=\"${arguments[0]}\"] .xterm-selection > div`).length;", paneId);

// The flood of flood.test.mjs with the rows drawn as page elements (the
// `webgl` setting off), in a file of its own since each file has one time
// limit: the renderer draws differently, what arrives must not.
test("120,000 numbered lines arrive in order with the DOM renderer too", async () => {
  const own = await startApp({ settings: { scrollback: 200000, webgl: false } });
  try {
    const paneId = await newLocalPane(own);
    assert.equal(await own.driver.executeScript("return document.querySelectorAll('.pane canvas').length;"), 0);
    await typeInto(own, paneId, `${FLOOD}\n`);
    await floodArrivesWhole(own, paneId);
    // What the page draws is the end of the flood, not a frame from its middle.
    const last = String(LINES).padStart(WIDTH, "0");
    await until(async () => {
      const rows = await drawnRows(own, paneId);
      const done = rows.indexOf("flood-42");
      return done > 0 && rows[done - 1] === last;
    }, { timeout: 30000 });
  } finally {
    await own.stop();
  }
});

// A selection over the rows is drawn, and taken away again when it is
// cleared; output that scrolls meanwhile is drawn as it comes.
test("the DOM renderer draws a selection and takes it away", async () => {
  const own = await startApp({ settings: { webgl: false } });
  try {
    const paneId = await newLocalPane(own);
    await typeInto(own, paneId, "echo selectable-word\n");
    await until(async () => (await drawnRows(own, paneId)).includes("selectable-word"), { timeout: 30000 });
    // The word's row, in the window's coordinates.
    const at = await own.driver.executeScript(
      "const r = document.querySelectorAll(`.pane[data-pane-id=\"${arguments[0]}\"] .xterm-rows > div`)[arguments[1]].getBoundingClientRect();" +
      "return { x: Math.round(r.left + 20), y: Math.round(r.top + r.height / 2) };", paneId, (await drawnRows(own, paneId)).indexOf("selectable-word"));
    await own.driver.actions().move({ origin: "viewport", ...at }).doubleClick().perform();
    await until(async () => (await selectionBoxes(own, paneId)) > 0, { timeout: 30000 });
    await typeInto(own, paneId, "seq 1 300\n");
    await until(async () => (await drawnRows(own, paneId)).includes("300"), { timeout: 30000 });
    await own.driver.actions().move({ origin: "viewport", ...at }).click().perform();
    await until(async () => (await selectionBoxes(own, paneId)) === 0, { timeout: 30000 });
    assert.ok((await drawnRows(own, paneId)).includes("300"));
  } finally {
    await own.stop();
  }
});

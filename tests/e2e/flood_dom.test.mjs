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
// cleared; output that scrolls meanwhile is drawn as it comes. The selection
// is dragged and the clearing click lands well away from where the drag
// began: the toolkit counts presses close together in time and place as one
// double or triple click, which would select a word or line, so neither may
// depend on how fast the driver's presses follow one another.
test("the DOM renderer draws a selection and takes it away", async () => {
  const own = await startApp({ settings: { webgl: false } });
  try {
    const paneId = await newLocalPane(own);
    await typeInto(own, paneId, "echo selectable-word\n");
    // The word's row once drawn, in the window's coordinates.
    const at = await until(() => own.driver.executeScript(
      "const row = [...document.querySelectorAll(`.pane[data-pane-id=\"${arguments[0]}\"] .xterm-rows > div`)]" +
      "  .find((r) => r.textContent.replace(/\\u00a0/g, ' ').trimEnd() === 'selectable-word');" +
      "if (!row) return null;" +
      "const r = row.getBoundingClientRect();" +
      "return { x: Math.round(r.left + 2), y: Math.round(r.top + r.height / 2) };", paneId), { timeout: 30000 });
    // From the word's first cell over a few of its characters.
    await own.driver.actions().move({ origin: "viewport", ...at }).press()
      .move({ origin: "viewport", x: at.x + 60, y: at.y }).release().perform();
    await until(async () => (await selectionBoxes(own, paneId)) > 0, { timeout: 30000 });
    await typeInto(own, paneId, "seq 1 300\n");
    await until(async () => (await drawnRows(own, paneId)).includes("300"), { timeout: 30000 });
    await own.driver.actions().move({ origin: "viewport", x: at.x + 200, y: at.y }).click().perform();
    await until(async () => (await selectionBoxes(own, paneId)) === 0, { timeout: 30000 });
    assert.ok((await drawnRows(own, paneId)).includes("300"));
  } finally {
    await own.stop();
  }
});

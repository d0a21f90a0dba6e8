import assert from "node:assert/strict";
import { test } from "node:test";
import { startApp } from "./driver.mjs";
import { FLOOD, floodArrivesWhole, newLocalPane, typeInto } from "./flood_support.mjs";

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
  } finally {
    await own.stop();
  }
});

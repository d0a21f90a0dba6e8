// What the flood files share: the numbered flood, and a pane's text, input
// and whole-arrival check through the workspace's test handle of one app.
import assert from "node:assert/strict";
import { By, until as seen } from "selenium-webdriver";
import { NUMBERED_LINES_CHECK, until } from "./driver.mjs";

export const LINES = 120000;
export const WIDTH = 100;
export const FLOOD = `seq -f %0${WIDTH}g 1 ${LINES}; echo flood-$((40+2))`;

export const screen = (app, paneId, lastLines) =>
  app.driver.executeScript("return window.pelkoWorkspace.paneText(arguments[0], arguments[1] ?? undefined) ?? '';", paneId, lastLines ?? null);
export const activePane = (app) => app.driver.executeScript("return window.pelkoWorkspace.activePaneId();");
export const typeInto = async (app, paneId, text) =>
  (await app.driver.findElement(By.css(`.pane[data-pane-id="${paneId}"] .xterm-helper-textarea`))).sendKeys(text);

export async function newLocalPane(app) {
  const before = await activePane(app);
  const button = await app.driver.wait(seen.elementLocated(By.css('[aria-label="New local terminal tab"]')), 30000);
  await button.click();
  await until(async () => ((await activePane(app)) ?? before) !== before, { timeout: 30000 });
  const paneId = await activePane(app);
  await until(async () => (await screen(app, paneId)).length > 0, { timeout: 30000 });
  return paneId;
}

// The flood's last line shows, then every numbered line is there, whole and in order.
export async function floodArrivesWhole(app, paneId, done = "flood-42") {
  // The wait lasts as long as lines keep coming: on two loaded cores the
  // flood takes many minutes, and a stalled pane fails after one.
  let last = "";
  await until(async () => new RegExp(`^${done}$`, "m").test((last = await screen(app, paneId, 5))),
    { timeout: 60000, interval: 200, progress: async () => last });
  assert.equal(await app.driver.executeScript(NUMBERED_LINES_CHECK, paneId, LINES, WIDTH), "whole");
}

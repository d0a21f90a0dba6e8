// Character widths in a real pane, as the program in it counts them: the
// terminal answers a cursor-position query after an emoji and after CJK
// text, and both take two cells, so nothing is drawn over the next character.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { By, until as seen } from "selenium-webdriver";
import { startApp, until } from "./driver.mjs";

let app;
before(async () => { app = await startApp(); });
after(async () => { await app?.stop(); });

const screen = () => app.driver.executeScript("return window.pelkoWorkspace.paneText();");

test("an emoji and CJK characters each take two cells", async () => {
  await (await app.driver.wait(seen.elementLocated(By.css('[aria-label="New local terminal tab"]')), 30000)).click();
  await until(async () => ((await screen()) ?? "").length > 0, { timeout: 30000 });
  const term = await app.driver.findElement(By.css(".pane-active .xterm-helper-textarea"));
  // Each case prints its text at the start of a line, asks where the cursor
  // is (ESC [ 6 n) and prints the column the terminal answered.
  const cases = [
    ["emoji", "\\360\\237\\230\\200x", 4],
    ["cjk", "\\344\\275\\240\\345\\245\\275x", 6],
    ["ascii", "abx", 4],
  ];
  // One case at a time: keys typed while `read` waits for the terminal's
  // answer would be read in its place.
  for (const [name, bytes] of cases) {
    await term.sendKeys(`printf '\\r${bytes}\\033[6n'; IFS='[;' read -rs -d R _ _ col; echo; echo "${name}-col=$col"\n`);
    await until(async () => new RegExp(`^${name}-col=\\d*$`, "m").test((await screen()) ?? ""), { timeout: 30000 });
  }
  const text = await screen();
  for (const [name, , col] of cases) assert.match(text, new RegExp(`^${name}-col=${col}$`, "m"), `${name}\n${text}`);
});

// Snippets and "Run on many hosts" in the real application, on local
// shells: a template snippet is filled in and runs in the active terminal
// with its value as one quoted word, and one command reaches two terminals
// after the native confirmation.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { after, before, test } from "node:test";
import { By, Key, until as seen } from "selenium-webdriver";
import { answerDialog, startApp, startWindowManager, until } from "./driver.mjs";

let app;
let wm;
before(async () => {
  // The native confirmation is answered with real keys, which needs a window manager.
  wm = await startWindowManager();
  app = await startApp({ env: { PELKO_SHELL: "/bin/bash" } });
});
after(async () => {
  await app?.stop();
  wm?.stop();
});

const screen = (paneId) => app.driver.executeScript("return window.pelkoWorkspace.paneText(arguments[0]);", paneId);
const activePane = () => app.driver.executeScript("return window.pelkoWorkspace.activePaneId();");
const chord = (key) => app.driver.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys(key).keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform();
async function openLocal() {
  await app.driver.executeScript("window.pelkoWorkspace.openPane('local', null);");
  const paneId = await activePane();
  await until(async () => /[$#] $/m.test(((await screen(paneId)) ?? "").trimEnd() + " "), { timeout: 30000, interval: 100 });
  return paneId;
}

test("a template snippet asks for its value and runs it as one word", async () => {
  const id = randomUUID();
  const r = await app.invoke("save_snippets", {
    snippets: [{ id, title: "Show word", command: "printf '<%s>\\n' {{word}}", parameterized: true, keep: { me: 1 } }],
  });
  assert.equal(r.ok, true, r.error);
  const paneId = await openLocal();
  await chord("p");
  const row = await app.driver.wait(seen.elementLocated(By.css(`.snippets-panel [data-snippet-id="${id}"]`)), 30000);
  assert.match(await app.driver.findElement(By.css(".snippets-count")).getText(), /^1 of 1 snippets$/);
  await row.findElement(By.css(".snippet-run")).click();
  const field = await app.driver.wait(seen.elementLocated(By.css(".snippet-fill input")), 30000);
  await field.sendKeys("it's  here");
  assert.equal(await app.driver.findElement(By.css(".snippet-preview")).getText(), "printf '<%s>\\n' 'it'\\''s  here'");
  await app.driver.findElement(By.xpath("//button[normalize-space()='Run command']")).click();
  await until(async () => ((await screen(paneId)) ?? "").includes("<it's  here>"), { timeout: 30000, interval: 100 });
  // The stored snippet keeps the keys the panel does not know.
  const stored = await app.invoke("load_snippets");
  assert.deepEqual(stored.value[0].keep, { me: 1 });
  await app.driver.actions().sendKeys(Key.ESCAPE).perform();
  await app.driver.wait(async () => (await app.driver.findElements(By.css(".snippets-panel"))).length === 0, 30000);
});

test("Run on many hosts types one command into each ticked terminal", async () => {
  const first = await openLocal();
  const second = await openLocal();
  await chord("k");
  // The palette may draw its field again just after it opens: a field gone
  // before the keys reached it is looked up afresh.
  const typeInPalette = async (keys) => {
    for (let attempt = 0; ; attempt++) {
      try {
        return await (await app.driver.wait(seen.elementLocated(By.css(".palette .palette-input")), 30000)).sendKeys(keys);
      } catch (e) {
        if (attempt >= 3 || !["NoSuchElementError", "StaleElementReferenceError"].includes(e.name)) throw e;
      }
    }
  };
  await typeInPalette("Run on many hosts");
  await typeInPalette(Key.ENTER);
  const dialog = await app.driver.wait(seen.elementLocated(By.css(".run-many")), 30000);
  const boxes = await dialog.findElements(By.css(".run-many-targets input[type=checkbox]"));
  assert.ok(boxes.length >= 2);
  await (await app.driver.wait(seen.elementLocated(By.css(".run-many textarea")), 30000)).sendKeys("echo many-$((6*7))");
  const run = await dialog.findElement(By.css("button[type=submit]"));
  assert.equal(await run.getText(), `Run on ${boxes.length}`);
  await run.click();
  await answerDialog("Run on many hosts", ["Return"]);
  // The report is drawn once the run has gone out.
  await app.driver.wait(async () => {
    const report = await dialog.findElements(By.css(".run-many-report p"));
    return report.length > 0 && /delivered; 0 failed\.$/.test(await report[0].getText());
  }, 30000);
  for (const paneId of [first, second])
    await until(async () => /^many-42$/m.test((await screen(paneId)) ?? ""), { timeout: 30000, interval: 100 });
  assert.equal(await dialog.findElement(By.xpath(".//button[normalize-space()='Close']")).isDisplayed(), true);
});

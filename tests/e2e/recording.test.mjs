// Recording a bash pane in the real application: a few commands recorded,
// stopped, opened in the Replay panel and sought to the last frame; a
// recording running when the shell exits is saved without being asked.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, until as seen } from "selenium-webdriver";
import { startApp, until } from "./driver.mjs";

let app;
before(async () => {
  app = await startApp({ env: { PELKO_SHELL: "/bin/bash" }, settings: { webgl: false } });
});
after(async () => { await app?.stop(); });

const screen = (paneId) => app.driver.executeScript("return window.pelkoWorkspace.paneText(arguments[0]);", paneId);
const lastLine = async (paneId) => ((await screen(paneId)) ?? "").split("\n").at(-1);
const js = (script, ...args) => app.driver.executeScript(script, ...args);
const recordings = () => path.join(app.home, ".config", "pelko", "recordings");

async function typeInto(paneId, text) {
  await app.driver.findElement(By.css(`.pane[data-pane-id="${paneId}"] .xterm-helper-textarea`)).sendKeys(text);
}
async function run(paneId, line) {
  await typeInto(paneId, line);
  await until(async () => (await lastLine(paneId)).endsWith(line), { timeout: 30000 });
  await typeInto(paneId, "\n");
}
// The new tab's pane once it is the active one: until then the active pane
// is the previous test's, whose tab the new one hides.
async function newPane() {
  const before = await js("return window.pelkoWorkspace.activePaneId();");
  await (await app.driver.wait(seen.elementLocated(By.css('[aria-label="New local terminal tab"]')), 30000)).click();
  await app.driver.wait(seen.elementLocated(By.css(".pane .xterm")), 30000);
  const pane = await until(async () => {
    const now = await js("return window.pelkoWorkspace.activePaneId();");
    return now && now !== before ? now : null;
  }, { timeout: 30000 });
  await until(async () => ((await screen(pane)) ?? "").length > 0, { timeout: 30000 });
  return pane;
}
const control = (pane) => `.pane[data-pane-id="${pane}"] .record-control`;
const controlText = (pane) => js("return document.querySelector(arguments[0])?.textContent ?? '';", control(pane));
const press = (pane) => js("document.querySelector(arguments[0] + ' button').click();", control(pane));

test("record a few commands, stop, replay and seek to the last frame", async () => {
  const pane = await newPane();
  await press(pane);
  await until(async () => (await controlText(pane)).includes("Recording · local plaintext"));
  for (const n of [1, 2, 3]) await run(pane, `echo rec-$((${n}*11))`);
  await until(async () => /^rec-33$/m.test((await screen(pane)) ?? ""), { timeout: 30000 });
  await press(pane);
  await until(async () => (await controlText(pane)).includes("Recording saved locally."), { timeout: 30000 });
  assert.equal(readdirSync(recordings()).filter((f) => f.endsWith(".cast")).length, 1);

  await js("document.querySelector(arguments[0]).click();", `.pane[data-pane-id="${pane}"] .xterm`);
  await js(`
    document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "K", code: "KeyK", ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true }));`);
  // The palette may show only after its code has loaded.
  const palette = await app.driver.wait(seen.elementLocated(By.css(".palette-input")), 30000);
  await palette.sendKeys("Session recordings", "\uE007");
  const replay = await app.driver.wait(seen.elementLocated(By.xpath("//div[contains(@class,'replay-panel')]//button[text()='Replay']")), 30000);
  await replay.click();
  await app.driver.wait(seen.elementLocated(By.css(".replay-scrub")), 30000);
  const total = await js(`
    const s = document.querySelector(".replay-scrub");
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(s, s.max);
    s.dispatchEvent(new Event("input", { bubbles: true }));
    return s.max;`);
  assert.ok(Number(total) > 0);
  await until(async () => /Frame (\d+) of \1$/.test(await js("return document.querySelector('.replay-readout').textContent")));
  const shown = () => js(`
    const b = window.pelkoReplay.term.buffer.active; const out = [];
    for (let i = 0; i < b.length; i++) out.push(b.getLine(i).translateToString(true).trimEnd());
    return out.join("\\n");`);
  await until(async () => {
    const text = await shown();
    return ["rec-11", "rec-22", "rec-33"].every((w) => new RegExp(`^${w}$`, "m").test(text));
  }, { timeout: 30000 });
  await js("document.querySelector('.feature-dialog .feature-icon[aria-label=Close]').click();");
});

test("a recording running when the shell exits is saved without asking", async () => {
  const pane = await newPane();
  await press(pane);
  await until(async () => (await controlText(pane)).includes("Recording · local plaintext"));
  await run(pane, "echo before-exit");
  await run(pane, "exit");
  await until(async () => (await controlText(pane)).includes("Recording saved locally."), { timeout: 30000 });
  const files = readdirSync(recordings()).filter((f) => f.endsWith(".cast"));
  assert.equal(files.length, 2);
  const texts = files.map((f) => JSON.parse(readFileSync(path.join(recordings(), f), "utf8")));
  const last = texts.find((c) => c.frames.some((fr) => Buffer.from(fr.bytes, "base64").toString().includes("before-exit")));
  assert.ok(last, "the exited session's output is in a saved recording");
});

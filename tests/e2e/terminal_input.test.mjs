// A bash pane in the real application: a secret typed at a prompt without
// echo never enters either history, a four-line paste asks first, and find
// jumps to a match deep in 10,000 lines of scrollback.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { By, until as seen } from "selenium-webdriver";
import { startApp, until } from "./driver.mjs";

let app;
before(async () => {
  // The default renderer: its rows in the page are what the viewport shows.
  app = await startApp({ env: { PELKO_SHELL: "/bin/bash" }, settings: { webgl: false } });
});
after(async () => { await app?.stop(); });

const CTRL_SHIFT = "\uE009\uE008";
const RELEASE = "\uE000";
const screen = (paneId) => app.driver.executeScript("return window.pelkoWorkspace.paneText(arguments[0]);", paneId);
const lastLine = async (paneId) => ((await screen(paneId)) ?? "").split("\n").at(-1);

async function typeInto(paneId, text) {
  const el = await app.driver.findElement(By.css(`.pane[data-pane-id="${paneId}"] .xterm-helper-textarea`));
  await el.sendKeys(text);
}

// Types a line, waits until the shell has echoed it, then presses Enter: the
// pane records a line only once the shell has shown it.
async function run(paneId, line) {
  await typeInto(paneId, line);
  await until(async () => (await lastLine(paneId)).endsWith(line), { timeout: 30000 });
  await typeInto(paneId, "\n");
}

let pane;
test("a secret typed at read -s is in neither history", async () => {
  const button = await app.driver.wait(seen.elementLocated(By.css('[aria-label="New local terminal tab"]')), 30000);
  await button.click();
  await app.driver.wait(seen.elementLocated(By.css(".pane .xterm")), 30000);
  pane = await app.driver.executeScript("return window.pelkoWorkspace.activePaneId();");
  await until(async () => ((await screen(pane)) ?? "").length > 0, { timeout: 30000 });

  await run(pane, 'read -s -p "Password: " pw');
  await until(async () => (await lastLine(pane)).endsWith("Password:"), { timeout: 30000 });
  await typeInto(pane, "topsecret42");
  await typeInto(pane, "\n");
  await run(pane, 'echo "length ${#pw}"');
  await until(async () => /^length 11$/m.test((await screen(pane)) ?? ""), { timeout: 30000 });

  const plain = await app.invoke("history_load");
  assert.equal(plain.ok, true);
  assert.deepEqual(plain.value.slice(0, 2), ['echo "length ${#pw}"', 'read -s -p "Password: " pw']);
  assert.ok(!JSON.stringify(plain.value).includes("topsecret42"));
  const index = await app.driver.executeScript("return localStorage.getItem('pelko.commandIndex.v1');");
  assert.ok(index.includes("read -s -p"));
  assert.ok(!index.includes("topsecret42"));
  assert.ok(!(await screen(pane)).includes("topsecret42"));
});

test("a four-line paste asks, and runs once confirmed", async () => {
  const lines = ["echo one-$((1))", "echo two-$((2))", "echo three-$((3))", "echo four-$((4))"];
  const put = await app.invoke("plugin:clipboard-manager|write_text", { text: lines.join("\n") });
  assert.equal(put.ok, true);
  await typeInto(pane, `${CTRL_SHIFT}v${RELEASE}`);
  const ask = await app.driver.wait(seen.elementLocated(By.css(".paste-confirm")), 30000);
  assert.equal(await ask.getAttribute("aria-label"), "Paste 4 lines?");
  assert.ok(!/one-1/.test(await screen(pane)));
  await ask.findElement(By.xpath(".//button[normalize-space()='Paste']")).click();
  // The last line waits on the prompt for Enter, as pasted text does.
  await until(async () => (await lastLine(pane)).endsWith(lines[3]), { timeout: 30000 });
  await typeInto(pane, "\n");
  await until(async () => /^four-4$/m.test((await screen(pane)) ?? ""), { timeout: 30000 });
  const text = await screen(pane);
  for (const word of ["one-1", "two-2", "three-3"]) assert.match(text, new RegExp(`^${word}$`, "m"));
});

test("find jumps to a match in 10,000 lines of scrollback", async () => {
  await run(pane, 'seq -f "row %g" 1 10000; echo all-printed');
  await until(async () => /^all-printed$/m.test((await screen(pane)) ?? ""), { timeout: 60000 });
  // The rows the viewport shows, as drawn (the renderer draws blanks as no-break spaces).
  const rows = () => app.driver.executeScript(
    `return [...document.querySelectorAll('.pane[data-pane-id="' + arguments[0] + '"] .xterm-rows > div')]
       .map((r) => r.textContent.replace(/\u00a0/g, " ").trimEnd()).join("\\n");`, pane);
  assert.ok(!(await rows()).includes("row 1234\n"));
  await typeInto(pane, `${CTRL_SHIFT}f${RELEASE}`);
  const field = await app.driver.wait(seen.elementLocated(By.css(".pane-search-input")), 30000);
  await field.sendKeys("row 1234");
  await until(async () => /^row 1234$/m.test(await rows()), { timeout: 30000 });
  const count = await app.driver.wait(seen.elementLocated(By.css(".pane-search-count")), 30000);
  await until(async () => (await count.getText()) === "1 of 1", { timeout: 30000 });
  // Escape closes the bar and typing reaches the shell again.
  await field.sendKeys("\uE00C");
  await until(async () => (await app.driver.findElements(By.css(".pane-search"))).length === 0, { timeout: 30000 });
  await run(pane, "echo back-$((40+2))");
  await until(async () => /^back-42$/m.test((await screen(pane)) ?? ""), { timeout: 30000 });
});

// The developer utilities in the real application: the audit log view over
// the core's own log, the timeline's stored form after real recordings, two
// writers of the notes collection, and the scratchpad's hash through the
// webview's digest.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { appendFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, until as seen } from "selenium-webdriver";
import { startApp, until } from "./driver.mjs";

let app;
before(async () => { app = await startApp(); });
after(async () => { await app?.stop(); });

const js = (script, ...args) => app.driver.executeScript(script, ...args);
// Runs `body` (the text of an async function) in the page and resolves its value.
async function inPage(body, ...args) {
  const r = await app.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     (${body})(...Array.from(arguments).slice(0, -1))
       .then((value) => done({ ok: true, value }), (e) => done({ ok: false, error: String(e) }));`,
    ...args,
  );
  assert.equal(r.ok, true, r.error);
  return r.value;
}
const click = async (css) => (await app.driver.wait(seen.elementLocated(By.css(css)), 30000)).click();
const clickText = async (text, within = "") =>
  (await app.driver.wait(seen.elementLocated(By.xpath(`${within}//button[normalize-space()=${JSON.stringify(text)}]`)), 30000)).click();
const text = (css) => js("return document.querySelector(arguments[0])?.textContent ?? null;", css);
// Sets a React-controlled field as typing would.
const fill = (css, value) => js(`
  const el = document.querySelector(arguments[0]);
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value").set.call(el, arguments[1]);
  el.dispatchEvent(new Event("input", { bubbles: true }));`, css, value);
const closeDialog = async (label) => {
  await click(`[role="dialog"][aria-label="${label}"] [aria-label="Close"], [role="dialog"][aria-label="${label}"] .btn-accent`);
  await until(async () => !(await js(`return !!document.querySelector('[role="dialog"][aria-label="${label}"]')`)));
};

test("the audit log shows the newest 500 of 600 entries, oldest first, past a damaged line", async () => {
  const appended = await inPage(`async () => {
    const { invoke } = window.__PELKO_INTERNALS__;
    for (let i = 0; i < 600; i++) await invoke("audit_append", { event: { type: "connect", host: "h" + i, label: i % 2 ? "" : "n" + i } });
    return 600;
  }`);
  assert.equal(appended, 600);
  appendFileSync(path.join(app.home, ".config", "pelko", "audit.log"), "not json {\n");

  await click('[aria-label="Open settings"]');
  await app.driver.wait(seen.elementLocated(By.xpath("//div[contains(@class,'settings-row')][span[normalize-space()='Audit log']]//button")), 30000).click();
  await until(async () => (await js("return document.querySelectorAll('.audit-table tbody tr').length")) === 500);
  const rows = await js(`return [...document.querySelectorAll('.audit-table tbody tr')].map((r) => [...r.cells].map((c) => c.textContent));`);
  assert.equal(rows[0][1], "connect");
  assert.equal(rows[0][2], "h100");
  assert.equal(rows[0][3], "label=n100");
  assert.equal(rows[1][3], "");
  assert.equal(rows[499][2], "h599");
  assert.match(rows[0][0], /\d{2}:\d{2}:\d{2}/);
  await clickText("Done", "//div[contains(@class,'audit-log')]");
  await until(async () => !(await js("return !!document.querySelector('.audit-log')")));
});

test("recorded timeline entries keep no argument, path or value in storage", async () => {
  const stored = await inPage(`async () => {
    const { timeline } = await import("/assets/timeline.js");
    timeline.setEnabled(true);
    const task = await timeline.record(timeline.begin(),
      { tool: "task", command: "npm run dev --port 3000 /srv/app/.env.production", exitCode: 1 }, "failure");
    const log = await timeline.record(timeline.begin(),
      { tool: "log", excerpt: "ERROR connection refused at /var/lib/pgdata password=hunter2 'select 42'" }, "pinned", 0);
    return { task, log, text: localStorage.getItem("pelko.timeline.v1") };
  }`);
  assert.deepEqual([stored.task, stored.log], [true, true]);
  const value = JSON.parse(stored.text);
  assert.equal(value.enabled, true);
  assert.deepEqual(value.entries.map((e) => e.command ?? e.excerpt), [
    "npm run dev [REDACTED] [REDACTED] [REDACTED]",
    "error connection refused [REDACTED] [REDACTED] [REDACTED]",
  ]);
  // The ids and times are the store's own and may hold any digits: the rest of
  // each entry is what could carry a leak.
  const kept = JSON.stringify(value.entries.map(({ id, at, startedAt, durationMs, ...rest }) => rest));
  for (const leak of ["3000", "/srv", ".env", "/var", "pgdata", "hunter2", "password", "select", "42"])
    assert.ok(!kept.includes(leak), `${leak} reached storage`);

  // The panel reads the same store the recordings went to.
  await click('[aria-label="Open Tools launcher"]');
  await app.driver.wait(seen.elementLocated(By.xpath("//button[contains(@class,'tool-tile')][.//span[normalize-space()='Debugging timeline']]")), 30000).click();
  await until(async () => (await text(".timeline-count")) === "2 of 2 entries · oldest first");
  assert.equal(await text(".timeline-entry:last-child .timeline-summary"), "error connection refused [REDACTED] [REDACTED] [REDACTED]");
  await closeDialog("Debugging timeline");
});

test("a notes collection saved elsewhere meanwhile is not overwritten", async () => {
  await click('[aria-label="Toggle Notes panel"]');
  await clickText("New note");
  await app.driver.wait(seen.elementLocated(By.css(".notes-title")), 30000);
  await fill(".notes-title", "Mine");
  const mine = await until(async () => {
    const stored = await js("return localStorage.getItem('pelko.notes.v1')");
    return stored && JSON.parse(stored)[0]?.title === "Mine" ? stored : null;
  });
  await until(async () => (await text(".notes-status")) === "Saved");

  // Another panel saves its own edit of the same collection.
  const theirs = JSON.stringify(JSON.parse(mine).map((n) => ({ ...n, title: "Theirs", updatedAt: n.updatedAt + 1 })));
  await js("localStorage.setItem('pelko.notes.v1', arguments[0])", theirs);
  await fill(".notes-title", "Mine, later");
  await until(async () => (await text(".notes-status")) === "Not saved");
  assert.equal(
    await text(".notes-save-error span"),
    "Could not save notes: saved data changed outside this panel or is unreadable. Copy your unsaved edits, then reopen Notes to load the latest data.",
  );
  assert.equal(await js("return localStorage.getItem('pelko.notes.v1')"), theirs);
});

test("the scratchpad's SHA-256 of text with emoji is that of its UTF-8 bytes", async () => {
  // The notes left unsaved ask before closing: leave them by reloading.
  await js("window.__beforeReload = true; location.reload()");
  await until(async () => js("return !window.__beforeReload && !!document.querySelector('[aria-label=\"Toggle Developer Scratchpad\"]:not(:disabled)')"), { timeout: 60000 });
  await click('[aria-label="Toggle Developer Scratchpad"]');
  await clickText("Hash", "//div[@aria-label='Scratchpad tools']");
  const input = "héllo 😀 wörld 👩‍💻\nsecond line";
  await fill(".scratchpad-input", input);
  await clickText("Compute hash");
  const digest = await until(async () => js("return document.querySelector('.scratchpad-output').value"));
  const reference = execFileSync("sha256sum", [], { input: Buffer.from(input, "utf8"), encoding: "utf8" }).split(" ")[0];
  assert.equal(digest, reference);
  // An edit hides the hash computed for the old input.
  await fill(".scratchpad-input", input + "!");
  await until(async () => (await js("return document.querySelector('.scratchpad-output').value")) === "");
});

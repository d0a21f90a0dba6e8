// Floods in the real application: everything a program prints reaches a
// local pane whole and in order (SSH and Telnet: flood_remote.test.mjs; the
// DOM renderer: flood_dom.test.mjs), screen switches in the middle of a flood
// are kept, and a flood never takes the page's memory or the keyboard: Ctrl+C
// stops it and the next command answers.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { NUMBERED_LINES_CHECK, residentBytes, screenshot, startApp, until } from "./driver.mjs";
import { colourDistance, decodePng } from "./png.mjs";
import { FLOOD, WIDTH, floodArrivesWhole, newLocalPane, screen, typeInto } from "./flood_support.mjs";

// The WebGL renderer draws here as where a GPU draws (without one the panes
// draw with the DOM renderer, which flood_dom.test.mjs covers).
const env = { PELKO_WEBGL_WITHOUT_GPU: "1" };

let app;
before(async () => {
  app = await startApp({ env, settings: { scrollback: 200000 } });
});
after(async () => {
  await app?.stop();
});

const run = (script, ...args) => app.driver.executeScript(script, ...args);

test("120,000 numbered lines in a local pane all arrive, in order", async () => {
  const paneId = await newLocalPane(app);
  await typeInto(app, paneId, `${FLOOD}\n`);
  await floodArrivesWhole(app, paneId);
});

// What the widget holds is also what the screen shows once the output
// stops: the WebGL renderer's last frames of a flood used to be drawn and never
// shown, the pane left on an earlier frame until it drew again (the next
// output, or a blink of the cursor, which an unfocused window does not do).
// The flood ends in a block of a colour nothing else on the page has, and
// then nothing: no blinking cursor, no prompt.
const MARK = "#ff00ff";
test("the end of a flood is on the screen, not only in the widget", async () => {
  const own = await startApp({ env, settings: { cursorBlink: false } });
  const dir = mkdtempSync(path.join(tmpdir(), "pelko-flood-screen-"));
  const file = path.join(dir, "flood.txt");
  try {
    await own.driver.manage().window().setRect({ width: 1600, height: 1000 });
    const paneId = await newLocalPane(own);
    const lines = Array.from({ length: 3000 }, (_, i) => `${String(i + 1).padStart(WIDTH, "0")}\r\n`).join("");
    writeFileSync(file, `${lines}\x1b[48;2;255;0;255m${" ".repeat(20)}\x1b[0m shown-42\x1b[?25l`);
    await own.driver.executeScript("window.pelkoWorkspace.typeText(arguments[0], arguments[1]);", paneId, `stty -echo; PS1=; clear; cat ${file}; sleep 120\r`);
    await until(async () => /shown-42$/m.test(await screen(own, paneId, 5)), { timeout: 120000, interval: 100 });
    const [x0, y0, w, h] = await own.driver.executeScript(
      "const r = document.querySelector('.pane[data-pane-id=\"' + arguments[0] + '\"] .xterm-screen').getBoundingClientRect(); return [r.x, r.y, r.width, r.height].map(Math.round);",
      paneId);
    const marked = async () => {
      const png = decodePng(Buffer.from(await screenshot(own.driver), "base64"));
      for (let y = y0; y < y0 + h; y += 2) for (let x = x0; x < x0 + w; x += 4) if (colourDistance(png.at(x, y), MARK) <= 8) return true;
      return false;
    };
    await until(marked, { timeout: 30000, interval: 500 }).catch(() => {});
    assert.ok(await marked(), "the flood's last lines are in the widget but not on the screen");
  } finally {
    await own.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

// Lines in the scrollback are rewrapped when the pane narrows and widens
// again; each must come back whole, neither cut short nor mixed with its
// neighbours.
test("scrolled lines survive the pane narrowing and widening again", async () => {
  const lines = 3000;
  const window = app.driver.manage().window();
  await window.setRect({ width: 1500, height: 900 });
  const paneId = await newLocalPane(app);
  await typeInto(app, paneId, `seq -f %0${WIDTH}g 1 ${lines}; echo wrap-$((40+2))\n`);
  await until(async () => /^wrap-42$/m.test(await screen(app, paneId, 5)), { timeout: 120000, interval: 200 });
  // A line of digits shorter than a numbered line: the last one is wrapped.
  const wrapped = async () => /^\d{1,99}$/m.test(await screen(app, paneId, 10));
  await window.setRect({ width: 500, height: 900 });
  await until(wrapped, { timeout: 30000, interval: 200 });
  assert.equal(await run(NUMBERED_LINES_CHECK, paneId, lines, WIDTH), "whole");
  await window.setRect({ width: 1500, height: 900 });
  await until(async () => !(await wrapped()), { timeout: 30000, interval: 200 });
  assert.equal(await run(NUMBERED_LINES_CHECK, paneId, lines, WIDTH), "whole");
});

test("a switch to the alternate screen in the middle of a flood is kept", async () => {
  const paneId = await newLocalPane(app);
  await typeInto(app, paneId, "seq 1 1500000; printf '\\033[?1049h'; seq 1 1500000; echo alt-$((1+1))\n");
  // As long as the lines keep coming: three million of them on two loaded
  // cores take minutes; a stalled pane fails after one.
  let last = "";
  await until(async () => /^alt-2$/m.test((last = await screen(app, paneId, 5))),
    { timeout: 60000, interval: 200, progress: async () => last });
  assert.equal(await run("return window.pelkoWorkspace.paneScreen(arguments[0]);", paneId), "alternate");
  assert.match(await screen(app, paneId, 5), /^1500000$/m);
});

// With the default scrollback, in a program of its own: what the web process
// holds is then what a user's would. Its memory rises with the scrollback
// filling and with what the flood leaves for the engine's collector, and
// falls with each collection; it must stay within 150 MB of the start (it
// used to reach gigabytes).
const FLOOD_GROWTH_LIMIT_BYTES = 150e6;
// The next command must answer within half a second of Ctrl+C. The time
// depends on the machine as much as on the program, so the check is the
// program's part of it: what the pane still has to draw after the key (the
// output on its way when the program stopped) is at most what it drew in
// half a second meanwhile. The times themselves go to the log.
const ANSWER_WITHIN_MS = 500;
// A pane drawing slower than that window allows (a badly loaded machine) may
// still have the least the program ever keeps on its way: the flow window's
// floor, 32 KiB, and one 8 KiB read of the terminal.
const LEAST_IN_FLIGHT_BYTES = (32 + 8) * 1024;
// The pace is taken after the flood's start, once the flow window has grown.
const PACE_FROM_MS = 2000;
const FLOOD_MS = 6000;
test("Ctrl+C stops a flood at once and the page's memory stays flat meanwhile", async () => {
  const own = await startApp({ env });
  try {
    const paneId = await newLocalPane(own);
    const pid = own.webProcessPid();
    assert.ok(pid, "the web process was not found");
    const start = residentBytes(pid);
    const parsed = () => own.driver.executeScript("return [window.pelkoWorkspace.parsedBytes(arguments[0]), performance.now()];", paneId);
    await typeInto(own, paneId, "yes\n");
    let peak = start;
    let from;
    for (const begin = Date.now(); Date.now() < begin + FLOOD_MS; ) {
      peak = Math.max(peak, residentBytes(pid));
      if (!from && Date.now() >= begin + PACE_FROM_MS) from = await parsed();
      await new Promise((r) => setTimeout(r, 100));
    }
    // The key, and the pane's count at that moment, in one turn of the page.
    const [atKey, keyAt] = await own.driver.executeScript(`
      const ws = window.pelkoWorkspace;
      const at = [ws.parsedBytes(arguments[0]), performance.now()];
      ws.typeText(arguments[0], "\\u0003");
      ws.typeText(arguments[0], "echo back-$((1+1))\\r");
      return at;`, paneId);
    const stopped = Date.now();
    await until(async () => /^back-2$/m.test(await screen(own, paneId, 5)), { timeout: 30000, interval: 20 });
    const answeredMs = Date.now() - stopped;
    const [afterKey] = await parsed();
    peak = Math.max(peak, residentBytes(pid));
    const pace = (atKey - from[0]) / (keyAt - from[1]); // bytes a millisecond
    const behind = afterKey - atKey;
    console.log(
      `# after Ctrl+C the next command answered in ${answeredMs} ms, with ${(behind / 1024).toFixed(0)} KiB still to draw ` +
        `(${(behind / pace).toFixed(0)} ms at the pane's pace of ${(pace / 1e3).toFixed(2)} MB/s); web process ` +
        `${(start / 1e6).toFixed(0)} MB at the start, at most ${(peak / 1e6).toFixed(0)} MB during the flood`,
    );
    assert.ok(pace > 0, "the pane drew nothing of the flood");
    assert.ok(behind <= Math.max(pace * ANSWER_WITHIN_MS, LEAST_IN_FLIGHT_BYTES),
      `${behind} bytes were still to draw after Ctrl+C: ${(behind / pace).toFixed(0)} ms at the pane's pace`);
    assert.ok(peak - start < FLOOD_GROWTH_LIMIT_BYTES, `the web process grew by ${((peak - start) / 1e6).toFixed(0)} MB`);
  } finally {
    await own.stop();
  }
});

// The measurement behind terminal_cat.sh. Both terminals get the same file
// and the same 160×45 cells; pelko's time runs from the typed command to the
// marker printed after `cat` showing on the pane's screen, xterm's from the
// same command starting to it ending (xterm reads its pty only as fast as it
// draws, so the end of `cat` is the end of its drawing).
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { By } from "../tests/e2e/node_modules/selenium-webdriver/index.js";
import { startApp, until } from "../tests/e2e/driver.mjs";

// 50 MB is the flood; 4 MB stays within what a pane holds while it draws,
// so nothing is dropped and the two draw the same bytes.
const SIZES_MB = (process.env.PELKO_BENCH_CAT_MB ?? "50,4").split(",").map(Number);
const dir = mkdtempSync(path.join(tmpdir(), "pelko-bench-cat-"));
const file = path.join(dir, "big.txt");
let SIZE_BYTES = 0;

// Printable lines of 100 characters, so both terminals wrap and scroll alike.
function makeFile() {
  const line = (i) => `${String(i).padStart(9, "0")} ${"the quick brown fox jumps over the lazy dog 0123456789 ".repeat(2).slice(0, 89)}\n`;
  const lines = [];
  for (let i = 0; lines.length * 100 < SIZE_BYTES; i++) lines.push(line(i));
  writeFileSync(file, lines.join(""));
  return lines.at(-1).trimEnd();
}

async function pelko(lastLine, settings) {
  const home = mkdtempSync(path.join(tmpdir(), "pelko-bench-home-"));
  mkdirSync(path.join(home, ".config", "pelko"), { recursive: true });
  writeFileSync(path.join(home, ".config", "pelko", "settings.json"), JSON.stringify(settings));
  const app = await startApp({ home });
  try {
    const d = app.driver;
    await d.executeScript("window.resizeTo && window.resizeTo(1600, 1000)");
    await (await d.findElement(By.css('[aria-label="New local terminal tab"]'))).click();
    await until(async () => d.executeScript("return !!window.pelkoWorkspace.activePaneId()"), { timeout: 15000 });
    const paneId = await d.executeScript("return window.pelkoWorkspace.activePaneId();");
    await until(async () => ((await d.executeScript("return window.pelkoWorkspace.paneText(arguments[0]);", paneId)) ?? "").length > 0, { timeout: 30000 });
    const input = await d.findElement(By.css(`.pane[data-pane-id="${paneId}"] .xterm-helper-textarea`));
    const marker = "CAT-DONE-" + "42";
    const started = Date.now();
    await input.sendKeys(`cat ${file}; echo CAT-DONE-$((40+2))\n`);
    // Only the last lines matter; reading them is cheap.
    const tail = `return window.pelkoWorkspace.paneText(arguments[0], 60) ?? "";`;
    let screen = "";
    await until(async () => (screen = await d.executeScript(tail, paneId)).includes(`\n${marker}`), { timeout: 600000, interval: 100 });
    const ms = Date.now() - started;
    const dropped = await d.executeScript("return window.pelkoWorkspace.droppedBytes(arguments[0]);", paneId);
    return { ms, dropped, lastLineShown: screen.includes(lastLine) };
  } finally {
    await app.stop();
    rmSync(home, { recursive: true, force: true });
  }
}

function xterm() {
  const start = path.join(dir, "xterm.start");
  const end = path.join(dir, "xterm.end");
  const script = `date +%s%N > ${start}; cat ${file}; date +%s%N > ${end}`;
  execFileSync("xterm", ["-geometry", "160x45", "-fa", "DejaVu Sans Mono", "-fs", "10", "-e", "sh", "-c", script], { stdio: "ignore" });
  if (!existsSync(end)) throw new Error("xterm did not finish the cat");
  const ns = BigInt(readFileSync(end, "utf8").trim()) - BigInt(readFileSync(start, "utf8").trim());
  return Number(ns / 1000000n);
}

try {
  for (const mb of SIZES_MB) {
    SIZE_BYTES = mb * 1000 * 1000;
    const lastLine = makeFile();
    const theirs = xterm();
    const ours = await pelko(lastLine, process.env.PELKO_BENCH_WEBGL === "0" ? { webgl: false } : {});
    console.log(`cat of ${mb} MB: pelko ${ours.ms} ms, xterm ${theirs} ms, ratio pelko/xterm ${(ours.ms / theirs).toFixed(2)}`);
    console.log(`  pelko: last line on screen ${ours.lastLineShown ? "yes" : "no"}, output dropped by flow control ${ours.dropped} bytes`);
    if (!ours.lastLineShown) process.exitCode = 1;
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
}

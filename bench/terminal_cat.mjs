// The measurement behind terminal_cat.sh: the program's local pane against
// Debian's xterm on the same display, in the same run, with the same
// command and the same 160×45 cells.
//
// 1. Throughput: a 12 MB numbered flood (`seq -f %0100g 1 120000`) and a
//    50 MB `cat`, until the prompt is back, xterm's run just before each of
//    the pane's. Both clocks start when the
//    command starts (the shell writes the time first); xterm's stops when
//    the command ends (xterm reads its pty only as fast as it takes the
//    output in), the pane's when the line printed after the command is on
//    its screen. Every line is checked afterwards: the whole flood, and the
//    last 200,000 lines of the cat (the scrollback). xterm keeps as many
//    lines as the pane does. Both renderers; with the CPU time the
//    program's processes (window and page) spent meanwhile, and the
//    machine's load average at the end (on a busy machine the ratio says
//    little: xterm is one process, the program several).
// 2. Ctrl+C in a flooding pane (`yes`, another pane of the same tab beside
//    it): from the key until the next command's answer is on the screen;
//    and how far the web process's resident memory rose meanwhile, in a
//    window of its own with the default scrollback, as a user's would.
//    Key-to-echo latency is key_echo.sh's: real keys, timed on the screen.
// Goal: the pane no slower than xterm (ratio at most 1.0), nothing lost.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import path from "node:path";
import { By } from "../tests/e2e/node_modules/selenium-webdriver/index.js";
import { NUMBERED_LINES_CHECK, cpuSeconds, descendants, removeHome, residentBytes, startApp, until } from "../tests/e2e/driver.mjs";

const FLOOD_LINES = 120000;
const WIDTH = 100;
const CAT_MB = Number(process.env.PELKO_BENCH_CAT_MB ?? 50);
const SCROLLBACK = 200000;
const RENDERERS = (process.env.PELKO_BENCH_RENDERERS ?? "webgl,dom").split(",");
// PELKO_BENCH_CASES=flood or =cat runs one throughput case only;
// PELKO_BENCH_RESPONSIVENESS=0 leaves out the Ctrl+C part.
const ONLY = process.env.PELKO_BENCH_CASES?.split(",");
const RESPONSIVENESS = process.env.PELKO_BENCH_RESPONSIVENESS !== "0";
// PELKO_BENCH_ROUNDS=N measures the throughput cases N times (a fresh
// window each), with the median and worst ratio at the end; the
// responsiveness part runs in the first round only.
const ROUNDS = Math.max(1, Number(process.env.PELKO_BENCH_ROUNDS ?? 1));

const dir = mkdtempSync(path.join(tmpdir(), "pelko-bench-cat-"));
const file = path.join(dir, "big.txt");
const startFile = path.join(dir, "start");

// Numbered printable lines of 100 bytes with their line feed.
function makeFile() {
  const tail = " the quick brown fox jumps over the lazy dog 0123456789".repeat(2).slice(0, WIDTH - 10);
  const lines = [];
  for (let i = 1; lines.length * WIDTH < CAT_MB * 1e6; i++) lines.push(`${String(i).padStart(9, "0")}${tail}\n`);
  writeFileSync(file, lines.join(""));
  return lines.length;
}

const CASES = [
  { key: "flood", name: `numbered flood of ${(FLOOD_LINES * (WIDTH + 1) / 1e6).toFixed(1)} MB`, command: `seq -f %0${WIDTH}g 1 ${FLOOD_LINES}` },
  { key: "cat", name: `cat of ${CAT_MB} MB`, command: `cat ${file}` },
];

// In the page: the time the marker line is first on the pane's screen.
const WATCH = `
  const [paneId, marker] = arguments;
  window.__benchSeen = 0;
  const look = () => {
    const text = window.pelkoWorkspace.paneText(paneId, 4) ?? "";
    if (new RegExp("^" + marker + "$", "m").test(text)) window.__benchSeen = Date.now();
    else requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
`;

// In the page: the cat's last lines, consecutive up to its last one.
const VERIFY_CAT = `
  const [paneId, last, want] = arguments;
  const lines = (window.pelkoWorkspace.paneText(paneId) ?? "").split("\\n").filter((l) => /^\\d{9} the quick/.test(l));
  if (lines.length < want) return "only " + lines.length + " lines of the cat are kept";
  for (let k = 0; k < want; k++) {
    const n = Number(lines[lines.length - 1 - k].slice(0, 9));
    if (n !== last - k) return "line " + (last - k) + " is missing or out of place";
  }
  return "the last " + want + " lines";
`;

const percentile = (values, q) => {
  const v = [...values].sort((a, b) => a - b);
  return v[Math.min(v.length - 1, Math.max(0, Math.ceil(q * v.length) - 1))];
};

async function withApp(settings, fn) {
  const home = mkdtempSync(path.join(tmpdir(), "pelko-bench-home-"));
  mkdirSync(path.join(home, ".config", "pelko"), { recursive: true });
  writeFileSync(path.join(home, ".config", "pelko", "settings.json"), JSON.stringify(settings));
  // The WebGL renderer is measured on this machine's software GL, where the
  // program itself would draw with the DOM renderer.
  const app = await startApp({ home, env: settings.webgl ? { PELKO_WEBGL_WITHOUT_GPU: "1" } : {} });
  try {
    await app.driver.executeScript("window.resizeTo && window.resizeTo(1600, 1000)");
    return await fn(app);
  } finally {
    await app.stop();
    await removeHome(home);
  }
}

async function newPane(d, { split = false } = {}) {
  const before = await d.executeScript("return window.pelkoWorkspace.activePaneId();");
  if (split) {
    const input = await d.findElement(By.css(`.pane[data-pane-id="${before}"] .xterm-helper-textarea`));
    await input.sendKeys("\uE009\uE008d\uE000");
  } else {
    await (await d.findElement(By.css('[aria-label="New local terminal tab"]'))).click();
  }
  await until(async () => ((await d.executeScript("return window.pelkoWorkspace.activePaneId();")) ?? before) !== before, { timeout: 15000 });
  const paneId = await d.executeScript("return window.pelkoWorkspace.activePaneId();");
  // The shell is ready once its prompt is there.
  await until(async () => ((await d.executeScript("return window.pelkoWorkspace.paneText(arguments[0]) ?? '';", paneId)) ?? "").length > 0, { timeout: 30000 });
  await new Promise((r) => setTimeout(r, 300));
  return paneId;
}

// One case in a fresh pane: ms from the command's start to the marker on screen.
async function paneRun(app, c, verify) {
  const d = app.driver;
  const paneId = await newPane(d);
  const marker = `BENCH-DONE-${Math.floor(Math.random() * 1e9)}`;
  rmSync(startFile, { force: true });
  await d.executeScript(WATCH, paneId, marker);
  // The marker is made by the shell, so the typed line never matches it.
  const [head, tail] = [marker.slice(0, 11), marker.slice(11)];
  await d.executeScript("window.pelkoWorkspace.typeText(arguments[0], arguments[1]);", paneId,
    `date +%s%3N > ${startFile}; ${c.command}; echo ${head}''${tail}\r`);
  const ours = [app.pid(), ...descendants(app.pid())];
  const cpu0 = cpuSeconds(ours);
  await until(async () => (await d.executeScript("return window.__benchSeen;")) > 0, { timeout: 900000, interval: 100 });
  const cpu = cpuSeconds(ours) - cpu0;
  const seenAt = await d.executeScript("return window.__benchSeen;");
  const ms = seenAt - Number(readFileSync(startFile, "utf8").trim());
  return { ms, cpu, check: await d.executeScript(...verify(paneId)) };
}

function xtermRun(command) {
  const end = path.join(dir, "xterm.end");
  rmSync(end, { force: true });
  const script = `date +%s%3N > ${startFile}; ${command} ; date +%s%3N > ${end}`;
  execFileSync("xterm", ["-geometry", "160x45", "-fa", "DejaVu Sans Mono", "-fs", "10", "-sl", String(SCROLLBACK),
    "-e", "sh", "-c", script], { stdio: "ignore" });
  if (!existsSync(end)) throw new Error("xterm did not finish the command");
  return Number(readFileSync(end, "utf8").trim()) - Number(readFileSync(startFile, "utf8").trim());
}

// The Ctrl+C script runs as long as the pane takes: on a busy
// machine longer than the driver's default limit for a script.
const RESPONSIVENESS_SCRIPT_MS = 300000;

async function responsiveness(app) {
  const d = app.driver;
  await d.manage().setTimeouts({ script: RESPONSIVENESS_SCRIPT_MS });
  const flooding = await newPane(d);
  await newPane(d, { split: true });
  const pid = app.webProcessPid();
  const start = residentBytes(pid);
  let peak = start;
  const sampler = setInterval(() => (peak = Math.max(peak, residentBytes(pid))), 100);
  await d.executeScript("window.pelkoWorkspace.typeText(arguments[0], 'yes\\r');", flooding);
  await new Promise((r) => setTimeout(r, 5000));
  // Ctrl+C in the flooding pane, then a command; timed in the page.
  const ctrlC = await d.executeAsyncScript(`
    const [paneId, done] = [arguments[0], arguments[arguments.length - 1]];
    const ws = window.pelkoWorkspace;
    const t0 = performance.now();
    ws.typeText(paneId, "\\u0003");
    ws.typeText(paneId, "echo back-$((40+2))\\r");
    const look = () => /^back-42$/m.test(ws.paneText(paneId, 5) ?? "") ? done(performance.now() - t0) : requestAnimationFrame(look);
    requestAnimationFrame(look);
  `, flooding);
  clearInterval(sampler);
  return { ctrlC, growth: peak - start };
}

try {
  const catLines = makeFile();
  const verifiers = [
    (paneId) => [NUMBERED_LINES_CHECK, paneId, FLOOD_LINES, WIDTH],
    (paneId) => [VERIFY_CAT, paneId, catLines, Math.min(catLines, SCROLLBACK)],
  ];
  const chosen = CASES.map((c, i) => ({ ...c, verify: verifiers[i] })).filter((c) => !ONLY || ONLY.includes(c.key));
  let lost = false;
  const ratios = new Map();
  for (let round = 1; round <= ROUNDS; round++) for (const renderer of RENDERERS) {
    await withApp({ scrollback: SCROLLBACK, webgl: renderer === "webgl" }, async (app) => {
      for (const c of chosen) {
        // xterm just before the pane: a machine whose load changes within a
        // run then weighs on both sides of the ratio alike.
        const theirs = xtermRun(c.command);
        const ours = await paneRun(app, c, c.verify);
        const ratio = ours.ms / theirs;
        const key = `${c.name}, ${renderer} renderer`;
        ratios.set(key, [...(ratios.get(key) ?? []), ratio]);
        console.log(`${key}: pelko ${ours.ms} ms, xterm ${theirs} ms, ` +
          `ratio pelko/xterm ${ratio.toFixed(2)} (goal at most 1.0); ${ours.cpu.toFixed(1)} s of CPU; ` +
          `on screen: ${ours.check}; load average ${loadavg()[0].toFixed(1)}`);
        if (!/^(whole|the last)/.test(ours.check)) lost = true;
      }
    });
    if (RESPONSIVENESS && round === 1) await withApp({ webgl: renderer === "webgl" }, async (app) => {
      const r = await responsiveness(app);
      console.log(`while a pane floods (${renderer} renderer): Ctrl+C in the flooding pane to the next answer ${r.ctrlC.toFixed(0)} ms ` +
        `(goal 500 ms); web process grew by at most ${(r.growth / 1e6).toFixed(0)} MB meanwhile (goal 150 MB)`);
    });
  }
  if (ROUNDS > 1) for (const [key, r] of ratios)
    console.log(`${key}: ratio pelko/xterm over ${r.length} rounds: median ${percentile(r, 0.5).toFixed(2)}, ` +
      `worst ${Math.max(...r).toFixed(2)}, best ${Math.min(...r).toFixed(2)}`);
  if (lost) process.exitCode = 1;
} finally {
  rmSync(dir, { recursive: true, force: true });
}

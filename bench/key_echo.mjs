// The measurement behind key_echo.sh: a real key (XTest) to the focused
// terminal and the time until its typing row changes on the screen
// (XGetImage), as a person sees it; the program's local pane with both
// renderers against Debian's xterm and alacritty on the same display, in
// the same run, each round in a rotated order.
//
// Idle: nothing else runs. Flood: the program's window has a second pane in
// the same tab (split, visible) and a pane in a background tab, each running
// `cat` of a 50 MB file over and over; each peer has its own second window
// doing the same, beside the typing one. The floods run only while their
// terminal is measured. Each round types KEYS keys GAP_MS after the last
// echo; p50 and p99 over all rounds.
//
// Goals: idle p50 at most 8 ms and no more than 2x alacritty's; during a
// flood p50 at most 16 ms and p99 at most 50 ms, with either renderer.
//
// PELKO_BENCH_TRACE=1 also says where each key's time goes in the program
// (medians per stage): the key event in the page (a listener of its own),
// the command's hand-off to the relay (a listener of its own on the bridge's
// event), the write to the pty and the echo's read (strace on the typing session's
// two threads alone, which do nothing else), the echo's delivery into the
// page (a listener of its own on `session-output`), the next rendering
// update (an animation frame queued at the delivery: it starts the update
// that paints what the widget drew), and the row's change on the screen
// (the probe). PELKO_BENCH_TRACE=page: the page's stages alone, without
// strace: the key handlers, the echo's delivery, the rows' change, the next
// frame and a zero timer set in it.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import path from "node:path";
import { By } from "../tests/e2e/node_modules/selenium-webdriver/index.js";
import { mainWindow, removeHome, sh, startApp, until } from "../tests/e2e/driver.mjs";

const build = process.env.PELKO_BENCH_BUILD;
const probe = path.join(build, "bench", "key_echo_probe");
const ROUNDS = Math.max(1, Number(process.env.PELKO_BENCH_ROUNDS ?? 5));
const KEYS = Math.max(2, Number(process.env.PELKO_BENCH_KEYS ?? 30));
const GAP_MS = Number(process.env.PELKO_BENCH_GAP_MS ?? 80);
const CAT_MB = Number(process.env.PELKO_BENCH_CAT_MB ?? 50);
const RENDERERS = (process.env.PELKO_BENCH_RENDERERS ?? "webgl,dom").split(",");
const PEERS = (process.env.PELKO_BENCH_PEERS ?? "xterm,alacritty").split(",").filter(Boolean);
const CASES = (process.env.PELKO_BENCH_CASES ?? "idle,flood").split(",");
const TRACE = process.env.PELKO_BENCH_TRACE === "1";
// PELKO_BENCH_TRACE=page: the page's own stages alone, no strace (which
// slows the session threads' every system call).
const PAGE_STAGES = process.env.PELKO_BENCH_TRACE === "page";
// A shell's prompt at the end of a line (root's ends in #).
const PROMPT = /[$#] *$/;

const dir = mkdtempSync(path.join(tmpdir(), "pelko-bench-keys-"));
const file = path.join(dir, "big.txt");
const FLOOD = `while :; do cat ${file}; done\r`;

function makeFile() {
  const tail = " the quick brown fox jumps over the lazy dog 0123456789".repeat(2).slice(0, 90);
  const lines = [];
  for (let i = 1; lines.length * 100 < CAT_MB * 1e6; i++) lines.push(`${String(i).padStart(9, "0")}${tail}\n`);
  writeFileSync(file, lines.join(""));
}

const percentile = (values, q) => {
  const v = [...values].sort((a, b) => a - b);
  return v[Math.min(v.length - 1, Math.max(0, Math.ceil(q * v.length) - 1))];
};

// One round of keys to the window's area: [latency ms, wall-clock ms of the key] each.
function probeKeys(win, rect) {
  const out = execFileSync(probe, [String(win), ...[rect.x, rect.y, rect.w, rect.h].map((n) => String(Math.round(n))),
    String(KEYS), String(GAP_MS)], { encoding: "utf8", timeout: 1800000, stdio: ["ignore", "pipe", "inherit"] });
  return out.trim().split("\n").map((l) => l.split(" ").map(Number));
}
const probeRound = (win, rect) => probeKeys(win, rect).map(([ms]) => ms);

// In the page: wall-clock times of the typing pane's key events, its
// output's deliveries and the animation frame after each delivery.
const PAGE_TRACE = `
  const [paneId, sessionId] = arguments;
  const at = () => performance.timeOrigin + performance.now();
  const t = (window.__keyTrace = { key: [], posted: [], delivered: [], rows: [], frame: [], rendered: [] });
  document.addEventListener("keydown", () => t.key.push(at()), true);
  // The bridge hands each command to the relay as this event's text.
  document.addEventListener("pelko:message", (e) => {
    if (String(e.detail).includes('"cmd":"write_session"')) t.posted.push(at());
  }, true);
  window.__PELKO_INTERNALS__.listen("session-output", (e) => {
    if (e.payload.id !== sessionId) return;
    t.delivered.push(at());
    requestAnimationFrame(() => {
      t.frame.push(at());
      // A zero timer set in the frame: it runs once the frame's callbacks,
      // style and layout are done, and may run before all of the paint (a
      // message port's message takes milliseconds longer in this engine).
      setTimeout(() => t.rendered.push(at()), 0);
    });
  });
  const pane = document.querySelector('.pane[data-pane-id="' + paneId + '"]');
  // The typing pane's rows changed (the widget drew the echo into them).
  new MutationObserver(() => t.rows.push(at())).observe(pane.querySelector(".xterm-rows"),
    { childList: true, subtree: true, characterData: true });
`;

// strace -ttt -T lines of the typing session's threads: wall-clock ms at
// which each write to the pty and each read from it returned (a call's
// start plus its duration; a call resumed after another thread's line is
// printed as it returns).
function straceTimes(text) {
  const out = { write: [], read: [] };
  for (const line of text.split("\n")) {
    const whole = /^(?:\d+\s+)?(\d+\.\d+) (write|read)\(\d+, .*\) = (\d+) <([\d.]+)>$/.exec(line);
    const resumed = /^(?:\d+\s+)?(\d+\.\d+) <\.\.\. (write|read) resumed>.*\) = (\d+) <([\d.]+)>$/.exec(line);
    const m = whole ?? resumed;
    if (m && Number(m[3]) > 0) out[m[2]].push((Number(m[1]) + (whole ? Number(m[4]) : 0)) * 1000);
  }
  return out;
}

// Per key: the first of each list of marks after the previous stage's
// mark, up to the echo on the screen; `names` has one stage more than
// `marks` (from the key to the first mark, ..., from the last mark to the
// screen). The page's clock counts whole milliseconds: the mean of many
// keys is the finer figure (the steps fall at random phases of its tick).
function stageLines(keys, marks, names) {
  const first = (list, from, to) => list.find((x) => x >= from && x <= to);
  const stages = names.map(() => []);
  let whole = 0;
  for (const [ms, t0] of keys) {
    const end = t0 + ms;
    const at = [t0];
    for (const list of marks) {
      const m = first(list, at[at.length - 1], end);
      if (m === undefined) break;
      at.push(m);
    }
    if (at.length <= marks.length) continue;
    whole++;
    at.push(end);
    for (let i = 0; i < names.length; i++) stages[i].push(at[i + 1] - at[i]);
  }
  const mean = (v) => v.reduce((x, y) => x + y, 0) / v.length;
  const shown = (v, f) => (v.length ? f(v).toFixed(2) : "-");
  return names.map((name, i) => `  ${name}: mean ${shown(stages[i], mean)} ms, median ${shown(stages[i], (v) => percentile(v, 0.5))} (p90 ${shown(stages[i], (v) => percentile(v, 0.9))})`).join("\n") +
    `\n  (${whole} of ${keys.length} keys had every stage)`;
}

// With strace: the page's marks and the pty's system calls.
const stageTable = (keys, page, sys) => stageLines(keys, [page.key, page.posted, sys.write, sys.read, page.delivered, page.frame], [
  "X key event to the page's keydown", "keydown to the command's post (page: widget, input handling)",
  "post to the write to the pty (relay, core's intake, write_session)",
  "pty write to the echo's read (kernel, shell)", "echo read to its delivery in the page (core batching, delivery)",
  "delivery to the next frame (widget parse, a typed pane's draw, the wait for WebKit's rendering update)",
  "that frame to the row changed on screen (layout, WebKit's paint, the window's draw)"]);

// The page's stages alone (wall-clock marks in the page).
const pageStageTable = (keys, page) => stageLines(keys, [page.key, page.posted, page.delivered, page.rows, page.frame, page.rendered], [
  "X key event to the page's keydown", "keydown to the command's post (widget, input handling)",
  "post to the echo's delivery (relay, pty, shell, core)", "delivery to the rows changed (bridge, widget parse and draw)",
  "rows changed to the next frame (the wait for WebKit's rendering update)",
  "frame to a zero timer set in it (the rendering update: style, layout, some of the paint)",
  "that timer to the row changed on screen (the rest of the paint, the hand-over, the window's draw)"]);

// ---- the program ----

async function pelkoSide(renderer) {
  const home = mkdtempSync(path.join(tmpdir(), "pelko-bench-home-"));
  mkdirSync(path.join(home, ".config", "pelko"), { recursive: true });
  writeFileSync(path.join(home, ".config", "pelko", "settings.json"),
    JSON.stringify({ webgl: renderer === "webgl", cursorBlink: false, inlineSuggestions: false }));
  // The WebGL renderer's figure is taken on this machine's software GL,
  // where the program itself would draw with the DOM renderer.
  const app = await startApp({ home, env: renderer === "webgl" ? { PELKO_WEBGL_WITHOUT_GPU: "1" } : {} });
  const d = app.driver;
  await d.executeScript("window.resizeTo && window.resizeTo(1600, 1000)");
  const active = () => d.executeScript("return window.pelkoWorkspace.activePaneId();");
  const newPane = async (split) => {
    const before = await active();
    if (split) {
      const input = await d.findElement(By.css(`.pane[data-pane-id="${before}"] .xterm-helper-textarea`));
      await input.sendKeys("\uE009\uE008d\uE000");
    } else {
      await (await d.findElement(By.css('[aria-label="New local terminal tab"]'))).click();
    }
    await until(async () => ((await active()) ?? before) !== before, { timeout: 30000 });
    const id = await active();
    await until(async () => ((await d.executeScript("return window.pelkoWorkspace.paneText(arguments[0]) ?? '';", id)) ?? "").trim().length > 0, { timeout: 30000 });
    return id;
  };
  const background = await newPane(false);
  const beside = await newPane(false);
  const before = new Set(readdirSync(`/proc/${app.pid()}/task`));
  const typing = await newPane(true);
  const sessionThreads = readdirSync(`/proc/${app.pid()}/task`).filter((t) => !before.has(t));
  const sessionId = await d.executeScript("return window.pelkoWorkspace.panes().find((p) => p.paneId === arguments[0])?.sessionId;", typing);
  if (TRACE || PAGE_STAGES) await d.executeScript(PAGE_TRACE, typing, sessionId);
  // The last line with text on a pane's screen.
  const lastLine = (id) => d.executeScript(
    "return (window.pelkoWorkspace.paneText(arguments[0]) ?? '').split('\\n').filter((l) => l.trim()).pop() ?? '';", id);
  const type = (id, text) => d.executeScript("window.pelkoWorkspace.typeText(arguments[0], arguments[1]);", id, text);
  // The prompt of the typing pane settles before the area is measured.
  await until(async () => PROMPT.test(await lastLine(typing)), { timeout: 30000 });
  const r = await d.executeScript(`const e = document.querySelector('.pane[data-pane-id="' + arguments[0] + '"] .xterm-screen').getBoundingClientRect();
    const k = window.devicePixelRatio || 1; return { x: e.left * k, y: e.top * k, w: e.width * k, h: e.height * k };`, typing);
  const win = mainWindow().id;
  const flooding = [background, beside];
  return {
    name: `pelko (${renderer})`,
    async measure(flood) {
      if (flood) {
        for (const id of flooding) await type(id, FLOOD);
        // Both floods are on their way before the first key.
        await until(async () => {
          for (const id of flooding) if (!((await d.executeScript("return window.pelkoWorkspace.parsedBytes(arguments[0]);", id)) > 1e6)) return false;
          return true;
        }, { timeout: 300000, interval: 100 });
      }
      let tracer = null;
      const traceFile = path.join(dir, "strace.txt");
      if (TRACE) {
        await d.executeScript("for (const k in window.__keyTrace) window.__keyTrace[k].length = 0;");
        tracer = spawn("strace", ["-ttt", "-T", "-e", "trace=read,write", "-o", traceFile, ...sessionThreads.flatMap((t) => ["-p", t])], { stdio: "ignore" });
        // Attached once strace has written its first line for each thread.
        await until(() => { try { return readFileSync(traceFile, "utf8").length > 0; } catch { return false; } }, { timeout: 30000 }).catch(() => {});
      }
      if (PAGE_STAGES) await d.executeScript("for (const k in window.__keyTrace) window.__keyTrace[k].length = 0;");
      try {
        const keys = probeKeys(win, r);
        if (PAGE_STAGES) {
          const page = await d.executeScript("return window.__keyTrace;");
          console.log(`where the time goes in the page, pelko (${renderer}), ${flood ? "while two panes flood" : "idle"} (per key):\n` +
            pageStageTable(keys, page));
        }
        if (tracer) {
          tracer.kill("SIGINT");
          await new Promise((res) => (tracer.exitCode !== null ? res() : tracer.once("exit", res)));
          const page = await d.executeScript("return window.__keyTrace;");
          console.log(`where the time goes, pelko (${renderer}), ${flood ? "while two panes flood" : "idle"} (per key):\n` +
            stageTable(keys, page, straceTimes(readFileSync(traceFile, "utf8"))));
        }
        return keys.map(([ms]) => ms);
      } finally {
        if (flood) for (const id of flooding) {
          await type(id, "\u0003");
          // The flood has stopped once its pane shows a prompt again.
          await until(async () => PROMPT.test(await lastLine(id)), { timeout: 120000, interval: 100 });
        }
      }
    },
    stop: async () => {
      await app.stop();
      await removeHome(home);
    },
  };
}

// ---- the peers: a typing window on the left, its flooding one on the right ----

const peerCommands = {
  xterm: (name, x, cmd) => ["xterm", ["-name", name, "-geometry", `100x30+${x}+0`, "-fa", "DejaVu Sans Mono", "-fs", "10", "-e", ...cmd]],
  alacritty: (name, x, cmd) => ["alacritty", ["--class", name, "-o", "window.dimensions.columns=100", "-o", "window.dimensions.lines=30",
    "-o", `window.position.x=${x}`, "-o", "window.position.y=0", "-o", "cursor.style.blinking=Never", "-e", ...cmd]],
};

const SHELL = ["bash", "--norc", "--noprofile"];

async function peerWindow(kind, name, x, cmd) {
  const [program, args] = peerCommands[kind](name, x, cmd);
  const proc = spawn(program, args, { stdio: "ignore", env: { ...process.env, PS1: "$ " } });
  const id = await until(() => {
    try { return sh("xdotool", ["search", "--onlyvisible", "--classname", `^${name}$`]).trim().split("\n")[0]; }
    catch { return ""; }
  }, { timeout: 60000 });
  sh("xdotool", ["windowmove", id, String(x), "0"]);
  return { proc, id };
}

async function peerSide(kind) {
  const typing = await peerWindow(kind, `keyecho-${kind}`, 0, SHELL);
  const geometry = Object.fromEntries(sh("xdotool", ["getwindowgeometry", "--shell", typing.id]).trim().split("\n").map((l) => l.split("=")));
  const rect = { x: 0, y: 0, w: Number(geometry.WIDTH), h: Number(geometry.HEIGHT) };
  // The shell's first prompt is drawn before the area is measured.
  execFileSync(probe, [typing.id, "0", "0", String(rect.w), String(rect.h), "0", "0"], { timeout: 120000 });
  return {
    name: kind,
    async measure(flood) {
      const flooding = flood ? await peerWindow(kind, `keyecho-${kind}-flood`, 820, ["sh", "-c", FLOOD.trim()]) : null;
      try {
        return probeRound(typing.id, rect);
      } finally {
        if (flooding) {
          flooding.proc.kill();
          await new Promise((r) => (flooding.proc.exitCode !== null ? r() : flooding.proc.once("exit", r)));
        }
      }
    },
    stop: async () => {
      typing.proc.kill();
      await new Promise((r) => (typing.proc.exitCode !== null ? r() : typing.proc.once("exit", r)));
    },
  };
}

try {
  makeFile();
  const results = new Map();
  for (const renderer of RENDERERS) {
    // The program's window covers the screen; each peer is started and
    // measured while the program's floods are stopped, and its windows end
    // before the program is measured again.
    const pelko = await pelkoSide(renderer);
    try {
      for (const c of CASES) for (let round = 0; round < ROUNDS; round++) {
        const sides = ["pelko", ...PEERS];
        const order = sides.map((_, i) => sides[(i + round) % sides.length]);
        for (const s of order) {
          // Peers are measured once, in the first renderer's run.
          if (s !== "pelko" && renderer !== RENDERERS[0]) continue;
          const side = s === "pelko" ? pelko : await peerSide(s);
          try {
            const ms = await side.measure(c === "flood");
            const key = `${c}: ${side.name}`;
            results.set(key, [...(results.get(key) ?? []), ...ms]);
            console.log(`${key}, round ${round + 1}: p50 ${percentile(ms, 0.5).toFixed(1)} ms, p99 ${percentile(ms, 0.99).toFixed(1)} ms; load ${loadavg()[0].toFixed(1)}`);
          } finally {
            if (side !== pelko) await side.stop();
          }
        }
      }
    } finally {
      await pelko.stop();
    }
  }
  console.log("\nkey to echo on the screen, all rounds:");
  for (const [key, ms] of results)
    console.log(`${key}: p50 ${percentile(ms, 0.5).toFixed(1)} ms, p99 ${percentile(ms, 0.99).toFixed(1)} ms (${ms.length} keys)`);
  console.log(`goals: idle p50 at most 8 ms and at most 2x alacritty's; during a flood p50 at most 16 ms, p99 at most 50 ms; load ${loadavg()[0].toFixed(1)}`);
} finally {
  rmSync(dir, { recursive: true, force: true });
}

// The page side of merged container logs, in the real program (see
// merged_logs.sh). Three views each take 16,000 lines a second:
// - Container Logs with eight Docker sources at 2,000 lines a second each
//   (a `docker` first on PATH lists eight containers and answers `docker
//   logs -f` with a paced writer; the panel's own runs, parsing, ring and
//   drawing are real);
// - the Log Viewer following one command at 16,000 lines a second;
// - a terminal pane running `tail -q -f` of eight files, each written at
//   2,000 lines a second.
// Each is measured for PELKO_BENCH_LOG_SECONDS seconds (10 unless set) once
// it is in its steady state (the log views: every source following and the
// ring full at 5,000 records). For each: the page's main-thread CPU time (the
// web process's main thread, from /proc) per drawn frame (an animation frame
// in which the view's rows changed), per animation frame and per second, the
// share of the time the main thread was busy, drawn frames a second, the 95th
// percentile frame interval, the lines a second the view took in, and the web
// process's resident memory at the end. The views alternate in order over
// PELKO_BENCH_LOG_ROUNDS rounds (2 unless set); medians. Goal: Container Logs
// at most 1.25× the Log Viewer's main-thread time per frame; the terminal's
// ratio is reported.
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { spawn } from "node:child_process";
import { tmpdir } from "node:os";
import path from "node:path";
import { By } from "../tests/e2e/node_modules/selenium-webdriver/index.js";
import { removeHome, residentBytes, startApp, until } from "../tests/e2e/driver.mjs";

const SECONDS = Number(process.env.PELKO_BENCH_LOG_SECONDS ?? 10);
const ROUNDS = Number(process.env.PELKO_BENCH_LOG_ROUNDS ?? 2);
// The writers go on this much longer than the measured window, which opens
// once lines arrive: on a loaded machine the first ones take a while.
const WRITE_SECONDS = SECONDS + 8;
// Lines a second offered to each view: eight sources at 2,000, or one at 16,000.
const OFFERED = 16_000;
const describe = (r) =>
  `${r.perFrame.toFixed(2)} ms main thread per drawn frame (${r.perTick.toFixed(2)} per animation frame, ${r.perSecond.toFixed(0)} ms a second, ` +
  `busy ${(r.busy * 100).toFixed(0)}%), ${r.fps.toFixed(1)} drawn frames/s, p95 frame interval ${r.p95.toFixed(1)} ms, ` +
  `${r.linesPerSecond === null ? "" : `${r.linesPerSecond.toFixed(0)} lines/s taken in, `}web process ${r.rss.toFixed(0)} MiB`;
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];

const home = mkdtempSync(path.join(tmpdir(), "pelko-bench-mlogs-"));
const root = path.join(home, "w", "logs");
const bin = path.join(home, "bin");
mkdirSync(root, { recursive: true });
mkdirSync(bin);
// pace.py RATE SECONDS NAME: RATE lines a second in 50 writes a second.
const pace = path.join(root, "pace.py");
writeFileSync(pace, `import sys, time
rate, seconds, name = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
per = rate // 50
start = time.time()
n = 0
for tick in range(int(seconds * 50)):
    sys.stdout.write("".join("%s %d GET /api/items/%d 200 in %dms\\n" % (name, n + j, n + j, (n + j) % 90) for j in range(per)))
    sys.stdout.flush()
    n += per
    time.sleep(max(0.0, start + (tick + 1) / 50 - time.time()))
`);
const ids = Array.from({ length: 8 }, (_, i) => String(i + 1).repeat(64).slice(0, 64));
writeFileSync(path.join(bin, "docker"), `#!/bin/sh
case "$1" in
  ps) ${ids.map((id, i) => `echo '${JSON.stringify({ ID: id, Names: `svc${i}`, Image: "bench:1", Status: "Up 1 minute", State: "running", Ports: "", Command: '"pace"', CreatedAt: "2026-01-01" })}'`).join("; ")} ;;
  logs) for id; do :; done; exec python3 '${pace}' 2000 '${WRITE_SECONDS}' "svc-$(printf %s "$id" | cut -c1)" ;;
  *) echo "docker: unsupported in this benchmark" >&2; exit 1 ;;
esac
`, { mode: 0o755 });
mkdirSync(path.join(home, ".config", "pelko"), { recursive: true });
writeFileSync(path.join(home, ".config", "pelko", "projects.json"), JSON.stringify([{ id: "logs", name: "Logs", location: { kind: "local" }, root, trust: "trusted" }]));

const app = await startApp({ home, env: { PATH: `${bin}:${process.env.PATH}` } });
const js = (s, ...a) => app.driver.executeScript(s, ...a);
const click = (css) => js("const el = document.querySelector(arguments[0]); if (!el || el.disabled) return false; el.click(); return true;", css);
const web = app.webProcessPid();
// The web process's main thread: user and system CPU in milliseconds.
const mainThreadMs = () => {
  const stat = readFileSync(`/proc/${web}/task/${web}/stat`, "utf8");
  const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(f[11]) + Number(f[12])) * 10;
};

// Lines a log view has taken in so far: those it still holds plus those its
// ring has trimmed (the viewport's first row says how many).
const TAKEN = `(() => {
  const box = document.querySelector('[role=dialog] .logviewer');
  if (!box) return 0;
  const count = box.querySelector('.logviewer-count').textContent;
  const held = Number((count.includes(' / ') ? count.split(' / ')[1] : count).split(' ')[0]);
  const trimmed = parseInt(box.querySelector('.logtail-trimmed')?.textContent ?? '0', 10);
  return held + trimmed;
})()`;

// `start` begins the stream; once `flowing` (page script text) holds, the
// view is in its steady state and is measured for SECONDS. `drawn` (a CSS
// selector) is what the view changes when it draws: a frame counts as drawn
// only when that changed since the last frame, so frames in which the view
// had nothing to draw do not divide its time. `taken` (page script text,
// optional) counts the lines the view has taken in, to check that it was
// measured at the offered load rather than at what it kept up with.
async function measure(start, flowing, drawn, taken) {
  await start();
  await until(() => js(`return ${flowing}`), { timeout: 60000, interval: 50 });
  await js(`
    const m = window.__frameBench = { frames: [], drawn: 0, dirty: false, on: true };
    m.observer = new MutationObserver(() => { m.dirty = true; });
    m.observer.observe(document.querySelector(arguments[0]), { childList: true, subtree: true, characterData: true });
    const tick = (t) => {
      if (!m.on) return;
      m.frames.push(t);
      if (m.dirty) { m.drawn += 1; m.dirty = false; }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);`, drawn);
  const lines0 = taken ? await js(`return ${taken}`) : null;
  const cpu0 = mainThreadMs();
  const t0 = Date.now();
  await until(() => Date.now() - t0 >= SECONDS * 1000, { timeout: SECONDS * 1000 + 60000, interval: 100 });
  const cpu = mainThreadMs() - cpu0;
  const wall = Date.now() - t0;
  const { frames, drawnFrames } = await js(`const m = window.__frameBench; m.on = false; m.observer.disconnect(); return { frames: m.frames, drawnFrames: m.drawn };`);
  const lines = taken ? (await js(`return ${taken}`)) - lines0 : null;
  // A view whose changes this cannot see (a terminal drawn on a canvas) is
  // counted by its frames.
  const drawnCount = drawnFrames || frames.length;
  const gaps = frames.slice(1).map((t, i) => t - frames[i]).sort((a, b) => a - b);
  return {
    perFrame: cpu / Math.max(1, drawnCount),
    perTick: cpu / Math.max(1, frames.length),
    perSecond: cpu / (wall / 1000),
    busy: cpu / wall,
    fps: drawnCount / (wall / 1000),
    linesPerSecond: lines === null ? null : lines / (wall / 1000),
    p95: gaps[Math.floor(gaps.length * 0.95)] ?? 0,
    rss: residentBytes(web) / 2 ** 20,
  };
}

async function containerLogs() {
  await js("window.pelkoWorkspace.openTool('containerLogs');");
  await until(() => js("return document.querySelectorAll('.mlogs-list input[type=checkbox]').length === 8"), { timeout: 60000 });
  const r = await measure(
    () => js("document.querySelectorAll('.mlogs-list input[type=checkbox]').forEach((b) => b.click());"),
    // All eight following and the ring full: the same offered load and the
    // same number of rows as the Log Viewer's.
    "document.querySelectorAll('.mlogs-selected li[data-status=live]').length === 8 && " +
      "Number(document.querySelector('.logviewer-count').textContent.split(' / ')[1].split(' ')[0]) === 5000",
    "[role=dialog] [role=log]",
    TAKEN,
  );
  r.kept = await js("return document.querySelector('.logviewer-count').textContent");
  // Closing the panel ends its tails.
  await js("document.querySelector('[role=dialog] [aria-label=Close]').click();");
  await until(() => js("return !document.querySelector('.mlogs')"));
  return r;
}

async function logViewer() {
  await js("window.pelkoWorkspace.openTool('logViewer');");
  await until(() => js("return !!document.querySelector('.logviewer')"), { timeout: 60000 });
  await until(() => js(`document.querySelectorAll('.logviewer input[name=log-source]')[1].click();
    const el = document.querySelector('.logviewer input[aria-label=Command]');
    if (!el) return false;
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, "python3 pace.py 16000 ${WRITE_SECONDS} viewer");
    el.dispatchEvent(new Event("input", { bubbles: true }));
    return true;`));
  const r = await measure(
    () => js("[...document.querySelectorAll('.logviewer-source button')].find((b) => b.textContent === 'Start').click();"),
    "parseInt(document.querySelector('.logviewer-count').textContent) === 5000",
    "[role=dialog] [role=log]",
    TAKEN,
  );
  r.kept = await js("return document.querySelector('.logviewer-count').textContent");
  await js("document.querySelector('[role=dialog] [aria-label=Close]').click();");
  await until(() => js("return !document.querySelector('.logviewer')"));
  return r;
}

let paneId = null;
async function terminal() {
  const files = ids.map((_, i) => path.join(root, `s${i}.log`));
  for (const f of files) writeFileSync(f, "");
  if (!paneId) {
    const before = await js("return window.pelkoWorkspace.activePaneId();");
    await (await app.driver.findElement(By.css('[aria-label="New local terminal tab"]'))).click();
    await until(async () => ((await js("return window.pelkoWorkspace.activePaneId();")) ?? before) !== before, { timeout: 30000 });
    paneId = await js("return window.pelkoWorkspace.activePaneId();");
    await until(async () => ((await js("return window.pelkoWorkspace.paneText(arguments[0]) ?? ''", paneId)) ?? "").length > 0, { timeout: 30000 });
  }
  const input = await app.driver.findElement(By.css(`.pane[data-pane-id="${paneId}"] .xterm-helper-textarea`));
  await input.sendKeys(`clear; tail -q -n 0 -f ${files.join(" ")}\n`);
  // tail is reading the files once its process is there.
  await until(tailRuns, { timeout: 30000 });
  const writers = [];
  const r = await measure(async () => {
    files.forEach((f, i) => writers.push(spawn("sh", ["-c", `exec python3 '${pace}' 2000 ${WRITE_SECONDS} src${i} >> '${f}'`], { stdio: "ignore" })));
  }, `(window.pelkoWorkspace.paneText(${JSON.stringify(paneId)}, 5) ?? "").includes(" GET /api/items/")`, `.pane[data-pane-id="${paneId}"] .xterm-screen`);
  for (const w of writers) w.kill();
  await input.sendKeys("\u0003");
  r.kept = "scrollback";
  return r;
}

// Whether a `tail -q -n 0 -f` process runs on this machine.
function tailRuns() {
  return readdirSync("/proc").some((pid) => {
    if (!/^\d+$/.test(pid)) return false;
    try {
      return readFileSync(`/proc/${pid}/cmdline`, "utf8").startsWith("tail\0-q\0-n\x000\0-f\0");
    } catch {
      return false;
    }
  });
}

const views = { "Container Logs (8 × 2,000 lines/s)": containerLogs, "Log Viewer (1 × 16,000 lines/s)": logViewer, "terminal pane, tail -q -f of 8 files": terminal };
const results = Object.fromEntries(Object.keys(views).map((k) => [k, []]));
try {
  await until(() => click('button[aria-label="Open projects"]:not(:disabled)'), { timeout: 60000 });
  await until(() => click('.project-row[data-project-id="logs"] button[aria-label="Open Logs"]:not(:disabled)'), { timeout: 60000 });
  await until(() => js("return !document.querySelector('.projects-panel')"));
  console.log(`load average before: ${readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ")}`);
  const names = Object.keys(views);
  for (let round = 0; round < ROUNDS; round++) {
    const order = round % 2 ? [...names].reverse() : names;
    for (const name of order) {
      const r = await views[name]();
      results[name].push(r);
      console.log(`  round ${round + 1}, ${name}: ${describe(r)}, ${r.kept}`);
    }
  }
  console.log(`load average after: ${readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ")}`);
  const med = (name, key) => median(results[name].map((r) => r[key]));
  const [merged, viewer, term] = names;
  for (const name of names) {
    const m = Object.fromEntries(Object.keys(results[name][0]).map((k) => [k, typeof results[name][0][k] === "number" ? med(name, k) : null]));
    console.log(`${name}: median ${describe(m)}`);
  }
  // Where a view's main thread was busy nearly all the time, its frames grow
  // with how much arrived while it drew: the time per frame is then its frame
  // rate, and depends on what else the machine runs.
  for (const name of [merged, viewer]) {
    const saturated = results[name].filter((r) => r.busy > 0.9).length;
    const behind = results[name].filter((r) => r.linesPerSecond !== null && r.linesPerSecond < 0.95 * OFFERED).length;
    if (saturated) console.log(`note: ${name}: main thread busy over 90% in ${saturated} of ${ROUNDS} rounds: its time per frame is its frame rate there`);
    if (behind) console.log(`note: ${name}: took in under 95% of the offered ${OFFERED} lines/s in ${behind} of ${ROUNDS} rounds`);
  }
  console.log(`rounds' own ratios Container Logs / Log Viewer: ${results[merged].map((r, i) => (r.perFrame / results[viewer][i].perFrame).toFixed(2)).join(", ")}`);
  console.log(`ratio Container Logs / Log Viewer (main thread per frame): ${(med(merged, "perFrame") / med(viewer, "perFrame")).toFixed(2)} (goal at most 1.25)`);
  console.log(`ratio Container Logs / terminal pane: ${(med(merged, "perFrame") / med(term, "perFrame")).toFixed(2)}`);
} catch (e) {
  console.log(`merged_logs_page: failed: ${e?.message ?? e}`);
  console.log(await js("return document.querySelector('[role=dialog]')?.innerText.slice(0, 800) ?? document.body.innerText.slice(0, 400)").catch(() => ""));
  process.exitCode = 1;
} finally {
  await app.stop();
  await removeHome(home);
  rmSync(home, { recursive: true, force: true });
}

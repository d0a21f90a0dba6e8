// The measurement behind log_renders.sh: the Log Viewer of the real program
// follows a local command that prints 50,000 lines a second for five
// seconds (1,000 lines every 20 ms), while the page counts the viewer's
// renders (one mutation-observer call per commit of its DOM) and the frames
// drawn (animation-frame callbacks). Goal: never more than one render in a
// frame. Also reports the lines per second that reached the viewer.
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { removeHome, startApp, until } from "../tests/e2e/driver.mjs";

const SECONDS = 5;
const home = mkdtempSync(path.join(tmpdir(), "pelko-bench-logs-"));
const root = path.join(home, "w", "logs");
mkdirSync(root, { recursive: true });
writeFileSync(path.join(root, "pace.py"), `import sys, time
start = time.time()
for tick in range(${SECONDS * 50}):
    sys.stdout.write("".join("tick %d line %d GET /api/items 200\\n" % (tick, j) for j in range(1000)))
    sys.stdout.flush()
    time.sleep(max(0.0, start + (tick + 1) / 50 - time.time()))
`);
mkdirSync(path.join(home, ".config", "pelko"), { recursive: true });
writeFileSync(path.join(home, ".config", "pelko", "projects.json"), JSON.stringify([{ id: "logs", name: "Logs", location: { kind: "local" }, root, trust: "trusted" }]));

const app = await startApp({ home });
const js = (s, ...a) => app.driver.executeScript(s, ...a);
const click = (css) => js("const el = document.querySelector(arguments[0]); if (!el || el.disabled) return false; el.click(); return true;", css);
try {
  await until(() => click('button[aria-label="Open projects"]:not(:disabled)'), { timeout: 60000 });
  await until(() => click('.project-row[data-project-id="logs"] button[aria-label="Open Logs"]:not(:disabled)'), { timeout: 60000 });
  await until(() => js("return !document.querySelector('.projects-panel')"));
  await js("window.pelkoWorkspace.openTool('logViewer');");
  await until(() => js("return !!document.querySelector('.logviewer')"), { timeout: 60000 });
  await until(() => js(`document.querySelectorAll('.logviewer input[name=log-source]')[1].click();
    const el = document.querySelector('.logviewer input[aria-label=Command]');
    if (!el) return false;
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, "python3 pace.py");
    el.dispatchEvent(new Event("input", { bubbles: true }));
    return true;`));
  await js(`
    const m = window.__logBench = { renders: [], frames: [], on: true };
    new MutationObserver(() => m.on && m.renders.push(performance.now())).observe(document.querySelector('.logviewer'), { childList: true, subtree: true, characterData: true });
    const tick = () => { if (!m.on) return; m.frames.push(performance.now()); requestAnimationFrame(tick); };
    requestAnimationFrame(tick);
    [...document.querySelectorAll('.logviewer-source button')].find((b) => b.textContent === 'Start').click();
    m.started = performance.now();`);
  await until(() => js("return !/Running/.test(document.querySelector('.logviewer-status').textContent) && document.querySelector('.logviewer-count').textContent === '5000 lines'"), { timeout: 120000 });
  const r = await js(`
    const m = window.__logBench; m.on = false;
    const frames = m.frames.filter((f) => f >= m.started);
    let worst = 0, at = 0;
    for (let i = 0; i + 1 < frames.length; i++) {
      let n = 0;
      while (at < m.renders.length && m.renders[at] < frames[i + 1]) { if (m.renders[at] >= frames[i]) n++; at++; }
      worst = Math.max(worst, n);
    }
    return { renders: m.renders.filter((t) => t >= m.started).length, frames: frames.length, worst, ms: frames.at(-1) - m.started,
      dropped: document.querySelector('.logtail-trimmed')?.textContent ?? "" };`);
  const total = Number(/^(\d+) earlier/.exec(r.dropped)?.[1] ?? 0) + 5000;
  console.log(`log_renders: ${total} lines in ${(r.ms / 1000).toFixed(1)} s (${Math.round(total / (r.ms / 1000))} lines/s reached the viewer; sent at 50000/s for ${SECONDS} s)`);
  console.log(`  renders ${r.renders}, frames ${r.frames}; most renders in one frame: ${r.worst} (goal: at most 1)`);
  if (total !== SECONDS * 50000) throw new Error(`the viewer saw ${total} lines, not ${SECONDS * 50000}`);
} catch (e) {
  console.log(`log_renders: failed: ${e?.message ?? e}`);
  process.exitCode = 1;
} finally {
  await app.stop();
  await removeHome(home);
}

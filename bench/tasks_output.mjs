// The measurement behind tasks_output.sh: `make flood` (100 MB of 100-byte
// lines) run from the Tasks panel until it shows "exited (0)", against the
// same command piped into `tail -c 200000` in the same run, with the web
// process's resident memory sampled while the task runs. The same command
// through the page's exec handle with a listener that keeps nothing is
// reported beside them: what the bridge itself costs. Reported, never
// failed on.
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { removeHome, residentBytes, startApp, until } from "../tests/e2e/driver.mjs";

const BYTES = Number(process.env.PELKO_BENCH_TASK_BYTES ?? 100_000_000);
const GOAL = 2;
const home = mkdtempSync(path.join(tmpdir(), "pelko-bench-tasks-"));
const root = path.join(home, "p");
mkdirSync(root);
const line = "0123456789".repeat(9) + "abcdefghi";
writeFileSync(path.join(root, "Makefile"), `flood:\n\t@yes ${line} | head -c ${BYTES}\n`);
const config = path.join(home, ".config", "pelko");
mkdirSync(config, { recursive: true });
writeFileSync(path.join(config, "projects.json"), JSON.stringify([{ id: "b", name: "Bench", location: { kind: "local" }, root, trust: "trusted" }]));

const pipeSeconds = () => {
  const t = process.hrtime.bigint();
  const r = spawnSync("sh", ["-c", "make -s flood | tail -c 200000 > /dev/null"], { cwd: root });
  if (r.status !== 0) throw new Error("the peer pipe failed");
  return Number(process.hrtime.bigint() - t) / 1e9;
};

const app = await startApp({ home });
try {
  const js = (s, ...a) => app.driver.executeScript(s, ...a);
  const click = (css) => js("const b = document.querySelector(arguments[0]); if (!b || b.disabled) return false; b.click(); return true;", css);
  await until(() => click('button[aria-label="Open projects"]:not(:disabled)'), { timeout: 60000 });
  await until(() => click('.project-row[data-project-id="b"] button[aria-label="Open Bench"]'));
  await until(() => click(".active-project-chip"));
  await until(() => js("return !!document.querySelector('[data-task-id=\"make:flood\"] button[aria-label=\"Run task\"]')"), { timeout: 60000 });
  const status = () => js("return document.querySelector('.tasks-run[data-task-id=\"make:flood\"] .tasks-status')?.textContent ?? null");
  const web = app.webProcessPid();
  const results = [];
  for (let round = 0; round < Number(process.env.PELKO_BENCH_TASK_ROUNDS ?? 3); round++) {
    // The pipe goes first in even rounds and after the task in odd ones, so
    // neither side always meets the warmer cache.
    let peer = round % 2 ? null : pipeSeconds();
    const before = residentBytes(web);
    let peak = before;
    const t = process.hrtime.bigint();
    await until(() => click('[data-task-id="make:flood"] button[aria-label="Run task"], [data-task-id="make:flood"] button[aria-label="Restart task"]'));
    await until(async () => {
      peak = Math.max(peak, residentBytes(web));
      return (await status()) === "exited (0)";
    }, { timeout: 600000, interval: 100 });
    const task = Number(process.hrtime.bigint() - t) / 1e9;
    peer ??= pipeSeconds();
    await app.driver.manage().setTimeouts({ script: 600000 });
    // The exec handle alone, with a listener that keeps nothing: every byte
    // delivered, as Base64 and as text.
    const bareRun = (text) => app.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       import("/assets/exec.js").then(async (ex) => {
         const t = performance.now();
         const run = ex.runCommand({ kind: "local" }, ["make", "-s", "flood"], { cwd: arguments[0], interactive: false, text: arguments[1] });
         run.onStdoutText(() => {});
         await run.onExit;
         done((performance.now() - t) / 1000);
       }, (e) => done(String(e)));`,
      root, text,
    );
    const bare = await bareRun(false);
    const bareText = await bareRun(true);
    const log = await js("return document.querySelector('.tasks-run[data-task-id=\"make:flood\"] .tasks-log').textContent.length");
    results.push({ peer, task, bare, bareText, ratio: task / peer, before, peak, log });
  }
  const mib = (b) => (b / 1048576).toFixed(0);
  for (const r of results)
    console.log(`task ${r.task.toFixed(2)} s, pipe into tail ${r.peer.toFixed(2)} s: ${r.ratio.toFixed(2)}x (goal ≤ ${GOAL}x); exec handle alone ${Number(r.bare).toFixed(2)} s (as text ${Number(r.bareText).toFixed(2)} s); web process ${mib(r.before)} → peak ${mib(r.peak)} MiB; log ${r.log} characters`);
  const best = Math.min(...results.map((r) => r.ratio));
  const ratios = results.map((r) => r.ratio).sort((a, b) => a - b);
  const m = Math.floor(ratios.length / 2);
  const median = ratios.length % 2 ? ratios[m] : (ratios[m - 1] + ratios[m]) / 2;
  console.log(`median ratio ${median.toFixed(2)}x over ${ratios.length} rounds`);
  console.log(`best ratio ${best.toFixed(2)}x: ${best <= GOAL ? "meets" : "misses"} the goal`);
} finally {
  await app.stop();
  await removeHome(home);
}

// The measurement behind run_across.sh. Twenty saved host entries, all the
// SSH test server, `uname -a` at concurrency 5. Ours: the run-across panel of
// the real program, from the moment its result rows appear (the run has been
// confirmed) until the summary reads "20 ok / 0 failed", timed inside the
// page (the core keeps each host's connection between runs; the first run
// is reported on its own). Theirs: `parallel-ssh -p 5` to the same twenty entries with the same
// key, timed around the process. Who goes first alternates
// (PELKO_BENCH_RUN_ACROSS_ROUNDS rounds, 5 unless set); medians and ranges,
// and the ratio of the medians (below 1: faster).
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { tmpdir } from "node:os";
import path from "node:path";
import { By, until as seen } from "../tests/e2e/node_modules/selenium-webdriver/index.js";
import { answerDialog, removeHome, startApp, startSshd, startWindowManager, until } from "../tests/e2e/driver.mjs";

const HOSTS = 20;
const CONCURRENCY = 5;
const ROUNDS = Number(process.env.PELKO_BENCH_RUN_ACROSS_ROUNDS ?? 5);
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const spread = (v) => `median ${median(v).toFixed(0)} ms (${Math.min(...v).toFixed(0)}–${Math.max(...v).toFixed(0)})`;

const sshd = await startSshd();
if (sshd.error) {
  console.log(`run_across: the SSH test server cannot run here: ${sshd.error}`);
  process.exit(0);
}
const wm = await startWindowManager();
const work = mkdtempSync(path.join(tmpdir(), "pelko-bench-across-"));
const home = path.join(work, "home");
mkdirSync(path.join(home, ".config", "pelko"), { recursive: true });
const hosts = Array.from({ length: HOSTS }, (_, i) => ({
  id: `h${i}`, label: `host ${i}`, host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "key", key_path: sshd.plainKey,
}));
writeFileSync(path.join(home, ".config", "pelko", "hosts.json"), JSON.stringify(hosts));
const hostsFile = path.join(work, "pssh-hosts");
writeFileSync(hostsFile, hosts.map((h) => `${h.username}@127.0.0.1:${sshd.port}\n`).join(""));
const app = await startApp({ home });
const js = (script, ...args) => app.driver.executeScript(script, ...args);

function theirs() {
  const t0 = process.hrtime.bigint();
  const out = execFileSync("parallel-ssh", [
    "-p", String(CONCURRENCY), "-h", hostsFile, "-t", "60",
    "-x", `-i ${sshd.plainKey} -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR`,
    "uname", "-a",
  ], { encoding: "utf8" });
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  const ok = (out.match(/\[SUCCESS\]/g) ?? []).length;
  if (ok !== HOSTS) throw new Error(`parallel-ssh: ${ok} of ${HOSTS} succeeded\n${out}`);
  return ms;
}

// The panel stays open between rounds: each round presses its run button anew.
await app.driver.findElement(By.css('[aria-label="Open Tools launcher"]')).click();
await app.driver.wait(seen.elementLocated(By.xpath("//button[contains(@class,'tool-tile')][.//span[normalize-space()='Run across hosts']]")), 30000).click();
await app.driver.wait(seen.elementLocated(By.css(".run-across-command")), 30000);
await js(`const el = document.querySelector('.run-across-command');
  Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(el, 'uname -a');
  el.dispatchEvent(new Event('input', { bubbles: true }));`);
await app.driver.findElement(By.xpath("//button[normalize-space()='Select shown']")).click();

async function ours() {
  await js(`window.__across = null;
    const seenRows = () => document.querySelectorAll('.run-across-result').length > 0;
    let start = null;
    const obs = new MutationObserver(() => {
      if (start === null && seenRows()) start = performance.now();
      if (start !== null && document.querySelector('.run-across-count')?.textContent === '${HOSTS} ok / 0 failed') {
        window.__across = performance.now() - start;
        obs.disconnect();
      }
    });
    obs.observe(document.body, { subtree: true, childList: true, characterData: true });`);
  await app.driver.findElement(By.xpath(`//button[normalize-space()='Run on ${HOSTS} hosts']`)).click();
  await answerDialog(`Run on ${HOSTS} hosts`, ["Return"]);
  const ms = await until(() => js("return window.__across"), { timeout: 120000 });
  const failed = await js("return document.querySelector('.run-across-count')?.textContent");
  if (!failed.startsWith(`${HOSTS} ok`)) throw new Error(`ours: ${failed}`);
  return ms;
}

// The first round of each on its own: the core keeps each host's
// authenticated connection for the next run, so only the first of ours pays
// every handshake, as each of parallel-ssh's runs does.
const coldOurs = await ours();
const coldTheirs = theirs();
const a = [];
const b = [];
for (let r = 0; r < ROUNDS; r++) {
  if (r % 2 === 0) {
    a.push(await ours());
    b.push(theirs());
  } else {
    b.push(theirs());
    a.push(await ours());
  }
}
console.log(`run_across: uname -a on ${HOSTS} host entries at concurrency ${CONCURRENCY}, ${ROUNDS} rounds`);
console.log(`  first run (every connection new): pelko ${coldOurs.toFixed(0)} ms, parallel-ssh ${coldTheirs.toFixed(0)} ms, ratio ${(coldOurs / coldTheirs).toFixed(2)}`);
console.log(`  pelko run across hosts  ${spread(a)}`);
console.log(`  parallel-ssh -p ${CONCURRENCY}        ${spread(b)}`);
console.log(`  ratio (pelko / parallel-ssh, medians): ${(median(a) / median(b)).toFixed(2)}`);
await app.stop();
wm.stop();
await sshd.stop();
await removeHome(home);
rmSync(work, { recursive: true, force: true });

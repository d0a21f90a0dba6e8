// The measurement behind folder_sync.sh. Two trees of 20,000 files (200
// folders of 100), the "remote" one owned by the SSH test server's user on
// this machine, 2,000 of the local files changed (other content, a later
// time). Ours: the folder sync panel of the real program, from the press of
// "Preview sync" (or "Apply sync") until its status says it is done, timed
// inside the page. Theirs: `rsync -a --dry-run` and `rsync -a` over
// `ssh -p PORT` with the same key, the apply on a fresh copy of the same
// remote tree. Each round starts from a fresh copy of the remote tree for
// each side, and who goes first alternates (PELKO_BENCH_SYNC_ROUNDS rounds,
// 5 unless set); medians and ranges. Ratios: ours / rsync in time (below 1:
// faster), of the medians.
import { execFileSync } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { By, Key } from "../tests/e2e/node_modules/selenium-webdriver/index.js";
import { removeHome, sh, startApp, startSshd, until } from "../tests/e2e/driver.mjs";

const FOLDERS = Number(process.env.PELKO_BENCH_SYNC_FOLDERS ?? 200);
const PER_FOLDER = 100;
const CHANGED_EVERY = 10;
const T0 = Math.floor(Date.now() / 1000) - 86400;
const ROUNDS = Number(process.env.PELKO_BENCH_SYNC_ROUNDS ?? 5);
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const spread = (v) => `median ${median(v).toFixed(0)} ms (${Math.min(...v).toFixed(0)}–${Math.max(...v).toFixed(0)})`;

const sshd = await startSshd();
if (sshd.error) {
  console.log(`folder_sync: the SSH test server cannot run here: ${sshd.error}`);
  process.exit(0);
}
const work = mkdtempSync(path.join(tmpdir(), "pelko-bench-sync-"));
const local = path.join(work, "local");
const pristine = path.join(work, "pristine");
const remote = path.join(work, "remote");
let changed = 0;
for (let d = 0; d < FOLDERS; d++) {
  for (const root of [local, pristine]) mkdirSync(path.join(root, `dir-${d}`), { recursive: true });
  for (let f = 0; f < PER_FOLDER; f++) {
    const rel = path.join(`dir-${d}`, `file-${f}.txt`);
    const text = `file ${d}/${f} `.repeat(8);
    writeFileSync(path.join(pristine, rel), text);
    utimesSync(path.join(pristine, rel), T0, T0);
    const edited = (d * PER_FOLDER + f) % CHANGED_EVERY === 0;
    if (edited) changed++;
    writeFileSync(path.join(local, rel), edited ? `${text}changed` : text);
    utimesSync(path.join(local, rel), edited ? T0 + 60 : T0, edited ? T0 + 60 : T0);
  }
}
const owner = `${sh("id", ["-u", sshd.user]).trim()}:${sh("id", ["-g", sshd.user]).trim()}`;
const freshRemote = () => {
  rmSync(remote, { recursive: true, force: true });
  cpSync(pristine, remote, { recursive: true, preserveTimestamps: true });
  execFileSync("chown", ["-R", owner, work]);
};
freshRemote();

const ssh = `ssh -p ${sshd.port} -i ${sshd.plainKey} -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR`;
function rsync(...extra) {
  const t0 = process.hrtime.bigint();
  const out = execFileSync("rsync", ["-a", ...extra, "--out-format=%n", "-e", ssh, `${local}/`, `${sshd.user}@127.0.0.1:${remote}/`], { encoding: "utf8" });
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  return { ms, files: out.split("\n").filter((l) => l && !l.endsWith("/")).length };
}

const home = mkdtempSync(path.join(tmpdir(), "pelko-bench-sync-home-"));
mkdirSync(path.join(home, ".config", "pelko"), { recursive: true });
writeFileSync(path.join(home, ".config", "pelko", "hosts.json"), JSON.stringify([
  { id: "bench", label: "bench", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "key", key_path: sshd.plainKey },
]));
const app = await startApp({ home });
const d = app.driver;
const panel = "//div[@aria-label='SFTP folder sync']";
const status = () => d.executeScript("return document.querySelector('.sync-status')?.textContent ?? null;");
async function type(label, value) {
  const el = await d.findElement(By.xpath(`${panel}//label[normalize-space(text())='${label}']/input`));
  await el.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
  await el.sendKeys(value);
}
// Presses the button and resolves with the milliseconds until the status reads `done`.
function timed(button, done) {
  return d.executeAsyncScript(
    `const [label, want, finish] = arguments;
     const button = [...document.querySelectorAll('.sync-dialog button')].find((b) => b.textContent === label);
     const t0 = performance.now();
     const check = () => {
       const now = document.querySelector('.sync-status')?.textContent;
       if (now === want) return finish({ ms: performance.now() - t0 });
       if (now === 'Stopped with an error') return finish({ error: document.querySelector('.sync-error')?.textContent });
       requestAnimationFrame(check);
     };
     button.click();
     check();`,
    button,
    done,
  );
}

try {
  await d.manage().setTimeouts({ script: 600000 });
  await d.executeScript("window.pelkoWorkspace.openFolderSync('bench');");
  await (await until(() => d.findElements(By.xpath(`${panel}//button[normalize-space()='Connect']`)).then((f) => f[0]))).click();
  await (await until(() => d.findElements(By.css(".hostkey-modal .modal-actions button:last-child")).then((f) => f[0]), { timeout: 60000 })).click();
  await until(async () => (await status()) === "Choose folders, then preview the sync.", { timeout: 60000 });
  await type("Local folder", local);
  await type("Remote folder", remote);

  const ours = { preview: [], apply: [] };
  const theirs = { preview: [], apply: [] };
  let planned = "", applied = "", theirsFiles = 0;
  const oursRound = async () => {
    freshRemote();
    const preview = await timed("Preview sync", "Preview ready. Review the file list before applying.");
    if (preview.error) throw new Error(preview.error);
    planned = await d.executeScript("return document.querySelector('.sync-plan-summary').textContent;");
    const apply = await timed("Apply sync", "Sync finished. Conflicts and failures were left for review.");
    if (apply.error) throw new Error(apply.error);
    applied = await d.executeScript("return document.querySelector('.sync-rows-summary').textContent;");
    if (!readFileSync(path.join(remote, "dir-0", "file-0.txt"), "utf8").endsWith("changed")) {
      throw new Error("a changed file did not reach the remote tree");
    }
    ours.preview.push(preview.ms);
    ours.apply.push(apply.ms);
  };
  const theirsRound = () => {
    freshRemote();
    const preview = rsync("--dry-run");
    const apply = rsync();
    theirsFiles = apply.files;
    theirs.preview.push(preview.ms);
    theirs.apply.push(apply.ms);
  };
  for (let round = 0; round < ROUNDS; round++) {
    if (round % 2 === 0) {
      await oursRound();
      theirsRound();
    } else {
      theirsRound();
      await oursRound();
    }
    if (process.env.PELKO_BENCH_VERBOSE) console.log(`round ${round}`, { ours, theirs });
  }

  console.log(`folder_sync: ${FOLDERS * PER_FOLDER} files per tree, ${changed} changed, ${ROUNDS} rounds`);
  console.log(`  preview: ours ${spread(ours.preview)} (${planned}); rsync --dry-run ${spread(theirs.preview)}; ratio ${(median(ours.preview) / median(theirs.preview)).toFixed(2)}`);
  console.log(`  apply:   ours ${spread(ours.apply)} (${applied}); rsync -a ${spread(theirs.apply)} (${theirsFiles} files); ratio ${(median(ours.apply) / median(theirs.apply)).toFixed(2)}`);
} catch (e) {
  console.log(`folder_sync: failed: ${e?.message ?? e}`);
  process.exitCode = 1;
} finally {
  await app.stop();
  await sshd.stop();
  await removeHome(home);
  rmSync(work, { recursive: true, force: true });
}

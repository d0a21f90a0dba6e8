// The measurement behind editor_files.sh. Ours: the file editor of the real
// program opening (a press on the tree until the tab says "Saved") and saving
// (a press on Save until it says "Saved" again, read back and checked) a
// 2 MiB text file, on this machine and over SFTP on the SSH test server, and
// building the quick-open index of a remote project of 8,080 files (capped at
// 8,000). Theirs, in the same run: `cp` of the same file out and back;
// `sftp -b` with a get and a put of it; `ssh host 'find … -type f | head
// -8000'`. Each of theirs connects anew, as a user running it would; ours
// reuses the editor's connection. Who goes first alternates
// (PELKO_BENCH_EDITOR_ROUNDS rounds, 5 unless set); medians and ranges.
// Ratios: ours / theirs in time (below 1: faster).
import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { Key } from "../tests/e2e/node_modules/selenium-webdriver/index.js";
import { removeHome, sh, startApp, startSshd, until } from "../tests/e2e/driver.mjs";

const ROUNDS = Number(process.env.PELKO_BENCH_EDITOR_ROUNDS ?? 5);
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const spread = (v) => `median ${median(v).toFixed(0)} ms (${Math.min(...v).toFixed(0)}–${Math.max(...v).toFixed(0)})`;
const ms = (fn) => {
  const t0 = process.hrtime.bigint();
  fn();
  return Number(process.hrtime.bigint() - t0) / 1e6;
};

const sshd = await startSshd();
if (sshd.error) {
  console.log(`editor_files: the SSH test server cannot run here: ${sshd.error}`);
  process.exit(0);
}
const work = mkdtempSync(path.join(tmpdir(), "pelko-bench-editor-"));
chmodSync(work, 0o755);
const local = path.join(work, "local");
const remote = path.join(work, "remote");
// 2 MiB exactly: the editor's limit, still writable.
const line = "a".repeat(63) + "\n";
const text = line.repeat((2 * 1024 * 1024) / line.length);
for (const root of [local, remote]) {
  mkdirSync(root, { recursive: true });
  writeFileSync(path.join(root, "big.txt"), text);
}
for (let d = 0; d < 80; d++) {
  mkdirSync(path.join(remote, "tree", `d${d}`), { recursive: true });
  for (let f = 0; f < 101; f++) writeFileSync(path.join(remote, "tree", `d${d}`, `f${f}.txt`), "");
}
sh("chown", ["-R", `${sshd.user}:`, remote]);
const scratch = path.join(work, "scratch");
mkdirSync(scratch);

const home = mkdtempSync(path.join(tmpdir(), "pelko-bench-editor-home-"));
const config = path.join(home, ".config", "pelko");
mkdirSync(config, { recursive: true });
writeFileSync(path.join(config, "hosts.json"), JSON.stringify([
  { id: "bench", label: "bench", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "key", key_path: sshd.plainKey },
]));
writeFileSync(path.join(config, "projects.json"), JSON.stringify([
  { id: "loc", name: "Loc", location: { kind: "local" }, root: local, trust: "trusted" },
  { id: "rem", name: "Rem", location: { kind: "ssh", hostId: "bench" }, root: remote, trust: "trusted" },
]));
mkdirSync(path.join(home, ".ssh"), { mode: 0o700 });
const knownHosts = path.join(home, ".ssh", "known_hosts");
writeFileSync(knownHosts, sh("ssh-keyscan", ["-p", String(sshd.port), "127.0.0.1"], { stdio: ["ignore", "pipe", "ignore"] }), { mode: 0o600 });
const sshOptions = ["-i", sshd.plainKey, "-o", "BatchMode=yes", "-o", `UserKnownHostsFile=${knownHosts}`, "-o", "LogLevel=ERROR"];
const target = `${sshd.user}@127.0.0.1`;

const app = await startApp({ home });
const d = app.driver;
const js = (s, ...a) => d.executeScript(s, ...a);
const click = (css) => js("const el = document.querySelector(arguments[0]); if (!el || el.disabled) return false; el.click(); return true;", css);
// Runs `start` (page script text) and resolves the milliseconds until `done` (page script text) is true.
const timed = (start, done) => d.executeAsyncScript(`
  const finish = arguments[arguments.length - 1];
  const t0 = performance.now();
  const check = () => { try { if (${done}) return finish(performance.now() - t0); } catch {} requestAnimationFrame(check); };
  ${start};
  check();`);
const saved = "document.querySelector('.editor-status > span')?.textContent === 'Saved' && document.querySelector('.editor-tab-active button[role=tab]')?.textContent === 'big.txt'";

async function activate(id, name) {
  if (await js("return !!document.querySelector('.editor-panel')")) await until(() => click('.editor-panel button[aria-label="Close editor"]'));
  await until(() => click('button[aria-label="Open projects"]:not(:disabled)'), { timeout: 60000 });
  await until(() => click(`.project-row[data-project-id="${id}"] button[aria-label="Open ${name}"]:not(:disabled)`), { timeout: 60000 });
  await until(() => js("return !document.querySelector('.projects-panel')"));
  await js("window.pelkoWorkspace.openTool('editor');");
  await until(() => js("return [...document.querySelectorAll('.tree-file')].some((f) => f.textContent === 'big.txt')"), { timeout: 60000 });
}
const capped = "document.querySelector('.editor-quick-meta')?.textContent === '200 matches of 8000+ (capped)↻'";
// Presses Re-index; resolves the milliseconds until the box shows the new capped index.
const reindex = () => d.executeAsyncScript(`
  const finish = arguments[arguments.length - 1];
  const box = document.querySelector('.editor-quick-open');
  let changed = false;
  // Done only after the box has shown something else (its indexing).
  const seen = new MutationObserver(() => { if (!(${capped})) changed = true; });
  seen.observe(box, { childList: true, subtree: true, characterData: true, attributes: true });
  const t0 = performance.now();
  const check = () => {
    if (changed && ${capped}) { seen.disconnect(); return finish(performance.now() - t0); }
    requestAnimationFrame(check);
  };
  box.querySelector('button[aria-label="Re-index files"]').click();
  check();`);
let step = "start";
// One open and one save of big.txt in the editor; the file's first letter flips.
async function oursRound(file, out) {
  step = `open ${file}`;
  out.open.push(await timed("[...document.querySelectorAll('.tree-file')].find((f) => f.textContent === 'big.txt').click()", saved));
  await until(() => js("return document.activeElement?.classList.contains('cm-content')"));
  const ch = execFileSync("head", ["-c", "1", file], { encoding: "utf8" }) === "a" ? "b" : "a";
  await d.actions().keyDown(Key.CONTROL).sendKeys(Key.HOME).keyUp(Key.CONTROL).keyDown(Key.SHIFT).sendKeys(Key.ARROW_RIGHT).keyUp(Key.SHIFT).sendKeys(ch).perform();
  step = `edit ${file}`;
  await until(() => js("return document.querySelector('.editor-status > span')?.textContent === 'Modified'"));
  step = `save ${file}`;
  out.save.push(await timed("[...document.querySelectorAll('.editor-status button')].find((b) => b.textContent === 'Save').click()", saved));
  const head = execFileSync("head", ["-c", "1", file], { encoding: "utf8" });
  if (head !== ch) throw new Error(`the save did not reach ${file}`);
  step = `close ${file}`;
  await until(() => click('.editor-tab button[aria-label="Close big.txt"]'));
  await until(() => js("return !document.querySelector('.editor-tab')"));
}

try {
  await d.manage().setTimeouts({ script: 300000 });
  const ours = { local: { open: [], save: [] }, sftp: { open: [], save: [] }, index: [] };
  const theirs = { cpOut: [], cpBack: [], get: [], put: [], find: [] };

  await activate("loc", "Loc");
  const copy = path.join(scratch, "big.txt");
  for (let round = 0; round < ROUNDS; round++) {
    const cp = () => {
      theirs.cpOut.push(ms(() => execFileSync("cp", [path.join(local, "big.txt"), copy])));
      theirs.cpBack.push(ms(() => execFileSync("cp", [copy, path.join(local, "big.txt")])));
    };
    if (round % 2) cp();
    await oursRound(path.join(local, "big.txt"), ours.local);
    if (!(round % 2)) cp();
  }

  step = "activate the remote project";
  await activate("rem", "Rem");
  const batch = (cmd) => {
    const file = path.join(scratch, "batch");
    writeFileSync(file, cmd + "\n");
    return ms(() => execFileSync("sftp", ["-q", "-P", String(sshd.port), ...sshOptions, "-b", file, target], { stdio: "ignore" }));
  };
  const find = () => ms(() => {
    const out = execFileSync("ssh", ["-p", String(sshd.port), ...sshOptions, target, `find '${remote}' -type f | head -8000`], { encoding: "utf8", maxBuffer: 64 << 20 });
    if (out.split("\n").filter(Boolean).length !== 8000) throw new Error("find listed fewer than 8000 files");
  });
  // The first opening of the host's connection is not counted.
  await oursRound(path.join(remote, "big.txt"), { open: [], save: [] });
  for (let round = 0; round < ROUNDS; round++) {
    const sftp = () => {
      theirs.get.push(batch(`get ${path.join(remote, "big.txt")} ${copy}`));
      theirs.put.push(batch(`put ${copy} ${path.join(remote, "big.txt")}`));
      theirs.find.push(find());
    };
    if (round % 2) sftp();
    await oursRound(path.join(remote, "big.txt"), ours.sftp);
    step = "index";
    // Quick open shows the index it has; Re-index builds it anew.
    await until(() => click('.editor-panel button[aria-label="Quick open file"]'));
    await until(() => js(`return ${capped}`), { timeout: 120000 });
    ours.index.push(await reindex());
    await js("document.querySelector('.editor-quick-open input').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));");
    await until(() => js("return !document.querySelector('.editor-quick-open')"));
    if (!(round % 2)) sftp();
  }

  const ratio = (a, b) => (median(a) / median(b)).toFixed(2);
  console.log(`editor_files: a 2 MiB text file, ${ROUNDS} rounds; an index of a remote project of 8,080 files`);
  console.log(`  local open: ours ${spread(ours.local.open)}; cp ${spread(theirs.cpOut)}; ratio ${ratio(ours.local.open, theirs.cpOut)}`);
  console.log(`  local save: ours ${spread(ours.local.save)}; cp ${spread(theirs.cpBack)}; ratio ${ratio(ours.local.save, theirs.cpBack)}`);
  console.log(`  SFTP open:  ours ${spread(ours.sftp.open)}; sftp -b get ${spread(theirs.get)}; ratio ${ratio(ours.sftp.open, theirs.get)}`);
  console.log(`  SFTP save:  ours ${spread(ours.sftp.save)}; sftp -b put ${spread(theirs.put)}; ratio ${ratio(ours.sftp.save, theirs.put)}`);
  console.log(`  index:      ours ${spread(ours.index)}; ssh find | head -8000 ${spread(theirs.find)}; ratio ${ratio(ours.index, theirs.find)}`);
  console.log("  goal: within 1.5× of each peer");
} catch (e) {
  console.log(`editor_files: failed at ${step}: ${e?.message ?? e}`);
  console.log(await js("return [document.querySelector('.editor-status')?.innerText, document.querySelector('.editor-tab button[aria-label^=Close]')?.disabled, !!document.querySelector('.editor-dirty')].join(' | ')").catch(() => ""));
  console.log(await js("return document.querySelector('.editor-panel')?.innerText.slice(0, 600) ?? document.body.innerText.slice(0, 600)").catch(() => ""));
  process.exitCode = 1;
} finally {
  await app.stop();
  await sshd.stop();
  await removeHome(home);
  rmSync(work, { recursive: true, force: true });
}

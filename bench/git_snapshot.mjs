// The measurement behind git_snapshot.sh. A repository of 100,000 tracked
// files (1,000 folders of 100) with every 20th file modified. Ours:
// `repoSnapshot` of the Git layer in the real program's page, timed inside
// the page (status, branches and worktrees through the core's command
// execution, with their readers). Theirs: the same three git argv with the
// same environment, run one after the other from here with their output
// read whole. Who goes first alternates (PELKO_BENCH_GIT_ROUNDS rounds, 5
// unless set); medians and ranges; the ratio is ours / theirs of the
// medians.
// The diff: 1,000 files whose working copies differ, 50 MB of diff in all.
// `workingDiff` ends at the display cap and cancels git: its whole time, and
// the time from the cap to the end, measured on the same git argv run
// through the core's command execution and cancelled the way the layer
// does once more than the cap has arrived. Beside them, git writing the
// whole diff to /dev/null.
import { execFileSync, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { removeHome, startApp } from "../tests/e2e/driver.mjs";

const FOLDERS = Number(process.env.PELKO_BENCH_GIT_FOLDERS ?? 1000);
const PER_FOLDER = 100;
const MODIFIED_EVERY = 20;
const ROUNDS = Number(process.env.PELKO_BENCH_GIT_ROUNDS ?? 5);
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const spread = (v) => `median ${median(v).toFixed(0)} ms (${Math.min(...v).toFixed(0)}–${Math.max(...v).toFixed(0)})`;

// The layer's argv and environment (ui/src/git/gitModel.ts, gitLayer.ts).
const BASE = ["--no-pager", "--literal-pathspecs", "-c", "core.fsmonitor=false", "-c", "color.ui=false"];
const WORDS = [
  ["status", "--porcelain=v2", "-z", "--branch", "--untracked-files=all", "--ignore-submodules=none"],
  ["for-each-ref", "--format=%(refname:strip=2)%00%(HEAD)%00%(objectname)%00%(upstream:short)", "refs/heads/"],
  ["worktree", "list", "--porcelain", "-z"],
];
const GIT_ENV = { GIT_TERMINAL_PROMPT: "0", GIT_PAGER: "cat", GIT_OPTIONAL_LOCKS: "0", LC_ALL: "C" };
const DIFF_WORDS = ["diff", "--no-ext-diff", "--no-textconv", "--no-color", "--no-relative", "--ignore-submodules=none", "--submodule=short",
  "--patch", "--output-indicator-new=+", "--output-indicator-old=-", "--output-indicator-context= ", "--"];
const DISPLAY_CAP_BYTES = 512 * 1024;
const SETUP_ENV = {
  ...process.env, GIT_CONFIG_GLOBAL: "/dev/null", GIT_CONFIG_NOSYSTEM: "1",
  GIT_AUTHOR_NAME: "B", GIT_AUTHOR_EMAIL: "b@example.invalid", GIT_COMMITTER_NAME: "B", GIT_COMMITTER_EMAIL: "b@example.invalid",
};
const git = (cwd, args, options = {}) => execFileSync("git", args, { cwd, env: SETUP_ENV, maxBuffer: 1 << 30, ...options });

const work = mkdtempSync(path.join(tmpdir(), "pelko-bench-git-"));
const big = path.join(work, "big");
const diffRepo = path.join(work, "diff");
let modified = 0;
mkdirSync(big);
git(big, ["init", "-q", "-b", "main"]);
for (let d = 0; d < FOLDERS; d++) {
  mkdirSync(path.join(big, `dir-${d}`));
  for (let f = 0; f < PER_FOLDER; f++) writeFileSync(path.join(big, `dir-${d}`, `file-${f}.txt`), `file ${d}/${f}\n`);
}
git(big, ["add", "-A"]);
git(big, ["commit", "-qm", "tree"]);
for (let d = 0; d < FOLDERS; d++) {
  for (let f = 0; f < PER_FOLDER; f++) {
    if ((d * PER_FOLDER + f) % MODIFIED_EVERY !== 0) continue;
    writeFileSync(path.join(big, `dir-${d}`, `file-${f}.txt`), `file ${d}/${f} changed\n`);
    modified++;
  }
}
mkdirSync(diffRepo);
git(diffRepo, ["init", "-q", "-b", "main"]);
const line = (i, tag) => `${tag} line ${String(i).padStart(8, "0")} ${"x".repeat(40)}\n`;
const DIFF_FILES = 1000;
// Each changed line shows twice in the diff (- and +).
const LINES = Math.ceil(50 * 1024 * 1024 / line(0, "new").length / 2 / DIFF_FILES);
const diffFile = (f, tag) => writeFileSync(path.join(diffRepo, `d-${f}.txt`), Array.from({ length: LINES }, (_, i) => line(i, tag)).join(""));
for (let f = 0; f < DIFF_FILES; f++) diffFile(f, "old");
git(diffRepo, ["add", "-A"]);
git(diffRepo, ["commit", "-qm", "old"]);
for (let f = 0; f < DIFF_FILES; f++) diffFile(f, "new");
const fullDiff = git(diffRepo, [...BASE, ...DIFF_WORDS], { env: { ...process.env, ...GIT_ENV } });

const home = mkdtempSync(path.join(tmpdir(), "pelko-bench-git-home-"));
const app = await startApp({ home, env: { GIT_CONFIG_NOSYSTEM: "1" } });
const d = app.driver;
// Runs `body` (an async function of the Git layer and a context at `root`) in the page.
const inPage = (root, body) => d.executeAsyncScript(
  `const done = arguments[arguments.length - 1];
   (async () => {
     const g = await import("/assets/git.js");
     const project = { id: "b", name: "b", location: { kind: "local" }, root: arguments[0], trust: "trusted" };
     const ctx = await g.openRepository(project, async () => null);
     return (${body})(g, ctx);
   })().then((value) => done({ value }), (e) => done({ error: String(e && e.message || e) }));`,
  root,
).then((r) => {
  if (r.error) throw new Error(r.error);
  return r.value;
});

function theirsOnce() {
  const t0 = process.hrtime.bigint();
  let bytes = 0;
  for (const words of WORDS) {
    const r = spawnSync("git", [...BASE, ...words], { cwd: big, env: { ...process.env, ...GIT_ENV }, maxBuffer: 1 << 30 });
    if (r.status !== 0) throw new Error(`git ${words[0]}: ${r.stderr}`);
    bytes += r.stdout.length;
  }
  return { ms: Number(process.hrtime.bigint() - t0) / 1e6, bytes };
}
const oursOnce = () => inPage(big, `async (g, ctx) => {
  const t0 = performance.now();
  const snap = await g.repoSnapshot(ctx);
  return { ms: performance.now() - t0, entries: snap.status.entries.length, branches: snap.branches.length, worktrees: snap.worktrees.length };
}`);
const timedShell = (script) => {
  const t0 = process.hrtime.bigint();
  const r = spawnSync("sh", ["-c", script], { cwd: diffRepo, env: { ...process.env, ...GIT_ENV } });
  if (r.status !== 0) throw new Error(`${script}: ${r.stderr}`);
  return Number(process.hrtime.bigint() - t0) / 1e6;
};
const gitDiff = ["git", ...BASE, ...DIFF_WORDS].map((w) => `'${w}'`).join(" ");
// The same argv through the core; cancelled once past the cap: ms from there to the exit.
const capToEnd = () => d.executeAsyncScript(
  `const [argv, cwd, env, cap, done] = arguments;
   (async () => {
     const { runCommand } = await import("/assets/exec.js");
     const run = runCommand({ kind: "local" }, argv, { cwd, env, interactive: false, stdinOpen: false }, null);
     let seen = 0, capped = 0;
     run.onStdout((chunk) => {
       seen += chunk.length;
       if (!capped && seen > cap) {
         capped = performance.now();
         run.cancel();
       }
     });
     await run.onExit;
     return { ms: performance.now() - capped, capped: capped > 0 };
   })().then(done, (e) => done({ error: String(e && e.message || e) }));`,
  ["git", ...BASE, ...DIFF_WORDS], diffRepo, GIT_ENV, DISPLAY_CAP_BYTES,
).then((r) => {
  if (r.error || !r.capped) throw new Error(r.error ?? "the diff never passed the cap");
  return r.ms;
});

try {
  await d.manage().setTimeouts({ script: 600000 });
  // One of each before timing: the file system's caches are warm for both.
  const warm = await oursOnce();
  if (warm.entries !== modified) throw new Error(`the snapshot listed ${warm.entries} entries, not ${modified}`);
  theirsOnce();
  const ours = [], theirs = [];
  let theirsBytes = 0;
  for (let round = 0; round < ROUNDS; round++) {
    const order = round % 2 === 0 ? ["ours", "theirs"] : ["theirs", "ours"];
    for (const who of order) {
      if (who === "ours") ours.push((await oursOnce()).ms);
      else {
        const t = theirsOnce();
        theirs.push(t.ms);
        theirsBytes = t.bytes;
      }
    }
  }
  const diffOurs = [], diffCap = [], diffWhole = [];
  let diffInfo = null;
  for (let round = 0; round < 3; round++) {
    diffInfo = await inPage(diffRepo, `async (g, ctx) => {
      const t0 = performance.now();
      const r = await g.workingDiff(ctx, false);
      return { ms: performance.now() - t0, kind: r.kind, capped: r.capped };
    }`);
    diffOurs.push(diffInfo.ms);
    diffCap.push(await capToEnd());
    diffWhole.push(timedShell(`${gitDiff} > /dev/null`));
  }
  console.log(`git_snapshot: ${FOLDERS * PER_FOLDER} tracked files, ${modified} modified, ${ROUNDS} rounds`);
  console.log(`  repoSnapshot: ours ${spread(ours)}; the three git commands ${spread(theirs)} (${theirsBytes} bytes); ratio ${(median(ours) / median(theirs)).toFixed(2)} (goal at most 1.2)`);
  console.log(`  ${(fullDiff.length / 1e6).toFixed(1)} MB diff: workingDiff ends in ${spread(diffOurs)} (${diffInfo.kind}, capped ${diffInfo.capped});` +
    ` from the cap to the end ${spread(diffCap)}; git writing the whole diff to /dev/null ${spread(diffWhole)}`);
} catch (e) {
  console.log(`git_snapshot: failed: ${e?.message ?? e}`);
  process.exitCode = 1;
} finally {
  await app.stop();
  await removeHome(home);
  rmSync(work, { recursive: true, force: true, maxRetries: 5 });
}

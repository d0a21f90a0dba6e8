// The worktree runtime in the real application: opened from the Git
// worktrees panel on a linked worktree, its recipe loaded and launched in
// its own block of ports (a real HTTP server on $PORT), the worktree then
// refused removal, and the runtime torn down with its lease released; a
// close of the window tears a running runtime down before the program
// ends. curl, git and the lease file are the oracles.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { removeHome, sh, startApp, startWindowManager, until } from "./driver.mjs";

let app, wm, home, repo, tree;
const leaseFile = `/tmp/pelko-runtime-${process.getuid()}/leases.json`;
const git = (...args) => execFileSync("git", ["-C", repo, ...args], { encoding: "utf8", env: { ...process.env, GIT_CONFIG_GLOBAL: "/dev/null", GIT_CONFIG_NOSYSTEM: "1" } });

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), "pelko-e2e-runtime-"));
  repo = path.join(home, "repo");
  tree = path.join(home, "repo-feature");
  mkdirSync(repo);
  const recipe = {
    version: 1,
    name: "Server",
    steps: [
      {
        id: "web",
        name: "Web",
        argv: ["sh", "-c", 'echo "port=$PORT db=$DB_NAME"; exec python3 -m http.server "$PORT" --bind 127.0.0.1'],
        ready: { kind: "port", port: 20000, timeoutMs: 60000 },
        stop: ["sh", "-c", "echo stopped"],
      },
    ],
  };
  writeFileSync(path.join(repo, "pelko.launch.json"), JSON.stringify(recipe, null, 2));
  git("init", "-q", "-b", "main");
  git("add", ".");
  git("-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "init");
  git("worktree", "add", "-q", "-b", "feature", tree);
  const config = path.join(home, ".config", "pelko");
  mkdirSync(config, { recursive: true });
  writeFileSync(path.join(config, "projects.json"), JSON.stringify([{ id: "rp", name: "Repo", location: { kind: "local" }, root: repo, trust: "trusted" }]));
  wm = await startWindowManager();
  app = await startApp({ home });
});

after(async () => {
  await app?.stop();
  wm?.stop();
  if (home) await removeHome(home);
});

const js = (script, ...args) => app.driver.executeScript(script, ...args);
const text = (css) => js("return document.querySelector(arguments[0])?.textContent ?? null;", css);
const click = (css) => js("const b = document.querySelector(arguments[0]); if (!b || b.disabled) return false; b.click(); return true;", css);
const clickButton = (label, scope) =>
  js(`const b = [...document.querySelectorAll(arguments[1] + " button")].find((b) => b.textContent.trim() === arguments[0] && !b.disabled); b?.click(); return !!b;`, label, scope);
const httpCode = (port) => {
  try {
    return execFileSync("curl", ["-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", `http://127.0.0.1:${port}/`], { encoding: "utf8" });
  } catch (e) {
    return e.stdout ?? "";
  }
};
const leases = () => (existsSync(leaseFile) ? JSON.parse(readFileSync(leaseFile, "utf8")) : {});

const running = async () => {
  await until(async () => /^running · ports \d+–\d+$/.test((await text(".runtime-row p:nth-of-type(2)")) ?? ""), { timeout: 90000 });
  return (await text(".runtime-row p:nth-of-type(2)")).match(/ports (\d+)–/)[1];
};

async function openRuntimeFromWorktrees() {
  await js("window.pelkoWorkspace.openTool('worktrees')");
  await until(() => click(`.git-worktree-row[data-path="${tree}"]:not(:disabled)`), { timeout: 60000 });
  await until(async () => (await text(".git-selected > div")) === tree);
  await until(() => clickButton("Open runtime isolation", ".git-selected"), { timeout: 60000 });
  await until(() => js("return !!document.querySelector('.runtime-panel')"), { timeout: 60000 });
}

test("launch a worktree's runtime from the worktrees panel, keep it from removal, tear it down", async () => {
  await until(() => click('button[aria-label="Open projects"]:not(:disabled)'), { timeout: 60000 });
  await until(() => click('.project-row[data-project-id="rp"] button[aria-label="Open Repo"]'));
  await until(async () => (await text(".active-project-chip .chip-name")) === "Repo");
  await openRuntimeFromWorktrees();
  assert.equal(await text(".runtime-panel .launch-place"), tree);
  await until(() => clickButton("Load runtime recipe", ".runtime-panel"));
  await until(async () => (await text(".runtime-panel .launch-steps summary")) === "Server · commands and cleanup", { timeout: 60000 });
  await until(() => clickButton("Launch isolated runtime", ".runtime-panel"));
  await until(async () => /^running · ports \d+–\d+$/.test((await text(".runtime-row p:nth-of-type(2)")) ?? ""), { timeout: 90000 });
  const [, first, last] = (await text(".runtime-row p:nth-of-type(2)")).match(/ports (\d+)–(\d+)/);
  assert.equal(Number(last) - Number(first), 9);
  assert.ok(Number(first) >= 20000 && (Number(first) - 20000) % 10 === 0);
  // The port check on 20000 was moved to this block's first port, where the server listens.
  await until(() => httpCode(first) === "200", { timeout: 30000 });
  const id = await js("return document.querySelector('.runtime-row').dataset.runtime");
  assert.deepEqual(leases()[id], { token: leases()[id].token, start: Number(first), size: 10 });
  const overlay = JSON.parse(await text(".runtime-row details pre"));
  assert.equal(overlay.COMPOSE_PROJECT_NAME, `pelko_${id}`);
  assert.equal(overlay.DB_NAME, `pelko_wt_${id}`);

  // Closed, the runtime keeps running; the worktrees panel refuses to remove its worktree.
  await js(`document.querySelector('[data-feature-dialog] [aria-label="Close"]')?.click()`);
  await until(() => js("return !document.querySelector('.runtime-panel')"));
  assert.equal(httpCode(first), "200");
  await js("window.pelkoWorkspace.openTool('worktrees')");
  await until(() => click(`.git-worktree-row[data-path="${tree}"]:not(:disabled)`), { timeout: 60000 });
  await until(async () => (await text(".git-selected .git-notice")) === "Teardown this worktree’s runtime before removing its working directory.");
  assert.equal(await js("return [...document.querySelectorAll('.git-selected button')].find((b) => b.textContent === 'Remove worktree')?.disabled ?? true"), true);

  await until(() => clickButton("Open runtime isolation", ".git-selected"), { timeout: 60000 });
  await until(() => clickButton("Tear down runtime", ".runtime-row"), { timeout: 60000 });
  await until(async () => /^stopped · /.test((await text(".runtime-row p:nth-of-type(2)")) ?? ""), { timeout: 60000 });
  await until(() => httpCode(first) === "000", { timeout: 30000 });
  assert.equal(leases()[id], undefined);
  assert.match(git("worktree", "list", "--porcelain"), new RegExp(`worktree ${tree}`));
});

test("closing the window tears the running runtime down first, then the program ends", async () => {
  await until(() => clickButton("Launch isolated runtime", ".runtime-panel"), { timeout: 60000 });
  const first = await running();
  await until(() => httpCode(first) === "200", { timeout: 30000 });
  const id = await js("return document.querySelector('.runtime-row').dataset.runtime");
  assert.ok(leases()[id]);
  const pid = app.pid();
  sh("wmctrl", ["-c", "pelko"]);
  await until(() => !existsSync(`/proc/${pid}`) || / Z /.test(readFileSync(`/proc/${pid}/stat`, "utf8")), { timeout: 60000 });
  assert.equal(leases()[id], undefined);
  assert.equal(httpCode(first), "000");
});

// The project launch dialog in the real application: a recipe read from
// the project, trusted, launched (a one-shot step and a real HTTP server
// behind an http readiness check), followed, closed and reopened, and
// stopped. curl and /proc are the oracles.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { descendants, freePort, removeHome, startApp, until } from "./driver.mjs";

let app, home, root, port;

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), "pelko-e2e-launch-"));
  root = path.join(home, "stack");
  mkdirSync(root, { recursive: true });
  port = await freePort();
  const recipe = {
    version: 1,
    name: "Web stack",
    steps: [
      { id: "prep", name: "Prepare", argv: ["sh", "-c", "echo prep"] },
      {
        id: "web",
        name: "Web server",
        argv: ["python3", "-m", "http.server", String(port), "--bind", "127.0.0.1"],
        ready: { kind: "http", url: `http://127.0.0.1:${port}/`, timeoutMs: 60000 },
        stop: ["sh", "-c", "echo cleanup-ran"],
      },
    ],
  };
  writeFileSync(path.join(root, "pelko.launch.json"), JSON.stringify(recipe, null, 2));
  const config = path.join(home, ".config", "pelko");
  mkdirSync(config, { recursive: true });
  writeFileSync(path.join(config, "projects.json"), JSON.stringify([{ id: "st", name: "Stack", location: { kind: "local" }, root, trust: "untrusted" }]));
  app = await startApp({ home });
});

after(async () => {
  await app?.stop();
  if (home) await removeHome(home);
});

const js = (script, ...args) => app.driver.executeScript(script, ...args);
const text = (css) => js("return document.querySelector(arguments[0])?.textContent ?? null;", css);
const click = (css) => js("const b = document.querySelector(arguments[0]); if (!b || b.disabled) return false; b.click(); return true;", css);
const clickButton = (label) =>
  js(`const b = [...document.querySelectorAll(".launch-panel button")].find((b) => b.textContent.trim() === arguments[0] && !b.disabled); b?.click(); return !!b;`, label);
const buttonDisabled = (label) =>
  js(`return [...document.querySelectorAll(".launch-panel button")].find((b) => b.textContent.trim() === arguments[0])?.disabled ?? null;`, label);
const stack = () => text(".launch-run .launch-status");
const httpCode = () => {
  try {
    return execFileSync("curl", ["-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", `http://127.0.0.1:${port}/`], { encoding: "utf8" });
  } catch (e) {
    return e.stdout ?? "";
  }
};
const serverPids = () =>
  descendants(app.pid()).filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("http.server");
    } catch {
      return false;
    }
  });

test("load, trust, launch, follow, reopen and stop a stack", async () => {
  await until(() => click('button[aria-label="Open projects"]:not(:disabled)'), { timeout: 60000 });
  await until(() => click('.project-row[data-project-id="st"] button[aria-label="Open Stack"]'));
  await until(async () => (await text(".active-project-chip .chip-name")) === "Stack");
  await js("window.pelkoWorkspace.openTool('launchRecipes')");
  await until(() => js("return !!document.querySelector('.launch-panel')"), { timeout: 60000 });
  assert.equal(await text(".launch-place"), `Local · ${root}`);

  await until(() => clickButton("Load recipe"));
  await until(async () => (await text(".launch-steps h4")) === "Web stack", { timeout: 60000 });
  const steps = await js("return [...document.querySelectorAll('.launch-steps li')].map((li) => li.textContent)");
  assert.equal(steps.length, 2);
  assert.ok(steps[0].includes('["sh","-c","echo prep"]') && steps[0].includes("Wait for successful exit"), steps[0]);
  assert.ok(steps[1].includes(`Wait for {"kind":"http","url":"http://127.0.0.1:${port}/","timeoutMs":60000}`) && steps[1].includes('Cleanup: ["sh","-c","echo cleanup-ran"]'), steps[1]);
  // Untrusted: the recipe is shown, nothing can be launched.
  assert.equal(await buttonDisabled("Launch stack"), true);
  assert.ok((await text(".launch-trust")).includes("This recipe is project code. Trust is required before launch."));

  await until(() => clickButton("Trust this project"));
  await until(async () => (await buttonDisabled("Launch stack")) === false);
  await until(() => clickButton("Launch stack"));
  await until(async () => (await stack()) === "Stack: running", { timeout: 80000 });
  assert.equal(httpCode(), "200");
  assert.equal(await js("return document.querySelector('.launch-run-steps [data-step=prep] .launch-log').textContent"), "prep\n");
  assert.equal(await text(".launch-run h3"), "Stack · Web stack");
  assert.equal(serverPids().length, 1);

  // Closed and reopened, the dialog shows the same run.
  await js(`document.querySelector('[data-feature-dialog] [aria-label="Close"]')?.click()`);
  await until(() => js("return !document.querySelector('.launch-panel')"));
  await js("window.pelkoWorkspace.openTool('launchRecipes')");
  await until(async () => (await stack()) === "Stack: running");
  assert.equal(await buttonDisabled("Launch stack"), true);

  await until(() => clickButton("Stop stack"));
  await until(async () => (await stack()) === "Stack: stopped", { timeout: 60000 });
  assert.deepEqual(await js("return [...document.querySelectorAll('.launch-run-steps li')].map((li) => li.dataset.status)"), ["stopped", "stopped"]);
  assert.ok((await js("return document.querySelector('.launch-run-steps [data-step=web] .launch-log').textContent")).includes("cleanup-ran"));
  await until(() => httpCode() === "000", { timeout: 30000 });
  await until(() => serverPids().every((pid) => !existsSync(`/proc/${pid}`) || / Z /.test(readFileSync(`/proc/${pid}/stat`, "utf8"))));
  assert.equal(await buttonDisabled("Launch stack"), false);
});

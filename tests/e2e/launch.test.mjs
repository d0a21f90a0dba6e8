// The project launch dialog in the real application: a recipe read from
// the project, trusted, launched (a one-shot step and a real HTTP server
// behind an http readiness check), followed, closed and reopened, and
// stopped, locally and on the SSH test server. curl and /proc are the
// oracles.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { descendants, freePort, removeHome, sh, startApp, startSshd, until } from "./driver.mjs";
import { startKeyring } from "./keyring.mjs";

let app, home, root, port, keyring, sshd, remote, remotePort, failing;

// Over SSH, closing a command's channel leaves the remote process running
// (the panel says so), so the remote stack's stop command ends the server.
const recipeFor = (p, stop = ["sh", "-c", "echo cleanup-ran"]) => ({
  version: 1,
  name: "Web stack",
  steps: [
    { id: "prep", name: "Prepare", argv: ["sh", "-c", "echo prep"] },
    {
      id: "web",
      name: "Web server",
      argv: ["python3", "-m", "http.server", String(p), "--bind", "127.0.0.1"],
      ready: { kind: "http", url: `http://127.0.0.1:${p}/`, timeoutMs: 60000 },
      stop,
    },
  ],
});

before(async () => {
  home = mkdtempSync(path.join(tmpdir(), "pelko-e2e-launch-"));
  root = path.join(home, "stack");
  mkdirSync(root, { recursive: true });
  port = await freePort();
  writeFileSync(path.join(root, "pelko.launch.json"), JSON.stringify(recipeFor(port), null, 2));
  const config = path.join(home, ".config", "pelko");
  mkdirSync(config, { recursive: true });
  const projects = [{ id: "st", name: "Stack", location: { kind: "local" }, root, trust: "untrusted" }];
  // The same stack in a folder of the SSH test server's user.
  keyring = await startKeyring();
  sshd = await startSshd();
  if (!sshd.error) {
    remote = mkdtempSync(path.join(tmpdir(), "pelko-e2e-launch-remote-"));
    chmodSync(remote, 0o755);
    remotePort = await freePort();
    writeFileSync(path.join(remote, "pelko.launch.json"), JSON.stringify(recipeFor(remotePort, ["sh", "-c", `echo cleanup-ran; pkill -f 'http[.]server ${remotePort}'`])));
    sh("chown", ["-R", `${sshd.user}:`, remote]);
    const hosts = [{ id: "fx", label: "fixture", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "key", key_path: sshd.plainKey }];
    writeFileSync(path.join(config, "hosts.json"), JSON.stringify(hosts), { mode: 0o600 });
    mkdirSync(path.join(home, ".ssh"), { mode: 0o700 });
    const scan = sh("ssh-keyscan", ["-p", String(sshd.port), "127.0.0.1"], { stdio: ["ignore", "pipe", "ignore"] });
    writeFileSync(path.join(home, ".ssh", "known_hosts"), scan, { mode: 0o600 });
    projects.push({ id: "rm", name: "Remote", location: { kind: "ssh", hostId: "fx" }, root: remote, trust: "trusted" });
  }
  // A stack whose service dies before it is ready, and whose first
  // service's stop command fails until a flag file exists.
  failing = path.join(home, "failing");
  mkdirSync(failing);
  const order = path.join(failing, "stops.log");
  writeFileSync(path.join(failing, "pelko.launch.json"), JSON.stringify({
    version: 1,
    name: "Failing stack",
    steps: [
      { id: "svc", name: "Service", argv: ["sh", "-c", "echo up; exec sleep 600"], ready: { kind: "log", contains: "up" },
        stop: ["sh", "-c", `echo stop-svc >> '${order}'; test -e '${path.join(failing, "fixed")}' || exit 3`] },
      { id: "bad", name: "Dies", argv: ["sh", "-c", "exit 1"], ready: { kind: "port", port: await freePort(), timeoutMs: 60000 },
        stop: ["sh", "-c", `echo stop-bad >> '${order}'`] },
    ],
  }));
  projects.push({ id: "fl", name: "Failing", location: { kind: "local" }, root: failing, trust: "trusted" });
  writeFileSync(path.join(config, "projects.json"), JSON.stringify(projects));
  app = await startApp({ home, env: keyring.env });
});

after(async () => {
  await app?.stop();
  await keyring?.stop();
  await sshd?.stop?.();
  if (remote) rmSync(remote, { recursive: true, force: true });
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
const httpCode = (p = port) => {
  try {
    return execFileSync("curl", ["-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", `http://127.0.0.1:${p}/`], { encoding: "utf8" });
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

// Processes of this machine (the SSH server's user's too) whose command line holds `words`.
const pgrep = (words) => {
  try {
    return execFileSync("pgrep", ["-f", "--", words], { encoding: "utf8" }).split("\n").filter(Boolean).filter((pid) => Number(pid) !== process.pid);
  } catch {
    return [];
  }
};

async function openProject(id, name) {
  await until(() => click('button[aria-label="Open projects"]:not(:disabled)'), { timeout: 60000 });
  await until(() => click(`.project-row[data-project-id="${id}"] button[aria-label="Open ${name}"]`));
  await until(async () => (await text(".active-project-chip .chip-name")) === name);
}

test("load, trust, launch, follow, reopen and stop a stack", async () => {
  await openProject("st", "Stack");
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

test("the same stack on the SSH test server", { skip: sshd?.error }, async () => {
  await openProject("rm", "Remote");
  if (!(await js("return !!document.querySelector('.launch-panel')"))) await js("window.pelkoWorkspace.openTool('launchRecipes')");
  await until(async () => (await text(".launch-place")) === `SSH: fx · ${remote}`, { timeout: 60000 });
  // The local run stays shown until another launch replaces it; the remote recipe loads over SFTP.
  await until(() => clickButton("Load recipe"));
  await until(async () => (await text(".launch-steps h4")) === "Web stack", { timeout: 60000 });
  await until(() => clickButton("Launch stack"));
  await until(async () => (await text(".launch-run h3")) === "Remote · Web stack");
  await until(async () => (await stack()) === "Stack: running", { timeout: 80000 });
  assert.equal(await text(".launch-run p"), `Captured target: SSH: fx · ${remote}`);
  assert.equal(httpCode(remotePort), "200");
  await until(() => clickButton("Stop stack"));
  await until(async () => (await stack()) === "Stack: stopped", { timeout: 60000 });
  assert.ok((await js("return document.querySelector('.launch-run-steps [data-step=web] .launch-log').textContent")).includes("cleanup-ran"));
  // The stop command ended the remote server: no process is left and the port is closed.
  await until(() => pgrep(`http.server ${remotePort}`).length === 0, { timeout: 30000 });
  await until(() => httpCode(remotePort) === "000", { timeout: 30000 });
});

test("a service that dies before it is ready, a cleanup that fails, and Retry cleanup", async () => {
  await openProject("fl", "Failing");
  if (!(await js("return !!document.querySelector('.launch-panel')"))) await js("window.pelkoWorkspace.openTool('launchRecipes')");
  await until(async () => (await text(".launch-place")) === `Local · ${failing}`, { timeout: 60000 });
  await until(() => clickButton("Load recipe"));
  await until(async () => (await text(".launch-steps h4")) === "Failing stack", { timeout: 60000 });
  await until(() => clickButton("Launch stack"));
  await until(async () => (await text(".launch-run h3")) === "Failing · Failing stack");
  await until(async () => (await stack()) === "Stack: failed", { timeout: 80000 });
  // The run keeps the first cause; the service's cleanup failed and is not done.
  assert.equal(await text(".launch-run > .launch-error"), "Service exited before Stop (1).");
  assert.equal(await js("return document.querySelector('.launch-run-steps [data-step=svc] .launch-error')?.textContent"), "Cleanup exited (3).");
  assert.deepEqual(await js("return [...document.querySelectorAll('.launch-run-steps li')].map((li) => li.dataset.status)"), ["failed", "stopped"]);
  assert.ok((await text(".launch-warning")).startsWith("Cleanup is incomplete. Retry cleanup before launching another stack."));
  assert.equal(await buttonDisabled("Launch stack"), true);
  const stops = () => readFileSync(path.join(failing, "stops.log"), "utf8").trim().split("\n");
  assert.deepEqual(stops(), ["stop-bad", "stop-svc"]);
  // The service itself was cancelled before its cleanup ran.
  await until(() => descendants(app.pid()).every((pid) => {
    try {
      return !readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("sleep\u0000600") || / Z /.test(readFileSync(`/proc/${pid}/stat`, "utf8"));
    } catch {
      return true;
    }
  }), { timeout: 30000 });

  writeFileSync(path.join(failing, "fixed"), "");
  await until(() => clickButton("Retry cleanup"));
  await until(async () => (await text(".launch-run")).includes("Cleanup complete. Review the launch failure before trying again."), { timeout: 60000 });
  assert.equal(await stack(), "Stack: failed");
  assert.equal(await text(".launch-run > .launch-error"), "Service exited before Stop (1).");
  assert.deepEqual(await js("return [...document.querySelectorAll('.launch-run-steps li')].map((li) => li.dataset.status)"), ["stopped", "stopped"]);
  // Only the failed stop command ran again.
  assert.deepEqual(stops(), ["stop-bad", "stop-svc", "stop-svc"]);
  assert.equal(await buttonDisabled("Launch stack"), false);
});

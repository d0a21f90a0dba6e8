// The monitoring tools in the real application, on this machine and over
// the SSH test server: the Log Viewer follows a file with the real `tail`
// and typed commands split into words; the resource dashboard runs its
// probes on both hosts, pauses while the window is minimised and polls
// again when it shows; the process monitor kills a listed `sleep` after
// confirming, runs no `kill` for a pid that is gone, and says so when the
// server's user may not kill root's process. The program's PATH starts
// with a folder whose `kill` and `env` log their calls and run the real ones.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { answerDialog, mainWindow, removeHome, sh, startApp, startSilentPort, startSshd, startWindowManager, until } from "./driver.mjs";

let app, sshd, wm, home, remote, killLog, probeLog, silent;
const children = new Set();

before(async () => {
  sshd = await startSshd();
  wm = await startWindowManager();
  home = mkdtempSync(path.join(tmpdir(), "pelko-e2e-monitoring-"));
  const bin = path.join(home, "bin");
  mkdirSync(bin);
  killLog = path.join(home, "kill.log");
  probeLog = path.join(home, "probe.log");
  writeFileSync(killLog, "");
  writeFileSync(probeLog, "");
  writeFileSync(path.join(bin, "kill"), `#!/bin/sh\necho "$*" >> '${killLog}'\nexec /usr/bin/kill "$@"\n`, { mode: 0o755 });
  writeFileSync(path.join(bin, "env"), `#!/bin/sh\necho "$*" >> '${probeLog}'\nexec /usr/bin/env "$@"\n`, { mode: 0o755 });
  const config = path.join(home, ".config", "pelko");
  mkdirSync(config, { recursive: true });
  mkdirSync(path.join(home, "w", "loc"), { recursive: true });
  const projects = [{ id: "loc", name: "Loc", location: { kind: "local" }, root: path.join(home, "w", "loc"), trust: "trusted" }];
  if (!sshd.error) {
    remote = mkdtempSync(path.join(tmpdir(), "pelko-e2e-monitoring-remote-"));
    chmodSync(remote, 0o755);
    sh("chown", [`${sshd.user}:`, remote]);
    // A host that never answers: its port takes no connection.
    silent = await startSilentPort();
    writeFileSync(path.join(config, "hosts.json"), JSON.stringify([
      { id: "fx", label: "fixture", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "key", key_path: sshd.plainKey, group: "Lab" },
      { id: "mute", label: "silent", host: "127.0.0.1", port: silent.port, username: sshd.user, auth: "key", key_path: sshd.plainKey, group: "Lab" },
    ]));
    mkdirSync(path.join(home, ".ssh"), { mode: 0o700 });
    writeFileSync(path.join(home, ".ssh", "known_hosts"), sh("ssh-keyscan", ["-p", String(sshd.port), "127.0.0.1"], { stdio: ["ignore", "pipe", "ignore"] }), { mode: 0o600 });
    projects.push({ id: "rem", name: "Rem", location: { kind: "ssh", hostId: "fx" }, root: remote, trust: "trusted" });
  }
  writeFileSync(path.join(config, "projects.json"), JSON.stringify(projects));
  app = await startApp({ home, env: { PATH: `${bin}:${process.env.PATH}` } });
});

after(async () => {
  for (const c of children) c.kill("SIGKILL");
  await app?.stop();
  wm?.stop();
  await sshd?.stop?.();
  silent?.stop();
  if (remote) rmSync(remote, { recursive: true, force: true });
  if (home) await removeHome(home);
});

const js = (script, ...args) => app.driver.executeScript(script, ...args);
const text = (css) => js("return document.querySelector(arguments[0])?.textContent ?? null;", css);
const click = (css) => js("const el = document.querySelector(arguments[0]); if (!el || el.disabled) return false; el.click(); return true;", css);
const clickButton = (label, within) => js(`
  const b = [...document.querySelectorAll(arguments[1] + " button")].find((x) => x.textContent.trim() === arguments[0] && !x.disabled);
  if (!b) return false; b.click(); return true;`, label, within);
// Sets a field or a selector as typing or choosing would.
const fill = (css, value) => js(`
  const el = document.querySelector(arguments[0]);
  if (!el) return false;
  const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value").set.call(el, arguments[1]);
  el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
  return true;`, css, value);
const remoteCase = (t) => (sshd.error ? (t.skip(`the SSH test server cannot run here: ${sshd.error}`), true) : false);

async function activate(id, name) {
  await closeTool();
  await until(() => click('button[aria-label="Open projects"]:not(:disabled)'), { timeout: 60000 });
  await until(() => click(`.project-row[data-project-id="${id}"] button[aria-label="Open ${name}"]:not(:disabled)`), { timeout: 60000 });
  await until(() => js("return !document.querySelector('.projects-panel')"));
}
async function closeTool() {
  await js("document.querySelector('.feature-dialog .feature-heading button[aria-label=\"Close\"]')?.click();");
  await until(() => js("return !document.querySelector('.feature-dialog')"));
}
async function openTool(id, css) {
  await js("window.pelkoWorkspace.openTool(arguments[0]);", id);
  await until(() => js("return !!document.querySelector(arguments[0])", css), { timeout: 60000 });
}
// A process of this test, ended after the file if a test left it.
function start(cmd, args, options = {}) {
  const child = spawn(cmd, args, { stdio: "ignore", ...options });
  const exited = new Promise((r) => child.once("exit", (code, signal) => r({ code, signal })));
  children.add(child);
  exited.then(() => children.delete(child));
  return { child, exited };
}

// ---- the Log Viewer ---------------------------------------------------------

const rows = () => js("return [...document.querySelectorAll('.logviewer .logtail-row:not(.logtail-trimmed)')].map((r) => r.textContent);");
const count = () => text(".logviewer-count");
const viewerError = () => text(".logviewer-error");
const running = async () => /Running/.test((await text(".logviewer-status")) ?? "");
async function startViewer() {
  await until(() => clickButton("Start", ".logviewer-source"));
}
async function stopViewer() {
  await until(() => clickButton("Stop", ".logviewer-toolbar"));
  await until(async () => !(await running()));
}

for (const where of ["local", "ssh"]) {
  test(`the Log Viewer ${where === "ssh" ? "over SSH" : "on this machine"}: a tailed file shows its old and appended lines; a command's lines and exit code; a stopped run shows none`, async (t) => {
    if (where === "ssh" && remoteCase(t)) return;
    const [id, name, root] = where === "ssh" ? ["rem", "Rem", remote] : ["loc", "Loc", path.join(home, "w", "loc")];
    await activate(id, name);
    await openTool("logViewer", ".logviewer");
    assert.equal(await js("return !!document.querySelector('.logviewer-ssh-note')"), where === "ssh");
    if (where === "ssh") assert.equal(await text(".logviewer-ssh-note"), " Over SSH, Stop closes the channel but may not kill the remote process — it may keep running server-side.");

    const file = path.join(root, "app.log");
    writeFileSync(file, "old-1\nold-2\nold-3\n");
    if (where === "ssh") sh("chown", [`${sshd.user}:`, file]);
    await fill('.logviewer input[aria-label="File path"]', file);
    await startViewer();
    await until(async () => (await count()) === "3 lines");
    sh("sh", ["-c", `for i in 1 2 3 4 5 6 7 8 9 10; do echo new-$i >> '${file}'; done`]);
    await until(async () => (await count()) === "13 lines");
    assert.deepEqual(await rows(), ["old-1", "old-2", "old-3", ...Array.from({ length: 10 }, (_, i) => `new-${i + 1}`)]);
    await stopViewer();
    assert.equal(await viewerError(), null);

    await until(() => js("const r = document.querySelectorAll('.logviewer input[name=log-source]')[1]; if (!r || r.disabled) return false; r.click(); return !!document.querySelector('.logviewer input[aria-label=Command]');"));
    await fill('.logviewer input[aria-label="Command"]', `sh -c "printf 'a\\r\\nb'; exit 1"`);
    await startViewer();
    await until(async () => (await viewerError()) === "Process exited with code 1.");
    assert.deepEqual(await rows(), ["a", "b"]);
    assert.equal(await count(), "2 lines");

    await fill('.logviewer input[aria-label="Command"]', "sleep 60");
    await startViewer();
    await until(running);
    assert.equal(await viewerError(), null);
    await stopViewer();
    assert.equal(await viewerError(), null);
    assert.equal(await text(".logviewer .logtail-empty"), "No output yet. Configure a source and press Start.");
  });
}

test("the Log Viewer refuses bad sources with their texts, clamps a small keep-last, cuts a 50,000-character line and runs a costly filter as text", async () => {
  await activate("loc", "Loc");
  await openTool("logViewer", ".logviewer");
  for (const [value, refusal] of [["  ", "Enter a file path to tail."], ["/tmp/a\u0000b", "File paths cannot contain NUL characters."]]) {
    await fill('.logviewer input[aria-label="File path"]', value);
    await startViewer();
    await until(async () => (await viewerError()) === refusal);
    assert.equal(await running(), false);
  }
  await until(() => js("document.querySelectorAll('.logviewer input[name=log-source]')[1].click(); return !!document.querySelector('.logviewer input[aria-label=Command]');"));
  await fill('.logviewer input[aria-label="Command"]', 'echo "open');
  await startViewer();
  await until(async () => (await viewerError()) === "Close the quoted argument before starting the command.");

  // A line of 50,000 characters arrives as capped pieces of 20,000.
  await fill('.logviewer input[aria-label="Command"]', `sh -c "head -c 50000 /dev/zero | tr '\\0' x"`);
  await startViewer();
  await until(async () => (await count()) === "3 lines" && !(await running()));
  assert.deepEqual((await rows()).map((r) => r.length), [20000 + " …[line truncated]".length, 20000 + " …[line truncated]".length, 10000]);

  await fill('.logviewer input[aria-label="Filter"]', "(a+)+");
  await until(async () => /Invalid or complex regex; matching literal text\./.test((await text(".logviewer-filter-note")) ?? ""));
  // Two words with a bar run as an expression.
  await fill('.logviewer input[aria-label="Filter"]', "49999|50001");
  // In the locale's digit grouping (none under the C locale these tests run in).
  await until(async () => (await text(".logviewer-filter-note")) === `Filters search the first ${await js("return (2000).toLocaleString()")} characters of each line.`);
  // A keep-last below 100 starts with the default ring of 5,000 (the clamp
  // of 80,000 to 50,000 is the reader's own unit table: 50,000 lines through
  // this page take longer than the whole file should).
  await fill('.logviewer input[aria-label="keep last"]', "50");
  await fill('.logviewer input[aria-label="Command"]', "seq 45001 50003");
  await startViewer();
  await until(async () => (await text(".logviewer .logtail-trimmed")) === "3 earlier lines trimmed (keeping last 5000)" && !(await running()), { timeout: 60000 });
  assert.equal(await count(), "2 / 5000 lines");
  assert.deepEqual(await rows(), ["49999", "50001"]);
  await fill('.logviewer input[aria-label="Filter"]', "");
});

// ---- the resource dashboard -------------------------------------------------

const status = (row) => text(`.resdash-table tr[data-row="${row}"] .resdash-status`);
const cells = (row) => js(`return [...document.querySelectorAll('.resdash-table tr[data-row="${row}"] td')].map((c) => c.textContent);`);
const probes = () => readFileSync(probeLog, "utf8").split("\n").filter((l) => l.startsWith("LC_ALL=C ")).length;

test("the resource dashboard: Partial on the first poll, then Live with a CPU %, on this machine and over SSH; Off gives Snapshot", async (t) => {
  await closeTool();
  await openTool("resourceDashboard", ".resdash-table");
  await until(async () => (await status("local")) === "Partial");
  assert.equal((await cells("local"))[1], "n/a");
  await until(async () => (await status("local")) === "Live", { timeout: 60000 });
  const [host, cpu, memory, disk, load, uptime] = await cells("local");
  assert.equal(host, "This machine (local)Linux");
  assert.match(cpu, /^\d{1,3}\.\d%$/);
  assert.match(memory, /^\d+\.\d [KMGT]iB \/ \d+\.\d [KMGT]iB$/);
  assert.match(disk, /^\d+(\.\d)? [BKMGT]i?B \/ \d+\.\d [KMGT]iB$/);
  assert.match(load, /^\d+\.\d\d \/ \d+\.\d\d \/ \d+\.\d\d$/);
  assert.match(uptime, /^\d+d \d+h \d+m$/);

  if (!remoteCase(t)) {
    // A group shows the local machine and the group's hosts; the one that
    // never answers times out alone.
    const shownRows = () => js("return [...document.querySelectorAll('.resdash-table tbody tr')].map((r) => r.dataset.row)");
    await fill('select[aria-label="Host group"]', "group:Lab");
    await until(async () => (await shownRows()).join() === "local,ssh:fx,ssh:mute");
    await until(async () => (await status("ssh:fx")) === "Partial", { timeout: 60000 });
    await until(async () => (await status("ssh:fx")) === "Live", { timeout: 60000 });
    assert.equal((await cells("ssh:fx"))[0], "fixtureLinux");
    assert.match((await cells("ssh:fx"))[1], /^\d{1,3}\.\d%$/);
    await until(async () => (await status("ssh:mute")) === "Timeout", { timeout: 60000 });
    // Its first probe, waiting for the connection, passes the probe's 3 s.
    assert.match((await cells("ssh:mute")).at(-1), /^TimeoutUpdated .*Command timed out$/);
    assert.deepEqual((await cells("ssh:mute")).slice(1, 6), ["n/a", "n/a", "n/a", "n/a", "n/a"]);
    // Unticking a host makes the shown rows less that host a custom selection.
    await until(() => js("const l = [...document.querySelectorAll('.resdash-hosts label')].find((x) => x.textContent.trim() === 'silent'); if (!l) return false; l.querySelector('input').click(); return true;"));
    await until(async () => (await shownRows()).join() === "local,ssh:fx");
    assert.equal(await js("return document.querySelector('select[aria-label=\"Host group\"]').value"), "");
  }
  await fill('select[aria-label="Resource refresh interval"]', "0");
  await until(async () => (await status("local")) === "Snapshot");
  if (!sshd.error) await until(async () => (await status("ssh:fx")) === "Snapshot", { timeout: 60000 });
});

test("the resource dashboard pauses every row while the window is minimised and polls again when it shows", async () => {
  await fill('select[aria-label="Resource refresh interval"]', "2");
  await until(async () => /^(Live|Partial)/.test((await status("local")) ?? ""));
  const win = mainWindow();
  sh("xdotool", ["windowminimize", "--sync", win.id]);
  await until(() => js("return document.hidden"));
  await until(async () => (await js("return [...document.querySelectorAll('.resdash-status')].map((s) => s.textContent)")).every((s) => s === "Paused"));
  // A probe started just before the window hid may log itself late; after
  // one interval nothing may start for two more (a live row would poll twice).
  const hiddenAt = Date.now();
  await until(() => Date.now() - hiddenAt > 2000, { timeout: 20000 });
  const whileHidden = probes();
  await until(() => Date.now() - hiddenAt > 3 * 2000, { timeout: 20000 });
  assert.equal(probes(), whileHidden);
  assert.ok((await js("return [...document.querySelectorAll('.resdash-status')].map((s) => s.textContent)")).every((s) => s === "Paused"));
  sh("xdotool", ["windowactivate", "--sync", win.id]);
  await until(() => js("return !document.hidden"));
  await until(async () => /^(Live|Partial)/.test((await status("local")) ?? ""));
  assert.ok(probes() > whileHidden);
  await fill('select[aria-label="Resource refresh interval"]', "0");
});

// ---- the process monitor ----------------------------------------------------

const procRow = (pid) => `.procmon-table tr[data-pid="${pid}"]`;
const killed = () => readFileSync(killLog, "utf8").split("\n").filter(Boolean);
async function listFor(tag, pid) {
  await fill(".procmon-filter", tag);
  await until(() => click('button[aria-label="Refresh processes"]:not(:disabled)'));
  await until(() => js("return !!document.querySelector(arguments[0])", procRow(pid)), { timeout: 60000 });
}

test("the process monitor kills a listed sleep after confirming; a pid gone meanwhile runs no kill; pid 1 is not offered", async () => {
  await activate("loc", "Loc");
  await openTool("procMon", ".procmon");
  const one = start("sleep", ["6001"]);
  await listFor("6001", one.child.pid);
  const cellsOf = await js(`return [...document.querySelectorAll('${procRow(one.child.pid)} td')].map((c) => c.textContent);`);
  assert.deepEqual([cellsOf[0], cellsOf[1], cellsOf[5], cellsOf[6]], [String(one.child.pid), "root", "sleep", "sleep 6001"]);
  await until(() => clickButton("Kill (SIGTERM)", procRow(one.child.pid)));
  await answerDialog("Kill process", ["Return"]);
  assert.deepEqual(await one.exited, { code: null, signal: "SIGTERM" });
  await until(() => js("return !document.querySelector(arguments[0])", procRow(one.child.pid)));
  assert.deepEqual(killed(), [String(one.child.pid)]);

  const two = start("sleep", ["6002"]);
  await listFor("6002", two.child.pid);
  two.child.kill("SIGKILL");
  await two.exited;
  await until(() => clickButton("Force kill (SIGKILL)", procRow(two.child.pid)));
  await answerDialog("Force kill process", ["Return"]);
  await until(async () => (await text(".procmon-kill-error")) === `Couldn't kill "sleep" (pid ${two.child.pid}): That process is already gone.`);
  assert.deepEqual(killed(), [String(one.child.pid)]);

  await fill(".procmon-filter", "");
  await until(() => clickButton("PID", ".procmon-table thead"));
  await until(() => js("return !!document.querySelector(arguments[0])", procRow(1)));
  assert.deepEqual(await js(`return [...document.querySelectorAll('${procRow(1)} button')].map((b) => [b.disabled, b.title]);`), [[true, "Not killable"], [true, "Not killable"]]);
  assert.match(await text(".procmon-count"), /^\d+ process(es)? total$/);
});

test("over SSH as the server's own user, killing root's process is refused as not owned and the process lives", async (t) => {
  if (remoteCase(t)) return;
  await activate("rem", "Rem");
  await openTool("procMon", ".procmon");
  assert.match(await text(".procmon-header"), new RegExp(`${remote} · fx`));
  const root = start("sleep", ["6003"]);
  await listFor("6003", root.child.pid);
  await until(() => clickButton("Kill (SIGTERM)", procRow(root.child.pid)));
  await answerDialog("Kill process", ["Return"]);
  await until(async () => (await text(".procmon-kill-error")) === `Couldn't kill "sleep" (pid ${root.child.pid}): Permission denied — you don't own that process.`, { timeout: 60000 });
  assert.equal(root.child.exitCode, null);
  assert.equal(sh("ps", ["-o", "pid=", "-p", String(root.child.pid)]).trim(), String(root.child.pid));
  root.child.kill();
  await root.exited;
});

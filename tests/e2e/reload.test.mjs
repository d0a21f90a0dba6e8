// A page that is replaced (reloaded, or come back after its web process
// died) leaves nothing of the old one running: the shells and command runs
// it had started end, and the window shows the page again.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, test } from "node:test";
import { By, until as seen } from "selenium-webdriver";
import { mainWindow, sh, startApp, startSilentPort, until } from "./driver.mjs";

let app;
before(async () => { app = await startApp(); });
after(async () => { await app?.stop(); });

const assertStillOurs = async () => {
  assert.match(await app.driver.executeScript("return document.location.href"), /^pelko:\/\/localhost\//);
  assert.deepEqual(await app.invoke("plugin:app|version"), { ok: true, value: "0.43.16" });
};

// The process ids a local pane's shell and a command run report themselves.
async function startOwnedProcesses() {
  // The new tab's pane once it is the active one, not a pane shown before.
  const before = await app.driver.executeScript("return window.pelkoWorkspace.activePaneId()");
  await (await app.driver.wait(seen.elementLocated(By.css('[aria-label="New local terminal tab"]')), 30000)).click();
  await app.driver.wait(seen.elementLocated(By.css(".pane .xterm")), 30000);
  const paneId = await until(async () => {
    const now = await app.driver.executeScript("return window.pelkoWorkspace.activePaneId()");
    return now && now !== before ? now : null;
  }, { timeout: 30000 });
  await until(async () => ((await app.driver.executeScript("return window.pelkoWorkspace.paneText(arguments[0])", paneId)) ?? "").length > 0,
    { timeout: 30000 });
  const input = await app.driver.findElement(By.css(`.pane[data-pane-id="${paneId}"] .xterm-helper-textarea`));
  await input.sendKeys("echo SHELL-PID=$$\n");
  let last = "";
  const text = await until(async () => {
    const t = await app.driver.executeScript("return window.pelkoWorkspace.paneText(arguments[0])", paneId);
    last = t;
    return /^SHELL-PID=\d+$/m.test(t ?? "") && t;
  }, { timeout: 30000 }).catch((e) => { throw new Error(e.message + ": " + JSON.stringify(last)); });
  const shellPid = Number(/^SHELL-PID=(\d+)$/m.exec(text)[1]);
  const run = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const { invoke, listen } = window.__PELKO_INTERNALS__;
    let id = null, early = [];
    listen("exec-output", (e) => {
      const text = atob(e.payload.data);
      if (id === null) early.push([e.payload.execId, text]);
      else if (e.payload.execId === id) done(text);
    });
    invoke("exec_run", { location: { kind: "local" }, argv: ["sh", "-c", "echo $$; exec sleep 1000"], cwd: "/" }).then((v) => {
      id = v;
      for (const [execId, text] of early) if (execId === id) done(text);
    }, (e) => done("failed: " + e));`);
  const runPid = Number(run.trim());
  assert.ok(runPid > 0, run);
  return [shellPid, runPid];
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return !readFileSync(`/proc/${pid}/stat`, "utf8").includes(") Z ");
  } catch {
    return false;
  }
};

// A reload asked for by a script happens after the script has answered: the
// old document is marked first, so that only the new one counts as shown.
const reload = () => app.driver.executeScript("window.__e2eOldPage = true; location.reload()");
const pageShown = () =>
  app.driver.wait(async () => app.driver.executeScript("return !window.__e2eOldPage && !!document.querySelector('#root > *')"), 60000);

test("a reload of the page ends the shells and runs the old page had started", async () => {
  const pids = await startOwnedProcesses();
  assert.ok(pids.every(alive));
  await reload();
  await pageShown();
  await until(() => pids.every((p) => !alive(p)), { timeout: 30000 });
  await assertStillOurs();
});

test("an answer owed to the old page never reaches the new one", async () => {
  const silent = await startSilentPort();
  try {
    // The old page's call answers (fails) only after its 5 s limit, when the
    // new page has taken the same call ids for calls of its own. The page
    // goes once the program's connection attempt is on its way (the port's
    // own filling connections belong to another process).
    await app.driver.executeScript(
      "window.__PELKO_INTERNALS__.invoke('tcp_latency', { host: '127.0.0.1', port: arguments[0] }).catch(() => {})",
      silent.port);
    await until(() => sh("ss", ["-Htnp", "state", "syn-sent", "dport", "=", `:${silent.port}`]).includes(`pid=${app.pid()},`),
      { timeout: 30000 });
    await reload();
    await pageShown();
    const soonest = await app.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const started = performance.now();
      const calls = [];
      for (let i = 0; i < 150; i++)
        calls.push(window.__PELKO_INTERNALS__.invoke("tcp_latency", { host: "127.0.0.1", port: arguments[0] })
          .then(() => 0, () => performance.now() - started));
      Promise.all(calls).then((times) => done(Math.min(...times)));`, silent.port);
    assert.ok(soonest >= 4500, `every call of the new page waited its own limit (soonest ${soonest} ms)`);
  } finally {
    silent.stop();
  }
});

// The mean colour of the window as the X server shows it, "r g b".
function windowColour() {
  const w = mainWindow();
  return sh("/usr/bin/python3", ["-c", `
import sys, gi
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk
x, y, w, h = map(int, sys.argv[1:5])
pb = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, w, h)
data, n, stride = pb.get_pixels(), pb.get_n_channels(), pb.get_rowstride()
sums, count = [0, 0, 0], 0
for j in range(0, h, 8):
    for i in range(0, w, 8):
        o = j * stride + i * n
        for c in range(3): sums[c] += data[o + c]
        count += 1
print(" ".join(str(round(s / count)) for s in sums))`, String(w.x), String(w.y), String(w.width), String(w.height)]).trim();
}

// Runs last: the driver's session ends with the page it drove.
test("when the page's web process dies, the page comes back and the old shells end", async () => {
  const pids = await startOwnedProcesses();
  // The page's own colours, not the white of an empty webview.
  const looksLikeThePage = (colour) => colour.split(" ").every((c) => Number(c) < 128);
  await until(() => looksLikeThePage(windowColour()));
  const webProcesses = () => {
    try { return sh("pgrep", ["-P", String(app.pid()), "-f", "WebKitWebProcess"]).trim().split("\n"); } catch { return []; }
  };
  const [crashed] = webProcesses();
  process.kill(Number(crashed), "SIGKILL");
  await until(() => pids.every((p) => !alive(p)), { timeout: 30000 });
  await until(() => webProcesses().some((p) => p !== crashed), { timeout: 30000 });
  await until(() => looksLikeThePage(windowColour()), { timeout: 30000, interval: 250 });
});

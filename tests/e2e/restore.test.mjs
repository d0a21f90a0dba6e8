// The terminal layout across a restart of the real application: a split
// local tab and an SSH tab come back after a close through the save
// handshake, the SSH pane waiting for its host and then connecting, the
// local pane in the folder its shell last reported; a stored layout too
// large to read is ignored and one local tab opens.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, until as seen } from "selenium-webdriver";
import { removeHome, startApp, startSshd, until } from "./driver.mjs";

let sshd;
let home;
before(async () => {
  sshd = await startSshd();
  home = mkdtempSync(path.join(tmpdir(), "pelko-restore-"));
});
after(async () => {
  await sshd?.stop?.();
  if (home) await removeHome(home);
});

const configDir = () => path.join(home, ".config", "pelko");
const saveHosts = (hosts) => {
  mkdirSync(configDir(), { recursive: true });
  writeFileSync(path.join(configDir(), "hosts.json"), JSON.stringify(hosts));
};

const ws = (app, script, ...args) => app.driver.executeScript(`return window.pelkoWorkspace.${script};`, ...args);
const screen = (app, paneId) => ws(app, "paneText(arguments[0])", paneId);
const typeInto = async (app, paneId, text) =>
  (await app.driver.findElement(By.css(`.pane[data-pane-id="${paneId}"] .xterm-helper-textarea`))).sendKeys(text);
const shown = async (app, paneId, pattern) =>
  until(async () => pattern.test((await screen(app, paneId)) ?? ""), { timeout: 60000 });
// The program's shells: its children that are not its web engine's processes.
const shells = (app) =>
  readdirSync("/proc").filter((entry) => {
    if (!/^\d+$/.test(entry)) return false;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]) === app.pid() && !name.startsWith("WebKit");
    } catch {
      return false;
    }
  });
const tabTitles = (app) =>
  app.driver.executeScript("return [...document.querySelectorAll('.tab .tab-title')].map((t) => t.textContent);");

// Closes the window as the title bar's button does and waits for the
// program to end; the time it took shows whether the page answered. A
// loaded machine may take many seconds to save and end. A page with nothing
// to save closes so soon that the window, and the driver's session with it,
// can be gone before the script that asked has its own answer back: that
// answer is not waited for, the program's end is, and the script's failure
// is the one reported when the program does not end.
async function closeThroughHandshake(app) {
  const started = Date.now();
  const asked = app.driver
    .executeScript("window.__PELKO_INTERNALS__.invoke('plugin:window|close', { label: 'main' }).catch(() => {});")
    .then(() => null, (e) => e);
  const gone = () => {
    try {
      process.kill(app.pid(), 0);
      return false;
    } catch {
      return true;
    }
  };
  try {
    await until(gone, { timeout: 60000 });
  } catch (e) {
    throw (await asked) ?? e;
  }
  const took = Date.now() - started;
  await app.stop();
  return took;
}

test("a split local tab and an SSH tab come back after a close and a new start", async (t) => {
  if (sshd.error) return t.skip(`the SSH test server cannot run here: ${sshd.error}`);
  saveHosts([{ id: "h-web", label: "fixture", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "key", key_path: sshd.plainKey }]);

  const first = await startApp({ home, startupTabs: true });
  let took;
  try {
    // The start opened one local tab; its shell moves to /tmp and splits.
    await first.driver.wait(seen.elementLocated(By.css(".pane .xterm")), 30000);
    const local = await ws(first, "activePaneId()");
    await shown(first, local, /\$|#/);
    await typeInto(first, local, "cd /tmp\n");
    await until(async () => (await ws(first, "panes()")).find((p) => p.paneId === local)?.currentDirectory === "/tmp", { timeout: 30000 });
    await typeInto(first, local, "\uE009\uE008d\uE000");
    await until(async () => (await ws(first, "panes()")).length === 2, { timeout: 30000 });

    // An SSH tab to the saved host; its key is trusted once.
    const hosts = await first.invoke("load_hosts");
    assert.equal(hosts.ok, true, JSON.stringify(hosts));
    await ws(first, "openPane('ssh', arguments[0])", hosts.value[0]);
    const remote = await ws(first, "activePaneId()");
    const dialog = await first.driver.wait(seen.elementLocated(By.css(".hostkey-modal")), 60000);
    await dialog.findElement(By.css(".modal-actions button:last-child")).click();
    await shown(first, remote, /\$/);
    took = await closeThroughHandshake(first);
  } catch (e) {
    await first.stop();
    throw e;
  }
  t.diagnostic(`the close took ${took} ms`);
  // The core holds the layout as it was at the close.
  const stored = JSON.parse(readFileSync(path.join(configDir(), "session.json"), "utf8"));
  assert.deepEqual([stored.tabs.length, stored.panes.map((p) => p.kind).sort()], [2, ["local", "local", "ssh"]]);

  const second = await startApp({ home, startupTabs: true });
  try {
    await until(async () => (await ws(second, "panes()")).length === 3, { timeout: 30000 });
    assert.deepEqual(await tabTitles(second), ["Local", "fixture"]);
    // The tabs are restored before the workspace's code has loaded and drawn them.
    let splits = [];
    await until(async () => (splits = await second.driver.findElements(By.css(".tab-content .split-row"))).length > 0, { timeout: 30000 }).catch(() => {});
    assert.equal(splits.length, 1, "the local tab is split again");
    const panes = await ws(second, "panes()");
    const remote = panes.find((p) => p.kind === "ssh");
    // The SSH pane waits for its host (it does not connect before), then connects.
    assert.ok(remote.deferred === true ? remote.status === "closed" : remote.deferred === false, JSON.stringify(remote));
    await until(async () => {
      const now = (await ws(second, "panes()")).find((p) => p.paneId === remote.paneId);
      return now?.deferred === false && now.status === "open";
    }, { timeout: 60000 });
    await second.driver.executeScript(
      "document.querySelectorAll('.tab')[1].dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));",
    );
    await typeInto(second, remote.paneId, "echo back-$((40+2))\n");
    await shown(second, remote.paneId, /^back-42$/m);

    // The restored local panes start where the shell last was, each with a
    // prompt of its own; the shell the start made before its panes were
    // drawn is one of theirs, and no other is left running.
    const locals = panes.filter((p) => p.kind === "local");
    assert.deepEqual(locals.map((p) => p.startDirectory), ["/tmp", "/tmp"]);
    await second.driver.executeScript(
      "document.querySelectorAll('.tab')[0].dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));",
    );
    for (const pane of locals) {
      await shown(second, pane.paneId, /\$|#/);
      await typeInto(second, pane.paneId, "pwd\n");
      await shown(second, pane.paneId, /^\/tmp$/m);
    }
    const ids = (await ws(second, "panes()")).filter((p) => p.kind === "local").map((p) => p.sessionId);
    assert.equal(new Set(ids).size, 2, `two sessions for two panes: ${JSON.stringify(ids)}`);
    await until(() => shells(second).length === 2, { timeout: 30000 }).catch(() => {});
    assert.equal(shells(second).length, 2, "a shell no pane shows is running");
    await closeThroughHandshake(second);
  } catch (e) {
    await second.stop();
    throw e;
  }
});

test("a stored layout over the size limit is ignored and one local tab opens", async () => {
  // Two local tabs, padded past what the page reads back, in place of the
  // layout the previous test's close stored.
  const leaf = (paneId) => ({ kind: "leaf", paneId });
  writeFileSync(
    path.join(configDir(), "session.json"),
    JSON.stringify({
      version: 1, activeTabIndex: 0, pad: "x".repeat(2000000),
      panes: [{ paneId: "a", kind: "local" }, { paneId: "b", kind: "local" }],
      tabs: [{ root: leaf("a"), activePane: "a" }, { root: leaf("b"), activePane: "b" }],
    }),
    { mode: 0o600 },
  );
  const next = await startApp({ home, startupTabs: true });
  try {
    // The start's tabs come in one step, restored or opened anew.
    const titles = await until(async () => {
      const now = await tabTitles(next);
      return now.length > 0 && now;
    }, { timeout: 30000 });
    assert.deepEqual(titles, ["Local"]);
    const panes = await ws(next, "panes()");
    assert.deepEqual(panes.map((p) => [p.kind, p.startDirectory]), [["local", null]]);
    // Its prompt is in that tab, from the one shell the start made.
    await shown(next, panes[0].paneId, /\$|#/);
    await until(() => shells(next).length === 1, { timeout: 30000 }).catch(() => {});
    assert.equal(shells(next).length, 1, "a shell no pane shows is running");
  } finally {
    await next.stop();
  }
});

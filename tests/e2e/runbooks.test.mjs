// Runbooks and run across hosts in the real application, with real sh and
// bash on this machine and on the SSH test server, and a peer that accepts
// and never answers. Also global search over notes, snippets and saved
// queries, each opened in its tool.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, beforeEach, test } from "node:test";
import { By, until as seen } from "selenium-webdriver";
import { answerDialog, freePort, removeHome, sh, startApp, startSshd, startWindowManager, until } from "./driver.mjs";

let app, sshd, wm, home, hang;
const work = mkdtempSync(path.join(tmpdir(), "pelko-e2e-runbook-work-"));

before(async () => {
  wm = await startWindowManager();
  sshd = await startSshd();
  home = mkdtempSync(path.join(tmpdir(), "pelko-e2e-runbooks-"));
  mkdirSync(path.join(home, ".config", "pelko"), { recursive: true });
  const hangPort = await freePort();
  // Accepts every connection and never says a word.
  hang = spawn("socat", [`TCP-LISTEN:${hangPort},bind=127.0.0.1,reuseaddr,fork`, "EXEC:sleep 3600"], { stdio: "ignore" });
  await until(() => {
    try { sh("socat", ["-u", "OPEN:/dev/null", `TCP:127.0.0.1:${hangPort}`]); return true; } catch { return false; }
  });
  const hosts = [];
  if (!sshd.error) {
    const fx = (id, label) => ({ id, label, host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "key", key_path: sshd.plainKey, group: "lab" });
    hosts.push(fx("fx1", "alpha"), fx("fx2", "beta"), { ...fx("hang", "silent"), port: hangPort });
  }
  writeFileSync(path.join(home, ".config", "pelko", "hosts.json"), JSON.stringify(hosts));
  writeFileSync(path.join(home, ".config", "pelko", "snippets.json"),
    JSON.stringify([{ id: "s1", title: "Connect to reporting DB", command: "mysql --password=hunter2 reporting" }]));
  app = await startApp({ home });
});
after(async () => {
  await app?.stop();
  hang?.kill();
  await sshd?.stop?.();
  wm?.stop();
  if (home) await removeHome(home);
  sh("rm", ["-rf", work]);
});

const js = (script, ...args) => app.driver.executeScript(script, ...args);
// A test that fails with its tool open must not leave it over the launcher for the next one.
beforeEach(async () => {
  await js(`document.querySelectorAll('[role="dialog"] [aria-label="Close"]').forEach((b) => b.click());`);
  await until(async () => !(await js("return !!document.querySelector('[role=\"dialog\"]')")));
});
const find = (css) => app.driver.wait(seen.elementLocated(By.css(css)), 30000);
const click = async (css) => (await find(css)).click();
const clickText = async (text, within = "") =>
  (await app.driver.wait(seen.elementLocated(By.xpath(`${within}//button[normalize-space()=${JSON.stringify(text)}]`)), 30000)).click();
const text = (css) => js("return document.querySelector(arguments[0])?.textContent ?? null;", css);
// Sets a React-controlled field as typing would.
const fill = (css, value) => js(`
  const el = document.querySelector(arguments[0]);
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value").set.call(el, arguments[1]);
  el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));`, css, value);
const openTool = async (label) => {
  await click('[aria-label="Open Tools launcher"]');
  await app.driver.wait(seen.elementLocated(By.xpath(`//button[contains(@class,'tool-tile')][.//span[normalize-space()=${JSON.stringify(label)}]]`)), 30000).click();
};
const closeDialog = async (label) => {
  await click(`[role="dialog"][aria-label="${label}"] [aria-label="Close"]`);
  await until(async () => !(await js(`return !!document.querySelector('[role="dialog"][aria-label="${label}"]')`)));
};
const windowShown = (title) => {
  try { return sh("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`]).trim() !== ""; } catch { return false; }
};
const blockOutput = () => js(`const o = document.querySelector('.runbook-output');
  return o && { status: o.querySelector('.runbook-status').textContent, stdout: o.querySelector('.runbook-stdout').textContent,
    review: o.querySelector('.runbook-review').textContent };`);

test("a parameter value is its own argument, trust is asked once per revision, confirmation every run", async () => {
  writeFileSync(path.join(work, "notes.txt"), "a b; touch pwned\nunrelated\n");
  await js("localStorage.setItem('pelko.runbooks.v1', arguments[0])", JSON.stringify([
    { id: "rb1", title: "Find text", body: "# Find\n\n1. Search:\n\n   ```sh\n   grep -r {{pattern}} . | head\n   ```\n", updatedAt: 1 },
  ]));
  await openTool("Executable runbooks");
  await clickText("Preview & run");
  await fill(".runbooks-destination", "local");
  await fill("[data-param=pattern]", "a b; touch pwned");

  // A relative folder is refused before any dialog.
  await fill(".runbooks-cwd", "relative/dir");
  await clickText("Run sh block 1…");
  await until(async () => (await text(".runbooks-error")) === "Enter an absolute working directory on the chosen host.");
  assert.equal(windowShown("Trust executable runbook"), false);

  await fill(".runbooks-cwd", work);
  await clickText("Run sh block 1…");
  await answerDialog("Trust executable runbook", ["Return"]);
  await answerDialog("Confirm runbook block", ["Return"]);
  const first = await until(async () => ((await blockOutput())?.status.startsWith("Exit code") ? blockOutput() : null));
  assert.equal(first.status, "Exit code: 0");
  assert.equal(first.stdout, "./notes.txt:a b; touch pwned\n");
  const argv = JSON.parse(first.review.split("Exact exec argv (JSON; not a shell command):\n")[1]);
  assert.deepEqual(argv, ["/bin/sh", "-c", `'grep' '-r' "\${1}" '.' | 'head'`, "pelko-runbook", "a b; touch pwned"]);
  assert.equal(existsSync(path.join(work, "pwned")), false);

  // The same revision again: confirmation only.
  await clickText("Run sh block 1…");
  await until(() => windowShown("Confirm runbook block"));
  assert.equal(windowShown("Trust executable runbook"), false);
  await answerDialog("Confirm runbook block", ["Escape"]);
  await until(async () => !(await js("return !!document.querySelector('.runbooks-busy')")));

  // An edit revokes trust.
  await clickText("Edit Markdown");
  await fill(".runbooks-body", "```bash\necho \"$BASH_VERSION\" > /dev/null && echo edited\n```\n");
  await clickText("Preview & run");
  await clickText("Run bash block 1…");
  await answerDialog("Trust executable runbook", ["Return"]);
  await answerDialog("Confirm runbook block", ["Return"]);
  const edited = await until(async () => ((await blockOutput())?.status.startsWith("Exit code") ? blockOutput() : null));
  assert.deepEqual([edited.status, edited.stdout], ["Exit code: 0", "edited\n"]);
  const stored = JSON.parse(await js("return localStorage.getItem('pelko.runbooks.v1')"));
  assert.ok(stored[0].updatedAt > 1);

  // The same trusted revision on the SSH test server: confirmation only, bash there.
  if (!sshd.error) {
    await fill(".runbooks-destination", "ssh:fx1");
    await fill(".runbooks-cwd", "/tmp");
    await clickText("Run bash block 1…");
    await answerDialog("Confirm runbook block", ["Return"]);
    // The local run's output stays on screen until the SSH run starts: wait for this run's own.
    const remote = await until(async () => {
      const o = await blockOutput();
      return o?.status.startsWith("Exit code") && o.review.startsWith(`Target: "${sshd.user}@`) ? o : null;
    }, { timeout: 60000 });
    assert.deepEqual([remote.status, remote.stdout], ["Exit code: 0", "edited\n"]);
    assert.match(remote.review, new RegExp(`^Target: "${sshd.user}@127\\.0\\.0\\.1:${sshd.port}"\nRouting: \\{`));
  }
  await closeDialog("Executable runbooks");
});

test("an unreadable stored list makes the panel read only until the old value is kept aside", async () => {
  await js("localStorage.setItem('pelko.runbooks.v1', '{not json')");
  await openTool("Executable runbooks");
  await until(async () => (await text(".runbooks-unreadable"))?.startsWith("The saved runbooks could not be read."));
  assert.equal(await js("return [...document.querySelectorAll('.runbooks-toolbar button')].find((b) => b.textContent === 'New runbook').disabled"), true);
  await clickText("Keep the old value aside and reset");
  await until(async () => !(await js("return !!document.querySelector('.runbooks-unreadable')")));
  const kept = await js("return Object.keys(localStorage).filter((k) => k.startsWith('pelko.runbooks.v1.unreadable.')).map((k) => localStorage.getItem(k))");
  assert.deepEqual(kept, ["{not json"]);
  assert.equal(await js("return localStorage.getItem('pelko.runbooks.v1')"), "[]");
  await clickText("New runbook");
  await until(async () => JSON.parse(await js("return localStorage.getItem('pelko.runbooks.v1')")).length === 1);

  // Another window stores a different list: this one reloads and says so.
  await js(`localStorage.setItem('pelko.runbooks.v1', JSON.stringify([{ id: 'other', title: 'From elsewhere', body: '', updatedAt: 5 }]));
    window.dispatchEvent(new StorageEvent('storage', { key: 'pelko.runbooks.v1' }));`);
  await until(async () => (await text(".runbooks-notice")) === "Runbooks changed in another window. Review the current revision before running.");
  assert.equal(await js("return document.querySelector('.runbooks-title').value"), "From elsewhere");
  await closeDialog("Executable runbooks");
});

test("three hosts, one hanging: that one times out, the others are OK, and only it is re-run", async (t) => {
  if (sshd.error) return t.skip(`the SSH test server cannot run here: ${sshd.error}`);
  await openTool("Run across hosts");
  await find(".run-across-command");
  await js(`[...document.querySelectorAll('.run-across-what select')][0].value = 'bash';
    [...document.querySelectorAll('.run-across-what select')][0].dispatchEvent(new Event('change', { bubbles: true }));`);
  await fill(".run-across-command", 'echo "$0 $BASH_VERSION" | cut -c1-14; uname -s');
  await fill(".run-across-timeout", "5");
  await clickText("Select shown");
  await clickText("Run on 3 hosts");
  await answerDialog("Run on 3 hosts", ["Return"]);
  const rows = async () => js(`return Object.fromEntries([...document.querySelectorAll('.run-across-result')].map((r) =>
    [r.dataset.host, { status: r.dataset.status, out: r.querySelector('.run-across-stdout')?.textContent ?? '',
      error: r.querySelector('.feature-error')?.textContent ?? '' }]))`);
  const done = await until(async () => {
    const r = await rows();
    return ["fx1", "fx2", "hang"].every((id) => r[id] && !["pending", "running"].includes(r[id].status)) ? r : null;
  }, { timeout: 60000 });
  assert.equal(done.hang.status, "timed-out", JSON.stringify(done));
  for (const id of ["fx1", "fx2"]) {
    assert.equal(done[id].status, "ok", JSON.stringify(done));
    assert.match(done[id].out, /^pelko-runmany \nLinux\n$|^pelko-runmany 5\nLinux\n$/);
  }
  assert.equal(await text(".run-across-count"), "2 ok / 1 failed");
  const stored = JSON.parse(await js("return localStorage.getItem('pelko.runmany.v1')"));
  assert.deepEqual([stored.hostIds, stored.timeoutSec, stored.concurrency], [["fx1", "fx2", "hang"], 5, 5]);

  await clickText("Re-run failures (1)");
  await answerDialog("Run on 1 host", ["Return"]);
  await until(async () => (await rows()).hang?.status === "running");
  const again = await until(async () => {
    const r = await rows();
    return r.hang?.status === "timed-out" ? r : null;
  }, { timeout: 60000 });
  assert.deepEqual([again.fx1.status, again.fx2.status], ["ok", "ok"]);
  await closeDialog("Run across hosts");
});

test("search: a note by a word of its body opens on that note; a snippet only by its title; a saved query loads, not run", async () => {
  const lite = path.join(work, "lite.db");
  sh("sqlite3", [lite, "CREATE TABLE t (x int);"]);
  await js(`localStorage.setItem('pelko.notes.v1', arguments[0]);
    localStorage.setItem('pelko.dbExplorer.connections', arguments[1]);
    localStorage.setItem('pelko.dbExplorer.savedQueries.v1', arguments[2]);`,
    JSON.stringify([{ id: "n1", title: "Other", body: "nothing here", updatedAt: 1 }, { id: "n2", title: "Edge certs", body: "Rotate the zanzibar certificates quarterly", updatedAt: 2 }]),
    JSON.stringify([{ id: "c1", name: "lite", engine: "sqlite", location: { kind: "local" }, filePath: lite }]),
    JSON.stringify([{ connectionId: "c1", id: "q1", name: "Count rows", sql: "SELECT count(*) FROM t" }]));
  const search = async (q) => {
    if (!(await js("return !!document.querySelector('[aria-label=\"Search all Pelko content\"]')"))) await openTool("Global search");
    await fill('[aria-label="Search all Pelko content"]', q);
    return until(async () => {
      const status = await text(".global-search-status");
      if (status === "Searching…" || status === "Loading local content…") return null;
      return js("return [...document.querySelectorAll('.global-search-row [aria-label]')].map((r) => r.getAttribute('aria-label'))");
    });
  };
  assert.deepEqual(await search("hunter2"), []);
  assert.deepEqual(await search("reporting"), ["Snippets: Connect to reporting DB. Review and run snippet"]);
  await closeDialog("Global search");

  const notes = await search("zanzibar");
  assert.deepEqual(notes, ["Notes: Edge certs. Rotate the zanzibar certificates quarterly"]);
  await click('.global-search-row [aria-label^="Notes: Edge certs"]');
  await until(async () => (await js("return document.querySelector('.notes-title')?.value")) === "Edge certs");
  await closeDialog("Notes");

  await js("localStorage.setItem('pelko.runbooks.v1', arguments[0])", JSON.stringify([
    { id: "a", title: "First", body: "", updatedAt: 1 }, { id: "b", title: "Drain a node", body: "kubectl drain", updatedAt: 1 }]));
  await search("drain");
  await click('.global-search-row [aria-label^="Runbooks: Drain a node"]');
  await until(async () => (await js("return document.querySelector('.runbooks-title')?.value")) === "Drain a node");
  await closeDialog("Executable runbooks");

  await search("count rows");
  await click('.global-search-row [aria-label^="Saved queries: Count rows"]');
  await until(async () => (await js("return document.querySelector('.db-editor')?.value")) === "SELECT count(*) FROM t");
  // Loaded, not run: the result area still waits for a run.
  assert.equal(await js("return document.querySelectorAll('.db-grid, .db-status').length"), 0);
  assert.ok(await js("return [...document.querySelectorAll('p.muted')].some((p) => p.textContent === 'Run a query to see results here.')"));
});

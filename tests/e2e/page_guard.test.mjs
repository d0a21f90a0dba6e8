// The window never leaves its page: navigations anywhere but the page's own
// origin are refused, a clicked web link goes to the desktop's browser,
// files and links dropped from another program reach the page as drop
// events, and the webview's own menu never shows. A probe of a port that
// never answers does not hold the window either.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import { pathToFileURL } from "node:url";
import { By, until as seen } from "selenium-webdriver";
import { mainWindow, sh, startApp, startSilentPort, until } from "./driver.mjs";

const dragSource = path.resolve(import.meta.dirname, "../support/drag_source.py");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let app, tmp, server, origin, openedFile;
const requests = [];

before(async () => {
  tmp = mkdtempSync(path.join(tmpdir(), "pelko-guard-"));
  // A loopback page that records every request it is sent.
  server = createServer((req, res) => {
    requests.push({ url: req.url, headers: req.headers });
    res.setHeader("content-type", "text/html");
    res.end("<!doctype html><title>foreign</title><p>foreign page</p>");
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  origin = `http://127.0.0.1:${server.address().port}`;
  // The desktop's opener, replaced by one that writes down what it was given.
  const bin = path.join(tmp, "bin");
  mkdirSync(bin);
  openedFile = path.join(tmp, "opened");
  writeFileSync(path.join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openedFile}'\n`);
  chmodSync(path.join(bin, "xdg-open"), 0o755);
  app = await startApp({ env: { PATH: `${bin}:${process.env.PATH}` } });
  await app.driver.executeScript(`
    window.e2eDrops = [];
    for (const name of ["pelko://drag-enter", "pelko://drag-over", "pelko://drag-drop", "pelko://drag-leave"])
      window.__PELKO_INTERNALS__.listen(name, (e) => window.e2eDrops.push({ name: e.event, payload: e.payload }));`);
});

after(async () => {
  await app?.stop();
  await new Promise((r) => (server ? server.close(r) : r()));
  rmSync(tmp, { recursive: true, force: true });
});

const href = () => app.driver.executeScript("return document.location.href");
const opened = () => (existsSync(openedFile) ? readFileSync(openedFile, "utf8").split("\n").filter(Boolean) : []);
const dropsNamed = async (name) =>
  (await app.driver.executeScript("return window.e2eDrops")).filter((d) => d.name === name);
const clearDrops = () => app.driver.executeScript("window.e2eDrops.length = 0");

// The page is still ours and still talks to the core.
async function assertStillOurs() {
  assert.match(await href(), /^pelko:\/\/localhost\//);
  assert.deepEqual(await app.invoke("plugin:app|version"), { ok: true, value: "0.43.16" });
}

// Drags what the helper offers (a text/uri-list) with the real pointer from
// the helper's window to `to`, a point on the screen.
async function dragFromOtherProgram(uriList, to) {
  const list = path.join(tmp, `list-${Date.now()}`);
  writeFileSync(list, uriList);
  const proc = spawn("/usr/bin/python3", [dragSource, list], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: proc.stdout })[Symbol.asyncIterator]();
  try {
    const at = JSON.parse((await lines.next()).value);
    await dragWithPointer({ x: at.x + at.width / 2, y: at.y + at.height / 2 }, to);
    const ended = await Promise.race([lines.next(), sleep(20000).then(() => ({ value: null }))]);
    assert.ok(ended.value, "the drag ended");
  } finally {
    proc.stdin.end();
    await new Promise((r) => (proc.exitCode !== null ? r() : proc.once("exit", r)));
  }
}

async function dragWithPointer(from, to) {
  const move = (p) => sh("xdotool", ["mousemove", String(Math.round(p.x)), String(Math.round(p.y))]);
  move(from);
  await sleep(100);
  sh("xdotool", ["mousedown", "1"]);
  // Past GTK's drag threshold first, then across in steps, as a hand would.
  for (let i = 1; i <= 20; i++) {
    const t = i / 20;
    move({ x: from.x + (to.x - from.x) * t, y: from.y + (to.y - from.y) * t + (i < 3 ? 10 * i : 0) });
    await sleep(40);
  }
  move(to);
  await sleep(300);
  sh("xdotool", ["mouseup", "1"]);
}

const overPage = () => {
  const w = mainWindow();
  return { x: w.x + w.width / 2, y: w.y + w.height / 2 };
};

test("navigations to anything but the page's own origin are refused", async () => {
  const blobPage = `URL.createObjectURL(new Blob(["<p>blob</p>"], { type: "text/html" }))`;
  const attempts = [
    `location.href = "${origin}/assigned"`,
    `location.replace("${origin}/replaced")`,
    `window.open("${origin}/opened", "_blank")`,
    `const a = document.createElement("a"); a.href = "${origin}/scripted-click"; document.body.append(a); a.click(); a.remove()`,
    `const f = document.createElement("form"); f.method = "post"; f.action = "${origin}/form"; document.body.append(f); f.submit()`,
    `const m = document.createElement("meta"); m.httpEquiv = "refresh"; m.content = "0;url=${origin}/refresh"; document.head.append(m)`,
    `location.href = "data:text/html,<p>data</p>"`,
    `location.href = "file:///etc/passwd"`,
    `location.href = "javascript:document.title='javascript ran'"`,
    `location.href = ${blobPage}`,
    `location.href = "about:blank"`,
    `history.pushState(null, "", "/"); location.href = "${origin}/after-push"`,
    `const f = document.createElement("iframe"); f.srcdoc = "<p>inner</p><a href='${origin}/from-frame' target='_top'>x</a>"; document.body.append(f)`,
    `const f = document.createElement("iframe"); f.src = "${origin}/framed"; document.body.append(f)`,
  ];
  for (const script of attempts) {
    await app.driver.executeScript(script);
    await sleep(300);
    await assertStillOurs();
  }
  assert.notEqual(await app.driver.getTitle(), "javascript ran");
  assert.deepEqual(requests, [], "the loopback server saw no request");
  assert.deepEqual(opened(), [], "nothing was handed to the desktop's browser");
});

test("a web link a person clicks opens in the desktop's browser, the page stays", async () => {
  await app.driver.executeScript(`
    const a = document.createElement("a");
    a.id = "e2e-link"; a.href = "${origin}/clicked?x=1"; a.textContent = "a web link";
    a.style.cssText = "position:fixed;left:300px;top:300px;z-index:99999;background:#fff;padding:8px";
    document.body.append(a);`);
  await app.driver.findElement(By.id("e2e-link")).click();
  await until(() => opened().includes(`${origin}/clicked?x=1`));
  await assertStillOurs();
  await app.driver.executeScript(`document.getElementById("e2e-link").remove()`);
  assert.deepEqual(requests, []);
});

test("a file dropped from another program reaches the page as a drop event; the page stays", async () => {
  const file = path.join(tmp, "dropped file ü.txt");
  writeFileSync(file, "x");
  await clearDrops();
  await dragFromOtherProgram(`${pathToFileURL(file).href}\r\n`, overPage());
  const [drop] = await until(() => dropsNamed("pelko://drag-drop").then((d) => d.length && d));
  assert.deepEqual(drop.payload.paths, [file]);
  assert.deepEqual(drop.payload.urls, []);
  assert.equal(typeof drop.payload.position.x, "number");
  assert.equal((await dropsNamed("pelko://drag-enter")).length, 1);
  assert.equal((await dropsNamed("pelko://drag-leave")).length, 0, "a drop is no leave");
  await assertStillOurs();
});

test("a dropped link is reported, never loaded; a list too large is refused whole", async () => {
  await clearDrops();
  await dragFromOtherProgram(`# a comment line\r\n${origin}/dropped\r\n`, overPage());
  const [drop] = await until(() => dropsNamed("pelko://drag-drop").then((d) => d.length && d));
  assert.deepEqual(drop.payload, { ...drop.payload, paths: [], urls: [`${origin}/dropped`] });
  await assertStillOurs();

  // 1,000 files, and one of 100 MB: paths only, nothing is read.
  const many = [];
  for (let i = 0; i < 1000; i++) many.push(path.join(tmp, `many-${i}`));
  const big = path.join(tmp, "big.bin");
  writeFileSync(big, "");
  truncateSync(big, 100 * 1024 * 1024);
  await clearDrops();
  await dragFromOtherProgram([...many, big].map((p) => pathToFileURL(p).href).join("\r\n"), overPage());
  const [bulk] = await until(() => dropsNamed("pelko://drag-drop").then((d) => d.length && d));
  assert.deepEqual(bulk.payload.paths, [...many, big]);

  // A list of more than 8 MiB is not taken apart: no drop, and the page hears the drag leave.
  await clearDrops();
  const long = `${origin}/${"x".repeat(1000)}\r\n`.repeat(9 * 1024);
  await dragFromOtherProgram(long, overPage());
  await until(() => dropsNamed("pelko://drag-leave").then((d) => d.length > 0));
  assert.equal((await dropsNamed("pelko://drag-drop")).length, 0);
  await assertStillOurs();
  assert.deepEqual(requests, []);
});

test("HTML drag and drop inside the page keeps working", async () => {
  await app.driver.executeScript(`
    const box = (id, left) => {
      const d = document.createElement("div");
      d.id = id; d.textContent = id;
      d.style.cssText = "position:fixed;top:300px;width:120px;height:120px;z-index:99999;background:#8a8;left:" + left + "px";
      document.body.append(d);
      return d;
    };
    const from = box("e2e-from", 200), to = box("e2e-to", 600);
    from.draggable = true;
    from.addEventListener("dragstart", (e) => e.dataTransfer.setData("text/plain", "moved"));
    to.addEventListener("dragover", (e) => e.preventDefault());
    window.e2eInPage = null;
    to.addEventListener("drop", (e) => { e.preventDefault(); window.e2eInPage = e.dataTransfer.getData("text/plain"); });`);
  await clearDrops();
  const w = mainWindow();
  await dragWithPointer({ x: w.x + 260, y: w.y + 360 }, { x: w.x + 660, y: w.y + 360 });
  await until(() => app.driver.executeScript("return window.e2eInPage"));
  assert.equal(await app.driver.executeScript("return window.e2eInPage"), "moved");
  assert.equal((await dropsNamed("pelko://drag-drop")).length, 0, "the shell left the page's own drag alone");
  await app.driver.executeScript(`document.getElementById("e2e-from").remove(); document.getElementById("e2e-to").remove()`);
  await assertStillOurs();
});

// The top-level windows the X server shows.
function viewableWindows() {
  const ids = sh("xwininfo", ["-root", "-children"]).split("\n").map((l) => l.trim().split(/\s+/)[0]).filter((t) => /^0x/.test(t));
  return new Set(ids.filter((id) => {
    try { return sh("xwininfo", ["-id", id]).includes("Map State: IsViewable"); } catch { return false; }
  }));
}

test("a right-click shows no webview menu, on the tab bar, on a pane or in a text field", async () => {
  const button = await app.driver.wait(seen.elementLocated(By.css('[aria-label="New local terminal tab"]')), 30000);
  await button.click();
  const pane = await app.driver.wait(seen.elementLocated(By.css(".pane .xterm")), 30000);
  const rect = await pane.getRect();
  // A text field, where GTK would offer its text-entry menu.
  await app.driver.executeScript(`
    const field = document.createElement("input");
    field.id = "e2e-field"; field.value = "some text";
    field.style.cssText = "position:fixed;left:300px;top:500px;width:200px;z-index:99999";
    document.body.append(field);`);
  const w = mainWindow();
  const points = [
    { x: w.x + 400, y: w.y + 12 },
    { x: w.x + rect.x + rect.width / 2, y: w.y + rect.y + rect.height / 2 },
    { x: w.x + 350, y: w.y + 510 },
  ];
  for (const at of points) {
    const before = viewableWindows();
    sh("xdotool", ["mousemove", String(Math.round(at.x)), String(Math.round(at.y)), "click", "3"]);
    await sleep(700);
    const added = [...viewableWindows()].filter((id) => !before.has(id));
    assert.deepEqual(added, [], `no menu window after a right-click at ${at.x},${at.y}`);
  }
  await app.driver.executeScript(`document.getElementById("e2e-field").remove()`);
  await assertStillOurs();
});

test("a command answers at once while tcp_latency waits on a port that drops connection requests", async () => {
  const listener = await startSilentPort();
  try {
    const port = listener.port;
    // Each answer is written down as it arrives. A command held behind the
    // waiting probe (the window's thread or a lane blocked by it) can only
    // answer once the probe has given up, so its answer lands after the
    // probe's in this order.
    const result = await app.driver.executeAsyncScript(`
      const done = arguments[arguments.length - 1];
      const invoke = window.__PELKO_INTERNALS__.invoke;
      let probe = "pending";
      const order = [];
      const started = performance.now();
      const settle = (value) => { probe = value; order.push("tcp_latency"); };
      invoke("tcp_latency", { host: "127.0.0.1", port: arguments[0] }).then(
        (v) => settle({ ok: v }), (e) => settle({ error: e, ms: performance.now() - started }));
      (async () => {
        await new Promise((r) => setTimeout(r, 200));
        for (let i = 0; i < 5; i++) {
          await invoke("set_blur", { enabled: true });
          order.push("set_blur");
        }
        while (probe === "pending") await new Promise((r) => setTimeout(r, 100));
        done({ order, probe });
      })();`, port);
    assert.deepEqual(result.order, [...Array(5).fill("set_blur"), "tcp_latency"],
      "all five commands answered while the probe was still waiting");
    assert.ok(result.probe.error, "the probe failed at its limit");
    assert.ok(result.probe.ms >= 4500, `the probe waited its limit (${result.probe.ms} ms)`);
  } finally {
    listener.stop();
  }
});

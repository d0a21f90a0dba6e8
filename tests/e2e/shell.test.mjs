import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { after, before, test } from "node:test";
import { startApp, until } from "./driver.mjs";
import { newLocalPane, screen, typeInto } from "./flood_support.mjs";

let app;
before(async () => { app = await startApp(); });
after(async () => { await app?.stop(); });

test("the window is the configured main window", async () => {
  assert.equal(await app.driver.getTitle(), "pelko");
  const tree = execFileSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" });
  const line = tree.split("\n").find((l) => /"pelko".*1280x820/.test(l));
  assert.ok(line, "a 1280x820 window titled pelko");
  const id = line.trim().split(/\s+/)[0];
  const hints = execFileSync("xprop", ["-id", id, "WM_NORMAL_HINTS", "_MOTIF_WM_HINTS"], { encoding: "utf8" });
  assert.match(hints, /minimum size: 700 by 400/);
  // The page draws its own frame: no native decorations.
  assert.match(hints, /_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x0, 0x0/);
});

test("the page reaches the core through the bridge", async () => {
  const notFound = await app.invoke("start_sessions", {});
  assert.deepEqual(notFound, { ok: false, error: "Command start_sessions not found" });
  const missing = await app.invoke("start_session", {});
  assert.deepEqual(missing, {
    ok: false,
    error: "invalid args `id` for command `start_session`: command start_session missing required key id",
  });
});

test("only the page's own bindings are exposed", async () => {
  const globals = await app.driver.executeScript(
    "return Object.getOwnPropertyNames(window).filter(n => n.startsWith('__'))");
  // The bridge's, and the web process's part that hands over runs' large output.
  assert.deepEqual(globals.sort(), ["__PELKO_INTERNALS__", "__PELKO_OUTPUT__"]);
});

test("the page is served with its content-security policy", async () => {
  // An inline script is refused by the policy.
  const ran = await app.driver.executeScript(`
    window.__inlineRan = false;
    const s = document.createElement("script");
    s.textContent = "window.__inlineRan = true";
    document.head.appendChild(s);
    return window.__inlineRan;`);
  assert.equal(ran, false);
  // Module workers and blob workers start.
  const workers = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const url = URL.createObjectURL(new Blob(["postMessage(6*7)"], { type: "text/javascript" }));
    const w = new Worker(url);
    w.onmessage = (e) => done(e.data);
    w.onerror = (e) => done("error: " + e.message);`);
  assert.equal(workers, 42);
  // Unknown paths fall back to the page itself.
  const fallback = await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    fetch("/no/such/file").then(async (r) => done([r.status, (await r.text()).includes('id="root"')]));`);
  assert.deepEqual(fallback, [200, true]);
});

// What the program sets for its own start (no GL in its window process,
// the web processes' allocator settings) stays out of the user's shells:
// they see the environment as it came.
test("a local shell gets none of the window process's own start-up variables", async () => {
  const web = app.webProcessPid();
  const webEnvironment = execFileSync("cat", [`/proc/${web}/environ`], { encoding: "utf8" }).split("\0");
  assert.ok(webEnvironment.includes("GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072"), "the web process has its allocator's settings");
  const paneId = await newLocalPane(app);
  await typeInto(
    app,
    paneId,
    'echo "gl=${GDK_GL-unset} device=${WEBKIT_WEB_RENDER_DEVICE_FILE-unset} dmabuf=${WEBKIT_DISABLE_DMABUF_RENDERER-unset} malloc=${GLIBC_TUNABLES-unset}"\n',
  );
  await until(async () => /^gl=\S+ device=\S+ dmabuf=\S+ malloc=\S+$/m.test(await screen(app, paneId)), { timeout: 30000 });
  assert.match(await screen(app, paneId), /^gl=unset device=unset dmabuf=unset malloc=unset$/m);
});

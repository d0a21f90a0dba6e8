// Drives the real application through WebKitWebDriver. Each `startApp` runs
// the program with automation allowed, a private HOME and its own driver.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { Builder, WebElement } from "selenium-webdriver";

// WebKit's driver judges an element to be in view against the window alone:
// a button that a scrolling dialog shows only in part is left where it is, and
// the click is refused because the dialog's edge, not the button, is at its
// centre. So a click whose element is not what lies at its own centre first
// brings it to the middle of its scrollers, as a user would scroll to it; an
// element already in reach is not moved.
const plainClick = WebElement.prototype.click;
WebElement.prototype.click = async function click() {
  await this.getDriver().executeScript(`
    const el = arguments[0], r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (r.width && r.height && !(hit && (hit === el || el.contains(hit)))) el.scrollIntoView({ block: "center", inline: "nearest" });`, this);
  return plainClick.call(this);
};

export const binary = process.env.PELKO_BINARY ?? path.resolve(import.meta.dirname, "../../build/pelko");

// A TCP port of 127.0.0.1 that was free when asked.
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on("error", reject);
  });
}

// Sends `sig` (0: none); false when the process is gone.
function signal(pid, sig) {
  try {
    process.kill(pid, sig);
    return true;
  } catch {
    return false;
  }
}

// The drivers of the apps still running; their programs are their
// children. A test file ended from outside (its time limit) runs no `after`,
// and a driver left behind would keep the file's output open and the run
// waiting: whatever is left is ended as the file's process exits.
const running = new Set();
const killTree = (root) => {
  for (const pid of [root, ...descendants(root)]) signal(pid, "SIGKILL");
};
process.on("exit", () => running.forEach(killTree));
for (const [name, number] of [["SIGTERM", 15], ["SIGINT", 2]]) process.on(name, () => process.exit(128 + number));

// How long each step of a start may take: on a loaded machine (two cores,
// a flood or a build beside it) a start's page took more than 15 s to draw.
const START_LIMIT_MS = 60000;
// How long a wait for what is sure to come may take unless it says
// otherwise: on two loaded cores a page's answer that takes a moment here
// has taken over ten seconds.
const UNTIL_LIMIT_MS = 30000;

async function waitForDriver(port, deadline) {
  while (Date.now() < deadline) {
    try {
      const r = await fetch(`http://127.0.0.1:${port}/status`);
      if (r.ok) return;
    } catch {}
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("WebKitWebDriver did not start");
}

// `env`: more variables for the program (the driver starts it with its own);
// `settings`: the settings document the program starts with (in its own home).
// The program opens (or restores) its tabs at start; unless `startupTabs` is
// true they are closed, so a test begins on the empty window. A first start
// greets with the welcome page: unless `welcome` is true it is closed too.
// `program`: another build of the program to run (a test build).
export async function startApp({ home, env: extraEnv = {}, settings, startupTabs = false, welcome = false,
  program = binary } = {}) {
  const ownHome = !home;
  home ??= mkdtempSync(path.join(tmpdir(), "pelko-e2e-"));
  if (settings) {
    mkdirSync(path.join(home, ".config", "pelko"), { recursive: true });
    writeFileSync(path.join(home, ".config", "pelko", "settings.json"), JSON.stringify(settings));
  }
  const port = await freePort();
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_DATA_HOME: path.join(home, ".local/share"), XDG_CACHE_HOME: path.join(home, ".cache"), NO_AT_BRIDGE: "1",
    ...extraEnv };
  const driverProc = spawn("WebKitWebDriver", [`--port=${port}`], { env, stdio: ["ignore", "ignore", "inherit"] });
  running.add(driverProc.pid);
  driverProc.once("exit", () => running.delete(driverProc.pid));
  // A start that fails ends its driver and program at once: left running,
  // they would hold the test file open until its time limit.
  let driver, appPid;
  try {
    await waitForDriver(port, Date.now() + START_LIMIT_MS);
    driver = await new Builder()
      .usingServer(`http://127.0.0.1:${port}`)
      .withCapabilities({
        browserName: "pelko",
        "webkitgtk:browserOptions": { binary: program, args: ["--automation"] },
      })
      .build();
    // The page's bridge is ready once its root has rendered.
    await driver.wait(async () => driver.executeScript("return !!document.querySelector('#root > *')"), START_LIMIT_MS);
    if (!startupTabs) {
      // No tab opens while the vault is locked or the start-up failed.
      const started = "return !!document.querySelector('.tab, .app[data-phase=locked], [role=alert]')";
      await driver.wait(async () => driver.executeScript(started), START_LIMIT_MS);
      await driver.wait(async () => driver.executeScript(
        "document.querySelector('.tab .tab-close')?.click(); return !document.querySelector('.tab');"), START_LIMIT_MS);
    }
    if (!welcome) await dismissWelcome(driver);
    // The program: the driver's child. A session the driver has lost (its page
    // crashed) leaves the program running, so `stop` ends it itself.
    appPid = Number(execFileSync("pgrep", ["-P", String(driverProc.pid)], { encoding: "utf8" }).trim().split("\n")[0]);
  } catch (e) {
    killTree(driverProc.pid);
    if (ownHome) await removeHome(home);
    throw e;
  }
  return {
    driver,
    home,
    pid: () => appPid,
    // The program's web process (the page), found among the driver's descendants.
    webProcessPid: () => descendants(driverProc.pid).find((pid) => processName(pid) === "WebKitWebProces"),
    // Calls a command through the page's bridge; resolves {ok, value}.
    async invoke(cmd, args = {}) {
      return driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         window.__PELKO_INTERNALS__.invoke(arguments[0], arguments[1]).then(
           (value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`,
        cmd,
        args,
      );
    },
    async stop() {
      // A quit the driver never answers must not hold the whole run: after
      // 30 s the driver is ended below.
      const quitLimit = new Promise((r) => setTimeout(r, 30000).unref());
      try { await Promise.race([driver.quit(), quitLimit]); } catch {}
      const exited = new Promise((r) => (driverProc.exitCode !== null ? r() : driverProc.once("exit", r)));
      driverProc.kill();
      // A driver stuck past SIGTERM is killed, so `stop` always ends.
      const killLimit = setTimeout(() => driverProc.kill("SIGKILL"), 5000);
      await exited;
      clearTimeout(killLimit);
      for (let i = 0; i < 50 && signal(appPid, i === 10 ? "SIGTERM" : i === 30 ? "SIGKILL" : 0); i++)
        await new Promise((r) => setTimeout(r, 100));
      if (ownHome) await removeHome(home);
    },
  };
}

// Waits until the page has decided on this start's greeting (it waits for
// a locked vault to open first) and closes the welcome or release page if
// one shows. Call it again after unlocking a vault at start. A start that
// failed never greets; an error banner of a start that went on (hosts that
// could not be read) still comes with the greeting, which is waited for.
export async function dismissWelcome(driver) {
  const decided = "return document.documentElement.dataset.onboarding === 'decided' || " +
    "!!document.querySelector('.app[data-phase=locked], .app[data-phase=pending] [role=alert]')";
  await driver.wait(async () => driver.executeScript(decided), START_LIMIT_MS);
  await driver.wait(async () => driver.executeScript(
    "const d = document.querySelector('.onboarding-dialog'); d?.querySelector('.btn-accent')?.click(); " +
    "return !document.querySelector('.onboarding-dialog');"), START_LIMIT_MS);
}

// A screenshot of the page (base64 PNG). The driver takes it after the
// page's next drawn frame, and a page where nothing changes draws none, so
// the screenshot would wait for good: while it is taken, a one-pixel mark in
// the window's top-left corner changes its shade on every frame.
export async function screenshot(driver) {
  await driver.executeScript(`
    let mark = window.__e2eFrameMark;
    if (!mark) {
      const el = document.createElement("div");
      el.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;z-index:2147483647;pointer-events:none";
      document.documentElement.append(el);
      mark = window.__e2eFrameMark = { el, frame: 0, on: false };
    }
    if (mark.on) return;
    mark.on = true;
    const step = () => {
      if (!mark.on) return;
      mark.el.style.background = mark.frame++ % 2 ? "rgb(0, 0, 1)" : "rgb(0, 0, 2)";
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);`);
  try {
    return await driver.takeScreenshot();
  } finally {
    await driver.executeScript("if (window.__e2eFrameMark) window.__e2eFrameMark.on = false;");
  }
}

// Removes a test's HOME. The program's web process may still be writing its
// caches while it exits; a temporary folder left behind is no test failure.
export async function removeHome(home) {
  for (let i = 0; i < 20; i++) {
    try {
      rmSync(home, { recursive: true, force: true });
      return;
    } catch {
      await new Promise((r) => setTimeout(r, 250));
    }
  }
}

function processName(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return null;
  }
}

// Every process below `root`, parents before their children.
export function descendants(root) {
  const children = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {}
  }
  const out = [];
  for (let queue = [root]; queue.length; ) {
    for (const child of children.get(queue.shift()) ?? []) {
      out.push(child);
      queue.push(child);
    }
  }
  return out;
}

// User and system CPU seconds the processes still alive have spent.
export function cpuSeconds(pids) {
  let ticks = 0;
  for (const pid of pids) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {}
  }
  return ticks / 100; // USER_HZ
}

// Resident memory of a process in bytes.
export function residentBytes(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/^VmRSS:\s+(\d+) kB/m.exec(status)[1]) * 1024;
}

// A script for executeScript(script, paneId, count, width): checks in the
// page, on the pane's whole text, that the lines 1..count, each its number
// zero-padded to `width` (as `seq -f %0{width}g` prints them), are all
// there, in order and whole. "whole", or a short reason.
export const NUMBERED_LINES_CHECK = `
  const [paneId, count, width] = arguments;
  const flat = (window.pelkoWorkspace.paneText(paneId) ?? "").replace(/\\n/g, "");
  let at = flat.indexOf("1".padStart(width, "0"));
  if (at < 0) return "the first line is missing";
  for (let i = 1; i <= count; i++) {
    if (flat.substr(at, width) !== String(i).padStart(width, "0"))
      return "line " + i + " is missing or out of place: " + flat.substr(at, 40);
    at += width;
  }
  return "whole";
`;

// A window manager for the tests that need one (maximise, close from outside).
export async function startWindowManager() {
  const config = path.resolve(import.meta.dirname, "../support/openbox-rc.xml");
  const wm = spawn("openbox", ["--sm-disable", "--config-file", config], { stdio: ["ignore", "pipe", "pipe"] });
  let exited = null;
  let said = "";
  // openbox says why it cannot start ("Openbox-Message: ...") on its
  // standard output, the toolkit's own warnings go to standard error.
  const hear = (d) => { said = (said + d).slice(-2000); };
  wm.stdout.on("data", hear);
  wm.stderr.on("data", hear);
  // "close": its last words have been read by then.
  wm.once("close", (code, sig) => { exited = sig ?? code; });
  // openbox is ready once it names itself on the root window and lists
  // what it supports there (window activation is what the tests use). On a
  // loaded machine that can take seconds; a test started without it would
  // fail later and far from the cause.
  const deadline = Date.now() + 60000;
  for (;;) {
    if (exited !== null) throw new Error(`openbox ended before it was ready (${exited}): ${said.trim()}`);
    try {
      const out = execFileSync("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK", "_NET_SUPPORTED"], { stdio: "pipe" }).toString();
      if (out.includes("window id") && out.includes("_NET_ACTIVE_WINDOW")) break;
    } catch {}
    if (Date.now() > deadline) {
      wm.kill();
      throw new Error("openbox did not become ready within 60 s");
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return { stop: () => wm.kill() };
}

// Answers the native dialog titled `title` (under a window manager) with
// real key presses.
export async function answerDialog(title, keys, { timeout = UNTIL_LIMIT_MS } = {}) {
  const id = await until(() => {
    try { return sh("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`]).trim().split("\n")[0]; }
    catch { return ""; }
  }, { timeout });
  // Real key events (XTEST) to the focused dialog: GTK ignores sent events.
  sh("xdotool", ["windowactivate", "--sync", id]);
  for (const k of keys) sh("xdotool", ["key", k]);
}

// The main window's id and place on the screen, as the X server has them.
export function mainWindow() {
  const id = sh("xdotool", ["search", "--onlyvisible", "--name", "^pelko"]).trim().split("\n")[0];
  const geometry = Object.fromEntries(
    sh("xdotool", ["getwindowgeometry", "--shell", id]).trim().split("\n").map((l) => l.split("=")),
  );
  return { id, x: Number(geometry.X), y: Number(geometry.Y), width: Number(geometry.WIDTH), height: Number(geometry.HEIGHT) };
}

// A loopback port that never answers a connection request: its listener's
// queue is full and it never accepts, so the kernel drops every further SYN
// and a connect waits for its whole limit. Resolves {port, stop()}.
export async function startSilentPort() {
  const proc = spawn("/usr/bin/python3", ["-c", `
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(0)
fill = []
for _ in range(3):
    c = socket.socket(); c.setblocking(False)
    try: c.connect(s.getsockname())
    except BlockingIOError: pass
    fill.append(c)
print(s.getsockname()[1], flush=True)
sys.stdin.read()`], { stdio: ["pipe", "pipe", "inherit"] });
  const port = await new Promise((resolve, reject) => {
    proc.stdout.once("data", (d) => resolve(Number(String(d).trim())));
    proc.once("error", reject);
  });
  return { port, stop: () => proc.stdin.end() };
}

export function sh(cmd, args, options = {}) {
  return execFileSync(cmd, args, { encoding: "utf8", ...options });
}

// Waits until `fn` gives a truthy value and returns it. With `progress`, a
// function giving a text of how far the awaited work has come (the last line
// a flood drew), the limit counts from its last change: a long run on a slow
// machine is waited for as long as it moves, and one that stalls fails.
export async function until(fn, { timeout = UNTIL_LIMIT_MS, interval = 50, progress } = {}) {
  let end = Date.now() + timeout;
  let seen;
  for (;;) {
    let value;
    try { value = await fn(); } catch (e) { if (Date.now() > end) throw e; }
    if (value) return value;
    if (progress) {
      const now = await progress().catch(() => seen);
      if (now !== seen) [seen, end] = [now, Date.now() + timeout];
    }
    if (Date.now() > end) throw new Error(progress ? `no progress for ${timeout} ms (at ${String(seen).slice(-80)})` : "condition not met in time");
    await new Promise((r) => setTimeout(r, interval));
  }
}

// The SSH test server (tests/e2e/sshd_fixture.cpp): resolves with its port,
// user, key paths and host-key fingerprint, or {error} when it cannot run
// here (not root). `stop()` ends it and everything it started.
// `args`: the fixture's options ("--ipv6": also listen on ::1; "desktop": also
// make the remote-desktop users, see the fixture).
export async function startSshd(args = []) {
  const fixture = process.env.PELKO_SSHD_FIXTURE ?? path.join(path.dirname(binary), "tests/sshd_fixture");
  const proc = spawn(fixture, args, { stdio: ["pipe", "pipe", "inherit"] });
  const line = await new Promise((resolve, reject) => {
    let text = "";
    proc.stdout.on("data", (d) => {
      text += d;
      const end = text.indexOf("\n");
      if (end >= 0) resolve(text.slice(0, end));
    });
    proc.once("error", reject);
    proc.once("exit", (code) => reject(new Error(`the SSH fixture ended early (${code})`)));
  });
  const info = JSON.parse(line);
  info.stop = async () => {
    if (proc.exitCode !== null) return;
    const exited = new Promise((r) => proc.once("exit", r));
    proc.stdin.end();
    await exited;
  };
  return info;
}

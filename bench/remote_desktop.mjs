// The measurement behind remote_desktop.sh: the program's remote-desktop tab
// against noVNC's RFB client on a plain page of its own in WebKit's
// MiniBrowser (the same engine as the program's page), reaching the same
// x11vnc through websockify over `ssh -L`, in the same run.
//
// 1. Time to first frame: from the Connect click until the first frame is
//    drawn on the visible canvas. The host's key is known and its desktop
//    already running, so the program's side is its SSH login, the status
//    script and the relay's open; noVNC's is the WebSocket to websockify and
//    the channel of the already open `ssh -L`.
// 2. Frame updates per second while an xterm on the remote desktop scrolls
//    `yes`: frames drawn on the visible canvas over a fixed span.
// A frame is one copy of noVNC's back buffer onto the visible canvas (its
// flip with damage); both sides run the same noVNC, so they count alike.
// Each round measures both sides, who goes first alternating; medians are
// reported.
// Both ratios are reported (the program over noVNC).
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { Builder, By, until as seen } from "../tests/e2e/node_modules/selenium-webdriver/index.js";
import { freePort, removeHome, startApp, startSshd, until } from "../tests/e2e/driver.mjs";

const ROUNDS = Number(process.env.PELKO_BENCH_ROUNDS ?? 3);
const SPAN_MS = 10000;
const SETTLE_MS = 2000;
const here = import.meta.dirname;

const sshd = await startSshd(["desktop-kept"]);
if (sshd.error) {
  console.log(`remote_desktop: the SSH test server cannot run here: ${sshd.error}`);
  process.exit(1);
}
const home = mkdtempSync(path.join(tmpdir(), "pelko-bench-rd-"));
mkdirSync(path.join(home, ".config", "pelko"), { recursive: true });
writeFileSync(
  path.join(home, ".config", "pelko", "hosts.json"),
  JSON.stringify([{ id: "desk", label: "desk", host: "127.0.0.1", port: sshd.port, username: sshd.desktopUser, auth: "key", key_path: sshd.plainKey }]),
);
const children = [];
const started = (cmd, args) => {
  const child = spawn(cmd, args, { stdio: "ignore" });
  children.push(child);
  return child;
};
const sshArgs = ["-p", String(sshd.port), "-i", sshd.plainKey, "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
  "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR"];
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = Math.floor(s.length / 2);
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

// Counts the frames drawn on a visible canvas, in the page.
const COUNT_FRAMES = `
  window.__frames = [];
  if (!window.__framesHooked) {
    window.__framesHooked = true;
    const draw = CanvasRenderingContext2D.prototype.drawImage;
    CanvasRenderingContext2D.prototype.drawImage = function (source, ...rest) {
      if (source instanceof HTMLCanvasElement && !source.isConnected && this.canvas.isConnected) window.__frames.push(Date.now());
      return draw.call(this, source, ...rest);
    };
  }`;
const frames = (driver) => driver.executeScript("return window.__frames;");

// One side's round: Connect, first frame, frames over the span, disconnect.
async function round(driver, connect, disconnect) {
  await driver.executeScript(COUNT_FRAMES);
  const t0 = await connect();
  const first = await until(async () => (await frames(driver))[0], { timeout: 60000 });
  await new Promise((r) => setTimeout(r, SETTLE_MS));
  const from = Date.now();
  const before = (await frames(driver)).length;
  await new Promise((r) => setTimeout(r, SPAN_MS));
  const fps = ((await frames(driver)).length - before) / ((Date.now() - from) / 1000);
  await disconnect();
  return { firstMs: first - t0, fps };
}

let app;
let browser;
try {
  app = await startApp({ home });
  const d = app.driver;
  const status = () => d.executeScript("return document.querySelector('[data-testid=remote-desktop]')?.dataset.status ?? null;");
  const button = (label) => d.findElement(By.xpath(`//div[@data-testid='remote-desktop']//button[normalize-space()='${label}']`));
  await d.findElement(By.css('button[aria-label="Open Remote Desktop"]')).click();
  await until(async () => (await status()) === "idle", { timeout: 20000 });
  await d.findElement(By.css('.rd-host option[value="desk"]')).click();
  // The first Connect starts the host's desktop and asks about its key.
  await button("Connect").click();
  const dialog = await d.wait(seen.elementLocated(By.css(".hostkey-modal")), 60000);
  await dialog.findElement(By.css(".modal-actions button:last-child")).click();
  await until(async () => (await status()) === "connected", { timeout: 90000 });
  await button("Disconnect").click();
  await until(async () => (await status()) === "idle", { timeout: 10000 });
  const size = await d.executeScript("const r = document.querySelector('.rd-screen').getBoundingClientRect(); return [Math.round(r.width), Math.round(r.height)];");

  const state = Object.fromEntries(readFileSync(path.join(sshd.desktopHome, ".pelko-rd-session"), "utf8").trim().split("\n").map((l) => l.split("=")));
  // The scrolling xterm, on top of the desktop's own.
  execFileSync("ssh", [...sshArgs, `${sshd.desktopUser}@127.0.0.1`,
    `DISPLAY=${state.RD_DISP} setsid xterm -geometry 120x45+0+0 -e yes </dev/null >/dev/null 2>&1 &`]);
  await until(() => { try { return execFileSync("pgrep", ["-u", String(sshd.desktopUid), "-x", "yes"]).length > 0; } catch { return false; } }, { timeout: 20000 });

  // noVNC's side: ssh -L to the VNC port, websockify before it serving a
  // page that uses noVNC's RFB over a WebSocket.
  const tunnelPort = await freePort();
  started("ssh", [...sshArgs, "-N", "-L", `127.0.0.1:${tunnelPort}:127.0.0.1:${state.RD_PORT}`, `${sshd.desktopUser}@127.0.0.1`]);
  const web = mkdtempSync(path.join(tmpdir(), "pelko-bench-novnc-"));
  symlinkSync(path.resolve(here, "../ui/node_modules/@novnc/novnc"), path.join(web, "novnc"));
  writeFileSync(path.join(web, "index.html"), `<!doctype html><html><body style="margin:0;background:#0f0f14">
<div id="screen" style="width:${size[0]}px;height:${size[1]}px"></div>
<script type="module">
import RFB from "./novnc/core/rfb.js";
window.connectVnc = (url, password) => {
  const rfb = new RFB(document.getElementById("screen"), url, { credentials: { password } });
  rfb.scaleViewport = true;
  window.rfb = rfb;
};
window.ready = true;
</script></body></html>`);
  const wsPort = await freePort();
  started("websockify", ["--web", web, `127.0.0.1:${wsPort}`, `127.0.0.1:${tunnelPort}`]);
  await until(async () => { try { return (await fetch(`http://127.0.0.1:${wsPort}/index.html`)).ok; } catch { return false; } }, { timeout: 20000 });

  const driverPort = await freePort();
  started("WebKitWebDriver", [`--port=${driverPort}`]);
  await until(async () => { try { return (await fetch(`http://127.0.0.1:${driverPort}/status`)).ok; } catch { return false; } }, { timeout: 15000 });
  browser = await new Builder().usingServer(`http://127.0.0.1:${driverPort}`).withCapabilities({
    browserName: "MiniBrowser",
    "webkitgtk:browserOptions": { binary: "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser", args: ["--automation"] },
  }).build();
  await browser.get(`http://127.0.0.1:${wsPort}/index.html`);
  await until(async () => browser.executeScript("return window.ready === true;"), { timeout: 20000 });

  const ours = [];
  const theirs = [];
  for (let i = 0; i < ROUNDS; i++) {
    // Who goes first alternates, so neither side always meets the desktop
    // as the other left it.
    const sides = [async () => ours.push(await round(d,
      async () => d.executeScript("const t = Date.now(); [...document.querySelectorAll('[data-testid=remote-desktop] button')].find((b) => b.textContent.trim() === 'Connect').click(); return t;"),
      async () => {
        await button("Disconnect").click();
        await until(async () => (await status()) === "idle", { timeout: 10000 });
      })), async () => theirs.push(await round(browser,
      async () => browser.executeScript("const t = Date.now(); window.connectVnc(arguments[0], arguments[1]); return t;", `ws://127.0.0.1:${wsPort}/websockify`, state.RD_PW),
      async () => {
        await browser.executeScript("window.rfb.disconnect();");
        await until(async () => browser.executeScript("return !document.querySelector('#screen canvas');"), { timeout: 10000 });
      }))];
    if (i % 2) sides.reverse();
    for (const side of sides) await side();
    console.log(`round ${i + 1}: pelko ${ours[i].firstMs} ms, ${ours[i].fps.toFixed(1)} fps; noVNC ${theirs[i].firstMs} ms, ${theirs[i].fps.toFixed(1)} fps`);
  }
  // The host's desktop goes with the session, not with its user.
  await button("Connect").click();
  await until(async () => (await status()) === "connected", { timeout: 60000 });
  await button("End session").click();
  await until(async () => (await d.executeScript("return document.querySelector('.rd-info')?.textContent ?? '';")) === "Remote desktop session ended.", { timeout: 30000 });
  const first = [median(ours.map((r) => r.firstMs)), median(theirs.map((r) => r.firstMs))];
  const fps = [median(ours.map((r) => r.fps)), median(theirs.map((r) => r.fps))];
  console.log(`time to first frame: pelko ${first[0]} ms, noVNC ${first[1]} ms, ratio ${(first[0] / first[1]).toFixed(2)}`);
  console.log(`frames per second while yes scrolls: pelko ${fps[0].toFixed(1)}, noVNC ${fps[1].toFixed(1)}, ratio ${(fps[0] / fps[1]).toFixed(2)}`);
} finally {
  try { await browser?.quit(); } catch {}
  await app?.stop();
  for (const c of children) c.kill();
  await sshd.stop();
  await removeHome(home);
}

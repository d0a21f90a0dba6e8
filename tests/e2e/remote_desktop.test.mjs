// The remote-desktop tab in the real application against the SSH test
// server, as a user of the fixture's own whose login PATH has Debian's Xvfb,
// x11vnc, openbox and xterm: Connect shows the xterm of the host's desktop
// and takes keys and clicks, the VNC port is on the host's loopback only,
// Disconnect keeps the desktop for the next Connect, End session removes it.
// A user whose PATH lacks the servers is told what to install.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, until as seen } from "selenium-webdriver";
import { removeHome, screenshot, startApp, startSshd, startWindowManager, until } from "./driver.mjs";
import { colourDistance, decodePng } from "./png.mjs";

let app;
let sshd;
let wm;
let home;
const missing = ["Xvfb", "x11vnc", "openbox", "xterm"].filter((p) => {
  try {
    execFileSync("sh", ["-c", `command -v ${p}`], { stdio: "ignore" });
    return false;
  } catch {
    return true;
  }
});

before(async () => {
  if (missing.length) return;
  sshd = await startSshd(["desktop"]);
  if (sshd.error) return;
  home = mkdtempSync(path.join(tmpdir(), "pelko-e2e-rd-"));
  const host = (id, label, username) => ({ id, label, host: "127.0.0.1", port: sshd.port, username, auth: "key", key_path: sshd.plainKey });
  mkdirSync(path.join(home, ".config", "pelko"), { recursive: true });
  writeFileSync(
    path.join(home, ".config", "pelko", "hosts.json"),
    JSON.stringify([host("desk", "desktop host", sshd.desktopUser), host("bare", "bare host", sshd.bareUser)]),
  );
  wm = await startWindowManager();
  app = await startApp({ home });
});
after(async () => {
  await app?.stop();
  await wm?.stop?.();
  await sshd?.stop?.();
  if (home) await removeHome(home);
});

const skipped = (t) => {
  if (missing.length) return t.skip(`not installed: ${missing.join(", ")}`), true;
  if (sshd.error) return t.skip(`the SSH test server cannot run here: ${sshd.error}`), true;
  return false;
};
const q = (css) => app.driver.findElement(By.css(css));
const status = () => app.driver.executeScript("return document.querySelector('[data-testid=remote-desktop]')?.dataset.status ?? null;");
const textOf = (css) => app.driver.executeScript("return document.querySelector(arguments[0])?.textContent ?? '';", css);
const button = (label) => app.driver.findElement(By.xpath(`//div[@data-testid='remote-desktop']//button[normalize-space()='${label}']`));
// Waits for the tab's status; a wait that fails says where the tab stood.
async function reach(want, timeout = 90000) {
  try {
    await until(async () => (await status()) === want, { timeout });
  } catch {
    throw new Error(`status ${await status()} instead of ${want}: ${await textOf(".rd-error")} ${await textOf(".rd-info")}`);
  }
}
const chooseHost = async (id) => (await q(`.rd-host option[value="${id}"]`)).click();
const uidProcesses = (name) => {
  try {
    return Number(execFileSync("pgrep", ["-c", "-u", String(sshd.desktopUid), "-x", name], { encoding: "utf8" }).trim());
  } catch {
    return 0;
  }
};
const stateFile = () => path.join(sshd.desktopHome, ".pelko-rd-session");
const readState = () => Object.fromEntries(execFileSync("cat", [stateFile()], { encoding: "utf8" }).trim().split("\n").map((l) => l.split("=")));

// Pixels of the canvas in a screenshot of the window: the share that is near
// white (xterm's background) and dark, and the middle of the near-white ones
// (x, y in CSS pixels from the canvas's middle, as pointer offsets are).
async function canvasShades() {
  const rect = await app.driver.executeScript(
    "const c = document.querySelector('.rd-screen canvas'); if (!c) return null; const r = c.getBoundingClientRect();" +
      "return { x: r.x * devicePixelRatio, y: r.y * devicePixelRatio, w: r.width * devicePixelRatio, h: r.height * devicePixelRatio, ratio: devicePixelRatio };",
  );
  if (!rect || rect.w < 50 || rect.h < 50) return { light: 0, dark: 0 };
  const png = decodePng(Buffer.from(await screenshot(app.driver), "base64"));
  let light = 0, dark = 0, all = 0, sumX = 0, sumY = 0;
  for (let y = Math.ceil(rect.y); y < rect.y + rect.h - 1 && y < png.height; y += 3) {
    for (let x = Math.ceil(rect.x); x < rect.x + rect.w - 1 && x < png.width; x += 3) {
      const colour = png.at(x, y);
      if (colourDistance(colour, "#ffffff") <= 35) {
        light++;
        sumX += x;
        sumY += y;
      }
      if (colourDistance(colour, "#000000") <= 40) dark++;
      all++;
    }
  }
  const middle = light ? { x: (sumX / light - rect.x - rect.w / 2) / rect.ratio, y: (sumY / light - rect.y - rect.h / 2) / rect.ratio } : null;
  return { light: light / all, dark: dark / all, middle };
}

test("Connect shows the host's xterm and takes keys; Disconnect keeps the desktop; End session removes it", async (t) => {
  if (skipped(t)) return;
  await q('button[aria-label="Open Remote Desktop"]').click();
  await reach("idle", 30000);
  assert.match(await textOf(".rd-hint"), /Pick an SSH host and Connect to open its desktop\./);
  await chooseHost("desk");
  await button("Connect").click();
  // The host is new to this home: its key is asked about once.
  const dialog = await app.driver.wait(seen.elementLocated(By.css(".hostkey-modal")), 60000);
  await dialog.findElement(By.css(".modal-actions button:last-child")).click();
  await reach("connected");

  // The xterm's white window, drawn from the host's screen: a blank canvas
  // has none of it.
  let shades = { light: 0, dark: 0 };
  await until(async () => (shades = await canvasShades()).light > 0.03, { timeout: 30000 }).catch(() => {
    throw new Error(`no xterm on the screen: ${JSON.stringify(shades)}`);
  });

  // The state file is private and the VNC port listens on the loopback only.
  assert.equal(statSync(stateFile()).mode & 0o777, 0o600);
  const first = readState();
  const listening = execFileSync("ss", ["-Hltn", `sport = :${first.RD_PORT}`], { encoding: "utf8" }).trim().split("\n");
  // x11vnc may listen on ::1 beside 127.0.0.1 where the host has IPv6 loopback.
  const addresses = listening.map((l) => l.split(/\s+/)[3]);
  assert.ok(addresses.length > 0 && addresses.every((a) => a === `127.0.0.1:${first.RD_PORT}` || a === `[::1]:${first.RD_PORT}`), addresses.join(", "));

  // A click into the xterm focuses it, and what is typed runs there. Where
  // the window manager puts the xterm depends on which of the two came up
  // first, so the click goes to the middle of the xterm's white as drawn.
  const marker = path.join(sshd.desktopHome, "typed-on-the-desktop");
  const canvas = await q(".rd-screen canvas");
  // The xterm may draw its window before its shell reads keys: what went
  // to it too early is typed again (touching the file twice does no harm).
  for (let attempt = 0; attempt < 5 && !existsSync(marker); attempt++) {
    const { middle } = await canvasShades();
    assert.ok(middle, "the xterm left the screen");
    await app.driver.actions().move({ origin: canvas, x: Math.round(middle.x), y: Math.round(middle.y) }).click().perform();
    await app.driver.actions().sendKeys(`\ntouch ${marker}\n`).perform();
    await until(async () => existsSync(marker), { timeout: 8000 }).catch(() => {});
  }
  assert.ok(existsSync(marker), "what was typed on the desktop never ran there");

  // Disconnect: the desktop stays; the next Connect reuses it.
  await button("Disconnect").click();
  await reach("idle", 30000);
  assert.equal(uidProcesses("x11vnc"), 1);
  await button("Connect").click();
  await reach("connected");
  assert.deepEqual(readState(), first);
  assert.equal(uidProcesses("Xvfb"), 1);

  // End session: nothing of the desktop is left on the host.
  await button("End session").click();
  await until(async () => (await textOf(".rd-info")) === "Remote desktop session ended.", { timeout: 30000 });
  assert.equal(existsSync(stateFile()), false);
  // The end script waits a moment only; on a busy machine the servers take
  // longer to go.
  await until(async () => uidProcesses("x11vnc") + uidProcesses("Xvfb") === 0, { timeout: 30000 });
});

test("a host whose PATH lacks the desktop server says what to install", async (t) => {
  if (skipped(t)) return;
  if ((await status()) === null) await q('button[aria-label="Open Remote Desktop"]').click();
  await until(async () => (await status()) !== null);
  if (await status() === "connected") await button("Disconnect").click();
  await chooseHost("bare");
  await button("Connect").click();
  await reach("error", 60000);
  assert.equal(
    await textOf(".rd-error"),
    "The remote host is missing the desktop server. Install it: sudo apt install -y xvfb x11vnc openbox xterm",
  );
});

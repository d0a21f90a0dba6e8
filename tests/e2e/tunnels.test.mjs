// The tunnels view in the real application against the SSH test server: a
// local forward started from a saved host's row reaches a web server on the
// far side, and after Stop its port is closed; a port already held elsewhere
// is refused with the core's text and the holder keeps it. A remote and a
// dynamic (SOCKS) forward reach the same server until they are stopped.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { connect, createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, Key } from "selenium-webdriver";
import { freePort, removeHome, sh, startApp, startSshd, until } from "./driver.mjs";

let app;
let sshd;
let home;
let web;
let webPort;
const site = mkdtempSync(path.join(tmpdir(), "pelko-e2e-site-"));

before(async () => {
  sshd = await startSshd();
  if (sshd.error) return;
  writeFileSync(path.join(site, "hello.txt"), "through the tunnel\n");
  webPort = await freePort();
  web = spawn("python3", ["-m", "http.server", "--bind", "127.0.0.1", String(webPort)], { cwd: site, stdio: "ignore" });
  home = mkdtempSync(path.join(tmpdir(), "pelko-e2e-tunnels-"));
  mkdirSync(path.join(home, ".config", "pelko"), { recursive: true });
  const host = { id: "fx", label: "fixture", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "key", key_path: sshd.plainKey };
  writeFileSync(path.join(home, ".config", "pelko", "hosts.json"), JSON.stringify([host]));
  app = await startApp({ home });
});
after(async () => {
  await app?.stop();
  web?.kill();
  await sshd?.stop?.();
  if (home) await removeHome(home);
  sh("rm", ["-rf", site]);
});

// curl's answer body, or its exit code when it got none (7: refused).
function fetchThrough(port, extra = []) {
  try {
    return sh("curl", ["-s", "--max-time", "10", ...extra, `http://127.0.0.1:${port}/hello.txt`]);
  } catch (e) {
    return e.status;
  }
}

const dialog = "//*[@role='dialog'][@aria-label='Port forwarding — fixture']";
async function type(label, value) {
  const el = await app.driver.findElement(By.xpath(`${dialog}//label[span[normalize-space()='${label}']]/input`));
  await el.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
  await el.sendKeys(value);
}

test("a local forward answers curl until it is stopped; a port already taken is refused", async (t) => {
  if (sshd.error) return t.skip(`the SSH test server cannot run here: ${sshd.error}`);
  await until(() => fetchThrough(webPort) === "through the tunnel\n");
  const localPort = await freePort();
  const open = await until(() => app.driver.findElements(By.css(".host-row[data-host-id='fx'] button[title='Tunnels']")).then((f) => f[0]));
  await open.click();
  await until(() => app.driver.findElements(By.xpath(dialog)).then((f) => f.length === 1));
  await type("Local port", String(localPort));
  await type("Remote port", String(webPort));
  await (await app.driver.findElement(By.xpath(`${dialog}//button[normalize-space()='+ Start tunnel']`))).click();
  const accept = await until(() => app.driver.findElements(By.css(".hostkey-modal .modal-actions button:last-child")).then((f) => f[0]), { timeout: 60000 });
  await accept.click();
  const summary = `localhost:${localPort} → 127.0.0.1:${webPort}`;
  const state = () => app.driver.executeScript("return document.querySelector('.tunnel-row')?.dataset.state ?? null;");
  await until(async () => (await state()) === "listening", { timeout: 60000 });
  assert.equal(await app.driver.executeScript("return document.querySelector('.tunnel-summary').textContent;"), summary);
  assert.equal(fetchThrough(localPort), "through the tunnel\n");

  await (await app.driver.findElement(By.xpath(`${dialog}//button[@aria-label='Stop tunnel ${summary}']`))).click();
  assert.equal(await app.driver.executeScript("return document.querySelectorAll('.tunnel-row').length;"), 0);
  await until(() => fetchThrough(localPort) === 7);
  assert.equal(fetchThrough(webPort), "through the tunnel\n");

  // A local port someone else holds: the core's text, no row, the holder untouched.
  const holder = createServer((c) => c.end("held\n"));
  await new Promise((r) => holder.listen(0, "127.0.0.1", r));
  const taken = holder.address().port;
  try {
    await type("Local port", String(taken));
    await (await app.driver.findElement(By.xpath(`${dialog}//button[normalize-space()='+ Start tunnel']`))).click();
    const alert = () => app.driver.executeScript("return document.querySelector('.tunnels [role=alert]')?.textContent ?? '';");
    await until(async () => (await alert()) !== "", { timeout: 60000 });
    assert.match(await alert(), new RegExp(`^bind 127\\.0\\.0\\.1:${taken}: `));
    assert.equal(await app.driver.executeScript("return document.querySelectorAll('.tunnel-row').length;"), 0);
    const answer = await new Promise((resolve, reject) => {
      const c = connect(taken, "127.0.0.1");
      let text = "";
      c.on("data", (d) => (text += d));
      c.on("end", () => resolve(text));
      c.on("error", reject);
    });
    assert.equal(answer, "held\n");
  } finally {
    holder.close();
  }
});

test("a remote and a dynamic forward reach the same server until they are stopped", async (t) => {
  if (sshd.error) return t.skip(`the SSH test server cannot run here: ${sshd.error}`);
  // The first test left the view open and the host key trusted.
  const remotePort = await freePort();
  const socksPort = await freePort();
  const cases = [
    { kind: "remote", fields: { "Remote listen port": remotePort, "Local port (target)": webPort },
      summary: `remote:${remotePort} → 127.0.0.1:${webPort}`, fetch: () => fetchThrough(remotePort) },
    { kind: "dynamic", fields: { "Local port (SOCKS)": socksPort }, summary: `SOCKS proxy on localhost:${socksPort}`,
      fetch: () => fetchThrough(webPort, ["--socks5-hostname", `127.0.0.1:${socksPort}`]) },
  ];
  const stateOf = (summary) => app.driver.executeScript(
    "return [...document.querySelectorAll('.tunnel-row')].find((r) => r.querySelector('.tunnel-summary').textContent === arguments[0])?.dataset.state ?? null;",
    summary);
  for (const c of cases) {
    await (await app.driver.findElement(By.css(`.tunnels select option[value=${c.kind}]`))).click();
    for (const [label, value] of Object.entries(c.fields)) await type(label, String(value));
    await (await app.driver.findElement(By.xpath(`${dialog}//button[normalize-space()='+ Start tunnel']`))).click();
    await until(async () => (await stateOf(c.summary)) === "listening", { timeout: 60000 });
    assert.equal(c.fetch(), "through the tunnel\n", c.kind);
  }
  for (const c of cases) {
    await (await app.driver.findElement(By.xpath(`${dialog}//button[@aria-label='Stop tunnel ${c.summary}']`))).click();
    await until(() => c.fetch() === 7);
  }
});

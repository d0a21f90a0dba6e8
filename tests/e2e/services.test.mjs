// Services & ports, the project doctor and webhook capture in the real
// application: a real python listener found by the real lsof and opened
// through the xdg-open stand-in (locally, and through a reused local forward
// on the SSH test server), a port exposed once through a cloudflared
// stand-in, a doctor run on a real project folder with the real node and nc
// (locally and over SSH),
// and a webhook sent by curl, shown byte for byte, replayed into a python
// service and received through a reverse tunnel that is gone after close.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, until as seen } from "selenium-webdriver";
import { freePort, removeHome, sh, startApp, startSshd, startWindowManager, until } from "./driver.mjs";

let app, wm, home, sshd, bin, web, farWeb, sink, farRoot;
let webPort, farPort;
let sinkPortValue = 0;
const sinkSeen = [];

// A python server that prints each request it gets as one JSON line.
const SINK = `
import http.server,json
class H(http.server.BaseHTTPRequestHandler):
  def do_POST(self):
    b=self.rfile.read(int(self.headers.get('Content-Length','0')))
    print(json.dumps({'m':self.command,'p':self.path,'h':dict(self.headers.items()),'b':b.decode('latin-1')}),flush=True)
    self.send_response(201);self.send_header('Content-Length','2');self.end_headers();self.wfile.write(b'ok')
  def log_message(self,*a): pass
s=http.server.HTTPServer(('127.0.0.1',0),H);print(s.server_port,flush=True);s.serve_forever()`;

before(async () => {
  wm = await startWindowManager();
  home = mkdtempSync(path.join(tmpdir(), "pelko-e2e-services-"));
  bin = path.join(home, "bin");
  mkdirSync(bin);
  writeFileSync(path.join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${path.join(home, "opened")}'\n`);
  // cloudflared's start-up lines as the real program prints them on stderr.
  writeFileSync(
    path.join(bin, "cloudflared"),
    `#!/bin/sh
if [ "$1" = "--version" ]; then echo "cloudflared version 2024.8.2 (built 2024-08-19-1347 UTC)"; exit 0; fi
printf '%s\\n' "$*" >> '${path.join(home, "cloudflared.log")}'
echo "2024-08-20T10:00:00Z INF Requesting new quick Tunnel on trycloudflare.com..." >&2
echo "2024-08-20T10:00:01Z INF +--------------------------------------------------------------------------------------------+" >&2
echo "2024-08-20T10:00:01Z INF |  Your quick Tunnel has been created! Visit it at (it may take some time to be reachable):  |" >&2
echo "2024-08-20T10:00:01Z INF |  https://calm-river-stone-e2e.trycloudflare.com                                             |" >&2
echo "2024-08-20T10:00:01Z INF +--------------------------------------------------------------------------------------------+" >&2
exec sleep 600
`,
  );
  for (const n of ["xdg-open", "cloudflared"]) chmodSync(path.join(bin, n), 0o755);

  webPort = await freePort();
  web = spawn("python3", ["-m", "http.server", "--bind", "127.0.0.1", String(webPort)], { cwd: home, stdio: "ignore" });
  sink = spawn("python3", ["-c", SINK], { stdio: ["ignore", "pipe", "inherit"] });
  let buffer = "";
  const sinkPort = new Promise((res) =>
    sink.stdout.on("data", (d) => {
      buffer += d;
      const lines = buffer.split("\n");
      buffer = lines.pop();
      for (const l of lines) if (/^\d+$/.test(l)) res(Number(l));
      else sinkSeen.push(JSON.parse(l));
    }),
  );
  sinkPortValue = await sinkPort;

  const local = path.join(home, "w", "web");
  mkdirSync(local, { recursive: true });
  writeFileSync(
    path.join(local, "package.json"),
    JSON.stringify({ engines: { node: ">=99" }, pelko: { doctor: { services: [{ name: "api", host: "127.0.0.1", port: 1 }], ports: [webPort] } } }),
  );
  const projects = [{ id: "loc", name: "Web", location: { kind: "local" }, root: local, trust: "trusted" }];
  const hosts = [];
  sshd = await startSshd();
  if (!sshd.error) {
    // The far service listens on another loopback address, so the local
    // forward can take the same port number on 127.0.0.1.
    farPort = await freePort();
    // It runs as the test account: lsof shows an unprivileged user only its
    // own sockets.
    const uid = sh("id", ["-u", sshd.user]).trim();
    const gid = sh("id", ["-g", sshd.user]).trim();
    farWeb = spawn("setpriv", [`--reuid=${uid}`, `--regid=${gid}`, "--init-groups", "/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.2", "--directory", "/", String(farPort)], { cwd: "/", stdio: "ignore" });
    hosts.push({ id: "fx", label: "fixture", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "key", key_path: sshd.plainKey });
    // The remote project's folder, readable by the test account.
    farRoot = mkdtempSync(path.join(tmpdir(), "pelko-e2e-services-far-"));
    chmodSync(farRoot, 0o755);
    writeFileSync(path.join(farRoot, "package.json"), JSON.stringify({ pelko: { doctor: { services: [{ name: "db", host: "127.0.0.1", port: 1 }], ports: [farPort] } } }));
    chmodSync(path.join(farRoot, "package.json"), 0o644);
    projects.push({ id: "far", name: "Far", location: { kind: "ssh", hostId: "fx" }, root: farRoot, trust: "trusted" });
  }
  const config = path.join(home, ".config", "pelko");
  mkdirSync(config, { recursive: true, mode: 0o700 });
  writeFileSync(path.join(config, "projects.json"), JSON.stringify(projects));
  writeFileSync(path.join(config, "hosts.json"), JSON.stringify(hosts), { mode: 0o600 });
  // The panel lists what listens when it scans: the servers are listening
  // before the program starts (python takes seconds to start on a loaded machine).
  await until(() => accepts("127.0.0.1", webPort), { timeout: 60000, interval: 100 });
  if (farWeb) await until(() => accepts("127.0.0.2", farPort), { timeout: 60000, interval: 100 });
  app = await startApp({ home, env: { PATH: `${bin}:${process.env.PATH}` } });
});

after(async () => {
  await app?.stop();
  for (const p of [web, farWeb, sink]) p?.kill();
  await sshd?.stop?.();
  wm?.stop();
  if (home) await removeHome(home);
  if (farRoot) rmSync(farRoot, { recursive: true, force: true });
});

// Whether a TCP connection to host:port is accepted.
const accepts = (host, port) =>
  new Promise((resolve) => {
    const c = connect(port, host);
    c.once("connect", () => { c.destroy(); resolve(true); });
    c.once("error", () => resolve(false));
  });

const js = (script, ...args) => app.driver.executeScript(script, ...args);
const opened = () => (existsSync(path.join(home, "opened")) ? readFileSync(path.join(home, "opened"), "utf8").split("\n").filter(Boolean) : []);
const dialogText = (label) => js(`return document.querySelector('[role="dialog"][aria-label^="' + arguments[0] + '"]')?.textContent ?? ""`, label);
// A click that a host-key question may cover for a moment: the question is
// answered and the click tried again.
const click = (xpath) =>
  untilTrusting(async () => {
    const [el] = await app.driver.findElements(By.xpath(xpath));
    if (!el) return false;
    try {
      await el.click();
      return true;
    } catch (e) {
      if (e.name === "ElementClickInterceptedError" || e.name === "StaleElementReferenceError") return false;
      throw e;
    }
  }).catch(async (e) => {
    // A click that never found its button says what the dialog showed instead.
    throw new Error(`${e.message}: no ${xpath} in ${JSON.stringify(await js("return document.querySelector('[role=\"dialog\"]')?.textContent ?? null"))}`);
  });
const fill = (label, value) => js(`
  const el = document.querySelector('[role="dialog"] input[aria-label="' + arguments[0] + '"]');
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, arguments[1]);
  el.dispatchEvent(new Event("input", { bubbles: true }));`, label, value);
// Waits for `cond`, accepting the test server's host key whenever it is asked.
const untilTrusting = (cond) =>
  until(
    async () => {
      const ask = await app.driver.findElements(By.css(".hostkey-modal .modal-actions button:last-child"));
      if (ask[0]) await ask[0].click().catch(() => {});
      return cond();
    },
    { timeout: 60000 },
  );

// Opening the SSH project asks for the test server's host key too.
async function closeDialogs() {
  await js(`document.querySelector('[role="dialog"] [aria-label="Close"]')?.click()`);
  await untilTrusting(() => js("return !document.querySelector('[role=\"dialog\"]')"));
}

async function openProject(id, name) {
  await closeDialogs();
  await click("//button[@aria-label='Open projects']");
  await click(`//*[contains(@class,'project-row')][@data-project-id='${id}']//button[@aria-label='Open ${name}']`);
  await until(() => js("return !document.querySelector('.projects-panel')"));
}

async function openTool(label) {
  await closeDialogs();
  await click("//*[@aria-label='Open Tools launcher']");
  await click(`//button[contains(@class,'tool-tile')][.//span[normalize-space()=${JSON.stringify(label)}]]`);
}

const row = (port) => `//*[@role='dialog']//li[@data-port='${port}']`;

test("Services & ports: a real listener is found and opened, exposed once; a remote one is forwarded once and reused", async (t) => {
  await openProject("loc", "Web");
  await openTool("Services & ports");
  await until(async () => /Discovered with lsof/.test(await dialogText("Services & ports")), { timeout: 30000 });
  await click(`${row(webPort)}//button[normalize-space()='Open']`);
  await until(() => opened().includes(`http://127.0.0.1:${webPort}/`));

  await click(`${row(webPort)}//button[normalize-space()='Expose']`);
  await click("//*[@role='dialog']//button[normalize-space()='Expose publicly']");
  await until(async () => (await dialogText("Services & ports")).includes("calm-river-stone-e2e.trycloudflare.com"));
  assert.deepEqual(readFileSync(path.join(home, "cloudflared.log"), "utf8").trim().split("\n"), [`tunnel --url http://localhost:${webPort} --no-autoupdate`]);
  await click("//*[@role='dialog']//button[normalize-space()='Stop public URL']");
  // The row shows the address without its scheme or a trailing slash: the
  // wait is for the address itself to go.
  await until(async () => !(await dialogText("Services & ports")).includes("calm-river-stone-e2e.trycloudflare.com"));
  // Asked only the first time for this port.
  await click(`${row(webPort)}//button[normalize-space()='Expose']`);
  await until(() => readFileSync(path.join(home, "cloudflared.log"), "utf8").trim().split("\n").length === 2);
  assert.equal(await js("return !!document.querySelector('[aria-label=\"Confirm exposure\"]')"), false);
  await click("//*[@role='dialog']//button[normalize-space()='Stop public URL']");

  if (sshd.error) return t.skip(`the SSH test server cannot run here: ${sshd.error}`);
  await openProject("far", "Far");
  await openTool("Services & ports");
  await untilTrusting(async () => /Discovered with/.test(await dialogText("Services & ports")));
  await click(`${row(farPort)}//button[normalize-space()='Forward & open']`);
  await untilTrusting(() => opened().includes(`http://127.0.0.1:${farPort}/`));
  assert.equal(sh("curl", ["-s", "-o", "/dev/null", "-w", "%{http_code}", `http://127.0.0.1:${farPort}/`]), "200");
  await click(`${row(farPort)}//button[normalize-space()='Forward & open']`);
  await until(() => opened().filter((u) => u === `http://127.0.0.1:${farPort}/`).length === 2);
  const forwards = await app.invoke("list_forwards");
  assert.equal(forwards.value.length, 1);
  await click("//*[@role='dialog']//section[@aria-label='Tunnels']//button[normalize-space()='Stop']");
  await until(async () => (await app.invoke("list_forwards")).value.length === 0);
});

const doctorFindings = async () => {
  await until(async () => /Checked /.test(await dialogText("Project doctor")), { timeout: 60000 });
  return js("return [...document.querySelectorAll('.doctor-finding')].map((e) => e.querySelector('.doctor-summary').textContent + ' | ' + e.querySelector('strong').textContent)");
};

test("Project doctor: a real folder, the real node and nc, locally and over SSH", async (t) => {
  await openProject("loc", "Web");
  await openTool("Project doctor");
  let summaries = await doctorFindings();
  assert.ok(summaries.includes(`node ${process.versions.node} does not satisfy >=99. | Needs attention`), summaries.join("\n"));
  assert.ok(summaries.includes("api: TCP connection refused. | Needs attention"));
  assert.ok(summaries.includes(`TCP port ${webPort} has a listener and may conflict with this launch. | Needs attention`));

  if (sshd.error) return t.skip(`the SSH test server cannot run here: ${sshd.error}`);
  await openProject("far", "Far");
  await openTool("Project doctor");
  summaries = await doctorFindings();
  assert.match(summaries[0], /^node \d+\.\d+\.\d+ is installed\. \| Passed$/);
  assert.deepEqual(summaries.slice(1), [
    `TCP port ${farPort} has a listener and may conflict with this launch. | Needs attention`,
    "db: TCP connection refused. | Needs attention",
  ]);
});

test("Webhook capture: a curl POST is shown byte for byte, replayed, received through a reverse tunnel, and all is gone after close", async (t) => {
  await openTool("Webhook capture");
  await click("//*[@role='dialog']//button[normalize-space()='Start capture']");
  const status = await until(async () => (await js("return document.querySelector('.webhook-status')?.textContent ?? ''")).match(/127\.0\.0\.1:(\d+)/));
  const port = Number(status[1]);
  sh("curl", ["-s", "-d", '{"a":1}', "-H", "X-Sig: s", `http://127.0.0.1:${port}/hook?x=1`]);
  await click("//*[@role='dialog']//section[@aria-label='Captured requests']//button[contains(., 'POST /hook?x=1')]");
  await until(async () => (await js("return document.querySelector('.webhook-body-text')?.textContent ?? null")) === '{"a":1}');
  assert.match(await js("return document.querySelector('.webhook-headers').textContent"), /^X-Sig: s$/m);

  await fill("Local destination URL (replaces captured path and query)", `http://127.0.0.1:${sinkPortValue}/in`);
  await click("//*[@role='dialog']//button[normalize-space()='Replay to local endpoint']");
  await until(() => sinkSeen.length === 1, { timeout: 30000 });
  assert.deepEqual([sinkSeen[0].m, sinkSeen[0].p, sinkSeen[0].b, sinkSeen[0].h["X-Sig"]], ["POST", "/in", '{"a":1}', "s"]);
  await until(async () => /HTTP\/1\.[01] 201/.test(await dialogText("Webhook capture")));

  if (!sshd.error) {
    const remotePort = await freePort();
    await js(`document.querySelector('[role="dialog"] details').open = true`);
    await js(`
      const el = document.querySelector('[role="dialog"] select[aria-label="SSH host"]');
      Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(el, "fx");
      el.dispatchEvent(new Event("change", { bubbles: true }));`);
    await fill("Port on SSH host", String(remotePort));
    await click("//*[@role='dialog']//label[contains(., 'I opt in to exposing')]/input");
    await click("//*[@role='dialog']//button[normalize-space()='Start reverse tunnel']");
    await untilTrusting(async () => /Reverse tunnel #\d+: listening/.test(await dialogText("Webhook capture")));
    sh("curl", ["-s", "-d", "through", `http://127.0.0.1:${remotePort}/far`]);
    await until(async () => (await dialogText("Webhook capture")).includes("POST /far"));
    await closeDialogs();
    assert.equal((await app.invoke("webhook_status")).value.port, null);
    await until(() => !sh("ss", ["-H", "-tln"]).split("\n").some((l) => l.includes(`:${remotePort} `)));
  } else {
    await closeDialogs();
    t.diagnostic(`reverse tunnel skipped: ${sshd.error}`);
  }
  const after = (await app.invoke("webhook_status")).value;
  assert.deepEqual([after.port, after.requests.length], [null, 0]);
  // The capture port no longer answers: curl's "couldn't connect".
  assert.throws(() => sh("curl", ["-s", "--max-time", "5", `http://127.0.0.1:${port}/`]), (e) => e.status === 7);
});

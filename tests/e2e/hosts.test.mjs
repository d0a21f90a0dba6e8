// Saved hosts in the real application: a host reached through two jump hosts
// (two SSH test servers) connects from the sidebar and its shell runs on the
// right server; a loop in a jump chain and an unreachable host are refused
// with their texts; ~/.ssh/config is read by the core and previewed.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { By } from "selenium-webdriver";
import { removeHome, startApp, startSshd, until } from "./driver.mjs";

let app;
let sshd;
let home;
const unusedPort = 9; // discard: nothing listens there on a test machine

before(async () => {
  sshd = await startSshd();
  if (sshd.error) return;
  home = mkdtempSync(path.join(tmpdir(), "pelko-e2e-hosts-"));
  const key = (id, label, port, jump) => ({
    id, label, host: "127.0.0.1", port, username: sshd.user, auth: "key", key_path: sshd.plainKey, ...(jump ? { jump } : {}),
  });
  const a = key("a", "outer", sshd.port);
  const b = key("b", "middle", sshd.jumpPort, a);
  const c = key("c", "target", sshd.port, b);
  const loopA = { id: "la", label: "loop-a", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "agent" };
  const loopB = { ...loopA, id: "lb", label: "loop-b", jump: loopA };
  loopA.jump = { ...loopB, jump: undefined };
  const dead = { id: "dead", label: "dead", host: "127.0.0.1", port: unusedPort, username: sshd.user, auth: "agent" };
  mkdirSync(path.join(home, ".config", "pelko"), { recursive: true });
  writeFileSync(path.join(home, ".config", "pelko", "hosts.json"), JSON.stringify([a, b, c, loopA, loopB, dead]));
  mkdirSync(path.join(home, ".ssh", "conf.d"), { recursive: true, mode: 0o700 });
  writeFileSync(
    path.join(home, ".ssh", "config"),
    ["Include conf.d/*.conf", "Host web db", "  HostName %h.internal", "Host c", "  ProxyJump a,b", 'Host *', '  User "oops', "  User ops", ""].join("\n"),
  );
  writeFileSync(path.join(home, ".ssh", "conf.d", "extra.conf"), "Host included\n  Port 2201\n");
  app = await startApp({ home });
});
after(async () => {
  await app?.stop();
  await sshd?.stop?.();
  if (home) await removeHome(home);
});

const run = (script, ...args) => app.driver.executeScript(script, ...args);
const screen = (paneId) => run("return window.pelkoWorkspace.paneText(arguments[0]);", paneId);
const activePane = () => run("return window.pelkoWorkspace.activePaneId();");
const connect = (id) => run(`document.querySelector('.host-row[data-host-id="${id}"] .host-row-main').click();`);
const banner = () => run("return document.querySelector('.broadcast-banner-danger')?.textContent ?? null;");

test("a host behind two jump hosts connects from the sidebar and runs on its own server", async (t) => {
  if (sshd.error) return t.skip(`the SSH test server cannot run here: ${sshd.error}`);
  await until(() => run("return document.querySelectorAll('.host-row').length;"), { timeout: 60000 });
  await connect("c");
  // Each server's key is new: the outer one, then the middle one, asked in turn.
  const paneId = await until(
    async () => {
      await run("document.querySelector('.hostkey-modal .modal-actions button:last-child')?.click();");
      const id = await activePane();
      return id && ((await screen(id)) ?? "").includes("$") ? id : null;
    },
    { timeout: 90000, interval: 300 },
  );
  const input = await app.driver.findElement(By.css(`.pane[data-pane-id="${paneId}"] .xterm-helper-textarea`));
  await input.sendKeys('echo "server=$PELKO_SERVER"\n');
  await until(async () => /^server=one$/m.test((await screen(paneId)) ?? ""), { timeout: 30000 });
  assert.match(readFileSync(sshd.jumpLog, "utf8"), /Accepted publickey for /);
});

test("a jump chain that loops is refused with its text and opens nothing", async (t) => {
  if (sshd.error) return t.skip(`the SSH test server cannot run here: ${sshd.error}`);
  const before = await run("return window.pelkoWorkspace.panes().length;");
  await connect("lb");
  await until(async () => ((await banner()) ?? "").includes("Jump host chain loops back to"), { timeout: 30000 });
  assert.match(await banner(), /^Jump host chain loops back to "loop-\w". Fix the jump configuration before connecting\.$/);
  assert.equal(await run("return window.pelkoWorkspace.panes().length;"), before);
});

test("an unreachable host shows the core's text with Retry", async (t) => {
  if (sshd.error) return t.skip(`the SSH test server cannot run here: ${sshd.error}`);
  await connect("dead");
  const text = await until(
    () => run("return document.querySelector('.pane-overlay[data-status=error] .pane-overlay-text')?.textContent ?? null;"),
    { timeout: 60000 },
  );
  assert.match(text, /^connect 127\.0\.0\.1:9: /);
  assert.equal(await run("return [...document.querySelectorAll('.pane-overlay[data-status=error] button')].some((b) => b.textContent === 'Retry');"), true);
});

test("~/.ssh/config is read by the core, with its Include, and previewed with notes", async (t) => {
  if (sshd.error) return t.skip(`the SSH test server cannot run here: ${sshd.error}`);
  await run("[...document.querySelectorAll('.host-sidebar-footer button')].find((b) => b.textContent === 'Import from ~/.ssh/config').click();");
  const rows = await until(
    async () => {
      const labels = await run("return [...document.querySelectorAll('.ssh-import-row strong')].map((e) => e.textContent);");
      return labels.length ? labels : null;
    },
    { timeout: 30000 },
  );
  assert.deepEqual(rows, ["included", "web", "db", "c"]);
  const text = await run("return document.querySelector('.ssh-import').textContent;");
  assert.match(text, /ops@web\.internal:22/);
  assert.match(text, /ops@included:2201/);
  assert.match(text, /ops@c:22 · via a,b/);
  assert.match(text, /Configuration notes \(1\)/);
  assert.match(text, /4 selected · 0 already exist or repeat an endpoint/);
});

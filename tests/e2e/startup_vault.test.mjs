// Startup commands that name a vault secret, in the real application against
// the SSH test server: the secret reaches the remote shell through a staged
// file that the shell sources and deletes, and never through the terminal's
// input. A test build of the program logs every write to a session.
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, until as seen } from "selenium-webdriver";
import { binary, sh, startApp, startSshd, until } from "./driver.mjs";

const program = process.env.PELKO_INPUT_LOG_BINARY ?? path.join(path.dirname(binary), "tests/pelko_input_log");
let app;
let sshd;
let dir;
let log;
before(async () => {
  sshd = await startSshd();
  if (sshd.error) return;
  dir = mkdtempSync(path.join(tmpdir(), "pelko-input-log-"));
  log = path.join(dir, "input.jsonl");
  app = await startApp({ program, env: { PELKO_INPUT_LOG: log } });
});
after(async () => {
  await app?.stop();
  await sshd?.stop?.();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const writes = () =>
  existsSync(log)
    ? readFileSync(log, "utf8").trim().split("\n").filter(Boolean).map((l) => JSON.parse(l))
    : [];
const panes = () => app.driver.executeScript("return window.pelkoWorkspace.panes();");
const activePane = () => app.driver.executeScript("return window.pelkoWorkspace.activePaneId();");
const openPane = (host) => app.driver.executeScript("window.pelkoWorkspace.openPane('ssh', arguments[0]);", host);
const host = (id, onConnect) => ({
  id, label: id, host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "key", key_path: sshd.plainKey, onConnect,
});
const paneById = async (id) => (await panes()).find((p) => p.paneId === id);
const ok = async (cmd, args) => {
  const r = await app.invoke(cmd, args);
  assert.equal(r.ok, true, `${cmd}: ${r.error}`);
  return r.value;
};

test("a vault reference in a startup command reaches the shell without being typed", async (t) => {
  if (sshd.error) return t.skip(`the SSH test server cannot run here: ${sshd.error}`);
  const secret = `tok'en ${randomBytes(12).toString("hex")}`;
  await ok("vault_enable", { passcode: "pelko-e2e-passcode", hosts: [] });
  await ok("vault_set_secret", { name: "TOKEN", value: secret });
  const out = `.pelko-e2e-h-${randomBytes(6).toString("hex")}`;
  const home = sh("getent", ["passwd", sshd.user]).split(":")[5];
  const target = path.join(home, out);
  t.after(() => rmSync(target, { force: true }));

  await openPane(host("h-vault", `printf %s "\${vault:TOKEN}" | sha256sum > ~/${out}`));
  const paneId = await activePane();
  const dialog = await app.driver.wait(seen.elementLocated(By.css(".hostkey-modal")), 60000);
  await dialog.findElement(By.css(".modal-actions button:last-child")).click();

  await until(() => existsSync(target) && readFileSync(target, "utf8").includes("-"), { timeout: 60000, interval: 200 });
  const hash = createHash("sha256").update(secret).digest("hex");
  assert.equal(readFileSync(target, "utf8").trim(), `${hash}  -`);

  const { sessionId } = await paneById(paneId);
  const sent = writes().filter((w) => w.id === sessionId).map((w) => w.data).join("");
  assert.ok(!sent.includes(secret) && !sent.includes(secret.split(" ")[1]), "the secret was typed into the session");
  const staged = /\. '(\/tmp\/\.pelko-vault-[0-9a-f-]+\/env)' && rm -f -- '\1'\r/.exec(sent);
  assert.ok(staged, `no staged file was sourced: ${JSON.stringify(sent)}`);
  assert.ok(sent.includes(`printf %s "${"$"}{PELKO_VAULT_TOKEN}" | sha256sum > ~/${out}\r`));
  // The shell removed the file as soon as it had read it.
  assert.equal(existsSync(staged[1]), false);
  rmSync(path.dirname(staged[1]), { recursive: true, force: true });
});

test("an unknown vault name stops the startup commands with nothing typed", async (t) => {
  if (sshd.error) return t.skip(`the SSH test server cannot run here: ${sshd.error}`);
  await openPane(host("h-missing", "echo first-line\necho ${vault:NO_SUCH_NAME}"));
  const paneId = await activePane();
  const pane = await until(async () => {
    const p = await paneById(paneId);
    return p?.error?.startsWith("Vault secret injection failed: ") ? p : null;
  }, { timeout: 60000, interval: 200 });
  // The pane's session keeps running, and the startup lines never reached
  // it: a line typed now is written after anything the start-up wrote, so
  // once it is in the log, so is all that came before it.
  await app.driver.executeScript("window.pelkoWorkspace.typeText(arguments[0], 'echo after-$((6*7))\\r');", paneId);
  const sessionWrites = () => writes().filter((w) => w.id === pane.sessionId).map((w) => w.data).join("");
  const sent = await until(() => {
    const s = sessionWrites();
    return s.includes("echo after-$((6*7))") && s;
  }, { timeout: 30000, interval: 100 });
  assert.ok(!sent.includes("first-line") && !sent.includes("NO_SUCH_NAME"), JSON.stringify(sent));
});

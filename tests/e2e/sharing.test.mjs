// Team sharing between two real application instances over the test sync
// service, each with its own keyring (so its own sharing identity), the same
// sync code and the sharing panel. The test process acts as a third device
// that knows the code: it reads the team documents with an independent
// implementation of the sync cipher and writes forged ones.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { request } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, Key } from "selenium-webdriver";
import { removeHome, startApp, until } from "./driver.mjs";
import { startKeyring } from "./keyring.mjs";
import { startSyncServer } from "../support/sync_server.mjs";

const CODE = "ABCDE-FGHJK-MNPQR-STVWX-YZ234-5";
const oracle = (...args) =>
  JSON.parse(execFileSync("node", [path.join(import.meta.dirname, "sync_share_oracle.mjs"), ...args], { encoding: "utf8" }));
const { syncId, authToken } = oracle("sync-keys", CODE);

let server;
const devices = {};

// Starts a device with sync on, its sync material made from the code.
async function startDevice(name, hosts = []) {
  const keyring = await startKeyring();
  const home = mkdtempSync(path.join(tmpdir(), `pelko-e2e-share-${name}-`));
  mkdirSync(path.join(home, ".config", "pelko"), { recursive: true });
  writeFileSync(path.join(home, ".config", "pelko", "hosts.json"), JSON.stringify(hosts));
  const settings = { syncEnabled: true, syncBaseUrl: server.url };
  let app = await startApp({ home, env: keyring.env, settings });
  const enabled = await app.invoke("sync_enable", { passphrase: CODE });
  assert.ok(enabled.ok, JSON.stringify(enabled));
  // The engine starts from the stored material when the program starts.
  await app.stop();
  app = await startApp({ home, env: keyring.env });
  devices[name] = { app, home, keyring };
  return devices[name];
}

const web = {
  id: "web", label: "web", host: "web.example", port: 22, username: "deploy", auth: "password", password: "hunter2",
  onConnect: "sudo -i", key_path: "/home/a/.ssh/id", forwardAgent: true,
  jump: { id: "bastion", label: "bastion", host: "bastion.example", port: 2222, username: "jump", auth: "key", key_path: "/home/a/.ssh/jump",
    passphrase: "pp", onConnect: "uptime" },
};

before(async () => {
  server = await startSyncServer();
  await startDevice("a", [web]);
  await startDevice("b");
});
after(async () => {
  for (const d of Object.values(devices)) {
    await d.app.stop();
    await d.keyring.stop();
    await removeHome(d.home);
  }
  await server?.close();
});

// ---- the panel --------------------------------------------------------------

const PANEL = "//*[@role='dialog'][@aria-label='Team sealed sharing']";
const xp = (s) => s.replace(/'/g, "\\'");
// The panel first reads the device's identity, then refreshes the team
// documents: it is ready once the identity shows and no refresh runs. The
// sync engine starts once the core has answered after the program's start;
// a panel opened before that says sync is not running until asked again.
async function openPanel(app) {
  await app.driver.executeScript("window.pelkoWorkspace.openSharing();");
  await until(() => app.driver.findElements(By.xpath(`${PANEL}//section[contains(@class,'sharing-identity')]//code`)).then((f) => f.length > 0));
  await until(async () => {
    await idle(app);
    const off = await app.driver.findElements(By.xpath(`${PANEL}//div[contains(@class,'sharing-sync-off')]//button[normalize-space()='Check again']`));
    if (!off.length) return true;
    await off[0].click();
    return false;
  });
}
// Waits until no refresh or action runs (the Refresh button is enabled again).
const idle = (app) =>
  until(() => app.driver.executeScript(
    `const b = [...document.querySelectorAll('.sharing-inbox button')].find((x) => x.textContent === 'Refresh');
     return !!b && !b.disabled;`), { timeout: 30000 });
const text = (app) => app.driver.executeScript("return document.querySelector('.sharing-panel')?.innerText ?? '';");
async function press(app, label, scope = PANEL) {
  await idle(app);
  const button = await app.driver.findElement(By.xpath(`${scope}//button[normalize-space()='${xp(label)}']`));
  await button.click();
  await idle(app);
}
async function fill(app, label, value) {
  const field = By.xpath(`${PANEL}//label[span[normalize-space()='${label}']]/*[self::input or self::textarea]`);
  const el = await until(() => app.driver.findElements(field).then((f) => f[0]), { timeout: 30000 })
    .catch(async () => assert.fail(`no field ${label} in: ${await text(app)}`));
  await app.driver.executeScript("arguments[0].scrollIntoView({ block: 'center' }); arguments[0].focus();", el);
  await el.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
  if (value) await el.sendKeys(value);
}
async function choose(app, label, value) {
  const select = await app.driver.findElement(By.xpath(`${PANEL}//label[span[normalize-space()='${label}']]/select`));
  await app.driver.executeScript("arguments[0].scrollIntoView({ block: 'center' });", select);
  await (await select.findElement(By.xpath(`.//option[@value='${xp(value)}']`))).click();
}
const message = (app) => app.driver.executeScript("return document.querySelector('.sharing-message')?.textContent ?? null;");
const identity = async (app) => (await app.invoke("sharing_identity_public")).value;
const buttonEnabled = (app, label) =>
  app.driver.executeScript(
    `return [...document.querySelectorAll('.sharing-panel button')].some((b) => b.textContent === arguments[0] && !b.disabled);`, label);

// ---- the third device: the team documents as the service holds them -------

const readDoc = (doc) => JSON.parse(oracle("sync-open", CODE, doc, server.blob(syncId, doc)));
// A fresh connection for each write: a kept-alive one that the service has
// just closed would fail the write for nothing.
function writeDoc(doc, plaintext) {
  const body = oracle("sync-seal", CODE, doc, plaintext);
  const headers = { Authorization: `Bearer ${authToken}`, "Content-Type": "text/plain", "If-Match": server.tag(syncId, doc) };
  return new Promise((resolve, reject) => {
    const req = request(`${server.url}/api/sync/${syncId}/${doc}`, { method: "PUT", headers, agent: false }, (res) => {
      res.resume();
      res.on("end", () => (res.statusCode === 200 ? resolve() : reject(new Error(`PUT ${doc}: ${res.statusCode}`))));
    });
    req.on("error", reject);
    req.end(body);
  });
}
const hostsOf = (d) => JSON.parse(readFileSync(path.join(d.home, ".config", "pelko", "hosts.json"), "utf8"));
const jq = (filter, file) => execFileSync("jq", ["-c", filter, file], { encoding: "utf8" }).trim();

test("publishing, adding by key, sharing a host twice (one grant) and importing it without its device fields", async () => {
  const { a, b } = devices;
  const [idA, idB] = [await identity(a.app), await identity(b.app)];
  assert.notEqual(idA.publicKey, idB.publicKey);
  await openPanel(b.app);
  await fill(b.app, "Device label", "Bob");
  await press(b.app, "Publish me to the team");
  assert.equal(await message(b.app), "Published “Bob” to the team roster.");

  // A adds B by the key B sent, after checking the fingerprint B reads out.
  await openPanel(a.app);
  await a.app.driver.executeScript("document.querySelector('.sharing-add').open = true;");
  await fill(a.app, "Their base64 public key", idB.publicKey.slice(0, 40));
  await until(async () => (await text(a.app)).includes("public key must decode to 32 bytes (got 30)"));
  // One altered character is another key: its fingerprint is not the one B read out.
  const altered = (idB.publicKey[0] === "A" ? "B" : "A") + idB.publicKey.slice(1);
  await fill(a.app, "Their base64 public key", altered);
  await until(async () => /Confirm THIS fingerprint/.test(await text(a.app)));
  const shownPrint = () => a.app.driver.executeScript("return document.querySelector('.sharing-confirm code')?.textContent ?? null;");
  assert.notEqual(await shownPrint(), idB.fingerprint);
  assert.equal(await buttonEnabled(a.app, "Add to roster"), false);
  await fill(a.app, "Their base64 public key", idB.publicKey);
  await until(async () => (await shownPrint()) === idB.fingerprint);
  await fill(a.app, "Label", "Bob (added)");
  await (await a.app.driver.findElement(By.xpath(`${PANEL}//label[contains(., 'I verified this fingerprint')]/input`))).click();
  await press(a.app, "Add to roster");
  assert.equal(await message(a.app), "Member added to the team roster.");
  await fill(a.app, "Device label", "Alice");
  await press(a.app, "Publish me to the team");
  assert.deepEqual(readDoc("sharing-members").map((m) => [m.label, m.memberId]), [["Bob (added)", idB.memberId], ["Alice", idA.memberId]]);

  for (let round = 0; round < 2; round++) {
    await choose(a.app, "Item", "host:web");
    await choose(a.app, "To", idB.memberId);
    await press(a.app, "Seal & share");
    assert.equal(await message(a.app), "Shared “web” — the host's password/passphrase were stripped before sealing.");
  }
  const grants = readDoc("sharing-grants");
  assert.equal(grants.length, 1);
  assert.deepEqual([grants[0].itemId, grants[0].recipientId, grants[0].senderPublicKey], ["web", idB.memberId, idA.publicKey]);
  assert.match(await text(a.app), /Grants you've shared\s+host → Bob \(added\)/);

  await press(b.app, "Refresh");
  assert.match(await text(b.app), /web\s*host from Alice · /);
  await press(b.app, "Accept & import");
  assert.equal(await message(b.app), "Imported “web” into your hosts.");
  const file = path.join(b.home, ".config", "pelko", "hosts.json");
  const importedId = `shared:host:${encodeURIComponent(idA.publicKey)}:web`;
  // The devices share one sync code, so B also holds A's own copy of the host
  // through cloud sync; the import sits beside it under its own id.
  const imported = `.[] | select(.id == "${importedId}")`;
  assert.equal(jq(`[${imported}] | length`, file), "1");
  const leaked = ["password", "passphrase", "onConnect", "key_path", "certificate_path", "forwardAgent", "sshConfig"];
  assert.equal(jq(`[${imported} | .. | objects | to_entries[] | select(.key | IN(${leaked.map((k) => `"${k}"`).join(",")}))] | length`, file), "0");
  assert.equal(jq(`${imported} | .jump | [.id, .host, .port, .username, .auth]`, file), JSON.stringify(["bastion", "bastion.example", 2222, "jump", "key"]));
  // A second import of the same share replaces the first.
  await press(b.app, "Accept & import");
  assert.equal(jq(`[${imported}] | length`, file), "1");
});

test("forged grants are refused with their reasons and import nothing; a roster that is no JSON is refused", async () => {
  const { a, b } = devices;
  const [idA, idB] = [await identity(a.app), await identity(b.app)];
  const real = readDoc("sharing-grants")[0];
  const item = JSON.stringify({ id: "evil", label: "evil", host: "evil.example", port: 22, username: "x", auth: "agent" });
  const forged = oracle("share-seal", idB.publicKey, "sharing:host", item);
  const grant = (over) => ({ ...real, createdAt: Date.now(), ...over });
  await writeDoc("sharing-grants", JSON.stringify([
    real,
    grant({ grantId: "forged-sender", itemId: "evil", sealed: forged.share }),
    grant({ grantId: "other-key", recipientPublicKey: idA.publicKey }),
    grant({ grantId: "truncated", sealed: real.sealed.slice(0, 80) }),
  ]));
  const ids = () => hostsOf(b).map((h) => h.id).sort();
  const before = ids();
  await press(b.app, "Refresh");
  const shown = await text(b.app);
  for (const reason of [
    "grant author mismatch — the sealed sender does not match the claimed sender",
    "grant recipient key mismatch",
    "sealed blob too short",
  ]) assert.ok(shown.includes(`Refused: ${reason}`), `${reason} in ${shown}`);
  assert.equal(await b.app.driver.executeScript("return document.querySelectorAll('.sharing-refused button').length;"), 0);
  assert.deepEqual(ids(), before);
  assert.ok(!before.some((id) => id.includes("evil")));

  const roster = readDoc("sharing-members");
  await writeDoc("sharing-members", "{not json");
  await press(a.app, "Refresh");
  assert.ok((await text(a.app)).includes("Couldn't load the shared roster/grants: malformed roster: expected an array"));
  await writeDoc("sharing-members", JSON.stringify(roster));
  await writeDoc("sharing-grants", JSON.stringify([real]));
});

test("a member's key replaced by another device raises the alarm, blocks sharing until re-verified", async () => {
  const { a, b } = devices;
  const idB = await identity(b.app);
  const substitute = oracle("share-keypair").publicKey;
  await writeDoc("sharing-members", JSON.stringify(readDoc("sharing-members").map((m) =>
    m.memberId === idB.memberId ? { ...m, publicKey: substitute } : m)));
  await press(a.app, "Refresh");
  const shown = await text(a.app);
  assert.ok(shown.includes("Roster key change detected"));
  assert.ok(shown.includes("A published public key changed for a member you had already verified."));
  assert.ok(shown.includes("Bob (added) key changed — re-verify"));
  await choose(a.app, "Item", "host:web");
  await choose(a.app, "To", idB.memberId);
  assert.equal(await buttonEnabled(a.app, "Seal & share"), false);
  await press(a.app, "Trust new key");
  assert.equal(await message(a.app), "Re-verify the new fingerprint out-of-band before trusting it.");
  await (await a.app.driver.findElement(By.xpath(`${PANEL}//label[contains(., 'I re-verified the NEW fingerprint')]/input`))).click();
  await press(a.app, "Trust new key");
  assert.equal(await message(a.app), "Re-pinned Bob (added)'s new key after re-verification.");
  assert.ok(!(await text(a.app)).includes("Roster key change detected"));
});

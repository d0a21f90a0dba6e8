// Cloud sync between two real application instances, each with its own
// configuration folder, page storage and keyring, through the test sync
// service: a second device enabled with the first one's code takes its
// documents, the later of two edits wins with the other kept as an encrypted
// backup, and the service only ever holds what the core sealed. Refused
// endpoints, answers and codes leave the local documents as they were.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, Key, until as seen } from "selenium-webdriver";
import { answerDialog, removeHome, startApp, startWindowManager, until } from "./driver.mjs";
import { startKeyring } from "./keyring.mjs";
import { startSyncServer } from "../support/sync_server.mjs";

const oracle = path.join(import.meta.dirname, "sync_share_oracle.mjs");
const runOracle = (...args) => JSON.parse(execFileSync(process.execPath, [oracle, ...args], { encoding: "utf8" }));

let server, wm;
const keyrings = [];
before(async () => {
  server = await startSyncServer();
  wm = await startWindowManager();
});
after(async () => {
  wm?.stop();
  await server?.close();
  for (const k of keyrings) await k.stop();
});

const host = (id, name) => ({ id, label: name, host: `${name}.example`, port: 22, username: "u", auth: "agent" });

async function device(hosts, settings) {
  const home = mkdtempSync(path.join(tmpdir(), "pelko-cloud-"));
  const dir = path.join(home, ".config", "pelko");
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  writeFileSync(path.join(dir, "hosts.json"), JSON.stringify(hosts), { mode: 0o600 });
  const keyring = await startKeyring();
  keyrings.push(keyring);
  const app = await startApp({ home, env: keyring.env, settings });
  const file = (name) => path.join(dir, name);
  return {
    ...app,
    file,
    read: (name) => readFileSync(file(name), "utf8"),
    sorted: (name) => execFileSync("jq", ["-S", ".", file(name)], { encoding: "utf8" }),
    async stop() {
      await app.stop();
      await removeHome(home);
    },
  };
}

const SECTION = "//div[contains(@class,'sync-section')]";
const find = (app, xpath) => app.driver.wait(seen.elementLocated(By.xpath(xpath)), 30000);
const click = async (app, label) => (await find(app, `${SECTION}//button[normalize-space()='${label}']`)).click();
const statusLine = (app) =>
  app.driver.executeScript(
    "const s = document.querySelector('.sync-section .sync-status'); return s ? [s.textContent, s.title] : null;");
const setupError = (app) => app.driver.executeScript("return document.querySelector('.sync-section .sync-error')?.textContent ?? null;");

async function openSettings(app) {
  await (await app.driver.wait(seen.elementLocated(By.css("button[aria-label='Open settings']")), 30000)).click();
  await find(app, SECTION);
}

async function enableWithCode(app, code) {
  await click(app, "I have a code");
  await (await find(app, `${SECTION}//input[@aria-label='Sync code']`)).sendKeys(code);
  await click(app, "Enable sync");
}

async function waitStatus(app, want) {
  let last = null;
  try {
    return await until(async () => {
      last = await statusLine(app);
      return last && (typeof want === "string" ? last[0].startsWith(want) : want(last)) ? last : null;
    }, { timeout: 30000 });
  } catch {
    // The service's last answers tell a run that never came from one that
    // ended without a result.
    const answers = server.requests.slice(-8).map((r) => `${r.method} ${r.doc} ${r.status}`);
    throw new Error(`sync status stayed ${JSON.stringify(last)}; the service's last answers: ${answers.join(", ") || "none"}`);
  }
}

// A run that reached the service, then the status it ended with.
async function syncNow(app, want = "Last synced") {
  const asked = server.requests.length;
  await click(app, "Sync now");
  await until(() => server.requests.length > asked, { timeout: 30000 });
  return waitStatus(app, (s) => s[0] !== "Syncing…" && s[0].startsWith(want));
}

const envelopeOn = async (app, syncId, doc) => {
  const r = await app.invoke("sync_decrypt", { ciphertextB64: server.blob(syncId, doc), docType: doc });
  assert.ok(r.ok, r.error);
  return JSON.parse(r.value);
};

test("a second device enabled with the first one's code converges; the later edit wins and the other is kept", async () => {
  const a = await device([host("h-a", "alpha"), host("h-b", "beta")], { syncBaseUrl: server.url });
  const b = await device([host("h-z", "zeta")], { syncBaseUrl: server.url });
  try {
    await openSettings(a);
    await click(a, "Set up →");
    const code = await (await find(a, `${SECTION}//input[@aria-label='Your sync code']`)).getAttribute("value");
    assert.match(code, /^([A-HJKMNP-TV-Z2-9]{5}-){5}[A-HJKMNP-TV-Z2-9]$/);
    const enable = await find(a, `${SECTION}//button[normalize-space()='Enable sync']`);
    assert.equal(await enable.isEnabled(), false);
    await (await find(a, `${SECTION}//input[@type='checkbox']`)).click();
    await enable.click();
    await waitStatus(a, "Last synced");
    const { syncId } = runOracle("sync-keys", code);

    // What the service holds is sealed by the core: no plaintext, bound to its document.
    const blob = server.blob(syncId, "hosts");
    assert.ok(blob && !blob.includes("alpha") && !Buffer.from(blob, "base64").toString("latin1").includes("alpha"));
    const env = await envelopeOn(a, syncId, "hosts");
    assert.deepEqual(env.payload, JSON.parse(a.read("hosts.json")));
    assert.equal(env.rev, 1);
    const crossed = await a.invoke("sync_decrypt", { ciphertextB64: blob, docType: "snippets" });
    assert.deepEqual(crossed, { ok: false, error: "sync decrypt failed" });
    const settingsEnv = await envelopeOn(a, syncId, "settings");
    assert.ok(!("syncBaseUrl" in settingsEnv.payload) && !("syncEnabled" in settingsEnv.payload));

    await openSettings(b);
    await enableWithCode(b, code);
    await waitStatus(b, "Last synced");
    await until(() => b.sorted("hosts.json") === a.sorted("hosts.json"), { timeout: 30000 });
    // b's own hosts were set aside, encrypted, before they were replaced.
    await (await find(b, "//button[contains(@class,'sync-conflicts-toggle')]")).click();
    const hostBackup = await find(b, "//div[contains(@class,'sync-conflict')][contains(., 'hosts') and contains(., 'your copy')]");
    await (await hostBackup.findElement(By.xpath(".//button[normalize-space()='Preview']"))).click();
    await until(async () => (await hostBackup.getText()).includes("1 host(s)"));

    // Both edit the snippets; b's edit is the later one.
    const snippet = (title) => [{ id: "s1", title, command: `echo ${title}` }];
    assert.ok((await a.invoke("save_snippets", { snippets: snippet("from-a") })).ok);
    await syncNow(a);
    assert.equal((await envelopeOn(a, syncId, "snippets")).payload[0].title, "from-a");
    assert.ok((await b.invoke("save_snippets", { snippets: snippet("from-b") })).ok);
    await syncNow(b);
    await syncNow(a);
    await until(() => a.sorted("snippets.json") === b.sorted("snippets.json"), { timeout: 30000 });
    assert.equal(JSON.parse(a.read("snippets.json"))[0].title, "from-b");
    assert.equal((await envelopeOn(b, syncId, "snippets")).rev, 3);
    const remoteBackup = await find(b, "//div[contains(@class,'sync-conflict')][contains(., 'snippets') and contains(., 'remote copy')]");
    await (await remoteBackup.findElement(By.xpath(".//button[normalize-space()='Preview']"))).click();
    await until(async () => (await remoteBackup.getText()).includes("1 snippet(s)"));
    // The backup stays sealed in b's page storage: a's edit is nowhere in plain text.
    const stored = await b.driver.executeScript("return Object.keys(localStorage).filter((k) => k.endsWith('.conflicts')).map((k) => localStorage.getItem(k)).join('');");
    assert.ok(stored.length > 0 && !stored.includes("from-a"));

    // Forgetting deletes every cloud copy and turns sync off; local documents stay.
    const kept = b.read("hosts.json");
    await click(b, "Forget my synced data…");
    await answerDialog("Forget synced data", ["Return"]);
    const info = await until(() =>
      b.driver.executeScript("return document.querySelector('.sync-section .sync-info')?.textContent ?? null;"));
    assert.equal(info, "All cloud copies deleted and sync disabled. Your local data is untouched.");
    for (const doc of ["hosts", "snippets", "settings", "workspaces"]) assert.equal(server.blob(syncId, doc), undefined);
    assert.deepEqual(await b.invoke("sync_status"), { ok: true, value: { enabled: false } });
    assert.equal(JSON.parse(b.read("settings.json")).syncEnabled, false);
    assert.equal(b.read("hosts.json"), kept);
  } finally {
    await a.stop();
    await b.stop();
  }
});

test("an http endpoint off this machine is refused before anything is sent", async () => {
  const c = await device([host("h-c", "gamma")], { syncBaseUrl: "http://192.168.1.5:8787" });
  try {
    await openSettings(c);
    await enableWithCode(c, "ABCDE-FGHJK-MNPQR-STVWX-YZ234-5");
    const error = await until(() => setupError(c));
    assert.equal(
      error,
      "Insecure sync endpoint (http://192.168.1.5:8787): a custom sync endpoint must use https, except http on loopback (127.0.0.1 / localhost / ::1).",
    );
    const status = await c.invoke("sync_status");
    assert.deepEqual(status, { ok: true, value: { enabled: false } });
  } finally {
    await c.stop();
  }
});

test("a wrong code, a service without ETag, an oversized answer and a dropped write leave local documents alone", async () => {
  const d = await device([host("h-d", "delta")], { syncBaseUrl: server.url });
  try {
    const before = { hosts: d.read("hosts.json") };
    const code = "WRONG-CODEX-22222-33333-44444-5";
    const { syncId } = runOracle("sync-keys", code);
    const foreign = JSON.stringify({ version: "pelko-sync-v1", type: "hosts", rev: 7, updatedAt: 1, deviceId: "x", payload: [] });
    server.docs.set(`${syncId}/hosts`, { body: runOracle("sync-seal", "ANOTHER-CODE", "hosts", foreign), etag: '"foreign"' });

    await openSettings(d);
    await enableWithCode(d, code);
    await waitStatus(d, "Could not decrypt synced data — is the sync code correct?");
    assert.equal(d.read("hosts.json"), before.hosts);

    server.faults = { noEtag: true };
    await syncNow(d, "Sync server did not expose an ETag — refusing to send updates that could clobber remote data.");

    server.faults = { oversize: { bytes: 2_097_153 } };
    const [, why] = await syncNow(d, "Offline — will retry");
    assert.equal(why, "sync response too large");

    // The web view sends a write again once when its kept-alive connection
    // drops; every attempt is cut off here.
    server.faults = { dropMidWrite: 10 };
    const sealedBefore = server.blob(syncId, "snippets");
    assert.ok((await d.invoke("save_snippets", { snippets: [{ id: "n", title: "new", command: "true" }] })).ok);
    const snippetsBefore = d.read("snippets.json");
    await syncNow(d, "Offline — will retry");
    assert.equal(server.blob(syncId, "snippets"), sealedBefore);
    assert.equal(d.read("snippets.json"), snippetsBefore);
    assert.equal(d.read("hosts.json"), before.hosts);

    // Once the service behaves, the same device syncs again.
    server.faults = {};
    server.docs.delete(`${syncId}/hosts`);
    await syncNow(d, "Last synced");
    assert.equal((await envelopeOn(d, syncId, "snippets")).payload[0].title, "new");
  } finally {
    server.faults = {};
    await d.stop();
  }
});

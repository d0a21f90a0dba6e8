// Saved hosts and the vault in the real application, with a Secret Service
// of the test's own: inline secrets leave the hosts document for the
// keyring, an unreadable document is said and never written, quick connect
// reaches the SSH test server over IPv6, a password typed with "Save" ticked
// is kept only once the server took it, and the lock screen's flows decide
// whether a command with a vault reference runs at all.
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, Key, until as seen } from "selenium-webdriver";
import { answerDialog, removeHome, startApp, startSshd, startWindowManager, sh, until } from "./driver.mjs";
import { startKeyring } from "./keyring.mjs";

let sshd, keyring, wm;
before(async () => {
  sshd = await startSshd(["--ipv6"]);
  keyring = await startKeyring();
  wm = await startWindowManager();
});
after(async () => {
  await sshd?.stop?.();
  await keyring?.stop();
  wm?.stop();
});

function homeWithHosts(text) {
  const home = mkdtempSync(path.join(tmpdir(), "pelko-hosts-"));
  const dir = path.join(home, ".config", "pelko");
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  if (text !== undefined) writeFileSync(path.join(dir, "hosts.json"), text, { mode: 0o600 });
  return { home, hostsFile: path.join(dir, "hosts.json"), dir };
}

const find = (app, css, timeout = 30000) => app.driver.wait(seen.elementLocated(By.css(css)), timeout);
const textOf = (app, css) => app.driver.executeScript("return document.querySelector(arguments[0])?.textContent ?? null;", css);
// Replaces a field's text as typed keys, so the page sees every change.
const fill = async (el, ...keys) => {
  const old = (await el.getAttribute("value")) ?? "";
  await el.sendKeys(Key.END, ...Array(old.length).fill(Key.BACK_SPACE), ...keys);
};
const button = (app, scope, label) =>
  app.driver.wait(seen.elementLocated(By.xpath(`${scope}//button[normalize-space()='${label}']`)), 30000);
const run = (app, argv) => app.driver.executeAsyncScript(
  "const done = arguments[arguments.length - 1]; window.pelkoWorkspace.runCommand(arguments[0]).then(done);", argv);

test("inline secrets move to the keyring under the host's id and leave the document", async () => {
  const hosts = [
    { id: "h-pw", label: "pw", host: "db1", port: 22, username: "u", auth: "password", password: "pw-1" },
    { id: "h-both", label: "both", host: "db2", port: 22, username: "u", auth: "key", key_path: "/k", password: "pw-2", passphrase: "pp-2" },
    { id: "h-agent", label: "agent", host: "db3", port: 22, username: "u", auth: "agent" },
  ];
  const { home, hostsFile } = homeWithHosts(JSON.stringify(hosts));
  const app = await startApp({ home, env: keyring.env });
  try {
    const written = await until(() => {
      const doc = readFileSync(hostsFile, "utf8");
      const list = JSON.parse(doc);
      return list.every((h) => !("password" in h) && !("passphrase" in h)) && list;
    }, { timeout: 30000 });
    assert.deepEqual(written.map((h) => h.id), ["h-pw", "h-both", "h-agent"]);
    assert.equal(keyring.lookup("h-pw"), "pw-1");
    assert.equal(keyring.lookup("h-both"), "pw-2");
    assert.equal(keyring.lookup("h-agent"), null);
  } finally {
    await app.stop();
    await removeHome(home);
  }
});

test("a hosts document that is not JSON is said, and neither saved over nor taken into a vault", async () => {
  const { home, hostsFile, dir } = homeWithHosts("[{ not json");
  const app = await startApp({ home, env: keyring.env });
  try {
    const banner = await find(app, "[role=alert]");
    assert.match(await banner.getText(), /^Could not load saved hosts: /);
    // Enabling the vault would move the (empty) list into it and delete the document.
    await (await find(app, '[aria-label="Open settings"]')).click();
    await (await button(app, "//div[@role='dialog']", "Enable →")).click();
    await fill(await find(app, ".lockscreen input[aria-label=Passcode]"), "pelko-pass-1");
    await fill(await find(app, ".lockscreen input[aria-label='Confirm passcode']"), "pelko-pass-1", Key.ENTER);
    await until(async () => /could not be read/.test((await textOf(app, ".lock-error")) ?? ""));
    assert.equal(readFileSync(hostsFile, "utf8"), "[{ not json");
    assert.equal(existsSync(path.join(dir, "vault.bin")), false);
  } finally {
    await app.stop();
    await removeHome(home);
  }
});

test("quick connect opens an SSH pane to user@[::1]:port and refuses bad addresses", async (t) => {
  if (sshd.error) return t.skip(`the SSH test server cannot run here: ${sshd.error}`);
  const agentDir = mkdtempSync(path.join(tmpdir(), "pelko-agent-"));
  const sock = path.join(agentDir, "agent.sock");
  const agent = spawn("ssh-agent", ["-D", "-a", sock], { stdio: "ignore" });
  await until(() => existsSync(sock));
  execFileSync("ssh-add", [sshd.plainKey], { env: { ...process.env, SSH_AUTH_SOCK: sock }, stdio: "ignore" });
  // The agent goes whatever happens, a start that fails too.
  let app;
  try {
    app = await startApp({ env: { ...keyring.env, SSH_AUTH_SOCK: sock } });
    const field = await find(app, "input[aria-label='Quick connect']");
    for (const [address, message] of [
      ["[db1]:22", "Use [IPv6-address]:port for an IPv6 address with a port."],
      ["db1:70000", "Port must be a whole number between 1 and 65535."],
      ["@db1", "Use [user@]host[:port]."],
    ]) {
      await fill(field, address, Key.ENTER);
      await until(async () => (await textOf(app, ".quick-connect-error")) === message);
    }
    assert.equal((await app.driver.findElements(By.css(".tab"))).length, 0);

    await fill(field, `${sshd.user}@[::1]:${sshd.port}`, Key.ENTER);
    const dialog = await find(app, ".hostkey-modal", 60000);
    await dialog.findElement(By.css(".modal-actions button:last-child")).click();
    const paneId = await app.driver.executeScript("return window.pelkoWorkspace.activePaneId();");
    const screen = () => app.driver.executeScript("return window.pelkoWorkspace.paneText(arguments[0]);", paneId);
    await until(async () => ((await screen()) ?? "").includes("$"), { timeout: 60000 });
    const input = await app.driver.findElement(By.css(`.pane[data-pane-id="${paneId}"] .xterm-helper-textarea`));
    await input.sendKeys("echo over-$((6*7))\n");
    await until(async () => /^over-42$/m.test((await screen()) ?? ""), { timeout: 30000 });
  } finally {
    await app?.stop();
    agent.kill();
    await removeHome(agentDir);
  }
});

// The SSH test server's password user logs in with this (tests/support/sshd.h).
const FIXTURE_PASSWORD = "pelko-Test-pw-1";

test("a wrong password typed with Save ticked is not kept; Retry asks again and keeps the right one", async (t) => {
  if (sshd.error) return t.skip(`the SSH test server cannot run here: ${sshd.error}`);
  const { home } = homeWithHosts(JSON.stringify([
    { id: "h-typed", label: "typed", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "password" },
  ]));
  const app = await startApp({ home, env: keyring.env });
  const run = (script, ...args) => app.driver.executeScript(script, ...args);
  const prompt = "[role=dialog][aria-label='Connect to typed']";
  // Types the password into the host's prompt with "Save to system keyring" ticked.
  const answer = async (password) => {
    const dialog = await find(app, prompt, 60000);
    assert.equal(await dialog.findElement(By.css(".prompt-field")).getText(), `Password for ${sshd.user}@127.0.0.1`);
    // Nothing was saved, so nothing saved was refused either.
    assert.equal((await dialog.findElements(By.css(".prompt-note"))).length, 0);
    await dialog.findElement(By.css("input[type=password]")).sendKeys(password);
    const save = await dialog.findElement(By.css("input[type=checkbox]"));
    if (!(await save.isSelected())) await save.click();
    await dialog.findElement(By.xpath(".//button[normalize-space()='Connect']")).click();
    await until(async () => (await app.driver.findElements(By.css(prompt))).length === 0);
  };
  try {
    await until(() => run("return document.querySelectorAll('.host-row').length;"), { timeout: 60000 });
    await run(`document.querySelector('.host-row[data-host-id="h-typed"] .host-row-main').click();`);
    await answer("not-the-password");
    // The new host key is trusted; the server's own password question that
    // follows the refused password is declined, as a user who would rather
    // retry does.
    const failure = await until(
      async () => {
        await run(`document.querySelector('.hostkey-modal .modal-actions button:last-child')?.click();
          document.querySelector('[role=dialog][aria-label="Authentication required"] .modal-actions button[type=button]')?.click();`);
        return run("return document.querySelector('.pane-overlay[data-status=error] .pane-overlay-text')?.textContent ?? null;");
      },
      { timeout: 90000, interval: 250 },
    );
    assert.match(failure, new RegExp(`^auth failed for ${sshd.user}@127\\.0\\.0\\.1: `));
    assert.equal(keyring.lookup("h-typed"), null);

    await (await button(app, "//div[contains(@class,'pane-overlay')]", "Retry")).click();
    await answer(FIXTURE_PASSWORD);
    const paneId = await run("return window.pelkoWorkspace.activePaneId();");
    const screen = () => run("return window.pelkoWorkspace.paneText(arguments[0]);", paneId);
    await until(async () => ((await screen()) ?? "").includes("$"), { timeout: 60000 });
    const input = await app.driver.findElement(By.css(`.pane[data-pane-id="${paneId}"] .xterm-helper-textarea`));
    await input.sendKeys("echo typed-$((6*7))\n");
    await until(async () => /^typed-42$/m.test((await screen()) ?? ""), { timeout: 30000 });
    await until(() => keyring.lookup("h-typed") === FIXTURE_PASSWORD);
  } finally {
    await app.stop();
    await removeHome(home);
  }
});

test("the vault: set a passcode, a vault reference runs only while unlocked, lock, unlock, disable", async () => {
  const { home, dir } = homeWithHosts(JSON.stringify([{ id: "h1", label: "one", host: "db1", port: 22, username: "u", auth: "agent" }]));
  const app = await startApp({ home, env: keyring.env });
  const marker = path.join(home, "started");
  try {
    await (await find(app, '[aria-label="Open settings"]')).click();
    await (await button(app, "//div[@role='dialog']", "Enable →")).click();
    const passcode = await find(app, ".lockscreen[data-mode=set] input[aria-label=Passcode]");
    const confirmation = await find(app, ".lockscreen input[aria-label='Confirm passcode']");
    for (const [p, c, message] of [
      ["1234567", "1234567", "Use at least 8 characters."],
      ["pelko-pass-1", "pelko-pass-2", "Passcodes don't match."],
    ]) {
      await fill(passcode, p);
      await fill(confirmation, c, Key.ENTER);
      await until(async () => (await textOf(app, ".lock-error")) === message);
    }
    assert.equal(existsSync(path.join(dir, "vault.bin")), false);
    await fill(confirmation, "pelko-pass-1", Key.ENTER);
    // "Enable & lock": the new vault is locked at once and opens with the passcode just set.
    const opening = await find(app, ".lockscreen[data-mode=unlock] input[aria-label=Passcode]", 30000);
    await until(async () => (await app.invoke("vault_status")).value?.unlocked === false);
    await fill(opening, "pelko-pass-1", Key.ENTER);
    await until(async () => (await app.driver.findElements(By.css(".lockscreen"))).length === 0, { timeout: 30000 });
    assert.deepEqual((await app.invoke("vault_status")).value, { enabled: true, unlocked: true });
    assert.equal(existsSync(path.join(dir, "hosts.json")), false);

    // A named secret, added in the settings; a 129-character name is refused.
    const name = await find(app, "input[placeholder='NAME (letters, digits, _)']");
    const value = await find(app, "input[placeholder='value (write-only)']");
    await fill(name, "A".repeat(129));
    await fill(value, "v");
    await until(async () => /Name must be letters/.test((await app.driver.findElement(By.css(".settings-secrets")).getText())));
    assert.equal(await (await button(app, "//div[contains(@class,'settings-secrets')]", "Add")).isEnabled(), false);
    await fill(name, "TOKEN");
    await fill(value, "tok secret 'q'", Key.ENTER);
    await until(async () => (await textOf(app, ".settings-secrets"))?.includes("${vault:TOKEN}"));

    const argv = ["sh", "-c", 'touch "$1"; printf %s "$2"', "sh", marker, "${vault:TOKEN}"];
    assert.deepEqual(await run(app, ["printf", "%s", "${vault:TOKEN}"]), { code: 0, stdout: "tok secret 'q'" });

    await (await button(app, "//div[@role='dialog']", "Lock now")).click();
    const unlockField = await find(app, ".lockscreen[data-mode=unlock] input[aria-label=Passcode]");
    assert.equal(await textOf(app, ".lockscreen h2"), "Locked");
    const locked = await run(app, argv);
    assert.ok(locked.error, JSON.stringify(locked));
    assert.equal(existsSync(marker), false);

    await fill(unlockField, "pelko-pass-2", Key.ENTER);
    await until(async () => (await textOf(app, ".lock-error")) === "Incorrect passcode", { timeout: 30000 });
    await fill(unlockField, "pelko-pass-1", Key.ENTER);
    await until(async () => (await app.driver.findElements(By.css(".lockscreen"))).length === 0, { timeout: 30000 });
    assert.deepEqual(await run(app, argv), { code: 0, stdout: "tok secret 'q'" });
    assert.equal(existsSync(marker), true);

    // Disabling says first that the one named secret goes, then asks for the passcode.
    await (await button(app, "//div[@role='dialog']", "Disable")).click();
    await answerDialog("Disable vault", ["Return"]);
    await fill(await find(app, "[role=dialog][aria-label='Vault passcode'] input[type=password]"), "pelko-pass-1", Key.ENTER);
    await until(async () => (await app.invoke("vault_status")).value?.enabled === false, { timeout: 30000 });
    const plain = await until(() => existsSync(path.join(dir, "hosts.json")) && JSON.parse(readFileSync(path.join(dir, "hosts.json"), "utf8")));
    assert.deepEqual(plain.map((h) => h.id), ["h1"]);
    assert.equal(existsSync(path.join(dir, "vault.bin")), false);
  } finally {
    await app.stop();
    await removeHome(home);
  }
});

test("a locked vault at start shows the lock screen; unlocking loads its hosts and moves their secrets out", async () => {
  const { home, dir } = homeWithHosts();
  const hosts = [{ id: "v-pw", label: "vaulted", host: "db9", port: 22, username: "u", auth: "password", password: "pw-9" }];
  const oracle = (...args) => sh("node", [path.join(import.meta.dirname, "vault_oracle.mjs"), ...args]);
  oracle("seal", dir, "pelko-pass-9", JSON.stringify(hosts));
  const app = await startApp({ home, env: keyring.env });
  try {
    const field = await find(app, ".lockscreen[data-mode=unlock] input[aria-label=Passcode]");
    assert.equal(await app.driver.executeScript("return document.querySelector('.app').dataset.phase"), "locked");
    await fill(field, "pelko-pass-9", Key.ENTER);
    await until(async () => (await app.driver.findElements(By.css(".lockscreen"))).length === 0, { timeout: 30000 });
    const opened = await until(() => {
      const inside = JSON.parse(JSON.parse(oracle("open", dir, "pelko-pass-9")).hosts);
      return inside.every((h) => !("password" in h)) && inside;
    }, { timeout: 30000 });
    assert.deepEqual(opened.map((h) => h.id), ["v-pw"]);
    assert.equal(keyring.lookup("v-pw"), "pw-9");
    assert.equal(existsSync(path.join(dir, "hosts.json")), false);
    assert.equal(await app.driver.executeScript("return document.querySelector('.app').dataset.phase"), "ready");
  } finally {
    await app.stop();
    await removeHome(home);
  }
});

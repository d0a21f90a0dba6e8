// The command scheduler in the real application with real sh, locally and
// on the SSH test server: a vault reference reaches the command only through
// its environment and is masked in the record, the confirmation shows the
// exact argument vector that runs, a host without a saved password never prompts, a
// time-out over SSH says the remote process may keep running, and a locked
// vault skips SSH jobs into one merged record.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, Key, until as seen } from "selenium-webdriver";
import { answerDialog, dismissWelcome, removeHome, sh, startApp, startSshd, startWindowManager, until } from "./driver.mjs";
import { startKeyring } from "./keyring.mjs";

const PASSCODE = "pelko-sched-1";
const TOKEN = "tok-4f1c9e-value";
let app, sshd, wm, keyring, home;

before(async () => {
  wm = await startWindowManager();
  sshd = await startSshd();
  keyring = await startKeyring();
  home = mkdtempSync(path.join(tmpdir(), "pelko-e2e-scheduler-"));
  const dir = path.join(home, ".config", "pelko");
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const hosts = sshd.error
    ? []
    : [
        { id: "fx", label: "fixture", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "key", key_path: sshd.plainKey },
        { id: "fxpw", label: "nopass", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "password" },
      ];
  sh("node", [path.join(import.meta.dirname, "vault_oracle.mjs"), "seal", dir, PASSCODE, JSON.stringify(hosts)]);
  app = await startApp({ home, env: keyring.env });
});
after(async () => {
  await app?.stop();
  await keyring?.stop();
  await sshd?.stop?.();
  wm?.stop();
  if (home) await removeHome(home);
});

const js = (script, ...args) => app.driver.executeScript(script, ...args);
const find = (css, timeout = 30000) => app.driver.wait(seen.elementLocated(By.css(css)), timeout);
const clickText = async (text, within = "") =>
  (await app.driver.wait(seen.elementLocated(By.xpath(`${within}//button[normalize-space()=${JSON.stringify(text)}]`)), 30000)).click();
const text = (css) => js("return document.querySelector(arguments[0])?.textContent ?? null;", css);
const fill = (css, value) => js(`
  const el = document.querySelector(arguments[0]);
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value").set.call(el, arguments[1]);
  el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));`, css, value);
const history = async () => JSON.parse((await js("return localStorage.getItem('pelko.scheduler.history.v1')")) ?? "[]");
const storedJobs = () => js("return localStorage.getItem('pelko.scheduler.jobs.v1')");
const windowShown = (title) => {
  try { return sh("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`]).trim() !== ""; } catch { return false; }
};
const lastRecord = (name, pred) => async () => (await history()).find((r) => r.jobName === name && pred(r));

async function unlock() {
  const field = await find(".lockscreen[data-mode=unlock] input[aria-label=Passcode]", 60000);
  await field.sendKeys(PASSCODE, Key.ENTER);
  await until(async () => (await app.driver.findElements(By.css(".lockscreen"))).length === 0, { timeout: 30000 });
  await dismissWelcome(app.driver);
}

async function newJob({ name, target = "local", cwd = "", command, seconds = 5, timeout = null }) {
  await clickText("New job");
  await fill(".scheduler-name", name);
  await fill(".scheduler-target", target);
  await fill(".scheduler-cwd", cwd);
  await fill(".scheduler-command", command);
  await fill(".scheduler-unit", "sec");
  await fill(".scheduler-interval", String(seconds));
  if (timeout !== null) {
    await (await find(".scheduler-timeout-on")).click();
    await fill(".scheduler-timeout", String(timeout));
  }
}

test("scheduled jobs locally and over SSH", { timeout: 150000 }, async () => {
  await unlock();
  assert.deepEqual(await app.invoke("vault_set_secret", { name: "TOKEN", value: TOKEN }), { ok: true, value: null });
  await js("window.pelkoWorkspace.openTool('scheduler')");
  await find(".scheduler-panel");
  assert.equal(await text(".scheduler-list .muted"), "No jobs yet.");

  // Refusals: nothing is asked, nothing stored.
  await newJob({ name: "token", command: "echo ${vault:TOKEN}; tr '\\0' ' ' < /proc/$$/cmdline", seconds: 4 });
  assert.equal(await text(".scheduler-hint"), "Minimum interval is 5 seconds.");
  await clickText("Save job");
  await until(async () => (await text(".scheduler-error")) === "Interval must be at least 5 seconds.");
  await (await find("input[type=radio][name=scheduler-kind]:not(:checked)")).click();
  await fill(".scheduler-cron", "60 * * * *");
  await clickText("Save job");
  await until(async () => (await text(".scheduler-error")) === 'minute value out of range: "60".');
  assert.equal(windowShown("Confirm scheduled command"), false);

  // Cancelling the confirmation keeps the stored list as it was.
  await (await find("input[type=radio][name=scheduler-kind]:not(:checked)")).click();
  await fill(".scheduler-interval", "5");
  const stored = await storedJobs();
  await clickText("Save job");
  await answerDialog("Confirm scheduled command", ["Escape"]);
  await until(() => !windowShown("Confirm scheduled command"));
  assert.equal(await storedJobs(), stored);
  assert.ok(await text(".scheduler-editor"));

  await clickText("Save job");
  await answerDialog("Confirm scheduled command", ["Return"]);
  const ok = await until(lastRecord("token", (r) => r.outcome === "ok"), { timeout: 30000 });
  // The command's own argument vector names the variable, never the value.
  assert.deepEqual([ok.output, ok.exitCode, ok.truncated], ['••••••••\nsh -c echo "$PELKO_VAULT_TOKEN"; tr \'\\0\' \' \' < /proc/$$/cmdline ', 0, false]);
  assert.ok(!JSON.stringify(await history()).includes(TOKEN) && !(await storedJobs()).includes(TOKEN));

  if (sshd.error) return;
  // Over SSH: a password host without a saved password, and a time-out.
  await newJob({ name: "nopass", target: "ssh:fxpw", cwd: "/tmp", command: "true" });
  await clickText("Save job");
  await answerDialog("Confirm scheduled command", ["Return"]);
  await newJob({ name: "slow", target: "ssh:fx", cwd: "/tmp", command: "sleep 30", timeout: 5 });
  await clickText("Save job");
  await answerDialog("Confirm scheduled command", ["Return"]);
  const pw = await until(lastRecord("nopass", (r) => r.outcome !== "skipped"), { timeout: 30000 });
  assert.deepEqual([pw.outcome, pw.reason], ["error", "Scheduled SSH requires a saved password; interactive prompts are disabled."]);
  const slow = await until(lastRecord("slow", (r) => r.outcome !== "skipped"), { timeout: 40000 });
  assert.deepEqual([slow.outcome, slow.reason], ["timeout", "Exceeded 5s (over SSH the remote process may keep running)."]);
  // The selected job shows its history.
  await until(async () => (await text(".scheduler-selected h3")) === "slow");
  await until(async () => (await js("return [...document.querySelectorAll('.scheduler-record summary')].some((s) => / timeout · \\d+ms$/.test(s.textContent))")));
  // Delete goes at once; the job's history stays.
  await clickText("Delete", "//div[contains(@class,'scheduler-selected')]");
  await until(async () => (await text(".scheduler-detail")) === "Select a job to see its run history, or create one.");
  assert.deepEqual(JSON.parse(await storedJobs()).map((j) => j.name), ["token", "nopass"]);
  assert.ok((await history()).some((r) => r.jobName === "slow"));

  // A locked vault: each SSH job skips every time, merged into one record.
  await js("document.querySelector('.scheduler-panel [aria-label=Close]').click()");
  await (await find('[aria-label="Open settings"]')).click();
  await clickText("Lock now");
  await find(".lockscreen[data-mode=unlock]");
  const locked = "Vault is locked — SSH credentials are unavailable.";
  const merged = await until(lastRecord("nopass", (r) => r.reason === locked && r.count >= 2), { timeout: 30000 });
  assert.equal((await history()).filter((r) => r.jobName === "nopass" && r.reason === locked).length, 1);
  assert.ok(merged.count >= 2);
  const tokenSkip = await until(lastRecord("token", (r) => r.outcome === "skipped" && r.reason === "Vault is locked — the command references a locked secret."));
  assert.equal(tokenSkip.durationMs, 0);

  // A stored list that cannot be read is copied aside before anything is saved, and the panel says so.
  await js("localStorage.setItem('pelko.scheduler.jobs.v1', '{not json'); window.__old = true; location.reload()");
  await until(() => js("return !window.__old && !!document.querySelector('#root > *')"), { timeout: 60000 });
  await unlock();
  await js("window.pelkoWorkspace.openTool('scheduler')");
  const banner = await until(() => text(".scheduler-banner"));
  const kept = await js("return Object.keys(localStorage).filter((k) => k.startsWith('pelko.scheduler.jobs.v1.unreadable.'))");
  assert.equal(kept.length, 1);
  assert.equal(banner, `The stored scheduled jobs could not be read in full; the stored text was copied to "${kept[0]}" before anything new is saved.`);
  assert.equal(await js("return localStorage.getItem(arguments[0])", kept[0]), "{not json");
});

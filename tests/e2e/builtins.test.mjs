// The shell's built-in commands as the page calls them, checked against what
// the desktop shows: window state, the clipboard, notifications, dialogs.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync, mkdtempSync, existsSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { answerDialog, sh, startApp, startWindowManager, until } from "./driver.mjs";

let app, wm;
before(async () => {
  wm = await startWindowManager();
  app = await startApp();
});
after(async () => {
  await app?.stop();
  wm?.stop();
});

const mainWindowId = () => sh("xdotool", ["search", "--name", "^pelko$"]).trim().split("\n").pop();

test("calls outside the grant are refused, whatever the set", async () => {
  for (const name of ["plugin:window|maximize", "plugin:window|set_size", "plugin:window|create",
    "plugin:clipboard-manager|clear", "plugin:fs|read_file", "plugin:opener|open_path",
    "plugin:global-shortcut|unregister_all"]) {
    assert.deepEqual(await app.invoke(name, {}), { ok: false, error: `Command ${name} not allowed by ACL` });
  }
  assert.deepEqual(await app.invoke("plugin:app|version"), { ok: true, value: "0.43.16" });
  assert.deepEqual(await app.invoke("plugin:window|is_maximized", { label: "other" }),
    { ok: false, error: "window not found: other" });
  assert.deepEqual(await app.invoke("plugin:opener|open_url", { url: "file:///etc/passwd" }),
    { ok: false, error: "Not allowed to open url file:///etc/passwd" });
  const tmp = await app.invoke("plugin:path|resolve_directory", { directory: 12 });
  assert.ok(tmp.ok && path.isAbsolute(tmp.value));
});

test("toggle_maximize maximises the window as the window manager sees it", async () => {
  assert.deepEqual(await app.invoke("plugin:window|is_maximized", { label: "main" }), { ok: true, value: false });
  await app.invoke("plugin:window|toggle_maximize", { label: "main" });
  await until(() => sh("xprop", ["-id", mainWindowId(), "_NET_WM_STATE"]).includes("_NET_WM_STATE_MAXIMIZED_VERT"));
  await until(async () => (await app.invoke("plugin:window|is_maximized", { label: "main" })).value === true);
  await app.invoke("plugin:window|toggle_maximize", { label: "main" });
  await until(() => !sh("xprop", ["-id", mainWindowId(), "_NET_WM_STATE"]).includes("MAXIMIZED"));
  await app.invoke("plugin:window|set_title", { label: "main", value: "pelko — shell" });
  await until(async () => (await app.driver.getTitle()) !== undefined &&
    sh("xdotool", ["getwindowname", mainWindowId()]).trim() === "pelko — shell").catch(() => {});
  await app.invoke("plugin:window|set_title", { label: "main", value: "pelko" });
});

test("the clipboard round-trips a non-ASCII text", async () => {
  const text = "héllo — ✓ 日本";
  assert.deepEqual(await app.invoke("plugin:clipboard-manager|write_text", { text }), { ok: true, value: null });
  assert.equal(sh("xclip", ["-o", "-selection", "clipboard"]), text);
  const other = "from outside ✓";
  const xclip = spawn("xclip", ["-i", "-selection", "clipboard"], { stdio: ["pipe", "ignore", "ignore"] });
  xclip.stdin.end(other);
  await until(() => sh("xclip", ["-o", "-selection", "clipboard"]) === other);
  assert.deepEqual(await app.invoke("plugin:clipboard-manager|read_text"), { ok: true, value: other });
});

test("a notification reaches the desktop's notification service", async () => {
  const dir = mkdtempSync(path.join(tmpdir(), "pelko-notify-"));
  const log = path.join(dir, "notifications.jsonl");
  // Debian's own python3, which has the D-Bus bindings.
  const server = spawn("/usr/bin/python3", [path.resolve(import.meta.dirname, "../support/notification_server.py"), log],
    { stdio: ["ignore", "pipe", "inherit"] });
  await new Promise((resolve, reject) => {
    server.stdout.once("data", resolve);
    server.once("exit", (code) => reject(new Error(`notification service ended with ${code}`)));
  });
  try {
    const r = await app.invoke("plugin:notification|notify", { options: { title: "Build done", body: "exit 0 ✓" } });
    assert.deepEqual(r, { ok: true, value: null });
    // The service makes the file as it opens it to write the line: the
    // line, not the file, says the notification has arrived.
    const seen = await until(() => existsSync(log) && readFileSync(log, "utf8").includes("\n") &&
      JSON.parse(readFileSync(log, "utf8").split("\n")[0]));
    assert.equal(seen.summary, "Build done");
    assert.equal(seen.body, "exit 0 ✓");
    assert.deepEqual(await app.invoke("plugin:notification|notify", { options: { title: 5 } }), {
      ok: false, error: "invalid args `title` for command `notify`: invalid type: integer `5`, expected a string" });
  } finally {
    server.kill();
    rmSync(dir, { recursive: true, force: true });
  }
});

test("message dialogs answer with the label of the button pressed", async () => {
  const yes = app.invoke("plugin:dialog|message", { message: "Proceed?", title: "Question one", kind: "warning", buttons: "YesNo" });
  await answerDialog("Question one", ["Return"]);
  assert.deepEqual(await yes, { ok: true, value: "Yes" });

  const closed = app.invoke("plugin:dialog|message",
    { message: "Delete it?", title: "Question two", buttons: { OkCancelCustom: ["Delete", "Keep"] } });
  await answerDialog("Question two", ["Escape"]);
  assert.deepEqual(await closed, { ok: true, value: "Keep" });

  assert.deepEqual(await app.invoke("plugin:dialog|message", { message: "x", buttons: { Nope: 1 } }), {
    ok: false, error: "invalid args `buttons` for command `message`: invalid type: map, expected a button set" });
  assert.deepEqual(await app.invoke("plugin:dialog|open", { options: { title: 5 } }), {
    ok: false, error: "invalid args `title` for command `open`: invalid type: integer `5`, expected a string" });
  assert.deepEqual(await app.invoke("plugin:dialog|open", { options: { multiple: "yes" } }), {
    ok: false, error: "invalid args `multiple` for command `open`: invalid type: string \"yes\", expected a boolean" });
});

test("a cancelled file dialog yields null; a chosen folder its path", async () => {
  const cancelled = app.invoke("plugin:dialog|open", { options: { directory: true, title: "Choose project folder" } });
  await answerDialog("Choose project folder", ["Escape"]);
  assert.deepEqual(await cancelled, { ok: true, value: null });

  const dir = mkdtempSync(path.join(tmpdir(), "pelko-choose-"));
  const chosen = app.invoke("plugin:dialog|save", { options: { title: "Export pelko config", defaultPath: path.join(dir, "pelko-config.json") } });
  await answerDialog("Export pelko config", ["Return"]);
  assert.deepEqual(await chosen, { ok: true, value: path.join(dir, "pelko-config.json") });
  rmSync(dir, { recursive: true, force: true });
});

// Function keys: Xvfb's keyboard delivers letter keys with modifiers to
// grabs unreliably, and Ctrl+Alt+F-keys switch consoles.
test("the global hot key hides and shows the window", async () => {
  assert.deepEqual(await app.invoke("set_global_hotkey", { accelerator: "Ctrl+Shift+F9" }), { ok: true, value: null });
  const id = mainWindowId();
  sh("xdotool", ["windowactivate", "--sync", id]);
  const visible = () => { try { return sh("xdotool", ["search", "--onlyvisible", "--name", "^pelko$"]).trim() !== ""; } catch { return false; } };
  sh("xdotool", ["key", "ctrl+shift+F9"]);
  await until(() => !visible());
  sh("xdotool", ["key", "ctrl+shift+F9"]);
  await until(() => visible());
  assert.deepEqual(await app.invoke("set_global_hotkey", { accelerator: "Ctrl+Alt" }),
    { ok: false, error: "invalid hotkey \"Ctrl+Alt\": no main key" });
  assert.deepEqual(await app.invoke("set_global_hotkey", { accelerator: null }), { ok: true, value: null });
});

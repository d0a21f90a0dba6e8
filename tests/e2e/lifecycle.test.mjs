// Closing the window from the desktop goes through the save handshake and
// ends the process with code 0, even when the page never answers.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { test } from "node:test";
import { binary, removeHome, sh, startWindowManager, until } from "./driver.mjs";

test("a close from the window manager exits with code 0", async () => {
  const wm = await startWindowManager();
  const home = mkdtempSync(path.join(tmpdir(), "pelko-close-"));
  const proc = spawn(binary, [], { env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, ".config"),
    XDG_DATA_HOME: path.join(home, ".local/share"), XDG_CACHE_HOME: path.join(home, ".cache") }, stdio: "ignore" });
  const exited = new Promise((resolve) => proc.on("exit", (code, signal) => resolve({ code, signal })));
  try {
    await until(() => { try { return sh("xdotool", ["search", "--onlyvisible", "--name", "^pelko$"]).trim(); } catch { return ""; } },
      { timeout: 60000 });
    sh("wmctrl", ["-c", "pelko"]);
    assert.deepEqual(await exited, { code: 0, signal: null });
  } finally {
    proc.kill();
    wm.stop();
    // The web process may still be writing its caches as the program ends.
    await removeHome(home);
  }
});

// The page's file access helper and command-run handle against the real
// core: the page's own modules are loaded in the window and driven there.
import assert from "node:assert/strict";
import { readFileSync, utimesSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { startApp } from "./driver.mjs";

let app;
before(async () => { app = await startApp(); });
after(async () => { await app?.stop(); });

// Runs `body` (the text of an async function taking the loaded modules) in
// the page; resolves {ok, value} or {ok: false, error}.
function inPage(body, ...args) {
  return app.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const args = Array.from(arguments).slice(0, -1);
     Promise.all([import("/assets/files.js"), import("/assets/exec.js")])
       .then(([files, exec]) => (${body})({ files, exec }, ...args))
       .then((value) => done({ ok: true, value }),
             (e) => done({ ok: false, error: String(e && e.name ? e.name + ": " + e.message : e) }));`,
    ...args,
  );
}

test("local files: read with size and time, guarded write, refusal of a changed file", async () => {
  const file = path.join(app.home, "notes.txt");
  writeFileSync(file, "first");
  const past = new Date(Date.now() - 60_000);
  utimesSync(file, past, past);

  const read = await inPage(
    `async ({ files }, p) => {
       const f = files.createFiles(() => null);
       return f.read({ kind: "local" }, p, 1 << 20);
     }`,
    file,
  );
  assert.equal(read.ok, true, read.error);
  assert.equal(read.value.contents, "first");
  assert.equal(read.value.size, 5);
  assert.equal(read.value.truncated, false);
  assert.ok(Math.abs(read.value.mtimeMs - past.getTime()) < 1000);

  const write = await inPage(
    `async ({ files }, p, since, size) => {
       const f = files.createFiles(() => null);
       await f.write({ kind: "local" }, p, "second", { ifUnmodifiedSinceMs: since, expectedSize: size });
     }`,
    file, read.value.mtimeMs, read.value.size,
  );
  assert.equal(write.ok, true, write.error);
  assert.equal(readFileSync(file, "utf8"), "second");

  // The file changed after it was read: nothing is written.
  const stale = await inPage(
    `async ({ files }, p, since) => {
       const f = files.createFiles(() => null);
       await f.write({ kind: "local" }, p, "third", { ifUnmodifiedSinceMs: since });
     }`,
    file, past.getTime(),
  );
  assert.deepEqual(stale, { ok: false, error: "OverwriteConflictError: File changed on disk since it was opened." });
  assert.equal(readFileSync(file, "utf8"), "second");
});

test("a remote path must be absolute", async () => {
  const r = await inPage(
    `async ({ files }) => {
       const f = files.createFiles(() => ({ host: "127.0.0.1", port: 1, username: "u", auth: "agent" }));
       await f.write({ kind: "ssh", hostId: "h" }, "notes.txt", "x");
     }`,
  );
  assert.deepEqual(r, { ok: false, error: "Error: Remote path must be absolute." });
});

test("local command run: output, exit, and an empty argument vector", async (t) => {
  const probe = await app.invoke("exec_run", { location: { kind: "local" }, argv: [], cwd: "/" });
  if (!probe.ok && / is not available in this build$/.test(String(probe.error))) {
    t.skip(`command runs are not in this build yet (${probe.error})`);
    return;
  }
  const run = await inPage(
    `async ({ exec }) => exec.runCommandText({ kind: "local" }, ["sh", "-c", "printf 'h\\\\303\\\\251llo'; echo err >&2; exit 3"], { cwd: "/" })`,
  );
  assert.equal(run.ok, true, run.error);
  assert.deepEqual(run.value, { stdout: "héllo", stderr: "err\n", result: { code: 3, signal: null } });
  const empty = await inPage(`async ({ exec }) => exec.runCommandText({ kind: "local" }, [], { cwd: "/" })`);
  assert.equal(empty.ok, false);
  assert.equal(empty.error, probe.error);
});

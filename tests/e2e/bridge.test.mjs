// The page's file access helper and command-run handle against the real
// core: the page's own modules are loaded in the window and driven there.
import assert from "node:assert/strict";
import { copyFileSync, mkdtempSync, readFileSync, rmSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { binary, startApp } from "./driver.mjs";

let app;
before(async () => { app = await startApp(); });
after(async () => { await app?.stop(); });

// Runs `body` (the text of an async function taking the loaded modules) in
// the page; resolves {ok, value} or {ok: false, error}.
function inPage(body, ...args) {
  return inPageOf(app, body, ...args);
}
function inPageOf(app, body, ...args) {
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

// Output large enough to travel apart from the deliveries, in pieces: text
// of one and more bytes a character, a byte that starts no character, NUL,
// a byte order mark where the stream starts; then small output, then more
// large output and the exit. Resolves what the page saw.
const LARGE = (() => {
  const line = "row,naïve,€uro,\u{1F600},\0,plain text that fills the line\n";
  const body = Buffer.from(line.repeat(40000));
  return Buffer.concat([Buffer.from("\uFEFF"), body, Buffer.from([0xff, 0x41]), body]);
})();
async function runLarge(app, file) {
  return inPageOf(app, `async ({ exec }, file) => {
    const pieces = [];
    const stop = window.__PELKO_INTERNALS__.listen("exec-output", (e) => { if (e.payload.bulk) pieces.push(e.payload.bulk); });
    try {
      const run = exec.runCommandText({ kind: "local" }, ["sh", "-c", 'cat "$1"; printf MID; cat "$1"; exit 5', "sh", file], { cwd: "/" });
      const r = await run;
      // Each piece is taken once, by the run.
      const again = pieces.map((t) => { try { window.__PELKO_OUTPUT__.take(t); return "taken twice"; } catch (e) { return e.message; } });
      return { stdout: r.stdout, code: r.result.code, pieces: pieces.length, again: [...new Set(again)],
        unknown: (() => { try { window.__PELKO_OUTPUT__?.take("0".repeat(32)); return "no error"; } catch (e) { return e.message; } })(),
        holder: typeof window.__PELKO_OUTPUT__ };
    } finally { stop(); }
  }`, file);
}

test("a run's large text output arrives whole and in order, in pieces taken once, around small output and its end", async () => {
  const dir = mkdtempSync(path.join(tmpdir(), "pelko-e2e-pieces-"));
  try {
    const file = path.join(dir, "large");
    writeFileSync(file, LARGE);
    const r = await runLarge(app, file);
    assert.equal(r.ok, true, r.error);
    const half = new TextDecoder().decode(LARGE);
    const expected = half + "MID" + new TextDecoder("utf-8", { ignoreBOM: true }).decode(LARGE);
    assert.equal(r.value.code, 5);
    assert.equal(r.value.stdout.length, expected.length);
    assert.ok(r.value.stdout === expected, "the text differs from the file's");
    assert.equal(r.value.holder, "object");
    assert.ok(r.value.pieces > 0, "no output went by reference");
    assert.deepEqual(r.value.again, ["Unknown output piece."]);
    assert.equal(r.value.unknown, "Unknown output piece.");
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("a program without its web process part delivers the same output inline", async () => {
  const dir = mkdtempSync(path.join(tmpdir(), "pelko-e2e-alone-"));
  let alone;
  try {
    // The part is looked for beside the executable: a copy stands alone.
    const program = path.join(dir, "pelko");
    copyFileSync(binary, program);
    const file = path.join(dir, "large");
    writeFileSync(file, LARGE);
    alone = await startApp({ program });
    const r = await runLarge(alone, file);
    assert.equal(r.ok, true, r.error);
    const expected = new TextDecoder().decode(LARGE) + "MID" + new TextDecoder("utf-8", { ignoreBOM: true }).decode(LARGE);
    assert.equal(r.value.code, 5);
    assert.ok(r.value.stdout === expected, "the text differs from the file's");
    assert.equal(r.value.holder, "undefined");
    assert.equal(r.value.pieces, 0);
  } finally {
    await alone?.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

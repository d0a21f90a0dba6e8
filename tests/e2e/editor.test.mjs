// The file editor in the real application with real files and the SSH test
// server, typed into with real keys: a CR LF file keeps CR LF and changes
// only the edited line; a file touched later or put back older is never
// overwritten without the prompt; files with a NUL byte, mixed endings,
// invalid UTF-8 or no usable time open read only and typing changes nothing;
// a remote file changed over ssh gives the remote conflict; quick open's
// index stops at 8,000 files and never enters node_modules; go to line;
// "Format document" with real gofmt and clang-format, and over SSH with the
// host's gofmt; a real git merge conflict resolved with "All ours"; the
// change gutter and blame; the diff against the file as it is on disk.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync, chmodSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { Key } from "selenium-webdriver";
import { removeHome, sh, startApp, startSshd, until } from "./driver.mjs";

let app, sshd, home, root, big, remote;
const LINES = Array.from({ length: 20 }, (_, i) => `${String(i + 1).padStart(2, "0")}3456789`);
const GO_SOURCE = "package main\nimport \"fmt\"\nfunc main(){\nfmt.Println( \"hi\" )\n}\n";
const C_SOURCE = "int  main( void ){return 0;}\n";
const TS_SOURCE = "const  a = {b:1,c:'x'}\nexport default a\n";
const PRETTIER = path.resolve(import.meta.dirname ?? path.dirname(new URL(import.meta.url).pathname), "node_modules", ".bin", "prettier");
const BLAME_LINES = Array.from({ length: 10 }, (_, i) => `blame line ${i + 1}`);

before(async () => {
  sshd = await startSshd();
  home = mkdtempSync(path.join(tmpdir(), "pelko-e2e-editor-"));
  root = path.join(home, "w", "ed");
  mkdirSync(path.join(root, "node_modules", "pkg"), { recursive: true });
  writeFileSync(path.join(root, "node_modules", "pkg", "zzqq.js"), "x\n");
  const files = {
    "crlf.txt": "line one\r\nline two\r\nline three\r\nline four\r\n",
    "guard.txt": "guard\n",
    "nul.txt": "a\0b\n",
    "mixed.txt": "a\r\nb\n",
    "epoch.txt": "zero\n",
    "latin1.txt": Buffer.from([0x63, 0x61, 0x66, 0xe9, 0x0a]),
    "lines.txt": LINES.join("\n") + "\n",
    "gone.txt": "soon gone\n",
  };
  for (const [name, body] of Object.entries(files)) writeFileSync(path.join(root, name), body);
  sh("touch", ["-d", "@0", path.join(root, "epoch.txt")]);
  // Formatter inputs, and a Git history: a committed file to change and blame,
  // and a merge of two branches left in conflict (with the base side).
  writeFileSync(path.join(root, "main.go"), GO_SOURCE);
  writeFileSync(path.join(root, "tool.c"), C_SOURCE);
  writeFileSync(path.join(root, "app.ts"), TS_SOURCE);
  // The project's own prettier, which comes before any on the search path.
  mkdirSync(path.join(root, "node_modules", ".bin"), { recursive: true });
  symlinkSync(PRETTIER, path.join(root, "node_modules", ".bin", "prettier"));
  writeFileSync(path.join(root, "blame.txt"), BLAME_LINES.join("\n") + "\n");
  writeFileSync(path.join(root, "conflict.txt"), "top\nshared\nbottom\n");
  const git = (...args) => sh("git", ["-C", root, "-c", "user.name=Tester", "-c", "user.email=t@example.test", ...args]);
  git("init", "-q", "-b", "main");
  git("add", "blame.txt", "conflict.txt");
  git("commit", "-qm", "base");
  git("checkout", "-qb", "feature");
  writeFileSync(path.join(root, "conflict.txt"), "top\ntheirs side\nbottom\n");
  git("commit", "-qam", "theirs");
  git("checkout", "-q", "main");
  writeFileSync(path.join(root, "conflict.txt"), "top\nours side\nbottom\n");
  git("commit", "-qam", "ours");
  assert.throws(() => git("-c", "merge.conflictStyle=diff3", "merge", "-q", "feature"));
  big = path.join(home, "w", "big");
  for (let d = 0; d < 100; d++) {
    mkdirSync(path.join(big, `d${d}`), { recursive: true });
    for (let f = 0; f < 100; f++) writeFileSync(path.join(big, `d${d}`, `f${f}.txt`), "");
  }
  const config = path.join(home, ".config", "pelko");
  mkdirSync(config, { recursive: true });
  const projects = [
    { id: "ed", name: "Ed", location: { kind: "local" }, root, trust: "trusted" },
    { id: "big", name: "Big", location: { kind: "local" }, root: big, trust: "trusted" },
  ];
  if (!sshd.error) {
    remote = mkdtempSync(path.join(tmpdir(), "pelko-e2e-editor-remote-"));
    chmodSync(remote, 0o755);
    writeFileSync(path.join(remote, "remote.txt"), "remote text\n");
    writeFileSync(path.join(remote, "main.go"), GO_SOURCE);
    sh("chown", ["-R", `${sshd.user}:`, remote]);
    projects.push({ id: "rem", name: "Rem", location: { kind: "ssh", hostId: "fx" }, root: remote, trust: "trusted" });
    writeFileSync(path.join(config, "hosts.json"), JSON.stringify([
      { id: "fx", label: "fixture", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "key", key_path: sshd.plainKey },
    ]));
    mkdirSync(path.join(home, ".ssh"), { mode: 0o700 });
    writeFileSync(path.join(home, ".ssh", "known_hosts"), sh("ssh-keyscan", ["-p", String(sshd.port), "127.0.0.1"], { stdio: ["ignore", "pipe", "ignore"] }), { mode: 0o600 });
  }
  writeFileSync(path.join(config, "projects.json"), JSON.stringify(projects));
  app = await startApp({ home });
});

after(async () => {
  await app?.stop();
  await sshd?.stop?.();
  if (remote) rmSync(remote, { recursive: true, force: true });
  if (home) await removeHome(home);
});

const js = (script, ...args) => app.driver.executeScript(script, ...args);
const text = (css) => js("return document.querySelector(arguments[0])?.textContent ?? null;", css);
const click = (css) => js("const el = document.querySelector(arguments[0]); if (!el || el.disabled) return false; el.click(); return true;", css);
const clickButton = (label, within) => js(`
  const b = [...document.querySelectorAll(arguments[1] + " button")].find((x) => x.textContent.trim() === arguments[0] && !x.disabled);
  if (!b) return false; b.click(); return true;`, label, within);
const hash = (file) => createHash("sha256").update(readFileSync(file)).digest("hex");
const stateText = () => text(".editor-status > span:first-child");
const keys = (...k) => app.driver.actions().sendKeys(...k).perform();
const chord = (key, letter) => app.driver.actions().keyDown(key).sendKeys(letter).keyUp(key).perform();
const remoteCase = (t) => (sshd.error ? (t.skip(`the SSH test server cannot run here: ${sshd.error}`), true) : false);

async function activate(id, name) {
  if (await js("return !!document.querySelector('.editor-panel')")) await until(() => click('.editor-panel button[aria-label="Close editor"]'));
  await until(() => js("return !document.querySelector('.editor-panel')"));
  await until(() => click('button[aria-label="Open projects"]:not(:disabled)'), { timeout: 60000 });
  await until(() => click(`.project-row[data-project-id="${id}"] button[aria-label="Open ${name}"]:not(:disabled)`), { timeout: 60000 });
  await until(() => js("return !document.querySelector('.projects-panel')"));
}
async function openEditor() {
  if (!(await js("return !!document.querySelector('.editor-panel')"))) await js("window.pelkoWorkspace.openTool('editor');");
  await until(() => js("return !!document.querySelector('.editor-panel .file-tree, .editor-panel .editor-hint')"), { timeout: 60000 });
}
// Opens a file of the project root from the tree; resolves once it is shown and focused.
async function openFile(name) {
  await openEditor();
  await until(() => js("const f = [...document.querySelectorAll('.tree-file')].find((x) => x.textContent === arguments[0]); if (!f) return false; f.click(); return true;", name), { timeout: 30000 });
  await until(async () => (await text(".editor-tab-active button[role=tab]"))?.replace(/^◌ /, "").replace(/ ●$/, "") === name && /^(Saved|Read-only)$/.test((await stateText()) ?? ""));
  // A writable file's editor takes the focus; a read-only one cannot hold it.
  if ((await stateText()) === "Saved") await until(() => js("return document.activeElement?.classList.contains('cm-content')"));
}
const buffer = () => js("return [...document.querySelectorAll('.cm-content .cm-line')].map((l) => l.textContent).join('\\n');");
const save = () => chord(Key.CONTROL, "s");
async function goTo(input) {
  await chord(Key.CONTROL, "g");
  const field = await until(() => app.driver.findElements({ css: '.editor-goto input[aria-label="Line"]' }).then((f) => f[0]));
  await field.sendKeys(input, Key.ENTER);
}

// The editor is drawn only from its first opening on: a file opened from
// the file manager before then has it drawn and opens in it.
test("a remote file opened from the file manager before the editor was ever opened opens in it", async (t) => {
  if (remoteCase(t)) return;
  await until(() => js("return !!document.querySelector('.app[data-phase=ready]')"), { timeout: 60000 });
  assert.equal(await js("return !!document.querySelector('.editor-panel')"), false);
  const rel = `${sshd.user}@127.0.0.1:${sshd.port}:${path.join(remote, "remote.txt")}`;
  await js("window.pelkoWorkspace.openFiles('fx', arguments[0]);", remote);
  await until(() => click(".files-row[data-name='remote.txt'] button[aria-label='Open remote.txt in editor']"), { timeout: 60000 });
  await until(async () => (await text(".editor-tab-active button[role=tab]")) === rel && (await stateText()) === "Saved", { timeout: 60000 });
  assert.equal(await js("return document.querySelectorAll('.editor-panel').length"), 1);
});

test("editing one line of a CR LF file and saving keeps CR LF and changes only that line", async () => {
  await activate("ed", "Ed");
  const file = path.join(root, "crlf.txt");
  await openFile("crlf.txt");
  await goTo("2");
  await until(() => js("return !document.querySelector('.editor-goto')"));
  await keys(Key.END, "!");
  await until(async () => (await stateText()) === "Modified");
  await save();
  await until(async () => (await stateText()) === "Saved");
  assert.equal(readFileSync(file, "utf8"), "line one\r\nline two!\r\nline three\r\nline four\r\n");
});

test("a file touched later, and one put back with an older time, are saved only through the prompt; Overwrite writes", async () => {
  const file = path.join(root, "guard.txt");
  await openFile("guard.txt");
  let expected = "guard\n";
  for (const [when, typed] of [["+1 min", "x"], ["-1 day", "y"]]) {
    await chord(Key.CONTROL, Key.HOME);
    await keys(typed);
    expected = typed + expected;
    sh("touch", ["-d", when, file]);
    const before = hash(file);
    await save();
    await until(() => js("return !!document.querySelector('.editor-prompt[aria-label=\"File changed on disk\"]')"));
    assert.equal(hash(file), before);
    assert.equal(await stateText(), "Modified");
    await until(() => clickButton("Overwrite", ".editor-prompt"));
    await until(async () => (await stateText()) === "Saved");
    assert.equal(readFileSync(file, "utf8"), expected);
  }
});

test("files with a NUL byte, mixed endings, invalid UTF-8 or no usable time open read only; typing leaves them unchanged", async () => {
  const binary = "This looks like a binary file — opened read-only to avoid corrupting it on save.";
  for (const [name, banner] of [
    ["nul.txt", binary],
    ["latin1.txt", binary],
    ["mixed.txt", "This file mixes line endings — opened read-only to avoid changing unrelated bytes. Normalize its line endings before editing."],
    ["epoch.txt", "This file's size/modification time couldn't be read, so it was opened read-only — saving without a change-guard could clobber concurrent edits. Reload to try again."],
  ]) {
    const file = path.join(root, name);
    const before = hash(file);
    await openFile(name);
    assert.equal(await text(".editor-banner"), banner + "Reload");
    assert.equal(await stateText(), "Read-only");
    const shown = await buffer();
    await (await app.driver.findElement({ css: ".cm-content" })).click();
    await keys("typed");
    await save();
    assert.equal(await buffer(), shown);
    assert.equal(await stateText(), "Read-only");
    assert.equal(hash(file), before);
  }
});

test("go to line refuses 0 and letters; 12:5 lands on line 12, column 5; a file deleted before its save is not made again", async () => {
  await openFile("lines.txt");
  await chord(Key.CONTROL, "g");
  const field = await until(() => app.driver.findElements({ css: '.editor-goto input[aria-label="Line"]' }).then((f) => f[0]));
  for (const [input, error] of [["0", "Line must be 1 or greater."], ["abc", "Use a line number, or line:column."], ["22", "Line 22 is past the end (21 lines)."]]) {
    await field.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
    await field.sendKeys(input, Key.ENTER);
    await until(async () => (await text(".editor-goto [role=alert]")) === error);
  }
  await field.sendKeys(Key.chord(Key.CONTROL, "a"), Key.BACK_SPACE);
  await field.sendKeys("12:5", Key.ENTER);
  await until(() => js("return !document.querySelector('.editor-goto')"));
  await keys("#");
  await save();
  await until(async () => (await stateText()) === "Saved");
  const lines = readFileSync(path.join(root, "lines.txt"), "utf8").split("\n");
  assert.equal(lines[11], "1234#56789");
  assert.deepEqual(lines.filter((_, i) => i !== 11), [...LINES.filter((_, i) => i !== 11), ""]);

  const gone = path.join(root, "gone.txt");
  await openFile("gone.txt");
  await keys("edit ");
  rmSync(gone);
  await save();
  await until(() => js("return !!document.querySelector('.editor-prompt[aria-label=\"File changed on disk\"]')"));
  await until(() => clickButton("Cancel", ".editor-prompt"));
  assert.equal(await stateText(), "Modified");
  assert.equal(existsSync(gone), false);
});

test("Format document runs gofmt, clang-format and the project's prettier on the saved file: byte-equal to the formatter by hand", async () => {
  const sources = { "main.go": GO_SOURCE, "tool.c": C_SOURCE, "app.ts": TS_SOURCE };
  for (const [name, argv] of [["main.go", ["gofmt", "-w"]], ["tool.c", ["clang-format", "-i", "--"]], ["app.ts", [PRETTIER, "--write", "--"]]]) {
    const file = path.join(root, name);
    const copy = path.join(home, `copy-${name}`);
    writeFileSync(copy, readFileSync(file));
    sh(argv[0], [...argv.slice(1), copy]);
    await openFile(name);
    await until(() => clickButton("Format document", ".editor-status"));
    await until(async () => (await text(".editor-status [role=status]")) === "Formatted", { timeout: 60000 });
    assert.equal(hash(file), hash(copy));
    assert.notEqual(readFileSync(file, "utf8"), sources[name]);
    assert.equal(await buffer(), readFileSync(file, "utf8"));
    assert.equal(await stateText(), "Saved");
  }
});

test("a real merge conflict: the resolver offers Base; All ours then Save leaves no marker and the ours text", async () => {
  const file = path.join(root, "conflict.txt");
  assert.match(readFileSync(file, "utf8"), /^\|{7} /m);
  await openFile("conflict.txt");
  await until(() => js("return document.querySelectorAll('.cm-line.cm-conflict').length === 7"));
  assert.equal(await text('[role=region][aria-label="Merge conflict resolver"] strong'), "1 conflict to resolve");
  assert.ok(await js(`return [...document.querySelectorAll('.conflict-region button')].some((b) => b.textContent === "Base")`));
  const before = hash(file);
  await until(() => clickButton("All ours", ".editor-conflicts"));
  await until(async () => (await stateText()) === "Modified");
  // Only the buffer changed.
  assert.equal(hash(file), before);
  assert.equal(await js("return !!document.querySelector('.editor-conflicts')"), false);
  await save();
  await until(async () => (await stateText()) === "Saved");
  assert.equal(readFileSync(file, "utf8"), "top\nours side\nbottom\n");
  assert.equal(sh("sh", ["-c", `grep -c '^<<<<<<<' '${file}' || true`]).trim(), "0");
});

test("deleting committed lines 5 to 7 and saving marks line 5 removed; blame of a new line says it is not committed yet", async () => {
  await openFile("blame.txt");
  await goTo("5");
  await until(() => js("return !document.querySelector('.editor-goto')"));
  await keys(Key.HOME);
  await app.driver.actions().keyDown(Key.SHIFT).sendKeys(Key.DOWN, Key.DOWN, Key.DOWN).keyUp(Key.SHIFT).perform();
  await keys(Key.DELETE);
  await chord(Key.CONTROL, Key.END);
  await keys("a new line", Key.ENTER);
  await save();
  await until(async () => (await stateText()) === "Saved");
  assert.equal(readFileSync(path.join(root, "blame.txt"), "utf8"), [...BLAME_LINES.slice(0, 4), ...BLAME_LINES.slice(7), "a new line", ""].join("\n"));
  // Each mark sits beside the line it belongs to.
  const markedLines = `return [...document.querySelectorAll('.cm-change-gutter .cm-change-marker')].map((m) => {
    const top = m.closest('.cm-gutterElement').getBoundingClientRect().top;
    const lines = [...document.querySelectorAll('.cm-content .cm-line')];
    const at = lines.findIndex((l) => Math.abs(l.getBoundingClientRect().top - top) < 3);
    return (at + 1) + ':' + m.className.replace('cm-change-marker cm-change-', '');
  }).join(' ');`;
  await until(async () => (await js(markedLines)) === "5:removed 8:added", { timeout: 30000 });
  await until(() => clickButton("Blame", ".editor-toggles"));
  // The pointer rests on the text of line 8; the tooltip comes once it has stayed there.
  const at = await js(`const r = document.querySelectorAll('.cm-content .cm-line')[7].getBoundingClientRect();
    return [Math.round(r.left + 12), Math.round(r.top + r.height / 2)];`);
  await until(async () => {
    await app.driver.actions().move({ origin: "viewport", x: at[0], y: at[1] }).perform();
    await app.driver.actions().move({ origin: "viewport", x: at[0] + 3, y: at[1] }).perform();
    return until(async () => (await text(".cm-blame-tooltip")) === "Not committed yet", { timeout: 5000 }).catch(() => false);
  }, { timeout: 40000 });
  await until(() => clickButton("Blame", ".editor-toggles"));
  await until(() => js("return !document.querySelector('.cm-blame-tooltip')"));
});

test("Diff shows what the buffer would change on disk, read anew; pressing it again or another tab closes it", async () => {
  await openFile("blame.txt");
  await chord(Key.CONTROL, Key.HOME);
  await keys("edited ");
  // Changed on disk after the open: the diff is against the file as it is now.
  const lines = readFileSync(path.join(root, "blame.txt"), "utf8").split("\n");
  writeFileSync(path.join(root, "blame.txt"), ["changed on disk", ...lines.slice(1)].join("\n"));
  await until(() => clickButton("Diff", ".editor-toggles"));
  await until(async () => (await text('[aria-label="Diff against saved file"] .diff-hunk th')) === "@@ -1,4 +1,4 @@");
  assert.equal(await js("return document.querySelector('[aria-label=\"1 added, 1 removed\"]')?.textContent"), "+1 −1");
  assert.deepEqual(await js("return [...document.querySelectorAll('.diff-del .diff-text, .diff-add .diff-text')].map((c) => c.textContent)"),
    ["changed on disk", "edited blame line 1"]);
  await until(() => clickButton("Diff", ".editor-toggles"));
  await until(() => js("return !document.querySelector('.editor-diff')"));
  // Another tab closes it too.
  await until(() => clickButton("Diff", ".editor-toggles"));
  await until(() => js("return !!document.querySelector('.editor-diff')"));
  await openFile("main.go");
  assert.equal(await js("return !!document.querySelector('.editor-diff')"), false);
  await until(() => js("const t = [...document.querySelectorAll('.editor-tab button[role=tab]')].find((b) => b.textContent.startsWith('blame.txt')); t?.click(); return !!t;"));
  await until(async () => (await text(".editor-tab-active button[role=tab]"))?.startsWith("blame.txt") && js("return document.activeElement?.classList.contains('cm-content')"));
  await until(async () => {
    await chord(Key.CONTROL, "z");
    return (await stateText()) === "Saved";
  });
});

test("quick open: a project of 10,000 files shows the capped index; node_modules is in the tree but never indexed", async () => {
  await openEditor();
  await until(() => click('.editor-panel button[aria-label="Quick open file"]'));
  await until(async () => /^\d+ matches↻$/.test((await text(".editor-quick-meta")) ?? ""), { timeout: 60000 });
  await app.driver.findElement({ css: '.editor-quick-open input[aria-label="Go to file"]' }).sendKeys("zzqq");
  await until(async () => (await text(".editor-quick-open [role=listbox]")) === "No matching files.");
  await keys(Key.ESCAPE);
  assert.ok((await js("return [...document.querySelectorAll('.tree-name')].map((n) => n.textContent)")).includes("node_modules"));

  await activate("big", "Big");
  await openEditor();
  await until(() => click('.editor-panel button[aria-label="Quick open file"]'));
  await until(async () => (await text(".editor-quick-meta")) === "200 matches of 8000+ (capped)↻", { timeout: 60000 });
  await keys(Key.ESCAPE);
});

test("a remote file changed over ssh between open and save gives the remote conflict; Overwrite writes the buffer", async (t) => {
  if (remoteCase(t)) return;
  const file = path.join(remote, "remote.txt");
  if (await js("return !!document.querySelector('.editor-panel')")) await until(() => click('.editor-panel button[aria-label="Close editor"]'));
  await js("window.pelkoWorkspace.openFiles('fx', arguments[0]);", remote);
  await until(() => click(".files-row[data-name='remote.txt'] button[aria-label='Open remote.txt in editor']"), { timeout: 60000 });
  const rel = `${sshd.user}@127.0.0.1:${sshd.port}:${file}`;
  await until(async () => (await text(".editor-tab-active button[role=tab]")) === rel && (await stateText()) === "Saved", { timeout: 60000 });
  await until(() => js("return document.activeElement?.classList.contains('cm-content')"));
  assert.match(await text(".editor-banner"), new RegExp(`^SSH · ${rel.replace(/[.]/g, "\\.")} · Modified: `));
  await chord(Key.CONTROL, Key.HOME);
  await keys("local ");
  sh("ssh", ["-p", String(sshd.port), "-i", sshd.plainKey, "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
    `${sshd.user}@127.0.0.1`, `printf 'changed over ssh\\n' > '${file}'`]);
  await save();
  await until(() => js("return !!document.querySelector('.editor-prompt[aria-label=\"Remote file conflict\"]')"), { timeout: 60000 });
  assert.equal(readFileSync(file, "utf8"), "changed over ssh\n");
  await until(() => clickButton("Overwrite", ".editor-prompt"));
  await until(async () => (await stateText()) === "Saved", { timeout: 60000 });
  assert.equal(readFileSync(file, "utf8"), "local remote text\n");
});

test("over SSH, Format document runs the host's gofmt as the host's user: byte-equal to gofmt by hand", async (t) => {
  if (remoteCase(t)) return;
  const file = path.join(remote, "main.go");
  const copy = path.join(home, "copy-remote-main.go");
  writeFileSync(copy, GO_SOURCE);
  sh("gofmt", ["-w", copy]);
  await activate("rem", "Rem");
  await openFile("main.go");
  await until(() => clickButton("Format document", ".editor-status"));
  await until(async () => (await text(".editor-status [role=status]")) === "Formatted", { timeout: 60000 });
  assert.equal(hash(file), hash(copy));
  assert.equal(await buffer(), readFileSync(file, "utf8"));
  assert.equal(await stateText(), "Saved");
});

// Language servers in the real application: the editor starts real servers
// (typescript-language-server with the fixture project's TypeScript, pylsp,
// gopls) through the core's command execution with standard input open, and
// a fault-injecting server for what no real server does on demand. The
// oracles are the servers' own answers, `pgrep` for processes and the files
// on disk for rename.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { Key } from "selenium-webdriver";
import { removeHome, startApp, startWindowManager, until } from "./driver.mjs";

const FAULT_SERVER = path.resolve(import.meta.dirname, "../lsp/fault_server.mjs");
const MODULES = path.resolve(import.meta.dirname, "node_modules");
let app, wm, home;
const root = (name) => path.join(home, "w", name);
const marker = () => `pelko-lsp-${path.basename(home)}`;

function makeProject(name, files, { modules = false } = {}) {
  const dir = root(name);
  mkdirSync(dir, { recursive: true });
  for (const [f, body] of Object.entries(files)) {
    mkdirSync(path.dirname(path.join(dir, f)), { recursive: true });
    writeFileSync(path.join(dir, f), body);
  }
  if (modules) symlinkSync(MODULES, path.join(dir, "node_modules"));
  return dir;
}

// A project whose TypeScript server is the fault server in the given mode.
function faultProject(name, mode, renameFiles = []) {
  const dir = makeProject(name, { "a.ts": "let target = 1;\n" });
  mkdirSync(path.join(dir, "node_modules", ".bin"), { recursive: true });
  const bin = path.join(dir, "node_modules", ".bin", "typescript-language-server");
  writeFileSync(bin, `#!/bin/sh\nexec node ${FAULT_SERVER} ${mode} ${renameFiles.map((f) => path.join(dir, f)).join(" ")} # ${marker()}\n`);
  chmodSync(bin, 0o755);
  return dir;
}

const TSCONFIG = JSON.stringify({ compilerOptions: { strict: true, target: "es2020", module: "commonjs" } });

before(async () => {
  wm = await startWindowManager();
  home = mkdtempSync(path.join(tmpdir(), "pelko-e2e-lsp-"));
  const config = path.join(home, ".config", "pelko");
  mkdirSync(config, { recursive: true });
  const ts = makeProject("ts", {
    "tsconfig.json": TSCONFIG,
    "src/util.ts": "export function helper(n: number): number {\n  return n + 1;\n}\n",
    "src/a.ts": 'import { helper } from "./util";\r\nconst total: number = "text";\r\nhelper(total);\r\n',
    "src/b.ts": 'import { helper } from "./util";\nexport const b = helper(2);\n',
    "src/c.ts": "export {};\n",
  }, { modules: true });
  const untrusted = makeProject("untrusted", { "tsconfig.json": TSCONFIG, "u.ts": "const u: number = 1;\n" }, { modules: true });
  const py = makeProject("py", { "m.py": "import os\n" });
  const pyright = makeProject("pyright", { "m.py": 'x: int = "s"\n' }, { modules: true });
  const go = makeProject("go", { "go.mod": "module example.com/m\n\ngo 1.19\n", "main.go": "package main\n\nfunc main() {\n\tvar x int = \"s\"\n}\n" });
  const projects = [
    { id: "ts", name: "Ts", root: ts, trust: "trusted" },
    { id: "untrusted", name: "Untrusted", root: untrusted, trust: "untrusted" },
    { id: "py", name: "Py", root: py, trust: "trusted" },
    { id: "pyright", name: "Pyright", root: pyright, trust: "trusted" },
    { id: "go", name: "Go", root: go, trust: "trusted" },
    { id: "fault", name: "Fault", root: faultProject("fault", "ok", ["a.ts"]), trust: "trusted" },
  ].map((p) => ({ ...p, location: { kind: "local" } }));
  writeFileSync(path.join(config, "projects.json"), JSON.stringify(projects));
  // The Go server keeps its caches in the test's home.
  app = await startApp({ home, settings: { lspEnabled: true }, env: { GOPATH: path.join(home, "go"), GOCACHE: path.join(home, ".cache", "go"), GOFLAGS: "-mod=mod" } });
});

after(async () => {
  await app?.stop();
  wm?.stop();
  if (home) await removeHome(home);
});

const js = (script, ...args) => app.driver.executeScript(script, ...args);
const pgrep = (pattern) => {
  try {
    return execFileSync("pgrep", ["-f", pattern], { encoding: "utf8" }).trim().split("\n").filter(Boolean);
  } catch {
    return [];
  }
};
const panelText = () => js("return document.querySelector('.editor-panel')?.textContent ?? '';");

async function openProject(name) {
  await js("window.pelkoWorkspace.openTool('projects');");
  await until(() => js(`const b = document.querySelector('button[aria-label="Open ${name}"]:not(:disabled)'); b?.click(); return !!b;`), { timeout: 30000 });
  await until(() => js(`return !!document.querySelector('button[aria-label="Active project ${name}, open task runner"]');`), { timeout: 30000 });
  // Closes the projects panel and any dialog over the window.
  await js("document.querySelector('.feature-dialog [aria-label^=\"Close\"]')?.click();");
}

// Opens the editor on a project file by its tree (folders expanded on the way).
async function openFile(rel) {
  await js("window.pelkoWorkspace.openTool('editor');");
  const parts = rel.split("/");
  for (const folder of parts.slice(0, -1)) {
    await until(() => js(`
      document.querySelector('.editor-sidebar button[aria-label="Expand ' + arguments[0] + '"]')?.click();
      return !!document.querySelector('.editor-sidebar button[aria-label="Collapse ' + arguments[0] + '"]');`, folder), { timeout: 30000 });
  }
  await until(() => js(`
    const el = [...document.querySelectorAll('.editor-sidebar .tree-file')].find((e) => e.textContent === arguments[0]);
    el?.click();
    return !!el;`, parts.at(-1)), { timeout: 30000 });
  await until(() => js("return document.querySelector('.editor-tab-active [role=tab]')?.textContent === arguments[0];", rel), { timeout: 30000 });
  await until(async () => (await js("return document.querySelector('.editor-status')?.textContent ?? ''")).startsWith("Saved"), { timeout: 30000 });
}

// The diagnostics of the shown editor, read in its lint panel.
async function diagnostics(pattern, timeout = 60000) {
  let seen = "";
  await until(async () => {
    seen = await js("return document.querySelector('.editor-code .cm-panel-lint')?.textContent ?? null;");
    if (seen === null) {
      await (await content()).sendKeys(Key.chord(Key.CONTROL, Key.SHIFT, "m"));
      return false;
    }
    return pattern.test(seen);
  }, { timeout }).catch(() => {
    throw new Error(`no diagnostic matched ${pattern}; the lint panel read: ${seen}`);
  });
  return seen;
}

const content = () => app.driver.findElement({ css: ".editor-code .cm-content" });
// Puts the cursor at a line and column (both one-based) through go to line.
async function cursorAt(line, col) {
  await (await content()).sendKeys(Key.chord(Key.CONTROL, "g"));
  const box = await until(() => app.driver.findElements({ css: ".editor-goto input" }).then((f) => f[0]));
  await box.sendKeys(`${line}:${col}`, Key.ENTER);
  await until(() => app.driver.findElements({ css: ".editor-goto" }).then((f) => f.length === 0));
}

// Types a new name into the rename dialog the way React reads it, and submits.
async function renameTo(name) {
  await js(`
    const input = document.querySelector('.editor-rename input');
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, arguments[0]);
    input.dispatchEvent(new Event('input', { bubbles: true }));`, name);
  await until(() => js(`
    const b = [...document.querySelectorAll('.editor-rename button')].find((b) => b.textContent === 'Rename' && !b.disabled);
    b?.click();
    return !!b;`));
}

const hash = (f) => createHash("sha256").update(readFileSync(f)).digest("hex");

// Language server processes whose working folder is a project root.
function serversIn(dir) {
  return pgrep("language-server|langserver|tsserver|pylsp|gopls|fault_server").filter((pid) => {
    try {
      return execFileSync("readlink", [`/proc/${pid}/cwd`], { encoding: "utf8" }).trim() === dir;
    } catch {
      return false;
    }
  });
}

// A command run through the page after the tab opened ends after any start
// the page asked for before it.
const roundTrip = () => app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
  import("/assets/exec.js").then(({ runCommand }) => runCommand({ kind: "local" }, ["true"], { cwd: "/" }).onExit).then(() => done(true), () => done(false));`);

test("an untrusted project starts no server", async () => {
  await openProject("Untrusted");
  await openFile("u.ts");
  assert.equal(await roundTrip(), true);
  assert.deepEqual(serversIn(root("untrusted")), []);
});

test("TypeScript: a type error shows with its code, F12 opens the definition, rename previews and writes three files, completion adds an import", async () => {
  await openProject("Ts");
  await openFile("src/a.ts");
  await diagnostics(/Type 'string' is not assignable to type 'number'\. \(2322\)/, 60000);
  assert.notDeepEqual(serversIn(root("ts")), []);
  // F12 on the call of helper opens util.ts at its line.
  await cursorAt(3, 3);
  await (await content()).sendKeys(Key.F12);
  await until(() => js("return document.querySelector('.editor-tab-active [role=tab]')?.textContent === 'src/util.ts';"), { timeout: 30000 });
  await until(() => js(`
    const line = document.querySelector('.editor-code .cm-activeLine');
    return !!line && line.textContent.startsWith('export function helper');`), { timeout: 30000 });
  // a.ts is renamed on disk: its tab closes first.
  await js("document.querySelector('button[aria-label=\"Close src/a.ts\"]').click();");
  await until(() => js("return !document.querySelector('button[aria-label=\"Close src/a.ts\"]');"));
  const before = ["src/a.ts", "src/b.ts", "src/util.ts"].map((f) => readFileSync(path.join(root("ts"), f), "utf8"));
  await cursorAt(1, 18);
  await (await content()).sendKeys(Key.F2);
  // The field is read afresh each time: an element kept from an earlier
  // draw may be gone.
  await until(() => js("const i = document.querySelector('.editor-rename input'); return !!i && i.value === 'helper' && !i.disabled;"));
  await renameTo("increment");
  await until(async () => /edits across 3 files/.test(await panelText()), { timeout: 30000 });
  const summary = await js("return document.querySelector('.editor-rename-summary').textContent;");
  assert.match(summary, /^\d+ edits across 3 files$/);
  await js("[...document.querySelectorAll('.editor-rename button')].find((b) => b.textContent === 'Apply rename').click();");
  await until(() => js("return !document.querySelector('.editor-rename');"), { timeout: 30000 });
  // util.ts is open: its tab holds the change unsaved; the others are written.
  const grep = (word) => execFileSync("grep", ["-rl", word, "src"], { cwd: root("ts"), encoding: "utf8" }).trim().split("\n").sort();
  assert.deepEqual(grep("increment"), ["src/a.ts", "src/b.ts"]);
  assert.equal(readFileSync(path.join(root("ts"), "src/a.ts"), "utf8"), before[0].replaceAll("helper", "increment"));
  assert.match(readFileSync(path.join(root("ts"), "src/a.ts"), "utf8"), /\r\n/);
  await until(() => js("return document.querySelector('.editor-code .cm-content').textContent.includes('export function increment');"));
  assert.match(await js("return document.querySelector('.editor-status').textContent;"), /^Modified/);

  // Completing a name from another module adds its import.
  await openFile("src/c.ts");
  await cursorAt(2, 1);
  await (await content()).sendKeys("incre");
  const lines = () => js("return [...document.querySelectorAll('.editor-code .cm-line')].map((l) => l.textContent).join('\\n');");
  let text = "";
  // While the list is still being asked for again (each typed letter asks
  // anew), Enter is a line break, as it is for a user: that one is taken
  // back and Enter given again once the list is there.
  await until(async () => (await lines()) === "export {};\nincre");
  for (let attempt = 0; ; attempt++) {
    // One request for the whole word, not one per letter racing each other.
    await (await content()).sendKeys(Key.chord(Key.CONTROL, Key.SPACE));
    await until(() => js("return document.querySelector('.cm-tooltip-autocomplete li[aria-selected=true]')?.textContent.startsWith('increment') ?? false;"), { timeout: 60000 });
    // The editor takes Enter for a completion only once its list has been
    // open for 75 ms (a key pressed sooner was meant for the text): past that
    // rule, not a guess at the machine's pace.
    await new Promise((r) => setTimeout(r, 200));
    await (await content()).sendKeys(Key.ENTER);
    await until(async () => {
      text = await lines();
      return text !== "export {};\nincre";
    }, { timeout: 30000 }).catch(() => {});
    if (text !== "export {};\nincre\n" || attempt === 2) break;
    await (await content()).sendKeys(Key.BACK_SPACE);
    await until(async () => (await lines()) === "export {};\nincre");
  }
  await until(async () => {
    text = await lines();
    return /^import \{ increment \} from "\.\/util";\n+export \{\};\nincrement$/.test(text);
  }, { timeout: 30000 }).catch(() => assert.fail(`the completed file reads ${JSON.stringify(text)}`));
});

test("the fault server: a create operation is refused with its kind, and nothing is written", async () => {
  await openProject("Fault");
  await openFile("a.ts");
  const file = path.join(root("fault"), "a.ts");
  const was = hash(file);
  await cursorAt(1, 6);
  // The server starts with the tab and F2 does nothing until it holds the
  // document (this server publishes nothing to wait for): pressed again
  // until the dialog shows.
  await until(async () => {
    if (await js("return !!document.querySelector('.editor-rename')")) return true;
    await (await content()).sendKeys(Key.F2);
    return false;
  }, { timeout: 60000 });
  await until(() => js("const i = document.querySelector('.editor-rename input'); return !!i && !i.disabled;"));
  await renameTo("create");
  await until(async () => (await panelText()).includes('rejected: resource operation "create" is not allowed'), { timeout: 30000 });
  assert.equal(hash(file), was);
  await js("[...document.querySelectorAll('.editor-rename button')].find((b) => b.textContent === 'Cancel').click();");
  // The editor stays usable.
  await (await content()).sendKeys("x");
  await until(async () => (await js("return document.querySelector('.editor-status').textContent;")).startsWith("Modified"));
});

// The client driven from the page over the core's command execution.
async function withClient(mode, body, timeoutMs = 20000) {
  const r = await app.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     (async () => {
       const { LspClient } = await import("/assets/lsp.js");
       const { runCommand } = await import("/assets/exec.js");
       let exited = false;
       const client = new LspClient({
         spawn: () => runCommand({ kind: "local" }, ["node", arguments[0], arguments[1], arguments[3]], { cwd: "/", stdinOpen: true }),
         onDiagnostics: () => {},
         onExit: () => { exited = true; },
         requestTimeoutMs: arguments[4],
       });
       return (${body})(client, () => exited);
     })().then((value) => done({ ok: true, value }), (e) => done({ ok: false, error: String(e && e.message || e) }));`,
    FAULT_SERVER, mode, null, marker() + "-" + mode, timeoutMs,
  );
  assert.equal(r.ok, true, r.error);
  return r.value;
}

test("the client over command execution: configuration, a hover never answered, framing faults end the server", async () => {
  const value = await withClient("ok", `async (c) => {
    await c.initialize(null);
    const until = async (f) => { while (!(await f())) await new Promise((r) => setTimeout(r, 20)); };
    let configuration;
    await until(async () => Array.isArray(configuration = await c.request("test/configuration", null)));
    const hover = await c.hover("file:///x.ts", { line: 0, character: 0 }).then(() => "answered", (e) => e.message);
    const later = await c.request("test/echo", "still works");
    await c.dispose();
    return { configuration, hover, later };
  }`, 3000);
  assert.deepEqual(value, { configuration: [null, null, null], hover: 'LSP request "textDocument/hover" timed out.', later: "still works" });
  for (const mode of ["header", "length"]) {
    const ended = await withClient(mode, `async (c, exited) => {
      // The fault follows the answer at once: the client may end before it reads it.
      await c.initialize(null).catch(() => {});
      while (!exited() && c.running) await new Promise((r) => setTimeout(r, 20));
      return c.request("test/echo", 1).then(() => "answered", (e) => e.message);
    }`);
    assert.match(ended, /LSP client is not running\.|Language server exited\./);
    await until(() => pgrep(`${marker()}-${mode}`).length === 0, { timeout: 15000 });
  }
});

test("Python through pyright (the project's own) or else pylsp, and Go through gopls, report their diagnostics", async () => {
  await openProject("Pyright");
  await openFile("m.py");
  await diagnostics(/"Literal\['s'\]" is not assignable to declared type "int"/, 60000);
  await openProject("Py");
  await openFile("m.py");
  await diagnostics(/'os' imported but unused/, 60000);
  await openProject("Go");
  await openFile("main.go");
  await diagnostics(/cannot use "s"/, 60000);
});

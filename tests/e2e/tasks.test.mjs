// The task runner and the Environment dialog in the real application, over
// real programs: make, npm, just (the real binary from its npm package) and
// Debian's cargo on fixture projects, locally and over the SSH test server.
// The programs themselves are the oracles where they can be (`just
// --summary`, `diff`, the processes left in /proc).
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, unlinkSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { answerDialog, descendants, removeHome, sh, startApp, startSshd, startWindowManager, until } from "./driver.mjs";
import { startKeyring } from "./keyring.mjs";

const JUST = path.join(import.meta.dirname, "node_modules/rust-just-linux-x64/bin/just");
// Debian's cargo before any other toolchain, for the program and for the oracles.
const PATH_TAIL = "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin";
let app, wm, home, work, justDir, keyring, sshd, remote;

const PACKAGE = { name: "fx", version: "1.0.0", scripts: { "-x": "echo no", n: 5, dev: "echo dev-ran $ADDED" } };
const MAKEFILE = [
  ".RECIPEPREFIX = >",
  "%.o: %.c",
  "> cc -c $<",
  "define TEMPLATE",
  "hidden: x",
  "endef",
  "build test:",
  "> @echo built",
  "FILES = a \\",
  "  fake: b",
  "print:",
  `> @awk 'BEGIN { for (i = 1; i <= 30000; i++) printf "%09d\\n", i }'`,
  "wait:",
  "> @sleep 600",
  "hang:",
  "> @sleep 601",
  "",
].join("\n");
const JUSTFILE = [
  'set shell := ["sh", "-c"]',
  "",
  "hello:",
  "    @echo just-ran",
  "",
  "[private]",
  "secret:",
  "    @echo no",
  "",
  "greet name:",
  "    @echo hi {{name}}",
  "",
  "many *args:",
  "    @echo {{args}}",
  "",
  "_helper:",
  "    @echo x",
  "",
].join("\n");
const CARGO = ['[package]', 'name = "fx"', 'version = "0.1.0"', 'edition = "2021"', "", "[[bin]]", 'name = "a"', 'path = "src/a.rs"', "", "[[bin]]", 'name = "b"', 'path = "src/b.rs"', ""].join("\n");
const DOTENV = ["# comment", "", "export A=1", "B='x' # c", 'M="line one', 'line two"', ""].join("\n");
const EXPECTED = [
  "npm:dev",
  "make:build", "make:test", "make:print", "make:wait", "make:hang",
  "just:hello", "just:greet", "just:many",
  "cargo:build", "cargo:test", "cargo:run:a", "cargo:run:b",
];

function writeTree(root, files) {
  for (const [name, body] of Object.entries(files)) {
    mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    writeFileSync(path.join(root, name), body);
  }
}

before(async () => {
  // The questions the dialog asks are native windows, answered through the window manager.
  wm = await startWindowManager();
  home = mkdtempSync(path.join(tmpdir(), "pelko-e2e-tasks-"));
  work = path.join(home, "w");
  const fx = path.join(work, "fx");
  writeTree(fx, {
    "package.json": JSON.stringify(PACKAGE, null, 2),
    Makefile: MAKEFILE,
    justfile: JUSTFILE,
    "Cargo.toml": CARGO,
    "src/a.rs": 'fn main() { println!("hello from a"); }\n',
    "src/b.rs": 'fn main() { println!("hello from b"); }\n',
    ".env": DOTENV,
  });
  const bad = path.join(work, "bad");
  writeTree(bad, {
    "package.json": `{"scripts": {"dev": "${"x".repeat(600 * 1024)}"}}`,
    "Cargo.toml": "[[bin]\nname = ",
    ".env": `BIG=${"y".repeat(1100 * 1024)}\n`,
    ".env.local": ["A=1", "1B=2", "A=3", 'Q="unclosed', ""].join("\n"),
  });
  // `just` from the package, on the program's PATH only through this folder.
  justDir = path.join(home, "just-bin");
  mkdirSync(justDir);
  symlinkSync(JUST, path.join(justDir, "just"));
  keyring = await startKeyring();
  const config = path.join(home, ".config", "pelko");
  mkdirSync(config, { recursive: true });
  const projects = [
    { id: "tk", name: "Tk", location: { kind: "local" }, root: fx, trust: "trusted" },
    { id: "bad", name: "Bad", location: { kind: "local" }, root: bad, trust: "trusted" },
  ];
  // A project on the SSH test server, in a folder its user owns.
  sshd = await startSshd();
  if (!sshd.error) {
    remote = mkdtempSync(path.join(tmpdir(), "pelko-e2e-tasks-remote-"));
    chmodSync(remote, 0o755);
    writeFileSync(path.join(remote, "Makefile"), "wait:\n\t@echo remote-waiting; sleep 600\n");
    writeFileSync(path.join(remote, "justfile"), "hello:\n    @echo remote-just $HOST_MARK\n");
    // just for the host's user from the project folder, found through the project env's PATH.
    mkdirSync(path.join(remote, "bin"));
    writeFileSync(path.join(remote, "bin", "just"), readFileSync(JUST), { mode: 0o755 });
    sh("chown", ["-R", `${sshd.user}:`, remote]);
    const hosts = [{ id: "fx", label: "fixture", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "key", key_path: sshd.plainKey }];
    writeFileSync(path.join(config, "hosts.json"), JSON.stringify(hosts), { mode: 0o600 });
    mkdirSync(path.join(home, ".ssh"), { mode: 0o700 });
    const scan = sh("ssh-keyscan", ["-p", String(sshd.port), "127.0.0.1"], { stdio: ["ignore", "pipe", "ignore"] });
    writeFileSync(path.join(home, ".ssh", "known_hosts"), scan, { mode: 0o600 });
    const env = { PATH: `${remote}/bin:${PATH_TAIL}`, HOST_MARK: "from-env" };
    projects.push({ id: "rm", name: "Rm", location: { kind: "ssh", hostId: "fx" }, root: remote, trust: "trusted", env });
  }
  writeFileSync(path.join(config, "projects.json"), JSON.stringify(projects));
  app = await startApp({ home, env: { ...keyring.env, PATH: `${justDir}:${PATH_TAIL}` } });
});

after(async () => {
  await app?.stop();
  wm?.stop();
  await keyring?.stop();
  await sshd?.stop?.();
  if (remote) rmSync(remote, { recursive: true, force: true });
  if (home) await removeHome(home);
});

const js = (script, ...args) => app.driver.executeScript(script, ...args);
const text = (css) => js("return document.querySelector(arguments[0])?.textContent ?? null;", css);
const click = (css) => js("const b = document.querySelector(arguments[0]); if (!b || b.disabled) return false; b.click(); return true;", css);
const clickButton = (label, scope = "") =>
  js(
    `const b = [...document.querySelectorAll(arguments[1] + " button")].find((b) => b.textContent.trim() === arguments[0] && !b.disabled);
     b?.click(); return !!b;`,
    label,
    scope || "body",
  );
// Sets a field or list the way typing or choosing would, so React sees it.
const fill = (el, value) =>
  js(
    `const el = arguments[0];
     const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
     Object.getOwnPropertyDescriptor(proto, "value").set.call(el, arguments[1]);
     el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));`,
    el,
    value,
  );
const openTool = (id) => js("window.pelkoWorkspace.openTool(arguments[0])", id);
const procCmdline = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").filter(Boolean).join(" ");
  } catch {
    return null;
  }
};
const findChild = (cmdline) => until(() => descendants(app.pid()).find((pid) => procCmdline(pid) === cmdline));
const gone = (pid) => !existsSync(`/proc/${pid}`) || /\) Z /.test(readFileSync(`/proc/${pid}/stat`, "utf8"));

async function openProject(id, name) {
  await until(() => click('button[aria-label="Open projects"]:not(:disabled)'), { timeout: 60000 });
  await until(() => click(`.project-row[data-project-id="${id}"] button[aria-label="Open ${name}"]`));
  await until(async () => (await text(".active-project-chip .chip-name")) === name);
}

// The Tasks panel through the title bar's project chip, its list discovered.
async function openTasks() {
  if (!(await js("return !!document.querySelector('.tasks-panel')"))) await until(() => click(".active-project-chip"));
  await until(() => js("return !!document.querySelector('.tasks-panel') && !document.querySelector('.tasks-discovering')"), { timeout: 60000 });
}
const closeDialog = async () => {
  await js(`document.querySelector('[data-feature-dialog] [aria-label="Close"]')?.click()`);
  await until(() => js("return !document.querySelector('[data-feature-dialog]')"));
};
const listedIds = () => js("return [...document.querySelectorAll('.tasks-list [data-task-id]')].map((e) => e.dataset.taskId)");
const runTask = (id) => until(() => click(`.tasks-list [data-task-id="${id}"] button[aria-label="Run task"], .tasks-list [data-task-id="${id}"] button[aria-label="Restart task"]`));
// The shown run of one task.
const status = (id) => text(`.tasks-run[data-task-id="${id}"] .tasks-status`);
const logText = (id) => text(`.tasks-run[data-task-id="${id}"] .tasks-log`);
const waitStatus = (id, want, timeout) => until(async () => (await status(id)) === want, { timeout });

test("discovery lists exactly the runnable tasks of each build file; just agrees", async () => {
  await openProject("tk", "Tk");
  await openTasks();
  assert.equal(await text(".tasks-panel h2"), "Tasks — Tk");
  assert.deepEqual(await listedIds(), EXPECTED);
  assert.deepEqual(await js("return [...document.querySelectorAll('.tasks-group h4')].map((h) => h.textContent)"), ["package.json", "Makefile", "justfile", "Cargo.toml"]);
  // The real just lists the same public recipes; the one with a parameter needs input.
  const summary = sh(JUST, ["--summary", "--unsorted", "--justfile", path.join(work, "fx", "justfile")]).trim().split(/\s+/);
  assert.deepEqual(summary, EXPECTED.filter((id) => id.startsWith("just:")).map((id) => id.slice(5)));
  assert.equal(await text('[data-task-id="just:greet"] .tasks-badge'), "needs input");
  assert.equal(await js(`return document.querySelector('[data-task-id="just:greet"] button[aria-label="Run task"]').disabled`), true);
});

test("npm, just and cargo tasks run for real and exit 0 with their output", async () => {
  for (const [id, out, timeout] of [["npm:dev", "dev-ran", 60000], ["just:hello", "just-ran", 30000], ["cargo:run:a", "hello from a", 180000]]) {
    await runTask(id);
    await waitStatus(id, "exited (0)", timeout);
    assert.match(await logText(id), new RegExp(out), id);
  }
});

test("a target printing 300,000 characters keeps the last 200,000 under the trimmed marker", async () => {
  await runTask("make:print");
  await waitStatus("make:print", "exited (0)", 60000);
  // Waits while the log still changes; a stall names what the log ends with.
  await until(async () => ((await logText("make:print")) ?? "").endsWith("000030000\n"), {
    progress: async () => { const log = (await logText("make:print")) ?? ""; return `${log.length} chars, ending ${JSON.stringify(log.slice(-20))}`; },
  });
  const log = await logText("make:print");
  assert.equal(log.length, 200000);
  assert.ok(log.startsWith("000010001\n"));
  assert.equal(await text(".tasks-trimmed"), "… earlier output trimmed …");
});

test("stopping make wait shows stopped and leaves no sleep 600", async () => {
  await runTask("make:wait");
  const sleeper = await findChild("sleep 600");
  await waitStatus("make:wait", "running");
  await until(() => clickButton("Stop", ".tasks-detail"));
  await waitStatus("make:wait", "stopped");
  await until(() => gone(sleeper));
  const left = spawnSync("pgrep", ["-x", "-f", "sleep 600"], { encoding: "utf8" }).stdout.trim().split("\n").filter(Boolean).map(Number);
  assert.ok(!left.includes(sleeper));
  assert.equal(await text(".tasks-run .tasks-warning"), null);
});

test("kill -9 of a running task's process group from a shell shows killed with its signal", async () => {
  await runTask("make:hang");
  const make = await findChild("make hang");
  const sleeper = await findChild("sleep 601");
  await waitStatus("make:hang", "running");
  // The task runs in a process group of its own, led by make.
  assert.equal(Number(sh("ps", ["-o", "pgid=", "-p", String(make)]).trim()), make);
  sh("kill", ["-9", "--", `-${make}`]);
  await waitStatus("make:hang", "killed (SIGKILL)");
  assert.equal(await text(".tasks-run .tasks-warning"), "Terminated by a signal (not a stop you requested).");
  await until(() => gone(sleeper));
});

// The Environment dialog's .env files view on the given file.
async function openEnvFile(name) {
  if (!(await js("return !!document.querySelector('.env-dialog')"))) await openTool("env");
  await until(() => clickButton(".env files", ".env-sections"));
  const select = await until(() => js("return document.querySelector('.env-files select')"));
  await until(() => js("return [...arguments[0].options].some((o) => o.value === arguments[1])", select, name));
  await fill(select, name);
  await until(() => js("return [...document.querySelectorAll('.env-files .env-actions button')].some((b) => b.textContent === 'Save ' + arguments[0])", name));
}
const valueOf = (key) => js(`return [...document.querySelectorAll('.env-files .env-row')].find((r) => r.querySelector('.env-name').value === arguments[0])?.querySelector('input[aria-label="Variable value"]')`, key);

test("a .env with a comment, a blank line, an export, a commented quote and a multi-line value: editing A rewrites only its line", async () => {
  await closeDialog();
  const file = path.join(work, "fx", ".env");
  const before = path.join(home, "before.env");
  writeFileSync(before, readFileSync(file));
  await openEnvFile(".env");
  assert.deepEqual(await js("return [...document.querySelectorAll('.env-files .env-name')].map((i) => i.value)"), ["A", "B"]);
  assert.match(await text(".env-files .env-messages"), /Loading into project env is disabled until unsupported or malformed content is resolved\./);
  assert.match(await text(".env-files .env-messages"), /4 comment\/blank line\(s\) are preserved on save — including 1 line\(s\) that couldn't be parsed and are kept verbatim\./);
  await fill(await valueOf("A"), "2");
  await until(() => clickButton("Save .env", ".env-files"));
  await until(() => readFileSync(file, "utf8") !== DOTENV);
  await until(() => js("return [...document.querySelectorAll('.env-files button')].find((b) => b.textContent === 'Save .env')?.disabled === true"));
  const d = spawnSync("diff", [before, file], { encoding: "utf8" });
  assert.equal(d.stdout, "3c3\n< export A=1\n---\n> export A=2\n");
});

test("a .env touched after opening: Save shows the conflict box, the file stays until Overwrite anyway", async () => {
  const file = path.join(work, "fx", ".env");
  const saved = readFileSync(file, "utf8");
  await fill(await valueOf("A"), "3");
  const later = new Date(Date.now() + 10_000);
  utimesSync(file, later, later);
  await until(() => clickButton("Save .env", ".env-files"));
  await until(async () => ((await text(".env-conflict")) ?? "").startsWith(".env changed on disk since it was opened."));
  assert.equal(readFileSync(file, "utf8"), saved);
  await until(() => clickButton("Overwrite anyway", ".env-conflict"));
  await until(() => readFileSync(file, "utf8") === saved.replace("export A=2", "export A=3"));
  await until(() => js("return !document.querySelector('.env-conflict') && [...document.querySelectorAll('.env-files button')].find((b) => b.textContent === 'Save .env')?.disabled === true"));
});

test("the project env saved from the dialog reaches the next run; a run of a list discovered before the change is refused", async () => {
  await until(() => clickButton("Project env", ".env-sections"));
  await until(() => clickButton("Add variable", ".env-project"));
  const [name, value] = await until(() => js("const r = document.querySelector('.env-project .env-row'); return r && [r.querySelector('.env-name'), r.querySelector('input[aria-label=\"Variable value\"]')]"));
  await fill(name, "ADDED");
  await fill(value, "yes");
  await until(() => clickButton("Save project env", ".env-project"));
  const stored = () => JSON.parse(readFileSync(path.join(home, ".config", "pelko", "projects.json"), "utf8")).find((p) => p.id === "tk").env;
  await until(() => stored()?.ADDED === "yes");
  // Saved and clean: nothing to ask on closing.
  await until(() => js("return [...document.querySelectorAll('.env-project button')].find((b) => b.textContent === 'Save project env')?.disabled === true"));
  await closeDialog();
  await openTasks();
  await runTask("npm:dev");
  await waitStatus("npm:dev", "execution failed");
  assert.equal(await text(".tasks-run .tasks-error"), "Project, task, or vault state changed. Review the task and run it again.");
  assert.equal(await logText("npm:dev"), "(no output)");
  await until(() => click('button[aria-label="Refresh tasks"]'));
  await until(async () => (await listedIds()).length === EXPECTED.length);
  await runTask("npm:dev");
  await until(async () => /dev-ran yes/.test((await logText("npm:dev")) ?? ""), { timeout: 60000 });
  await waitStatus("npm:dev", "exited (0)", 60000);
});

test("a PATH without just gives the missing-program failure; the runs outlive the closed panel", async () => {
  unlinkSync(path.join(justDir, "just"));
  await runTask("just:hello");
  await waitStatus("just:hello", "execution failed");
  assert.match(await text(".tasks-run .tasks-error"), /just/);
  // Closing keeps the runs; reopening shows them again.
  await closeDialog();
  await openTasks();
  await until(() => click('.tasks-list [data-task-id="make:print"] .tasks-row-name'));
  await waitStatus("make:print", "exited (0)");
});

test("bad input: a 600 KiB package.json, a broken Cargo.toml, a .env over 1 MiB and a .env.local with 1B, a second A and an unclosed quote", async () => {
  await closeDialog();
  await openProject("bad", "Bad");
  await openTasks();
  assert.equal(await text(".tasks-panel h2"), "Tasks — Bad");
  assert.equal(await text(".tasks-warning"), "package.json was too large to read fully — its task list may be incomplete.");
  assert.deepEqual(await listedIds(), ["cargo:build", "cargo:test", "cargo:run"]);
  await closeDialog();
  const bad = path.join(work, "bad");
  const before = [readFileSync(path.join(bad, ".env"), "utf8"), readFileSync(path.join(bad, ".env.local"), "utf8")];
  await openEnvFile(".env");
  assert.match(await text(".env-files"), /The complete file or its modification time could not be verified\. Editing and saving are disabled; reopen the file to retry\./);
  assert.equal(await js("return [...document.querySelectorAll('.env-files .env-row input')].every((i) => i.disabled)"), true);
  await openEnvFile(".env.local");
  // A line named 1B is not a pair: it is kept verbatim, as the unclosed quote is.
  const messages = await text(".env-files .env-messages");
  assert.match(messages, /2 comment\/blank line\(s\) are preserved on save — including 2 line\(s\) that couldn't be parsed and are kept verbatim\./);
  assert.match(messages, /Duplicate names are preserved on file save \(last value wins\)\. Resolve them before loading into project env\.Duplicate variable: "A"\./);
  assert.match(messages, /Loading into project env is disabled until unsupported or malformed content is resolved\./);
  const disabled = (label) => js("return [...document.querySelectorAll('.env-files button')].find((b) => b.textContent === arguments[0]).disabled", label);
  assert.equal(await disabled("Load into project env"), true);
  // Typed, the name 1B is refused.
  await until(() => clickButton("Add variable", ".env-files"));
  const names = await js("return [...document.querySelectorAll('.env-files .env-name')]");
  await fill(names[names.length - 1], "1B");
  await until(async () => /Invalid variable name: "1B" \(use letters, digits, and _; not starting with a digit\)\./.test(await text(".env-files .env-messages")));
  assert.equal(await disabled("Save .env.local"), true);
  assert.equal(await js("return document.querySelectorAll('.env-files .env-name[aria-invalid=\"true\"]').length"), 1);
  assert.deepEqual([readFileSync(path.join(bad, ".env"), "utf8"), readFileSync(path.join(bad, ".env.local"), "utf8")], before);
  const stored = JSON.parse(readFileSync(path.join(home, ".config", "pelko", "projects.json"), "utf8")).find((p) => p.id === "bad");
  assert.equal(stored.env, undefined);
  // Closing with the edit asks first.
  await js(`document.querySelector('[data-feature-dialog] [aria-label="Close"]').click()`);
  await answerDialog("Unsaved environment", ["Return"]);
  await until(() => js("return !document.querySelector('[data-feature-dialog]')"));
});

test("over SSH: tasks discovered through SFTP run on the host with the project env, and stopping one shows the note", async (t) => {
  if (sshd.error) return t.skip(sshd.error);
  const pids = () => spawnSync("pgrep", ["-u", sshd.user, "-x", "-f", "sleep 600"], { encoding: "utf8" }).stdout.trim().split("\n").filter(Boolean);
  const earlier = new Set(pids());
  try {
    await openProject("rm", "Rm");
    await openTasks();
    assert.deepEqual(await listedIds(), ["make:wait", "just:hello"]);
    await runTask("just:hello");
    await waitStatus("just:hello", "exited (0)", 60000);
    assert.match(await logText("just:hello"), /remote-just from-env/);
    await runTask("make:wait");
    await until(async () => ((await logText("make:wait")) ?? "").includes("remote-waiting"), { timeout: 60000 });
    await until(() => clickButton("Stop", ".tasks-detail"));
    await waitStatus("make:wait", "stopped");
    assert.equal(await text(".tasks-run .tasks-warning"), "Note: over SSH, stopping closes the channel but may not kill the remote process.");
  } finally {
    // What the stop left running on the host is ended here.
    for (const pid of pids()) if (!earlier.has(pid)) spawnSync("kill", ["-9", pid]);
  }
});

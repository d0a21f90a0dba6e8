// Projects in the real application against a real Docker Engine: a project
// is created and trusted in the Projects panel and saved owner-only; dev
// containers are checked and opened with the real docker client, and what
// reached the daemon is read from its own event stream: two matching
// containers, another project's Compose container and a bad devcontainer.json
// are refused with no exec; opening runs the container's sh, or bash where
// the probe finds no sh. The same over SSH: the SSH test server's user runs
// the real docker client against the same engine (DOCKER_HOST set by the
// server), for a project on that host. A projects file that cannot be read
// is never written over.
import assert from "node:assert/strict";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, Key } from "selenium-webdriver";
import { answerDialog, removeHome, sh, startApp, startSshd, startWindowManager, until } from "./driver.mjs";
import { startDockerEngine } from "./docker_support.mjs";

let engine, app, wm, home, events, composeLog, sshd, remoteBase, initialCount;
const ids = {};
const config = (home) => path.join(home, ".config", "pelko", "projects.json");

// Each project folder, its devcontainer.json and the containers that claim it.
const FOLDERS = {
  app: { json: { name: "App dev", image: "bbx:1" }, containers: 1 },
  twin: { json: { image: "bbx:1" }, containers: 2 },
  nosh: { json: { image: "bbx:nosh" }, containers: 1, image: "bbx:nosh" },
  bad: { json: { image: "bbx:1", remoteUser: "a;b" }, containers: 1 },
  other: { json: { dockerComposeFile: "compose.yml", service: "dev", workspaceFolder: "/workspaces/other" }, containers: 0 },
};

before(async () => {
  engine = await startDockerEngine();
  if (engine.error) return;
  wm = await startWindowManager();
  home = mkdtempSync(path.join(tmpdir(), "pelko-e2e-projects-"));
  await engine.importImage("bbx:1");
  await engine.importImage("bbx:nosh", { shell: "bash" });
  const projects = [];
  for (const [id, f] of Object.entries(FOLDERS)) {
    const root = path.join(home, "w", id);
    mkdirSync(path.join(root, ".devcontainer"), { recursive: true });
    writeFileSync(path.join(root, `marker-${id}.txt`), "");
    const configFile = path.join(root, ".devcontainer", "devcontainer.json");
    writeFileSync(configFile, `// made by the test\n${JSON.stringify(f.json, null, 2).replace(/\n}$/, ",\n}")}`);
    for (let i = 0; i < f.containers; i++) {
      ids[id] = await engine.run({
        image: f.image ?? "bbx:1",
        labels: { "devcontainer.local_folder": root, "devcontainer.config_file": configFile },
        mounts: [`${root}:/workspaces/${id}`],
      });
    }
    projects.push({ id, name: id[0].toUpperCase() + id.slice(1), location: { kind: "local" }, root, trust: "trusted", execution: { kind: "devcontainer" }, createdAt: projects.length });
  }
  // The Compose container of another project, with the service this one names.
  writeFileSync(path.join(home, "w", "other", ".devcontainer", "compose.yml"), "services:\n  dev:\n    image: bbx:1\n");
  ids.foreign = await engine.run({
    image: "bbx:1",
    labels: {
      "com.docker.compose.project": "devcontainer",
      "com.docker.compose.service": "dev",
      "com.docker.compose.project.working_dir": "/elsewhere/.devcontainer",
      "com.docker.compose.project.config_files": "/elsewhere/.devcontainer/compose.yml",
    },
  });
  // A project whose saved host was deleted.
  projects.push({ id: "gone", name: "Gone", location: { kind: "ssh", hostId: "deleted" }, root: "/srv/gone", trust: "untrusted", execution: { kind: "devcontainer" } });
  mkdirSync(path.dirname(config(home)), { recursive: true });
  // The SSH test server's user reaches the same engine: its server sets
  // DOCKER_HOST, and the engine's socket is opened to that user.
  chmodSync(engine.dir, 0o755);
  chmodSync(engine.host.replace(/^unix:\/\//, ""), 0o666);
  sshd = await startSshd([`--setenv=DOCKER_HOST=${engine.host}`]);
  const hosts = [];
  if (!sshd.error) {
    hosts.push({ id: "fx", label: "fixture", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "key", key_path: sshd.plainKey });
    mkdirSync(path.join(home, ".ssh"), { mode: 0o700 });
    const scan = sh("ssh-keyscan", ["-p", String(sshd.port), "127.0.0.1"], { stdio: ["ignore", "pipe", "ignore"] });
    writeFileSync(path.join(home, ".ssh", "known_hosts"), scan, { mode: 0o600 });
    // The remote project's folder, the user's own.
    remoteBase = mkdtempSync(path.join(tmpdir(), "pelko-e2e-projects-remote-"));
    const root = path.join(remoteBase, "sshapp");
    const configFile = path.join(root, ".devcontainer", "devcontainer.json");
    mkdirSync(path.dirname(configFile), { recursive: true });
    writeFileSync(configFile, `// over SSH\n{ "name": "Remote dev", "image": "bbx:1", }`);
    writeFileSync(path.join(root, "marker-sshapp.txt"), "");
    chmodSync(remoteBase, 0o755);
    sh("chown", ["-R", `${sshd.user}:`, remoteBase]);
    ids.sshapp = await engine.run({
      image: "bbx:1",
      labels: { "devcontainer.local_folder": root, "devcontainer.config_file": configFile },
      mounts: [`${root}:/workspaces/sshapp`],
    });
    projects.push({ id: "sshapp", name: "Sshapp", location: { kind: "ssh", hostId: "fx" }, root, trust: "trusted", execution: { kind: "devcontainer" }, createdAt: projects.length });
  }
  writeFileSync(path.join(path.dirname(config(home)), "hosts.json"), JSON.stringify(hosts), { mode: 0o600 });
  writeFileSync(config(home), JSON.stringify(projects));
  initialCount = projects.length;
  composeLog = engine.installCompose(home);
  events = engine.events();
  app = await startApp({ home, env: engine.env });
});

after(async () => {
  await app?.stop();
  await sshd?.stop?.();
  if (remoteBase) rmSync(remoteBase, { recursive: true, force: true });
  events?.stop();
  await engine?.stop?.();
  wm?.stop();
  if (home) await removeHome(home);
});

const run = (script, ...args) => app.driver.executeScript(script, ...args);
const row = (id) => `.project-row[data-project-id="${id}"]`;
const text = (selector) => run("return document.querySelector(arguments[0])?.textContent ?? null;", selector);
const click = (selector) => run("const el = document.querySelector(arguments[0]); if (!el) return false; el.click(); return true;", selector);
const execs = () => events.lines().filter((e) => e.Type === "container" && /^exec_create/.test(e.Action)).map((e) => ({ id: e.id, action: e.Action.trim() }));
const composeCalls = () => {
  try {
    return readFileSync(composeLog, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
  } catch {
    return [];
  }
};
const stored = () => JSON.parse(readFileSync(config(home), "utf8"));

async function openPanel() {
  if (await run("return !!document.querySelector('.projects-panel');")) return;
  await until(() => click('button[aria-label="Open projects"]:not(:disabled)'), { timeout: 60000 });
  await until(() => run("return !!document.querySelector('.projects-panel');"), { timeout: 60000 });
}

async function check(id) {
  await openPanel();
  await until(() => click(`${row(id)} .project-check:not(:disabled)`));
  await until(async () => !/Checking…/.test((await text(`${row(id)} .project-check`)) ?? ""), { timeout: 60000 });
  return { hint: await text(`${row(id)} .project-hint`), error: await text(`${row(id)} .project-row-error`) };
}

test("a project made in the panel is saved owner-only; a blank name is refused; trust is raised by the user", async (t) => {
  if (engine.error) return t.skip(engine.error);
  await openPanel();
  await until(() => click(".project-toolbar button:not(:disabled)"));
  const name = await app.driver.findElement(By.css(".project-form input:not([type])"));
  await name.sendKeys("   ");
  const rootField = await app.driver.findElement(By.css(".project-root-row input"));
  await rootField.sendKeys(path.join(home, "w", "app"), Key.ENTER);
  await until(async () => (await text(".projects-panel .feature-error")) === "Give the project a name.");
  assert.equal(stored().length, initialCount);
  await name.sendKeys("  Made here  ");
  await until(() => click('.project-form button[type="submit"]:not(:disabled)'));
  await until(() => stored().length === initialCount + 1, { timeout: 30000 });
  const made = stored().find((p) => p.name === "Made here");
  assert.deepEqual({ ...made, id: undefined, createdAt: undefined }, { id: undefined, name: "Made here", location: { kind: "local" }, root: path.join(home, "w", "app"), trust: "untrusted", createdAt: undefined });
  assert.match(made.id, /^proj-[0-9a-z]+-[0-9a-z]+$/);
  assert.equal(statSync(config(home)).mode & 0o777, 0o600);
  await until(() => run("return !!document.querySelector(arguments[0]);", row(made.id)));
  // Untrusted: the dev-container switch cannot be turned on.
  assert.equal(await run(`return document.querySelector('${row(made.id)} .project-devcontainer input').disabled;`), true);
  assert.equal(await text(`${row(made.id)} .project-hint`), "Trust this project to use its dev container.");
  await until(() => click(`${row(made.id)} button[aria-label="Trust Made here"]:not(:disabled)`));
  await until(() => stored().find((p) => p.id === made.id)?.trust === "trusted", { timeout: 30000 });
  await until(async () => (await text(`${row(made.id)} .project-hint`)) === "Uses project host.");
  // Deleting asks first.
  await until(() => click(`${row(made.id)} button[aria-label="Delete Made here"]:not(:disabled)`));
  await answerDialog("Delete project", ["Return"], { timeout: 30000 });
  await until(() => stored().length === initialCount, { timeout: 30000 });
});

test("a project whose host is gone says so, cannot be opened and its dev container cannot be switched", async (t) => {
  if (engine.error) return t.skip(engine.error);
  await openPanel();
  assert.equal(await text(`${row("gone")} .project-where`), "SSH · (missing host) · /srv/gone");
  assert.deepEqual(
    await run(`const r = document.querySelector(arguments[0]); const open = r.querySelector('button[aria-label="Open Gone"]');
      return [open.disabled, open.title, r.querySelector('.project-devcontainer input').disabled, !!r.querySelector('button[aria-label="Trust Gone"]:not(:disabled)')];`, row("gone")),
    [true, "Host no longer available", true, true],
  );
});

test("a labelled running container is found by Check", async (t) => {
  if (engine.error) return t.skip(engine.error);
  const { hint, error } = await check("app");
  assert.equal(error, null);
  assert.equal(hint, "Running · App dev · /workspaces/app");
});

test("two matching containers, another project's Compose container and a bad remoteUser are refused, and nothing is executed", async (t) => {
  if (engine.error) return t.skip(engine.error);
  assert.deepEqual(await check("twin"), {
    hint: "Enabled · container not checked. Applies to new launches.",
    error: "Multiple running dev containers match this project. Stop the extra containers and retry.",
  });
  const before = composeCalls().length;
  const other = await check("other");
  assert.equal(other.error, "Resolved Compose container belongs to a different project; refusing to execute across projects.");
  const calls = composeCalls().slice(before);
  assert.deepEqual(calls, [
    ["compose", "-f", path.join(home, "w", "other", ".devcontainer", "compose.yml"), "ps", "--format", "json", "--status", "running", "dev"],
  ]);
  const seen = events.lines().length;
  assert.equal((await check("bad")).error, "Invalid dev container remoteUser.");
  assert.equal(composeCalls().length, before + 1);
  assert.deepEqual(execs(), []);
  // The refused check started nothing the daemon saw (its other reads leave no events either).
  assert.equal(events.lines().length, seen);
});

async function openProject(id, name) {
  await openPanel();
  await until(() => click(`${row(id)} button[aria-label="Open ${name}"]:not(:disabled)`));
  const title = `${name} · Dev container`;
  await until(async () => (await run("return [...document.querySelectorAll('.tab')].map((t) => t.textContent);")).some((t) => t.includes(title)), { timeout: 60000 });
  const pane = await until(() => run("return window.pelkoWorkspace.activePaneId();"));
  return pane;
}

async function typeIn(pane, line, expect) {
  await until(async () => /[#$] ?$/m.test((await run("return window.pelkoWorkspace.paneText(arguments[0]);", pane)) ?? ""), { timeout: 60000 });
  const input = await app.driver.findElement(By.css(`.pane[data-pane-id="${pane}"] .xterm-helper-textarea`));
  await input.sendKeys(`${line}\n`);
  await until(async () => expect.test((await run("return window.pelkoWorkspace.paneText(arguments[0]);", pane)) ?? ""), { timeout: 60000 });
}

test("opening a project runs its container's sh in the project folder and makes it the active project", async (t) => {
  if (engine.error) return t.skip(engine.error);
  const pane = await openProject("app", "App");
  await typeIn(pane, "echo at-$(pwd) && ls", /^at-\/workspaces\/app$[\s\S]*marker-app\.txt/m);
  const ran = execs().filter((e) => e.id === ids.app).map((e) => e.action);
  assert.deepEqual(ran, ["exec_create: sh -s", "exec_create: sh"]);
  await until(() => run("return !!document.querySelector('button[aria-label=\"Active project App, open task runner\"]');"));
  await until(() => typeof stored().find((p) => p.id === "app").lastOpenedAt === "number", { timeout: 30000 });
});

test("where the container has no sh, the project shell is bash", async (t) => {
  if (engine.error) return t.skip(engine.error);
  const pane = await openProject("nosh", "Nosh");
  await typeIn(pane, "echo bash-at-$(pwd)", /^bash-at-\/workspaces\/nosh$/m);
  assert.deepEqual(execs().filter((e) => e.id === ids.nosh).map((e) => e.action), ["exec_create: sh -s", "exec_create: bash"]);
});

test("over SSH, Check finds the host's labelled container and opening runs its sh there in the project folder", async (t) => {
  if (engine.error) return t.skip(engine.error);
  if (sshd.error) return t.skip(sshd.error);
  const { hint, error } = await check("sshapp");
  assert.equal(error, null);
  assert.equal(hint, "Running · Remote dev · /workspaces/sshapp");
  const pane = await openProject("sshapp", "Sshapp");
  await typeIn(pane, "echo at-$(pwd) && ls", /^at-\/workspaces\/sshapp$[\s\S]*marker-sshapp\.txt/m);
  assert.deepEqual(execs().filter((e) => e.id === ids.sshapp).map((e) => e.action), ["exec_create: sh -s", "exec_create: sh"]);
});

test("a projects file that cannot be read is shown and never written over", async (t) => {
  if (engine.error) return t.skip(engine.error);
  const broken = mkdtempSync(path.join(tmpdir(), "pelko-e2e-projects-bad-"));
  mkdirSync(path.dirname(config(broken)), { recursive: true });
  writeFileSync(config(broken), "[not json");
  const other = await startApp({ home: broken, env: engine.env });
  try {
    const banner = () => other.driver.executeScript("return document.querySelector('.broadcast-banner-danger')?.textContent ?? null;");
    await until(async () => (await banner()) !== null, { timeout: 60000 });
    await until(() => other.driver.executeScript("const b = document.querySelector('button[aria-label=\"Open projects\"]:not(:disabled)'); b?.click(); return !!document.querySelector('.projects-panel');"), { timeout: 60000 });
    await other.driver.executeScript("document.querySelector('.project-toolbar button').click();");
    const name = await other.driver.findElement(By.css(".project-form input:not([type])"));
    await name.sendKeys("New");
    const rootField = await other.driver.findElement(By.css(".project-root-row input"));
    await rootField.sendKeys("/tmp", Key.ENTER);
    await until(async () => (await other.driver.executeScript("return document.querySelector('.projects-panel .feature-error')?.textContent;")) === "Projects are still loading — try again in a moment.", { timeout: 30000 });
    assert.equal(readFileSync(config(broken), "utf8"), "[not json");
  } finally {
    await other.stop();
    await removeHome(broken);
  }
});

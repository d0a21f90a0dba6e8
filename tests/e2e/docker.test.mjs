// The Docker panel in the real application against a real Docker Engine:
// the strict container list at the project's location, Start without a
// question, Stop and Restart only after their confirmation (the daemon's own
// event stream and `docker inspect` say what reached it), `docker compose ps`
// in the project root, container shells through the probe (`sh`, or `bash`
// where the probe finds no `sh`, and the time limit of a probe that never
// answers), Logs as a log pane that follows at once, and the failure texts
// of the real client pointed at a socket where no daemon listens.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { answerDialog, removeHome, startApp, startWindowManager, until } from "./driver.mjs";
import { DOCKER, startDockerEngine } from "./docker_support.mjs";

let engine, app, wm, home, events, composeLog, modeFile;
const ids = {};

before(async () => {
  engine = await startDockerEngine();
  if (engine.error) return;
  wm = await startWindowManager();
  home = mkdtempSync(path.join(tmpdir(), "pelko-e2e-docker-"));
  await engine.importImage("bbx:1");
  await engine.importImage("bbx:nosh", { shell: "bash" });
  await engine.importImage("bbx:mute", { shell: "silent" });
  // SIGKILL as the stop signal: a `sleep` as a container's first process
  // ignores SIGTERM, and each Stop would wait Docker's ten seconds.
  const run = async (name, image, ...cmd) =>
    (ids[name] = (await engine.docker(["run", "-d", "--network", "none", "--stop-signal", "KILL", "--name", name, image, ...(cmd.length ? cmd : ["sleep", "100000"])])).trim());
  await run("web", "bbx:1");
  await run("nosh", "bbx:nosh");
  await run("mute", "bbx:mute");
  await run("talker", "bbx:1", "sh", "-c", "echo first line; echo second line; exec sleep 100000");
  ids.idle = (await engine.docker(["create", "--network", "none", "--stop-signal", "KILL", "--name", "idle", "bbx:1", "sleep", "100000"])).trim();

  // The program finds Debian's client first on its PATH, through a switch
  // the tests turn: "down" points it at a socket where no daemon listens,
  // "short" cuts the ids of its real `ps` output, "flood" answers `ps` with
  // 9 MiB.
  const bin = path.join(home, "bin");
  mkdirSync(bin);
  modeFile = path.join(home, "docker-mode");
  writeFileSync(modeFile, "");
  writeFileSync(path.join(bin, "docker"), `#!/bin/sh
mode=$(cat '${modeFile}')
if [ "$mode" = down ]; then DOCKER_HOST='${engine.downHost}'; export DOCKER_HOST; fi
if [ "$mode" = flood ] && [ "$1" = ps ]; then exec head -c 9437184 /dev/zero; fi
if [ "$mode" = short ] && [ "$1" = ps ]; then '${DOCKER}' "$@" | sed 's/"ID":"\\([0-9a-f]\\{12\\}\\)[0-9a-f]*"/"ID":"\\1"/'; exit 0; fi
exec '${DOCKER}' "$@"
`, { mode: 0o755 });

  const root = path.join(home, "w", "dock");
  mkdirSync(root, { recursive: true });
  mkdirSync(path.join(home, ".config", "pelko"), { recursive: true });
  writeFileSync(path.join(home, ".config", "pelko", "projects.json"),
    JSON.stringify([{ id: "dock", name: "Dock", location: { kind: "local" }, root, trust: "trusted" }]));
  composeLog = engine.installCompose(home);
  events = engine.events();
  app = await startApp({ home, env: { DOCKER_HOST: engine.host, PATH: `${bin}:${process.env.PATH}` } });
});

after(async () => {
  await app?.stop();
  events?.stop();
  await engine?.stop?.();
  wm?.stop();
  if (home) await removeHome(home);
});

const js = (script, ...args) => app.driver.executeScript(script, ...args);
const text = (css) => js("return document.querySelector(arguments[0])?.textContent ?? null;", css);
const click = (css) => js("const el = document.querySelector(arguments[0]); if (!el || el.disabled) return false; el.click(); return true;", css);
const clickButton = (label, within = ".docker-panel") => js(`
  const b = [...document.querySelectorAll(arguments[1] + " button")].find((x) => x.textContent.trim() === arguments[0] && !x.disabled);
  if (!b) return false; b.click(); return true;`, label, within);
const state = async (name) => (await engine.docker(["inspect", "-f", "{{.State.Status}}", name])).trim();
const containerEvents = (name, actions) => events.lines().filter((e) => e.Type === "container" && e.Actor?.Attributes?.name === name && actions.includes(e.Action));
const execs = (name) => events.lines().filter((e) => e.Type === "container" && e.Actor?.Attributes?.name === name && /^exec_create/.test(e.Action)).map((e) => e.Action.replace(/^exec_create: /, "").trim());
const rowNames = () => js("return [...document.querySelectorAll('.docker-row .docker-name')].map((n) => n.textContent);");
const panes = () => js("return window.pelkoWorkspace.panes().map((p) => ({ paneId: p.paneId, status: p.status ?? null, command: p.command ? { kind: p.command.kind, title: p.command.title, argv: p.command.argv, cwd: p.command.cwd } : null }));");

async function openDocker() {
  await js("window.pelkoWorkspace.openTool('docker');");
  await until(() => js("return !!document.querySelector('.docker-panel, .docker-dialog')"), { timeout: 60000 });
}
async function openDockerWithList() {
  await openDocker();
  await until(async () => (await rowNames()).length === 5, { timeout: 60000 });
}
async function select(name) {
  await until(() => js(`const r = [...document.querySelectorAll('.docker-row')].find((x) => x.querySelector('.docker-name').textContent === arguments[0]);
    if (!r) return false; r.click(); return r.getAttribute('aria-selected') === 'true';`, name));
  await until(async () => (await text(".docker-details h3")) === name);
}
const idleRow = (name) => js(`const r = [...document.querySelectorAll('.docker-row')].find((x) => x.querySelector('.docker-name').textContent === arguments[0]);
  return !!r && r.querySelector('.docker-state').textContent !== '…' && ![...document.querySelectorAll('.docker-actions button')].some((b) => b.disabled);`, name);

test("without a project the panel only says what to do; with one it lists the engine's containers at the project's location", async (t) => {
  if (engine.error) return t.skip(engine.error);
  await openDocker();
  await until(async () => ((await text(".docker-dialog")) ?? "").includes("Open a project first — Docker runs against the active project's location."));
  assert.equal(await js("return document.querySelectorAll('.docker-row').length"), 0);
  await until(() => clickButton("Done", ".docker-dialog"));
  await until(() => js("return !document.querySelector('.docker-dialog')"));

  await until(() => click('button[aria-label="Open projects"]:not(:disabled)'), { timeout: 60000 });
  await until(() => click('.project-row[data-project-id="dock"] button[aria-label="Open Dock"]:not(:disabled)'), { timeout: 60000 });
  await until(() => js("return !document.querySelector('.projects-panel')"));
  await openDockerWithList();
  assert.deepEqual((await rowNames()).sort(), ["idle", "mute", "nosh", "talker", "web"]);
  assert.match(await text(".docker-header"), new RegExp(`${path.join(home, "w", "dock")} · local`));
  await select("web");
  const facts = await js("return Object.fromEntries([...document.querySelectorAll('.docker-facts div')].map((d) => [d.querySelector('dt').textContent, d.querySelector('dd').textContent]));");
  assert.equal(facts.ID, ids.web);
  assert.equal(facts.State, "running");
  assert.equal(facts.Ports, "—");
});

test("Start asks nothing; a declined Stop runs nothing; Stop and Restart run after their confirmation", async (t) => {
  if (engine.error) return t.skip(engine.error);
  await select("idle");
  assert.equal(await state("idle"), "created");
  await until(() => clickButton("Start", ".docker-actions"));
  await until(async () => (await state("idle")) === "running");
  await until(() => idleRow("idle"));

  await select("web");
  await until(() => clickButton("Stop", ".docker-actions"));
  await answerDialog("Stop container", ["Escape"]);
  await until(() => idleRow("web"));
  assert.equal(await state("web"), "running");
  assert.deepEqual(containerEvents("web", ["kill", "stop", "die"]), []);

  await until(() => clickButton("Stop", ".docker-actions"));
  await answerDialog("Stop container", ["Return"]);
  await until(async () => (await state("web")) === "exited");
  // The list that follows the action shows the new state.
  await until(async () => (await text(".docker-row[aria-selected=true] .docker-state")) === "exited");
  // A stopped container's shell cannot be opened; its logs can.
  const launcher = () => js("return [...document.querySelectorAll('.docker-launcher button')].map((b) => b.textContent + ':' + b.disabled).join(',')");
  await until(async () => (await launcher()) === "Open shell:true,Logs:false");
  await until(() => clickButton("Restart", ".docker-actions"));
  await answerDialog("Restart container", ["Return"]);
  await until(async () => (await state("web")) === "running");
  await until(() => idleRow("web"));
  await until(async () => (await launcher()) === "Open shell:false,Logs:false");
});

test("docker compose ps runs in the project root", async (t) => {
  if (engine.error) return t.skip(engine.error);
  await until(() => clickButton("Run docker compose ps", ".docker-compose"));
  await until(async () => ((await text(".docker-compose-output")) ?? "").startsWith("NAME"));
  const calls = readFileSync(composeLog, "utf8").split("\n").filter(Boolean).map((l) => JSON.parse(l));
  assert.deepEqual(calls.at(-1), ["compose", "ps"]);
});

test("Open shell runs the container's sh, or bash where the probe finds no sh; Logs follows in a log pane", async (t) => {
  if (engine.error) return t.skip(engine.error);
  await select("idle");
  await until(() => clickButton("Open shell", ".docker-launcher"));
  await until(() => js("return !document.querySelector('.docker-dialog')"));
  let pane = await until(async () => (await panes()).find((p) => p.command?.title === "idle · Shell"));
  assert.deepEqual(pane.command, { kind: "shell", title: "idle · Shell", argv: ["docker", "exec", "-it", ids.idle, "sh"], cwd: "/" });
  await until(() => execs("idle").includes("sh"));
  assert.deepEqual(execs("idle"), ["sh -s", "sh"]);

  await openDockerWithList();
  await select("nosh");
  await until(() => clickButton("Open shell", ".docker-launcher"));
  pane = await until(async () => (await panes()).find((p) => p.command?.title === "nosh · Shell"));
  assert.deepEqual(pane.command.argv, ["docker", "exec", "-it", ids.nosh, "bash"]);
  await until(() => execs("nosh").includes("bash"));
  assert.deepEqual(execs("nosh"), ["sh -s", "bash"]);
  // The bash pane really runs: its shell answers typed input. Typing waits
  // for its prompt: text given before the pane's terminal is drawn is lost.
  await until(async () => ((await js("return window.pelkoWorkspace.paneText(arguments[0]);", pane.paneId)) ?? "").trim() !== "", { timeout: 60000 });
  await js("window.pelkoWorkspace.typeText(arguments[0], 'echo ran-$((40+2))\\r');", pane.paneId);
  await until(async () => ((await js("return window.pelkoWorkspace.paneText(arguments[0]);", pane.paneId)) ?? "").includes("ran-42"));

  await openDockerWithList();
  await select("talker");
  await until(() => clickButton("Logs", ".docker-launcher"));
  pane = await until(async () => (await panes()).find((p) => p.command?.title === "talker · Logs"));
  assert.deepEqual(pane.command.argv, ["docker", "logs", "-f", "--tail", "200", ids.talker]);
  await until(async () => (await js("return [...document.querySelectorAll('.logpane .logtail-row')].map((r) => r.textContent).join('|')")) === "first line|second line");
  await until(async () => (await panes()).find((p) => p.paneId === pane.paneId)?.status === "open");
  assert.match(await text(".logpane .logviewer-status"), /Running/);
  const follower = () => execFileSync("ps", ["-eo", "args"], { encoding: "utf8" }).split("\n").some((l) => l.includes(`logs -f --tail 200 ${ids.talker}`));
  assert.equal(follower(), true);
  // Closing the pane ends the follower it ran.
  await until(() => clickButton("Close logs", ".logpane-header"));
  await until(async () => !(await panes()).some((p) => p.paneId === pane.paneId));
  await until(() => !follower());

  // A follower that ends by itself (its container stopped) leaves the pane closed, with no error.
  await openDockerWithList();
  await select("talker");
  await until(() => clickButton("Logs", ".docker-launcher"));
  pane = await until(async () => (await panes()).find((p) => p.command?.title === "talker · Logs" && p.status === "open"));
  await engine.docker(["stop", "talker"]);
  await until(async () => (await panes()).find((p) => p.paneId === pane.paneId)?.status === "closed");
  assert.equal(await text(".logpane .logviewer-error"), null);
  assert.match(await text(".logpane .logviewer-status"), /Stopped/);
});

test("a probe that never answers ends with the shell check's time-out and opens nothing", async (t) => {
  if (engine.error) return t.skip(engine.error);
  const before = (await panes()).length;
  await openDockerWithList();
  await select("mute");
  await until(() => clickButton("Open shell", ".docker-launcher"));
  await until(async () => ((await text(".docker-launcher")) ?? "").includes("Opening pane…"));
  await until(async () => (await text(".docker-launcher [role=alert]")) === "Shell check timed out. Try again.", { timeout: 60000 });
  assert.equal((await panes()).length, before);
  assert.deepEqual(execs("mute"), ["sh -s"]);
});

test("the daemon down, a list with a short id and 9 MiB of ps output each show their failure and no list; Retry lists again", async (t) => {
  if (engine.error) return t.skip(engine.error);
  const cases = [
    ["down", "The Docker daemon isn't running", "Docker is installed but its daemon is unreachable. Start Docker, then Refresh."],
    ["short", "docker reported an error", "Docker returned an invalid container list. Refresh before acting on containers."],
    ["flood", "Couldn't run Docker", "Docker output exceeded the 8 MiB limit."],
  ];
  for (const [mode, title, detail] of cases) {
    writeFileSync(modeFile, mode);
    await until(() => click('.docker-header button[aria-label="Refresh containers"]:not(:disabled)'));
    await until(async () => (await text(".docker-failure strong")) === title);
    assert.equal(await text(".docker-failure p"), detail);
    assert.equal(await js("return document.querySelectorAll('.docker-row').length"), 0);
  }
  writeFileSync(modeFile, "");
  await until(() => clickButton("Retry", ".docker-failure"));
  await until(async () => (await rowNames()).length === 5);
});

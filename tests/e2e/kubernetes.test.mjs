// The Kubernetes panel, the merged container logs and the Docker host scan
// in the real application. No cluster runs here: the real kubectl talks to
// a stand-in API server on loopback (tests/e2e/kube_support.mjs), named by
// the kubeconfig in the test's HOME, so kubectl's own output and failures
// are what the page reads. Docker sources and the scan use a real Docker
// Engine; the scan's SSH rows use the sshd fixture and a listener that
// accepts and never answers.
import assert from "node:assert/strict";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, test } from "node:test";
import { By, until as seen } from "selenium-webdriver";
import { spawn } from "node:child_process";
import { freePort, removeHome, sh, startApp, startSshd, startWindowManager, until } from "./driver.mjs";
import { startDockerEngine } from "./docker_support.mjs";
import { podRecord, startKubeApi } from "./kube_support.mjs";

let app, wm, home, api, engine, sshd, silent, remoteKube;

before(async () => {
  wm = await startWindowManager();
  home = mkdtempSync(path.join(tmpdir(), "pelko-e2e-k8s-"));
  api = await startKubeApi({
    namespaces: ["default", "team", "Prod"],
    pods: {
      default: [podRecord("web", { containers: ["app", "side"] }), podRecord("queued", { phase: "Pending" })],
      team: [podRecord("api", { namespace: "team" })],
    },
    logs: { "default/web/app": ["hello from app"], "default/web/side": ["hello from side"] },
  });
  // The current context is not one of the listed ones.
  api.kubeconfig(home, { contexts: ["kind-a", "team_p_z/c@u"], current: "gone" });
  engine = await startDockerEngine();
  if (!engine.error) await engine.importImage("bbx:1");
  // The fixture's sessions point docker at the engine's socket, which only
  // root may use (the scan's SSH row is refused by the daemon), and kubectl
  // at a kubeconfig of their own naming the same stand-in.
  remoteKube = mkdtempSync(path.join(tmpdir(), "pelko-e2e-k8s-remote-"));
  chmodSync(remoteKube, 0o755);
  api.kubeconfig(remoteKube, { contexts: ["remote-ctx"], current: "remote-ctx", namespace: "team" });
  chmodSync(path.join(remoteKube, ".kube"), 0o755);
  chmodSync(path.join(remoteKube, ".kube", "config"), 0o644);
  const setenv = [`--setenv=KUBECONFIG=${path.join(remoteKube, ".kube", "config")}`];
  if (!engine.error) setenv.push(`--setenv=DOCKER_HOST=${engine.host}`);
  sshd = await startSshd(setenv);
  silent = await startMute();
  const config = path.join(home, ".config", "pelko");
  mkdirSync(config, { recursive: true, mode: 0o700 });
  mkdirSync(path.join(home, "w"));
  writeFileSync(path.join(config, "projects.json"), JSON.stringify([
    { id: "k", name: "Kube", location: { kind: "local" }, root: path.join(home, "w"), trust: "trusted" },
    { id: "ks", name: "Remote", location: { kind: "ssh", hostId: "fx" }, root: "/tmp", trust: "trusted" },
  ]));
  const hosts = [];
  if (!sshd.error) {
    // The fixture's key is known already, so no test depends on another's
    // connection (the Docker scan, which records a first key silently) having trusted it.
    mkdirSync(path.join(home, ".ssh"), { recursive: true, mode: 0o700 });
    const scan = sh("ssh-keyscan", ["-p", String(sshd.port), "127.0.0.1"], { stdio: ["ignore", "pipe", "ignore"] });
    writeFileSync(path.join(home, ".ssh", "known_hosts"), scan, { mode: 0o600 });
  }
  if (!sshd.error) hosts.push({ id: "fx", label: "fixture", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "key", key_path: sshd.plainKey });
  hosts.push({ id: "mute", label: "mute", host: "127.0.0.1", port: silent.port, username: "nobody", auth: "agent" });
  writeFileSync(path.join(config, "hosts.json"), JSON.stringify(hosts), { mode: 0o600 });
  // kubectl exec needs the API's streaming upgrade, which the stand-in does
  // not speak: a kubectl first on PATH logs every argv, runs a local shell
  // for exec and hands everything else to the real one.
  const fake = path.join(home, "fakebin");
  mkdirSync(fake);
  const real = sh("sh", ["-c", "command -v kubectl"]).trim();
  writeFileSync(path.join(fake, "kubectl"), `#!/bin/sh
printf '%s\\n' "$*" >> '${path.join(home, "kubectl.log")}'
case " $* " in
  *" exec "*" sh -s ") exec sh -s ;;
  *" exec "*) exec sh ;;
esac
exec '${real}' "$@"
`, { mode: 0o755 });
  const env = engine.error ? {} : { ...engine.env };
  env.PATH = `${fake}:${env.PATH ?? process.env.PATH}`;
  app = await startApp({ home, env });
  await openProject("k", "Kube");
});

after(async () => {
  await app?.stop();
  await api?.stop();
  silent?.stop();
  await sshd?.stop?.();
  await engine?.stop?.();
  wm?.stop();
  if (home) await removeHome(home);
  if (remoteKube) rmSync(remoteKube, { recursive: true, force: true });
});

const js = (script, ...args) => app.driver.executeScript(script, ...args);
const text = (css) => js("return document.querySelector(arguments[0])?.textContent ?? null;", css);
const texts = (css) => js("return [...document.querySelectorAll(arguments[0])].map((e) => e.textContent);", css);
const clickText = async (label, within = "") =>
  (await app.driver.wait(seen.elementLocated(By.xpath(`${within}//button[normalize-space()=${JSON.stringify(label)} and not(@disabled)]`)), 30000)).click();
// Sets a control's value as a user's choice would, through React's setter.
const choose = (css, value) => js(`
  const el = document.querySelector(arguments[0]);
  if (!el) return false;
  const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value").set.call(el, arguments[1]);
  el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
  return true;`, css, value);
const dialog = (name) => `[role="dialog"][aria-label^=${JSON.stringify(name)}]`;
const inDialog = (name) => `//*[@role="dialog" and starts-with(@aria-label, ${JSON.stringify(name)})]`;
const options = (css) => js("return [...document.querySelectorAll(arguments[0] + ' option')].map((o) => o.value);", css);

async function openProject(id, name) {
  await js(`document.querySelector('[role="dialog"] [aria-label="Close"]')?.click()`);
  await until(() => js("return !document.querySelector('[role=\"dialog\"]')"));
  await (await app.driver.wait(seen.elementLocated(By.css('button[aria-label="Open projects"]')), 60000)).click();
  await (await app.driver.wait(seen.elementLocated(By.css(`.project-row[data-project-id="${id}"] button[aria-label="Open ${name}"]`)), 30000)).click();
  await until(() => js("return !document.querySelector('.projects-panel')"));
}

async function openTool(label) {
  await js(`document.querySelector('[role="dialog"] [aria-label="Close"]')?.click()`);
  // A dialog that stays (a question the test did not expect) is named.
  await until(() => js("return !document.querySelector('[role=\"dialog\"]')")).catch(async (e) => {
    throw new Error(`a dialog stayed open: ${await js("return document.querySelector('[role=\"dialog\"]')?.textContent?.slice(0, 300) ?? ''")}`, { cause: e });
  });
  await (await app.driver.wait(seen.elementLocated(By.css('[aria-label="Open Tools launcher"]')), 60000)).click();
  await (await app.driver.wait(seen.elementLocated(By.xpath(`//button[contains(@class,'tool-tile')][.//span[normalize-space()=${JSON.stringify(label)}]]`)), 30000)).click();
}

// A listener that accepts every connection and never says a word: an SSH
// peer whose greeting never comes.
async function startMute() {
  const port = await freePort();
  const proc = spawn("socat", [`TCP-LISTEN:${port},bind=127.0.0.1,fork,reuseaddr`, "SYSTEM:sleep 600"], { stdio: "ignore" });
  await until(() => sh("ss", ["-Hltn", `sport = :${port}`]).trim() !== "");
  return { port, stop: () => proc.kill() };
}

const podRequests = () => api.requests.filter((r) => /\/namespaces\/[^/]+\/pods$/.test(r.path));

test("contexts from kubectl: an unlisted current context selects nothing; a context lists its own namespace first, then pods, even when listing namespaces is forbidden", async () => {
  await openTool("Kubernetes");
  const k = dialog("Kubernetes");
  await until(async () => (await options(`${k} select[aria-label="Context"]`)).length === 3);
  assert.deepEqual(await options(`${k} select[aria-label="Context"]`), ["", "kind-a", "team_p_z/c@u"]);
  assert.equal(await js(`return document.querySelector(arguments[0]).value`, `${k} select[aria-label="Context"]`), "");
  assert.equal(await js("return !!document.querySelector(arguments[0])", `${k} select[aria-label="Namespace"]`), false);

  await choose(`${k} select[aria-label="Context"]`, "kind-a");
  // "Prod" breaks the name rule and is skipped.
  await until(async () => (await options(`${k} select[aria-label="Namespace"]`)).join() === "default,team");
  await until(async () => (await texts(`${k} .kube-pods tbody tr td:first-child`)).join() === "queued,web");
  const web = await js(`return [...document.querySelectorAll(arguments[0])].find((r) => r.cells[0].textContent === "web").innerText`, `${k} .kube-pods tbody tr`);
  assert.match(web, /^web\t2\/2\tRunning\t0\t1h\tnode-1$/);

  // Pending pods have no shell; their logs stay available.
  await clickText("queued", inDialog("Kubernetes"));
  await until(() => text(`${k} .kube-details h3`).then((t) => t === "queued"));
  assert.equal(await js(`return [...document.querySelectorAll(arguments[0] + " .docker-launcher button")].map((b) => b.textContent + ":" + b.disabled).join()`, k), "Exec:true,Logs:false");

  api.forbidNamespaces(true);
  await clickText("Refresh namespaces", inDialog("Kubernetes"));
  await until(async () => /namespaces is forbidden/.test((await text(`${k} .kube-level .kube-level [role="alert"]`)) ?? ""));
  assert.deepEqual(await options(`${k} select[aria-label="Namespace"]`), ["default"]);
  await until(async () => (await texts(`${k} .kube-pods tbody tr td:first-child`)).join() === "queued,web");
  api.forbidNamespaces(false);
});

test("auto-refresh every 5 s never overlaps a slow pods answer: the next listing starts 5 s after the last one ended", async () => {
  const k = dialog("Kubernetes");
  api.delayPods(12_000);
  const before = podRequests().length;
  await choose(`${k} select[aria-label="Auto-refresh"]`, "5000");
  await until(() => podRequests().length >= before + 2 && podRequests()[before].end !== null, { timeout: 90_000 });
  const [first, second] = podRequests().slice(before);
  assert.ok(first.end - first.start >= 11_900, "the stand-in held the first answer");
  assert.ok(second.start >= first.end + 5_000, `the second listing started ${second.start - first.end} ms after the first ended`);
  await choose(`${k} select[aria-label="Auto-refresh"]`, "0");
  api.delayPods(0);
});

test("Exec on a running pod probes with sh -s, then opens the terminal with -it", async () => {
  const k = dialog("Kubernetes");
  await clickText("web", inDialog("Kubernetes"));
  await until(() => text(`${k} .kube-details h3`).then((t) => t === "web"));
  await clickText("Exec", `//*[contains(@class,'kube-details')]`);
  await until(() => js("return !document.querySelector(arguments[0])", k));
  const log = () => readFileSync(path.join(home, "kubectl.log"), "utf8").split("\n").filter((l) => / exec /.test(l));
  await until(() => log().length === 2, { timeout: 60000 });
  assert.deepEqual(log(), [
    "--context kind-a --request-timeout=20s exec -n default web -- sh -s",
    "--context kind-a --request-timeout=0 exec -it -n default web -- sh",
  ]);
  await openTool("Kubernetes");
  await until(async () => (await options(`${k} select[aria-label="Context"]`)).length === 3);
  await choose(`${k} select[aria-label="Context"]`, "kind-a");
  await until(async () => (await texts(`${k} .kube-pods tbody tr td:first-child`)).join() === "queued,web");
});

test("Logs on a pod container opens a pane following kubectl logs", async () => {
  const k = dialog("Kubernetes");
  await clickText("Refresh pods", inDialog("Kubernetes"));
  await clickText("web", inDialog("Kubernetes"));
  await until(() => text(`${k} .kube-details h3`).then((t) => t === "web"));
  await choose(`${k} select[aria-label="Container"]`, "side");
  await clickText("Logs", `//*[contains(@class,'kube-details')]`);
  await until(() => js("return !document.querySelector(arguments[0])", k));
  await until(async () => /hello from side/.test((await text(".logpane")) ?? ""), { timeout: 60000 });
  const logs = api.requests.filter((r) => r.path.endsWith("/web/log"));
  assert.match(logs.at(-1).query, /container=side/);
  assert.match(logs.at(-1).query, /follow=true/);
});

test("merged logs: a pod source and a Docker container removed meanwhile, each tagged; the removed one ends with its exit and Docker's message", async (t) => {
  if (engine.error) return t.skip(engine.error);
  const id = await engine.run({ image: "bbx:1", name: "goner" });
  await openTool("Container Logs");
  const m = dialog("Container Logs");
  await until(async () => (await texts(`${m} .mlogs-list label`)).some((l) => l.startsWith("docker/goner")));
  await engine.docker(["rm", "-f", id]);
  await (await app.driver.findElement(By.xpath(`//*[contains(@class,'mlogs-list')]//label[starts-with(normalize-space(),'docker/goner')]/input`))).click();
  await until(async () => /Stream exited with code 1\. See source output above\./.test((await text(`${m} .mlogs-selected`)) ?? ""), { timeout: 60000 });
  const log = await text(`${m} [aria-label="Merged container logs"]`);
  assert.match(log, /\[docker\/goner\] (Error response from daemon|Error): No such container/);
  assert.match(log, /\[docker\/goner\] Stream exited with code 1\. See source output above\./);

  await choose(`${m} select[aria-label="Browse"]`, "k8s");
  await until(async () => (await options(`${m} select[aria-label="Context"]`)).length === 3);
  await choose(`${m} select[aria-label="Context"]`, "kind-a");
  await until(async () => (await texts(`${m} .mlogs-list label`)).some((l) => l.startsWith("k8s/kind-a/default/web/app")));
  await (await app.driver.findElement(By.xpath(`//*[contains(@class,'mlogs-list')]//label[starts-with(normalize-space(),'k8s/kind-a/default/web/app')]/input`))).click();
  await until(async () => /\[k8s\/kind-a\/default\/web\/app\] hello from app/.test((await text(`${m} [aria-label="Merged container logs"]`)) ?? ""), { timeout: 60000 });
  assert.match(await text(`${m} h3`), /^Select sources \(2\/8\)$/);
  // The removed container's source still counts until it is deselected.
  await clickText("Deselect", `//*[contains(@class,'mlogs-selected')]/li[.//span[starts-with(normalize-space(),'k8s/')]]`);
  await until(async () => (await text(`${m} h3`)) === "Select sources (1/8)", { timeout: 60000 });
  assert.match(await text(`${m} [aria-label="Merged container logs"]`), /\[k8s\/kind-a\/default\/web\/app\] Stopped following\./);
});

test("scan hosts for Docker: local with counts, the SSH host refused by the daemon, the silent host timed out", async (t) => {
  if (engine.error) return t.skip(engine.error);
  if (sshd.error) return t.skip(sshd.error);
  await engine.run({ image: "bbx:1", name: "kept" });
  await openTool("Scan hosts for Docker");
  const s = dialog("Scan hosts for Docker");
  await until(async () => /^3 hosts to scan \(local \+ saved SSH\)\./.test((await text(`${s} [role="status"]`)) ?? ""));
  await clickText("Scan", inDialog("Scan hosts for Docker"));
  await until(async () => /^3 scanned · 1 with Docker$/.test((await text(`${s} [role="status"]`)) ?? ""), { timeout: 60000 });
  const row = (key) => js(`const r = document.querySelector(arguments[0] + ' [data-host="' + arguments[1] + '"]');
    return { chip: r.querySelector(".docker-state").textContent, error: r.querySelector(".scan-error")?.textContent ?? null,
             open: !r.querySelector("button").disabled, tone: r.querySelector(".status-dot").className };`, s, key);
  const local = await row("local");
  assert.match(local.chip, /^Docker \d+\.\d+[^ ]* · 1 running \/ 1 · 1 image$/);
  assert.equal(local.open, true);
  const fx = await row("ssh:fx");
  assert.equal(fx.chip, "Permission denied");
  assert.match(fx.error, /permission denied/i);
  assert.equal(fx.open, false);
  assert.match(fx.tone, /tone-warn/);
  assert.deepEqual(await row("ssh:mute"), { chip: "Unreachable", error: "Connection timed out.", open: false, tone: "status-dot tone-off" });

  // Open on the local row: the Docker panel on that host, without a project.
  await (await app.driver.findElement(By.css(`${s} [data-host="local"] button`))).click();
  await until(async () => (await texts('[role="dialog"] .docker-name')).includes("kept"), { timeout: 60000 });
  assert.equal(await js(`return document.querySelector('[role="dialog"]').getAttribute("aria-label")`), "Docker — This machine (local)");
});

test("over SSH: the remote account's kubeconfig gives the contexts, its namespace is chosen first and the SSH note is shown", async (t) => {
  if (sshd.error) return t.skip(sshd.error);
  await openProject("ks", "Remote");
  await openTool("Kubernetes");
  const k = dialog("Kubernetes — Remote");
  await until(async () => (await js("return document.querySelector(arguments[0] + ' select[aria-label=\"Context\"]')?.value ?? ''", k)) === "remote-ctx", { timeout: 60000 });
  assert.match(await text(k), /Over SSH, Stop closes the channel but may leave the remote kubectl logs process running\./);
  await until(async () => (await options(`${k} select[aria-label="Namespace"]`)).join() === "team,default");
  await until(async () => (await texts(`${k} .kube-pods tbody tr td:first-child`)).join() === "api");
});

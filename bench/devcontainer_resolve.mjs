// The measurement behind devcontainer_resolve.sh. A real Docker Engine of the
// tests' own (tests/e2e/docker_support.mjs) with the tests' Compose plugin,
// and a project whose devcontainer.json names a Compose file and service;
// its container carries that service's Compose labels only, so the lookup
// takes the Compose way: `docker ps` by label (nothing), `docker compose … ps`,
// then `docker inspect` of the one found. Ours: `resolveDevcontainer` in the
// real program's page (the folder listings and the file read through the
// core's file layer, the docker commands through its command execution),
// timed inside the page. Theirs: one `sh -c` running `ls` of the two
// folders, `cat` of the file and the same three docker argv; over SSH
// through an OpenSSH connection kept open (ControlMaster), as ours reuses
// the core's. Over SSH the SSH test server's user runs both, its server
// setting DOCKER_HOST. Who goes first alternates (PELKO_BENCH_DC_ROUNDS
// rounds, 10 unless set); medians and ranges; ratios ours / theirs.
import { execFileSync, spawnSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { removeHome, sh, startApp, startSshd } from "../tests/e2e/driver.mjs";
import { startDockerEngine } from "../tests/e2e/docker_support.mjs";

const ROUNDS = Number(process.env.PELKO_BENCH_DC_ROUNDS ?? 10);
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const spread = (v) => `median ${median(v).toFixed(1)} ms (${Math.min(...v).toFixed(1)}–${Math.max(...v).toFixed(1)})`;
const quote = (s) => `'${s.replace(/'/g, "'\\''")}'`;

const engine = await startDockerEngine();
if (engine.error) {
  console.log(`devcontainer_resolve: no Docker Engine here: ${engine.error}`);
  process.exit(0);
}
chmodSync(engine.dir, 0o755);
chmodSync(engine.host.replace(/^unix:\/\//, ""), 0o666);
const sshd = await startSshd([`--setenv=DOCKER_HOST=${engine.host}`]);
const work = mkdtempSync(path.join(tmpdir(), "pelko-bench-dc-"));
chmodSync(work, 0o755);
const root = path.join(work, "proj");
const dc = path.join(root, ".devcontainer");
const configFile = path.join(dc, "devcontainer.json");
const composeFile = path.join(dc, "compose.yml");
mkdirSync(dc, { recursive: true });
writeFileSync(configFile, `// bench\n{ "name": "Bench", "dockerComposeFile": "compose.yml", "service": "dev", "workspaceFolder": "/workspaces/proj", }\n`);
writeFileSync(composeFile, "services:\n  dev:\n    image: bbx:1\n");
await engine.importImage("bbx:1");
const container = await engine.run({
  image: "bbx:1",
  labels: {
    "com.docker.compose.project": "devcontainer",
    "com.docker.compose.service": "dev",
    "com.docker.compose.project.working_dir": dc,
    "com.docker.compose.project.config_files": composeFile,
  },
});
const home = mkdtempSync(path.join(tmpdir(), "pelko-bench-dc-home-"));
engine.installCompose(home);
const hosts = [];
let userHome = null;
if (!sshd.error) {
  hosts.push({ id: "fx", label: "fixture", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "key", key_path: sshd.plainKey });
  mkdirSync(path.join(home, ".ssh"), { mode: 0o700 });
  writeFileSync(path.join(home, ".ssh", "known_hosts"), sh("ssh-keyscan", ["-p", String(sshd.port), "127.0.0.1"], { stdio: ["ignore", "pipe", "ignore"] }), { mode: 0o600 });
  // The same plugin for the SSH user, its log writable by that user.
  userHome = sh("getent", ["passwd", sshd.user]).split(":")[5];
  const log = engine.installCompose(userHome);
  writeFileSync(log, "");
  chmodSync(log, 0o666);
  sh("chown", ["-R", `${sshd.user}:`, path.join(userHome, ".docker")]);
}
mkdirSync(path.join(home, ".config", "pelko"), { recursive: true });
writeFileSync(path.join(home, ".config", "pelko", "hosts.json"), JSON.stringify(hosts), { mode: 0o600 });
const app = await startApp({ home, env: engine.env });
const d = app.driver;

// The folders, the file and the lookup's three argv (ui/src/projects/devcontainer.ts).
const script = [
  `ls -a ${quote(root)} ${quote(dc)} >/dev/null`,
  `cat ${quote(configFile)} >/dev/null`,
  ["docker", "ps", "--no-trunc", "--filter", "status=running", "--filter", `label=devcontainer.local_folder=${root}`,
    "--filter", `label=devcontainer.config_file=${configFile}`, "--filter", "label=com.docker.compose.service=dev", "--format", "{{json .}}"].map(quote).join(" ") + " >/dev/null",
  ["docker", "compose", "-f", composeFile, "ps", "--format", "json", "--status", "running", "dev"].map(quote).join(" ") + " >/dev/null",
  ["docker", "inspect", "--format", "{{json .Config.Labels}}", container].map(quote).join(" ") + " >/dev/null",
].join(" && ");
const control = path.join(work, "ssh-control");
const sshArgs = sshd.error ? [] : ["-p", String(sshd.port), "-i", sshd.plainKey, "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
  "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "ControlMaster=auto", "-o", `ControlPath=${control}`, "-o", "ControlPersist=600",
  `${sshd.user}@127.0.0.1`];
function theirsOnce(remote) {
  const t0 = process.hrtime.bigint();
  const r = remote
    ? spawnSync("ssh", [...sshArgs, `sh -c ${quote(script)}`], { encoding: "utf8" })
    : spawnSync("sh", ["-c", script], { env: { ...process.env, ...engine.env, HOME: home }, encoding: "utf8" });
  if (r.status !== 0) throw new Error(`sh -c: ${r.stderr}`);
  return Number(process.hrtime.bigint() - t0) / 1e6;
}
const oursOnce = (remote) => d.executeAsyncScript(
  `const [remote, root, hosts, done] = arguments;
   (async () => {
     const dc = await import("/assets/devcontainer.js");
     const { createFiles } = await import("/assets/files.js");
     window.__benchFiles ??= createFiles(async (id) => hosts.find((h) => h.id === id) ?? null);
     const location = remote ? { kind: "ssh", hostId: "fx" } : { kind: "local" };
     const project = { id: "b", name: "b", location, root, trust: "trusted", execution: { kind: "devcontainer" } };
     const t0 = performance.now();
     const r = await dc.resolveDevcontainer(project, window.__benchFiles, dc.runDockerLookup, remote ? hosts[0] : null);
     return { ms: performance.now() - t0, container: r.container };
   })().then(done, (e) => done({ error: String(e && e.message || e) }));`,
  remote, root, hosts,
).then((r) => {
  if (r.error) throw new Error(r.error);
  if (r.container !== container) throw new Error(`resolved ${r.container}, not ${container}`);
  return r.ms;
});

try {
  await d.manage().setTimeouts({ script: 120000 });
  for (const remote of sshd.error ? [false] : [false, true]) {
    // One of each first: connections open, caches warm.
    await oursOnce(remote);
    theirsOnce(remote);
    const ours = [], theirs = [];
    for (let round = 0; round < ROUNDS; round++) {
      if (round % 2 === 0) {
        ours.push(await oursOnce(remote));
        theirs.push(theirsOnce(remote));
      } else {
        theirs.push(theirsOnce(remote));
        ours.push(await oursOnce(remote));
      }
    }
    console.log(`devcontainer_resolve ${remote ? "over SSH" : "locally"} (${ROUNDS} rounds): resolveDevcontainer ${spread(ours)};` +
      ` one sh -c of ls, cat and the three docker commands ${spread(theirs)}; ratio ${(median(ours) / median(theirs)).toFixed(2)} (goal at most 1.5)`);
  }
  if (sshd.error) console.log(`devcontainer_resolve: over SSH not measured: ${sshd.error}`);
} catch (e) {
  console.log(`devcontainer_resolve: failed: ${e?.message ?? e}`);
  process.exitCode = 1;
} finally {
  await app.stop();
  if (!sshd.error) spawnSync("ssh", ["-o", `ControlPath=${control}`, "-O", "exit", "x"], { stdio: "ignore" });
  await sshd.stop?.();
  if (userHome) rmSync(path.join(userHome, ".docker"), { recursive: true, force: true });
  await engine.stop();
  await removeHome(home);
  rmSync(work, { recursive: true, force: true });
}

// A real Docker Engine for tests, and the `docker compose` stand-in.
//
//   const engine = await startDockerEngine();   // or {error} where dockerd cannot run
//   engine.host            DOCKER_HOST value (unix:// socket in the engine's temp folder)
//   engine.env             {DOCKER_HOST, PATH} to hand to a program under test: PATH starts
//                          with engine.binDir, where `docker` is Debian's client
//   engine.docker(args)    runs Debian's client against the engine, resolves stdout
//   await engine.importImage("bbx:1")              busybox root with sh
//   await engine.importImage("bbx:nosh", {shell: "bash"}) a root with no `sh`, only `bash`
//   await engine.importImage("bbx:mute", {shell: "silent"}) an `sh` that never answers (it sleeps)
//   await engine.run({image, labels, name, mounts}) `docker run -d --network none [-v mount]… sleep`,
//                          resolves the full id
//   engine.events()        {lines(): parsed `docker events` objects so far, stop()}
//   engine.installCompose(home) writes the stand-in CLI plugin to home/.docker/cli-plugins
//                          and returns the path of its argv log (one JSON array per call)
//   engine.downHost        DOCKER_HOST of a socket no daemon listens on (the daemon-down case)
//   await engine.stop()    ends the daemon and removes its folder
//
// The daemon is Debian's docker.io dockerd, run as root with its own data root,
// exec root and socket, no bridge, no iptables and the vfs storage driver; no
// registry is reachable, so images come from `docker import` of a busybox-static
// root. One engine per test file.
import { execFile, execFileSync, spawn } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";

const execFileP = promisify(execFile);
export const DOCKER = "/usr/bin/docker";
const DOCKERD = "/usr/sbin/dockerd";
const BUSYBOX = "/bin/busybox";

async function waitFor(fn, limitMs, what) {
  const end = Date.now() + limitMs;
  for (;;) {
    try {
      if (await fn()) return;
    } catch {}
    if (Date.now() > end) throw new Error(`${what} did not happen in time`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export async function startDockerEngine() {
  if (process.getuid?.() !== 0) return { error: "the Docker Engine needs root" };
  if (!existsSync(DOCKERD) || !existsSync(DOCKER) || !existsSync(BUSYBOX)) return { error: "docker.io or busybox-static is not installed" };
  const dir = mkdtempSync(path.join(tmpdir(), "pelko-docker-"));
  const sock = path.join(dir, "d.sock");
  const host = `unix://${sock}`;
  const binDir = path.join(dir, "bin");
  mkdirSync(binDir);
  symlinkSync(DOCKER, path.join(binDir, "docker"));
  const daemon = spawn(
    DOCKERD,
    [
      "--data-root", path.join(dir, "root"), "--exec-root", path.join(dir, "exec"), "-H", host,
      "--pidfile", path.join(dir, "d.pid"), "--iptables=false", "--ip6tables=false", "--bridge=none",
      "--storage-driver=vfs",
    ],
    { stdio: ["ignore", "ignore", "pipe"] },
  );
  let log = "";
  daemon.stderr.on("data", (d) => (log = (log + d).slice(-20000)));
  const exited = new Promise((r) => daemon.once("exit", r));
  // A test file ended from outside runs no `after`: the daemon still ends
  // (SIGTERM, so it takes down its own mounts) when this process does.
  const endDaemon = () => daemon.exitCode === null && daemon.kill("SIGTERM");
  process.once("exit", endDaemon);
  const env = { DOCKER_HOST: host, PATH: `${binDir}:${process.env.PATH}` };
  const docker = async (args, { input } = {}) => {
    if (input === undefined) return (await execFileP(DOCKER, args, { env: { ...process.env, ...env }, maxBuffer: 64 << 20 })).stdout;
    return new Promise((resolve, reject) => {
      const p = spawn(DOCKER, args, { env: { ...process.env, ...env }, stdio: ["pipe", "pipe", "pipe"] });
      let out = "", err = "";
      p.stdout.on("data", (d) => (out += d));
      p.stderr.on("data", (d) => (err += d));
      p.once("exit", (code) => (code === 0 ? resolve(out) : reject(new Error(`docker ${args.join(" ")}: ${err}`))));
      input.pipe(p.stdin);
    });
  };
  const stop = async () => {
    try {
      const ids = (await docker(["ps", "-aq"])).split("\n").filter(Boolean);
      if (ids.length) await docker(["rm", "-f", ...ids]);
    } catch {}
    process.off("exit", endDaemon);
    if (daemon.exitCode === null) daemon.kill("SIGTERM");
    const killLimit = setTimeout(() => daemon.kill("SIGKILL"), 20000);
    await exited;
    clearTimeout(killLimit);
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    await waitFor(async () => (await docker(["version", "--format", "{{.Server.Version}}"])).trim() !== "", 60000, "dockerd start");
  } catch (e) {
    await stop();
    return { error: `dockerd did not start: ${e.message}\n${log}` };
  }

  let rootCount = 0;
  async function importImage(name, { shell = "sh" } = {}) {
    const root = path.join(dir, `image-root-${rootCount++}`);
    mkdirSync(path.join(root, "bin"), { recursive: true });
    execFileSync("cp", [BUSYBOX, path.join(root, "bin", "busybox")]);
    for (const applet of ["ls", "cat", "echo", "sleep", "true", "env", "pwd", "id"]) symlinkSync("busybox", path.join(root, "bin", applet));
    if (shell === "sh") symlinkSync("busybox", path.join(root, "bin", "sh"));
    else if (shell === "silent") writeFileSync(path.join(root, "bin", "sh"), "#!/bin/busybox ash\nexec /bin/busybox sleep 100000\n", { mode: 0o755 });
    else writeFileSync(path.join(root, "bin", "bash"), '#!/bin/busybox ash\nexec /bin/busybox ash "$@"\n', { mode: 0o755 });
    const tar = spawn("tar", ["-C", root, "-c", "."], { stdio: ["ignore", "pipe", "inherit"] });
    await docker(["import", "-", name], { input: tar.stdout });
  }

  async function run({ image, labels = {}, name, mounts = [] } = {}) {
    const args = ["run", "-d", "--network", "none"];
    if (name) args.push("--name", name);
    for (const m of mounts) args.push("-v", m);
    for (const [k, v] of Object.entries(labels)) args.push("--label", `${k}=${v}`);
    args.push(image, "sleep", "100000");
    return (await docker(args)).trim();
  }

  function events() {
    const p = spawn(DOCKER, ["events", "--format", "{{json .}}"], { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "ignore"] });
    let text = "";
    p.stdout.on("data", (d) => (text += d));
    return {
      lines: () => text.split("\n").filter(Boolean).map((l) => JSON.parse(l)),
      stop: () => p.kill(),
    };
  }

  function installCompose(home) {
    const plugins = path.join(home, ".docker", "cli-plugins");
    mkdirSync(plugins, { recursive: true });
    const logPath = path.join(dir, `compose-${path.basename(home)}.log`);
    const file = path.join(plugins, "docker-compose");
    writeFileSync(file, composePlugin(DOCKER, logPath));
    chmodSync(file, 0o755);
    return logPath;
  }

  return { host, env, binDir, dir, docker, importImage, run, events, installCompose, downHost: `unix://${path.join(dir, "none.sock")}`, stop };
}


// The stand-in `docker compose`: a CLI plugin that answers `ps`, `config`
// (also `--format json`, for Compose files written as JSON) and `down` from
// the real daemon's containers and their Compose labels, in the formats
// Docker's CLI reference gives, starts each service's container for `up -d`,
// and appends every argv to its log.
function composePlugin(docker, logPath) {
  return `#!/usr/bin/python3
import json, os, re, subprocess, sys
DOCKER = ${JSON.stringify(docker)}
args = sys.argv[1:]
if args[:1] == ["docker-cli-plugin-metadata"]:
    print(json.dumps({"SchemaVersion": "0.1.0", "Vendor": "Pelko tests", "Version": "v2.0.0-test", "ShortDescription": "Compose stand-in"}))
    sys.exit(0)
with open(${JSON.stringify(logPath)}, "a") as log:
    log.write(json.dumps(args) + "\\n")
if args[:1] == ["compose"]:
    args = args[1:]
files, project, rest = [], None, []
i = 0
while i < len(args):
    a = args[i]
    if a in ("-f", "--file"):
        files.append(args[i + 1]); i += 2; continue
    if a in ("-p", "--project-name"):
        project = args[i + 1]; i += 2; continue
    rest = args[i:]; break
if not files:
    files = ["compose.yaml"]
workdir = os.path.dirname(os.path.abspath(files[0]))
if project is None:
    # As Compose names a project after its folder: lower case, only [-_a-z0-9], no leading - or _.
    project = re.sub(r"[^-_a-z0-9]", "", os.path.basename(workdir).lower()).lstrip("-_")
def containers(all_states):
    cmd = [DOCKER, "ps", "--no-trunc", "--format", "{{json .}}", "--filter", "label=com.docker.compose.project=" + project]
    if all_states:
        cmd.insert(2, "-a")
    out = subprocess.run(cmd, capture_output=True, text=True)
    if out.returncode != 0:
        sys.stderr.write(out.stderr); sys.exit(out.returncode)
    rows = []
    for line in out.stdout.splitlines():
        if not line.strip():
            continue
        c = json.loads(line)
        labels = dict(kv.split("=", 1) for kv in c.get("Labels", "").split(",") if "=" in kv)
        rows.append({"ID": c["ID"], "Name": c["Names"], "Image": c["Image"], "Command": c["Command"].strip('"'),
                     "Project": project, "Service": labels.get("com.docker.compose.service", ""),
                     "Created": 0, "State": c["State"], "Status": c["Status"], "Health": "", "ExitCode": 0,
                     "Publishers": []})
    return rows
if not rest:
    sys.stderr.write("Usage:  docker compose [OPTIONS] COMMAND\\n"); sys.exit(1)
cmd, opts = rest[0], rest[1:]
if cmd == "ps":
    fmt, status, services, all_states = "table", None, [], False
    i = 0
    while i < len(opts):
        o = opts[i]
        if o == "--format": fmt = opts[i + 1]; i += 2; continue
        if o == "--status": status = opts[i + 1]; i += 2; continue
        if o in ("-a", "--all"): all_states = True; i += 1; continue
        services.append(o); i += 1
    rows = [r for r in containers(all_states or status is not None)
            if (not services or r["Service"] in services) and (status is None or r["State"] == status)]
    if fmt == "json":
        for r in rows:
            print(json.dumps(r, separators=(",", ":")))
    else:
        print("NAME                IMAGE               COMMAND             SERVICE             CREATED             STATUS              PORTS")
        for r in rows:
            print("  ".join([r["Name"], r["Image"], '"' + r["Command"] + '"', r["Service"], "", r["Status"], ""]))
    sys.exit(0)
def model():
    # The stand-in reads Compose files written as JSON (which is YAML too),
    # later files over earlier ones key by key, as Compose merges them.
    merged = {}
    for f in files:
        with open(f if os.path.isabs(f) else os.path.join(os.getcwd(), f)) as fh:
            for k, v in json.load(fh).items():
                merged[k] = {**merged[k], **v} if isinstance(v, dict) and isinstance(merged.get(k), dict) else v
    return {"name": project, **merged}
if cmd == "config":
    if opts[:2] == ["--format", "json"]:
        print(json.dumps(model(), indent=2))
        sys.exit(0)
    print("name: " + project)
    for f in files:
        with open(f if os.path.isabs(f) else os.path.join(os.getcwd(), f)) as fh:
            sys.stdout.write(fh.read())
    sys.exit(0)
if cmd == "up":
    if opts != ["-d"]:
        sys.stderr.write("the stand-in runs only up -d\\n"); sys.exit(1)
    for name, service in model().get("services", {}).items():
        command = service.get("command", [])
        command = command.split() if isinstance(command, str) else command
        out = subprocess.run([DOCKER, "run", "-d", "--network", "none",
                              "--label", "com.docker.compose.project=" + project,
                              "--label", "com.docker.compose.service=" + name,
                              "--name", project + "-" + name + "-1", service["image"]] + command, capture_output=True, text=True)
        if out.returncode != 0:
            sys.stderr.write(out.stderr); sys.exit(out.returncode)
    sys.exit(0)
if cmd == "down":
    ids = [r["ID"] for r in containers(True)]
    if ids:
        subprocess.run([DOCKER, "rm", "-f"] + ids, capture_output=True)
    sys.exit(0)
sys.stderr.write("unknown docker command: \\"compose " + cmd + "\\"\\n")
sys.exit(1)
`;
}

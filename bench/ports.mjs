// The measurement behind ports.sh. 200 listening sockets held by one python
// process on this machine, and 200 more held on the SSH test server by its
// user (started over ssh, so that user's lsof sees them). Ours:
// `discoverListeners` of the real program's Services & ports panel (lsof run
// through the core's command execution, read, parsed and merged), timed in
// the page. Theirs, alternating with ours in the same run: `lsof -nP
// -iTCP -sTCP:LISTEN` run directly here, and over SSH `ssh host lsof …`
// with a connection of its own each time and through a ControlMaster
// connection kept open (as the core keeps its own). PELKO_BENCH_PORTS_ROUNDS
// rounds (20 unless set); medians and their ratios (below 1: faster).
import { execFile, spawn } from "node:child_process";
import { promisify } from "node:util";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { removeHome, sh, startApp, startSshd } from "../tests/e2e/driver.mjs";

const LISTENERS = 200;
const ROUNDS = Number(process.env.PELKO_BENCH_PORTS_ROUNDS ?? 20);
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const run = promisify(execFile);
const LSOF = ["lsof", "-nP", "-iTCP", "-sTCP:LISTEN"];
// Holds the sockets until its standard input closes.
const HOLDER = `import socket,sys\nk=[]\nfor _ in range(${LISTENERS}):\n  s=socket.socket();s.bind(("127.0.0.1",0));s.listen();k.append(s)\nprint("ready",flush=True)\nsys.stdin.read()`;

function hold(argv) {
  const p = spawn(argv[0], argv.slice(1), { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    p.stdout.once("data", () => resolve(p));
    p.once("exit", (code) => reject(new Error(`the listener holder ended early (${code})`)));
  });
}

const time = async (f) => {
  const t0 = process.hrtime.bigint();
  await f();
  return Number(process.hrtime.bigint() - t0) / 1e6;
};

const sshd = await startSshd();
const home = mkdtempSync(path.join(tmpdir(), "pelko-bench-ports-"));
mkdirSync(path.join(home, ".ssh"), { recursive: true, mode: 0o700 });
const holders = [await hold(["python3", "-c", HOLDER])];
let sshBase = null;
if (!sshd.error) {
  const scan = sh("ssh-keyscan", ["-p", String(sshd.port), "127.0.0.1"], { stdio: ["ignore", "pipe", "ignore"] });
  writeFileSync(path.join(home, ".ssh", "known_hosts"), scan, { mode: 0o600 });
  sshBase = ["-p", String(sshd.port), "-i", sshd.plainKey, "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR"];
  // Its program has no single quote, so the remote shell takes it as one word.
  holders.push(await hold(["ssh", ...sshBase, `${sshd.user}@127.0.0.1`, `python3 -c '${HOLDER}'`]));
}
const app = await startApp({ home });
await app.driver.manage().setTimeouts({ script: 600000 });

// One discovery in the page; its time and the listeners found.
async function ours(where, host) {
  const r = await app.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     (async () => {
       const ports = await import("/assets/ports.js");
       const t0 = performance.now();
       const r = await ports.discoverListeners(arguments[0], arguments[1], new AbortController().signal);
       return { ms: performance.now() - t0, count: r.ports.length, tool: r.tool };
     })().then(done, (e) => done({ error: String(e && e.message || e) }));`,
    where, host,
  );
  if (r.error) throw new Error(r.error);
  if (r.count < LISTENERS) throw new Error(`only ${r.count} listeners found with ${r.tool}`);
  return r.ms;
}

async function compare(label, mine, peers) {
  const times = { ours: [] };
  for (const name of Object.keys(peers)) times[name] = [];
  // One untimed round first: connections made, caches warm on both sides.
  await mine();
  for (const f of Object.values(peers)) await f();
  for (let i = 0; i < ROUNDS; i++) {
    times.ours.push(await time(mine));
    for (const [name, f] of Object.entries(peers)) times[name].push(await time(f));
  }
  const ourMedian = median(times.ours);
  console.log(`${label}, ours (discoverListeners through the core): median ${ourMedian.toFixed(1)} ms (${ROUNDS} runs)`);
  for (const [name, v] of Object.entries(times)) {
    if (name === "ours") continue;
    console.log(`${label}, ${name}: median ${median(v).toFixed(1)} ms; ratio ours/${name} ${(ourMedian / median(v)).toFixed(2)}`);
  }
}

try {
  console.log(`load average ${sh("cat", ["/proc/loadavg"]).trim()}`);
  await compare("local", () => ours({ kind: "local" }, null), {
    "lsof run directly": () => run(LSOF[0], LSOF.slice(1), { env: { ...process.env, LC_ALL: "C" }, maxBuffer: 1 << 22 }),
  });
  if (!sshBase) {
    console.log(`over SSH: the SSH test server cannot run here: ${sshd.error}`);
  } else {
    const host = { id: "fx", label: "fixture", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "key", key_path: sshd.plainKey };
    const control = path.join(home, "cm");
    const master = spawn("ssh", [...sshBase, "-M", "-S", control, "-N", `${sshd.user}@127.0.0.1`], { stdio: "ignore" });
    await run("sh", ["-c", `for i in $(seq 100); do ssh -S '${control}' -O check x 2>/dev/null && exit 0; sleep 0.1; done; exit 1`]);
    const ssh = (extra) => () => run("ssh", [...sshBase, ...extra, `${sshd.user}@127.0.0.1`, "LC_ALL=C", ...LSOF], { maxBuffer: 1 << 22 });
    try {
      await compare("SSH", () => ours({ kind: "ssh", hostId: "fx" }, host), {
        "ssh host lsof, a connection each": ssh([]),
        "ssh host lsof through a ControlMaster": ssh(["-S", control]),
      });
    } finally {
      master.kill();
    }
  }
  console.log(`load average ${sh("cat", ["/proc/loadavg"]).trim()}`);
} finally {
  await app.stop();
  for (const h of holders) h.stdin.end();
  await sshd.stop?.();
  await removeHome(home);
}

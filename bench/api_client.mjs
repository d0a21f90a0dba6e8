// The measurement behind api_client.sh. A loopback HTTP server answers a
// small JSON body. Ours: `sendApiRequest` of the real program's API client
// (validate, run curl through the core's command execution, parse), timed
// inside the page for each of PELKO_BENCH_API_COUNT GETs (200 unless set),
// on this machine and on the SSH test server. Theirs, in the same run:
// `curl -s` in a shell loop timing each call, and `ssh host curl -s …` per
// request with the same key. p50 and p95 of one send; ratios of the p50s
// (below 1: faster). Then a collection of 50 GET steps run by the client's
// runner, against a shell script of the same 50 `curl -s` commands (over
// SSH: the script run by one `ssh host sh -c …`), PELKO_BENCH_API_ROUNDS
// rounds (3 unless set), median of the whole run. Ours and the peer's take
// turns throughout, who goes first alternating.
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { removeHome, sh, startApp, startSshd } from "../tests/e2e/driver.mjs";

const COUNT = Number(process.env.PELKO_BENCH_API_COUNT ?? 200);
const STEPS = 50;
const ROUNDS = Number(process.env.PELKO_BENCH_API_ROUNDS ?? 3);
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const pct = (v, p) => [...v].sort((a, b) => a - b)[Math.min(v.length - 1, Math.floor((v.length * p) / 100))];
const line = (name, v) => `${name}: p50 ${pct(v, 50).toFixed(1)} ms, p95 ${pct(v, 95).toFixed(1)} ms (${v.length} requests)`;

const server = createServer((req, res) => {
  res.setHeader("Content-Type", "application/json");
  res.end('{"ok":true}');
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const url = `http://127.0.0.1:${server.address().port}/bench`;
const sshd = await startSshd();
const home = mkdtempSync(path.join(tmpdir(), "pelko-bench-api-"));
mkdirSync(path.join(home, ".ssh"), { recursive: true, mode: 0o700 });
if (!sshd.error) {
  const scan = sh("ssh-keyscan", ["-p", String(sshd.port), "127.0.0.1"], { stdio: ["ignore", "pipe", "ignore"] });
  writeFileSync(path.join(home, ".ssh", "known_hosts"), scan, { mode: 0o600 });
}
const app = await startApp({ home });
await app.driver.manage().setTimeouts({ script: 600000 });

async function ours(where, host, count) {
  return app.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     (async () => {
       const api = await import("/assets/api.js");
       const request = api.prepareApiRequest({ ...api.newApiRequest(), url: arguments[0] }, new Map(), new Set());
       const times = [];
       for (let i = 0; i < arguments[3]; i++) {
         const t0 = performance.now();
         const r = await api.sendApiRequest(request, arguments[1], arguments[2], { cwd: "" });
         if (r.status !== 200) throw new Error("status " + r.status);
         times.push(performance.now() - t0);
       }
       return times;
     })().then(done, (e) => done(String(e && e.message || e)));`,
    url, where, host, count,
  );
}

// Run without blocking: the server answering it lives in this process.
// bash reads the clock without a process of its own ($EPOCHREALTIME), so
// the loop times curl and little else.
async function theirs(prefix, count) {
  const script = `for i in $(seq ${count}); do s=$EPOCHREALTIME; ${prefix} curl -s '${url}' >/dev/null || exit 1; e=$EPOCHREALTIME; echo "$s $e"; done`;
  const { stdout } = await promisify(execFile)("bash", ["--noprofile", "--norc", "-c", script], { encoding: "utf8", maxBuffer: 1 << 20 });
  return stdout.trim().split("\n").map((l) => {
    const [s, e] = l.split(" ").map(Number);
    return (e - s) * 1000;
  });
}

async function ourCollection(where, host) {
  return app.driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     (async () => {
       const api = await import("/assets/api.js");
       const request = { ...api.newApiRequest(), url: arguments[0] };
       const steps = Array.from({ length: arguments[3] }, (_, i) => ({ id: "s" + i, name: "Step " + i, request, captures: [], assertions: [] }));
       const t0 = performance.now();
       const run = await api.runCollection({ version: 1, name: "Bench", steps }, {
         variables: new Map(), secretNames: new Set(), signal: new AbortController().signal,
         send: (r, signal) => api.sendApiRequest(r, arguments[1], arguments[2], { cwd: "", signal }),
       });
       if (run.state !== "passed") throw new Error("run " + run.state);
       return performance.now() - t0;
     })().then(done, (e) => done(String(e && e.message || e)));`,
    url, where, host, STEPS,
  );
}

// The script of 50 curl commands; over SSH one `ssh host sh` reads it.
async function theirCollection(ssh) {
  const script = path.join(home, "collection.sh");
  writeFileSync(script, Array.from({ length: STEPS }, () => `curl -s '${url}' >/dev/null || exit 1\n`).join(""));
  const t0 = process.hrtime.bigint();
  await promisify(execFile)("sh", ["-c", ssh ? `${ssh} sh < '${script}'` : `sh '${script}'`]);
  return Number(process.hrtime.bigint() - t0) / 1e6;
}

async function collections(label, where, host, ssh) {
  const mine = [];
  const peer = [];
  for (let i = 0; i < ROUNDS; i++) {
    const sides = [
      async () => {
        const t = await ourCollection(where, host);
        if (typeof t !== "number") throw new Error(t);
        mine.push(t);
      },
      async () => peer.push(await theirCollection(ssh)),
    ];
    if (i % 2) sides.reverse();
    for (const side of sides) await side();
  }
  console.log(`${label}, ${STEPS}-step collection: ours median ${median(mine).toFixed(0)} ms, shell script of curl median ${median(peer).toFixed(0)} ms, ratio ${(median(mine) / median(peer)).toFixed(2)}`);
}

// The sends go in chunks of CHUNK, ours and the peer's taking turns (who
// goes first alternating), so a change in the machine's load falls on both.
const CHUNK = 20;
async function alternate(where, host, prefix) {
  const mine = [];
  const peer = [];
  for (let done = 0, round = 0; done < COUNT; done += CHUNK, round++) {
    const n = Math.min(CHUNK, COUNT - done);
    const sides = [
      async () => {
        const t = await ours(where, host, n);
        if (!Array.isArray(t)) throw new Error(t);
        mine.push(...t);
      },
      async () => peer.push(...(await theirs(prefix, n))),
    ];
    if (round % 2) sides.reverse();
    for (const side of sides) await side();
  }
  return [mine, peer];
}

try {
  const [local, peer] = await alternate({ kind: "local" }, null, "");
  console.log(line("local, ours (sendApiRequest)", local));
  console.log(line("local, curl -s in a shell loop", peer));
  console.log(`local ratio of p50s: ${(pct(local, 50) / pct(peer, 50)).toFixed(2)}`);
  await collections("local", { kind: "local" }, null, null);
  if (sshd.error) {
    console.log(`over SSH: the SSH test server cannot run here: ${sshd.error}`);
  } else {
    const host = { id: "fx", label: "fixture", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "key", key_path: sshd.plainKey };
    const ssh = `ssh -p ${sshd.port} -i ${sshd.plainKey} -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR ${sshd.user}@127.0.0.1`;
    const [remote, peerSsh] = await alternate({ kind: "ssh", hostId: "fx" }, host, ssh);
    console.log(line("SSH, ours (sendApiRequest)", remote));
    console.log(line("SSH, ssh host curl -s per request", peerSsh));
    console.log(`SSH ratio of p50s: ${(pct(remote, 50) / pct(peerSsh, 50)).toFixed(2)}`);
    await collections("SSH", { kind: "ssh", hostId: "fx" }, host, ssh);
  }
} finally {
  await app.stop();
  await sshd.stop?.();
  server.close();
  await removeHome(home);
}

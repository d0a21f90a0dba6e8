// The measurement behind scheduler.sh: the cost of one scheduled run from
// its fire time to its recorded end, as the real program records it
// (`durationMs` of the run record), for 20 runs (PELKO_BENCH_SCHED_RUNS
// sets another count) of an every-5 s job `true` on this machine and on the
// SSH test server, both jobs in the same run, half a period apart.
// Peers in the same run, taken in turn with ours (one sample in the quiet
// seconds after each local run): `sh -c true` started 20 times by a shell
// loop (per start, less the loop shell's own start, measured beside it),
// and `ssh -p PORT host true` with the same key. Medians and ranges; ratios
// ours / peer of the medians (goal: within 1.5×).
// PELKO_BENCH_TRACE=1 also says where a local run's time goes in the page
// (medians, ms from the fire time the record keeps): the `exec_run` handed
// to the relay, the run's end delivered, and the end recorded.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { removeHome, startApp, startSshd, until } from "../tests/e2e/driver.mjs";

const RUNS = Math.max(1, Number(process.env.PELKO_BENCH_SCHED_RUNS ?? 20));
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const spread = (v) => `median ${median(v).toFixed(1)} ms (${Math.min(...v).toFixed(1)}–${Math.max(...v).toFixed(1)})`;
const timed = (fn) => {
  const t0 = process.hrtime.bigint();
  fn();
  return Number(process.hrtime.bigint() - t0) / 1e6;
};

const sshd = await startSshd();
if (sshd.error) {
  console.log(`scheduler: the SSH test server cannot run here: ${sshd.error}`);
  process.exit(0);
}
const home = mkdtempSync(path.join(tmpdir(), "pelko-bench-scheduler-"));
mkdirSync(path.join(home, ".config", "pelko"), { recursive: true });
const host = { id: "fx", label: "fixture", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "key", key_path: sshd.plainKey };
writeFileSync(path.join(home, ".config", "pelko", "hosts.json"), JSON.stringify([host]));

const app = await startApp({ home });
try {
  const now = Date.now();
  // The SSH job fires half a period after the local one: each run is then
  // measured on its own, as each peer is, rather than beside the other
  // job's run started in the same tick (which cost the local run about as
  // much as the run itself).
  const job = (id, target, cwd, offset) => ({
    id, name: id, enabled: true, target, source: { kind: "adhoc", command: "true" }, schedule: { kind: "interval", everyMs: 5000 },
    cwd, nextFireAt: now + 5000 + offset, createdAt: now, updatedAt: now,
  });
  const identity = JSON.stringify({ id: "fx", host: "127.0.0.1", port: sshd.port, username: sshd.user, protocol: "ssh", jump: null });
  const jobs = [job("local", { kind: "local" }, "", 0), job("ssh", { kind: "ssh", hostId: "fx", identity, label: `${sshd.user}@127.0.0.1:${sshd.port}` }, "/tmp", 2500)];
  // The engine reads the stored jobs when the page starts.
  await app.driver.executeScript("localStorage.setItem('pelko.scheduler.jobs.v1', arguments[0]); localStorage.removeItem('pelko.scheduler.history.v1'); window.__old = true; location.reload()", JSON.stringify(jobs));
  await until(() => app.driver.executeScript("return !window.__old && !!document.querySelector('#root > *')"), { timeout: 60000 });
  const TRACE = process.env.PELKO_BENCH_TRACE === "1";
  if (TRACE) {
    await app.driver.executeScript(`
      const at = () => performance.timeOrigin + performance.now();
      const t = (window.__runTrace = { posted: [], delivered: [] });
      document.addEventListener("pelko:message", (e) => {
        const m = String(e.detail);
        if (m.includes('"cmd":"exec_run"') && m.includes('"kind":"local"')) t.posted.push(at());
      }, true);
      window.__PELKO_INTERNALS__.listen("exec-exit", () => t.delivered.push(at()));`);
  }
  const records = async () => JSON.parse((await app.driver.executeScript("return localStorage.getItem('pelko.scheduler.history.v1')")) ?? "[]");
  const count = (list, id) => list.filter((r) => r.jobId === id && r.outcome === "ok").length;
  // The peers run between our runs, in the quiet seconds after each local
  // run is recorded and before the SSH job fires, so both sides meet the
  // same machine in turn.
  const shLoop = [];
  const sshRuns = [];
  const sshArgs = ["-p", String(sshd.port), "-i", sshd.plainKey, "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
    "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", `${sshd.user}@127.0.0.1`, "true"];
  const PER_LOOP = RUNS;
  // A loop of `n` starts; the loop of none is the loop shell's own start,
  // which our side does not pay.
  const shellLoop = (n) => timed(() => execFileSync("sh", ["-c", `i=0; while [ $i -lt ${n} ]; do sh -c true; i=$((i+1)); done`]));
  let done = [];
  let seen = 0;
  const deadline = Date.now() + (RUNS + 6) * 5000 + 60000;
  while (count(done, "local") < RUNS || count(done, "ssh") < RUNS) {
    if (Date.now() > deadline) throw new Error(`scheduler: ${count(done, "local")} local and ${count(done, "ssh")} SSH runs recorded in time`);
    await new Promise((r) => setTimeout(r, 100));
    done = await records();
    const now = count(done, "local");
    if (now === seen || shLoop.length >= RUNS) continue;
    seen = now;
    shLoop.push((shellLoop(PER_LOOP) - shellLoop(0)) / PER_LOOP);
    sshRuns.push(timed(() => execFileSync("ssh", sshArgs)));
  }
  const ours = (id) => done.filter((r) => r.jobId === id && r.outcome === "ok").slice(0, RUNS).map((r) => r.durationMs);
  const other = done.filter((r) => r.outcome !== "ok");
  if (other.length) console.log(`scheduler: records other than ok: ${JSON.stringify(other.map((r) => [r.jobId, r.outcome, r.reason]))}`);
  console.log(`load average ${readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ")}`);

  const local = ours("local");
  const remote = ours("ssh");
  console.log(`scheduled local run, fire to recorded end: ${spread(local)}`);
  console.log(`peer sh -c true from a shell loop:        ${spread(shLoop)}`);
  console.log(`ratio local: ${(median(local) / median(shLoop)).toFixed(2)}x (goal 1.5x)`);
  console.log(`scheduled SSH run, fire to recorded end:  ${spread(remote)}`);
  console.log(`peer ssh host true:                       ${spread(sshRuns)}`);
  console.log(`ratio SSH: ${(median(remote) / median(sshRuns)).toFixed(2)}x (goal 1.5x)`);
  if (TRACE) {
    const t = await app.driver.executeScript("return window.__runTrace");
    const stages = { "exec_run handed to the relay": [], "its end delivered to the page": [], "end recorded": [] };
    for (const r of done.filter((x) => x.jobId === "local" && x.outcome === "ok")) {
      const end = r.startedAt + r.durationMs + 1;
      const posted = t.posted.find((x) => x >= r.startedAt && x <= end);
      const delivered = posted && t.delivered.find((x) => x >= posted && x <= end);
      if (!delivered) continue;
      stages["exec_run handed to the relay"].push(posted - r.startedAt);
      stages["its end delivered to the page"].push(delivered - r.startedAt);
      stages["end recorded"].push(r.durationMs);
    }
    console.log("local run, ms from the fire time (medians):");
    for (const [name, v] of Object.entries(stages)) console.log(`  ${name}: ${v.length ? median(v).toFixed(2) : "-"} (${v.length} runs)`);
  }
} finally {
  await app.stop();
  await sshd.stop();
  await removeHome(home);
}

// The measurement behind resource_poll.sh. Ours: one poll of the resource
// dashboard of the real program on the SSH test server, its probes one after
// another over the core's one idle SSH session for the host, timed in the
// page from the press of "Refresh resources" until the row no longer says
// it is refreshing. Theirs: one OpenSSH `ssh` running the same probes on the
// same server. A first poll of ours opens the session and is not counted;
// who goes first alternates (PELKO_BENCH_POLL_ROUNDS rounds, 15 unless
// set); medians and ranges. Ratio: ours / OpenSSH in time (below 1: faster).
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { removeHome, sh, startApp, startSshd, until } from "../tests/e2e/driver.mjs";

const ROUNDS = Number(process.env.PELKO_BENCH_POLL_ROUNDS ?? 15);
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const spread = (v) => `median ${median(v).toFixed(0)} ms (${Math.min(...v).toFixed(0)}–${Math.max(...v).toFixed(0)})`;
// The dashboard's Linux probes, in its order.
const PROBES = ["uname -s", "head -n 1 /proc/stat", "head -n 60 /proc/meminfo", "df -Pk /", "uptime"];

const sshd = await startSshd();
if (sshd.error) {
  console.log(`resource_poll: the SSH test server cannot run here: ${sshd.error}`);
  process.exit(0);
}
const home = mkdtempSync(path.join(tmpdir(), "pelko-bench-poll-"));
mkdirSync(path.join(home, ".config", "pelko"), { recursive: true });
writeFileSync(path.join(home, ".config", "pelko", "hosts.json"), JSON.stringify([
  { id: "bench", label: "bench", host: "127.0.0.1", port: sshd.port, username: sshd.user, auth: "key", key_path: sshd.plainKey },
]));
mkdirSync(path.join(home, ".ssh"), { mode: 0o700 });
writeFileSync(path.join(home, ".ssh", "known_hosts"), sh("ssh-keyscan", ["-p", String(sshd.port), "127.0.0.1"], { stdio: ["ignore", "pipe", "ignore"] }), { mode: 0o600 });

const script = PROBES.map((p) => `env LC_ALL=C ${p}`).join("; ");
function openssh() {
  const t0 = process.hrtime.bigint();
  const out = execFileSync("ssh", ["-p", String(sshd.port), "-i", sshd.plainKey, "-o", "BatchMode=yes", "-o", `UserKnownHostsFile=${path.join(home, ".ssh", "known_hosts")}`,
    "-o", "LogLevel=ERROR", `${sshd.user}@127.0.0.1`, script], { encoding: "utf8" });
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  if (!/^Linux\n/.test(out) || !/load average/.test(out)) throw new Error(`OpenSSH's probes printed: ${out.slice(0, 200)}`);
  return ms;
}

const app = await startApp({ home });
const d = app.driver;
const js = (s, ...a) => d.executeScript(s, ...a);
const status = () => js("return document.querySelector('tr[data-row=\"ssh:bench\"] .resdash-status')?.textContent ?? null;");
// Presses "Refresh resources"; resolves the milliseconds until the row's poll ended.
const poll = () => d.executeAsyncScript(`
  const finish = arguments[arguments.length - 1];
  const cell = () => document.querySelector('tr[data-row="ssh:bench"] .resdash-status')?.textContent ?? "";
  const button = [...document.querySelectorAll('.resource-dashboard button')].find((b) => b.textContent === 'Refresh resources');
  let seen = false;
  const t0 = performance.now();
  const check = () => {
    const now = cell();
    if (now.endsWith(' · refreshing')) seen = true;
    else if (seen) return finish({ ms: performance.now() - t0, status: now });
    requestAnimationFrame(check);
  };
  button.click();
  check();`);

try {
  await d.manage().setTimeouts({ script: 120000 });
  await js("window.pelkoWorkspace.openTool('resourceDashboard');");
  await until(() => js("return !!document.querySelector('.resdash-table')"), { timeout: 60000 });
  // Interval Off, and the SSH host as the only row.
  await js(`const s = document.querySelector('select[aria-label="Resource refresh interval"]');
    Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(s, "0");
    s.dispatchEvent(new Event("change", { bubbles: true }));`);
  const tick = (label) => js("const l = [...document.querySelectorAll('.resdash-hosts label')].find((x) => x.textContent.trim() === arguments[0]); l.querySelector('input').click();", label);
  await tick("bench");
  await until(async () => (await js("return !!document.querySelector('tr[data-row=\"ssh:bench\"]')")));
  await tick("This machine (local)");
  await until(async () => (await js("return document.querySelectorAll('.resdash-table tbody tr').length")) === 1);
  await until(async () => /^(Snapshot|Partial)$/.test((await status()) ?? ""), { timeout: 60000 });
  const warm = await poll();
  if (warm.status !== "Snapshot") throw new Error(`the host's second poll says ${warm.status}`);

  const ours = [];
  const theirs = [];
  for (let round = 0; round < ROUNDS; round++) {
    const mine = async () => {
      const r = await poll();
      if (r.status !== "Snapshot") throw new Error(`a poll ended as ${r.status}`);
      ours.push(r.ms);
    };
    if (round % 2 === 0) {
      await mine();
      theirs.push(openssh());
    } else {
      theirs.push(openssh());
      await mine();
    }
  }
  console.log(`resource_poll: one poll of one SSH host (${PROBES.length} probes), ${ROUNDS} rounds`);
  console.log(`  ours ${spread(ours)}; OpenSSH ssh with the same probes ${spread(theirs)}; ratio ${(median(ours) / median(theirs)).toFixed(2)} (goal at most 1.25)`);
} catch (e) {
  console.log(`resource_poll: failed: ${e?.message ?? e}`);
  process.exitCode = 1;
} finally {
  await app.stop();
  await sshd.stop();
  await removeHome(home);
}

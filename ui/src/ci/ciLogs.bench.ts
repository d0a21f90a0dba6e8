// The failure-log read: 20 MiB of `--log-failed` output from the stand-in gh
// through the run handle (the process bridge streams it as the core does),
// capped to its last 8 MiB while it streams, then split into step tails,
// against `gh … --log-failed | tail -c 8388608 | tail -n 80` of the same
// bytes in the same run, the two taking turns (goal: at most 2× its time).
// The memory the read holds is bounded by the 8 MiB cap: the run checks the
// kept text and prints the peak of the process's heap and buffers above
// where each read started, sampled while it streams.
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll } from "vitest";
import { installProcessBridge } from "../../tests/support/process-bridge";
import { benchAlternating } from "../alternating.benchkit";
import { LOG_CAP_BYTES, failedLogArgv, parseFailedLogs, readGitHubCli } from "./ciInspection";

const work = mkdtempSync(path.join(tmpdir(), "pelko-ci-bench-"));
const bin = path.join(work, "bin");
const data = path.join(work, "data");
mkdirSync(bin);
mkdirSync(data);
copyFileSync(path.join(__dirname, "../../tests/support/fake-gh"), path.join(bin, "gh"));
execFileSync("chmod", ["+x", path.join(bin, "gh")]);
const lines: string[] = [];
let size = 0;
for (let i = 0; size < 20 * 1024 * 1024; i++) {
  const line = `build (${i % 4})\tRun tests\t2026-01-02T03:04:${String(i % 60).padStart(2, "0")}.1234567Z \x1b[32mPASS\x1b[0m case ${i} ${"·".repeat(40)}\n`;
  lines.push(line);
  size += Buffer.byteLength(line);
}
writeFileSync(path.join(data, "log-5.txt"), lines.join(""));
lines.length = 0;
const env = { ...process.env, FAKE_GH_DIR: data, PATH: `${bin}:${process.env.PATH}` };
installProcessBridge(env);
const repo = { project: { id: "b", name: "b", location: { kind: "local" as const }, root: work, trust: "trusted" as const }, root: work };

const MiB = 1024 * 1024;
const held = () => {
  const m = process.memoryUsage();
  return m.heapUsed + m.arrayBuffers;
};
const peaks: number[] = [];
afterAll(() => {
  rmSync(work, { recursive: true, force: true });
  if (peaks.length) {
    const sorted = [...peaks].sort((a, b) => a - b);
    console.log(
      `20 MiB of failure logs: heap + buffers held above the start of a read, peak median ${(sorted[Math.floor(sorted.length / 2)] / MiB).toFixed(1)} MiB, max ${(sorted[sorted.length - 1] / MiB).toFixed(1)} MiB (cap ${LOG_CAP_BYTES / MiB} MiB of bytes)`,
    );
  }
});

benchAlternating(
  "20 MiB of failure logs",
  {
    name: "readGitHubCli (logs, last 8 MiB) + parseFailedLogs",
    run: async () => {
      globalThis.gc?.();
      const base = held();
      let peak = 0;
      const sampler = setInterval(() => (peak = Math.max(peak, held() - base)), 1);
      try {
        const read = await readGitHubCli(repo, failedLogArgv("5", "1"), undefined, true);
        peak = Math.max(peak, held() - base);
        if (!read.truncated || Buffer.byteLength(read.text) > LOG_CAP_BYTES) throw new Error("the cap did not hold");
        const logs = parseFailedLogs(read.text);
        if (logs.steps.length !== 4) throw new Error("steps missing");
      } finally {
        clearInterval(sampler);
      }
      peaks.push(peak);
    },
  },
  {
    name: "peer: gh … --log-failed | tail -c 8388608 | tail -n 80",
    run: () => void execFileSync("/bin/sh", ["-c", "gh run view 5 --attempt 1 --log-failed | tail -c 8388608 | tail -n 80"], { cwd: work, env, maxBuffer: 1 << 26 }),
  },
  { rounds: 5, warmup: 1 },
);

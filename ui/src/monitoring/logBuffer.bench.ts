// 100 MB of log lines through the splitter, a 5,000-line ring and the filter
// `error|warn`, in 64 KiB chunks as a follower receives them, against
// `grep -E -i -c 'error|warn'` over the same file in the same run (goal:
// within 5× of grep's time; MB/s is 100 ÷ the median time in seconds),
// the two taking turns.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterAll } from "vitest";
import { benchAlternating } from "../alternating.benchkit";
import { LogBuffer, lineFilter } from "./logBuffer";

const WORDS = ["GET /api/items 200", "cache miss for key", "Error: connection reset", "warn: slow query 812ms", "worker started", "retrying request"];
const lines: string[] = [];
let size = 0;
for (let i = 0; size < 100 * 1024 * 1024; i += 1) {
  const line = `2026-01-01T00:00:${String(i % 60).padStart(2, "0")}Z pid=${i % 997} ${WORDS[i % WORDS.length]} seq=${i}\n`;
  lines.push(line);
  size += line.length;
}
const text = lines.join("");
const dir = mkdtempSync(path.join(tmpdir(), "pelko-logbench-"));
const file = path.join(dir, "app.log");
writeFileSync(file, text);
afterAll(() => rmSync(dir, { recursive: true, force: true }));

const CHUNK = 64 * 1024;

benchAlternating(
  "100 MB of log lines",
  {
    name: "splitter + ring (5,000) + filter error|warn",
    run: () => {
      const buffer = new LogBuffer(5_000);
      const filter = lineFilter("error|warn");
      let hits = 0;
      for (let at = 0; at < text.length; at += CHUNK) {
        for (const line of buffer.append(text.slice(at, at + CHUNK))) if (filter.test(line)) hits += 1;
      }
      for (const line of buffer.flush()) if (filter.test(line)) hits += 1;
      if (hits === 0) throw new Error("no hits");
    },
  },
  { name: "peer: grep -E -i -c 'error|warn'", run: () => execFileSync("grep", ["-E", "-i", "-c", "error|warn", file], { encoding: "utf8" }) },
  { rounds: 5, rate: (ms) => `${(100 / (ms / 1000)).toFixed(0)} MB/s` },
);

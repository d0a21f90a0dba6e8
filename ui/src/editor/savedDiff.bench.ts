// The diff against the saved file: 2,000 lines against 2,000 other lines (the
// whole table of pairs), and a 2,000-line file with 50 scattered edits,
// against GNU `diff -u` on the same texts in the same run (goal: within 3×
// of diff's time, which includes its start). The sides take turns, the first
// alternating (PELKO_BENCH_DIFF_ROUNDS rounds, 20 unless set).
import { fork } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe } from "vitest";
import { benchAlternating } from "../alternating.benchkit";
import { diffAgainstSaved } from "./savedDiff";

const lines = (n: number, p: string) => Array.from({ length: n }, (_, i) => `${p} line ${i} ${"x".repeat(i % 50)}`);
const text = (ls: string[]) => ls.join("\n") + "\n";
const base = lines(2000, "same");
const scattered = base.map((l, i) => (i % 40 === 7 ? `${l} edited` : l));
const cases: [string, string, string][] = [
  ["2,000 × 2,000 changed lines", text(lines(2000, "old")), text(lines(2000, "new"))],
  ["2,000 lines with 50 scattered edits", text(base), text(scattered)],
];
const dir = mkdtempSync(join(tmpdir(), "pelko-bench-diff-"));
afterAll(() => rmSync(dir, { recursive: true, force: true }));
const rounds = Number(process.env.PELKO_BENCH_DIFF_ROUNDS ?? 20);
// GNU diff is started by a helper process made once: a process forked from
// this one between our rounds would leave our pages copy-on-write, and our
// next diff would pay a page fault on each page of its table.
writeFileSync(join(dir, "peer.cjs"), `const { spawnSync } = require("node:child_process");
process.on("message", ([a, b]) => process.send(spawnSync("diff", ["-u", a, b]).status));`);
const peer = fork(join(dir, "peer.cjs"));
afterAll(() => {
  peer.kill();
});
const diffU = (a: string, b: string) =>
  new Promise<void>((resolve, reject) => {
    peer.once("message", (status) => (status === 1 ? resolve() : reject(new Error(`diff exited ${String(status)}`))));
    peer.send([a, b]);
  });

for (const [name, disk, buffer] of cases) {
  const a = join(dir, `${name.length}-a.txt`);
  const b = join(dir, `${name.length}-b.txt`);
  writeFileSync(a, disk);
  writeFileSync(b, buffer);
  describe(name, () => {
    benchAlternating(name, {
      name: "diffAgainstSaved",
      run: () => {
        const r = diffAgainstSaved(disk, buffer);
        if (r.bounded || !r.changed) throw new Error("no diff");
      },
    }, {
      name: "GNU diff -u",
      run: () => diffU(a, b),
    }, { rounds, warmup: 2 });
  });
}

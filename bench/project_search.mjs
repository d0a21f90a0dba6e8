// Project search over a generated tree of 50,000 files: a literal query
// through the page's search (ripgrep run by the core, its output parsed as
// it streams) against `rg` run directly with the same options, in the same
// run, sides alternating. Goal: at most 1.3× rg's time.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { startApp } from "../tests/e2e/driver.mjs";

const FILES = 50_000;
const ROUNDS = Number(process.env.PELKO_BENCH_ROUNDS ?? 5);
const root = mkdtempSync(path.join(tmpdir(), "pelko-bench-search-"));
for (let d = 0; d < FILES / 500; d++) {
  const dir = path.join(root, `d${d}`);
  mkdirSync(dir);
  for (let f = 0; f < 500; f++) {
    const n = d * 500 + f;
    writeFileSync(path.join(dir, `f${f}.ts`), `export const value${n} = ${n};\n// ${n % 199 === 0 ? "needle here" : "nothing"}\n`.repeat(4));
  }
}
const options = { query: "needle", ignoreCase: true, wholeWord: false, regex: false };
const project = { id: "b", name: "b", location: { kind: "local" }, root, trust: "trusted" };
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const app = await startApp();
try {
  const argv = await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    import("/assets/search.js").then((s) => done(s.searchArgv("rg", arguments[0])));`, options);
  const ours = [];
  const peer = [];
  let hits = 0;
  for (let round = 0; round < ROUNDS; round++) {
    const sides = [
      async () => {
        const r = await app.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
          import("/assets/search.js").then(async (s) => {
            const t0 = performance.now();
            const result = await s.searchProject(arguments[0], arguments[1], null);
            done({ ms: performance.now() - t0, n: result.matches.length });
          }, (e) => done({ error: String(e) }));`, project, options);
        if (r.error) throw new Error(r.error);
        hits = r.n;
        ours.push(r.ms);
      },
      async () => {
        const t0 = performance.now();
        try {
          execFileSync(argv[0], argv.slice(1), { cwd: root, stdio: ["ignore", "pipe", "ignore"], maxBuffer: 64 << 20 });
        } catch (e) {
          if (e.status !== 1) throw e;
        }
        peer.push(performance.now() - t0);
      },
    ];
    if (round % 2) sides.reverse();
    for (const side of sides) await side();
  }
  const ratio = median(ours) / median(peer);
  console.log(`project search, ${FILES} files, ${hits} hits, ${ROUNDS} rounds: ours median ${median(ours).toFixed(0)} ms, rg median ${median(peer).toFixed(0)} ms, ratio ${ratio.toFixed(2)} (goal ≤ 1.3)`);
} finally {
  await app.stop();
  rmSync(root, { recursive: true, force: true });
}

// Reading and sorting 2,000 `ps` rows (the process monitor's row reader and
// its first sort, CPU% descending) against the `ps -ww -Ao …` run that
// printed them, in the same run, taking turns (goal: the reading within 1×
// of the run).
// The rows are real: this machine's processes, topped up with `sleep`s of
// one process group until `ps` lists at least 2,000.
import { execFileSync, spawn } from "node:child_process";
import { afterAll } from "vitest";
import { benchAlternating } from "../alternating.benchkit";
import { INITIAL_SORT, parseProcessTable, psListArgv, sortRows } from "./processes";

const ROWS = 2000;
const argv = psListArgv("linux");
const listing = () => execFileSync(argv[0], argv.slice(1), { encoding: "utf8", maxBuffer: 64 << 20 });
const have = listing().trim().split("\n").length - 1;
const extra = Math.max(0, ROWS - have);
const group = extra
  ? spawn("/bin/sh", ["-c", `i=0; while [ $i -lt ${extra} ]; do sleep 600 & i=$((i+1)); done; wait`], { detached: true, stdio: "ignore" })
  : null;
let output = listing();
for (let tries = 0; output.trim().split("\n").length - 1 < ROWS; tries++) {
  if (tries > 600) throw new Error("the sleeps did not start");
  await new Promise((r) => setTimeout(r, 100));
  output = listing();
}
afterAll(() => {
  if (group?.pid) process.kill(-group.pid, "SIGKILL");
});

benchAlternating(
  `${ROWS}+ ps rows`,
  {
    name: "parseProcessTable + sort by CPU%",
    run: () => {
      const rows = sortRows(parseProcessTable(output), INITIAL_SORT);
      if (rows.length < ROWS) throw new Error(`only ${rows.length} rows`);
    },
  },
  { name: "peer: the ps -ww -Ao pid,ppid,user,pcpu,pmem,rss,args run", run: () => listing() },
  { rounds: 20, warmup: 2 },
);

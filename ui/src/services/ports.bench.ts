// Port discovery with 200 listeners (one python process holding 200 listening
// sockets) against the `lsof -nP -iTCP -sTCP:LISTEN` run it starts, in the
// same run (goal: discovery, run and reading included, within 1.5× of lsof).
import { execFileSync, spawn } from "node:child_process";
import { afterAll, bench, describe } from "vitest";
import { discoverListeners } from "./ports";
import { spawnStarter } from "./spawnStarter.testkit";

const LISTENERS = 200;
const holder = spawn(
  "python3",
  ["-c", `import socket,time\nk=[]\nfor _ in range(${LISTENERS}):\n  s=socket.socket();s.bind(('127.0.0.1',0));s.listen();k.append(s)\nprint('ready',flush=True)\ntime.sleep(3600)`],
  { stdio: ["ignore", "pipe", "ignore"] },
);
await new Promise((r) => holder.stdout!.once("data", r));
afterAll(() => void holder.kill());

const local = { kind: "local" } as const;
const { start } = spawnStarter();

describe(`${LISTENERS} listeners`, () => {
  bench(
    "discoverListeners (lsof run, parse, merge)",
    async () => {
      const r = await discoverListeners(local, null, new AbortController().signal, { start });
      if (r.ports.length < LISTENERS) throw new Error(`only ${r.ports.length} listeners`);
    },
    { iterations: 20, time: 0, warmupIterations: 2, warmupTime: 0 },
  );
  bench(
    "peer: lsof -nP -iTCP -sTCP:LISTEN",
    () => {
      execFileSync("lsof", ["-nP", "-iTCP", "-sTCP:LISTEN"], { encoding: "utf8", env: { ...process.env, LC_ALL: "C" } });
    },
    { iterations: 20, time: 0, warmupIterations: 2, warmupTime: 0 },
  );
});

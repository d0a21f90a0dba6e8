// The recipe runner against plain shell, in the same run, over real
// processes, the two sides taking turns: a service step that prints 100 MB
// before its `log` fragment (the runner's matcher and its 64,000-character
// step log, against `grep -m1 -F` of the fragment on the same stream; goal:
// at most 2× its time), and a three-step stack's launch-to-running and its
// stop, against the same commands started and stopped by a shell script.
import { execFileSync } from "node:child_process";
import { afterAll } from "vitest";
import { benchAlternating } from "../alternating.benchkit";
import type { Project } from "../projects/model";
import { validateLaunchRecipe } from "./recipe";
import { realStarter } from "./realStarter.test-support";
import { createRecipeRunner, LOG_LIMIT, prepareLaunchTarget } from "./runner";

const project: Project = { id: "b", name: "B", location: { kind: "local" }, root: "/tmp", trust: "trusted" };
const FRAGMENT = "service is ready now";
// 100,000,000 bytes of log lines, then the fragment, then the service keeps running.
const FLOOD = `yes 'GET /api/items 200 cache miss for key worker started retrying' | head -c 100000000; echo '${FRAGMENT}'`;

const target = () =>
  prepareLaunchTarget(
    { project, getProject: () => project, resolveLocationHost: async () => null, sshBlocked: () => false, signal: new AbortController().signal },
    { start: realStarter(), resolveEnv: async (e) => e, platform: "linux" },
  );

benchAlternating(
  "a service printing 100 MB before its log fragment",
  {
    name: "runner: log readiness + 64,000-character step log",
    run: async () => {
      const recipe = validateLaunchRecipe({
        version: 1,
        name: "Flood",
        steps: [{ id: "svc", name: "Svc", argv: ["sh", "-c", `${FLOOD}; exec sleep 60`], ready: { kind: "log", contains: FRAGMENT, timeoutMs: 600000 }, stop: ["true"] }],
      });
      const runner = createRecipeRunner(project, recipe, await target());
      await runner.start();
      const s = runner.getSnapshot();
      if (s.status !== "running" || s.steps[0].log.length !== LOG_LIMIT) throw new Error(`not ready: ${s.status} ${s.steps[0].log.length}`);
      await runner.stop();
    },
  },
  { name: "grep -m1 -F on the same stream", run: () => void execFileSync("sh", ["-c", `(${FLOOD}) | grep -m1 -F '${FRAGMENT}' >/dev/null`]) },
  { rounds: 5 },
);

// The stack's two phases are timed apart; each side keeps its own figures.
const phases = { runner: { launch: [] as number[], stop: [] as number[] }, script: { launch: [] as number[], stop: [] as number[] } };
const median = (v: number[]) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
// The first entry of each is the warm-up round's.
afterAll(() => {
  const line = (side: keyof typeof phases) =>
    `  ${side}: launch to running median ${median(phases[side].launch.slice(1)).toFixed(1)} ms, stop median ${median(phases[side].stop.slice(1)).toFixed(1)} ms`;
  if (phases.runner.launch.length) console.log(["a three-step stack, by phase", line("runner"), line("script")].join("\n"));
});

const steps = [
  { id: "prep", name: "Prep", argv: ["sh", "-c", "echo prep"] },
  { id: "a", name: "A", argv: ["sh", "-c", "echo up-a; exec sleep 60"], ready: { kind: "log", contains: "up-a" }, stop: ["true"] },
  { id: "b", name: "B", argv: ["sh", "-c", "echo up-b; exec sleep 60"], ready: { kind: "log", contains: "up-b" }, stop: ["true"] },
];
// The script prints a mark when both services are up, then stops them; the
// mark splits its time the way the runner's two calls split the other side.
const SCRIPT = `sh -c 'echo prep' >/dev/null
mkfifo "$1/a" "$1/b"
sh -c 'echo up-a; exec sleep 60' > "$1/a" & A=$!; grep -m1 -F up-a < "$1/a" >/dev/null
sh -c 'echo up-b; exec sleep 60' > "$1/b" & B=$!; grep -m1 -F up-b < "$1/b" >/dev/null
echo running
kill $B; wait $B; true; kill $A; wait $A; true
rm -rf "$1"`;

benchAlternating(
  "a three-step stack: launch to running, then stop",
  {
    name: "runner",
    run: async () => {
      const t0 = performance.now();
      const runner = createRecipeRunner(project, validateLaunchRecipe({ version: 1, name: "Three", steps }), await target());
      await runner.start();
      if (runner.getSnapshot().status !== "running") throw new Error(runner.getSnapshot().error);
      const t1 = performance.now();
      await runner.stop();
      if (runner.getSnapshot().status !== "stopped") throw new Error(runner.getSnapshot().error);
      phases.runner.launch.push(t1 - t0);
      phases.runner.stop.push(performance.now() - t1);
    },
  },
  {
    name: "shell script",
    run: async () => {
      const dir = execFileSync("mktemp", ["-d"], { encoding: "utf8" }).trim();
      const { spawn } = await import("node:child_process");
      const t0 = performance.now();
      let t1 = 0;
      await new Promise<void>((resolve, reject) => {
        // Its shell reports each killed service on standard error; kept for a failure only.
        const p = spawn("sh", ["-c", SCRIPT, "sh", dir], { stdio: ["ignore", "pipe", "pipe"] });
        let err = "";
        p.stdout.on("data", (d: Buffer) => {
          if (!t1 && d.toString().includes("running")) t1 = performance.now();
        });
        p.stderr.on("data", (d: Buffer) => (err += d));
        p.once("error", reject);
        p.once("close", (code) => (code === 0 ? resolve() : reject(new Error(`script exited ${code}: ${err}`))));
      });
      phases.script.launch.push(t1 - t0);
      phases.script.stop.push(performance.now() - t1);
    },
  },
  { rounds: 10, warmup: 1 },
);

// The recipe runner against plain shell, in the same run, over real
// processes: a service step that prints 100 MB before its `log` fragment
// (the runner's matcher and its 64,000-character step log, against
// `grep -m1 -F` of the fragment on the same stream; goal: at most 2× its
// time), and a three-step stack's launch-to-running plus stop, against the
// same commands started and stopped by a shell script.
import { execFileSync } from "node:child_process";
import { bench, describe } from "vitest";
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

describe("a service printing 100 MB before its log fragment", () => {
  bench(
    "runner: log readiness + 64,000-character step log",
    async () => {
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
    { iterations: 3, warmupIterations: 0 },
  );
  bench(
    "grep -m1 -F on the same stream",
    () => {
      execFileSync("sh", ["-c", `(${FLOOD}) | grep -m1 -F '${FRAGMENT}' >/dev/null`]);
    },
    { iterations: 3, warmupIterations: 0 },
  );
});

describe("a three-step stack: launch to running, then stop", () => {
  const steps = [
    { id: "prep", name: "Prep", argv: ["sh", "-c", "echo prep"] },
    { id: "a", name: "A", argv: ["sh", "-c", "echo up-a; exec sleep 60"], ready: { kind: "log", contains: "up-a" }, stop: ["true"] },
    { id: "b", name: "B", argv: ["sh", "-c", "echo up-b; exec sleep 60"], ready: { kind: "log", contains: "up-b" }, stop: ["true"] },
  ];
  bench(
    "runner",
    async () => {
      const runner = createRecipeRunner(project, validateLaunchRecipe({ version: 1, name: "Three", steps }), await target());
      await runner.start();
      if (runner.getSnapshot().status !== "running") throw new Error(runner.getSnapshot().error);
      await runner.stop();
      if (runner.getSnapshot().status !== "stopped") throw new Error(runner.getSnapshot().error);
    },
    { iterations: 10, warmupIterations: 1 },
  );
  bench(
    "shell script",
    () => {
      execFileSync("sh", [
        "-c",
        `sh -c 'echo prep' >/dev/null
mkfifo "$1/a" "$1/b"
sh -c 'echo up-a; exec sleep 60' > "$1/a" & A=$!; grep -m1 -F up-a < "$1/a" >/dev/null
sh -c 'echo up-b; exec sleep 60' > "$1/b" & B=$!; grep -m1 -F up-b < "$1/b" >/dev/null
kill $B; wait $B; true; kill $A; wait $A; true
rm -rf "$1"`,
        "sh",
        execFileSync("mktemp", ["-d"], { encoding: "utf8" }).trim(),
      ]);
    },
    { iterations: 10, warmupIterations: 1 },
  );
});

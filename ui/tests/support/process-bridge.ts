// A fake bridge whose command runs are real local processes: `exec_run`
// spawns the argument vector with the working folder and the environment
// over this process's own (less `drop`), streams its output as the core's
// `exec-output` events and its end as `exec-exit`; `exec_cancel` kills its process group.
// A program that cannot start fails `exec_run`, as the core does.
import { spawn, type ChildProcess } from "node:child_process";
import { installFakeBridge, type FakeBridge } from "./fake-bridge";

export interface ProcessBridge {
  fake: FakeBridge;
  // Every argument vector run, in order.
  runs: string[][];
  // The environment runs start from; a test may replace it. (The page's
  // event subscriptions outlive a bridge, so one bridge serves a file.)
  base: Record<string, string | undefined>;
}

export function installProcessBridge(base: Record<string, string | undefined> = process.env, drop: readonly string[] = []): ProcessBridge {
  const fake = installFakeBridge();
  const runs: string[][] = [];
  const bridge: ProcessBridge = { fake, runs, base };
  const children = new Map<string, ChildProcess>();
  let next = 0;
  fake.handle("ack_output", () => null);
  fake.handle("exec_cancel", (args) => {
    // The whole group: a script's own children end with it.
    const child = children.get(String(args.execId));
    try {
      if (child?.pid) process.kill(-child.pid, "SIGKILL");
    } catch {
      // Already gone.
    }
    return null;
  });
  fake.handle("exec_run", (args) => {
    const argv = args.argv as string[];
    runs.push(argv);
    const env: Record<string, string> = {};
    for (const [k, v] of Object.entries(bridge.base)) if (v !== undefined && !drop.includes(k)) env[k] = v;
    Object.assign(env, (args.env as Record<string, string> | null) ?? {});
    const child = spawn(argv[0], argv.slice(1), { cwd: args.cwd as string | undefined, env, stdio: ["ignore", "pipe", "pipe"], detached: true });
    const id = `proc-${++next}`;
    return new Promise<string>((resolve, reject) => {
      child.once("error", (e) => reject(`spawn ${argv[0]}: ${e.message}`));
      child.once("spawn", () => {
        children.set(id, child);
        resolve(id);
        const send = (stream: string) => (chunk: Buffer) => fake.emit("exec-output", { execId: id, stream, data: chunk.toString("base64") });
        child.stdout!.on("data", send("stdout"));
        child.stderr!.on("data", send("stderr"));
        child.once("close", (code, signal) => {
          children.delete(id);
          fake.emit("exec-exit", { execId: id, code, signal, error: null });
        });
      });
    });
  });
  return bridge;
}

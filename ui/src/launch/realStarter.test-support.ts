// Runs argument vectors for real on this machine, speaking the exec
// handle's interface, for the runner and runtime tests.
import { spawn } from "node:child_process";
import type { CommandHandle, ExitResult } from "../bridge/exec";
import type { Starter } from "./runner";

export function realStarter(ran: string[][] = []): Starter {
  return (_location, argv, options) => {
    ran.push(argv);
    const child = spawn(argv[0], argv.slice(1), { cwd: options.cwd, env: { ...process.env, ...options.env }, stdio: ["ignore", "pipe", "pipe"] });
    const exit = new Promise<ExitResult>((res, rej) => {
      child.on("error", rej);
      child.on("close", (code, signal) => res({ code, signal }));
    });
    exit.catch(() => {});
    const text = (s: NodeJS.ReadableStream) => (l: (t: string) => void) => {
      s.setEncoding("utf8");
      s.on("data", (t: string) => l(t));
    };
    return {
      execId: String(child.pid),
      onStdout: () => {},
      onStderr: () => {},
      onStdoutText: text(child.stdout!),
      onStderrText: text(child.stderr!),
      onExit: exit,
      write: async () => {},
      cancel: () => void child.kill("SIGTERM"),
    } as unknown as CommandHandle;
  };
}

export async function until(test: () => boolean | Promise<boolean>, what: string, ms = 30000): Promise<void> {
  const end = Date.now() + ms;
  while (!(await test())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Runs a command for the tests the way the core's command execution does,
// with node's child processes: the real program, its real output and exit.
import { spawn } from "node:child_process";
import type { CommandHandle, ExitResult } from "../bridge/exec";

export function spawnStarter(extraEnv: Record<string, string> = {}) {
  const started: string[][] = [];
  const start = (_location: unknown, argv: string[], options: { cwd: string; env?: Record<string, string> | null }): CommandHandle => {
    started.push(argv);
    const child = spawn(argv[0], argv.slice(1), { cwd: options.cwd, env: { ...process.env, ...extraEnv, ...(options.env ?? {}) }, stdio: ["ignore", "pipe", "pipe"] });
    const onExit = new Promise<ExitResult>((resolve, reject) => {
      child.on("error", (e) => reject(new Error(`Failed to start ${argv[0]}: ${e.message}`)));
      child.on("close", (code, signal) => resolve({ code, signal }));
    });
    const handle: CommandHandle = {
      execId: String(child.pid ?? 0),
      onStdout: (l) => void child.stdout.on("data", (b: Buffer) => l(new Uint8Array(b))),
      onStderr: (l) => void child.stderr.on("data", (b: Buffer) => l(new Uint8Array(b))),
      onStdoutText: (l) => void child.stdout.on("data", (b: Buffer) => l(b.toString("utf8"))),
      onStderrText: (l) => void child.stderr.on("data", (b: Buffer) => l(b.toString("utf8"))),
      onExit,
      write: async () => {},
      cancel: () => void child.kill("SIGKILL"),
    };
    return handle;
  };
  return { start, started };
}

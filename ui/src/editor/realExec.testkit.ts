// Test-only: the exec handle's interface over real local processes.
import { spawn } from "node:child_process";
import type { CommandHandle, ExitResult } from "../bridge/exec";
import type { Starter } from "./gitGutter";

export function realStarter(ran: { argv: string[]; cwd?: string; env?: Record<string, string> | null }[] = []): Starter {
  return (_location, argv, options) => {
    ran.push({ argv, cwd: options.cwd, env: options.env });
    const child = spawn(argv[0], argv.slice(1), { cwd: options.cwd, env: { ...process.env, ...(options.env ?? {}) }, stdio: ["ignore", "pipe", "pipe"] });
    const exit = new Promise<ExitResult>((res, rej) => {
      child.on("error", rej);
      child.on("close", (code, signal) => res({ code, signal }));
    });
    return {
      execId: "real",
      onStdout: (l: (c: Uint8Array) => void) => child.stdout.on("data", (b: Buffer) => l(new Uint8Array(b))),
      onStderr: (l: (c: Uint8Array) => void) => child.stderr.on("data", (b: Buffer) => l(new Uint8Array(b))),
      onStdoutText: (l: (t: string) => void) => child.stdout.on("data", (b: Buffer) => l(b.toString("utf8"))),
      onStderrText: (l: (t: string) => void) => child.stderr.on("data", (b: Buffer) => l(b.toString("utf8"))),
      onExit: exit,
      write: async () => {},
      cancel: () => child.kill("SIGKILL"),
    } as unknown as CommandHandle;
  };
}

// One command run bounded in time and output for the monitoring tools: both
// streams count towards the cap, an abort or a limit cancels the run, and the
// timer and abort listener are removed however the run ends.
import type { HostRecord, Location } from "../bridge/backend";
import { runCommand, type CommandHandle, type ExitResult, type TextResult } from "../bridge/exec";
import { joinBytes } from "../bridge/base64";

export type Starter = (
  location: Location,
  argv: string[],
  options: { cwd: string; env?: Record<string, string> },
  host?: HostRecord | null,
) => CommandHandle;

export interface Bounds {
  timeoutMs: number;
  capBytes: number;
  env?: Record<string, string>;
  cancelled(): Error;
  exceeded(): Error;
  timedOut(): Error;
}

export function boundedRun(
  location: Location,
  argv: string[],
  profile: HostRecord | null,
  signal: AbortSignal,
  bounds: Bounds,
  starter: Starter = runCommand,
): Promise<TextResult> {
  if (signal.aborted) return Promise.reject(bounds.cancelled());
  return new Promise<TextResult>((resolve, reject) => {
    const options = bounds.env ? { cwd: "/", env: bounds.env } : { cwd: "/" };
    const run = starter(location, argv, options, profile);
    const out: Uint8Array[] = [];
    const err: Uint8Array[] = [];
    let bytes = 0;
    let settled = false;
    const finish = (error: Error | null, result?: ExitResult) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      signal.removeEventListener("abort", onAbort);
      if (error) {
        run.cancel();
        reject(error);
        return;
      }
      const decode = (b: Uint8Array[]) => new TextDecoder("utf-8").decode(joinBytes(b));
      resolve({ stdout: decode(out), stderr: decode(err), result: result as ExitResult });
    };
    const collect = (into: Uint8Array[]) => (chunk: Uint8Array) => {
      into.push(chunk);
      bytes += chunk.length;
      if (bytes > bounds.capBytes) finish(bounds.exceeded());
    };
    const onAbort = () => finish(bounds.cancelled());
    const timer = setTimeout(() => finish(bounds.timedOut()), bounds.timeoutMs);
    signal.addEventListener("abort", onAbort);
    run.onStdout(collect(out));
    run.onStderr(collect(err));
    run.onExit.then(
      (r) => finish(null, r),
      (e) => finish(e instanceof Error ? e : new Error(String(e))),
    );
  });
}

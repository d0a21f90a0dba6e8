import { internals } from "./internals";

// Calls one of the program's commands. Resolves with its JSON value; rejects
// with its one-line failure text.
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return internals().invoke(cmd, args) as Promise<T>;
}

// A stand-in for the shell's page bindings in Node tests: records every
// invoke, answers through programmable handlers, and emits events the way the
// shell delivers them ({event, id, payload}).
import type { EventEnvelope, PelkoInternals } from "../../src/platform/internals";

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export class FakeBridge implements PelkoInternals {
  readonly calls: Call[] = [];
  private readonly handlers = new Map<string, Handler>();
  private readonly listeners = new Map<string, Map<number, (e: EventEnvelope) => void>>();
  private nextListener = 1;
  // Commands with no handler answer as the real core does for a module that
  // is not built yet.
  fallback: Handler | undefined;

  handle(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ cmd, args });
    const handler = this.handlers.get(cmd) ?? this.fallback;
    if (!handler) return Promise.reject(`command ${cmd} is not available in this build`);
    return new Promise((resolve, reject) => {
      try {
        Promise.resolve(handler(args)).then(resolve, (e) => reject(typeof e === "string" ? e : String(e?.message ?? e)));
      } catch (e) {
        reject(typeof e === "string" ? e : String((e as Error)?.message ?? e));
      }
    });
  }

  listen(event: string, handler: (e: EventEnvelope) => void): () => void {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Map()));
    const id = this.nextListener++;
    set.set(id, handler);
    return () => set!.delete(id);
  }

  emit(event: string, payload: unknown): void {
    for (const [id, handler] of this.listeners.get(event) ?? []) handler({ event, id, payload });
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }
}

export function installFakeBridge(): FakeBridge {
  const fake = new FakeBridge();
  (globalThis as { __PELKO_INTERNALS__?: PelkoInternals }).__PELKO_INTERNALS__ = fake;
  return fake;
}

// Lets queued promise callbacks run.
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

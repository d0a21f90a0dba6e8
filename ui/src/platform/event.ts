import { internals, type EventEnvelope } from "./internals";

export type { EventEnvelope };
export type UnlistenFn = () => void;

// Subscribes to a named event from the core. Resolves once the listener is in
// place, so a caller can subscribe before it starts the operation.
export async function listen<T>(event: string, handler: (e: EventEnvelope<T>) => void): Promise<UnlistenFn> {
  return internals().listen(event, handler as (e: EventEnvelope) => void);
}

export async function once<T>(event: string, handler: (e: EventEnvelope<T>) => void): Promise<UnlistenFn> {
  const off = internals().listen(event, (e) => {
    off();
    handler(e as EventEnvelope<T>);
  });
  return off;
}

// The one global the shell gives the page: its bridge script defines
// window.__PELKO_INTERNALS__ before any page script runs.
export interface EventEnvelope<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface PelkoInternals {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: EventEnvelope) => void): () => void;
  // False when no GPU draws the page (WebGL would run on a software GL).
  gpu?: boolean;
}

declare global {
  interface Window {
    __PELKO_INTERNALS__?: PelkoInternals;
  }
}

export function internals(): PelkoInternals {
  const found = (globalThis as { __PELKO_INTERNALS__?: PelkoInternals }).__PELKO_INTERNALS__;
  if (!found) throw new Error("the native bridge is not available");
  return found;
}

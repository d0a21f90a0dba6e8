// A saved query chosen outside the explorer (global search) waiting for the
// explorer to take it: loaded into the editor there, never run. The explorer
// tab may not be drawn yet when the request is made, so it waits here.
export interface QueryHandover {
  connectionId: string;
  sql: string;
}

let pending: QueryHandover | null = null;
const listeners = new Set<() => void>();

export function handOverQuery(request: QueryHandover): void {
  pending = { ...request };
  for (const l of listeners) l();
}

export function takeHandover(): void {
  pending = null;
  for (const l of listeners) l();
}

export const pendingHandover = (): QueryHandover | null => pending;

export function onHandover(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

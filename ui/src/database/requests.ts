// At most one pending request per key ("query", a connection's schema list,
// a tree node), each owned by a connection, so that a new load replaces
// nothing by accident and an edited or deleted connection can cancel all of
// its work. A caller applies a result only when `finish` says it is current.
export interface RequestToken {
  readonly key: string;
  readonly owner: string;
  readonly controller: AbortController;
}

export class RequestCoordinator {
  private readonly pending = new Map<string, RequestToken>();

  begin(key: string, owner: string): RequestToken | null {
    if (this.pending.has(key)) return null;
    const token: RequestToken = { key, owner, controller: new AbortController() };
    this.pending.set(key, token);
    return token;
  }

  current(token: RequestToken): boolean {
    return this.pending.get(token.key) === token && !token.controller.signal.aborted;
  }

  finish(token: RequestToken): boolean {
    if (!this.current(token)) return false;
    this.pending.delete(token.key);
    return true;
  }

  cancel(key: string): void {
    const token = this.pending.get(key);
    if (!token) return;
    this.pending.delete(key);
    token.controller.abort();
  }

  cancelOwner(owner: string): void {
    for (const [key, token] of [...this.pending]) if (token.owner === owner) this.cancel(key);
  }

  cancelAll(): void {
    for (const key of [...this.pending.keys()]) this.cancel(key);
  }
}

// The key of a connection's schema list.
export const rootRequestKey = (connectionId: string) => JSON.stringify(["root", connectionId]);

// Routes events of operations (command runs, terminal sessions, remote
// desktops) to the one sink that owns each id. The core may emit events for
// an id before the page has learnt it from the starting command's answer, so
// events of ids with no sink are held and handed over, in arrival order, the
// moment a sink attaches. Held data is bounded: ids that never attach (a run
// the page gave up on) must not grow the page's memory without end.
import type { UnlistenFn } from "../platform/event";

export interface RouterLimits {
  // Bytes held per id; past it the oldest chunks are dropped.
  maxHeldBytesPerId: number;
  // Ids held at once; past it the id held longest is dropped.
  maxHeldIds: number;
}

export const DEFAULT_ROUTER_LIMITS: RouterLimits = { maxHeldBytesPerId: 16 * 1024 * 1024, maxHeldIds: 256 };

export interface RouteSink<T, F> {
  item(value: T): void;
  final(value: F): void;
}

interface Held<T, F> {
  items: T[];
  bytes: number;
  final?: { value: F };
}

// `T` are the stream items (output chunks), `F` the one final event (exit).
export class EarlyEventRouter<Id, T, F> {
  private readonly sinks = new Map<Id, RouteSink<T, F>>();
  private readonly held = new Map<Id, Held<T, F>>();

  constructor(
    private readonly sizeOf: (item: T) => number,
    private readonly limits: RouterLimits = DEFAULT_ROUTER_LIMITS,
  ) {}

  item(id: Id, value: T): void {
    const sink = this.sinks.get(id);
    if (sink) return sink.item(value);
    const h = this.holdFor(id);
    h.items.push(value);
    h.bytes += this.sizeOf(value);
    while (h.bytes > this.limits.maxHeldBytesPerId && h.items.length > 1) {
      h.bytes -= this.sizeOf(h.items.shift() as T);
    }
  }

  final(id: Id, value: F): void {
    const sink = this.sinks.get(id);
    if (sink) return sink.final(value);
    // A later final event for the same id replaces the earlier one.
    this.holdFor(id).final = { value };
  }

  // Attaches the sink and, in the same turn, hands it what was held for the
  // id: the items in arrival order, then the final event.
  attach(id: Id, sink: RouteSink<T, F>): void {
    this.sinks.set(id, sink);
    const h = this.held.get(id);
    if (!h) return;
    this.held.delete(id);
    for (const item of h.items) sink.item(item);
    if (h.final) sink.final(h.final.value);
  }

  detach(id: Id): void {
    this.sinks.delete(id);
  }

  heldIds(): number {
    return this.held.size;
  }

  private holdFor(id: Id): Held<T, F> {
    let h = this.held.get(id);
    if (!h) {
      if (this.held.size >= this.limits.maxHeldIds) {
        const oldest = this.held.keys().next().value as Id;
        this.held.delete(oldest);
      }
      h = { items: [], bytes: 0 };
      this.held.set(id, h);
    }
    return h;
  }
}

// Makes a set of subscriptions once and shares it: the promise resolves when
// every subscription is in effect, and a failed attempt is retried by the
// next caller rather than remembered.
export function sharedSubscription(make: () => Promise<UnlistenFn>[]): () => Promise<void> {
  let ready: Promise<void> | undefined;
  return () => {
    ready ??= Promise.allSettled(make()).then((results) => {
      const failed = results.find((r) => r.status === "rejected");
      if (!failed) return;
      for (const r of results) if (r.status === "fulfilled") r.value();
      ready = undefined;
      throw failed.reason;
    });
    return ready;
  };
}

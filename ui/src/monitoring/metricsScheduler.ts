// Polls a set of targets on an interval: at most a few at once, each poll
// bounded in time, and a target's next poll due one interval after its last
// one ended, so slow hosts are polled less often instead of piling up.
export type PollResult<V> =
  | { state: "ready"; value: V; at: number }
  | { state: "timeout" | "unreachable"; error: string; at: number };

export interface PollSchedulerOptions<T, V> {
  targets: readonly T[];
  intervalMs?: number;
  timeoutMs?: number;
  concurrency?: number;
  poll(target: T, signal: AbortSignal): Promise<V>;
  onStart?(target: T): void;
  onResult(target: T, result: PollResult<V>): void;
  now?: () => number;
}

export interface PollScheduler {
  refresh(): void;
  stop(): void;
}

export const POLL_TIME_LIMIT = "Host did not respond within the time limit.";

interface Slot<T> {
  target: T;
  due: number; // Infinity: never
  running: boolean;
  abort: AbortController | null;
}

export function createPollScheduler<T, V>(options: PollSchedulerOptions<T, V>): PollScheduler {
  const positive = (v: number | undefined) => typeof v === "number" && Number.isFinite(v) && v > 0;
  const interval = options.intervalMs === 0 ? 0 : positive(options.intervalMs) ? (options.intervalMs as number) : 5000;
  const limit = positive(options.timeoutMs) ? (options.timeoutMs as number) : 12_000;
  const concurrency = positive(options.concurrency) ? Math.min(4, Math.max(1, Math.floor(options.concurrency as number))) : 4;
  const now = options.now ?? Date.now;
  const start = now();
  const slots: Slot<T>[] = options.targets.map((target) => ({ target, due: start, running: false, abort: null }));
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const running = () => slots.filter((s) => s.running).length;

  const pump = () => {
    if (stopped) return;
    if (timer) {
      clearTimeout(timer);
      timer = null;
    }
    const waiting = slots.filter((s) => !s.running && s.due !== Infinity).sort((a, b) => a.due - b.due);
    for (const slot of waiting) {
      if (running() >= concurrency) return;
      const wait = slot.due - now();
      if (wait > 0) {
        timer = setTimeout(pump, wait);
        return;
      }
      begin(slot);
    }
  };

  const begin = (slot: Slot<T>) => {
    const ctl = new AbortController();
    slot.running = true;
    slot.abort = ctl;
    let ended = false;
    const end = (result: PollResult<V> | null) => {
      if (ended) return;
      ended = true;
      clearTimeout(limitTimer);
      ctl.signal.removeEventListener("abort", onAbort);
      slot.running = false;
      slot.abort = null;
      slot.due = interval === 0 ? Infinity : now() + interval;
      if (!stopped && result) options.onResult(slot.target, result);
      pump();
    };
    const onAbort = () => end(null);
    const limitTimer = setTimeout(() => {
      end({ state: "timeout", error: POLL_TIME_LIMIT, at: now() });
      ctl.abort();
    }, limit);
    ctl.signal.addEventListener("abort", onAbort);
    options.onStart?.(slot.target);
    let pending: Promise<V>;
    try {
      pending = options.poll(slot.target, ctl.signal);
    } catch (e) {
      pending = Promise.reject(e);
    }
    pending.then(
      (value) => end({ state: "ready", value, at: now() }),
      (e: unknown) => {
        const message = e instanceof Error ? e.message : String(e);
        const timedOut = e instanceof Error && e.name === "TimeoutError";
        end({ state: timedOut ? "timeout" : "unreachable", error: message, at: now() });
      },
    );
  };

  pump();
  return {
    refresh() {
      if (stopped) return;
      const t = now();
      for (const s of slots) if (!s.running) s.due = t;
      pump();
    },
    stop() {
      stopped = true;
      if (timer) clearTimeout(timer);
      timer = null;
      for (const s of slots) s.abort?.abort();
    },
  };
}

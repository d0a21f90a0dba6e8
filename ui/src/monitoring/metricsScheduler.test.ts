import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createPollScheduler, POLL_TIME_LIMIT, type PollResult } from "./metricsScheduler";

interface Pending {
  target: string;
  signal: AbortSignal;
  resolve(v: number): void;
  reject(e: Error): void;
}

function harness(targets: string[], opts: { intervalMs?: number; timeoutMs?: number; concurrency?: number } = {}) {
  const pending: Pending[] = [];
  const results: [string, PollResult<number>][] = [];
  const starts: string[] = [];
  const scheduler = createPollScheduler<string, number>({
    targets,
    ...opts,
    poll: (target, signal) => new Promise((resolve, reject) => pending.push({ target, signal, resolve, reject })),
    onStart: (t) => starts.push(t),
    onResult: (t, r) => results.push([t, r]),
  });
  return { scheduler, pending, results, starts };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

describe("poll scheduler", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("starts every target at once, four at most", async () => {
    const h = harness(["a", "b", "c", "d", "e"]);
    expect(h.starts).toEqual(["a", "b", "c", "d"]);
    h.pending[0].resolve(1);
    await flush();
    expect(h.results).toEqual([["a", { state: "ready", value: 1, at: Date.now() }]]);
    expect(h.starts).toEqual(["a", "b", "c", "d", "e"]);
    h.scheduler.stop();
  });

  it("polls a slow host again one interval after its poll ended", async () => {
    const h = harness(["a"], { intervalMs: 2000 });
    await vi.advanceTimersByTimeAsync(3000);
    expect(h.starts).toHaveLength(1);
    h.pending[0].resolve(1);
    await flush();
    await vi.advanceTimersByTimeAsync(1999);
    expect(h.starts).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.starts).toHaveLength(2);
    h.scheduler.stop();
  });

  it("ends a poll past the time limit and aborts it; classifies errors", async () => {
    const h = harness(["a", "b", "c"], { intervalMs: 0, timeoutMs: 100 });
    const timeout = Object.assign(new Error("Command timed out"), { name: "TimeoutError" });
    h.pending[1].reject(timeout);
    h.pending[2].reject(new Error("Connection refused"));
    await vi.advanceTimersByTimeAsync(100);
    expect(h.pending[0].signal.aborted).toBe(true);
    expect(h.results.map(([t, r]) => [t, r.state, r.state === "ready" ? r.value : r.error])).toEqual([
      ["b", "timeout", "Command timed out"],
      ["c", "unreachable", "Connection refused"],
      ["a", "timeout", POLL_TIME_LIMIT],
    ]);
    h.pending[0].resolve(5);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.results).toHaveLength(3);
    expect(h.starts).toHaveLength(3);
  });

  it("refresh polls idle targets at once; never one target twice; stop drops late outcomes", async () => {
    const h = harness(["a", "b"], { intervalMs: 0 });
    h.pending[0].resolve(1);
    await flush();
    h.scheduler.refresh();
    expect(h.starts).toEqual(["a", "b", "a"]);
    h.scheduler.stop();
    expect(h.pending[1].signal.aborted).toBe(true);
    h.pending[1].resolve(2);
    await flush();
    expect(h.results).toHaveLength(1);
    h.scheduler.refresh();
    expect(h.starts).toHaveLength(3);
  });

  it("limits concurrency to the option, between one and four", () => {
    expect(harness(["a", "b", "c"], { concurrency: 1.7 }).starts).toEqual(["a"]);
    expect(harness(["a", "b", "c", "d", "e", "f"], { concurrency: 9 }).starts).toHaveLength(4);
  });
});

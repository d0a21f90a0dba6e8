import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { lazyComponent, preloadLazyComponents } from "./lazyComponent";

// Each module's load, settled by the test.
function modules(n: number) {
  const started: number[] = [];
  const settle: (() => void)[] = [];
  for (let i = 0; i < n; i++) {
    lazyComponent(
      () =>
        new Promise<{ View: () => null }>((resolve, reject) => {
          started.push(i);
          settle[i] = i === 1 ? () => reject(new Error("gone")) : () => resolve({ View: () => null });
        }),
      "View",
    );
  }
  return { started, settle };
}

describe("preloadLazyComponents", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("loads one module at a time, waits while the user types, and stops when told", async () => {
    const { started, settle } = modules(4);
    let typing = false;
    const stop = preloadLazyComponents(() => typing);
    expect(started).toEqual([0]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(started).toEqual([0]);

    settle[0]();
    await vi.advanceTimersByTimeAsync(0);
    expect(started).toEqual([0, 1]);
    // A failed load does not stop the others.
    typing = true;
    settle[1]();
    await vi.advanceTimersByTimeAsync(5000);
    expect(started).toEqual([0, 1]);

    typing = false;
    await vi.advanceTimersByTimeAsync(500);
    expect(started).toEqual([0, 1, 2]);
    stop();
    settle[2]();
    await vi.advanceTimersByTimeAsync(5000);
    expect(started).toEqual([0, 1, 2]);
  });
});

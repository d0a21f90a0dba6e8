import { afterEach, describe, expect, it } from "vitest";
import { invoke } from "./core";
import { listen, once, type EventEnvelope } from "./event";
import type { PelkoInternals } from "./internals";
import { getCurrentWindow, type DragDropEvent } from "./window";

type Handler = (e: EventEnvelope) => void;

// A stand-in for the shell's bridge script with the same contract.
function fakeBridge() {
  const handlers = new Map<string, Set<Handler>>();
  const calls: [string, unknown][] = [];
  const bridge: PelkoInternals & { emit(event: string, payload: unknown): void; calls: typeof calls } = {
    calls,
    invoke(cmd, args) {
      calls.push([cmd, args]);
      return cmd === "fails" ? Promise.reject("one line of text") : Promise.resolve({ echoed: args });
    },
    listen(event, handler) {
      const set = handlers.get(event) ?? new Set();
      handlers.set(event, set);
      set.add(handler);
      return () => set.delete(handler);
    },
    emit(event, payload) {
      for (const h of [...(handlers.get(event) ?? [])]) h({ event, id: 1, payload });
    },
  };
  (globalThis as Record<string, unknown>).__PELKO_INTERNALS__ = bridge;
  return bridge;
}

afterEach(() => {
  delete (globalThis as Record<string, unknown>).__PELKO_INTERNALS__;
});

describe("page bindings", () => {
  it("invoke passes the name and arguments and keeps the failure text", async () => {
    const bridge = fakeBridge();
    await expect(invoke("start_session", { id: 3 })).resolves.toEqual({ echoed: { id: 3 } });
    await expect(invoke("fails")).rejects.toBe("one line of text");
    expect(bridge.calls).toEqual([["start_session", { id: 3 }], ["fails", {}]]);
  });

  it("listen delivers until unlistened, once delivers one event", async () => {
    const bridge = fakeBridge();
    const seen: unknown[] = [];
    const off = await listen<number>("session-output", (e) => seen.push(e.payload));
    await once<number>("session-output", (e) => seen.push(`once ${e.payload}`));
    bridge.emit("session-output", 1);
    off();
    bridge.emit("session-output", 2);
    expect(seen).toEqual([1, "once 1"]);
  });

  it("the shell's drop events reach one handler, tagged by kind", async () => {
    const bridge = fakeBridge();
    const seen: DragDropEvent[] = [];
    const off = await getCurrentWindow().onDragDropEvent((e) => seen.push(e));
    const position = { x: 4, y: 5 };
    bridge.emit("pelko://drag-enter", { paths: ["/a"], urls: [], position });
    bridge.emit("pelko://drag-over", { position });
    bridge.emit("pelko://drag-drop", { paths: ["/a"], urls: ["https://x/"], position });
    bridge.emit("pelko://drag-leave", null);
    off();
    bridge.emit("pelko://drag-drop", { paths: [], urls: [], position });
    expect(seen).toEqual([
      { type: "enter", paths: ["/a"], urls: [], position },
      { type: "over", position },
      { type: "drop", paths: ["/a"], urls: ["https://x/"], position },
      { type: "leave" },
    ]);
  });

  it("fails clearly without the native bridge", () => {
    expect(() => invoke("x")).toThrow("the native bridge is not available");
  });
});

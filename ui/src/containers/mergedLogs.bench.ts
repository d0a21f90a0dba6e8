// The data side of a frame of merged logs: eight sources at 2,000 lines a
// second each (267 lines in a 60 Hz frame) pushed through their splitters
// into the 5,000-record ring, then the frame's snapshot and the merged
// filter as the panel runs it (each record tested once per filter), against
// the Log Viewer's single buffer at 16,000 lines a second in the same run
// (goal: at most 1.25× its time per frame). Ten seconds of frames each; the
// page's drawing is the same viewport for both.
import { bench, describe } from "vitest";
import type { CommandHandle, ExitResult } from "../bridge/exec";
import { LogBuffer, lineFilter, mergedLineFilter } from "../monitoring/logBuffer";
import { MergedLogSession, filterRecords, type LogSource } from "./mergedLogs";

const FRAMES = 600;
const PER_FRAME = Math.round(16_000 / 60);
const line = (i: number) => `2026-01-01T00:00:00Z pid=${i % 997} GET /api/items/${i} 200 in ${i % 90}ms\n`;

function mergedSession() {
  const feeds: Array<(t: string) => void> = [];
  const session = new MergedLogSession(async () => {
    const handle: Partial<CommandHandle> = {
      onStdoutText: (f) => void feeds.push(f),
      onStderrText: () => {},
      onExit: new Promise<ExitResult>(() => {}),
      cancel: () => {},
    };
    return handle as CommandHandle;
  }, () => {});
  for (let i = 0; i < 8; i++) session.select({ kind: "docker", id: String(i).padStart(64, "0"), name: `svc${i}` } satisfies LogSource);
  return { session, feeds };
}

describe("ten seconds of frames at 16,000 lines a second", async () => {
  const merged = mergedSession();
  await new Promise((r) => setTimeout(r, 0));
  const filter = mergedLineFilter("items/1");
  bench(
    "merged logs: 8 sources × 2,000 lines/s, ring 5,000, filter",
    () => {
      let n = 0;
      for (let f = 0; f < FRAMES; f++) {
        for (let i = 0; i < PER_FRAME; i++) merged.feeds[i % 8](line(n++));
        const shown = filterRecords(merged.session.ring.snapshot(), filter);
        if (shown.length > 5_000) throw new Error("ring overflow");
      }
    },
    { iterations: 5, time: 0, warmupIterations: 1, warmupTime: 0 },
  );
  const single = new LogBuffer(5_000);
  const one = lineFilter("items/1");
  bench(
    "Log Viewer: one source at 16,000 lines/s, ring 5,000, filter",
    () => {
      let n = 0;
      for (let f = 0; f < FRAMES; f++) {
        for (let i = 0; i < PER_FRAME; i++) single.append(line(n++));
        const shown = single.ring.snapshot().filter((l) => one.test(l));
        if (shown.length > 5_000) throw new Error("ring overflow");
      }
    },
    { iterations: 5, time: 0, warmupIterations: 1, warmupTime: 0 },
  );
});

import { describe, expect, test } from "vitest";
import { parseCast } from "./cast";
import { LIMIT_NOTICE, PREVIOUS_FIRST, RecordingEngine, SAVED_NOTICE, TOO_MANY } from "./engine";

// The native store as the engine sees it: what was saved last per id.
function store() {
  const saved = new Map<string, string>();
  const s = {
    saved,
    fail: null as string | null,
    removed: [] as string[],
    save: async (raw: string) => {
      if (s.fail) throw s.fail;
      saved.set(JSON.parse(raw).id, raw);
    },
    remove: async (id: string) => {
      s.removed.push(id);
      saved.delete(id);
    },
  };
  return s;
}
const meta = (id: string) => ({ id, source: "local" as const, startedAt: 5, cols: 80, rows: 24 });
const loaded = (s: ReturnType<typeof store>, id: string) => {
  const r = parseCast(s.saved.get(id)!);
  if (!r.ok) throw new Error(r.error);
  return r.value;
};

describe("recording engine", () => {
  test("saves at start, captures output and resizes, saves on stop with a notice", async () => {
    const s = store();
    let now = 0;
    const e = new RecordingEngine(s, () => now);
    expect(e.start("p1", meta("r1"))).toBeNull();
    await Promise.resolve();
    now = 40;
    e.tap("p1", new TextEncoder().encode("hi"));
    e.tap("p1", new Uint8Array(), { cols: 100, rows: 30 });
    now = 90;
    e.checkpoint();
    now = 120;
    await e.stop("p1");
    e.dispose();
    const cast = loaded(s, "r1");
    expect(cast.durationMs).toBe(120);
    expect(cast.frames).toEqual([{ tOffsetMs: 40, bytes: "aGk=" }, { tOffsetMs: 40, bytes: "", cols: 100, rows: 30 }]);
    expect(e.status("p1")).toEqual({ active: false, saving: false, error: null, notice: SAVED_NOTICE, id: null });
    expect(e.hasActive()).toBe(false);
  });

  test("one entry per pane and four at most; a silent session's checkpoints grow its duration", async () => {
    const s = store();
    let now = 0;
    const e = new RecordingEngine(s, () => now);
    for (const i of [1, 2, 3, 4]) expect(e.start(`p${i}`, meta(`r${i}`))).toBeNull();
    expect(e.start("p1", meta("r9"))).toBe(PREVIOUS_FIRST);
    expect(e.start("p5", meta("r5"))).toBe(TOO_MANY);
    now = 2000;
    e.checkpoint();
    await new Promise((r) => setTimeout(r, 0));
    expect(loaded(s, "r1")).toMatchObject({ durationMs: 2000, frames: [] });
    e.dispose();
  });

  test("the frame limit stops the capture with its notice; the prefix is saved truncated", async () => {
    const s = store();
    const e = new RecordingEngine(s, () => 1);
    e.start("p1", meta("r1"));
    const byte = new Uint8Array([65]);
    for (let i = 0; i <= 20_000; i++) e.tap("p1", byte);
    expect(e.status("p1").active).toBe(false);
    await e.stop("p1");
    expect(loaded(s, "r1")).toMatchObject({ truncated: true });
    expect(loaded(s, "r1").frames).toHaveLength(20_000);
    expect(e.status("p1").notice).toBe(LIMIT_NOTICE);
  });

  test("a failed save ends the capture and keeps it for retry; delete of an active one stops, saves and removes it", async () => {
    const s = store();
    const e = new RecordingEngine(s, () => 7);
    e.start("p1", meta("r1"));
    s.fail = "disk full";
    await expect(e.stop("p1")).rejects.toBe("disk full");
    expect(e.failures()).toEqual([{ paneId: "p1", id: "r1", error: "Recording save failed: disk full" }]);
    e.tap("p1", new Uint8Array([1]));
    s.fail = null;
    await e.retry("p1");
    expect(e.failures()).toEqual([]);
    expect(loaded(s, "r1").frames).toEqual([]);

    e.start("p2", meta("r2"));
    e.tap("p2", new Uint8Array([65]));
    await e.delete("r2");
    expect(s.removed).toEqual(["r2"]);
    expect(s.saved.has("r2")).toBe(false);
    expect(e.status("p2")).toMatchObject({ active: false, id: null, notice: null });
  });
});

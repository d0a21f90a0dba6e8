import { Terminal } from "@xterm/headless";
import { describe, expect, test } from "vitest";
import type { Cast, Frame } from "./cast";
import { ReplayPlayer } from "./player";

const b64 = (s: string) => Buffer.from(s, "utf8").toString("base64");
const cast = (frames: Frame[]): Cast => ({ version: 1, id: "r", source: "local", startedAt: 0, cols: 20, rows: 5, durationMs: 9, truncated: false, frames });
const screen = (t: Terminal) => {
  const out: string[] = [];
  for (let i = 0; i < t.buffer.active.length; i++) out.push(t.buffer.active.getLine(i)!.translateToString(true));
  return out.join("|").replace(/\|+$/, "");
};

// A real headless widget that logs what the player asks of it.
function widget() {
  const term = new Terminal({ cols: 80, rows: 24, allowProposedApi: true });
  const log: string[] = [];
  return {
    term,
    log,
    reset: () => (log.push("reset"), term.reset()),
    resize: (c: number, r: number) => (log.push(`resize ${c}x${r}`), term.resize(c, r)),
    write: (d: Uint8Array, cb?: () => void) => (log.push(`write ${Buffer.from(d).toString()}`), term.write(d, cb)),
  };
}
const settle = async (p: ReplayPlayer, k: number) => {
  for (let i = 0; i < 100 && (p.position !== k || p.busy); i++) await new Promise((r) => setTimeout(r, 5));
};

describe("replay player", () => {
  test("a resize frame ends the piece before it; stepping back replays from the start", async () => {
    const w = widget();
    const p = new ReplayPlayer(
      cast([
        { tOffsetMs: 0, bytes: b64("one\r\n") },
        { tOffsetMs: 1, bytes: b64("two\r\n") },
        { tOffsetMs: 2, bytes: "", cols: 30, rows: 6 },
        { tOffsetMs: 3, bytes: b64("three") },
      ]),
      w,
      () => {},
    );
    p.seek(4);
    await settle(p, 4);
    expect(w.log).toEqual(["resize 20x5", "write one\r\ntwo\r\n", "resize 30x6", "write three"]);
    expect(screen(w.term)).toBe("one|two|three");
    w.log.length = 0;
    p.seek(1);
    await settle(p, 1);
    expect(w.log).toEqual(["reset", "resize 20x5", "write one\r\n"]);
    expect(screen(w.term)).toBe("one");
    p.seek(NaN);
    await settle(p, 0);
    expect(p.position).toBe(0);
    p.dispose();
  });

  test("a write that throws reports the failure and stops", async () => {
    const errors: string[] = [];
    const p = new ReplayPlayer(cast([{ tOffsetMs: 0, bytes: b64("x") }]), { reset() {}, resize() {}, write: () => { throw new Error("gone"); } }, (e) => errors.push(e));
    p.seek(1);
    await new Promise((r) => setTimeout(r, 10));
    expect(errors).toEqual(["Playback failed: gone"]);
  });
});

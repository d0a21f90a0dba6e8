// Seeking to the last frame of a 20,000-frame, 2 MiB recording: loading it
// (validation), decoding its frames and writing them all into a headless
// terminal until it has parsed them (goal: under 200 ms). The peer writes
// the same bytes to the same kind of terminal in one piece.
import { Terminal } from "@xterm/headless";
import { bench, describe } from "vitest";
import { parseCast, type Cast } from "./cast";
import { ReplayPlayer } from "./player";

const FRAMES = 20_000;
const PER_FRAME = Math.floor(2_097_152 / FRAMES);
const line = (i: number) => `frame ${i} `.padEnd(PER_FRAME - 2, "x") + "\r\n";
const raw = Array.from({ length: FRAMES }, (_, i) => new TextEncoder().encode(line(i)));
const cast: Cast = {
  version: 1, id: "bench", source: "local", startedAt: 0, cols: 120, rows: 40, durationMs: FRAMES, truncated: false,
  frames: raw.map((b, i) => ({ tOffsetMs: i, bytes: Buffer.from(b).toString("base64") })),
};
const text = JSON.stringify(cast);
const all = Buffer.concat(raw);

const settle = (p: ReplayPlayer) =>
  new Promise<void>((resolve) => {
    const poll = () => (p.position === FRAMES && !p.busy ? resolve() : setTimeout(poll, 0));
    poll();
  });

describe(`seek to the last frame: ${FRAMES} frames, ${(all.length / 1048576).toFixed(2)} MiB`, () => {
  bench("parseCast + player seek to the end", async () => {
    const parsed = parseCast(text);
    if (!parsed.ok) throw new Error(parsed.error);
    const term = new Terminal({ cols: 120, rows: 40, scrollback: 20_000, allowProposedApi: true });
    const p = new ReplayPlayer(parsed.value, term, (e) => {
      throw new Error(e);
    });
    p.seek(FRAMES);
    await settle(p);
    p.dispose();
    term.dispose();
  }, { iterations: 5, time: 0 });
  bench("peer: one write of the same bytes", async () => {
    const term = new Terminal({ cols: 120, rows: 40, scrollback: 20_000, allowProposedApi: true });
    await new Promise<void>((r) => term.write(all, r));
    term.dispose();
  }, { iterations: 5, time: 0 });
});

// Plays a recording into a read-only terminal: `seek` sets how many frames
// should be on screen, and one render loop writes towards that, a piece of
// at most 64 KiB at a time, each after the terminal has parsed the last.
// Going backwards replays from the start.
import { base64Length, decodeBase64Into } from "../bridge/base64";
import type { Cast } from "./cast";

export const PIECE_BYTES = 65_536;

export interface ReplayTerminal {
  reset(): void;
  resize(cols: number, rows: number): void;
  write(data: Uint8Array, callback?: () => void): void;
}

export class ReplayPlayer {
  // Every frame's bytes, decoded once into one buffer, frame after frame, so
  // a run of frames is one view of it.
  private bytes: Uint8Array;
  private readonly starts: number[];
  private cursor = 0;
  private target = 0;
  private running = false;
  private disposed = false;
  private finishWrite: (() => void) | null = null;

  constructor(
    private readonly cast: Cast,
    private readonly term: ReplayTerminal,
    private readonly onError: (text: string) => void,
  ) {
    this.starts = [0];
    for (const f of cast.frames) this.starts.push(this.starts[this.starts.length - 1] + Math.max(base64Length(f.bytes), 0));
    this.bytes = new Uint8Array(this.starts[this.starts.length - 1]);
    cast.frames.forEach((f, i) => {
      if (decodeBase64Into(f.bytes, this.bytes, this.starts[i]) < 0) throw new Error("invalid Base64 text");
    });
    term.resize(cast.cols, cast.rows);
  }

  get position(): number {
    return this.cursor;
  }

  // Whether a write is still on its way to the terminal.
  get busy(): boolean {
    return this.running;
  }

  seek(k: number): void {
    const n = Number.isNaN(k) ? 0 : Math.floor(k);
    const total = this.cast.frames.length;
    this.target = Math.max(0, Math.min(total, Number.isFinite(n) ? n : n > 0 ? total : 0));
    if (!this.running && !this.disposed) void this.loop();
  }

  dispose(): void {
    this.disposed = true;
    this.finishWrite?.();
    this.bytes = new Uint8Array();
  }

  private async loop(): Promise<void> {
    this.running = true;
    try {
      while (!this.disposed && this.cursor !== this.target) {
        if (this.cursor > this.target) {
          this.term.reset();
          this.term.resize(this.cast.cols, this.cast.rows);
          this.cursor = 0;
          continue;
        }
        const first = this.cast.frames[this.cursor];
        if (first.cols !== undefined && first.rows !== undefined) this.term.resize(first.cols, first.rows);
        const from = this.starts[this.cursor++];
        while (this.cursor < this.target && this.cast.frames[this.cursor].cols === undefined && this.starts[this.cursor] - from < PIECE_BYTES) this.cursor++;
        const data = this.bytes.subarray(from, this.starts[this.cursor]);
        if (data.length === 0) continue;
        await new Promise<void>((resolve) => {
          this.finishWrite = resolve;
          this.term.write(data, resolve);
        });
        this.finishWrite = null;
      }
    } catch (e) {
      this.dispose();
      this.onError(`Playback failed: ${e instanceof Error ? e.message : String(e)}`);
    } finally {
      this.running = false;
    }
  }
}

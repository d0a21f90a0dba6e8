// Plays a recording into a read-only terminal: `seek` sets how many frames
// should be on screen, and one render loop writes towards that, a piece of
// at most 64 KiB at a time, each after the terminal has parsed the last.
// Going backwards replays from the start.
import { joinBytes } from "../bridge/base64";
import { frameBytes, type Cast } from "./cast";

export const PIECE_BYTES = 65_536;

export interface ReplayTerminal {
  reset(): void;
  resize(cols: number, rows: number): void;
  write(data: Uint8Array, callback?: () => void): void;
}

export class ReplayPlayer {
  private readonly frames: Uint8Array[];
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
    this.frames = cast.frames.map(frameBytes);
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
    this.target = Math.max(0, Math.min(this.frames.length, Number.isFinite(n) ? n : n > 0 ? this.frames.length : 0));
    if (!this.running && !this.disposed) void this.loop();
  }

  dispose(): void {
    this.disposed = true;
    this.finishWrite?.();
    this.frames.length = 0;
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
        const pieces = [this.frames[this.cursor++]];
        let size = pieces[0].length;
        while (this.cursor < this.target && this.cast.frames[this.cursor].cols === undefined && size < PIECE_BYTES) {
          const next = this.frames[this.cursor++];
          pieces.push(next);
          size += next.length;
        }
        if (size === 0) continue;
        const data = pieces.length === 1 ? pieces[0] : joinBytes(pieces);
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

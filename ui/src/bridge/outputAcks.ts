// Tells the core how much of each stream's output the page has consumed
// (terminal sessions: parsed by the widget; command runs: handed to the
// run's listeners; remote desktops: handed to the VNC client). The core stops reading a stream while too much of it is
// unacknowledged, so every byte that arrives must be acknowledged once it
// is consumed, or dropped where the page throws it away on purpose. Counts
// are sent in one `ack_output` call for all streams: once a frame, or as
// soon as one stream has gathered a batch.
import { backend } from "./backend";

export const ACK_BATCH_BYTES = 64 * 1024;

export type SendAcks = (
  sessions: [number, number][],
  runs: [string, number][],
  desktops: [number, number][],
) => Promise<unknown>;

export interface AckScheduler {
  soon(fn: () => void): void;
  frame(fn: () => void): void;
}

const pageScheduler: AckScheduler = {
  soon: (fn) => queueMicrotask(fn),
  frame: (fn) => (typeof requestAnimationFrame === "function" ? requestAnimationFrame(() => fn()) : setTimeout(fn, 16)),
};

export class OutputAcks {
  private readonly sessions = new Map<number, number>();
  private readonly runs = new Map<string, number>();
  private readonly desktops = new Map<number, number>();
  private soonQueued = false;
  private frameQueued = false;

  constructor(
    private readonly send: SendAcks,
    private readonly scheduler: AckScheduler = pageScheduler,
  ) {}

  session(id: number, bytes: number): void {
    this.add(this.sessions, id, bytes);
  }

  run(execId: string, bytes: number): void {
    this.add(this.runs, execId, bytes);
  }

  desktop(id: number, bytes: number): void {
    this.add(this.desktops, id, bytes);
  }

  flush(): void {
    this.soonQueued = false;
    this.frameQueued = false;
    if (this.sessions.size === 0 && this.runs.size === 0 && this.desktops.size === 0) return;
    const sessions = [...this.sessions];
    const runs = [...this.runs];
    const desktops = [...this.desktops];
    this.sessions.clear();
    this.runs.clear();
    this.desktops.clear();
    // A failure (the page is going away) leaves nothing to do.
    try {
      this.send(sessions, runs, desktops).catch(() => {});
    } catch {
      // No bridge at all: nothing to tell.
    }
  }

  private add<K>(table: Map<K, number>, id: K, bytes: number): void {
    if (!(bytes > 0)) return;
    const total = (table.get(id) ?? 0) + bytes;
    table.set(id, total);
    if (total >= ACK_BATCH_BYTES) {
      if (!this.soonQueued) {
        this.soonQueued = true;
        this.scheduler.soon(() => this.soonQueued && this.flush());
      }
    } else if (!this.frameQueued) {
      this.frameQueued = true;
      this.scheduler.frame(() => this.frameQueued && this.flush());
    }
  }
}

export const outputAcks = new OutputAcks((sessions, runs, desktops) => backend.ackOutput(sessions, runs, desktops));

// Runs trigger matching in a worker, one batch at a time, with a time limit
// per batch and bounded waiting. Any failure of the worker turns the matcher
// off for good (it reports why); a new trigger list makes a new matcher.
import { MAX_BATCH_LINES, type TriggerHit } from "./matchLines";
import { MAX_LINE_CHARS, MAX_TRIGGERS, type Trigger } from "./triggers";

export type { TriggerHit };

export const BATCH_TIMEOUT_MS = 250;
export const MAX_WAITING_BATCHES = 32;

export const SIZE_LIMIT = "Trigger input exceeded its size limit; some output was not matched against triggers.";
export const BACKLOG_LIMIT = "Trigger output backlog exceeded its limit; some output was not matched against triggers.";
export const WORKER_FAILED = "Trigger matching failed. Edit a trigger to restart matching.";
export const WORKER_TIMEOUT = "Trigger matching timed out. Simplify the pattern and save to restart matching.";
export const WORKER_UNAVAILABLE = "Trigger worker is unavailable; no trigger actions were fired.";

export interface MatchWorker {
  postMessage(data: unknown): void;
  terminate(): void;
  onmessage: ((e: MessageEvent) => void) | null;
  onerror: ((e: Event) => void) | null;
  onmessageerror: ((e: Event) => void) | null;
}

export const createTriggerWorker = (): MatchWorker =>
  new Worker(new URL("./triggerWorker.ts", import.meta.url), { type: "module", name: "triggerWorker" }) as unknown as MatchWorker;

interface Batch {
  lines: string[];
  resolve(hits: TriggerHit[]): void;
}

export class TriggerMatcher {
  private worker: MatchWorker | null = null;
  private workerReady = false;
  private readonly queue: Batch[] = [];
  private running: Batch | null = null;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private disposed = false;

  constructor(
    private readonly triggers: readonly Trigger[],
    private readonly report: (text: string) => void,
    private readonly timeoutMs = BATCH_TIMEOUT_MS,
    private readonly makeWorker: () => MatchWorker = createTriggerWorker,
  ) {}

  get isDisposed(): boolean {
    return this.disposed;
  }

  match(lines: readonly string[]): Promise<TriggerHit[]> {
    if (this.disposed || lines.length === 0) return Promise.resolve([]);
    if (this.triggers.length > MAX_TRIGGERS || lines.some((l) => l.length > MAX_LINE_CHARS)) {
      this.report(SIZE_LIMIT);
      return Promise.resolve([]);
    }
    if (lines.length > MAX_BATCH_LINES || this.queue.length >= MAX_WAITING_BATCHES) {
      this.report(BACKLOG_LIMIT);
      return Promise.resolve([]);
    }
    return new Promise((resolve) => {
      this.queue.push({ lines: [...lines], resolve });
      this.next();
    });
  }

  async matchAll(lines: readonly string[]): Promise<TriggerHit[]> {
    if (lines.length <= MAX_BATCH_LINES) return this.match(lines);
    const parts: Promise<TriggerHit[]>[] = [];
    for (let at = 0; at < lines.length; at += MAX_BATCH_LINES) {
      const offset = at;
      parts.push(this.match(lines.slice(at, at + MAX_BATCH_LINES)).then((hits) => hits.map((h) => ({ index: h.index + offset, triggerId: h.triggerId }))));
    }
    return (await Promise.all(parts)).flat();
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    clearTimeout(this.timer);
    this.worker?.terminate();
    this.worker = null;
    this.workerReady = false;
    const waiting = [...(this.running ? [this.running] : []), ...this.queue.splice(0)];
    this.running = null;
    for (const b of waiting) b.resolve([]);
  }

  private fail(text: string): void {
    if (this.disposed) return;
    this.report(text);
    this.dispose();
  }

  private next(): void {
    if (this.disposed || this.running || this.queue.length === 0) return;
    if (!this.worker) {
      try {
        const w = this.makeWorker();
        w.onmessage = (e) => this.answered(w, e.data);
        w.onerror = (e) => {
          e.preventDefault?.();
          if (w === this.worker) this.fail(WORKER_FAILED);
        };
        w.onmessageerror = () => w === this.worker && this.fail(WORKER_FAILED);
        this.worker = w;
      } catch {
        return this.fail(WORKER_UNAVAILABLE);
      }
    }
    const batch = this.queue.shift()!;
    this.running = batch;
    try {
      this.worker.postMessage({ lines: batch.lines, triggers: this.triggers });
    } catch {
      return this.fail(WORKER_UNAVAILABLE);
    }
    if (this.workerReady) this.startClock();
  }

  private startClock(): void {
    this.timer = setTimeout(() => this.fail(WORKER_TIMEOUT), this.timeoutMs);
  }

  private answered(w: MatchWorker, data: unknown): void {
    if (w !== this.worker) return;
    if (!Array.isArray(data) && (data as { ready?: unknown } | null)?.ready === true) {
      this.workerReady = true;
      if (this.running) this.startClock();
      return;
    }
    if (!this.running) return;
    clearTimeout(this.timer);
    const batch = this.running;
    this.running = null;
    batch.resolve(Array.isArray(data) ? (data as TriggerHit[]) : []);
    this.next();
  }
}

// Records the output of up to four panes at once. Each recording is saved
// to the local store when it starts, every 2 seconds while it runs and once
// more when it stops; a failed save keeps the whole capture in memory for a
// retry. Saves of one recording are chained, and only the latest one may
// change its state.
import { invoke } from "../platform/core";
import { CastBuilder, type CastStart } from "./cast";

export const MAX_ENTRIES = 4;
export const MAX_NOTICES = 64;
export const CHECKPOINT_MS = 2000;

export const PREVIOUS_FIRST = "Save or delete the previous recording first";
export const TOO_MANY = "At most four recordings can be active or awaiting a save";
export const LIMIT_NOTICE = "Recording limit reached; captured prefix only.";
export const SAVED_NOTICE = "Recording saved locally.";

export interface RecordingStore {
  save(raw: string): Promise<unknown>;
  remove(id: string): Promise<unknown>;
}

export const nativeRecordingStore: RecordingStore = {
  save: (raw) => invoke("recording_save", { raw }),
  remove: (id) => invoke("recording_delete", { id }),
};

export interface RecordingStatus {
  active: boolean;
  saving: boolean;
  error: string | null;
  notice: string | null;
  id: string | null;
}

interface Entry {
  builder: CastBuilder;
  id: string;
  active: boolean;
  saving: boolean;
  last: Promise<void>;
  lastSeq: number;
  error: string | null;
  stoppedAt: number | null;
}

const errorText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

export class RecordingEngine {
  private readonly entries = new Map<string, Entry>();
  private readonly notices = new Map<string, string>();
  private readonly listeners = new Set<() => void>();
  private timer: ReturnType<typeof setInterval> | null = null;
  private seq = 0;
  revision = 0;

  constructor(
    private readonly store: RecordingStore = nativeRecordingStore,
    private readonly clock: () => number = () => performance.now(),
  ) {}

  // Null when started, else the refusal text.
  start(paneId: string, meta: CastStart): string | null {
    if (this.entries.has(paneId)) return PREVIOUS_FIRST;
    if (this.entries.size >= MAX_ENTRIES) return TOO_MANY;
    const made = CastBuilder.create(meta, this.clock());
    if (!made.ok) return made.error;
    const entry: Entry = { builder: made.value, id: meta.id, active: true, saving: false, last: Promise.resolve(), lastSeq: 0, error: null, stoppedAt: null };
    this.entries.set(paneId, entry);
    this.notices.delete(paneId);
    this.changed();
    this.save(entry).catch(() => {});
    return null;
  }

  tap(paneId: string, bytes: Uint8Array, size?: { cols: number; rows: number }): void {
    const entry = this.entries.get(paneId);
    if (!entry?.active) return;
    if (entry.builder.append(bytes, this.clock(), size)) return;
    this.setNotice(paneId, LIMIT_NOTICE);
    this.stop(paneId).catch(() => {});
  }

  checkpoint(): void {
    for (const entry of this.entries.values()) if (entry.active && !entry.saving) this.save(entry).catch(() => {});
  }

  stop(paneId: string): Promise<void> {
    const entry = this.entries.get(paneId);
    if (!entry) return Promise.resolve();
    if (!entry.active && entry.saving) return entry.last;
    entry.active = false;
    entry.stoppedAt ??= this.clock();
    return this.save(entry);
  }

  retry(paneId: string): Promise<void> {
    return this.stop(paneId);
  }

  async delete(recordingId: string): Promise<void> {
    const found = [...this.entries].find(([, e]) => e.id === recordingId);
    if (found) await this.stop(found[0]).catch(() => {});
    await this.store.remove(recordingId);
    if (found) {
      // The final save may have removed the entry and left "saved" on the
      // pane; a recording that is gone leaves no notice, unless the pane has
      // started a newer one meanwhile.
      const now = this.entries.get(found[0]);
      if (now === found[1]) this.entries.delete(found[0]);
      if (now === found[1] || now === undefined) this.notices.delete(found[0]);
    }
    this.changed();
  }

  status(paneId: string): RecordingStatus {
    const e = this.entries.get(paneId);
    return {
      active: !!e?.active,
      saving: !!e?.saving,
      error: e?.error ?? null,
      notice: this.notices.get(paneId) ?? null,
      id: e?.id ?? null,
    };
  }

  failures(): { paneId: string; id: string; error: string }[] {
    return [...this.entries].filter(([, e]) => e.error !== null).map(([paneId, e]) => ({ paneId, id: e.id, error: e.error! }));
  }

  hasActive(): boolean {
    return [...this.entries.values()].some((e) => e.active);
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  dispose(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  private save(entry: Entry): Promise<void> {
    const seq = ++this.seq;
    entry.lastSeq = seq;
    entry.saving = true;
    entry.error = null;
    this.changed();
    const latest = () => entry.lastSeq === seq;
    const run = entry.last.catch(() => {}).then(async () => {
      const cast = entry.builder.snapshot(entry.stoppedAt ?? this.clock());
      try {
        await this.store.save(JSON.stringify(cast));
      } catch (e) {
        if (latest()) {
          entry.active = false;
          entry.stoppedAt ??= this.clock();
          entry.saving = false;
          entry.error = `Recording save failed: ${errorText(e)}`;
          this.changed();
        }
        throw e;
      }
      if (!latest()) return;
      entry.saving = false;
      if (!entry.active) {
        const paneId = this.paneOf(entry);
        if (paneId !== undefined) {
          this.entries.delete(paneId);
          if (!this.notices.has(paneId)) this.setNotice(paneId, SAVED_NOTICE);
        }
      }
      this.changed();
    });
    entry.last = run;
    return run;
  }

  private paneOf(entry: Entry): string | undefined {
    for (const [paneId, e] of this.entries) if (e === entry) return paneId;
    return undefined;
  }

  private setNotice(paneId: string, text: string): void {
    this.notices.delete(paneId);
    this.notices.set(paneId, text);
    if (this.notices.size > MAX_NOTICES) this.notices.delete(this.notices.keys().next().value as string);
  }

  private changed(): void {
    this.revision++;
    const active = this.hasActive();
    if (active && this.timer === null) this.timer = setInterval(() => this.checkpoint(), CHECKPOINT_MS);
    else if (!active && this.timer !== null) {
      clearInterval(this.timer);
      this.timer = null;
    }
    for (const l of [...this.listeners]) l();
  }
}

// The one engine of the page.
export const recordingEngine = new RecordingEngine();

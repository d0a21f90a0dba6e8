// The session's job list and run history in memory, written whole on every
// change. A failed write keeps the change for this session and says so; a
// stored document that could not be read was copied aside on loading, and
// when even that failed it is never overwritten this session.
import {
  addRunRecord,
  readJobs,
  readRunHistory,
  saveJobs,
  saveRunHistory,
  type JobRunRecord,
  type KeyValueStorage,
  type ScheduledJob,
} from "./model";

export const JOBS_SAVE_FAILED = "Could not save scheduled jobs. Changes are only active in this session.";
export const HISTORY_SAVE_FAILED = "Could not save run history (storage unavailable or full).";
export const EDITOR_SAVE_FAILED = "Could not save this schedule (storage unavailable, full, or job too large).";

export const keptNotice = (what: string, key: string) => `The stored ${what} could not be read in full; the stored text was copied to "${key}" before anything new is saved.`;
export const lostNotice = (what: string) => `The stored ${what} could not be read and could not be copied aside; it is left as it is and nothing new is saved this session.`;

export class SchedulerStore {
  jobs: ScheduledJob[];
  history: JobRunRecord[];
  banner: string | null = null;
  readonly notices: string[] = [];
  private readonly jobsWritable: boolean;
  private readonly historyWritable: boolean;
  private readonly listeners = new Set<() => void>();
  private version = 0;

  constructor(private readonly storage: () => KeyValueStorage = () => globalThis.localStorage, now = new Date()) {
    const jobs = readJobs(storage, now);
    const history = readRunHistory(storage, now);
    this.jobs = jobs.list;
    this.history = history.list;
    this.jobsWritable = !jobs.unreadable || jobs.kept !== null;
    this.historyWritable = !history.unreadable || history.kept !== null;
    if (jobs.unreadable) this.notices.push(jobs.kept ? keptNotice("scheduled jobs", jobs.kept) : lostNotice("scheduled jobs"));
    if (history.unreadable) this.notices.push(history.kept ? keptNotice("run history", history.kept) : lostNotice("run history"));
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  getVersion = (): number => this.version;

  private changed(): void {
    this.version++;
    for (const l of [...this.listeners]) l();
  }

  private write(jobs: readonly ScheduledJob[]): boolean {
    return this.jobsWritable && saveJobs(jobs, this.storage);
  }

  // A change of the list that holds for the session even when it cannot be stored.
  setJobs(jobs: ScheduledJob[]): boolean {
    this.jobs = jobs;
    const ok = this.write(jobs);
    this.banner = ok ? null : JOBS_SAVE_FAILED;
    this.changed();
    return ok;
  }

  // A change that is taken only when it was stored (the editor's save).
  commitJobs(jobs: ScheduledJob[]): boolean {
    if (!this.write(jobs)) return false;
    this.jobs = jobs;
    this.banner = null;
    this.changed();
    return true;
  }

  // Several records (a tick's skips) are written once.
  addRecords(records: readonly JobRunRecord[]): void {
    if (records.length === 0) return;
    let history = this.history;
    for (const r of records) history = addRunRecord(history, r);
    this.history = history;
    if (!this.historyWritable || !saveRunHistory(this.history, this.storage)) this.banner = HISTORY_SAVE_FAILED;
    this.changed();
  }

  addRecord(record: JobRunRecord): void {
    this.addRecords([record]);
  }
}

import { describe, expect, it } from "vitest";
import {
  HISTORY_KEY,
  JOBS_KEY,
  addRunRecord,
  describeSchedule,
  jobIdentity,
  nextFireTime,
  parseCron,
  readJobs,
  saveJobs,
  validateSchedule,
  type JobRunRecord,
  type KeyValueStorage,
  type ScheduledJob,
} from "./model";
import { SchedulerStore } from "./store";

const local = (y: number, mo: number, d: number, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime();

function fires(expr: string, from: number, n: number): Date[] {
  const out: Date[] = [];
  let t = from;
  for (let i = 0; i < n; i++) {
    const next = nextFireTime({ kind: "cron", expr }, t);
    if (next === null) break;
    out.push(new Date(next));
    t = next;
  }
  return out;
}

describe("cron", () => {
  it("*/15 9-17 * * 1-5 fires every quarter hour in working hours on weekdays", () => {
    // Friday 2026-01-02 17:40 → 17:45, then Monday 09:00.
    const got = fires("*/15 9-17 * * 1-5", local(2026, 1, 2, 17, 40), 3);
    expect(got.map((d) => [d.getDay(), d.getHours(), d.getMinutes()])).toEqual([
      [5, 17, 45],
      [1, 9, 0],
      [1, 9, 15],
    ]);
  });

  it("combines day of month and day of week as cron does", () => {
    // January 2026: the 1st is a Thursday; Mondays are 5, 12, 19, 26.
    const either = fires("0 0 1 * 1", local(2025, 12, 31, 12), 5).map((d) => d.getDate());
    expect(either).toEqual([1, 5, 12, 19, 26]);
    const both = fires("0 0 */2 * 1", local(2025, 12, 31, 12), 3).map((d) => [d.getMonth() + 1, d.getDate(), d.getDay()]);
    expect(both).toEqual([
      [1, 5, 1],
      [1, 19, 1],
      [2, 9, 1],
    ]);
  });

  it.each([
    ["5/20 * * * *", [5, 25, 45]],
    ["0-10/5,58 * * * *", [0, 5, 10, 58]],
  ])("%s gives its minutes", (expr, minutes) => {
    expect([...parseCron(expr).minute].sort((a, b) => a - b)).toEqual(minutes);
  });

  it("reads 7 as Sunday and separates fields by any white space", () => {
    expect(parseCron("0 0 * * 7").dayOfWeek).toEqual(parseCron("0\t0  *   * 0").dayOfWeek);
    expect(fires("0 0 * * 7", local(2026, 1, 1), 1)[0].getDay()).toBe(0);
  });

  it.each([
    ["60 * * * *", 'minute value out of range: "60".'],
    ["1-2-3 * * * *", 'Invalid range in minute field: "1-2-3".'],
    ["0 0 * *", "Cron needs exactly 5 fields: min hour day-of-month month day-of-week."],
    ["0 0 * * * *", "Cron needs exactly 5 fields: min hour day-of-month month day-of-week."],
    ["1,,2 * * * *", "Empty term in minute field."],
    ["*/0 * * * *", "Step must be >= 1 in minute field."],
    ["*/2/3 * * * *", 'Invalid step in minute field: "*/2/3".'],
    ["0 0 * JAN *", 'Invalid month field: "JAN".'],
    ["0 0 L * *", 'Invalid day-of-month field: "L".'],
    ["0 5-2 * * *", 'hour value out of range: "5-2".'],
    ["@daily", "Cron needs exactly 5 fields: min hour day-of-month month day-of-week."],
  ])("%s fails", (expr, text) => {
    expect(() => parseCron(expr)).toThrow(text);
  });

  it("0 0 30 2 * has no next fire time", () => {
    expect(nextFireTime({ kind: "cron", expr: "0 0 30 2 *" }, Date.now())).toBeNull();
  });

  it("starts at the next whole minute", () => {
    const from = local(2026, 3, 3, 10, 7) + 30_000;
    expect(nextFireTime({ kind: "cron", expr: "* * * * *" }, from)).toBe(local(2026, 3, 3, 10, 8));
    expect(nextFireTime({ kind: "interval", everyMs: 5000 }, from)).toBe(from + 5000);
  });

  it("validates and describes schedules", () => {
    expect(() => validateSchedule({ kind: "interval", everyMs: 4000 })).toThrow("Interval must be at least 5 seconds.");
    expect(() => validateSchedule({ kind: "interval", everyMs: NaN })).toThrow("Interval must be at least 5 seconds.");
    expect([5000, 120_000, 7_200_000, 90_000].map((everyMs) => describeSchedule({ kind: "interval", everyMs }))).toEqual([
      "every 5s",
      "every 2m",
      "every 2h",
      "every 90s",
    ]);
    expect(describeSchedule({ kind: "cron", expr: "0 * * * *" })).toBe("cron: 0 * * * *");
  });
});

const rec = (jobId: string, startedAt: number, extra: Partial<JobRunRecord> = {}): JobRunRecord => ({
  id: `r${startedAt}-${jobId}`,
  jobId,
  jobName: jobId,
  startedAt,
  durationMs: 0,
  outcome: "skipped",
  exitCode: null,
  signal: null,
  output: "",
  truncated: false,
  reason: "Vault is locked — SSH credentials are unavailable.",
  ...extra,
});

describe("history", () => {
  it("merges consecutive identical skips and starts anew on another reason", () => {
    let h: JobRunRecord[] = [];
    for (const t of [1, 2, 3]) h = addRunRecord(h, rec("a", t));
    expect(h).toHaveLength(1);
    expect(h[0]).toMatchObject({ count: 3, startedAt: 3, id: "r1-a" });
    h = addRunRecord(h, rec("b", 4, { outcome: "ok", reason: undefined }));
    h = addRunRecord(h, rec("a", 5));
    expect(h.map((r) => [r.jobId, r.count ?? 1])).toEqual([["a", 4], ["b", 1]]);
    h = addRunRecord(h, rec("a", 6, { reason: "other" }));
    expect(h.map((r) => [r.jobId, r.reason, r.count ?? 1])).toEqual([
      ["a", "other", 1],
      ["a", "Vault is locked — SSH credentials are unavailable.", 4],
      ["b", undefined, 1],
    ]);
  });

  it("keeps 40 records per job and 400 in all", () => {
    let h: JobRunRecord[] = [];
    for (let t = 1; t <= 41; t++) h = addRunRecord(h, rec("a", t, { outcome: "ok" }));
    expect(h).toHaveLength(40);
    expect(h.at(-1)!.startedAt).toBe(2);
    for (let j = 0; j < 12; j++) for (let t = 1; t <= 40; t++) h = addRunRecord(h, rec(`j${j}`, 100 + t, { outcome: "ok" }));
    expect(h).toHaveLength(400);
  });
});

function memory(initial: Record<string, string> = {}, failing = false): KeyValueStorage & { data: Map<string, string> } {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (k) => data.get(k) ?? null,
    setItem: (k, v) => {
      if (failing) throw new Error("QuotaExceededError");
      data.set(k, v);
    },
  };
}

const job = (id: string, extra: Partial<ScheduledJob> = {}): ScheduledJob => ({
  id,
  name: `job ${id}`,
  enabled: true,
  target: { kind: "local" },
  source: { kind: "adhoc", command: "true" },
  schedule: { kind: "interval", everyMs: 5000 },
  cwd: "",
  nextFireAt: null,
  createdAt: 1,
  updatedAt: 1,
  ...extra,
});

describe("storage", () => {
  it("round-trips jobs, drops invalid and repeated ones and refuses to save them", () => {
    const s = memory();
    expect(saveJobs([job("a"), job("b")], () => s)).toBe(true);
    expect(readJobs(() => s).list.map((j) => j.id)).toEqual(["a", "b"]);
    expect(saveJobs([job("a"), job("c", { cwd: "relative" })], () => s)).toBe(false);
    const stored = [job("a"), job("a"), job("x", { schedule: { kind: "interval", everyMs: 4000 } }), { ...job("y"), extra: 1 }];
    s.data.set(JOBS_KEY, JSON.stringify(stored));
    const read = readJobs(() => s);
    expect(read.list.map((j) => j.id)).toEqual(["a", "y"]);
    expect("extra" in read.list[1]).toBe(false);
  });

  it("refuses a snippet value holding a vault reference", () => {
    const bad = job("v", { source: { kind: "snippet", command: "echo {{x}}", values: { x: "${vault:TOKEN}" }, parameterized: true } });
    expect(saveJobs([bad], () => memory())).toBe(false);
  });

  it("copies an unreadable stored list aside before anything new is saved", () => {
    const s = memory({ [JOBS_KEY]: "{not json", [HISTORY_KEY]: "[]" });
    const store = new SchedulerStore(() => s, new Date("2026-01-01T00:00:00Z"));
    const key = `${JOBS_KEY}.unreadable.2026-01-01T00:00:00.000Z`;
    expect(s.data.get(key)).toBe("{not json");
    expect(store.jobs).toEqual([]);
    expect(store.notices).toEqual([
      `The stored scheduled jobs could not be read in full; the stored text was copied to "${key}" before anything new is saved.`,
    ]);
    expect(store.setJobs([job("a")])).toBe(true);
    expect(s.data.get(key)).toBe("{not json");
  });

  it("never overwrites an unreadable list it could not copy", () => {
    const s = memory({ [JOBS_KEY]: "{not json" }, true);
    const store = new SchedulerStore(() => s);
    expect(store.notices[0]).toMatch(/could not be copied aside/);
    expect(store.setJobs([job("a")])).toBe(false);
    expect(store.banner).toBe("Could not save scheduled jobs. Changes are only active in this session.");
    expect(store.jobs).toHaveLength(1);
    expect(s.data.get(JOBS_KEY)).toBe("{not json");
  });
});

describe("jobIdentity", () => {
  it("is compact JSON without authentication and refuses a too deep chain", () => {
    const h = { id: "h", host: "example", port: 22, username: "u", auth: "password", password: "x" };
    expect(jobIdentity(h)).toBe('{"id":"h","host":"example","port":22,"username":"u","protocol":"ssh","jump":null}');
    let deep = { ...h };
    for (let i = 0; i < 11; i++) deep = { ...h, jump: deep } as typeof h;
    expect(() => jobIdentity(deep)).toThrow("SSH jump chain is too deep.");
  });
});

// Scheduled jobs: the stored job list and run history, the schedule kinds
// with their cron grammar and next fire times, and the history's merge and
// cap rules. Nothing here runs anything.
import type { HostRecord } from "../bridge/backend";

export const JOBS_KEY = "pelko.scheduler.jobs.v1";
export const HISTORY_KEY = "pelko.scheduler.history.v1";
export const MAX_JOBS = 100;
export const MAX_STORED = 4_000_000;
export const PER_JOB_HISTORY = 40;
export const MAX_HISTORY = 400;
export const MAX_OUTPUT = 64_000;
export const MAX_COMMAND = 256_000;
export const MAX_VALUE = 16_000;
export const MAX_TIMEOUT_MS = 86_400_000;
export const MIN_INTERVAL_MS = 5000;
export const SCAN_MS = 34_560_000_000;

export type JobTarget = { kind: "local" } | { kind: "ssh"; hostId: string; identity: string; label: string };

export type JobSource =
  | { kind: "adhoc"; command: string }
  | { kind: "snippet"; command: string; values: Record<string, string>; parameterized?: boolean; snippetId?: string }
  | {
      kind: "runbook";
      runbookId: string;
      codeIndex: number;
      trustedBody: string;
      trustedBlockCode: string;
      language: "sh" | "bash";
      values: Record<string, string>;
    };

export type Schedule = { kind: "interval"; everyMs: number } | { kind: "cron"; expr: string };

export interface ScheduledJob {
  id: string;
  name: string;
  enabled: boolean;
  target: JobTarget;
  source: JobSource;
  schedule: Schedule;
  cwd: string;
  timeoutMs?: number;
  nextFireAt: number | null;
  createdAt: number;
  updatedAt: number;
}

export type RunOutcome = "ok" | "failed" | "error" | "timeout" | "skipped";

export interface JobRunRecord {
  id: string;
  jobId: string;
  jobName: string;
  startedAt: number;
  durationMs: number | null;
  outcome: RunOutcome;
  exitCode: number | null;
  signal: string | null;
  output: string;
  truncated: boolean;
  reason?: string;
  count?: number;
}

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}
const pageStorage = (): KeyValueStorage => globalThis.localStorage;

export const VAULT_IN_VALUE = "${vault:";

// ---- validation ------------------------------------------------------------

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown, max: number): v is string => typeof v === "string" && v.length <= max;
const isTime = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

function validValues(v: unknown): Record<string, string> | null {
  if (!isRecord(v)) return null;
  const out: Record<string, string> = {};
  for (const [k, value] of Object.entries(v)) {
    if (!text(value, MAX_VALUE) || value.includes(VAULT_IN_VALUE)) return null;
    out[k] = value;
  }
  return out;
}

function validTarget(v: unknown): JobTarget | null {
  if (!isRecord(v)) return null;
  if (v.kind === "local") return { kind: "local" };
  if (v.kind !== "ssh") return null;
  const { hostId, identity, label } = v;
  if (!text(hostId, 200) || !text(identity, 256_000) || !text(label, 400)) return null;
  return { kind: "ssh", hostId, identity, label };
}

function validSource(v: unknown): JobSource | null {
  if (!isRecord(v)) return null;
  if (v.kind === "adhoc") return text(v.command, MAX_COMMAND) ? { kind: "adhoc", command: v.command } : null;
  if (v.kind === "snippet") {
    const values = validValues(v.values);
    if (!text(v.command, MAX_COMMAND) || !values) return null;
    if (v.parameterized !== undefined && typeof v.parameterized !== "boolean") return null;
    const out: JobSource = { kind: "snippet", command: v.command, values };
    if (typeof v.parameterized === "boolean") out.parameterized = v.parameterized;
    if (text(v.snippetId, 200)) out.snippetId = v.snippetId;
    return out;
  }
  if (v.kind === "runbook") {
    const values = validValues(v.values);
    const { runbookId, codeIndex, trustedBody, trustedBlockCode, language } = v;
    if (!text(runbookId, 200) || !values || !text(trustedBody, MAX_COMMAND) || !text(trustedBlockCode, MAX_COMMAND)) return null;
    if (typeof codeIndex !== "number" || !Number.isSafeInteger(codeIndex) || codeIndex < 0) return null;
    if (language !== "sh" && language !== "bash") return null;
    return { kind: "runbook", runbookId, codeIndex, trustedBody, trustedBlockCode, language, values };
  }
  return null;
}

function validScheduleShape(v: unknown): Schedule | null {
  if (!isRecord(v)) return null;
  try {
    if (v.kind === "interval" && typeof v.everyMs === "number") {
      const s: Schedule = { kind: "interval", everyMs: v.everyMs };
      validateSchedule(s);
      return s;
    }
    if (v.kind === "cron" && typeof v.expr === "string") {
      const s: Schedule = { kind: "cron", expr: v.expr };
      validateSchedule(s);
      return s;
    }
  } catch {
    return null;
  }
  return null;
}

export function validJob(v: unknown): ScheduledJob | null {
  if (!isRecord(v)) return null;
  const { id, name, enabled, cwd, timeoutMs, createdAt, updatedAt } = v;
  if (typeof id !== "string" || id.length < 1 || id.length > 100) return null;
  if (!text(name, 200) || typeof enabled !== "boolean") return null;
  if (!text(cwd, 4096) || cwd.includes("\0") || (cwd !== "" && !cwd.startsWith("/"))) return null;
  if (timeoutMs !== undefined && (typeof timeoutMs !== "number" || !(timeoutMs > 0) || timeoutMs > MAX_TIMEOUT_MS)) return null;
  if (!isTime(createdAt) || !isTime(updatedAt)) return null;
  const target = validTarget(v.target);
  const source = validSource(v.source);
  const schedule = validScheduleShape(v.schedule);
  if (!target || !source || !schedule) return null;
  const job: ScheduledJob = {
    id,
    name,
    enabled,
    target,
    source,
    schedule,
    cwd,
    nextFireAt: isTime(v.nextFireAt) ? v.nextFireAt : null,
    createdAt,
    updatedAt,
  };
  if (timeoutMs !== undefined) job.timeoutMs = timeoutMs as number;
  return job;
}

const OUTCOMES = new Set<string>(["ok", "failed", "error", "timeout", "skipped"]);

export function validRecord(v: unknown): JobRunRecord | null {
  if (!isRecord(v)) return null;
  const { id, jobId, jobName, startedAt, durationMs, outcome, exitCode, signal, output, truncated, reason, count } = v;
  if (!text(id, 100) || !text(jobId, 100) || !text(jobName, 200) || !isTime(startedAt)) return null;
  if (durationMs !== null && !isTime(durationMs)) return null;
  if (typeof outcome !== "string" || !OUTCOMES.has(outcome)) return null;
  if (exitCode !== null && !isTime(exitCode)) return null;
  if (signal !== null && !text(signal, 100)) return null;
  if (!text(output, MAX_OUTPUT) || typeof truncated !== "boolean") return null;
  if (count !== undefined && !(typeof count === "number" && count > 1)) return null;
  const r: JobRunRecord = { id, jobId, jobName, startedAt, durationMs, outcome: outcome as RunOutcome, exitCode, signal, output, truncated };
  if (text(reason, 2000)) r.reason = reason;
  if (count !== undefined) r.count = count as number;
  return r;
}

function filterJobs(list: readonly unknown[]): ScheduledJob[] {
  const seen = new Set<string>();
  const out: ScheduledJob[] = [];
  for (const raw of list) {
    const job = validJob(raw);
    if (!job || seen.has(job.id)) continue;
    seen.add(job.id);
    out.push(job);
    if (out.length === MAX_JOBS) break;
  }
  return out;
}

// ---- storage ---------------------------------------------------------------

// What was read, and where an unreadable stored value was copied before
// anything may replace it. `kept` null with `unreadable` set: the copy
// failed, and the document must not be written this session.
export interface Loaded<T> {
  list: T[];
  unreadable: boolean;
  kept: string | null;
}

function readDocument<T>(key: string, filter: (list: readonly unknown[]) => T[], storage: () => KeyValueStorage, now: Date): Loaded<T> {
  let raw: string | null;
  try {
    raw = storage().getItem(key);
  } catch {
    return { list: [], unreadable: false, kept: null };
  }
  if (raw === null) return { list: [], unreadable: false, kept: null };
  let value: unknown = undefined;
  if (raw.length <= MAX_STORED) {
    try {
      value = JSON.parse(raw);
    } catch {
      value = undefined;
    }
  }
  const list = Array.isArray(value) ? filter(value) : [];
  if (Array.isArray(value) && list.length === value.length) return { list, unreadable: false, kept: null };
  // Something stored would be lost by the next save: keep a copy first.
  const backup = `${key}.unreadable.${now.toISOString()}`;
  try {
    storage().setItem(backup, raw);
    return { list, unreadable: true, kept: backup };
  } catch {
    return { list, unreadable: true, kept: null };
  }
}

export const readJobs = (storage: () => KeyValueStorage = pageStorage, now = new Date()): Loaded<ScheduledJob> =>
  readDocument(JOBS_KEY, filterJobs, storage, now);

export const readRunHistory = (storage: () => KeyValueStorage = pageStorage, now = new Date()): Loaded<JobRunRecord> =>
  readDocument(HISTORY_KEY, (l) => l.map(validRecord).filter((r): r is JobRunRecord => r !== null), storage, now);

export const loadJobs = (storage: () => KeyValueStorage = pageStorage): ScheduledJob[] => readJobs(storage).list;
export const loadRunHistory = (storage: () => KeyValueStorage = pageStorage): JobRunRecord[] => readRunHistory(storage).list;

export function saveJobs(jobs: readonly ScheduledJob[], storage: () => KeyValueStorage = pageStorage): boolean {
  const kept = filterJobs(jobs);
  if (kept.length !== jobs.length) return false;
  const json = JSON.stringify(kept);
  if (json.length > MAX_STORED) return false;
  try {
    storage().setItem(JOBS_KEY, json);
    return true;
  } catch {
    return false;
  }
}

export function capRunHistory(records: readonly JobRunRecord[]): JobRunRecord[] {
  const perJob = new Map<string, number>();
  const out: JobRunRecord[] = [];
  for (const r of records) {
    const n = perJob.get(r.jobId) ?? 0;
    if (n >= PER_JOB_HISTORY) continue;
    perJob.set(r.jobId, n + 1);
    out.push(r);
    if (out.length === MAX_HISTORY) break;
  }
  return out;
}

export function saveRunHistory(records: readonly JobRunRecord[], storage: () => KeyValueStorage = pageStorage): boolean {
  const list = capRunHistory(records.map(validRecord).filter((r): r is JobRunRecord => r !== null));
  let json = JSON.stringify(list);
  while (json.length > MAX_STORED && list.length > 0) {
    list.pop();
    json = JSON.stringify(list);
  }
  try {
    storage().setItem(HISTORY_KEY, json);
    return true;
  } catch {
    return false;
  }
}

export function addRunRecord(records: readonly JobRunRecord[], record: JobRunRecord): JobRunRecord[] {
  const at = records.findIndex((r) => r.jobId === record.jobId);
  const prev = at === -1 ? null : records[at];
  if (prev && record.outcome === "skipped" && prev.outcome === "skipped" && prev.reason === record.reason) {
    const merged: JobRunRecord = { ...prev, startedAt: record.startedAt, count: (prev.count ?? 1) + 1 };
    return capRunHistory([merged, ...records.slice(0, at), ...records.slice(at + 1)]);
  }
  return capRunHistory([record, ...records]);
}

// ---- cron ------------------------------------------------------------------

interface FieldSpec {
  name: string;
  min: number;
  max: number;
}

const FIELDS: readonly FieldSpec[] = [
  { name: "minute", min: 0, max: 59 },
  { name: "hour", min: 0, max: 23 },
  { name: "day-of-month", min: 1, max: 31 },
  { name: "month", min: 1, max: 12 },
  { name: "day-of-week", min: 0, max: 7 },
];

export interface CronSets {
  minute: Set<number>;
  hour: Set<number>;
  dayOfMonth: Set<number>;
  month: Set<number>;
  dayOfWeek: Set<number>;
  domStar: boolean;
  dowStar: boolean;
}

export const FIELD_COUNT_MESSAGE = "Cron needs exactly 5 fields: min hour day-of-month month day-of-week.";

function number(textValue: string, field: string): number {
  const n = /^[0-9]+$/.test(textValue) ? Number(textValue) : NaN;
  if (!Number.isSafeInteger(n)) throw new Error(`Invalid ${field} field: "${textValue}".`);
  return n;
}

function parseField(textValue: string, spec: FieldSpec): Set<number> {
  const set = new Set<number>();
  for (const term of textValue.split(",")) {
    if (term === "") throw new Error(`Empty term in ${spec.name} field.`);
    const slash = term.split("/");
    if (slash.length > 2) throw new Error(`Invalid step in ${spec.name} field: "${term}".`);
    const [base, stepText] = slash;
    let step = 1;
    if (stepText !== undefined) {
      step = number(stepText, spec.name);
      if (step < 1) throw new Error(`Step must be >= 1 in ${spec.name} field.`);
    }
    let start: number;
    let end: number;
    if (base === "*") {
      start = spec.min;
      end = spec.max;
    } else {
      const dash = base.split("-");
      if (dash.length > 2) throw new Error(`Invalid range in ${spec.name} field: "${base}".`);
      start = number(dash[0], spec.name);
      end = dash.length === 2 ? number(dash[1], spec.name) : stepText !== undefined ? spec.max : start;
    }
    if (start < spec.min || end > spec.max || start > end) throw new Error(`${spec.name} value out of range: "${term}".`);
    for (let v = start; v <= end; v += step) set.add(spec.name === "day-of-week" && v === 7 ? 0 : v);
  }
  return set;
}

export function parseCron(expr: string): CronSets {
  const parts = expr.trim().split(/\s+/);
  if (parts.length !== 5 || parts[0] === "") throw new Error(FIELD_COUNT_MESSAGE);
  const sets = parts.map((p, i) => parseField(p, FIELDS[i]));
  return {
    minute: sets[0],
    hour: sets[1],
    dayOfMonth: sets[2],
    month: sets[3],
    dayOfWeek: sets[4],
    domStar: parts[2].startsWith("*"),
    dowStar: parts[4].startsWith("*"),
  };
}

export function cronMatches(c: CronSets, date: Date): boolean {
  if (!c.minute.has(date.getMinutes()) || !c.hour.has(date.getHours()) || !c.month.has(date.getMonth() + 1)) return false;
  const d = c.dayOfMonth.has(date.getDate());
  const w = c.dayOfWeek.has(date.getDay());
  return c.domStar || c.dowStar ? d && w : d || w;
}

export const INTERVAL_MESSAGE = "Interval must be at least 5 seconds.";

export function validateSchedule(schedule: Schedule): void {
  if (schedule.kind === "interval") {
    if (!Number.isFinite(schedule.everyMs) || schedule.everyMs < MIN_INTERVAL_MS) throw new Error(INTERVAL_MESSAGE);
    return;
  }
  if (schedule.expr.length > 256) throw new Error(FIELD_COUNT_MESSAGE);
  parseCron(schedule.expr);
}

export function nextFireTime(schedule: Schedule, from: number): number | null {
  if (schedule.kind === "interval") return from + schedule.everyMs;
  const c = parseCron(schedule.expr);
  const start = Math.floor(from / 60_000) * 60_000 + 60_000;
  const date = new Date(start);
  for (let t = start; t - start <= SCAN_MS; t += 60_000) {
    date.setTime(t);
    if (cronMatches(c, date)) return t;
  }
  return null;
}

// The next time from now, or null when there is none or it cannot be worked out.
export function safeNextFire(schedule: Schedule, from: number): number | null {
  try {
    return nextFireTime(schedule, from);
  } catch {
    return null;
  }
}

export function describeSchedule(schedule: Schedule): string {
  if (schedule.kind === "cron") return `cron: ${schedule.expr}`;
  const s = Math.round(schedule.everyMs / 1000);
  if (s % 3600 === 0) return `every ${s / 3600}h`;
  if (s % 60 === 0) return `every ${s / 60}m`;
  return `every ${s}s`;
}

// ---- the host identity -----------------------------------------------------

const MAX_JUMP_DEPTH = 10;

function identityOf(host: HostRecord, depth: number): Record<string, unknown> {
  if (depth > MAX_JUMP_DEPTH) throw new Error("SSH jump chain is too deep.");
  const out: Record<string, unknown> = {};
  if (host.id !== undefined) out.id = host.id;
  out.host = host.host;
  out.port = host.port;
  out.username = host.username;
  out.protocol = typeof host.protocol === "string" && host.protocol !== "" ? host.protocol : "ssh";
  if (host.strict !== undefined && host.strict !== null) out.strict = host.strict;
  if (host.forwardAgent !== undefined && host.forwardAgent !== null) out.forwardAgent = host.forwardAgent;
  out.jump = host.jump ? identityOf(host.jump, depth + 1) : null;
  return out;
}

// Where a job's runs land; authentication is not part of it.
export function jobIdentity(host: HostRecord): string {
  return JSON.stringify(identityOf(host, 0));
}

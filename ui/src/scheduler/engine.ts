// The scheduler's engine: a one-second tick while the interface runs fires
// the due jobs, at most three at once. Every run is unattended: credentials
// that need no prompt, secrets only in the environment and masked in the
// recorded output, a time-out, and a re-check of the job, the vault, the
// host and the runbook before every preparation step so that a change made
// meanwhile stops the run instead of running something the user did not
// confirm.
import type { HostRecord, Location } from "../bridge/backend";
import type { CommandHandle } from "../bridge/exec";
import { unsupportedLocalMessage } from "../monitoring/processes";
import { extractRunbookBlocks, runbookBlockArgv, type Runbook } from "../runbooks/model";
import type { Platform } from "../shell/platform";
import { renderTemplate } from "../terminal/snippets";
import { collectVaultRefs, hasVaultRefs, SECRET_MASK, vaultEnvName } from "../vault/references";
import {
  MAX_OUTPUT,
  MAX_TIMEOUT_MS,
  jobIdentity,
  safeNextFire,
  type JobRunRecord,
  type RunOutcome,
  type ScheduledJob,
} from "./model";
import type { SchedulerStore } from "./store";

export const TICK_MS = 1000;
export const MAX_CONCURRENT = 3;
export const PREPARE_DEADLINE_MS = 60_000;
export const DEFAULT_SSH_TIMEOUT_MS = 600_000;
export const DEFAULT_LOCAL_TIMEOUT_MS = 900_000;

export const REASON = {
  inProgress: "Previous run is still in progress — skipped this tick.",
  cap: `Concurrency cap (${MAX_CONCURRENT}) reached — skipped this tick.`,
  vaultSsh: "Vault is locked — SSH credentials are unavailable.",
  vaultSecret: "Vault is locked — the command references a locked secret.",
  hostGone: "The SSH host for this job no longer exists.",
  notSsh: "The host is no longer an SSH host.",
  badJump: "Invalid SSH jump chain — re-create the job.",
  hostChanged: "The SSH host profile changed since this job was created — re-create the job to reconfirm the destination.",
  runbookGone: "The runbook was deleted — re-create the job to re-trust a body.",
  runbookChanged: "The runbook body changed since this job was trusted — re-trust it before it can run.",
  stale: "Job disabled, deleted, or edited while preparing — skipped.",
  stopped: "Scheduler stopped.",
  prepareTimeout: "Timed out preparing the run (backend unresponsive).",
  noHost: "SSH host no longer exists.",
  destinationChanged: "The SSH destination changed since this job was created — re-create the job.",
  windowsVault: "Vault references are not supported for a local Windows target — run this job against an SSH host.",
  cancelled: "Preparation cancelled.",
  authKind: "Scheduled SSH requires key, agent, or saved-password authentication.",
  noPassword: "Scheduled SSH requires a saved password; interactive prompts are disabled.",
  command: "Command must be nonempty, NUL-free, and at most 256,000 characters.",
  blockGone: "The trusted runbook block is no longer present.",
} as const;

export const windowsShellMessage = () => unsupportedLocalMessage("Scheduled shell jobs", "windows");
export const secretMessage = (name: string) => `Secret ${name} could not be resolved (vault locked or unknown).`;
export const NOTIFY_TITLE = "Scheduled job failed";

const message = (e: unknown) => (e instanceof Error ? e.message : String(e)).replace(/^Error: /, "");

// ---- skip reasons ----------------------------------------------------------

const commandOf = (job: ScheduledJob) => (job.source.kind === "runbook" ? null : job.source.command);

export function vaultLockReason(job: ScheduledJob, locked: boolean): string | null {
  if (!locked) return null;
  if (job.target.kind === "ssh") return REASON.vaultSsh;
  const command = commandOf(job);
  return command !== null && hasVaultRefs(command) ? REASON.vaultSecret : null;
}

const isSshProtocol = (h: HostRecord) => h.protocol === undefined || h.protocol === null || h.protocol === "" || h.protocol === "ssh";

export function hostChangeReason(job: ScheduledJob, host: HostRecord | undefined | null): string | null {
  if (job.target.kind !== "ssh") return null;
  if (!host) return REASON.hostGone;
  if (!isSshProtocol(host)) return REASON.notSsh;
  let identity: string;
  try {
    identity = jobIdentity(host);
  } catch {
    return REASON.badJump;
  }
  return identity === job.target.identity ? null : REASON.hostChanged;
}

export function runbookTrustReason(job: ScheduledJob, runbook: Runbook | undefined | null): string | null {
  if (job.source.kind !== "runbook") return null;
  if (!runbook) return REASON.runbookGone;
  return runbook.body === job.source.trustedBody ? null : REASON.runbookChanged;
}

const withoutNext = (job: ScheduledJob) => JSON.stringify({ ...job, nextFireAt: undefined });

export function staleJobReason(job: ScheduledJob, current: ScheduledJob | undefined | null): string | null {
  if (!current || !current.enabled || withoutNext(current) !== withoutNext(job)) return REASON.stale;
  return null;
}

// ---- the plan of one tick --------------------------------------------------

export type Decision = { job: ScheduledJob; run: true } | { job: ScheduledJob; run: false; reason: string };

export function planTick(
  due: readonly ScheduledJob[],
  runningIds: ReadonlySet<string>,
  runningCount: number,
  blocker: (job: ScheduledJob) => string | null,
): Decision[] {
  let count = runningCount;
  return due.map((job): Decision => {
    if (runningIds.has(job.id)) return { job, run: false, reason: REASON.inProgress };
    const reason = blocker(job);
    if (reason) return { job, run: false, reason };
    if (count >= MAX_CONCURRENT) return { job, run: false, reason: REASON.cap };
    count++;
    return { job, run: true };
  });
}

// ---- credentials -----------------------------------------------------------

export type SecretReader = (id: string) => Promise<string | null>;

// The host with the credentials an unattended run may use: no prompt can be
// answered, so a password host needs its saved password.
export async function prepareUnattendedProfile(host: HostRecord, readSecret: SecretReader): Promise<HostRecord> {
  jobIdentity(host);
  const prepare = async (h: HostRecord): Promise<HostRecord> => {
    const jump = h.jump ? await prepare(h.jump) : h.jump;
    const copy: HostRecord = { ...h, jump, password: null, passphrase: null };
    if (h.auth === "agent") return copy;
    if (h.auth !== "key" && h.auth !== "password") throw new Error(REASON.authKind);
    const secret = typeof h.id === "string" && h.id !== "" ? await readSecret(h.id) : null;
    if (h.auth === "key") {
      if (secret) copy.passphrase = secret;
      return copy;
    }
    if (!secret) throw new Error(REASON.noPassword);
    copy.password = secret;
    return copy;
  };
  return prepare(host);
}

// ---- the command -----------------------------------------------------------

export function jobScript(job: ScheduledJob): string {
  const s = job.source;
  if (s.kind === "adhoc") return s.command;
  if (s.kind === "snippet") return s.parameterized ? renderTemplate(s.command, s.values) : s.command;
  throw new Error("A runbook job has no shell script.");
}

const REF_AT = /\$\{vault:([A-Za-z_][A-Za-z0-9_]*)\}/y;
const VAULT_OPEN = "${vault:";
const EXPANSIONS = ["$(", "${", "<(", ">(", "<<", "(("];
const COMMENT_AFTER = /[\s;|&()]/;

// Each vault reference becomes the expansion of its environment variable,
// quoted as one word; shapes where that expansion could be re-read as code
// or hidden from review are refused.
export function injectVaultReferences(script: string): { script: string; names: string[] } {
  const names = collectVaultRefs([script]);
  if (names.length === 0 && !script.includes(VAULT_OPEN)) return { script, names };
  const fail = (m: string): never => {
    throw new Error(m);
  };
  let out = "";
  let quote: "'" | '"' | null = null;
  for (let i = 0; i < script.length; ) {
    const c = script[i];
    if (script.startsWith(VAULT_OPEN, i)) {
      REF_AT.lastIndex = i;
      const m = REF_AT.exec(script);
      if (!m || !names.includes(m[1])) fail("Invalid vault reference.");
      if (quote === "'") fail("Vault references cannot be inside single quotes.");
      const variable = vaultEnvName(m![1]);
      out += quote === '"' ? `\${${variable}}` : `"$${variable}"`;
      i += m![0].length;
      continue;
    }
    if (quote === "'") {
      if (c === "'") quote = null;
      out += c;
      i++;
      continue;
    }
    if (c === "\\") {
      if (script.startsWith(VAULT_OPEN, i + 1)) fail("Vault references cannot be escaped.");
      out += script.slice(i, i + 2);
      i += 2;
      continue;
    }
    if (c === "`" || EXPANSIONS.some((e) => script.startsWith(e, i)))
      fail("Commands with vault references cannot use shell expansions or here-documents.");
    if (quote === null && c === "#" && (i === 0 || COMMENT_AFTER.test(script[i - 1]))) {
      const nl = script.indexOf("\n", i);
      const stop = nl === -1 ? script.length : nl;
      const comment = script.slice(i, stop);
      if (comment.includes(VAULT_OPEN)) fail("Vault references cannot be in shell comments.");
      out += comment;
      i = stop;
      continue;
    }
    if (c === "'" || c === '"') {
      if (quote === null) quote = c;
      else if (quote === c) quote = null;
    }
    out += c;
    i++;
  }
  if (quote !== null) fail("Close shell quotes before scheduling a command with vault references.");
  return { script: out, names };
}

export function shellJobArgv(script: string, platform: Platform): string[] {
  if (platform === "windows") throw new Error(windowsShellMessage());
  if (script.trim() === "" || script.includes("\0") || script.length > 256_000) throw new Error(REASON.command);
  return ["sh", "-c", script];
}

export function runbookJobArgv(body: string, codeIndex: number, values: Readonly<Record<string, string>>, platform: Platform): string[] {
  const block = extractRunbookBlocks(body).find((b) => b.codeIndex === codeIndex);
  if (!block) throw new Error(REASON.blockGone);
  return runbookBlockArgv(block.language, block.code, values, platform);
}

// ---- output ----------------------------------------------------------------

export function redactRunOutput(output: string, secrets: readonly string[], truncated: boolean): string {
  const sorted = secrets.filter((s) => s !== "").sort((a, b) => b.length - a.length);
  let out = output;
  if (truncated) {
    // A cut inside a secret leaves its start at the very end.
    let best = 0;
    for (const s of sorted)
      for (let len = s.length - 1; len > best; len--)
        if (out.endsWith(s.slice(0, len))) {
          best = len;
          break;
        }
    if (best > 0) out = out.slice(0, out.length - best) + SECRET_MASK;
  }
  for (const s of sorted) out = out.split(s).join(SECRET_MASK);
  return out.slice(0, MAX_OUTPUT);
}

// ---- the engine ------------------------------------------------------------

export interface EngineEnv {
  now(): number;
  platform: Platform;
  hosts(): readonly HostRecord[];
  locked(): boolean;
  runbooks(): readonly Runbook[];
  exec(location: Location, argv: string[], options: { cwd: string; env?: Record<string, string> | null; interactive: boolean }, host: HostRecord | null): CommandHandle;
  secretGet(id: string): Promise<string | null>;
  resolveSecret(name: string): Promise<string>;
  notify(title: string, body: string): void | Promise<void>;
  uuid(): string;
}

class Halt extends Error {}

const FAILING = new Set<RunOutcome>(["failed", "error", "timeout"]);

interface Finish {
  outcome: RunOutcome;
  reason?: string;
  exitCode?: number | null;
  signal?: string | null;
}

export class SchedulerEngine {
  private readonly running = new Map<string, number>();
  private count = 0;
  private generation = 0;
  private readonly stops = new Map<string, () => void>();
  private readonly lastOutcome = new Map<string, RunOutcome>();
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(
    private readonly store: SchedulerStore,
    private readonly env: EngineEnv,
  ) {}

  get runningCount(): number {
    return this.count;
  }

  isRunning(jobId: string): boolean {
    return (this.running.get(jobId) ?? 0) > 0;
  }

  start(): void {
    if (this.timer) return;
    this.catchUp();
    this.timer = setInterval(() => this.tick(), TICK_MS);
  }

  stop(): void {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
    this.generation++;
    for (const stop of [...this.stops.values()]) stop();
    this.stops.clear();
  }

  // A new failure streak starts for an edited job.
  forgetOutcome(jobId: string): void {
    this.lastOutcome.delete(jobId);
  }

  // Times missed while the application was closed are moved forward, never run.
  private catchUp(): void {
    const now = this.env.now();
    let changed = false;
    const jobs = this.store.jobs.map((j) => {
      if (!j.enabled || j.nextFireAt === null || j.nextFireAt >= now) return j;
      changed = true;
      return { ...j, nextFireAt: safeNextFire(j.schedule, now) };
    });
    if (changed) this.store.setJobs(jobs);
  }

  private blocker(job: ScheduledJob): string | null {
    const env = this.env;
    return (
      vaultLockReason(job, env.locked()) ??
      (job.target.kind === "ssh" ? hostChangeReason(job, this.host(job)) : null) ??
      (job.source.kind === "runbook" ? runbookTrustReason(job, this.runbook(job)) : null)
    );
  }

  private host(job: ScheduledJob): HostRecord | undefined {
    const id = job.target.kind === "ssh" ? job.target.hostId : null;
    return this.env.hosts().find((h) => h.id === id);
  }

  private runbook(job: ScheduledJob): Runbook | undefined {
    const id = job.source.kind === "runbook" ? job.source.runbookId : null;
    return this.env.runbooks().find((r) => r.id === id);
  }

  tick(): void {
    const now = this.env.now();
    const due = this.store.jobs.filter((j) => j.enabled && j.nextFireAt !== null && j.nextFireAt <= now);
    if (due.length === 0) return;
    const ids = new Set([...this.running].filter(([, n]) => n > 0).map(([id]) => id));
    const plan = planTick(due, ids, this.count, (j) => this.blocker(j));
    const next = new Map(plan.map((d) => [d.job.id, safeNextFire(d.job.schedule, now)]));
    const jobs = this.store.jobs.map((j) => (next.has(j.id) ? { ...j, nextFireAt: next.get(j.id)! } : j));
    this.store.setJobs(jobs);
    const skips: JobRunRecord[] = [];
    for (const d of plan) {
      if (d.run) continue;
      skips.push({
        id: this.env.uuid(),
        jobId: d.job.id,
        jobName: d.job.name,
        startedAt: now,
        durationMs: 0,
        outcome: "skipped",
        exitCode: null,
        signal: null,
        output: "",
        truncated: false,
        reason: d.reason,
      });
    }
    this.record(skips);
    for (const d of plan) {
      if (!d.run) continue;
      const job = jobs.find((j) => j.id === d.job.id)!;
      this.running.set(job.id, (this.running.get(job.id) ?? 0) + 1);
      this.count++;
      void this.run(job, now);
    }
  }

  private record(records: JobRunRecord[]): void {
    this.store.addRecords(records);
    for (const r of records) {
      const previous = this.lastOutcome.get(r.jobId);
      this.lastOutcome.set(r.jobId, r.outcome);
      if (!FAILING.has(r.outcome) || (previous !== undefined && FAILING.has(previous))) continue;
      const tail = r.reason ? ` — ${r.reason}` : r.exitCode !== null ? ` (exit ${r.exitCode})` : "";
      try {
        void Promise.resolve(this.env.notify(NOTIFY_TITLE, `${r.jobName}: ${r.outcome}${tail}`)).catch(() => {});
      } catch {
        // a refused notification is dropped
      }
    }
  }

  private async run(job: ScheduledJob, firedAt: number): Promise<void> {
    const env = this.env;
    const runId = env.uuid();
    const generation = this.generation;
    const secrets: string[] = [];
    let output = "";
    let truncated = false;
    let finished = false;
    let handle: CommandHandle | null = null;
    let deadline: ReturnType<typeof setTimeout> | null = null;
    let timeout: ReturnType<typeof setTimeout> | null = null;

    const finish = (f: Finish) => {
      if (finished) return;
      finished = true;
      if (deadline) clearTimeout(deadline);
      if (timeout) clearTimeout(timeout);
      this.stops.delete(runId);
      const n = (this.running.get(job.id) ?? 0) - 1;
      if (n > 0) this.running.set(job.id, n);
      else this.running.delete(job.id);
      this.count = Math.max(0, this.count - 1);
      if (generation !== this.generation) return;
      const skipped = f.outcome === "skipped";
      this.record([{
        id: runId,
        jobId: job.id,
        jobName: job.name,
        startedAt: firedAt,
        durationMs: skipped ? 0 : Math.max(0, env.now() - firedAt),
        outcome: f.outcome,
        exitCode: f.exitCode ?? null,
        signal: f.signal ?? null,
        output: redactRunOutput(output, secrets, truncated),
        truncated,
        ...(f.reason !== undefined ? { reason: redactRunOutput(f.reason, secrets, false).slice(0, 2000) } : {}),
      }]);
    };
    const skip = (reason: string): never => {
      finish({ outcome: "skipped", reason });
      throw new Halt();
    };
    const check = () => {
      if (finished) throw new Halt();
      if (generation !== this.generation) skip(REASON.stopped);
      const current = this.store.jobs.find((j) => j.id === job.id);
      const reason =
        staleJobReason(job, current) ?? vaultLockReason(job, env.locked()) ?? (job.target.kind === "ssh" ? hostChangeReason(job, this.host(job)) : null);
      if (reason) skip(reason);
    };

    this.stops.set(runId, () => finish({ outcome: "skipped", reason: REASON.stopped }));
    deadline = setTimeout(() => finish({ outcome: "skipped", reason: REASON.prepareTimeout }), PREPARE_DEADLINE_MS);

    let location: Location = { kind: "local" };
    let host: HostRecord | null = null;
    let argv: string[];
    const vars: Record<string, string> = {};
    try {
      check();
      if (job.target.kind === "ssh") {
        location = { kind: "ssh", hostId: job.target.hostId };
        check();
        const saved = this.host(job);
        if (!saved) skip(REASON.noHost);
        const reader: SecretReader = async (id) => {
          try {
            check();
          } catch {
            throw new Error(REASON.cancelled);
          }
          const value = await env.secretGet(id);
          try {
            check();
          } catch {
            throw new Error(REASON.cancelled);
          }
          return value;
        };
        host = await prepareUnattendedProfile(saved!, reader);
        check();
        if (jobIdentity(host) !== job.target.identity) skip(REASON.destinationChanged);
      }
      const platform: Platform = job.target.kind === "ssh" ? "linux" : env.platform;
      if (job.source.kind === "runbook") {
        const reason = runbookTrustReason(job, this.runbook(job));
        if (reason) skip(reason);
        argv = runbookJobArgv(this.runbook(job)!.body, job.source.codeIndex, job.source.values, platform);
      } else {
        const injected = injectVaultReferences(jobScript(job));
        if (platform === "windows") skip(injected.names.length > 0 ? REASON.windowsVault : windowsShellMessage());
        argv = shellJobArgv(injected.script, platform);
        for (const name of injected.names) {
          check();
          let value: string;
          try {
            value = await env.resolveSecret(name);
          } catch {
            check();
            skip(secretMessage(name));
          }
          check();
          vars[vaultEnvName(name)] = value!;
          if (value!) secrets.push(value!);
        }
      }
      check();
    } catch (e) {
      if (!(e instanceof Halt) && !finished) finish({ outcome: "error", reason: message(e) });
      return;
    }

    try {
      handle = env.exec(location, argv, { cwd: job.cwd, env: Object.keys(vars).length ? vars : null, interactive: false }, host);
    } catch (e) {
      finish({ outcome: "error", reason: message(e) });
      return;
    }
    const started = handle;
    this.stops.set(runId, () => {
      started.cancel();
      finish({ outcome: "skipped", reason: REASON.stopped });
    });
    const collect = (text: string) => {
      if (finished || truncated) return;
      const room = MAX_OUTPUT - output.length;
      if (text.length > room) {
        output += text.slice(0, room);
        truncated = true;
      } else output += text;
    };
    started.onStdoutText(collect);
    started.onStderrText(collect);
    if (deadline) clearTimeout(deadline);
    deadline = null;
    const limit = Math.min(job.timeoutMs ?? (job.target.kind === "ssh" ? DEFAULT_SSH_TIMEOUT_MS : DEFAULT_LOCAL_TIMEOUT_MS), MAX_TIMEOUT_MS);
    timeout = setTimeout(() => {
      started.cancel();
      const s = Math.round(limit / 1000);
      finish({ outcome: "timeout", reason: job.target.kind === "ssh" ? `Exceeded ${s}s (over SSH the remote process may keep running).` : `Exceeded ${s}s.` });
    }, limit);
    try {
      const end = await started.onExit;
      if (end.code === null) finish({ outcome: "error", signal: end.signal, reason: `Terminated by signal ${end.signal ?? "?"}.` });
      else if (end.code === 0) finish({ outcome: "ok", exitCode: 0 });
      else finish({ outcome: "failed", exitCode: end.code, signal: end.signal });
    } catch (e) {
      finish({ outcome: "error", reason: message(e) });
    }
  }
}

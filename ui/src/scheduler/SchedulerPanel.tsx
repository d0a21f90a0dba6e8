// The command scheduler: the job list with each job's run history and the
// job editor. The component stays mounted for the whole session because it
// also runs the engine; closing the panel only hides it. Saving a job shows
// the exact argument vector that will run unattended, and a runbook job
// also needs a trust of the runbook's current text.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { backend, type HostRecord } from "../bridge/backend";
import { runCommand } from "../bridge/exec";
import { confirm } from "../platform/dialog";
import { extractRunbookBlocks, hostTarget, loadRunbooks, reviewJson, RunGate, type Runbook } from "../runbooks/model";
import { FeatureDialog } from "../shell/FeatureDialog";
import { Icon } from "../shell/icons";
import { PLATFORM, type Platform } from "../shell/platform";
import { assessArgv } from "../terminal/danger";
import { parseTemplate, renderTemplate, validateSnippets, type Snippet } from "../terminal/snippets";
import {
  hostChangeReason,
  injectVaultReferences,
  runbookJobArgv,
  runbookTrustReason,
  SchedulerEngine,
  shellJobArgv,
} from "./engine";
import {
  describeSchedule,
  jobIdentity,
  MAX_JOBS,
  safeNextFire,
  validateSchedule,
  VAULT_IN_VALUE,
  type JobRunRecord,
  type JobSource,
  type JobTarget,
  type Schedule,
  type ScheduledJob,
} from "./model";
import { scheduleConfirmText, TRUST_TEXT } from "./confirmations";
import { EDITOR_SAVE_FAILED, SchedulerStore } from "./store";
import "../styles/scheduler.css";

export interface SchedulerPanelProps {
  hosts: readonly HostRecord[];
  // The vault is enabled and not unlocked.
  vaultLocked: boolean;
  dangerGuard: boolean;
  open: boolean;
  onClose(): void;
}

type Unit = "sec" | "min" | "hour";
const UNIT_MS: Record<Unit, number> = { sec: 1000, min: 60_000, hour: 3_600_000 };

interface JobDraft {
  id: string | null;
  name: string;
  targetKind: "local" | "ssh";
  hostId: string;
  cwd: string;
  sourceKind: JobSource["kind"];
  command: string;
  snippetId: string;
  runbookId: string;
  codeIndex: number;
  values: Record<string, string>;
  scheduleKind: Schedule["kind"];
  intervalValue: number;
  intervalUnit: Unit;
  cron: string;
  timeoutOn: boolean;
  timeoutSeconds: number;
}

const NEW_DRAFT: JobDraft = {
  id: null,
  name: "",
  targetKind: "local",
  hostId: "",
  cwd: "",
  sourceKind: "adhoc",
  command: "",
  snippetId: "",
  runbookId: "",
  codeIndex: 0,
  values: {},
  scheduleKind: "interval",
  intervalValue: 15,
  intervalUnit: "min",
  cron: "0 * * * *",
  timeoutOn: false,
  timeoutSeconds: 300,
};

function draftOf(job: ScheduledJob): JobDraft {
  const d: JobDraft = { ...NEW_DRAFT, id: job.id, name: job.name, cwd: job.cwd, sourceKind: job.source.kind };
  if (job.target.kind === "ssh") Object.assign(d, { targetKind: "ssh", hostId: job.target.hostId });
  const s = job.source;
  if (s.kind === "adhoc") d.command = s.command;
  else if (s.kind === "snippet") Object.assign(d, { snippetId: s.snippetId ?? "", values: { ...s.values } });
  else Object.assign(d, { runbookId: s.runbookId, codeIndex: s.codeIndex, values: { ...s.values } });
  if (job.schedule.kind === "interval") {
    const ms = job.schedule.everyMs;
    const unit: Unit = ms % 3_600_000 === 0 ? "hour" : ms % 60_000 === 0 ? "min" : "sec";
    Object.assign(d, { scheduleKind: "interval", intervalUnit: unit, intervalValue: Math.round(ms / UNIT_MS[unit]) });
  } else Object.assign(d, { scheduleKind: "cron", cron: job.schedule.expr });
  if (job.timeoutMs !== undefined) Object.assign(d, { timeoutOn: true, timeoutSeconds: Math.round(job.timeoutMs / 1000) });
  return d;
}

const isSsh = (h: HostRecord) => h.protocol === undefined || h.protocol === null || h.protocol === "" || h.protocol === "ssh";
const runbookTitle = (r: Runbook) => r.title || "Untitled runbook";
const message = (e: unknown) => (e instanceof Error ? e.message : String(e)).replace(/^Error: /, "");

function cwdError(draft: JobDraft, platform: Platform): string | null {
  const cwd = draft.cwd;
  if (draft.targetKind === "ssh") return cwd.startsWith("/") && !cwd.includes("\0") ? null : "Enter an absolute working directory on the remote host.";
  if (cwd === "") return null;
  const absolute = !cwd.includes("\0") && (cwd.startsWith("/") || (platform === "windows" && /^[A-Za-z]:[\\/]/.test(cwd)));
  if (absolute) return null;
  return platform === "windows" ? "Working directory must be an absolute path (e.g. C:\\path or /path) or blank." : "Working directory must be absolute or blank.";
}

function snippetParams(s: Snippet | undefined): string[] {
  if (!s || !s.parameterized) return [];
  try {
    return parseTemplate(s.command).variables;
  } catch {
    return [];
  }
}

function recordSummary(r: JobRunRecord): string {
  let s = `${new Date(r.startedAt).toLocaleString()} ${r.outcome}`;
  if (r.exitCode !== null) s += ` (${r.exitCode})`;
  if (r.count !== undefined) s += ` ×${r.count}`;
  if (r.durationMs !== null && r.outcome !== "skipped") s += ` · ${r.durationMs}ms`;
  return s;
}

const recordStyle = (r: JobRunRecord) => (r.outcome === "ok" ? "good" : r.outcome === "skipped" ? "warning" : "error");
const targetText = (j: ScheduledJob) => `${j.target.kind === "ssh" ? j.target.label : "local"} · ${describeSchedule(j.schedule)}`;

// The page's one store of jobs and run history, made outside the drawing:
// React may draw a view it never shows (a neighbour was still loading) and
// draw it again, and each drawing would read the stored list anew and, when
// it cannot be read, copy it aside once more.
let pageStore: SchedulerStore | null = null;
const sessionStore = () => (pageStore ??= new SchedulerStore());

export function SchedulerPanel({ hosts, vaultLocked, dangerGuard, open, onClose }: SchedulerPanelProps) {
  const [store] = useState(sessionStore);
  const subscribe = useCallback((l: () => void) => store.subscribe(l), [store]);
  useSyncExternalStore(subscribe, store.getVersion);
  const live = useRef({ hosts, vaultLocked });
  live.current = { hosts, vaultLocked };
  const engine = useRef<SchedulerEngine | null>(null);

  useEffect(() => {
    const e = new SchedulerEngine(store, {
      now: () => Date.now(),
      platform: PLATFORM,
      hosts: () => live.current.hosts,
      locked: () => live.current.vaultLocked,
      runbooks: () => loadRunbooks(),
      exec: (location, argv, options, host) => runCommand(location, argv, options, host),
      secretGet: (id) => backend.secretGet(id),
      resolveSecret: (name) => backend.vaultResolveSecret(name),
      notify: (title, body) => backend.notify(title, body),
      uuid: () => crypto.randomUUID(),
    });
    engine.current = e;
    e.start();
    return () => {
      e.stop();
      engine.current = null;
    };
  }, [store]);

  const [selected, setSelected] = useState<string | null>(null);
  const [draft, setDraft] = useState<JobDraft | null>(null);
  const [snippets, setSnippets] = useState<Snippet[]>([]);
  const [snippetError, setSnippetError] = useState<string | null>(null);
  const [runbooks, setRunbooks] = useState<Runbook[]>([]);
  const [shownBody, setShownBody] = useState<string | null>(null);
  const [formError, setFormError] = useState<string | null>(null);
  const saving = useRef(false);
  const draftRef = useRef<JobDraft | null>(null);
  draftRef.current = draft;
  const openRef = useRef(open);
  openRef.current = open;

  useEffect(() => {
    if (!open) return;
    let current = true;
    backend
      .loadSnippets()
      .then((list) => current && (setSnippets(validateSnippets(list)), setSnippetError(null)))
      .catch((e) => current && (setSnippets([]), setSnippetError(message(e))));
    return () => {
      current = false;
    };
  }, [open]);

  const sourceKind = draft?.sourceKind;
  const editing = draft !== null;
  useEffect(() => {
    if (editing && sourceKind === "runbook") setRunbooks(loadRunbooks());
  }, [editing, sourceKind]);

  const sshHosts = hosts.filter(isSsh);
  const runbook = draft ? runbooks.find((r) => r.id === draft.runbookId) : undefined;
  const blocks = useMemo(() => {
    try {
      return runbook ? extractRunbookBlocks(runbook.body) : [];
    } catch {
      return [];
    }
  }, [runbook]);
  const block = draft ? blocks.find((b) => b.codeIndex === draft.codeIndex) : undefined;
  const snippet = draft ? snippets.find((s) => s.id === draft.snippetId) : undefined;
  const params = draft?.sourceKind === "snippet" ? snippetParams(snippet) : draft?.sourceKind === "runbook" ? (block?.params ?? []) : [];

  const change = (patch: Partial<JobDraft>) => {
    setDraft((d) => (d ? { ...d, ...patch } : d));
    setFormError(null);
  };

  const jobs = store.jobs;
  const sel = jobs.find((j) => j.id === selected) ?? null;

  const toggle = (job: ScheduledJob) => {
    const next = job.enabled ? { ...job, enabled: false, nextFireAt: null } : { ...job, enabled: true, nextFireAt: safeNextFire(job.schedule, Date.now()) };
    store.setJobs(store.jobs.map((j) => (j.id === job.id ? next : j)));
  };
  const remove = (job: ScheduledJob) => {
    store.setJobs(store.jobs.filter((j) => j.id !== job.id));
    if (selected === job.id) {
      setSelected(null);
      setDraft(null);
    }
  };
  const startEdit = (d: JobDraft) => {
    setDraft(d);
    setFormError(null);
    setShownBody(null);
    if (d.sourceKind === "runbook") {
      const list = loadRunbooks();
      setRunbooks(list);
      setShownBody(list.find((r) => r.id === d.runbookId)?.body ?? null);
    }
  };

  async function save() {
    const d = draftRef.current;
    if (!d || saving.current) return;
    saving.current = true;
    const still = () => openRef.current && draftRef.current === d;
    const fail = (text: string) => {
      if (still()) setFormError(text);
    };
    try {
      const name = d.name.trim();
      if (!name) return fail("Give the job a name.");
      const platform: Platform = d.targetKind === "ssh" ? "linux" : PLATFORM;
      const host = d.targetKind === "ssh" ? hosts.find((h) => h.id === d.hostId && isSsh(h)) : undefined;
      if (d.targetKind === "ssh" && !host) return fail("Choose an available SSH host.");
      const cwdFault = cwdError(d, platform);
      if (cwdFault) return fail(cwdFault);
      if (d.timeoutOn && !(Number.isFinite(d.timeoutSeconds) && d.timeoutSeconds >= 1 && d.timeoutSeconds <= 86_400))
        return fail("Timeout must be between 1 and 86,400 seconds.");
      const schedule: Schedule =
        d.scheduleKind === "interval" ? { kind: "interval", everyMs: Math.round(d.intervalValue * UNIT_MS[d.intervalUnit]) } : { kind: "cron", expr: d.cron.trim() };
      try {
        validateSchedule(schedule);
      } catch (e) {
        return fail(message(e));
      }
      const valuesOf = (names: readonly string[]) => Object.fromEntries(names.map((n) => [n, d.values[n] ?? ""]));
      let source: JobSource;
      let trusted: Runbook | null = null;
      if (d.sourceKind === "adhoc") {
        if (!d.command.trim()) return fail("Enter a command to run.");
        source = { kind: "adhoc", command: d.command };
      } else if (d.sourceKind === "snippet") {
        const s = snippets.find((x) => x.id === d.snippetId);
        if (!s) return fail("Choose a snippet.");
        const values = valuesOf(snippetParams(s));
        if (Object.values(values).some((v) => v.includes(VAULT_IN_VALUE)))
          return fail("Vault references (${vault:NAME}) are only allowed in the command body, not in parameter values.");
        const parameterized = s.parameterized === true;
        try {
          if (parameterized) renderTemplate(s.command, values);
        } catch (e) {
          return fail(message(e));
        }
        source = { kind: "snippet", command: s.command, values, parameterized, snippetId: s.id };
      } else {
        const r = loadRunbooks().find((x) => x.id === d.runbookId);
        if (!r) return fail("Choose a runbook.");
        if (r.body !== shownBody) return fail("The runbook changed. Reopen the editor to review its current revision.");
        const b = extractRunbookBlocks(r.body).find((x) => x.codeIndex === d.codeIndex);
        if (!b) return fail("Choose a runnable block in the runbook.");
        const values = valuesOf(b.params);
        if (Object.values(values).some((v) => v.includes(VAULT_IN_VALUE)))
          return fail("Vault references (${vault:NAME}) are only allowed in the command body, not in parameter values.");
        trusted = r;
        source = { kind: "runbook", runbookId: r.id, codeIndex: b.codeIndex, trustedBody: r.body, trustedBlockCode: b.code, language: b.language, values };
      }
      const edited = d.id ? store.jobs.find((j) => j.id === d.id) : undefined;
      const now = Date.now();
      const target: JobTarget = host ? { kind: "ssh", hostId: host.id!, identity: jobIdentity(host), label: hostTarget(host) } : { kind: "local" };
      const job: ScheduledJob = {
        id: d.id ?? crypto.randomUUID(),
        name,
        enabled: edited ? edited.enabled : true,
        target,
        source,
        schedule,
        cwd: d.cwd,
        ...(d.timeoutOn ? { timeoutMs: Math.max(1000, Math.round(d.timeoutSeconds * 1000)) } : {}),
        nextFireAt: safeNextFire(schedule, now),
        createdAt: edited?.createdAt ?? now,
        updatedAt: now,
      };
      if (!(edited?.enabled ?? true)) job.nextFireAt = null;
      const gate = new RunGate();
      await gate.request<string[]>({
        id: trusted?.id ?? job.id,
        body: trusted?.body ?? "",
        current: still,
        trust: async () =>
          !trusted ||
          (await confirm(TRUST_TEXT(runbookTitle(trusted)), { title: "Trust scheduled runbook", kind: "warning", okLabel: "Trust & schedule", cancelLabel: "Cancel" })),
        resolve: async () => {
          if (source.kind === "runbook") return runbookJobArgv(source.trustedBody, source.codeIndex, source.values, platform);
          const script = source.kind === "snippet" && source.parameterized ? renderTemplate(source.command, source.values) : source.command;
          return shellJobArgv(injectVaultReferences(script).script, platform);
        },
        confirm: (argv) => {
          const finding = dangerGuard ? assessArgv(argv) : null;
          return confirm(scheduleConfirmText(job, argv, finding?.reason ?? null), {
            title: "Confirm scheduled command",
            kind: "warning",
            okLabel: "Save schedule",
            cancelLabel: "Cancel",
          });
        },
        launch: () => {
          const list = store.jobs;
          const at = d.id ? list.findIndex((j) => j.id === d.id) : -1;
          if (d.id && at === -1) return fail("This job was deleted while editing.");
          const reason =
            (job.target.kind === "ssh" ? hostChangeReason(job, hosts.find((h) => h.id === d.hostId)) : null) ??
            (job.source.kind === "runbook" ? runbookTrustReason(job, loadRunbooks().find((r) => r.id === d.runbookId)) : null);
          if (reason) return fail(reason);
          if (at === -1 && list.length >= MAX_JOBS) return fail("The scheduler is limited to 100 jobs.");
          const next = at === -1 ? [...list, job] : list.map((j, i) => (i === at ? job : j));
          if (!store.commitJobs(next)) return fail(EDITOR_SAVE_FAILED);
          engine.current?.forgetOutcome(job.id);
          setDraft(null);
          setSelected(job.id);
        },
      });
    } catch (e) {
      fail(message(e));
    } finally {
      saving.current = false;
    }
  }

  if (!open) return null;
  const history = sel ? store.history.filter((r) => r.jobId === sel.id) : [];
  const banners = [...store.notices, ...(store.banner ? [store.banner] : [])];
  const intervalMs = draft ? draft.intervalValue * UNIT_MS[draft.intervalUnit] : 0;

  return (
    <FeatureDialog title="Command scheduler" className="scheduler-panel" description="Run a saved command, snippet or runbook on a schedule while Pelko is open." onClose={onClose}>
      <p className="scheduler-note muted">
        <Icon name="calendar-clock" size={14} /> Jobs fire only while Pelko is running — this is not a background system daemon. A locked vault skips SSH jobs and
        secret-using jobs.
      </p>
      {banners.map((b) => (
        <p key={b} className="feature-error scheduler-banner" role="alert">
          {b}
        </p>
      ))}
      <div className="scheduler-body">
        <section className="scheduler-list" aria-label="Scheduled jobs">
          <div className="scheduler-list-head">
            <h3>Scheduled jobs</h3>
            <button
              type="button"
              className="btn"
              onClick={() => {
                setSelected(null);
                startEdit({ ...NEW_DRAFT });
              }}
            >
              New job
            </button>
          </div>
          {jobs.length === 0 && <p className="muted">No jobs yet.</p>}
          {jobs.map((j) => (
            <div
              key={j.id}
              role="button"
              tabIndex={0}
              className={`scheduler-job${j.id === selected ? " selected" : ""}`}
              data-job={j.name}
              onClick={() => (setSelected(j.id), setDraft(null))}
              onKeyDown={(e) => {
                if (e.key === "Enter" || e.key === " ") {
                  e.preventDefault();
                  setSelected(j.id);
                  setDraft(null);
                }
              }}
            >
              <span className={`scheduler-dot${j.enabled ? " on" : ""}`} />
              <span className="scheduler-job-name">{j.name}</span>
              <span className="scheduler-job-meta muted">{targetText(j)}</span>
            </div>
          ))}
        </section>
        <section className="scheduler-detail">
          {draft ? (
            <div className="scheduler-editor">
              <label>
                Name
                <input className="scheduler-name" maxLength={200} value={draft.name} onChange={(e) => change({ name: e.target.value })} />
              </label>
              <label>
                Run on
                <select
                  className="scheduler-target"
                  value={draft.targetKind === "ssh" ? `ssh:${draft.hostId}` : "local"}
                  onChange={(e) => change(e.target.value === "local" ? { targetKind: "local", hostId: "" } : { targetKind: "ssh", hostId: e.target.value.slice(4) })}
                >
                  <option value="local">Local machine</option>
                  {sshHosts.map((h) => (
                    <option key={h.id} value={`ssh:${h.id}`}>
                      {`${h.label ?? ""} — ${hostTarget(h)}`}
                    </option>
                  ))}
                </select>
              </label>
              <label>
                Working directory
                <input
                  className="scheduler-cwd"
                  spellCheck={false}
                  value={draft.cwd}
                  placeholder={draft.targetKind === "ssh" ? "required (absolute path)" : "(optional)"}
                  onChange={(e) => change({ cwd: e.target.value })}
                />
              </label>
              <label>
                Command source
                <select className="scheduler-source" value={draft.sourceKind} onChange={(e) => {
                  const kind = e.target.value as JobSource["kind"];
                  change({ sourceKind: kind, values: {} });
                  if (kind === "runbook") {
                    setRunbooks(loadRunbooks());
                    setShownBody(null);
                  }
                }}>
                  <option value="adhoc">Ad-hoc command</option>
                  <option value="snippet">Saved snippet</option>
                  <option value="runbook">Runbook block</option>
                </select>
              </label>
              {draft.sourceKind === "adhoc" && (
                <label>
                  Command (runs as sh -c)
                  <textarea className="scheduler-command" rows={3} spellCheck={false} value={draft.command} onChange={(e) => change({ command: e.target.value })} />
                </label>
              )}
              {draft.sourceKind === "snippet" && (
                <>
                  <label>
                    Snippet
                    <select className="scheduler-snippet" value={draft.snippetId} onChange={(e) => change({ snippetId: e.target.value, values: {} })}>
                      <option value="">Choose a snippet…</option>
                      {snippets.map((s) => (
                        <option key={s.id} value={s.id}>
                          {s.title}
                        </option>
                      ))}
                    </select>
                  </label>
                  {snippetError && <p className="feature-error">{`Could not load snippets: ${snippetError}. Reopen the scheduler to retry.`}</p>}
                </>
              )}
              {draft.sourceKind === "runbook" && (
                <>
                  <label>
                    Runbook
                    <select
                      className="scheduler-runbook"
                      value={draft.runbookId}
                      onChange={(e) => {
                        const r = runbooks.find((x) => x.id === e.target.value);
                        let first = 0;
                        try {
                          first = r ? (extractRunbookBlocks(r.body)[0]?.codeIndex ?? 0) : 0;
                        } catch {
                          first = 0;
                        }
                        setShownBody(r?.body ?? null);
                        change({ runbookId: e.target.value, codeIndex: first, values: {} });
                      }}
                    >
                      <option value="">Choose a runbook…</option>
                      {runbooks.map((r) => (
                        <option key={r.id} value={r.id}>
                          {runbookTitle(r)}
                        </option>
                      ))}
                    </select>
                  </label>
                  {runbook && (
                    <label>
                      Block
                      <select className="scheduler-block" value={String(draft.codeIndex)} onChange={(e) => change({ codeIndex: Number(e.target.value), values: {} })}>
                        {blocks.length === 0 && <option value="">(no runnable blocks)</option>}
                        {blocks.map((b) => (
                          <option key={b.codeIndex} value={String(b.codeIndex)}>{`Block ${b.codeIndex + 1} (${b.language})`}</option>
                        ))}
                      </select>
                    </label>
                  )}
                  {block && <pre className="scheduler-block-code">{block.code}</pre>}
                </>
              )}
              {params.length > 0 && (
                <fieldset className="scheduler-params">
                  <legend>Parameter values (shell-quoted; no ${"{vault:}"} refs)</legend>
                  {params.map((p) => (
                    <label key={p}>
                      {p}
                      <input data-param={p} spellCheck={false} value={draft.values[p] ?? ""} onChange={(e) => change({ values: { ...draft.values, [p]: e.target.value } })} />
                    </label>
                  ))}
                </fieldset>
              )}
              <div className="scheduler-row">
                Schedule
                <label>
                  <input type="radio" name="scheduler-kind" checked={draft.scheduleKind === "interval"} onChange={() => change({ scheduleKind: "interval" })} /> Every…
                </label>
                <label>
                  <input type="radio" name="scheduler-kind" checked={draft.scheduleKind === "cron"} onChange={() => change({ scheduleKind: "cron" })} /> Cron
                </label>
              </div>
              {draft.scheduleKind === "interval" ? (
                <div className="scheduler-row">
                  <input
                    className="scheduler-interval"
                    type="number"
                    min={1}
                    value={draft.intervalValue}
                    onChange={(e) => change({ intervalValue: Number(e.target.value) })}
                    onBlur={() => change({ intervalValue: Math.max(1, Math.round(draft.intervalValue) || 1) })}
                  />
                  <select className="scheduler-unit" value={draft.intervalUnit} onChange={(e) => change({ intervalUnit: e.target.value as Unit })}>
                    <option value="sec">seconds</option>
                    <option value="min">minutes</option>
                    <option value="hour">hours</option>
                  </select>
                  {intervalMs < 5000 && <span className="scheduler-hint muted">Minimum interval is 5 seconds.</span>}
                </div>
              ) : (
                <label>
                  Cron (min hour dom month dow)
                  <input className="scheduler-cron" spellCheck={false} value={draft.cron} onChange={(e) => change({ cron: e.target.value })} />
                </label>
              )}
              <div className="scheduler-row">
                <label>
                  <input type="checkbox" className="scheduler-timeout-on" checked={draft.timeoutOn} onChange={(e) => change({ timeoutOn: e.target.checked })} /> Per-run timeout
                </label>
                {draft.timeoutOn && (
                  <label>
                    <input
                      className="scheduler-timeout"
                      type="number"
                      min={1}
                      value={draft.timeoutSeconds}
                      onChange={(e) => change({ timeoutSeconds: Number(e.target.value) })}
                      onBlur={() => change({ timeoutSeconds: Math.max(1, Math.round(draft.timeoutSeconds) || 1) })}
                    />{" "}
                    seconds
                  </label>
                )}
              </div>
              {formError && (
                <p className="feature-error scheduler-error" role="alert">
                  {formError}
                </p>
              )}
              <div className="scheduler-row">
                <button
                  type="button"
                  className="btn"
                  onClick={() => {
                    if (!draft.id) setSelected(null);
                    setDraft(null);
                  }}
                >
                  Cancel
                </button>
                <button type="button" className="btn btn-accent" onClick={() => void save()}>
                  {draft.sourceKind === "runbook" ? "Trust & save" : "Save job"}
                </button>
              </div>
            </div>
          ) : sel ? (
            <div className="scheduler-selected">
              <h3>{sel.name}</h3>
              <p className="scheduler-selected-meta muted">
                {targetText(sel)}
                {sel.timeoutMs !== undefined ? ` · timeout ${Math.round(sel.timeoutMs / 1000)}s` : ""}
                {" · "}
                {!sel.enabled ? "disabled" : sel.nextFireAt === null ? "no upcoming fire" : `next ${new Date(sel.nextFireAt).toLocaleString()}`}
              </p>
              <div className="scheduler-row">
                <button type="button" className="btn" onClick={() => toggle(sel)}>
                  {sel.enabled ? "Disable" : "Enable"}
                </button>
                <button type="button" className="btn" onClick={() => startEdit(draftOf(sel))}>
                  Edit
                </button>
                <button type="button" className="btn" onClick={() => remove(sel)}>
                  Delete
                </button>
              </div>
              <h4>Run history</h4>
              {history.length === 0 && <p className="muted">No runs recorded yet.</p>}
              {history.map((r) => (
                <details key={r.id} className={`scheduler-record scheduler-record-${recordStyle(r)}`} data-outcome={r.outcome}>
                  <summary>{recordSummary(r)}</summary>
                  {r.reason && <p className="scheduler-reason">{r.reason}</p>}
                  {r.output && <pre className="scheduler-output">{r.output}</pre>}
                  {r.truncated && <p className="muted">Output truncated at 64,000 characters.</p>}
                </details>
              ))}
            </div>
          ) : (
            <p className="muted">Select a job to see its run history, or create one.</p>
          )}
        </section>
      </div>
    </FeatureDialog>
  );
}

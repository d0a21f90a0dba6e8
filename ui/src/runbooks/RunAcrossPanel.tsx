// Run across hosts: an ad-hoc command, a snippet or one runbook block fanned
// out to saved SSH hosts, each in a fresh non-interactive process, with a
// result row per host. Every host's destination is compared with what the
// user confirmed right before it runs.
import { useEffect, useMemo, useRef, useState } from "react";
import { backend, type HostRecord, type Location } from "../bridge/backend";
import { runCommand } from "../bridge/exec";
import { confirm } from "../platform/dialog";
import { writeText } from "../platform/clipboard";
import { FeatureDialog } from "../shell/FeatureDialog";
import { renderTemplate, templateCheck, validateSnippets, type Snippet } from "../terminal/snippets";
import {
  extractRunbookBlocks,
  fingerprintText,
  hostTarget,
  isSshHost,
  keepAside,
  loadRunbooks,
  reviewJson,
  RunGate,
  runbookBlockArgv,
  type Runbook,
  type RunbookBlock,
} from "./model";
import {
  confirmationText,
  copyText,
  fanOut,
  isFailure,
  OUTPUT_LIMIT,
  readSettings,
  retainOutputs,
  RETAIN_CAP,
  RUN_ACROSS_KEY,
  shellCommandArgv,
  STATUS_NAMES,
  summarizeResults,
  writeSettings,
  type HostRunResult,
  type RunSource,
} from "./runAcross";
import "../styles/runbooks.css";

export interface RunAcrossPanelProps {
  hosts: readonly HostRecord[];
  resolveLocationHost?(location: Location): Promise<HostRecord | null>;
  sshBlocked: boolean;
  onClose(): void;
}

const PUBLISH_MS = 50;
const UNREADABLE = "The saved run-across settings could not be read. They are left untouched and this panel does not save its settings until you reset.";
const UNREADABLE_UNAVAILABLE = "The saved run-across settings could not be read because local storage is unavailable. This panel does not save its settings.";

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e)).replace(/^Error: /, "");
const labelOf = (h: HostRecord) => (typeof h.label === "string" && h.label ? h.label : h.host);
const groupOf = (h: HostRecord) => (typeof h.group === "string" ? h.group : "");
const plural = (n: number) => (n === 1 ? "" : "s");
const firstLine = (code: string) => (code.split("\n").find((l) => l.trim()) ?? "").trim().slice(0, 40);

export function RunAcrossPanel({ hosts, resolveLocationHost, sshBlocked, onClose }: RunAcrossPanelProps) {
  const [stored] = useState(() => readSettings());
  const [unreadable, setUnreadable] = useState(stored.unreadable);
  const initial = stored.settings;
  const [source, setSource] = useState<RunSource>(initial.source);
  const [shell, setShell] = useState<"sh" | "bash">("sh");
  const [cwd, setCwd] = useState("");
  const [command, setCommand] = useState(initial.command);
  const [snippets, setSnippets] = useState<Snippet[]>([]);
  const [snippetId, setSnippetId] = useState("");
  const [runbooks] = useState<Runbook[]>(() => loadRunbooks());
  const [runbookId, setRunbookId] = useState("");
  const [blockIndex, setBlockIndex] = useState<number | null>(null);
  const [values, setValues] = useState<Record<string, string>>({});
  const [concurrency, setConcurrency] = useState(initial.concurrency);
  const [timeoutSec, setTimeoutSec] = useState(initial.timeoutSec);
  const [group, setGroup] = useState(initial.group);
  const [selected, setSelected] = useState<Set<string>>(() => new Set(initial.hostIds));
  const [results, setResults] = useState<HostRunResult[]>([]);
  const [running, setRunning] = useState(false);
  const [failuresOnly, setFailuresOnly] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const generation = useRef(0);
  const gate = useRef(new RunGate());
  const mounted = useRef(true);
  const starting = useRef(false);
  const controller = useRef<AbortController | null>(null);
  const live = useRef<HostRunResult[]>([]);
  const hostsRef = useRef(hosts);
  hostsRef.current = hosts;
  const blockedRef = useRef(sshBlocked);
  if (blockedRef.current !== sshBlocked) gate.current.invalidate();
  blockedRef.current = sshBlocked;

  useEffect(() => {
    mounted.current = true;
    backend.loadSnippets().then(
      (list) => mounted.current && setSnippets(validateSnippets(list)),
      (e) => mounted.current && setError(`Could not load snippets: ${messageOf(e)}`),
    );
    return () => {
      mounted.current = false;
      gate.current.invalidate();
      controller.current?.abort();
    };
  }, []);

  // Every input change starts a new generation: a confirmation in progress is
  // dropped, and results of a finished run are cleared.
  const change = <T,>(set: (v: T) => void) => (v: T) => {
    generation.current++;
    gate.current.invalidate();
    if (!controller.current) {
      live.current = [];
      setResults([]);
    }
    set(v);
  };

  const eligible = hosts.filter((h) => typeof h.id === "string" && isSshHost(h));
  const nonSsh = hosts.length - hosts.filter(isSshHost).length;
  const groups = [...new Set(eligible.map(groupOf).filter(Boolean))].sort();
  const shown = group ? eligible.filter((h) => groupOf(h) === group) : eligible;
  const targets = shown.filter((h) => selected.has(h.id as string));
  const hiddenSelected = eligible.filter((h) => selected.has(h.id as string) && !shown.includes(h)).length;

  const snippet = snippets.find((s) => s.id === snippetId) ?? null;
  const runbook = runbooks.find((r) => r.id === runbookId) ?? null;
  const blocks: RunbookBlock[] = useMemo(() => {
    try {
      return runbook ? extractRunbookBlocks(runbook.body) : [];
    } catch {
      return [];
    }
  }, [runbook]);
  const block = blocks.find((b) => b.codeIndex === blockIndex) ?? blocks[0] ?? null;
  let params: string[] = [];
  if (source === "snippet" && snippet?.parameterized === true) {
    const check = templateCheck(snippet.command);
    params = "variables" in check ? check.variables : [];
  } else if (source === "runbook" && block) params = block.params;

  const buildArgv = (): string[] => {
    if (source === "command") return shellCommandArgv(command, shell);
    if (source === "snippet") {
      if (!snippet) throw new Error("Pick a snippet.");
      const text = snippet.parameterized === true ? renderTemplate(snippet.command, values) : snippet.command;
      return shellCommandArgv(text, shell);
    }
    if (!runbook) throw new Error("Pick a runbook.");
    if (!block) throw new Error("This runbook has no runnable sh/bash block.");
    return runbookBlockArgv(block.language, block.code, values, "linux");
  };

  const publish = (() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    return (now = false) => {
      const flush = () => {
        timer = null;
        live.current = retainOutputs(live.current);
        if (mounted.current) setResults(live.current);
      };
      if (now) {
        if (timer) clearTimeout(timer);
        return flush();
      }
      if (!timer) timer = setTimeout(flush, PUBLISH_MS);
    };
  })();
  const publishRef = useRef(publish);

  const update = (hostId: string, patch: Partial<HostRunResult>) => {
    live.current = live.current.map((r) => (r.hostId === hostId ? { ...r, ...patch } : r));
    publishRef.current();
  };

  const start = async (rerun: boolean) => {
    if (starting.current || controller.current) return;
    setError(null);
    const failedIds = new Set(results.filter((r) => isFailure(r.status)).map((r) => r.hostId));
    const runTargets = rerun ? eligible.filter((h) => failedIds.has(h.id as string)) : targets;
    if (runTargets.length === 0) return setError("Select at least one eligible SSH host.");
    if (sshBlocked) return setError("Unlock the vault before running on SSH hosts.");
    let argv: string[];
    const fingerprints = new Map<string, string>();
    try {
      argv = buildArgv();
      if (cwd.trim() !== "" && (!cwd.startsWith("/") || cwd.includes("\0")))
        throw new Error("Working directory must be an absolute path (or blank to use each host's login directory).");
      for (const h of runTargets) fingerprints.set(h.id as string, fingerprintText(h, hosts));
    } catch (e) {
      return setError(messageOf(e));
    }
    const dir = cwd.trim() === "" ? "" : cwd;
    const n = runTargets.length;
    const text = confirmationText(
      argv,
      dir,
      runTargets.map((h) => ({ label: labelOf(h), username: h.username, host: h.host, port: h.port })),
      source === "runbook" ? block!.code : undefined,
    );
    const gen = generation.current;
    const current = () => mounted.current && generation.current === gen && !blockedRef.current;
    const ask = () => confirm(text, { title: `Run on ${n} host${plural(n)}`, kind: "warning", okLabel: `Run on ${n}`, cancelLabel: "Cancel" });
    starting.current = true;
    let go = false;
    try {
      if (source === "runbook" && runbook) {
        go = await gate.current.request({
          id: runbook.id,
          body: runbook.body,
          current,
          trust: () =>
            confirm(
              `Trust this revision of ${reviewJson(runbook.title || "Untitled runbook")} for this panel session?\n\nRunbooks — including repository files and pasted text — can contain attacker-controlled commands. Running this fans out the selected account's permissions (files, credentials, network) across every selected host. Review the ENTIRE block shown in the panel first. Editing the runbook elsewhere revokes trust. Trust alone runs nothing.`,
              { title: "Trust executable runbook", kind: "warning", okLabel: "Trust this revision", cancelLabel: "Cancel" },
            ),
          resolve: async () => null,
          confirm: ask,
          launch: () => {},
        });
      } else go = (await ask()) && current();
    } finally {
      starting.current = false;
    }
    if (!go || !current()) return;

    if (!rerun && !unreadable)
      writeSettings({ source, command: source === "command" ? command : "", hostIds: runTargets.map((h) => h.id as string), group, concurrency, timeoutSec });
    const ac = new AbortController();
    controller.current = ac;
    setRunning(true);
    const keptOk = rerun ? live.current.filter((r) => r.status === "ok") : [];
    live.current = [
      ...keptOk,
      ...runTargets.map(
        (h): HostRunResult => ({
          hostId: h.id as string, label: labelOf(h), target: hostTarget(h), status: "pending",
          exitCode: null, signal: null, stdout: "", stderr: "", truncated: false, durationMs: 0,
        }),
      ),
    ];
    publishRef.current(true);

    await fanOut(
      runTargets.map((h) => ({ id: h.id as string, confirmed: fingerprints.get(h.id as string)! })),
      {
        signal: ac.signal,
        concurrency,
        timeoutMs: timeoutSec > 0 ? timeoutSec * 1000 : undefined,
        savedFingerprint: (id) => {
          const saved = hostsRef.current.find((h) => h.id === id);
          try {
            return saved ? fingerprintText(saved, hostsRef.current) : null;
          } catch {
            return null;
          }
        },
        resolve: async (id) => (resolveLocationHost ? resolveLocationHost({ kind: "ssh", hostId: id }) : null),
        fingerprint: (profile) => fingerprintText(profile),
        // An empty working folder starts the process in the login directory.
        start: (id, profile) => runCommand({ kind: "ssh", hostId: id }, argv, { cwd: dir, interactive: false, stdinOpen: false }, profile),
        update,
        alive: () => mounted.current,
      },
    );
    controller.current = null;
    publishRef.current(true);
    if (mounted.current) setRunning(false);
  };

  const cancelRun = () => {
    gate.current.invalidate();
    controller.current?.abort();
    live.current = live.current.map((r) => (r.status === "pending" ? { ...r, status: "cancelled" } : r));
    publishRef.current(true);
  };

  const copy = async (r: HostRunResult) => {
    try {
      await writeText(copyText(r));
    } catch (e) {
      setError(typeof navigator === "undefined" || !navigator.clipboard ? "Clipboard is unavailable." : `Copy failed: ${messageOf(e)}`);
    }
  };

  const reset = () => {
    if (!unreadable?.raw) return;
    if (!keepAside(RUN_ACROSS_KEY, unreadable.raw, new Date(), undefined, "{}"))
      return setError("Could not keep the unreadable settings aside. Local storage is unavailable or full.");
    setUnreadable(null);
  };

  const failures = results.filter((r) => isFailure(r.status)).length;
  const rows = failuresOnly ? results.filter((r) => r.status !== "ok") : results;
  const disabled = running;
  const n = targets.length;

  return (
    <FeatureDialog
      title="Run across hosts"
      className="run-across-panel"
      description="Fan a command, snippet, or runbook block out to a group of SSH hosts non-interactively and collect a per-host result. (To type into live terminals instead, use “Run on many hosts…”.)"
      onClose={onClose}
    >
      {unreadable && (
        <div className="feature-error runbooks-unreadable" role="alert">
          {unreadable.raw === null ? UNREADABLE_UNAVAILABLE : UNREADABLE}{" "}
          {unreadable.raw !== null && (
            <button type="button" className="btn" onClick={reset}>
              Keep the old value aside and reset
            </button>
          )}
        </div>
      )}
      <fieldset className="run-across-what" disabled={disabled}>
        <legend>What to run</legend>
        {(["command", "snippet", "runbook"] as const).map((s) => (
          <label key={s} className="label-inline">
            <input type="radio" name="run-across-source" checked={source === s} onChange={() => change(setSource)(s)} />
            {s === "command" ? "Ad-hoc command" : s === "snippet" ? "Saved snippet" : "Runbook block"}
          </label>
        ))}
        {source !== "runbook" && (
          <label className="label-inline">
            {"Shell "}
            <select value={shell} onChange={(e) => change(setShell)(e.target.value as "sh" | "bash")}>
              <option value="sh">/bin/sh</option>
              <option value="bash">/bin/bash</option>
            </select>
          </label>
        )}
        <label className="label-inline">
          {"Working directory (optional) "}
          <input className="run-across-cwd" value={cwd} placeholder="blank = each host's login directory" spellCheck={false} onChange={(e) => change(setCwd)(e.target.value)} />
        </label>
      </fieldset>
      {source === "command" && (
        <label className="run-across-field">
          Command
          <textarea className="run-across-command" rows={2} value={command} disabled={disabled} spellCheck={false} onChange={(e) => change(setCommand)(e.target.value)} />
        </label>
      )}
      {source === "snippet" && (
        <label className="label-inline">
          {"Snippet "}
          <select value={snippetId} disabled={disabled} onChange={(e) => (change(setSnippetId)(e.target.value), setValues({}))}>
            <option value="">Select a snippet…</option>
            {snippets.map((s) => (
              <option key={s.id} value={s.id}>
                {s.title || s.command}
              </option>
            ))}
          </select>
        </label>
      )}
      {source === "runbook" && (
        <div className="run-across-runbook">
          <label className="label-inline">
            {"Runbook "}
            <select
              value={runbookId}
              disabled={disabled}
              onChange={(e) => {
                change(setRunbookId)(e.target.value);
                setBlockIndex(null);
                setValues({});
              }}
            >
              <option value="">Select a runbook…</option>
              {runbooks.map((r) => (
                <option key={r.id} value={r.id}>
                  {r.title || "Untitled runbook"}
                </option>
              ))}
            </select>
          </label>
          {runbook &&
            (blocks.length === 0 ? (
              <p className="muted">No runnable sh/bash block in this runbook.</p>
            ) : (
              <label className="label-inline">
                {"Block "}
                <select value={block?.codeIndex ?? ""} disabled={disabled} onChange={(e) => (change(setBlockIndex)(Number(e.target.value)), setValues({}))}>
                  {blocks.map((b) => (
                    <option key={b.codeIndex} value={b.codeIndex}>{`#${b.codeIndex + 1} — ${firstLine(b.code)}`}</option>
                  ))}
                </select>
              </label>
            ))}
          {block && (
            <div className="run-across-block">
              <div className="muted">Full block that will run on every selected host — read it before trusting:</div>
              <pre>{block.code}</pre>
            </div>
          )}
        </div>
      )}
      {params.length > 0 && (
        <fieldset className="runbooks-params" disabled={disabled}>
          <legend>Parameters (not saved — kept in memory only)</legend>
          {params.map((name) => (
            <label key={name} className="label-inline">
              {`${name} `}
              <input data-param={name} value={values[name] ?? ""} spellCheck={false} onChange={(e) => change(setValues)({ ...values, [name]: e.target.value })} />
            </label>
          ))}
        </fieldset>
      )}
      <div className="run-across-limits">
        <label className="label-inline">
          {"Concurrency "}
          <input
            type="number"
            min={1}
            max={100}
            value={concurrency}
            disabled={disabled}
            onChange={(e) => change(setConcurrency)(Math.min(100, Math.max(1, Math.floor(Number(e.target.value) || 1))))}
          />
        </label>
        <label className="label-inline">
          {"Per-host timeout (s, 0 = none) "}
          <input
            type="number"
            className="run-across-timeout"
            min={0}
            max={86_400}
            value={timeoutSec}
            disabled={disabled}
            onChange={(e) => change(setTimeoutSec)(Math.min(86_400, Math.max(0, Math.floor(Number(e.target.value) || 0))))}
          />
        </label>
        {groups.length > 0 && (
          <label className="label-inline">
            {"Host group "}
            <select
              value={group}
              disabled={disabled}
              onChange={(e) => {
                const g = e.target.value;
                change(setGroup)(g);
                if (g) setSelected((s) => new Set([...s, ...eligible.filter((h) => groupOf(h) === g).map((h) => h.id as string)]));
              }}
            >
              <option value="">All hosts</option>
              {groups.map((g) => (
                <option key={g} value={g}>
                  {g}
                </option>
              ))}
            </select>
          </label>
        )}
      </div>
      {timeoutSec === 0 && (
        <p className="muted">
          No per-host timeout set: a wedged host holds its concurrency slot until you cancel the run. Set a timeout to reclaim slots automatically.
        </p>
      )}
      <div className="run-across-hosts">
        {eligible.length === 0 ? (
          <p className="muted">No eligible SSH hosts. Only SSH hosts can be targeted (telnet/serial hosts are excluded).</p>
        ) : (
          <>
            <div className="run-across-hosts-head">
              <span>{`${n} shown & targeted of ${eligible.length} eligible`}</span>
              <button type="button" className="btn" disabled={disabled} onClick={() => change(setSelected)(new Set([...selected, ...shown.map((h) => h.id as string)]))}>
                Select shown
              </button>
              <button
                type="button"
                className="btn"
                disabled={disabled}
                onClick={() => change(setSelected)(new Set([...selected].filter((id) => !shown.some((h) => h.id === id))))}
              >
                Clear shown
              </button>
            </div>
            {shown.map((h) => (
              <label key={h.id as string} className="run-across-host">
                <input
                  type="checkbox"
                  checked={selected.has(h.id as string)}
                  disabled={disabled}
                  onChange={(e) => {
                    const next = new Set(selected);
                    if (e.target.checked) next.add(h.id as string);
                    else next.delete(h.id as string);
                    change(setSelected)(next);
                  }}
                />
                <span className="run-across-host-label">{labelOf(h)}</span>
                {groupOf(h) && <span className="tag">{groupOf(h)}</span>}
                <span className="muted">{hostTarget(h)}</span>
              </label>
            ))}
          </>
        )}
        {hiddenSelected > 0 && (
          <p className="feature-error">{`${hiddenSelected} selected host${hiddenSelected === 1 ? " is" : "s are"} hidden by the current group filter and will NOT run. Switch to “All hosts” to see and include ${hiddenSelected === 1 ? "it" : "them"}.`}</p>
        )}
        {nonSsh > 0 && <p className="muted">{`${nonSsh} non-SSH host(s) hidden — fan-out targets SSH only.`}</p>}
      </div>
      {error && (
        <p className="feature-error run-across-error" role="alert">
          {error}
        </p>
      )}
      <div className="run-across-actions">
        {running ? (
          <button type="button" className="btn" onClick={cancelRun}>
            Cancel run (stops waiting; remote may keep running)
          </button>
        ) : (
          <button type="button" className="btn btn-accent" disabled={n === 0} onClick={() => void start(false)}>
            {`Run on ${n} host${plural(n)}`}
          </button>
        )}
      </div>
      {results.length > 0 && (
        <div className="run-across-results">
          <div className="run-across-summary">
            <span className="run-across-count">{summarizeResults(results)}</span>
            <label className="label-inline">
              <input type="checkbox" checked={failuresOnly} onChange={(e) => setFailuresOnly(e.target.checked)} />
              Failures only
            </label>
            <button type="button" className="btn" disabled={running || failures === 0} onClick={() => void start(true)}>
              {`Re-run failures (${failures})`}
            </button>
          </div>
          {rows.map((r) => (
            <details key={r.hostId} className="run-across-result" data-host={r.hostId} data-status={r.status}>
              <summary>
                <span className={`run-across-dot run-across-dot-${r.status}`} aria-hidden="true" />
                <span className="run-across-host-label">{r.label}</span> <span className="muted">{r.target}</span>{" "}
                <span className="run-across-status">{STATUS_NAMES[r.status]}</span>
                {r.exitCode !== null ? ` exit ${r.exitCode}` : r.signal ? ` ${r.signal}` : ""}
                {r.durationMs > 0 || (r.status !== "pending" && r.status !== "running") ? ` · ${(r.durationMs / 1000).toFixed(1)}s` : ""}{" "}
                <button type="button" className="btn" onClick={(e) => (e.preventDefault(), void copy(r))}>
                  Copy
                </button>
              </summary>
              {r.error && <div className="feature-error">{r.error}</div>}
              {r.stdout && <pre className="run-across-stdout">{r.stdout}</pre>}
              {r.stderr && <pre className="run-across-stderr">{r.stderr}</pre>}
              {r.truncated && <div className="muted">{`Output truncated at ${OUTPUT_LIMIT.toLocaleString()} characters per stream.`}</div>}
              {r.outputTrimmed ? (
                <div className="muted">{`Output not retained — a successful host beyond the ${RETAIN_CAP}-host retention cap. Failures always keep full output.`}</div>
              ) : (
                !r.stdout && !r.stderr && !r.error && <div className="muted">No output.</div>
              )}
            </details>
          ))}
        </div>
      )}
    </FeatureDialog>
  );
}

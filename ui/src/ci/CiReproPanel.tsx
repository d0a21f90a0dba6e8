// "CI failure reproduction": the repository's recent GitHub Actions runs,
// the failed jobs and steps of the chosen run with their log tails, the
// workflow job summarised as a recipe to review, and, once the user has
// reviewed it, a detached worktree at the run's commit beside the
// repository. Nothing from the run or the workflow is ever executed: the
// user runs the commands in the new worktree. Every text from GitHub is
// shown as plain text.
import { useEffect, useRef, useState } from "react";
import { openRepository, type GitContext } from "../git/gitLayer";
import type { Project } from "../projects/model";
import { FeatureDialog } from "../shell/FeatureDialog";
import { PLATFORM } from "../shell/platform";
import { CiInspectionError, RUN_LIST_LIMIT, inspectFailedRun, isFailedRun, listRuns, type LogTail, type RunDetail, type RunRecord } from "./ciInspection";
import {
  checkoutArgs,
  checkoutArgvText,
  createReproWorktree,
  createdPath,
  failureHeading,
  failureJobLine,
  firstFailedRun,
  logsForFailure,
  matchingJob,
  runChoiceLabel,
  suggestReproPath,
  unmatchedLogs,
} from "./ciRepro";
import "../styles/ci.css";

export interface CiReproPanelProps {
  project: Project | null;
  onClose(): void;
  onOpenWorktree(path: string): void;
}

export function CiReproPanel({ project, onClose, onOpenWorktree }: CiReproPanelProps) {
  return (
    <FeatureDialog
      title="CI failure → local reproduction"
      description="Review a failed GitHub Actions run and prepare an approximate reproduction in a separate worktree. Commands are never run automatically."
      className="ci-repro"
      onClose={onClose}
    >
      {!project ? (
        <p className="muted">Open a local repository in Projects to inspect its CI runs.</p>
      ) : project.location.kind !== "local" ? (
        <p className="muted">Local reproduction requires a local clone. Open one in Projects.</p>
      ) : (
        <CiReproView key={JSON.stringify(project)} project={project} onOpenWorktree={onOpenWorktree} />
      )}
    </FeatureDialog>
  );
}

const noHost = async () => null;
const REMINDER =
  "Review setup and failed commands in order, then run the selected commands yourself in the new worktree. Actions, secrets, services and CI state require manual setup. Commands above are untrusted source text.";
const REVIEWED = "I reviewed the commit, destination and recipe, including any missing commands or environment setup.";
const LOCAL_MACHINE = { linux: "Linux", macos: "macOS", windows: "Windows" } as const;

function TailBlock({ label, tail }: { label: string; tail: LogTail }) {
  return (
    <div className="ci-tail">
      <div className="muted">{label}</div>
      {tail.truncated && <div className="muted">Tail only; earlier log content omitted.</div>}
      <pre>{tail.text}</pre>
    </div>
  );
}

function CiReproView({ project, onOpenWorktree }: { project: Project; onOpenWorktree(path: string): void }) {
  const [repo, setRepo] = useState<GitContext | null>(null);
  const [runs, setRuns] = useState<RunRecord[] | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [detail, setDetail] = useState<RunDetail | null>(null);
  const [refresh, setRefresh] = useState(0);
  const [loadingRuns, setLoadingRuns] = useState(true);
  const [loadingDetail, setLoadingDetail] = useState(false);
  const [error, setError] = useState("");
  const [jobId, setJobId] = useState("");
  const [customPath, setCustomPath] = useState<string | null>(null);
  const [reviewed, setReviewed] = useState(false);
  const [creating, setCreating] = useState(false);
  const [created, setCreated] = useState<string | null>(null);
  const [createError, setCreateError] = useState("");
  const creation = useRef<AbortController | null>(null);

  useEffect(() => () => creation.current?.abort(), []);

  useEffect(() => {
    const c = new AbortController();
    setRepo(null);
    setDetail(null);
    setError("");
    setRuns(null);
    setSelected(null);
    setLoadingRuns(true);
    void (async () => {
      try {
        const opened = await openRepository(project, noHost, c.signal);
        const list = await listRuns(opened, c.signal);
        if (c.signal.aborted) return;
        setRepo(opened);
        setRuns(list);
        setSelected(firstFailedRun(list));
      } catch (e) {
        if (c.signal.aborted) return;
        setError(e instanceof CiInspectionError ? e.message : "Could not inspect the local repository. Verify its path and Git installation, then refresh.");
      } finally {
        if (!c.signal.aborted) setLoadingRuns(false);
      }
    })();
    return () => c.abort();
    // The view is drawn afresh for another project record (its key).
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [refresh]);

  useEffect(() => {
    const c = new AbortController();
    setDetail(null);
    setReviewed(false);
    setCreated(null);
    setCustomPath(null);
    setCreateError("");
    setJobId("");
    if (!repo || !selected) return;
    setError("");
    setLoadingDetail(true);
    void (async () => {
      try {
        const d = await inspectFailedRun(repo, selected, c.signal);
        if (c.signal.aborted) return;
        setDetail(d);
        setJobId(matchingJob(d.jobs, d.failures) ?? "");
      } catch (e) {
        if (c.signal.aborted) return;
        setError(e instanceof CiInspectionError ? e.message : "Could not parse this run's metadata. Refresh and retry.");
      } finally {
        if (!c.signal.aborted) setLoadingDetail(false);
      }
    })();
    return () => {
      c.abort();
      setLoadingDetail(false);
    };
  }, [repo, selected]);

  const run = detail?.run ?? null;
  const path = run && repo ? (customPath ?? suggestReproPath(repo.root, run.id)) : "";
  const checked = run ? checkoutArgs(path, run.sha) : null;
  const pathError = checked && "error" in checked ? checked.error : "";
  const trusted = project.trust === "trusted";
  const job = detail?.jobs.find((j) => j.id === jobId) ?? null;
  const canCreate = !!detail && reviewed && !pathError && trusted && !creating && !created && (detail.jobs.length === 0 || !!job);

  const create = async () => {
    if (!repo || !run || creating) return;
    const c = new AbortController();
    creation.current = c;
    setCreating(true);
    setCreateError("");
    try {
      await createReproWorktree(repo, run.id, run.sha, path, reviewed, c.signal);
      if (!c.signal.aborted) setCreated(createdPath(repo.root, path));
    } catch (e) {
      if (!c.signal.aborted) setCreateError(e instanceof CiInspectionError ? e.message : "Could not create the worktree. Inspect Git worktrees before retrying.");
    } finally {
      if (!c.signal.aborted) setCreating(false);
      if (creation.current === c) creation.current = null;
    }
  };

  const unmatched = detail ? unmatchedLogs(detail.failures, detail.logs.steps) : [];
  const unassigned = detail?.logs.unassigned;

  return (
    <div className="ci-repro-view">
      <div className="git-header">
        <div>
          <strong>{project.name}</strong>
          <div className="muted">{repo?.root ?? project.root}</div>
        </div>
        <button type="button" className="btn" disabled={loadingRuns || loadingDetail || creating} onClick={() => setRefresh((n) => n + 1)}>
          Refresh runs
        </button>
      </div>
      {loadingRuns && <p className="muted">Loading recent GitHub Actions runs…</p>}
      {error && (
        <p role="alert" className="git-error">
          {error}
        </p>
      )}
      {runs && runs.length === 0 && <p className="muted">No recent runs. Run a workflow on GitHub, then refresh.</p>}
      {runs && runs.length > 0 && (
        <label className="ci-field">
          Recent runs (select a failed run)
          <select value={selected ?? ""} disabled={creating} onChange={(e) => setSelected(e.target.value || null)}>
            <option value="">Select a failed run</option>
            {runs.map((r) => (
              <option key={r.id} value={r.id} disabled={!isFailedRun(r)}>
                {runChoiceLabel(r)}
              </option>
            ))}
          </select>
        </label>
      )}
      {runs && runs.length > 0 && !runs.some(isFailedRun) && (
        <p className="muted">{`No completed failed runs in the latest ${RUN_LIST_LIMIT}. Refresh after a failure.`}</p>
      )}
      {loadingDetail && <p className="muted">Loading failure logs and workflow recipe… Each GitHub CLI read has a 30-second deadline.</p>}
      {detail && run && (
        <>
          <p className="ci-run-line">{`Run #${run.id} · attempt ${run.attempt} · ${run.event} · ${run.branch || "No branch"}`}</p>
          <p className="ci-commit">
            Commit <code>{run.sha}</code>
          </p>
          {detail.notices.map((n, i) => (
            <p key={i} role="status" className="git-notice">
              {n}
            </p>
          ))}
          <section aria-label="Failed jobs and steps" className="ci-section">
            <h3>Failure details</h3>
            {detail.failures.length === 0 && <p className="muted">GitHub did not identify a failed job or step. Inspect the run on GitHub.</p>}
            {detail.failures.map((f, i) => {
              const tails = logsForFailure(f, detail.logs.steps);
              return (
                <div key={i} className="ci-failure">
                  <h4>{failureHeading(f)}</h4>
                  <div className="muted">{failureJobLine(f)}</div>
                  {tails.length === 0 ? (
                    <p className="muted">No matching step log available.</p>
                  ) : (
                    tails.map((s, j) => <TailBlock key={j} label={`${s.job} → ${s.step}`} tail={s.tail} />)
                  )}
                </div>
              );
            })}
            {detail.logsTruncated && <p className="git-notice">Large log: only the last 8 MiB were retained. Earlier jobs may be missing.</p>}
            {(unmatched.length > 0 || (unassigned && unassigned.text !== "")) && (
              <details className="ci-unmatched">
                <summary>Unmatched / UNKNOWN STEP log tails</summary>
                {unmatched.map((s, j) => (
                  <TailBlock key={j} label={`${s.job} → ${s.step}`} tail={s.tail} />
                ))}
                {unassigned && unassigned.text !== "" && <TailBlock label="UNKNOWN STEP" tail={unassigned} />}
              </details>
            )}
          </section>
          <section aria-label="Approximate reproduction" className="ci-section">
            <h3>Approximate reproduction — review before running</h3>
            <p className="muted">{`Workflow from commit ${run.sha.slice(0, 12)}. PR merge refs, checkout overrides, reusable workflows and reruns may use different code or configuration. Confirm the actual checkout before running anything.`}</p>
            {detail.jobs.length > 0 && (
              <label className="ci-field">
                Workflow job to review (match it to the failed job above)
                <select
                  value={jobId}
                  disabled={creating}
                  onChange={(e) => {
                    setJobId(e.target.value);
                    setReviewed(false);
                  }}
                >
                  <option value="">Select a workflow job</option>
                  {detail.jobs.map((j) => (
                    <option key={j.id} value={j.id}>{`${j.name} (${j.id})`}</option>
                  ))}
                </select>
              </label>
            )}
            {job && (
              <div className="ci-job">
                <table className="ci-env">
                  <caption>Environment comparison</caption>
                  <thead>
                    <tr>
                      <th>Environment</th>
                      <th>Visible configuration</th>
                    </tr>
                  </thead>
                  <tbody>
                    <tr>
                      <td>CI runner</td>
                      <td>{job.runner}</td>
                    </tr>
                    <tr>
                      <td>Local machine</td>
                      <td>{`${LOCAL_MACHINE[PLATFORM] ?? "Unknown OS"} (reported by the app). Local tools and versions have not been probed.`}</td>
                    </tr>
                  </tbody>
                </table>
                <ul className="ci-notes">
                  {job.notes.map((n, i) => (
                    <li key={i}>{n}</li>
                  ))}
                </ul>
                {job.steps.length === 0 ? (
                  <p className="muted">No direct steps to reproduce. Review the reusable workflow manually.</p>
                ) : (
                  <ol className="ci-steps">
                    {job.steps.map((s, i) => (
                      <li key={i}>
                        <strong>{s.name}</strong>
                        {s.uses !== null && (
                          <>
                            <div>{`Action prerequisite: ${s.uses} — inspect its inputs in the workflow.`}</div>
                            {s.inputs.length > 0 && (
                              <ul>
                                {s.inputs.map((t, j) => (
                                  <li key={j}>{t}</li>
                                ))}
                              </ul>
                            )}
                          </>
                        )}
                        {s.run !== null && (
                          <>
                            <div className="muted">{`Shell: ${s.shell} · Working directory: ${s.directory}`}</div>
                            <pre>{s.run}</pre>
                          </>
                        )}
                        {s.condition !== undefined && <div className="muted">{`Condition (not evaluated): ${s.condition}`}</div>}
                        {s.continueOnError !== undefined && <div className="muted">{`Continue on error (not evaluated): ${s.continueOnError}`}</div>}
                        {s.timeoutMinutes !== undefined && <div className="muted">{`CI step timeout: ${s.timeoutMinutes} minutes`}</div>}
                        {s.envKeys.length > 0 && <div className="muted">{`Step environment names (values omitted): ${s.envKeys.join(", ")}`}</div>}
                      </li>
                    ))}
                  </ol>
                )}
              </div>
            )}
            <p className="ci-reminder">{REMINDER}</p>
            <label className="ci-field">
              New detached worktree path
              <input
                type="text"
                value={path}
                disabled={creating || !!created}
                spellCheck={false}
                onChange={(e) => {
                  setCustomPath(e.target.value);
                  setReviewed(false);
                }}
              />
            </label>
            {pathError && (
              <p role="alert" className="git-error">
                {pathError}
              </p>
            )}
            {!pathError && (
              <details className="ci-argv">
                <summary>Checkout arguments</summary>
                <pre>{checkoutArgvText(path, run.sha)}</pre>
              </details>
            )}
            {!trusted && <p className="git-notice">Trust this project in Projects before checkout. Git checkout may run hooks and filters.</p>}
            <label className="ci-check">
              <input type="checkbox" checked={reviewed} disabled={creating || !!created} onChange={(e) => setReviewed(e.target.checked)} />{" "}
              {REVIEWED}
            </label>
            <button type="button" className="btn primary" disabled={!canCreate} onClick={() => void create()}>
              {creating ? "Creating worktree…" : "Create reviewed worktree"}
            </button>
            {createError && (
              <p role="alert" className="git-error">
                {createError}
              </p>
            )}
            {created && (
              <div className="ci-created">
                <p role="status">{`Worktree created at ${created}. No reproduction commands were run.`}</p>
                <button type="button" className="btn" onClick={() => onOpenWorktree(created)}>
                  Open worktree
                </button>
              </div>
            )}
          </section>
        </>
      )}
    </div>
  );
}

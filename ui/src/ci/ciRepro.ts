// Checking a failed run's commit out into a new detached worktree beside
// the repository, and the texts the reproduction panel builds from a run.
// Nothing here runs the workflow's commands: only `git worktree add`, and
// only for a trusted project once the user has ticked the review.
import { suggestWorktreePath, worktreeAddArgs, type GitWorktree } from "../git/gitModel";
import { addWorktree, type GitContext } from "../git/gitLayer";
import { CANCELLED, CiInspectionError, LOCAL_ONLY, commitSha, isFailedRun, numericId, type FailureEntry, type JobRecipe, type RunRecord, type StepLog } from "./ciInspection";

export const UNTRUSTED = "Review and trust this project in Projects before checking out CI code. Git checkout can run hooks and filters.";
export const NOT_REVIEWED = "Review the commit, path and approximate reproduction recipe before creating a worktree.";
export const CREATE_FAILED =
  "Worktree creation did not complete cleanly. Inspect Git worktrees before retrying. Ensure the run commit exists locally (fetch it manually if needed) and choose an unused path.";
export const PATH_CONTROL = "Enter a worktree path without control characters.";

export const suggestReproPath = (root: string, runId: string): string => suggestWorktreePath(root, `ci-${runId}`);

// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f]/;

// The checkout's argument vector (after `git`), or why the path is refused.
export function checkoutArgs(path: string, commit: string): { argv: string[] } | { error: string } {
  if (path.trim() === "" || CONTROL.test(path)) return { error: PATH_CONTROL };
  try {
    return { argv: worktreeAddArgs({ path, branch: "", newBranch: false, detached: true, commit }) };
  } catch (e) {
    return { error: e instanceof Error ? e.message : String(e) };
  }
}

// Where a created worktree is: an absolute path as it is, a relative one
// under the repository root.
export function createdPath(root: string, path: string): string {
  if (path.startsWith("/") || /^[A-Za-z]:[\\/]/.test(path) || path.startsWith("\\\\")) return path;
  return `${root.replace(/[\\/]+$/, "")}/${path}`;
}

export async function createReproWorktree(
  repository: GitContext,
  runId: string,
  commit: string,
  path: string,
  reviewed: boolean,
  signal?: AbortSignal,
): Promise<GitWorktree | null> {
  numericId(runId);
  commitSha(commit);
  const checked = checkoutArgs(path, commit);
  if ("error" in checked) throw new CiInspectionError(checked.error);
  if (repository.project.location.kind !== "local") throw new CiInspectionError(LOCAL_ONLY);
  if (signal?.aborted) throw new CiInspectionError(CANCELLED);
  if (repository.project.trust !== "trusted") throw new CiInspectionError(UNTRUSTED);
  if (!reviewed) throw new CiInspectionError(NOT_REVIEWED);
  try {
    const snapshot = await addWorktree(repository, { path, branch: "", newBranch: false, detached: true, commit }, { signal });
    const where = createdPath(repository.root, path);
    return snapshot.worktrees.find((w) => w.path === where) ?? null;
  } catch {
    throw new CiInspectionError(CREATE_FAILED);
  }
}

// ---- texts of the panel ----------------------------------------------------

export const runChoiceLabel = (r: RunRecord): string =>
  `#${r.id} · ${r.conclusion || r.status} · ${r.workflow || "Workflow"} · ${r.title} · ${r.createdAt}`;

export const firstFailedRun = (runs: readonly RunRecord[]): string | null => runs.find(isFailedRun)?.id ?? null;

export const failureHeading = (f: FailureEntry): string => `${f.job} → ${f.step ?? "No failed step reported"} (${f.conclusion})`;

export const failureJobLine = (f: FailureEntry): string => `Job ${f.jobId}${f.number !== null ? ` · step ${f.number}` : ""}`;

// The step logs of one failure: its job and step, or any step of its job
// when it names none.
export const logsForFailure = (f: FailureEntry, steps: readonly StepLog[]): StepLog[] =>
  steps.filter((s) => s.job === f.job && (f.step === null || s.step === f.step));

export const unmatchedLogs = (failures: readonly FailureEntry[], steps: readonly StepLog[]): StepLog[] =>
  steps.filter((s) => !failures.some((f) => logsForFailure(f, [s]).length));

// The workflow job chosen for the user: the one job whose name or key is
// the job name of some failure, when exactly one is.
export function matchingJob(jobs: readonly JobRecipe[], failures: readonly FailureEntry[]): string | null {
  const names = new Set(failures.map((f) => f.job));
  const hits = jobs.filter((j) => names.has(j.name) || names.has(j.id));
  return hits.length === 1 ? hits[0].id : null;
}

export const checkoutArgvText = (path: string, commit: string): string | null => {
  const checked = checkoutArgs(path, commit);
  return "argv" in checked ? JSON.stringify(["git", ...checked.argv], null, 2) : null;
};


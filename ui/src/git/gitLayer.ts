// The one way the page runs Git: argument vectors through the exec handle at
// the project's location, with fixed safety options and environment, output
// capped while it streams (passing a cap cancels the run at once), and
// writes queued one at a time per repository so two panels never race.
import type { HostRecord, Location } from "../bridge/backend";
import { runCommand } from "../bridge/exec";
import { createFiles, type StatResult } from "../bridge/files";
import type { Project } from "../projects/model";
import {
  BRANCH_WORDS,
  DISPLAY_CAP_BYTES,
  DISPLAY_CAP_LINES,
  GIT_BASE_ARGV,
  GitCancelledError,
  GitExitError,
  GitLaunchError,
  METADATA_CAP_BYTES,
  PRUNE_WORDS,
  STASH_WORDS,
  STATUS_WORDS,
  STDERR_CAP_BYTES,
  WORKTREE_WORDS,
  checkExpectedStash,
  classifyDiff,
  commitWords,
  decodeGitText,
  emptyStatus,
  entryDiffWords,
  logWords,
  parseBranches,
  parseEmptyTree,
  parseGitStatus,
  parseLog,
  parseRevision,
  parseStashes,
  parseWorktrees,
  showCommitWords,
  splitNulRecords,
  stageWords,
  stashPushWords,
  stashRefWords,
  switchWords,
  unstageWords,
  workingDiffWords,
  worktreeAddArgs,
  worktreeRemoveArgs,
  type GitBranch,
  type GitCommit,
  type GitDiffResult,
  type GitSnapshot,
  type GitStash,
  type GitStatus,
  type GitStatusEntry,
  type GitWorktree,
  type WorktreeAddRequest,
} from "./gitModel";

// An SSH project's host, resolved with its secrets and current jump chain;
// none when the saved host is gone.
export type LocationHostResolver = (location: Location) => Promise<HostRecord | null>;

export interface GitContext {
  project: Project;
  root: string;
  host: HostRecord | null;
  bare?: boolean;
}

type Mode = "metadata" | "display";

interface RunOptions {
  signal?: AbortSignal;
  mode?: Mode;
  accept?: readonly number[];
  // False for lookups that must not depend on the project's environment.
  projectEnv?: boolean;
}

interface RunResult {
  bytes: Uint8Array;
  capped: boolean;
  byteLength: number;
}

export const HOST_MISSING = "The project's saved SSH host is missing.";
export const HEAD_REVISION_LIMIT_MS = 2000;

export function gitEnv(project: Project, withProjectEnv = true): Record<string, string> {
  return {
    ...(withProjectEnv && project.trust === "trusted" ? project.env : {}),
    GIT_TERMINAL_PROMPT: "0",
    GIT_PAGER: "cat",
    GIT_OPTIONAL_LOCKS: "0",
    LC_ALL: "C",
  };
}

async function hostFor(project: Project, resolveHost: LocationHostResolver): Promise<HostRecord | null> {
  if (project.location.kind !== "ssh") return null;
  const host = await resolveHost(project.location);
  if (!host) throw new Error(HOST_MISSING);
  return host;
}

function concat(parts: Uint8Array[], length: number): Uint8Array {
  const out = new Uint8Array(length);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

export async function runGit(ctx: Pick<GitContext, "project" | "root" | "host">, words: readonly string[], options: RunOptions = {}): Promise<RunResult> {
  const { signal, mode = "metadata", accept = [0] } = options;
  if (signal?.aborted) throw new GitCancelledError();
  const cap = mode === "display" ? DISPLAY_CAP_BYTES : METADATA_CAP_BYTES;
  const run = runCommand(
    ctx.project.location,
    [...GIT_BASE_ARGV, ...words],
    { cwd: ctx.root, env: gitEnv(ctx.project, options.projectEnv !== false), interactive: false, stdinOpen: false },
    ctx.host,
  );
  const kept: Uint8Array[] = [];
  let keptBytes = 0;
  let observed = 0;
  let lineFeeds = 0;
  let capped = false;
  run.onStdout((chunk) => {
    observed += chunk.length;
    if (capped) return;
    const room = cap - keptBytes;
    const piece = chunk.length > room ? chunk.subarray(0, Math.max(0, room)) : chunk;
    if (piece.length) {
      kept.push(piece);
      keptBytes += piece.length;
      if (mode === "display") for (let i = piece.indexOf(10); i !== -1; i = piece.indexOf(10, i + 1)) lineFeeds++;
    }
    if (observed > cap || (mode === "display" && lineFeeds > DISPLAY_CAP_LINES)) {
      capped = true;
      run.cancel();
    }
  });
  const errParts: Uint8Array[] = [];
  let errBytes = 0;
  run.onStderr((chunk) => {
    const room = STDERR_CAP_BYTES - errBytes;
    if (room <= 0) return;
    const piece = chunk.subarray(0, room);
    errParts.push(piece);
    errBytes += piece.length;
  });
  const onAbort = () => run.cancel();
  signal?.addEventListener("abort", onAbort);
  let exit;
  try {
    exit = await run.onExit;
  } catch (e) {
    if (signal?.aborted) throw new GitCancelledError();
    throw new GitLaunchError(e);
  } finally {
    signal?.removeEventListener("abort", onAbort);
  }
  if (signal?.aborted) throw new GitCancelledError();
  if (capped && mode === "metadata") throw new Error("Git metadata cap reached; narrow the repository before retrying.");
  if (!capped && (exit.code === null || !accept.includes(exit.code))) {
    throw new GitExitError(exit, new TextDecoder("utf-8").decode(concat(errParts, errBytes)));
  }
  return { bytes: concat(kept, keptBytes), capped, byteLength: observed };
}

// ---- opening ---------------------------------------------------------------

export async function openRepository(project: Project, resolveHost: LocationHostResolver, signal?: AbortSignal): Promise<GitContext> {
  const host = await hostFor(project, resolveHost);
  const base = { project, root: project.root, host };
  const rootOf = (bytes: Uint8Array) => {
    let root = decodeGitText(bytes);
    if (root.endsWith("\n")) root = root.slice(0, -1);
    if (!root || root.includes("\0")) throw new Error("Git did not return a repository root.");
    return root;
  };
  try {
    const top = await runGit(base, ["rev-parse", "--show-toplevel"], { signal });
    return { project, host, root: rootOf(top.bytes) };
  } catch (first) {
    if (!(first instanceof GitExitError)) throw first;
    const bare = await runGit(base, ["rev-parse", "--is-bare-repository"], { signal });
    if (decodeGitText(bare.bytes).trim() !== "true") throw first;
    const dir = await runGit(base, ["rev-parse", "--absolute-git-dir"], { signal });
    return { project, host, root: rootOf(dir.bytes), bare: true };
  }
}

// ---- reads -----------------------------------------------------------------

const metadata = async (ctx: GitContext, words: readonly string[], signal?: AbortSignal) => (await runGit(ctx, words, { signal })).bytes;

export async function gitStatus(ctx: GitContext, signal?: AbortSignal): Promise<GitStatus> {
  return parseGitStatus(splitNulRecords(await metadata(ctx, STATUS_WORDS, signal)));
}

export async function listBranches(ctx: GitContext, signal?: AbortSignal): Promise<GitBranch[]> {
  return parseBranches(decodeGitText(await metadata(ctx, BRANCH_WORDS, signal)));
}

export async function listWorktrees(ctx: GitContext, signal?: AbortSignal): Promise<GitWorktree[]> {
  return parseWorktrees(splitNulRecords(await metadata(ctx, WORKTREE_WORDS, signal)));
}

export async function gitLog(ctx: GitContext, n: number, signal?: AbortSignal): Promise<GitCommit[]> {
  const words = logWords(n);
  if (ctx.bare) return [];
  return parseLog(splitNulRecords(await metadata(ctx, words, signal)));
}

export async function listStashes(ctx: GitContext, signal?: AbortSignal): Promise<GitStash[]> {
  return parseStashes(splitNulRecords(await metadata(ctx, STASH_WORDS, signal)));
}

async function display(ctx: GitContext, words: readonly string[], accept: readonly number[], signal?: AbortSignal): Promise<GitDiffResult> {
  const r = await runGit(ctx, words, { signal, mode: "display", accept });
  return classifyDiff(r.bytes, r.capped, r.byteLength);
}

export function entryDiff(ctx: GitContext, entry: GitStatusEntry, staged: boolean, signal?: AbortSignal): Promise<GitDiffResult> {
  const { words, accept } = entryDiffWords(entry, staged);
  return display(ctx, words, accept, signal);
}

export function workingDiff(ctx: GitContext, staged: boolean, signal?: AbortSignal): Promise<GitDiffResult> {
  return display(ctx, workingDiffWords(staged), [0], signal);
}

export function showCommit(ctx: GitContext, hash: string, signal?: AbortSignal): Promise<GitDiffResult> {
  return display(ctx, showCommitWords(hash), [0], signal);
}

// On this machine the three reads run at once (none of them locks the
// repository); on an SSH host one after another, over the one session kept
// for the host, where reads at once would each open a connection. Either
// way a failure is the first one in that order.
export async function repoSnapshot(ctx: GitContext, signal?: AbortSignal): Promise<GitSnapshot> {
  const status = () => (ctx.bare ? Promise.resolve(emptyStatus()) : gitStatus(ctx, signal));
  if (ctx.project.location.kind !== "local") {
    return { status: await status(), branches: await listBranches(ctx, signal), worktrees: await listWorktrees(ctx, signal) };
  }
  const [s, b, w] = await Promise.allSettled([status(), listBranches(ctx, signal), listWorktrees(ctx, signal)]);
  for (const r of [s, b, w]) if (r.status === "rejected") throw r.reason;
  return {
    status: (s as PromiseFulfilledResult<GitStatus>).value,
    branches: (b as PromiseFulfilledResult<GitBranch[]>).value,
    worktrees: (w as PromiseFulfilledResult<GitWorktree[]>).value,
  };
}

export async function statWorkingFile(ctx: GitContext, path: string): Promise<StatResult> {
  if (path.startsWith("/") || path.includes("\0") || path.split("/").includes("..")) throw new Error("Invalid Git path.");
  const files = createFiles(() => ctx.host);
  try {
    return await files.stat(ctx.project.location, `${ctx.root.replace(/\/+$/, "")}/${path}`);
  } finally {
    if (ctx.project.location.kind === "ssh") files.disconnect(ctx.project.location.hostId);
  }
}

// The HEAD object id at the project root, or null: bounded, without the
// project's environment, and never failing.
export async function headRevision(project: Project, resolveHost: LocationHostResolver): Promise<string | null> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), HEAD_REVISION_LIMIT_MS);
  try {
    const host = await hostFor(project, resolveHost);
    if (controller.signal.aborted) return null;
    const r = await runGit({ project, root: project.root, host }, ["rev-parse", "--verify", "HEAD"], { signal: controller.signal, projectEnv: false });
    return parseRevision(decodeGitText(r.bytes));
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

// ---- writes ----------------------------------------------------------------

export interface MutationOptions {
  signal?: AbortSignal;
  allowUntrusted?: boolean;
}

export const UNTRUSTED_TEXT = "Enable changes for this untrusted project first.";

const queues = new Map<string, { tail: Promise<void>; pending: number }>();
const admissions = new Map<string, Promise<void>>();

export function pendingWriteQueues(): number {
  return queues.size + admissions.size;
}

export async function runGitMutation(
  ctx: GitContext,
  write: (signal?: AbortSignal) => Promise<unknown>,
  options: MutationOptions = {},
): Promise<GitSnapshot> {
  const { signal } = options;
  if (ctx.project.trust !== "trusted" && !options.allowUntrusted) throw new Error(UNTRUSTED_TEXT);
  const loc = ctx.project.location;
  const where = [loc.kind, loc.kind === "ssh" ? loc.hostId : ""].join("\0");
  // The repository's key needs a listing; writes asked on one location pass
  // that listing one at a time, so they join their queue in the order asked.
  const admitted = admissions.get(where) ?? Promise.resolve();
  let admit!: () => void;
  const mine = new Promise<void>((r) => (admit = r));
  admissions.set(where, mine);
  let queue: { tail: Promise<void>; pending: number };
  let key: string;
  try {
    await admitted;
    const worktrees = await listWorktrees(ctx, signal);
    if (!worktrees.length) throw new Error("Git did not return a main worktree.");
    key = [where, worktrees[0].path].join("\0");
    queue = queues.get(key) ?? { tail: Promise.resolve(), pending: 0 };
  } finally {
    admit();
    if (admissions.get(where) === mine) admissions.delete(where);
  }
  queues.set(key, queue);
  const before = queue.tail;
  let release!: () => void;
  queue.tail = new Promise<void>((r) => (release = r));
  queue.pending++;
  try {
    await before;
    if (signal?.aborted) throw new GitCancelledError();
    await write(signal);
    return await repoSnapshot(ctx, signal);
  } finally {
    release();
    if (--queue.pending === 0) queues.delete(key);
  }
}

const runWords = (ctx: GitContext, words: readonly string[]) => (signal?: AbortSignal) => runGit(ctx, words, { signal });

export function stagePaths(ctx: GitContext, entries: readonly GitStatusEntry[], options?: MutationOptions): Promise<GitSnapshot> {
  const words = stageWords(entries);
  return runGitMutation(ctx, runWords(ctx, words), options);
}

export function unstagePaths(ctx: GitContext, entries: readonly GitStatusEntry[], unborn: boolean, options?: MutationOptions): Promise<GitSnapshot> {
  unstageWords(entries, null);
  return runGitMutation(
    ctx,
    async (signal) => {
      let tree: string | null = null;
      if (unborn) tree = parseEmptyTree(decodeGitText((await runGit(ctx, ["hash-object", "-w", "-t", "tree", "--stdin"], { signal })).bytes));
      await runGit(ctx, unstageWords(entries, tree), { signal });
    },
    options,
  );
}

export function commitStaged(ctx: GitContext, message: string, options?: MutationOptions): Promise<GitSnapshot> {
  return runGitMutation(ctx, runWords(ctx, commitWords(message)), options);
}

export function switchBranch(ctx: GitContext, name: string, options?: MutationOptions): Promise<GitSnapshot> {
  return runGitMutation(ctx, runWords(ctx, switchWords(name)), options);
}

export function stashPush(ctx: GitContext, message: string, options?: MutationOptions): Promise<GitSnapshot> {
  return runGitMutation(ctx, runWords(ctx, stashPushWords(message)), options);
}

export function stashAction(
  ctx: GitContext,
  action: "apply" | "pop" | "drop",
  ref: string,
  expected: GitStash | null,
  options?: MutationOptions,
): Promise<GitSnapshot> {
  const words = stashRefWords(action, ref);
  return runGitMutation(
    ctx,
    async (signal) => {
      if (expected) checkExpectedStash(await listStashes(ctx, signal), expected);
      await runGit(ctx, words, { signal });
    },
    options,
  );
}

export function addWorktree(ctx: GitContext, request: WorktreeAddRequest, options?: MutationOptions): Promise<GitSnapshot> {
  return runGitMutation(ctx, runWords(ctx, worktreeAddArgs(request)), options);
}

export function removeWorktree(ctx: GitContext, path: string, force: boolean, expected: GitWorktree | null, options?: MutationOptions): Promise<GitSnapshot> {
  if (path === ctx.root) return Promise.reject(new Error("Cannot remove the open repository worktree."));
  return runGitMutation(
    ctx,
    async (signal) => {
      const list = await listWorktrees(ctx, signal);
      const words = worktreeRemoveArgs(path, list, force, expected);
      const listed = list.find((w) => w.path === path);
      if (!force && listed?.prunable === undefined) {
        const status = await gitStatus({ ...ctx, root: path, bare: false }, signal);
        if (status.entries.length) throw new Error("Worktree has changes. Enable force removal explicitly to discard them.");
      }
      await runGit(ctx, words, { signal });
    },
    options,
  );
}

export function pruneWorktrees(ctx: GitContext, options?: MutationOptions): Promise<GitSnapshot> {
  return runGitMutation(ctx, runWords(ctx, PRUNE_WORDS), options);
}

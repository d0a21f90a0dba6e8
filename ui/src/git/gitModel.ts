// What the Git layer knows without running anything: the fixed argument
// vectors, the rules every name and path passes before it reaches Git, the
// strict readers of Git's machine formats and the error classes. Git's
// output is trusted only after it parsed completely; anything else is
// refused with a sentence saying what to do next.

export const DISPLAY_CAP_BYTES = 524_288;
export const DISPLAY_CAP_LINES = 5_000;
export const METADATA_CAP_BYTES = 8_388_608;
export const STDERR_CAP_BYTES = 65_536;
export const HISTORY_MAX = 5_000;
export const HISTORY_PAGE = 50;

export const GIT_BASE_ARGV: readonly string[] = ["git", "--no-pager", "--literal-pathspecs", "-c", "core.fsmonitor=false", "-c", "color.ui=false"];

export const DIFF_OPTIONS: readonly string[] = [
  "--no-ext-diff",
  "--no-textconv",
  "--no-color",
  "--no-relative",
  "--ignore-submodules=none",
  "--submodule=short",
  "--patch",
  "--output-indicator-new=+",
  "--output-indicator-old=-",
  "--output-indicator-context= ",
];

export interface GitStatusEntry {
  kind: "ordinary" | "rename" | "conflict" | "untracked";
  path: string;
  index: string;
  worktree: string;
  submodule: string;
  score?: string;
  originalPath?: string;
}

export interface GitStatus {
  branch: string | null;
  oid: string | null;
  upstream: string | null;
  ahead: number;
  behind: number;
  unborn: boolean;
  detached: boolean;
  entries: GitStatusEntry[];
}

export interface GitStatusGroups {
  staged: GitStatusEntry[];
  unstaged: GitStatusEntry[];
  untracked: GitStatusEntry[];
  conflicted: GitStatusEntry[];
}

export interface GitDiffResult {
  kind: "text" | "binary" | "large";
  byteLength: number;
  lineCount: number;
  capped: boolean;
  reason?: string;
  text?: string;
}

export interface GitCommit {
  hash: string;
  short: string;
  author: string;
  email: string;
  date: string;
  subject: string;
}

export interface GitStash {
  ref: string;
  hash: string;
  short: string;
  subject: string;
}

export interface GitBranch {
  name: string;
  current: boolean;
  oid: string;
  upstream: string;
}

export interface GitWorktree {
  path: string;
  main: boolean;
  oid?: string;
  branch?: string;
  detached?: boolean;
  bare?: boolean;
  locked?: string;
  prunable?: string;
}

export interface GitSnapshot {
  status: GitStatus;
  branches: GitBranch[];
  worktrees: GitWorktree[];
}

export type DiffLineKind = "meta" | "hunk" | "add" | "del" | "context";
export interface DiffFile {
  header: string;
  binary: boolean;
  from?: string;
  to?: string;
  lines: { kind: DiffLineKind; text: string }[];
}

// ---- error classes ---------------------------------------------------------

export interface GitExit {
  code: number | null;
  signal: string | null;
}

export class GitExitError extends Error {
  override name = "GitExitError";
  constructor(
    readonly exit: GitExit,
    stderr: string,
  ) {
    const code = exit.code !== null ? String(exit.code) : exit.signal ? `with ${exit.signal}` : "with no exit code";
    super(`Git exited ${code}: ${stderr.trim()}`);
  }
}

export class GitLaunchError extends Error {
  override name = "GitLaunchError";
  constructor(cause: unknown) {
    super(`Git could not launch or lost its connection: ${errorText(cause)}`);
  }
}

export const CANCELLED_TEXT = "Git operation cancelled. Refresh before making further changes.";
export class GitCancelledError extends Error {
  override name = "GitCancelledError";
  constructor() {
    super(CANCELLED_TEXT);
  }
}

export function errorText(e: unknown): string {
  const t = typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
  return t.replace(/^Error: /, "");
}

// ---- decoding --------------------------------------------------------------

export const NON_UTF8_TEXT = "Git returned a non-UTF-8 path or metadata; this Exec argv contract cannot safely address it.";

export function decodeGitText(bytes: Uint8Array): string {
  try {
    return new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch {
    throw new Error(NON_UTF8_TEXT);
  }
}

export function splitNulRecords(bytes: Uint8Array): string[] {
  if (bytes.length === 0) return [];
  if (bytes[bytes.length - 1] !== 0) throw new Error("Truncated Git NUL output.");
  const parts = decodeGitText(bytes).split("\0");
  parts.pop();
  return parts;
}

// Splits at the first `count` spaces; fewer than that gives null.
function splitSpaces(record: string, count: number): string[] | null {
  const out: string[] = [];
  let rest = record;
  for (let i = 0; i < count; i++) {
    const at = rest.indexOf(" ");
    if (at < 0) return null;
    out.push(rest.slice(0, at));
    rest = rest.slice(at + 1);
  }
  out.push(rest);
  return out;
}

// ---- status ----------------------------------------------------------------

const XY = /^[.MADRCUT]{2}$/;
const SUB = /^(?:N\.\.\.|S[.C][.M][.U])$/;

export function emptyStatus(): GitStatus {
  return { branch: null, oid: null, upstream: null, ahead: 0, behind: 0, unborn: false, detached: false, entries: [] };
}

export function parseGitStatus(records: readonly string[]): GitStatus {
  const status = emptyStatus();
  for (let i = 0; i < records.length; i++) {
    const record = records[i];
    if (record.startsWith("# ")) {
      const parts = splitSpaces(record, 2);
      if (!parts) throw new Error("Malformed Git status record.");
      const [, key, value] = parts;
      if (value === "") throw new Error("Missing Git path.");
      if (key === "branch.oid") {
        if (value === "(initial)") status.unborn = true;
        else status.oid = value;
      } else if (key === "branch.head") {
        if (value === "(detached)") status.detached = true;
        else status.branch = value;
      } else if (key === "branch.upstream") {
        status.upstream = value;
      } else if (key === "branch.ab") {
        const m = /^\+(\d+) -(\d+)$/.exec(value);
        if (!m) throw new Error("Malformed Git ahead/behind counts.");
        status.ahead = Number(m[1]);
        status.behind = Number(m[2]);
      }
      continue;
    }
    if (record.startsWith("! ")) continue;
    if (record.startsWith("? ")) {
      const path = record.slice(2);
      if (!path) throw new Error("Missing Git path.");
      status.entries.push({ kind: "untracked", path, index: "?", worktree: "?", submodule: "N..." });
      continue;
    }
    const type = record[0];
    const spaces = type === "1" ? 8 : type === "2" ? 9 : type === "u" ? 10 : 0;
    if (!spaces || record[1] !== " ") throw new Error("Unknown Git status record.");
    const fields = splitSpaces(record, spaces);
    if (!fields) throw new Error("Malformed Git status record.");
    const path = fields[spaces];
    if (!path) throw new Error("Missing Git path.");
    const [, xy, sub] = fields;
    if (!XY.test(xy) || !SUB.test(sub)) throw new Error("Malformed Git status flags.");
    const entry: GitStatusEntry = {
      kind: type === "u" ? "conflict" : type === "2" ? "rename" : "ordinary",
      path,
      index: xy[0],
      worktree: xy[1],
      submodule: sub,
    };
    if (type === "2") {
      const score = fields[8];
      const original = records[i + 1];
      if (!/^[RC]\d+$/.test(score) || !original) throw new Error("Malformed Git rename record.");
      entry.score = score;
      entry.originalPath = original;
      i++;
    }
    status.entries.push(entry);
  }
  return status;
}

export function groupGitStatus(entries: readonly GitStatusEntry[]): GitStatusGroups {
  const groups: GitStatusGroups = { staged: [], unstaged: [], untracked: [], conflicted: [] };
  for (const e of entries) {
    if (e.kind === "conflict") groups.conflicted.push(e);
    else if (e.kind === "untracked") groups.untracked.push(e);
    else {
      if (e.index !== ".") groups.staged.push(e);
      if (e.worktree !== "." || /[MU]/.test(e.submodule)) groups.unstaged.push(e);
    }
  }
  return groups;
}

export function statusEntryPaths(entry: GitStatusEntry, side: "staged" | "unstaged"): string[] {
  const letter = side === "staged" ? entry.index : entry.worktree;
  return entry.originalPath !== undefined && letter === "R" ? [entry.originalPath, entry.path] : [entry.path];
}

// ---- diffs -----------------------------------------------------------------

export function countLines(bytes: Uint8Array): number {
  let n = 0;
  for (const b of bytes) if (b === 10) n++;
  if (bytes.length && bytes[bytes.length - 1] !== 10) n++;
  return n;
}

const BINARY_LINE = (line: string) => (line.startsWith("Binary files ") && line.endsWith(" differ")) || line === "GIT binary patch";

export function classifyDiff(bytes: Uint8Array, capped: boolean, byteLength: number = bytes.length): GitDiffResult {
  const lineCount = countLines(bytes);
  if (capped || byteLength > DISPLAY_CAP_BYTES || lineCount > DISPLAY_CAP_LINES) {
    return { kind: "large", byteLength, lineCount, capped: true, reason: "Diff display cap reached" };
  }
  const binary = (reason: string): GitDiffResult => ({ kind: "binary", byteLength, lineCount, capped: false, reason });
  if (bytes.includes(0)) return binary("NUL bytes");
  let text: string;
  try {
    text = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch {
    return binary("Non-UTF-8 content");
  }
  if (text.split("\n").some((l) => BINARY_LINE(l.endsWith("\r") ? l.slice(0, -1) : l))) return binary("Git binary diff");
  return { kind: "text", byteLength, lineCount, capped: false, text };
}

export function parseUnifiedDiff(text: string): DiffFile[] {
  const files: DiffFile[] = [];
  let file: DiffFile | null = null;
  let inHunk = false;
  for (const line of text.split(/\r?\n/)) {
    if (line.startsWith("diff --git ")) {
      file = { header: line, binary: false, lines: [] };
      files.push(file);
      inHunk = false;
      continue;
    }
    if (!file) continue;
    let kind: DiffLineKind = "meta";
    if (!inHunk && line.startsWith("--- ")) file.from = line.slice(4);
    else if (!inHunk && line.startsWith("+++ ")) file.to = line.slice(4);
    else if (line.startsWith("@@")) {
      kind = "hunk";
      inHunk = true;
    } else if ((line.startsWith("Binary files ") && line.endsWith(" differ")) || line.startsWith("GIT binary patch")) file.binary = true;
    else if (inHunk && line.startsWith("+")) kind = "add";
    else if (inHunk && line.startsWith("-")) kind = "del";
    else if (inHunk && line.startsWith(" ")) kind = "context";
    file.lines.push({ kind, text: line });
  }
  return files;
}

// ---- branches, worktrees, log, stashes --------------------------------------

export function parseBranches(text: string): GitBranch[] {
  if (text === "") return [];
  const body = text.endsWith("\n") ? text.slice(0, -1) : text;
  return body.split("\n").map((line) => {
    const f = line.split("\0");
    if (f.length < 4 || !f[0]) throw new Error("Malformed Git branch output.");
    return { name: f[0], current: f[1] === "*", oid: f[2], upstream: f[3] };
  });
}

export function parseWorktrees(records: readonly string[]): GitWorktree[] {
  const MALFORMED = "Malformed Git worktree output.";
  const out: GitWorktree[] = [];
  let open: GitWorktree | null = null;
  for (const record of records) {
    if (record === "") {
      if (open) out.push(open);
      open = null;
      continue;
    }
    if (record.startsWith("worktree ")) {
      const path = record.slice(9);
      if (open || !path || out.some((w) => w.path === path)) throw new Error(MALFORMED);
      open = { path, main: out.length === 0 };
      continue;
    }
    if (!open) throw new Error(MALFORMED);
    const at = record.indexOf(" ");
    const key = at < 0 ? record : record.slice(0, at);
    const value = at < 0 ? "" : record.slice(at + 1);
    if (key === "HEAD") open.oid = value;
    else if (key === "branch") open.branch = value.startsWith("refs/heads/") ? value.slice(11) : value;
    else if (key === "detached") open.detached = true;
    else if (key === "bare") open.bare = true;
    else if (key === "locked") open.locked = value;
    else if (key === "prunable") open.prunable = value;
  }
  if (open) throw new Error("Truncated Git worktree record.");
  return out;
}

const FULL_HASH = /^(?:[0-9a-f]{40}|[0-9a-f]{64})$/;
export const STASH_REF = /^stash@\{\d+\}$/;

function groups(records: readonly string[], size: number): string[][] {
  if (records.length % size) throw new Error("Malformed Git metadata fields.");
  const out: string[][] = [];
  for (let i = 0; i < records.length; i += size) out.push(records.slice(i, i + size));
  return out;
}

export function parseLog(records: readonly string[]): GitCommit[] {
  return groups(records, 6).map(([hash, short, author, email, date, subject]) => {
    if (!FULL_HASH.test(hash)) throw new Error("Malformed Git commit hash.");
    return { hash, short, author, email, date, subject };
  });
}

export function parseStashes(records: readonly string[]): GitStash[] {
  return groups(records, 4).map(([ref, hash, short, subject]) => {
    if (!STASH_REF.test(ref)) throw new Error("Malformed Git stash ref.");
    if (!FULL_HASH.test(hash)) throw new Error("Malformed Git stash hash.");
    return { ref, hash, short, subject };
  });
}

export function parseRevision(text: string): string | null {
  const t = text.trim();
  return /^(?:[0-9a-fA-F]{40}|[0-9a-fA-F]{64})$/.test(t) ? t : null;
}

// ---- argument rules and vectors ---------------------------------------------

export const STATUS_WORDS = ["status", "--porcelain=v2", "-z", "--branch", "--untracked-files=all", "--ignore-submodules=none"];
export const BRANCH_WORDS = ["for-each-ref", "--format=%(refname:strip=2)%00%(HEAD)%00%(objectname)%00%(upstream:short)", "refs/heads/"];
export const WORKTREE_WORDS = ["worktree", "list", "--porcelain", "-z"];
export const STASH_WORDS = ["stash", "list", "-z", "--no-show-signature", "--no-notes", "--no-decorate", "--pretty=tformat:%gd%x00%H%x00%h%x00%s"];

export function logWords(n: number): string[] {
  const size = Math.floor(n);
  if (!Number.isFinite(size) || size < 1) throw new Error("Log page size must be a positive integer.");
  return [
    "log", "--max-count", String(Math.min(size, HISTORY_MAX)), "-z", "--no-show-signature", "--no-notes", "--no-decorate",
    "--pretty=tformat:%H%x00%h%x00%an%x00%ae%x00%ar%x00%s", "--",
  ];
}

export function showCommitWords(hash: string): string[] {
  if (!/^[0-9a-f]{7,64}$/.test(hash)) throw new Error("Invalid commit hash.");
  return ["show", "-m", "--first-parent", ...DIFF_OPTIONS, "--no-show-signature", "--no-notes", "--no-decorate", "--format=", hash, "--"];
}

export function entryDiffWords(entry: GitStatusEntry, staged: boolean): { words: string[]; accept: number[] } {
  if (entry.kind === "untracked") {
    checkPaths([entry.path]);
    return { words: ["diff", ...DIFF_OPTIONS, "--no-index", "--", "/dev/null", entry.path], accept: [0, 1] };
  }
  const paths = checkPaths(statusEntryPaths(entry, staged ? "staged" : "unstaged"));
  return { words: ["diff", ...DIFF_OPTIONS, ...(staged ? ["--cached"] : []), "--", ...paths], accept: [0] };
}

export function workingDiffWords(staged: boolean): string[] {
  return ["diff", ...DIFF_OPTIONS, ...(staged ? ["--cached"] : []), "--"];
}

const SELECT_PATHS = "Select at least one valid path.";
function checkPaths(paths: readonly string[]): string[] {
  const unique = [...new Set(paths)];
  if (!unique.length || unique.some((p) => p === "" || p.includes("\0"))) throw new Error(SELECT_PATHS);
  return unique;
}

export function stageWords(entries: readonly GitStatusEntry[]): string[] {
  return ["add", "--", ...checkPaths(entries.flatMap((e) => statusEntryPaths(e, "unstaged")))];
}

export function unstageWords(entries: readonly GitStatusEntry[], emptyTree: string | null): string[] {
  const paths = checkPaths(entries.flatMap((e) => statusEntryPaths(e, "staged")));
  return ["restore", "--staged", ...(emptyTree ? [`--source=${emptyTree}`] : []), "--", ...paths];
}

export function parseEmptyTree(text: string): string {
  const t = text.trim();
  if (!/^[0-9a-f]{40,64}$/.test(t)) throw new Error("Invalid empty-tree object id.");
  return t;
}

export function commitWords(message: string): string[] {
  if (message.trim() === "" || message.includes("\0")) throw new Error("Enter a commit message.");
  return ["commit", "-m", message];
}

export function switchWords(name: string): string[] {
  if (name === "" || name.startsWith("-") || name.includes("\0")) throw new Error("Invalid branch name.");
  return ["switch", "--no-guess", name, "--"];
}

export function stashPushWords(message: string): string[] {
  if (message.includes("\0")) throw new Error("Stash message cannot contain NUL.");
  const m = message.trim();
  return ["stash", "push", ...(m ? ["-m", m] : [])];
}

export function stashRefWords(action: "apply" | "pop" | "drop", ref: string): string[] {
  if (!STASH_REF.test(ref)) throw new Error("Invalid stash reference.");
  return ["stash", action, "--", ref];
}

export const STASH_CHANGED = "The selected stash changed. Refresh the stash list before retrying.";
export function checkExpectedStash(list: readonly GitStash[], expected: GitStash): void {
  const now = list.find((s) => s.ref === expected.ref);
  if (!now || now.hash !== expected.hash || now.subject !== expected.subject) throw new Error(STASH_CHANGED);
}

export const BRANCH_RULE = "Enter a valid branch name (not a revision or an option).";
// eslint-disable-next-line no-control-regex
const BAD_BRANCH_CHARS = /[\u0000-\u0020\u007f~^:?*[\\]/;

export function branchNameProblem(name: string): string | null {
  if (
    name === "" ||
    name === "HEAD" ||
    name === "@" ||
    name.startsWith("-") ||
    BAD_BRANCH_CHARS.test(name) ||
    name.includes("..") ||
    name.includes("@{") ||
    name.endsWith(".") ||
    name.split("/").some((c) => c === "" || c.startsWith(".") || c.endsWith(".lock"))
  ) {
    return BRANCH_RULE;
  }
  return null;
}

export interface WorktreeAddRequest {
  path: string;
  branch: string;
  newBranch: boolean;
  detached?: boolean;
  commit?: string;
}

export function worktreeAddArgs(req: WorktreeAddRequest): string[] {
  if (req.path.trim() === "" || req.path.includes("\0")) throw new Error("Enter a worktree path without NUL bytes.");
  if (req.detached) {
    const commit = req.commit ?? "";
    if (req.newBranch || !/^[0-9a-f]{7,64}$/.test(commit)) throw new Error("Enter a valid detached commit SHA.");
    return ["worktree", "add", "--detach", "--", req.path, commit];
  }
  const problem = branchNameProblem(req.branch);
  if (problem) throw new Error(problem);
  return req.newBranch ? ["worktree", "add", "-b", req.branch, "--", req.path] : ["worktree", "add", "--", req.path, req.branch];
}

export function worktreeRemoveArgs(path: string, list: readonly GitWorktree[], force: boolean, expected?: GitWorktree | null): string[] {
  const listed = path && !path.includes("\0") ? list.find((w) => w.path === path) : undefined;
  if (!listed) throw new Error("Select a listed worktree, then refresh before removing it.");
  if (
    expected &&
    (expected.path !== listed.path ||
      expected.oid !== listed.oid ||
      expected.branch !== listed.branch ||
      !!expected.detached !== !!listed.detached ||
      expected.prunable !== listed.prunable)
  ) {
    throw new Error("The selected worktree changed. Refresh and confirm its current state before removing it.");
  }
  if (listed === list[0] || listed.main || listed.bare) throw new Error("Cannot remove the main or bare worktree.");
  if (listed.locked !== undefined) throw new Error("Cannot remove a locked worktree. Unlock it outside this panel first.");
  return ["worktree", "remove", ...(force ? ["--force"] : []), "--", path];
}

export const PRUNE_WORDS = ["worktree", "prune", "--verbose", "--expire", "now"];

export function suggestWorktreePath(root: string, name: string): string {
  let base = root;
  while (base.length > 1 && base.endsWith("/")) base = base.slice(0, -1);
  const cut = base.lastIndexOf("/");
  const repo = base.slice(cut + 1) || "repo";
  const slug = name.replace(/[^A-Za-z0-9._-]+/g, "-").replace(/^[.-]+/, "") || "agent";
  return `${base.slice(0, cut + 1)}${repo}-${slug}`;
}

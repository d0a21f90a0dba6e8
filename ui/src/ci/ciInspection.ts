// Reading a local repository's GitHub Actions runs through the GitHub CLI.
// Everything `gh` prints is untrusted: it is size-capped while it streams,
// stripped of terminal control sequences and invisible direction marks,
// scrubbed of GitHub tokens and validated field by field before any of it
// is shown. The workflow file is only read and summarised into a recipe the
// user reviews; nothing in it is ever run.
import { isMap, isPair, isScalar, parseDocument, visit } from "yaml";
import { runCommand } from "../bridge/exec";
import type { GitContext } from "../git/gitLayer";

export class CiInspectionError extends Error {
  override name = "CiInspectionError";
}

export const METADATA_CAP_BYTES = 2_097_152;
export const TEXT_CAP_CHARS = 2_097_152;
export const LOG_CAP_BYTES = 8_388_608;
export const READ_LIMIT_MS = 30_000;
export const RUN_LIST_LIMIT = 30;
export const TAIL_LINES = 80;
export const TAIL_CHARS = 16_000;

export const RUN_FIELDS = "databaseId,workflowDatabaseId,headSha,headBranch,displayTitle,workflowName,status,conclusion,event,createdAt,attempt";
export const FAILED_CONCLUSIONS: ReadonlySet<string> = new Set(["failure", "timed_out", "startup_failure"]);

// Over the inherited environment: no prompt, no pager, no colour, no debug
// output, and no repository or host other than the folder's own.
export const GH_ENV: Readonly<Record<string, string>> = {
  GH_PROMPT_DISABLED: "1",
  GH_PAGER: "cat",
  PAGER: "cat",
  GH_DEBUG: "",
  DEBUG: "",
  GH_REPO: "",
  GH_HOST: "",
  NO_COLOR: "1",
  CLICOLOR: "0",
  GH_FORCE_TTY: "",
  GH_ACCESSIBLE_COLORS: "0",
};

export const LOCAL_ONLY = "Local reproduction requires a local project. Open a local clone in Projects.";
export const CANCELLED = "CI inspection cancelled.";
export const METADATA_TOO_LARGE = "GitHub Actions metadata exceeded the review size limit.";
export const TIMED_OUT = "GitHub CLI read timed out after 30 seconds. Check connectivity and retry.";
export const LAUNCH_FAILED = "Could not launch GitHub CLI (gh). Install gh and ensure it is on Pelko's PATH, then retry.";
export const NEEDS_LOGIN = "GitHub CLI needs authentication. Run gh auth login in your terminal, then retry.";
export const READ_FAILED =
  "GitHub CLI could not read this run or repository. Check gh installation, authentication, repository access and log retention, then retry.";

export interface RunRecord {
  id: string;
  workflowId: string | null;
  sha: string;
  branch: string;
  title: string;
  workflow: string;
  status: string;
  conclusion: string;
  event: string;
  createdAt: string;
  attempt: string;
}

export interface FailureEntry {
  jobId: string;
  job: string;
  step: string | null;
  number: number | null;
  conclusion: string;
}

export interface LogTail {
  text: string;
  omittedLines: number;
  truncated: boolean;
}

export interface StepLog {
  job: string;
  step: string;
  tail: LogTail;
}

export interface FailureLogs {
  steps: StepLog[];
  unassigned: LogTail;
}

export interface RecipeStep {
  name: string;
  run: string | null;
  uses: string | null;
  shell: string;
  directory: string;
  envKeys: string[];
  inputs: string[];
  condition?: string;
  continueOnError?: string;
  timeoutMinutes?: string;
}

export interface JobRecipe {
  id: string;
  name: string;
  runner: string;
  notes: string[];
  steps: RecipeStep[];
}

export interface RunDetail {
  run: RunRecord;
  failures: FailureEntry[];
  logs: FailureLogs;
  logsTruncated: boolean;
  jobs: JobRecipe[];
  notices: string[];
}

export const isFailedRun = (run: RunRecord): boolean => run.status === "completed" && FAILED_CONCLUSIONS.has(run.conclusion);

// ---- rules -----------------------------------------------------------------

export function numericId(value: unknown): string {
  if (typeof value === "string" && /^[0-9]+$/.test(value)) return value;
  if (typeof value === "number" && Number.isSafeInteger(value) && value >= 0) return String(value);
  throw new CiInspectionError("Invalid GitHub Actions numeric ID.");
}

export function commitSha(value: unknown): string {
  if (typeof value === "string" && /^[0-9a-f]{7,40}$/.test(value)) return value;
  throw new CiInspectionError("Invalid GitHub Actions commit SHA.");
}

// ---- sanitising ------------------------------------------------------------

/* eslint-disable no-control-regex */
// Operating-system commands, up to BEL, ESC "\", ST or the end.
const OSC = /(?:\x1b\]|\x9d)[\s\S]*?(?:\x07|\x1b\\|\x9c|$)/g;
// Device-control, privacy-message, application-program-command and
// start-of-string, up to ESC "\", ST or the end.
const STRING_SEQUENCES = /(?:\x1b[P^_X]|[\x90\x98\x9e\x9f])[\s\S]*?(?:\x1b\\|\x9c|$)/g;
const CSI = /(?:\x1b\[|\x9b)[\x30-\x3f]*[\x20-\x2f]*[\x40-\x7e]/g;
// C0 but tab and LF, DEL, C1, and the direction embeddings, overrides and isolates.
const CONTROLS = /[\x00-\x08\x0b-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069]/g;
/* eslint-enable no-control-regex */
// Classic personal (ghp_), OAuth (gho_), user-to-server (ghu_),
// server-to-server (ghs_) and refresh (ghr_) tokens, and fine-grained
// personal access tokens, each with the rest of its word.
const TOKENS = /(?<![A-Za-z0-9])(?:gh[pousr]_|github_pat_)[A-Za-z0-9_]+/g;
const TOKEN_VARIABLES = /((?:GH_TOKEN|GITHUB_TOKEN|GH_ENTERPRISE_TOKEN|GITHUB_ENTERPRISE_TOKEN)[ \t]*[:=][ \t]*)[^\s]+/gi;
const AUTHORIZATION = /(authorization[ \t]*[:=][ \t]*(?:bearer|token|basic)[ \t]+)[^\s]+/gi;

export const REDACTED = "[REDACTED]";

// Every sequence above starts with one of these; text without them skips
// those passes (logs can be megabytes).
// eslint-disable-next-line no-control-regex
const INTRODUCERS = /[\x1b\x90\x98\x9b\x9d\x9e\x9f]/;

// Whether `text` holds a character that CONTROLS removes: a plain loop
// finds none in a large log far sooner than the expression does.
function hasControl(text: string): boolean {
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x20 ? c !== 0x09 && c !== 0x0a : c >= 0x7f && (c <= 0x9f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069))) return true;
  }
  return false;
}

export function sanitizeCiText(text: string): string {
  let plain = INTRODUCERS.test(text) ? text.replace(OSC, "").replace(STRING_SEQUENCES, "").replace(CSI, "") : text;
  if (hasControl(plain)) plain = plain.replace(CONTROLS, "");
  return plain
    .replace(TOKENS, REDACTED)
    .replace(TOKEN_VARIABLES, `$1${REDACTED}`)
    .replace(AUTHORIZATION, `$1${REDACTED}`);
}

// ---- reading gh ------------------------------------------------------------

export interface CliRead {
  text: string;
  truncated: boolean;
}

// Only tests shorten the time limit.
export interface ReadOptions {
  limitMs?: number;
}

export async function readGitHubCli(
  repository: Pick<GitContext, "project" | "root">,
  argv: readonly string[],
  signal: AbortSignal | undefined,
  logs: boolean,
  options: ReadOptions = {},
): Promise<CliRead> {
  if (repository.project.location.kind !== "local") throw new CiInspectionError(LOCAL_ONLY);
  if (signal?.aborted) throw new CiInspectionError(CANCELLED);
  const cap = logs ? LOG_CAP_BYTES : METADATA_CAP_BYTES;
  const run = runCommand(repository.project.location, [...argv], { cwd: repository.root, env: { ...GH_ENV }, interactive: false, stdinOpen: false });
  let chunks: Uint8Array[] = [];
  let total = 0;
  let truncated = false;
  let stop!: (error: CiInspectionError) => void;
  const stopped = new Promise<never>((_, reject) => (stop = reject));
  let failed = null as string | null;
  const fail = (message: string) => {
    if (failed) return;
    failed = message;
    run.cancel();
    chunks = [];
    stop(new CiInspectionError(message));
  };
  run.onStdout((chunk) => {
    if (failed) return;
    chunks.push(chunk);
    total += chunk.length;
    if (total <= cap) return;
    if (!logs) return fail(METADATA_TOO_LARGE);
    truncated = true;
    while (chunks.length > 1 && total - chunks[0].length >= cap) total -= (chunks.shift() as Uint8Array).length;
    if (total > cap) {
      chunks[0] = chunks[0].subarray(total - cap);
      total = cap;
    }
  });
  // Standard error is not read; it still has to be drained.
  run.onStderr(() => {});
  const onAbort = () => fail(CANCELLED);
  signal?.addEventListener("abort", onAbort);
  const timer = setTimeout(() => fail(TIMED_OUT), options.limitMs ?? READ_LIMIT_MS);
  let exit;
  try {
    exit = await Promise.race([
      run.onExit.catch(() => {
        throw new CiInspectionError(signal?.aborted ? CANCELLED : LAUNCH_FAILED);
      }),
      stopped,
    ]);
  } finally {
    clearTimeout(timer);
    signal?.removeEventListener("abort", onAbort);
    stopped.catch(() => {});
  }
  if (failed || signal?.aborted) throw new CiInspectionError(signal?.aborted ? CANCELLED : (failed ?? CANCELLED));
  if (exit.code === 4) throw new CiInspectionError(NEEDS_LOGIN);
  if (exit.code !== 0 || exit.signal) throw new CiInspectionError(READ_FAILED);
  const bytes = new Uint8Array(total);
  let at = 0;
  for (const c of chunks) {
    bytes.set(c, at);
    at += c.length;
  }
  let text = new TextDecoder("utf-8").decode(bytes);
  if (truncated) {
    const lf = text.indexOf("\n");
    text = lf < 0 ? "" : text.slice(lf + 1);
  }
  return { text, truncated };
}

// ---- JSON ------------------------------------------------------------------

function jsonText(text: string): unknown {
  if (text.length > TEXT_CAP_CHARS) throw new Error("GitHub Actions metadata is too large.");
  try {
    return JSON.parse(text);
  } catch {
    throw new Error("Malformed GitHub Actions JSON.");
  }
}

type Obj = Record<string, unknown>;
const isObject = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);

function record(v: unknown): Obj {
  if (!isObject(v)) throw new Error("Malformed GitHub Actions metadata.");
  return v;
}

function list(v: unknown): unknown[] {
  if (!Array.isArray(v)) throw new Error("Malformed GitHub Actions list.");
  return v;
}

function text(v: unknown): string {
  if (typeof v !== "string") throw new Error("Malformed GitHub Actions text.");
  return sanitizeCiText(v);
}

const optionalText = (v: unknown): string => (v === null || v === undefined ? "" : text(v));

function runRecord(value: unknown): RunRecord {
  const r = record(value);
  return {
    id: numericId(r.databaseId),
    workflowId: r.workflowDatabaseId === null || r.workflowDatabaseId === undefined ? null : numericId(r.workflowDatabaseId),
    sha: commitSha(r.headSha),
    branch: optionalText(r.headBranch),
    title: text(r.displayTitle),
    workflow: optionalText(r.workflowName),
    status: text(r.status),
    conclusion: optionalText(r.conclusion),
    event: text(r.event),
    createdAt: text(r.createdAt),
    attempt: numericId(r.attempt),
  };
}

export function parseRunList(source: string): RunRecord[] {
  const runs = list(jsonText(source)).map(runRecord);
  const ids = new Set<string>();
  for (const run of runs) {
    if (ids.has(run.id)) throw new Error("Duplicate GitHub Actions run IDs.");
    ids.add(run.id);
  }
  return runs;
}

export function parseRunDetail(source: string): { run: RunRecord; failures: FailureEntry[] } {
  const value = record(jsonText(source));
  const run = runRecord(value);
  const failures: FailureEntry[] = [];
  for (const item of list(value.jobs)) {
    const job = record(item);
    const jobId = numericId(job.databaseId);
    const name = text(job.name);
    const before = failures.length;
    for (const s of list(job.steps)) {
      const step = record(s);
      if (typeof step.conclusion !== "string" || !FAILED_CONCLUSIONS.has(step.conclusion)) continue;
      if (typeof step.number !== "number" || !Number.isSafeInteger(step.number) || step.number < 1) throw new Error("Malformed failed step number.");
      failures.push({ jobId, job: name, step: text(step.name), number: step.number, conclusion: sanitizeCiText(step.conclusion) });
    }
    if (failures.length === before && typeof job.conclusion === "string" && FAILED_CONCLUSIONS.has(job.conclusion)) {
      failures.push({ jobId, job: name, step: null, number: null, conclusion: sanitizeCiText(job.conclusion) });
    }
  }
  return { run, failures };
}

// ---- logs ------------------------------------------------------------------

export function logTail(source: string, lines = TAIL_LINES, characters = TAIL_CHARS): LogTail {
  const all = sanitizeCiText(source).replace(/\r\n/g, "\n").split("\n");
  if (all[all.length - 1] === "") all.pop();
  const omittedLines = Math.max(0, all.length - lines);
  let out = all.slice(omittedLines).join("\n");
  let cut = false;
  if (out.length > characters) {
    let from = out.length - characters;
    const code = out.charCodeAt(from);
    if (code >= 0xdc00 && code <= 0xdfff && from > 0) {
      const before = out.charCodeAt(from - 1);
      if (before >= 0xd800 && before <= 0xdbff) from += 1;
    }
    out = out.slice(from);
    cut = true;
  }
  return { text: out, omittedLines, truncated: omittedLines > 0 || cut };
}

// A leading UTC timestamp of a log line, and the one space after it.
const STAMP = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?Z ?/;

// Only the last lines of each step are kept while reading, with a count of
// the rest: a step's tail never needs more. `finish` turns a kept line
// into its shown text.
class LineRing {
  lines: string[] = [];
  count = 0;
  constructor(private readonly finish: (line: string) => string = (l) => l) {}
  add(line: string): void {
    this.count++;
    this.lines.push(line);
    if (this.lines.length > TAIL_LINES * 2) this.lines.splice(0, this.lines.length - TAIL_LINES);
  }
  tail(): LogTail {
    const kept = this.lines.slice(-TAIL_LINES).map(this.finish);
    const t = logTail(kept.join("\n"));
    const omitted = t.omittedLines + this.count - kept.length;
    return { ...t, omittedLines: omitted, truncated: t.truncated || omitted > 0 };
  }
}

// The sequences that may run over a line's end: operating-system commands
// and the string sequences. Without them every sanitising step stays
// inside a line and never touches a tab, so a line can be sorted by its
// raw tabs, with only its job and step sanitised, and only the lines a
// tail keeps sanitised whole.
// eslint-disable-next-line no-control-regex
const SPANNING = /\x1b[\]P^_X]|[\x90\x98\x9d\x9e\x9f]/;

const afterSecondTab = (line: string) => line.slice(line.indexOf("\t", line.indexOf("\t") + 1) + 1);

export function parseFailedLogs(source: string): FailureLogs {
  const whole = SPANNING.test(source);
  const stepText = whole ? (l: string) => l.replace(STAMP, "") : (l: string) => afterSecondTab(sanitizeCiText(l)).replace(STAMP, "");
  const pairs = new Map<string, { job: string; step: string; ring: LineRing }>();
  const prefixes = new Map<string, string[]>();
  const unassigned = new LineRing();
  for (const raw of (whole ? sanitizeCiText(source) : source).split("\n")) {
    if (raw === "") continue;
    const first = raw.indexOf("\t");
    const second = first < 0 ? -1 : raw.indexOf("\t", first + 1);
    let job = "";
    let step = "";
    if (second > 0) {
      const prefix = raw.slice(0, second + 1);
      let parts = prefixes.get(prefix);
      if (!parts) prefixes.set(prefix, (parts = (whole ? prefix : sanitizeCiText(prefix)).split("\t")));
      [job, step] = parts;
    }
    if (!job || !step) {
      const line = whole ? raw : sanitizeCiText(raw);
      if (line !== "") unassigned.add(line);
      continue;
    }
    const key = `${job}\t${step}`;
    let pair = pairs.get(key);
    if (!pair) pairs.set(key, (pair = { job, step, ring: new LineRing(stepText) }));
    pair.ring.add(whole ? afterSecondTab(raw) : raw);
  }
  return {
    steps: [...pairs.values()].map((p) => ({ job: p.job, step: p.step, tail: p.ring.tail() })),
    unassigned: unassigned.tail(),
  };
}

export const emptyTail = (): LogTail => ({ text: "", omittedLines: 0, truncated: false });

// ---- the workflow ----------------------------------------------------------

const SHOWN_INPUTS = new Set([
  "node-version",
  "python-version",
  "go-version",
  "java-version",
  "distribution",
  "toolchain",
  "target",
  "targets",
  "profile",
  "components",
  "ref",
  "repository",
  "path",
  "fetch-depth",
]);
const JOB_NOTE_KEYS = ["strategy", "needs", "if", "uses", "continue-on-error", "timeout-minutes"];
export const RECIPE_BASE_NOTE = "CI secrets, permissions, event context, caches and tool versions are not recreated locally.";
export const EXPRESSIONS_NOTE = "GitHub expressions are unresolved. Review matrix values, inputs, env and secrets before running commands.";
export const USES_NOTE = "uses: actions are prerequisites to review manually, including their inputs; they are not local shell commands.";
const NOT_DECLARED = "Not declared";
const BAD_WORKFLOW = "Unsupported GitHub Actions workflow.";

const shown = (value: unknown, fallback = NOT_DECLARED): string =>
  value === undefined ? fallback : sanitizeCiText(typeof value === "string" ? value : (JSON.stringify(value) ?? String(value)));
const has = (o: Obj, key: string) => Object.prototype.hasOwnProperty.call(o, key);
const mapping = (v: unknown): Obj | null => (isObject(v) ? v : null);
const keysOf = (v: unknown): string[] => Object.keys(mapping(v) ?? {}).map(sanitizeCiText);

function optionalString(v: unknown): string | null {
  if (v === undefined || v === null) return null;
  if (typeof v !== "string") throw new Error(BAD_WORKFLOW);
  return sanitizeCiText(v);
}

export function parseWorkflowRecipe(source: string): JobRecipe[] {
  if (source.length > TEXT_CAP_CHARS) throw new Error(BAD_WORKFLOW);
  const doc = parseDocument(source, { version: "1.2", uniqueKeys: true, strict: true, prettyErrors: false, merge: false });
  if (doc.errors.length || doc.warnings.length) throw new Error(BAD_WORKFLOW);
  let refused = false;
  visit(doc, {
    Alias: () => {
      refused = true;
      return visit.BREAK;
    },
    Pair: (_, pair) => {
      if (!isPair(pair) || !isScalar(pair.key) || typeof pair.key.value !== "string") {
        refused = true;
        return visit.BREAK;
      }
    },
  });
  if (refused || !isMap(doc.contents)) throw new Error(BAD_WORKFLOW);
  const top = mapping(doc.toJS({ maxAliasCount: 0 }));
  const jobs = top && mapping(top.jobs);
  if (!top || !jobs) throw new Error(BAD_WORKFLOW);
  const runDefaults = (owner: Obj) => mapping(mapping(owner.defaults)?.run) ?? {};
  const workflowDefaults = runDefaults(top);
  const expressions = source.includes("${{");
  return Object.entries(jobs).map(([key, value]) => {
    const job = mapping(value);
    if (!job) throw new Error(BAD_WORKFLOW);
    const defaults = { ...workflowDefaults, ...runDefaults(job) };
    const rawSteps = job.steps === undefined || job.steps === null ? [] : job.steps;
    if (!Array.isArray(rawSteps)) throw new Error(BAD_WORKFLOW);
    const steps = rawSteps.map((s, i): RecipeStep => {
      const step = mapping(s);
      if (!step) throw new Error(BAD_WORKFLOW);
      const inputs = Object.entries(mapping(step.with) ?? {}).map(([k, v]) =>
        SHOWN_INPUTS.has(k) ? `${sanitizeCiText(k)}: ${shown(v)}` : `${sanitizeCiText(k)}: value omitted; review in workflow`,
      );
      const out: RecipeStep = {
        name: shown(step.name, `Step ${i + 1}`),
        run: optionalString(step.run),
        uses: optionalString(step.uses),
        shell: shown(step.shell ?? defaults.shell, "Runner default; choose a local shell"),
        directory: shown(step["working-directory"] ?? defaults["working-directory"], "Worktree root"),
        envKeys: keysOf(step.env),
        inputs,
      };
      if (has(step, "if")) out.condition = shown(step.if);
      if (has(step, "continue-on-error")) out.continueOnError = shown(step["continue-on-error"]);
      if (has(step, "timeout-minutes")) out.timeoutMinutes = shown(step["timeout-minutes"]);
      return out;
    });
    const notes = [RECIPE_BASE_NOTE];
    for (const k of JOB_NOTE_KEYS) if (has(job, k)) notes.push(`${k}: ${shown(job[k])}`);
    if (has(job, "container")) {
      const image = typeof job.container === "string" ? job.container : mapping(job.container)?.image;
      notes.push(`Container: ${shown(image)} (credentials, env and options require manual review)`);
    }
    if (has(job, "services")) notes.push(`Services requiring manual setup: ${keysOf(job.services).join(", ")}`);
    if (has(top, "env") || has(job, "env")) notes.push(`Environment variable names (values omitted): ${[...keysOf(top.env), ...keysOf(job.env)].join(", ")}`);
    if (expressions) notes.push(EXPRESSIONS_NOTE);
    if (steps.some((s) => s.uses !== null)) notes.push(USES_NOTE);
    return { id: sanitizeCiText(key), name: has(job, "name") ? shown(job.name) : sanitizeCiText(key), runner: shown(job["runs-on"]), notes, steps };
  });
}

// ---- one failed run --------------------------------------------------------

export const runListArgv = (): string[] => ["gh", "run", "list", "--limit", String(RUN_LIST_LIMIT), "--json", RUN_FIELDS];
export const runViewArgv = (id: string): string[] => ["gh", "run", "view", numericId(id), "--json", `${RUN_FIELDS},jobs`];
export const failedLogArgv = (id: string, attempt: string): string[] => ["gh", "run", "view", numericId(id), "--attempt", numericId(attempt), "--log-failed"];
export const workflowArgv = (workflowId: string, sha: string): string[] => ["gh", "workflow", "view", numericId(workflowId), "--ref", commitSha(sha), "--yaml"];

export async function listRuns(repository: Pick<GitContext, "project" | "root">, signal?: AbortSignal, options?: ReadOptions): Promise<RunRecord[]> {
  return parseRunList((await readGitHubCli(repository, runListArgv(), signal, false, options)).text);
}

export const NO_WORKFLOW_ID = "This run has no workflow ID. Review the workflow at the run commit manually.";
export const WORKFLOW_UNAVAILABLE = "Workflow recipe unavailable. ";
export const WORKFLOW_UNAVAILABLE_GENERIC =
  "Workflow recipe unavailable. Review the workflow at the run commit manually; it may be deleted, inaccessible, or use unsupported YAML aliases/tags.";

export async function inspectFailedRun(
  repository: Pick<GitContext, "project" | "root">,
  id: string,
  signal?: AbortSignal,
  options?: ReadOptions,
): Promise<RunDetail> {
  const argv = runViewArgv(id);
  const { run, failures } = parseRunDetail((await readGitHubCli(repository, argv, signal, false, options)).text);
  if (run.id !== id) throw new CiInspectionError("GitHub returned a different run. Refresh the list.");
  if (!isFailedRun(run)) throw new CiInspectionError("Select a completed failed run. Refresh if its status changed.");
  const notices: string[] = [];
  const passOnCancel = (e: unknown) => {
    if (signal?.aborted) throw e instanceof CiInspectionError ? e : new CiInspectionError(CANCELLED);
  };
  let logs: FailureLogs = { steps: [], unassigned: emptyTail() };
  let logsTruncated = false;
  try {
    const read = await readGitHubCli(repository, failedLogArgv(run.id, run.attempt), signal, true, options);
    logs = parseFailedLogs(read.text);
    logsTruncated = read.truncated;
  } catch (e) {
    passOnCancel(e);
    notices.push(e instanceof CiInspectionError ? e.message : "Failure logs could not be parsed.");
  }
  let jobs: JobRecipe[] = [];
  if (run.workflowId === null) notices.push(NO_WORKFLOW_ID);
  else {
    try {
      jobs = parseWorkflowRecipe((await readGitHubCli(repository, workflowArgv(run.workflowId, run.sha), signal, false, options)).text);
    } catch (e) {
      passOnCancel(e);
      notices.push(e instanceof CiInspectionError ? WORKFLOW_UNAVAILABLE + e.message : WORKFLOW_UNAVAILABLE_GENERIC);
    }
  }
  return { run, failures, logs, logsTruncated, jobs, notices };
}

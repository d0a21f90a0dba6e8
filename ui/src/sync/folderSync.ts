// One-way folder sync over SFTP without any interface: the ignore list, the
// breadth-first scan of one side through the native one-level listing, the
// per-file plan that never overwrites a newer or unknown destination and never
// deletes a folder, the file-by-file apply (the core checks each file again
// against the scanned snapshot), and the watch that pushes local changes.
// A scan runs one listing at a time; an apply keeps up to
// SYNC_APPLY_IN_FLIGHT files on their way, so the next file's request is
// already waiting when the core finishes one. A cancel is honoured between
// files, never in the middle of one: the files on their way finish.
import { backend, type HostRecord } from "../bridge/backend";
import { OverwriteConflictError } from "../bridge/files";

export type SyncKind = "file" | "directory" | "unsupported";
export interface SyncEntry {
  path: string;
  // Absent means a file.
  kind?: SyncKind;
  size: number;
  // Milliseconds since the epoch; 0 means unknown.
  mtime: number;
}
export interface SyncRoots {
  local: string;
  remote: string;
}
export type SyncDirection = "push" | "pull";
export type SyncAction = "upload" | "download" | "skip" | "conflict" | "delete";
export interface SyncPlanItem {
  path: string;
  action: SyncAction;
  reason: string;
  source: SyncEntry | null;
  destination: SyncEntry | null;
}
export interface SyncSummary {
  upload: number;
  download: number;
  skip: number;
  conflict: number;
  delete: number;
  bytes: number;
}
export interface SyncPlan {
  direction: SyncDirection;
  items: SyncPlanItem[];
  summary: SyncSummary;
}
export type SyncRowStatus = "pending" | "transferring" | "done" | "skipped" | "conflict" | "failed" | "cancelled";
export interface SyncRow extends SyncPlanItem {
  status: SyncRowStatus;
  detail?: string;
}

export const DEFAULT_SYNC_IGNORES: readonly string[] = [".git", "node_modules", ".DS_Store"];
export const SYNC_MAX_ENTRIES = 100_000;
export const SYNC_MAX_LEVELS = 64;
export const SYNC_WATCH_INTERVAL_MS = 2_000;

export const WATCH_STOPPED_TEXT = "Watch stopped: failed or conflicting files need review. Resolve them, then preview again.";
const GLOB_TEXT = "Ignore entries use literal names or relative paths, without glob patterns.";
const LIMITS_TEXT = "Folder exceeds sync scan limits (100,000 entries / 64 levels)";
const LISTING_TEXT = "Invalid directory listing";
const REMOTE_CHANGED = "Remote changed since watch started or last upload; review both copies";

// The native commands the engine calls; the facade by default, a stand-in
// where the core cannot run.
export interface SyncApi {
  sftpConnect(host: HostRecord): Promise<number>;
  sftpDisconnect(id: number): Promise<void>;
  sftpSyncList(id: number | null, root: string, relative: string): Promise<unknown>;
  sftpSyncApply(id: number, request: unknown): Promise<unknown>;
}
const nativeApi: SyncApi = backend;

// Thrown when the cancel signal stops a scan or a wait.
export class SyncCancelled extends Error {
  constructor() {
    super("Sync cancelled");
    this.name = "SyncCancelled";
  }
}
const checkCancel = (signal?: AbortSignal) => {
  if (signal?.aborted) throw new SyncCancelled();
};

export const errorText = (e: unknown): string =>
  (typeof e === "string" ? e : e instanceof Error ? e.message : String(e)).replace(/^Error: /, "");

// ---- paths and ignores ----------------------------------------------------

export function assertSafeSyncPath(path: string): void {
  const bad =
    typeof path !== "string" || path === "" || /[\\\0]/.test(path) || path.split("/").some((s) => s === "" || s === "." || s === "..");
  if (bad) throw new Error(`Unsafe relative sync path: ${path}`);
}

export function parseSyncIgnores(text: string): string[] {
  const out: string[] = [];
  for (const line of text.split(/\r\n|\n|\r/)) {
    let entry = line.trim();
    if (entry.endsWith("/")) entry = entry.slice(0, -1);
    if (entry === "" || out.includes(entry)) continue;
    assertSafeSyncPath(entry);
    if (/[*!?[\]]/.test(entry)) throw new Error(GLOB_TEXT);
    out.push(entry);
  }
  return out;
}

export function isSyncIgnored(path: string, ignores: readonly string[]): boolean {
  const segments = path.split("/");
  return ignores.some((e) => (e.includes("/") ? path === e || path.startsWith(`${e}/`) : segments.includes(e)));
}

// ---- scan -----------------------------------------------------------------

export type SyncLister = (id: number | null, root: string, relative: string) => Promise<unknown>;

const parentOf = (path: string) => {
  const cut = path.lastIndexOf("/");
  return cut < 0 ? "" : path.slice(0, cut);
};

// Listings of one scan asked for at once.
export const SYNC_LIST_AHEAD = 8;

// Every kept entry of one side, folders included, breadth first. Ignored
// entries still count toward the limit; their folders are not entered.
export async function scanSyncTree(
  list: SyncLister,
  id: number | null,
  root: string,
  ignores: readonly string[],
  signal?: AbortSignal,
): Promise<SyncEntry[]> {
  const kept: SyncEntry[] = [];
  const seen = new Set<string>();
  const queue: string[] = [""];
  // Listings of folders already known are asked for ahead, up to
  // SYNC_LIST_AHEAD at once, so the next answer is on its way while one is
  // read; they are taken in queue order, so the result is that of one
  // listing at a time.
  const asked: Promise<unknown>[] = [];
  const askAhead = (from: number) => {
    for (let k = asked.length; k < queue.length && k < from + SYNC_LIST_AHEAD && !signal?.aborted; k++) {
      const listing = list(id, root, queue[k]);
      listing.catch(() => {}); // an answer never taken (after a failure or cancel) is dropped quietly
      asked.push(listing);
    }
  };
  for (let next = 0; next < queue.length; next++) {
    const folder = queue[next];
    checkCancel(signal);
    askAhead(next);
    const listed = await asked[next];
    checkCancel(signal);
    if (!Array.isArray(listed)) throw new Error(LISTING_TEXT);
    for (const raw of listed) {
      const entry = raw as SyncEntry;
      const path = entry?.path;
      try {
        assertSafeSyncPath(path);
      } catch {
        throw new Error(LISTING_TEXT);
      }
      if (parentOf(path) !== folder || seen.has(path)) throw new Error(LISTING_TEXT);
      seen.add(path);
      if (seen.size > SYNC_MAX_ENTRIES || path.split("/").length > SYNC_MAX_LEVELS) throw new Error(LIMITS_TEXT);
      if (isSyncIgnored(path, ignores)) continue;
      kept.push(entry);
      if (entry.kind === "directory") queue.push(path);
    }
  }
  return kept;
}

// ---- plan -----------------------------------------------------------------

const kindOf = (e: SyncEntry): SyncKind => e.kind ?? "file";
const second = (ms: number) => Math.floor(ms / 1000);
const validNumber = (n: unknown) => Number.isSafeInteger(n) && (n as number) >= 0;

export function sameSyncEntry(a: SyncEntry, b: SyncEntry): boolean {
  return kindOf(a) === kindOf(b) && a.size === b.size && second(a.mtime) === second(b.mtime);
}

function indexEntries(entries: readonly SyncEntry[]): Map<string, SyncEntry> {
  const index = new Map<string, SyncEntry>();
  for (const e of entries) {
    if (!validNumber(e.size) || !validNumber(e.mtime)) throw new Error(`Invalid metadata: ${e.path}`);
    if (index.has(e.path)) throw new Error(`Duplicate sync path: ${e.path}`);
    index.set(e.path, e);
  }
  return index;
}

export function summarize(items: readonly SyncPlanItem[]): SyncSummary {
  const summary: SyncSummary = { upload: 0, download: 0, skip: 0, conflict: 0, delete: 0, bytes: 0 };
  for (const item of items) {
    summary[item.action]++;
    if ((item.action === "upload" || item.action === "download") && item.source) summary.bytes += item.source.size;
  }
  return summary;
}

export interface PlanOptions {
  direction: SyncDirection;
  deleteExtraneous: boolean;
  ignores?: readonly string[];
}

export function buildSyncPlan(local: readonly SyncEntry[], remote: readonly SyncEntry[], options: PlanOptions): SyncPlan {
  const { direction, deleteExtraneous } = options;
  const ignores = options.ignores ?? DEFAULT_SYNC_IGNORES;
  const localIndex = indexEntries(local);
  const remoteIndex = indexEntries(remote);
  const [sources, destinations] = direction === "push" ? [localIndex, remoteIndex] : [remoteIndex, localIndex];
  const copy: SyncAction = direction === "push" ? "upload" : "download";
  const notFolder = (path: string) => {
    const l = localIndex.get(path);
    const r = remoteIndex.get(path);
    return (!!l && kindOf(l) !== "directory") || (!!r && kindOf(r) !== "directory");
  };
  const paths = [...new Set([...localIndex.keys(), ...remoteIndex.keys()])].sort();
  const items = paths.map((path): SyncPlanItem => {
    const S = sources.get(path) ?? null;
    const D = destinations.get(path) ?? null;
    const item = (action: SyncAction, reason: string): SyncPlanItem => ({ path, action, reason, source: S, destination: D });
    if (isSyncIgnored(path, ignores)) return item("skip", "Ignored");
    for (let at = path.indexOf("/"); at > 0; at = path.indexOf("/", at + 1)) {
      if (notFolder(path.slice(0, at))) return item("conflict", "A parent path is not a directory");
    }
    if ((S && kindOf(S) === "unsupported") || (D && kindOf(D) === "unsupported")) {
      return item("conflict", "Symlinks and special files are not synced");
    }
    if (S && D && kindOf(S) !== kindOf(D)) return item("conflict", "File/directory collision");
    if ((S && kindOf(S) === "directory") || (D && kindOf(D) === "directory")) {
      return item("skip", "Directory (created as needed; never deleted)");
    }
    if (S) {
      if (S.mtime === 0 || (D && D.mtime === 0)) return item("conflict", "Unknown mtime; cannot safely compare");
      if (D && second(D.mtime) > second(S.mtime)) return item("conflict", "Destination is newer; review both copies");
      if (!D) return item(copy, "New file");
      if (!sameSyncEntry(S, D)) return item(copy, S.size !== D.size ? "Size changed" : "Mtime changed");
      return item("skip", "Unchanged");
    }
    if (!deleteExtraneous) return item("skip", "Only on destination; deletes disabled");
    if (D!.mtime === 0) return item("conflict", "Unknown destination mtime");
    return item("delete", "Only on destination");
  });
  return { direction, items, summary: summarize(items) };
}

export function planRows(plan: SyncPlan): SyncRow[] {
  return plan.items.map((item) => ({
    ...item,
    status: item.action === "skip" ? "skipped" : item.action === "conflict" ? "conflict" : "pending",
  }));
}

// ---- apply ----------------------------------------------------------------

export interface SyncConflict {
  message: string;
  error: OverwriteConflictError;
}

export function parseSyncConflict(text: string): SyncConflict | null {
  const m = /^SFTP_SYNC_CONFLICT:(\d+):(\d+):([\s\S]*)$/.exec(text);
  if (!m) return null;
  return { message: m[3], error: new OverwriteConflictError(Number(m[1]), Number(m[2])) };
}

export interface ApplyInput {
  id: number;
  roots: SyncRoots;
  plan: SyncPlan;
  signal?: AbortSignal;
  // Called after every change of a row with the rows as they are then: the
  // apply's own array, which its later changes alter, so a caller that keeps
  // a view of one moment copies it. (A copy for each change was the apply's
  // largest cost: two copies of a plan of 20,000 rows for every file.)
  onRows?: (rows: SyncRow[]) => void;
  api?: SyncApi;
  // Files on their way at once (SYNC_APPLY_IN_FLIGHT unless given).
  inFlight?: number;
}

// Files of one apply on their way at once: enough to hide the bridge's and
// the core's turn-around between files, few enough that a cancel leaves
// little to finish.
export const SYNC_APPLY_IN_FLIGHT = 8;

export async function applySyncPlan({
  id, roots, plan, signal, onRows, api = nativeApi, inFlight = SYNC_APPLY_IN_FLIGHT,
}: ApplyInput): Promise<SyncRow[]> {
  const rows = planRows(plan);
  const report = () => onRows?.(rows);
  report();
  // Rows start in plan order; each lane takes the next pending row once its
  // own is answered, and none starts a row after a cancel.
  let next = 0;
  const lane = async () => {
    for (;;) {
      while (next < rows.length && rows[next].status !== "pending") next++;
      if (next >= rows.length || signal?.aborted) return;
      await applyRow(next++);
    }
  };
  const applyRow = async (i: number) => {
    const row = rows[i];
    rows[i] = { ...row, status: "transferring" };
    report();
    const request = {
      localRoot: roots.local,
      remoteRoot: roots.remote,
      path: row.path,
      action: row.action,
      direction: plan.direction,
      source: row.source,
      destination: row.destination,
    };
    try {
      await api.sftpSyncApply(id, request);
      rows[i] = { ...row, status: "done" };
    } catch (e) {
      const text = errorText(e);
      const conflict = parseSyncConflict(text);
      rows[i] = conflict ? { ...row, status: "conflict", detail: conflict.message } : { ...row, status: "failed", detail: text };
    }
    report();
  };
  await Promise.all(Array.from({ length: Math.max(1, inFlight) }, lane));
  if (signal?.aborted && rows.some((r) => r.status === "pending")) {
    for (let j = 0; j < rows.length; j++) if (rows[j].status === "pending") rows[j] = { ...rows[j], status: "cancelled" };
    report();
  }
  return rows;
}

// ---- connecting -----------------------------------------------------------

// Connects and runs the first step on the new connection; a failing first
// step closes the connection again.
export async function openSftpForSync(host: HostRecord, initialise: (id: number) => Promise<void>, api: SyncApi = nativeApi): Promise<number> {
  const id = await api.sftpConnect(host);
  try {
    await initialise(id);
  } catch (e) {
    try {
      await api.sftpDisconnect(id);
    } catch (closing) {
      throw new Error(`${errorText(e)}; could not close SFTP session: ${errorText(closing)}`);
    }
    throw e;
  }
  return id;
}

// ---- watch ----------------------------------------------------------------

function wait(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    if (signal?.aborted) return resolve();
    const done = () => {
      clearTimeout(timer);
      signal?.removeEventListener("abort", done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    signal?.addEventListener("abort", done);
  });
}

const differs = (a: SyncEntry | undefined, b: SyncEntry | undefined) =>
  !a || !b ? a !== b : kindOf(a) !== kindOf(b) || a.size !== b.size || a.mtime !== b.mtime;

// What the remote copy of a file is after it was uploaded: SFTP keeps whole seconds.
function uploaded(source: SyncEntry): SyncEntry {
  return { ...source, kind: "file", mtime: second(source.mtime) * 1000 };
}

export interface WatchInput {
  id: number;
  roots: SyncRoots;
  ignores: readonly string[];
  localEntries: readonly SyncEntry[];
  remoteEntries: readonly SyncEntry[];
  rows: readonly SyncRow[];
  signal: AbortSignal;
  // The rows of the pass being applied (only its changed files).
  onRows?: (rows: SyncRow[]) => void;
  // A pass that ended without failures or conflicts.
  onPass?: (rows: SyncRow[]) => void;
  api?: SyncApi;
  intervalMs?: number;
}

// Pushes local changes until cancelled; never deletes. A pass with a failed
// or conflicting file ends the watch with WATCH_STOPPED_TEXT.
export async function watchAndPush(input: WatchInput): Promise<void> {
  const { id, roots, ignores, signal, api = nativeApi, intervalMs = SYNC_WATCH_INTERVAL_MS } = input;
  const list: SyncLister = (i, root, rel) => api.sftpSyncList(i, root, rel);
  let snapshot = new Map(input.localEntries.map((e) => [e.path, e]));
  const expected = new Map(input.remoteEntries.map((e) => [e.path, e]));
  const recordDone = (rows: readonly SyncRow[]) => {
    for (const r of rows) if (r.status === "done" && r.source) expected.set(r.path, uploaded(r.source));
  };
  recordDone(input.rows);
  for (;;) {
    await wait(intervalMs, signal);
    if (signal.aborted) return;
    let local: SyncEntry[];
    try {
      local = await scanSyncTree(list, null, roots.local, ignores, signal);
    } catch (e) {
      if (e instanceof SyncCancelled) return;
      throw e;
    }
    const changed = new Set(
      local.filter((e) => kindOf(e) === "file" && differs(e, snapshot.get(e.path))).map((e) => e.path),
    );
    snapshot = new Map(local.map((e) => [e.path, e]));
    if (changed.size === 0) continue;
    let remote: SyncEntry[];
    try {
      remote = await scanSyncTree(list, id, roots.remote, ignores, signal);
    } catch (e) {
      if (e instanceof SyncCancelled) return;
      throw e;
    }
    const remoteIndex = new Map(remote.map((e) => [e.path, e]));
    const plan = buildSyncPlan(local, remote, { direction: "push", deleteExtraneous: false, ignores });
    const items = plan.items
      .filter((item) => changed.has(item.path))
      .map((item): SyncPlanItem => {
        if (differs(remoteIndex.get(item.path), expected.get(item.path))) return { ...item, action: "conflict", reason: REMOTE_CHANGED };
        if (item.action === "skip" && item.reason === "Unchanged") return { ...item, action: "upload", reason: "Local changed during watch" };
        return item;
      });
    const rows = await applySyncPlan({
      id, roots, plan: { direction: "push", items, summary: summarize(items) }, signal, onRows: input.onRows, api,
    });
    recordDone(rows);
    if (rows.some((r) => r.status === "failed" || r.status === "conflict")) throw new Error(WATCH_STOPPED_TEXT);
    if (signal.aborted) return;
    input.onPass?.(rows);
  }
}

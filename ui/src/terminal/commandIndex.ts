// The command index: every submitted command with its host, folder, time and
// exit code, newest first, in the page's local storage (never synced). Bad
// stored data reads as nothing rather than failing; a full storage makes the
// index shrink to three quarters and try once more.
import { rankBySubsequence } from "./history";

export interface CommandIndexEntry {
  id: string;
  command: string;
  host: string;
  ts: number;
  cwd?: string;
  exitCode?: number;
}

export const INDEX_KEY = "pelko.commandIndex.v1";
export const EXCLUDED_KEY = "pelko.commandIndex.excludedHosts.v1";
export const MAX_ENTRIES = 1000;
export const MAX_STORED_CHARS = 4_194_304;
const MAX_TS = 8_640_000_000_000_000;

export const EXCLUDE_FAILED =
  "Host excluded for this session, but local storage could not save the change. Previously stored commands may remain on disk.";
export const INCLUDE_FAILED = "Host preference could not be saved to local storage.";

export type IndexStorage = Pick<Storage, "getItem" | "setItem">;

let storageOverride: IndexStorage | null = null;
// Tests hand in their own store; the page uses its local storage.
export function setIndexStorage(store: IndexStorage | null): void {
  storageOverride = store;
  excludedCopy = null;
  excludedUnsaved = false;
}
const storage = (): IndexStorage | null => {
  if (storageOverride) return storageOverride;
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
};

// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
export function isIndexText(value: unknown, limit: number): value is string {
  return typeof value === "string" && value.trim() !== "" && value.length <= limit && !CONTROL.test(value);
}
const isTs = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v >= 0 && v <= MAX_TS;
export const isExitCode = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v >= 0 && v <= 255;

const entryKey = (e: CommandIndexEntry) => JSON.stringify([e.command, e.host, e.cwd ?? ""]);

// The valid entries of any value, in order, each key and id once, at most 1,000.
export function validateEntries(value: unknown): CommandIndexEntry[] {
  if (!Array.isArray(value)) return [];
  const out: CommandIndexEntry[] = [];
  const ids = new Set<string>();
  const keys = new Set<string>();
  for (const item of value) {
    if (out.length >= MAX_ENTRIES) break;
    if (typeof item !== "object" || item === null || Array.isArray(item)) continue;
    const r = item as Record<string, unknown>;
    if (!isIndexText(r.id, 128) || !isIndexText(r.command, 2048) || !isIndexText(r.host, 512) || !isTs(r.ts)) continue;
    const entry: CommandIndexEntry = { id: r.id, command: r.command, host: r.host, ts: r.ts };
    if (isIndexText(r.cwd, 4096)) entry.cwd = r.cwd;
    if (isExitCode(r.exitCode)) entry.exitCode = r.exitCode;
    const key = entryKey(entry);
    if (ids.has(entry.id) || keys.has(key)) continue;
    ids.add(entry.id);
    keys.add(key);
    out.push(entry);
  }
  return out;
}

const MISSING = Symbol("missing");
const UNREADABLE = Symbol("unreadable");

// The parsed value under a key, or why there is none.
function readJson(key: string): unknown {
  let text: string | null;
  try {
    text = storage()?.getItem(key) ?? null;
  } catch {
    return UNREADABLE;
  }
  if (text === null) return MISSING;
  if (text.length > MAX_STORED_CHARS) return UNREADABLE;
  try {
    return JSON.parse(text);
  } catch {
    return UNREADABLE;
  }
}

function tryWrite(key: string, text: string): boolean {
  try {
    const s = storage();
    if (!s) return false;
    s.setItem(key, text);
    return true;
  } catch {
    return false;
  }
}

type Listener = () => void;
const listeners = new Set<Listener>();
export function onCommandIndexChange(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
const notify = () => {
  for (const l of [...listeners]) l();
};

// ---- excluded hosts -------------------------------------------------------

let excludedCopy: string[] | null = null;
let excludedUnsaved = false;

export function excludedHosts(): string[] {
  if (excludedUnsaved && excludedCopy) return [...excludedCopy];
  const value = readJson(EXCLUDED_KEY);
  if (value === MISSING) excludedCopy = [];
  else if (Array.isArray(value)) {
    const seen = new Set<string>();
    for (const v of value) if (isIndexText(v, 512)) seen.add(v);
    excludedCopy = [...seen];
  }
  return [...(excludedCopy ?? [])];
}

function writeExcluded(hosts: string[]): boolean {
  excludedCopy = [...hosts];
  excludedUnsaved = true;
  const ok = tryWrite(EXCLUDED_KEY, JSON.stringify(hosts));
  if (ok) excludedUnsaved = false;
  notify();
  return ok;
}

// Another window changed the storage: read it afresh.
export function resetExcludedCopy(): void {
  excludedCopy = null;
  excludedUnsaved = false;
}

// ---- entries --------------------------------------------------------------

function readAll(): CommandIndexEntry[] {
  return validateEntries(readJson(INDEX_KEY));
}

export function readCommandIndex(): CommandIndexEntry[] {
  const excluded = new Set(excludedHosts());
  return readAll().filter((e) => !excluded.has(e.host));
}

export function saveCommandIndex(list: CommandIndexEntry[]): CommandIndexEntry[] | null {
  let entries = validateEntries(list);
  for (let attempt = 0; attempt < 2; attempt++) {
    let text = JSON.stringify(entries);
    while (text.length > MAX_STORED_CHARS && entries.length > 0) {
      entries = entries.slice(0, Math.floor((entries.length * 3) / 4));
      text = JSON.stringify(entries);
    }
    if (tryWrite(INDEX_KEY, text)) {
      notify();
      return entries;
    }
    if (entries.length === 0) return null;
    entries = entries.slice(0, Math.floor((entries.length * 3) / 4));
  }
  return null;
}

export function recordCommand(
  { command, host, cwd }: { command: string; host: string; cwd?: string | null },
  now = Date.now(),
): CommandIndexEntry | null {
  if (excludedHosts().includes(host)) return null;
  if (!isIndexText(command, 2048) || !isIndexText(host, 512) || !isTs(now)) return null;
  const entry: CommandIndexEntry = { id: crypto.randomUUID(), command, host, ts: now };
  if (isIndexText(cwd, 4096)) entry.cwd = cwd;
  const key = entryKey(entry);
  const next = [entry, ...readAll().filter((e) => e.id !== entry.id && entryKey(e) !== key)].slice(0, MAX_ENTRIES);
  const saved = saveCommandIndex(next);
  return saved?.some((e) => e.id === entry.id) ? entry : null;
}

export function updateCommandExitCode(id: string, code: number): void {
  if (!isExitCode(code)) return;
  const all = readAll();
  const entry = all.find((e) => e.id === id);
  if (!entry || entry.exitCode === code) return;
  entry.exitCode = code;
  saveCommandIndex(all);
}

export function excludeHostFromIndex(host: string): number {
  const all = readAll();
  const hosts = excludedHosts();
  const stored = writeExcluded(hosts.includes(host) ? hosts : [...hosts, host]);
  const kept = all.filter((e) => e.host !== host);
  const saved = saveCommandIndex(kept);
  if (!stored || !saved) throw new Error(EXCLUDE_FAILED);
  return all.length - kept.length;
}

export function includeHostInIndex(host: string): void {
  if (!writeExcluded(excludedHosts().filter((h) => h !== host))) throw new Error(INCLUDE_FAILED);
}

export type StatusFilter = "all" | "ok" | "failed" | "unknown";

export function searchCommandIndex(
  entries: readonly CommandIndexEntry[],
  { query = "", host = null, status = "all" }: { query?: string; host?: string | null; status?: StatusFilter },
): CommandIndexEntry[] {
  const kept = entries.filter((e) => {
    if (host && e.host !== host) return false;
    if (status === "ok") return e.exitCode === 0;
    if (status === "failed") return e.exitCode !== undefined && e.exitCode !== 0;
    if (status === "unknown") return e.exitCode === undefined;
    return true;
  });
  const q = query.trim().toLowerCase();
  if (!q) return kept;
  return rankBySubsequence(kept, q, (e) => e.command);
}

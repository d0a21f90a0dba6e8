// The per-connection run history and saved queries kept in local storage.
// Both lists are validated on read; a stored value that exists but cannot
// be read is reported as unreadable so no later save writes over it.
import type { KeyValueStorage } from "./connections";

export const HISTORY_KEY = "pelko.dbExplorer.history.v1";
export const SAVED_QUERIES_KEY = "pelko.dbExplorer.savedQueries.v1";
export const HISTORY_PER_CONNECTION = 50;
const MAX_TIMESTAMP = 8640000000000000;

export interface HistoryEntry {
  connectionId: string;
  sql: string;
  timestamp: number | null;
}

export interface SavedQuery {
  connectionId: string;
  sql: string;
  id: string;
  name: string;
}

export interface Loaded<T> {
  list: T[];
  // Set when a stored value exists but is not a readable list.
  unreadable: boolean;
}

const filled = (v: unknown): v is string => typeof v === "string" && v.trim() !== "";
const record = (v: unknown): Record<string, unknown> | null =>
  typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null;

function validTimestamp(v: unknown): number | null {
  return typeof v === "number" && Number.isInteger(v) && v >= 0 && v <= MAX_TIMESTAMP ? v : null;
}

export function normalizeHistory(value: unknown): HistoryEntry[] {
  if (!Array.isArray(value)) return [];
  const seen = new Set<string>();
  const counts = new Map<string, number>();
  const out: HistoryEntry[] = [];
  for (const item of value) {
    const r = record(item);
    if (!r || !filled(r.connectionId) || !filled(r.sql)) continue;
    const key = JSON.stringify([r.connectionId, r.sql]);
    const count = counts.get(r.connectionId) ?? 0;
    if (seen.has(key) || count >= HISTORY_PER_CONNECTION) continue;
    seen.add(key);
    counts.set(r.connectionId, count + 1);
    out.push({ connectionId: r.connectionId, sql: r.sql, timestamp: validTimestamp(r.timestamp) });
  }
  return out;
}

export function normalizeSavedQueries(value: unknown): SavedQuery[] {
  if (!Array.isArray(value)) return [];
  const seen = new Set<string>();
  const out: SavedQuery[] = [];
  for (const item of value) {
    const r = record(item);
    if (!r || !filled(r.connectionId) || !filled(r.sql) || !filled(r.id) || !filled(r.name)) continue;
    const key = JSON.stringify([r.connectionId, r.id]);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ connectionId: r.connectionId, sql: r.sql, id: r.id, name: r.name.trim() });
  }
  return out;
}

function load<T>(storage: Pick<Storage, "getItem">, key: string, normalize: (v: unknown) => T[]): Loaded<T> {
  let raw: string | null;
  try {
    raw = storage.getItem(key);
  } catch {
    return { list: [], unreadable: true };
  }
  if (raw === null) return { list: [], unreadable: false };
  try {
    const value: unknown = JSON.parse(raw);
    if (!Array.isArray(value)) return { list: [], unreadable: true };
    return { list: normalize(value), unreadable: false };
  } catch {
    return { list: [], unreadable: true };
  }
}

function save<T>(storage: Pick<Storage, "setItem">, key: string, list: readonly T[], normalize: (v: unknown) => T[]): boolean {
  try {
    storage.setItem(key, JSON.stringify(normalize(list)));
    return true;
  } catch {
    return false;
  }
}

export const loadHistory = (storage: Pick<Storage, "getItem"> = localStorage) => load(storage, HISTORY_KEY, normalizeHistory);
export const loadSavedQueries = (storage: Pick<Storage, "getItem"> = localStorage) =>
  load(storage, SAVED_QUERIES_KEY, normalizeSavedQueries);
export const saveHistory = (list: readonly HistoryEntry[], storage: Pick<Storage, "setItem"> = localStorage) =>
  save(storage, HISTORY_KEY, list, normalizeHistory);
export const saveSavedQueries = (list: readonly SavedQuery[], storage: Pick<Storage, "setItem"> = localStorage) =>
  save(storage, SAVED_QUERIES_KEY, list, normalizeSavedQueries);

export function addHistoryEntry(list: readonly HistoryEntry[], connectionId: string, sql: string, now: number): HistoryEntry[] {
  return normalizeHistory([{ connectionId, sql, timestamp: now }, ...list]);
}

export function upsertSavedQuery(list: readonly SavedQuery[], query: SavedQuery): SavedQuery[] {
  return normalizeSavedQueries([query, ...list]);
}

export function removeSavedQuery(list: readonly SavedQuery[], connectionId: string, id: string): SavedQuery[] {
  return list.filter((q) => !(q.connectionId === connectionId && q.id === id));
}

// One line of the history picker: runs of white space as one space, cut to 120.
export function historyLabel(sql: string): string {
  const flat = sql.replace(/\s+/g, " ").trim();
  return flat.length > 120 ? flat.slice(0, 120) : flat;
}

export const HISTORY_STORAGE_FAILED = "Query history is available for this session, but local storage is unavailable or full.";
export const SAVED_STORAGE_FAILED = "Query kept for this session, but local storage is unavailable or full.";
export const DELETE_STORAGE_FAILED = "Query removed for this session, but the deletion could not be saved to local storage.";

// The panel's two lists; a list whose stored value was unreadable stays in
// memory only, so the next save never replaces what could not be read.
export class QueryLibrary {
  history: HistoryEntry[];
  saved: SavedQuery[];
  private readonly historyUnreadable: boolean;
  private readonly savedUnreadable: boolean;

  constructor(private readonly storage: KeyValueStorage = localStorage) {
    const h = loadHistory(storage);
    const s = loadSavedQueries(storage);
    this.history = h.list;
    this.saved = s.list;
    this.historyUnreadable = h.unreadable;
    this.savedUnreadable = s.unreadable;
  }

  // True when the new list reached storage.
  recordRun(connectionId: string, sql: string, now: number): boolean {
    this.history = addHistoryEntry(this.history, connectionId, sql, now);
    return !this.historyUnreadable && saveHistory(this.history, this.storage);
  }

  save(query: SavedQuery): boolean {
    this.saved = upsertSavedQuery(this.saved, query);
    return !this.savedUnreadable && saveSavedQueries(this.saved, this.storage);
  }

  remove(connectionId: string, id: string): boolean {
    this.saved = removeSavedQuery(this.saved, connectionId, id);
    return !this.savedUnreadable && saveSavedQueries(this.saved, this.storage);
  }

  historyFor = (connectionId: string) => this.history.filter((e) => e.connectionId === connectionId);
  savedFor = (connectionId: string) => this.saved.filter((q) => q.connectionId === connectionId);
}

import { describe, expect, test } from "vitest";
import {
  addHistoryEntry,
  HISTORY_KEY,
  HISTORY_PER_CONNECTION,
  historyLabel,
  loadHistory,
  loadSavedQueries,
  normalizeHistory,
  normalizeSavedQueries,
  QueryLibrary,
  removeSavedQuery,
  SAVED_QUERIES_KEY,
  upsertSavedQuery,
} from "./queryLibrary";

class MemoryStorage {
  items = new Map<string, string>();
  failWrites = false;
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    if (this.failWrites) throw new Error("QuotaExceededError");
    this.items.set(key, value);
  }
}

describe("history", () => {
  test("a rerun moves to the top with the new time, one entry", () => {
    let list = addHistoryEntry([], "c1", "SELECT 1", 10);
    list = addHistoryEntry(list, "c1", "SELECT 2", 20);
    list = addHistoryEntry(list, "c1", "SELECT 1", 30);
    expect(list).toEqual([
      { connectionId: "c1", sql: "SELECT 1", timestamp: 30 },
      { connectionId: "c1", sql: "SELECT 2", timestamp: 20 },
    ]);
  });

  test("the 51st distinct text of a connection drops the oldest; other connections keep theirs", () => {
    let list = addHistoryEntry([], "c2", "SELECT 'other'", 1);
    for (let i = 0; i <= HISTORY_PER_CONNECTION; i++) list = addHistoryEntry(list, "c1", `SELECT ${i}`, i);
    const c1 = list.filter((e) => e.connectionId === "c1");
    expect(c1).toHaveLength(50);
    expect(c1[0].sql).toBe("SELECT 50");
    expect(c1.some((e) => e.sql === "SELECT 0")).toBe(false);
    expect(list.filter((e) => e.connectionId === "c2")).toHaveLength(1);
  });

  test.each([
    ["missing", undefined, null],
    ["text", "2024", null],
    ["fraction", 1.5, null],
    ["negative", -1, null],
    ["past the date range", 8640000000000001, null],
    ["zero", 0, 0],
    ["largest", 8640000000000000, 8640000000000000],
  ])("timestamp %s is kept as %s", (_n, timestamp, expected) => {
    expect(normalizeHistory([{ connectionId: "c", sql: "x", timestamp }])).toEqual([
      { connectionId: "c", sql: "x", timestamp: expected },
    ]);
  });

  test.each([
    ["not an array", { a: 1 }],
    ["blank sql", [{ connectionId: "c", sql: "  ", timestamp: 1 }]],
    ["blank connection", [{ connectionId: "", sql: "x", timestamp: 1 }]],
    ["not an object", ["SELECT 1"]],
  ])("invalid history (%s) gives nothing", (_n, value) => {
    expect(normalizeHistory(value)).toEqual([]);
  });

  test("labels collapse white space and cut to 120 characters", () => {
    expect(historyLabel("SELECT\n  1,\t2")).toBe("SELECT 1, 2");
    expect(historyLabel("x".repeat(130))).toHaveLength(120);
  });
});

describe("saved queries", () => {
  const q = (id: string, name: string, sql = "SELECT 1", connectionId = "c1") => ({ connectionId, sql, id, name });

  test("names are trimmed; blank names and duplicate ids are dropped", () => {
    expect(normalizeSavedQueries([q("a", "  One "), q("b", "   "), q("a", "Again"), q("a", "Other conn", "x", "c2")])).toEqual([
      q("a", "One"),
      q("a", "Other conn", "x", "c2"),
    ]);
  });

  test("upsert replaces by id and moves to the top; remove takes the pair", () => {
    let list = upsertSavedQuery([], q("a", "A"));
    list = upsertSavedQuery(list, q("b", "B"));
    list = upsertSavedQuery(list, q("a", "A2", "SELECT 2"));
    expect(list.map((x) => x.name)).toEqual(["A2", "B"]);
    expect(removeSavedQuery(list, "c2", "a")).toHaveLength(2);
    expect(removeSavedQuery(list, "c1", "a").map((x) => x.id)).toEqual(["b"]);
  });
});

describe("stored lists", () => {
  test("an unreadable stored list is never written over, while the session keeps the new entry", () => {
    const storage = new MemoryStorage();
    storage.items.set(HISTORY_KEY, "{not json");
    storage.items.set(SAVED_QUERIES_KEY, JSON.stringify({ not: "a list" }));
    expect(loadHistory(storage)).toEqual({ list: [], unreadable: true });
    expect(loadSavedQueries(storage).unreadable).toBe(true);
    const lib = new QueryLibrary(storage);
    expect(lib.recordRun("c1", "SELECT 1", 5)).toBe(false);
    expect(lib.save({ connectionId: "c1", sql: "x", id: "a", name: "A" })).toBe(false);
    expect(storage.items.get(HISTORY_KEY)).toBe("{not json");
    expect(storage.items.get(SAVED_QUERIES_KEY)).toBe(JSON.stringify({ not: "a list" }));
    expect(lib.historyFor("c1").map((e) => e.sql)).toEqual(["SELECT 1"]);
    expect(lib.savedFor("c1")).toHaveLength(1);
  });

  test("a refused write keeps the lists in memory and reports false; a readable store is written and read back", () => {
    const storage = new MemoryStorage();
    const lib = new QueryLibrary(storage);
    expect(lib.recordRun("c1", "SELECT 1", 5)).toBe(true);
    expect(new QueryLibrary(storage).historyFor("c1")).toEqual([{ connectionId: "c1", sql: "SELECT 1", timestamp: 5 }]);
    storage.failWrites = true;
    expect(lib.recordRun("c1", "SELECT 2", 6)).toBe(false);
    expect(lib.historyFor("c1")).toHaveLength(2);
    expect(lib.remove("c1", "none")).toBe(false);
  });
});

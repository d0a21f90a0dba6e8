import { describe, expect, test } from "vitest";
import { byRecency, displayTitle, matchesFilter, newNoteId, relativeTime, type Note } from "./model";
import { LOAD_ERROR, loadNotes, NOTES_KEY, SAVE_CHANGED, SAVE_FAILED, SAVE_INVALID, SAVE_TOO_LARGE, saveNotes, type NotesStorage } from "./store";

function memory(text?: string) {
  const data = new Map<string, string>(text === undefined ? [] : [[NOTES_KEY, text]]);
  const m = {
    data,
    failWrites: false,
    storage: (): NotesStorage => ({
      getItem: (k) => data.get(k) ?? null,
      setItem: (k, v) => {
        if (m.failWrites) throw new Error("quota");
        data.set(k, v);
      },
    }),
  };
  return m;
}

const note = (id: string, extra: Partial<Note> = {}): Note => ({ id, title: "", body: "", updatedAt: 1, ...extra });

describe("loading", () => {
  test.each([
    ["not a list", JSON.stringify({ a: 1 }), []],
    ["not JSON", "[", []],
    ["too long", "[" + " ".repeat(8_388_608) + "]", []],
    ["one note without updatedAt", JSON.stringify([note("a"), { id: "b", title: "", body: "" }]), ["a"]],
    ["a repeated id", JSON.stringify([note("a"), note("a", { title: "x" })]), ["a"]],
  ])("%s: the valid notes and the load error", (_name, text, ids) => {
    const errors: string[] = [];
    expect(loadNotes((e) => errors.push(e), memory(text).storage).map((n) => n.id)).toEqual(ids);
    expect(errors).toEqual([LOAD_ERROR]);
  });

  test("a missing key is an empty list; an empty project is none", () => {
    const errors: string[] = [];
    expect(loadNotes((e) => errors.push(e), memory().storage)).toEqual([]);
    expect(loadNotes((e) => errors.push(e), memory(JSON.stringify([note("a", { projectId: "" })])).storage)).toEqual([note("a")]);
    expect(errors).toEqual([]);
  });
});

describe("saving", () => {
  test("a body of 1,000,000 characters saves; one more is refused and nothing is stored", () => {
    const m = memory();
    expect(saveNotes([note("a", { body: "x".repeat(1_000_000) })], undefined, m.storage)).toEqual({ ok: true });
    const before = m.data.get(NOTES_KEY);
    const long = [note("a", { body: "x".repeat(1_000_001) })];
    expect(saveNotes(long, undefined, m.storage)).toEqual({ ok: false, error: SAVE_INVALID });
    expect(saveNotes([note("a"), note("a")], undefined, m.storage)).toEqual({ ok: false, error: SAVE_INVALID });
    expect(m.data.get(NOTES_KEY)).toBe(before);
  });

  test("the whole collection is limited; a failed write says so", () => {
    const m = memory();
    const many = Array.from({ length: 9 }, (_, i) => note(`n${i}`, { body: "x".repeat(1_000_000) }));
    expect(saveNotes(many, undefined, m.storage)).toEqual({ ok: false, error: SAVE_TOO_LARGE });
    m.failWrites = true;
    expect(saveNotes([note("a")], undefined, m.storage)).toEqual({ ok: false, error: SAVE_FAILED });
    expect(m.data.has(NOTES_KEY)).toBe(false);
  });

  test("two panels saving in turn: the second is refused and the first's data stays", () => {
    const m = memory(JSON.stringify([note("a")]));
    const first = loadNotes(() => {}, m.storage);
    const second = loadNotes(() => {}, m.storage);
    const mine = [note("a", { title: "first", updatedAt: 2 })];
    expect(saveNotes(mine, first, m.storage)).toEqual({ ok: true });
    expect(saveNotes(mine, mine, m.storage)).toEqual({ ok: true });
    expect(saveNotes([note("a", { title: "second" })], second, m.storage)).toEqual({ ok: false, error: SAVE_CHANGED });
    expect(JSON.parse(m.data.get(NOTES_KEY)!)).toEqual(mine);
  });

  test("stored data that cannot be read is never overwritten", () => {
    const m = memory("[{]");
    expect(saveNotes([note("a")], [], m.storage)).toEqual({ ok: false, error: SAVE_CHANGED });
    expect(m.data.get(NOTES_KEY)).toBe("[{]");
  });
});

describe("the list", () => {
  test.each([
    [{ title: "  Plan A ", body: "x" }, "Plan A"],
    [{ title: " ", body: "\n  \n  Plan\nmore" }, "Plan"],
    [{ title: "", body: " \n " }, "Untitled note"],
  ])("display title of %j", (n, want) => expect(displayTitle(n)).toBe(want));

  test("newest first, ties by id; the filter looks at the title shown and the body", () => {
    const list = [note("b", { updatedAt: 5 }), note("a", { updatedAt: 5 }), note("c", { updatedAt: 9 })].sort(byRecency);
    expect(list.map((n) => n.id)).toEqual(["c", "a", "b"]);
    expect(matchesFilter(note("x", { body: "Deploy STEPS" }), "steps")).toBe(true);
    expect(matchesFilter(note("x", { title: "Other" }), "steps")).toBe(false);
  });

  test.each([
    [9_999, "just now"],
    [10_000, "10 sec ago"],
    [59 * 60_000, "59 min ago"],
    [3_600_000, "1 hour ago"],
    [5 * 3_600_000, "5 hours ago"],
    [86_400_000, "1 day ago"],
    [29 * 86_400_000, "29 days ago"],
    [30 * 86_400_000, "1 month ago"],
    [364 * 86_400_000, "12 months ago"],
    [365 * 86_400_000, "1 year ago"],
    [800 * 86_400_000, "2 years ago"],
  ])("%i ms ago reads %j", (age, want) => expect(relativeTime(1e12, 1e12 + age)).toBe(want));

  test("a new id without secure random UUIDs", () => {
    const saved = globalThis.crypto.randomUUID;
    Object.defineProperty(globalThis.crypto, "randomUUID", { value: undefined, configurable: true });
    try {
      expect(newNoteId(36 ** 3, () => 0.5)).toBe("note-1000-iiiiiiii");
    } finally {
      Object.defineProperty(globalThis.crypto, "randomUUID", { value: saved, configurable: true });
    }
  });
});

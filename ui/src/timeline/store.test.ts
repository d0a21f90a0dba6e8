import { describe, expect, test } from "vitest";
import { investigationJson, normalizeEntries, type TimelineEntry } from "./model";
import { createTimelineStore, TIMELINE_KEY, type TimelineProject, type TimelineStorage } from "./store";

const REV = "a".repeat(40);

function memory(initial?: string) {
  const data = new Map<string, string>(initial === undefined ? [] : [[TIMELINE_KEY, initial]]);
  const s = {
    data,
    failWrites: false,
    failReads: false,
    storage: (): TimelineStorage => ({
      getItem: (k) => {
        if (s.failReads) throw new Error("denied");
        return data.get(k) ?? null;
      },
      setItem: (k, v) => {
        if (s.failWrites) throw new Error("quota");
        data.set(k, v);
      },
    }),
  };
  return s;
}

function setup(initial?: string) {
  const mem = memory(initial);
  let clock = 1000;
  let n = 0;
  const store = createTimelineStore({ storage: mem.storage, now: () => clock, uuid: () => `id-${String(++n).padStart(4, "0")}` });
  return { store, mem, tick: (ms: number) => (clock += ms), stored: () => JSON.parse(mem.data.get(TIMELINE_KEY)!) };
}

const entry = (i: number, extra: Partial<TimelineEntry> = {}) => ({
  tool: "sql",
  id: `e${String(i).padStart(4, "0")}`,
  at: 1000 + i,
  startedAt: 1000 + i,
  durationMs: 1.4,
  projectId: null,
  revision: null,
  outcome: "success",
  pinned: false,
  statementKind: "SELECT",
  ...extra,
});

describe("normal form", () => {
  test("the newest 500 by time, the 501st pushes out the oldest even when pinned", () => {
    const list = Array.from({ length: 501 }, (_, i) => entry(i, i === 0 ? { pinned: true } : {}));
    const out = normalizeEntries(list.reverse());
    expect(out).toHaveLength(500);
    expect(out[0].id).toBe("e0001");
    expect(out[499].id).toBe("e0500");
    expect(out[0].durationMs).toBe(1);
  });

  test.each([
    ["at before startedAt", { at: 5, startedAt: 6 }],
    ["unknown tool", { tool: "shell" }],
    ["id with a slash", { id: "a/b" }],
    ["negative duration", { durationMs: -1 }],
    ["at past the date range", { at: 8640000000000001 }],
    ["unknown outcome", { outcome: "ok" }],
  ])("an item with %s is dropped", (_name, bad) => {
    expect(normalizeEntries([entry(1), entry(2, bad as Partial<TimelineEntry>)]).map((e) => e.id)).toEqual(["e0001"]);
  });

  test("the last of one id is kept; ties in time go by id; texts are redacted again", () => {
    const out = normalizeEntries([
      entry(2, { id: "b", at: 50, startedAt: 40 }),
      entry(1, { id: "a", at: 50, startedAt: 40 }),
      { ...entry(3, { id: "b", at: 50, startedAt: 40 }), tool: "task", command: "npm run dev --port 3000", exitCode: 0 },
      entry(4, { projectId: "../x", revision: "zz", pinned: "yes" as unknown as boolean }),
    ]);
    expect(out.map((e) => e.id)).toEqual(["a", "b", "e0004"]);
    expect(out[1]).toMatchObject({ tool: "task", command: "npm run dev [REDACTED] [REDACTED]" });
    expect(out[2]).toMatchObject({ projectId: null, revision: null, pinned: false });
  });

  test("only the last 1000 items are considered", () => {
    const list = [entry(0, { at: 99999 }), ...Array.from({ length: 1000 }, (_, i) => entry(i + 1))];
    expect(normalizeEntries(list).some((e) => e.id === "e0000")).toBe(false);
  });

  test("the investigation export", () => {
    const text = investigationJson([entry(1) as TimelineEntry]);
    expect(JSON.parse(text)).toEqual({
      format: "pelko.investigation",
      version: 1,
      redacted: true,
      revisionTiming: "Action start (log: pin time); null means unavailable",
      entries: [{ ...entry(1), durationMs: 1 }],
    });
    expect(text.split("\n")[1]).toBe('  "format": "pelko.investigation",');
  });
});

describe("opening the stored timeline", () => {
  test.each([
    ["over 2,097,152 characters", JSON.stringify({ enabled: true, entries: [] }).padEnd(2_097_153, " ")],
    ["not JSON", "{"],
    ["enabled not a boolean", JSON.stringify({ enabled: 1, entries: [] })],
    ["entries not a list", JSON.stringify({ enabled: true, entries: {} })],
  ])("%s: disabled, empty, storage error", (_name, text) => {
    const { store } = setup(text);
    expect(store.getSnapshot()).toEqual({ enabled: false, entries: [], storageError: true });
  });

  test("an entry whose at is before its startedAt is left out", () => {
    const { store } = setup(JSON.stringify({ enabled: true, entries: [entry(1), entry(2, { at: 1, startedAt: 2 })] }));
    const snap = store.getSnapshot();
    expect(snap.enabled).toBe(true);
    expect(snap.entries.map((e) => e.id)).toEqual(["e0001"]);
    expect(Object.isFrozen(snap)).toBe(true);
  });
});

describe("capture", () => {
  const project: TimelineProject = { id: "proj-1", location: { kind: "local" } };

  test("nothing is captured while disabled; a token records once, redacted, with its revision", async () => {
    const { store, tick, stored } = setup();
    store.configure(() => ({ project, revision: async () => REV }));
    expect(store.begin()).toBeNull();
    store.setEnabled(true);
    const token = store.begin();
    expect(token).toMatchObject({ startedAt: 1000, projectId: "proj-1" });
    tick(250);
    expect(await store.record(token, { tool: "task", command: "npm run dev --port 3000 /home/me/secret", exitCode: 1 }, "failure")).toBe(true);
    expect(await store.record(token, { tool: "task", command: "npm", exitCode: 0 }, "success")).toBe(false);
    expect(await store.record(null, { tool: "sql", statementKind: "select 1" }, "success")).toBe(false);
    const [e] = store.getSnapshot().entries;
    expect(e).toMatchObject({ tool: "task", command: "npm run dev [REDACTED] [REDACTED] [REDACTED]", exitCode: 1, durationMs: 250, revision: REV, pinned: false });
    expect(stored().entries).toEqual([e]);
    expect(JSON.stringify(stored())).not.toMatch(/3000|home|secret/);
  });

  test("a log excerpt is pinned; an invalid entry is refused", async () => {
    const { store } = setup();
    store.setEnabled(true);
    expect(await store.record(store.begin(), { tool: "log", excerpt: "ERROR token=abc" }, "pinned", 0)).toBe(true);
    expect(await store.record(store.begin(), { tool: "api", method: "FETCH", url: "https://x", status: 200 }, "success")).toBe(false);
    expect(store.getSnapshot().entries).toMatchObject([{ tool: "log", excerpt: "error [REDACTED]", pinned: true, projectId: null, revision: null }]);
  });

  test("disabling or clearing while a revision is awaited drops the recording", async () => {
    for (const interrupt of ["disable", "clear"] as const) {
      const { store } = setup();
      let answer!: (v: string) => void;
      store.configure(() => ({ project, revision: () => new Promise<string>((r) => (answer = r)) }));
      store.setEnabled(true);
      const pending = store.record(store.begin(), { tool: "sql", statementKind: "select" }, "success");
      if (interrupt === "disable") store.setEnabled(false);
      else store.clear();
      answer(REV);
      expect(await pending).toBe(false);
      expect(store.getSnapshot().entries).toEqual([]);
    }
  });

  test("a token from before a generation change records nothing", async () => {
    const { store } = setup();
    store.setEnabled(true);
    const old = store.begin();
    store.setEnabled(false);
    store.setEnabled(true);
    expect(await store.record(old, { tool: "sql", statementKind: "select" }, "success")).toBe(false);
  });

  test("a failing, unusable or late revision lookup gives null", async () => {
    const lookups = [
      async () => { throw new Error("no repo"); },
      async () => "not-a-revision",
      () => new Promise<string>(() => {}),
    ];
    for (const revision of lookups) {
      const { store } = setup();
      store.configure(() => ({ project, revision }));
      store.setEnabled(true);
      expect(await store.record(store.begin(), { tool: "sql", statementKind: "select" }, "success")).toBe(true);
      expect(store.getSnapshot().entries[0].revision).toBeNull();
    }
  }, 20000);

  test("a write failure keeps the state in memory until a retry succeeds; pin changes only a differing flag", async () => {
    const { store, mem, stored } = setup();
    let told = 0;
    store.subscribe(() => told++);
    store.setEnabled(true);
    await store.record(store.begin(), { tool: "sql", statementKind: "drop table x" }, "failure");
    const id = store.getSnapshot().entries[0].id;
    mem.failWrites = true;
    store.pin(id, true);
    expect(store.getSnapshot()).toMatchObject({ storageError: true, entries: [{ id, pinned: true }] });
    const before = told;
    store.pin(id, true);
    expect(told).toBe(before);
    store.clear();
    expect(store.getSnapshot()).toMatchObject({ storageError: true, entries: [] });
    mem.failWrites = false;
    store.retryStorage();
    expect(store.getSnapshot().storageError).toBe(false);
    expect(stored()).toEqual({ enabled: true, entries: [] });
  });
});

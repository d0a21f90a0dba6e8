import { expect, test } from "vitest";
import { SessionPersistence, type PersistenceInputs } from "./sessionPersistence";
import { SNAPSHOT_KEY } from "./sessionSnapshot";
import { EMPTY_WORKSPACE, openPaneTab, patchPane, splitPane, type WorkspaceState } from "./workspace";

function rig(ws: WorkspaceState, over: Partial<PersistenceInputs> = {}) {
  const store = new Map<string, string>([["pelko.session", "[]"]]);
  const log: string[] = [];
  let answer: (items: unknown) => void = () => {};
  const inputs = { tabs: ws.tabs, panes: ws.panes, activeTabId: ws.activeTabId, hosts: [], enabled: true, ready: true, ...over };
  const p = new SessionPersistence({
    inputs: () => inputs,
    onDirectory: (paneId, dir) => log.push(`dir ${paneId} ${dir}`),
    onStorageError: () => log.push("storage error"),
    sessionDirectories: () => {
      log.push("query");
      return new Promise((r) => (answer = r));
    },
    completeSessionSave: async (id) => {
      log.push(`answered ${id}`);
    },
    storage: {
      setItem: (k, v) => void store.set(k, v),
      removeItem: (k) => void store.delete(k),
    },
  });
  return { p, store, log, inputs, answer: (items: unknown) => answer(items) };
}

const openLocal = () => patchPane(openPaneTab(EMPTY_WORKSPACE, "local", null, "/start", null, "p1"), "p1", { sessionId: 7, status: "open" });

test("a save request before the layout is restored is answered without writing", async () => {
  const r = rig(openLocal(), { ready: false });
  await r.p.answerSaveRequest(41);
  expect(r.log).toEqual(["answered 41"]);
  expect(r.store.has(SNAPSHOT_KEY)).toBe(false);
});

test("a save request waits for a fresh query of the folders, writes, then answers", async () => {
  const r = rig(openLocal());
  const done = r.p.answerSaveRequest(5);
  await Promise.resolve();
  r.answer([{ id: 7, directory: "/srv/app" }, { id: 99, directory: "/elsewhere" }]);
  await done;
  expect(r.log).toEqual(["query", "dir p1 /srv/app", "answered 5"]);
  expect(JSON.parse(r.store.get(SNAPSHOT_KEY)!).panes[0].directory).toBe("/srv/app");
  expect(r.store.has("pelko.session")).toBe(false);
});

test("the shell's own report during a query wins over the query's answer", async () => {
  const r = rig(openLocal());
  const query = r.p.refresh();
  expect(r.p.refresh()).toBe(query);
  r.p.rememberDirectory("p1", "/reported", 7);
  r.answer([{ id: 7, directory: "/queried" }]);
  await query;
  expect(r.log).toEqual(["query", "dir p1 /reported"]);
  expect(r.p.getSessionPanes().p1.currentDirectory).toBe("/reported");
});

test.each([["a tab character", "/a\tb"], ["empty", ""]])("a queried folder that is %s is ignored", async (_w, directory) => {
  const r = rig(openLocal());
  const query = r.p.refresh();
  r.answer([{ id: 7, directory }]);
  await query;
  expect(r.log).toEqual(["query"]);
});

test("a layout that cannot be captured shows the error and keeps the stored text", () => {
  let w = openPaneTab(EMPTY_WORKSPACE, "local", null, null, null, "q0");
  for (let i = 1; i <= 33; i++) w = splitPane(w, `q${i - 1}`, "row", `q${i}`);
  const r = rig(w);
  r.store.set(SNAPSHOT_KEY, "old");
  r.p.save();
  expect(r.log).toEqual(["storage error"]);
  expect(r.store.get(SNAPSHOT_KEY)).toBe("old");
});

test("with restore off both keys are removed", () => {
  const r = rig(openLocal(), { enabled: false });
  r.store.set(SNAPSHOT_KEY, "old");
  r.p.save();
  expect([...r.store.keys()]).toEqual([]);
});

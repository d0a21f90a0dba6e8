import { expect, test, vi } from "vitest";
import { SessionPersistence, type PersistenceInputs } from "./sessionPersistence";
import { SNAPSHOT_KEY } from "./sessionSnapshot";
import { EMPTY_WORKSPACE, openPaneTab, patchPane, splitPane, type WorkspaceState } from "./workspace";

// The core's copy of the layout is `core.text`; a write settles when the
// test lets it (`hold`) or at once, and fails while `core.refuse` is set.
function rig(ws: WorkspaceState, over: Partial<PersistenceInputs> = {}) {
  const store = new Map<string, string>([["pelko.session", "[]"], [SNAPSHOT_KEY, "old"]]);
  const core = { text: undefined as string | null | undefined, refuse: false, hold: false, release: () => {} };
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
      write: async (text) => {
        log.push(text === null ? "remove" : "write");
        if (core.hold) await new Promise<void>((r) => (core.release = r));
        if (core.refuse) throw "Permission denied (os error 13)";
        core.text = text;
        log.push("stored");
      },
      forgetLegacy: () => {
        store.delete(SNAPSHOT_KEY);
        store.delete("pelko.session");
      },
    },
  });
  return { p, store, core, log, inputs, answer: (items: unknown) => answer(items) };
}

const openLocal = () => patchPane(openPaneTab(EMPTY_WORKSPACE, "local", null, "/start", null, "p1"), "p1", { sessionId: 7, status: "open" });

test("a save request before the layout is restored is answered without writing", async () => {
  const r = rig(openLocal(), { ready: false });
  await r.p.answerSaveRequest(41);
  expect(r.log).toEqual(["answered 41"]);
  expect(r.core.text).toBeUndefined();
  expect(r.store.size).toBe(2);
});

test("a save request waits for a fresh query of the folders, then for the core to store the layout, then answers", async () => {
  const r = rig(openLocal());
  r.core.hold = true;
  const done = r.p.answerSaveRequest(5);
  await Promise.resolve();
  r.answer([{ id: 7, directory: "/srv/app" }, { id: 99, directory: "/elsewhere" }]);
  await vi.waitFor(() => expect(r.log).toContain("write"));
  await new Promise((resolve) => setTimeout(resolve, 0));
  expect(r.log).toEqual(["query", "dir p1 /srv/app", "write"]);
  r.core.release();
  await done;
  expect(r.log).toEqual(["query", "dir p1 /srv/app", "write", "stored", "answered 5"]);
  expect(JSON.parse(r.core.text!).panes[0].directory).toBe("/srv/app");
  // The copy an older version left in the page's storage is gone once the core holds one.
  expect(r.store.size).toBe(0);
});

test("writes keep their order, an unchanged layout is not written again, and a refused one is tried again", async () => {
  const r = rig(openLocal());
  r.core.hold = true;
  const first = r.p.save();
  r.inputs.panes = { ...r.inputs.panes, p1: { ...r.inputs.panes.p1, currentDirectory: "/renamed" } };
  const second = r.p.save();
  await vi.waitFor(() => expect(r.log).toEqual(["write"]));
  r.core.release();
  await vi.waitFor(() => expect(r.log).toEqual(["write", "stored", "write"]));
  r.core.release();
  await Promise.all([first, second]);
  expect(JSON.parse(r.core.text!).panes[0].directory).toBe("/renamed");
  r.core.hold = false;
  await r.p.save();
  expect(r.log).toEqual(["write", "stored", "write", "stored"]);

  r.core.refuse = true;
  r.inputs.panes = { ...r.inputs.panes, p1: { ...r.inputs.panes.p1, currentDirectory: "/again" } };
  await r.p.save();
  expect(r.log.slice(4)).toEqual(["write", "storage error"]);
  expect(JSON.parse(r.core.text!).panes[0].directory).toBe("/renamed");
  r.core.refuse = false;
  await r.p.save();
  expect(r.log.slice(6)).toEqual(["write", "stored"]);
});

test("the shell's own report during a query wins over the query's answer", async () => {
  const r = rig(openLocal());
  const query = r.p.refresh();
  expect(r.p.refresh()).toBe(query);
  r.p.rememberDirectory("p1", "/reported", 7);
  r.answer([{ id: 7, directory: "/queried" }]);
  await query;
  expect(r.log).toEqual(["query", "dir p1 /reported", "write", "stored"]);
  expect(r.p.getSessionPanes().p1.currentDirectory).toBe("/reported");
});

test.each([["a tab character", "/a\tb"], ["empty", ""]])("a queried folder that is %s is ignored", async (_w, directory) => {
  const r = rig(openLocal());
  const query = r.p.refresh();
  r.answer([{ id: 7, directory }]);
  await query;
  expect(r.log).toEqual(["query"]);
});

test("a layout that cannot be captured shows the error and keeps the stored text", async () => {
  let w = openPaneTab(EMPTY_WORKSPACE, "local", null, null, null, "q0");
  for (let i = 1; i <= 33; i++) w = splitPane(w, `q${i - 1}`, "row", `q${i}`);
  const r = rig(w);
  r.core.text = "kept";
  await r.p.save();
  expect(r.log).toEqual(["storage error"]);
  expect(r.core.text).toBe("kept");
  expect(r.store.get(SNAPSHOT_KEY)).toBe("old");
});

test("with restore off the core's copy and both older keys are removed", async () => {
  const r = rig(openLocal(), { enabled: false });
  r.core.text = "kept";
  await r.p.save();
  expect(r.log).toEqual(["remove", "stored"]);
  expect(r.core.text).toBeNull();
  expect([...r.store.keys()]).toEqual([]);
});

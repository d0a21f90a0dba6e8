import { expect, test } from "vitest";
import type { LayoutNode } from "./layout";
import { tmuxNameFor } from "./paneFocus";
import {
  captureSession,
  legacySnapshot,
  parseSessionSnapshot,
  loadStoredSnapshot,
  readStoredSnapshot,
  restoreSession,
  storedSnapshot,
  MAX_SNAPSHOT_CHARS,
  SNAPSHOT_KEY,
} from "./sessionSnapshot";
import { EMPTY_WORKSPACE, openPaneTab, patchPane, splitPane } from "./workspace";

const leaf = (paneId: string): LayoutNode => ({ kind: "leaf", paneId });
const split = (a: LayoutNode, b: LayoutNode): LayoutNode => ({ kind: "split", dir: "row", a, b, ratio: 0.5 });
const web = { id: "h1", label: "web", host: "10.0.0.5", port: 22, username: "me", auth: "key" };
const db = { id: "h2", host: "db.local", port: 22, username: "me", auth: "agent" };

const snap = (over: Record<string, unknown> = {}) => ({
  version: 1,
  tabs: [{ root: split(leaf("a"), leaf("b")), activePane: "b" }, { root: leaf("c"), activePane: "c" }],
  panes: [
    { paneId: "a", kind: "local", directory: "/srv", localTmuxName: "pelko_local_a" },
    { paneId: "b", kind: "ssh", hostId: "h1" },
    { paneId: "c", kind: "ssh", hostId: "h2" },
  ],
  activeTabIndex: 1,
  ...over,
});

test.each([
  ["not JSON's object", "text"],
  ["another version", snap({ version: 2 })],
  ["no tabs but one pane", snap({ tabs: [], panes: [{ paneId: "a", kind: "local" }], activeTabIndex: -1 })],
  ["no tabs and index 0", snap({ tabs: [], panes: [], activeTabIndex: 0 })],
  ["a pane id of 257 characters", snap({ panes: [{ paneId: "x".repeat(257), kind: "local" }] })],
  ["a host id with a tab character", snap({ panes: [{ paneId: "a", kind: "local" }, { paneId: "b", kind: "ssh", hostId: "h\t1" }, { paneId: "c", kind: "ssh", hostId: "h2" }] })],
  ["a title with a line break", snap({ tabs: [{ root: split(leaf("a"), leaf("b")), activePane: "b", title: "a\nb" }, { root: leaf("c"), activePane: "c" }] })],
  ["a directory of 4097 characters", snap({ panes: [{ paneId: "a", kind: "local", directory: "/".repeat(4097) }, { paneId: "b", kind: "ssh", hostId: "h1" }, { paneId: "c", kind: "ssh", hostId: "h2" }] })],
  ["an unknown split direction", snap({ tabs: [{ root: { ...split(leaf("a"), leaf("b")), dir: "diagonal" }, activePane: "b" }, { root: leaf("c"), activePane: "c" }] })],
  ["ratio 0", snap({ tabs: [{ root: { ...split(leaf("a"), leaf("b")), ratio: 0 }, activePane: "b" }, { root: leaf("c"), activePane: "c" }] })],
  ["an active index past the tabs", snap({ activeTabIndex: 2 })],
  ["a file tab without host id", snap({ fileTabs: [{ title: "x" }] })],
  ["101 file tabs", snap({ fileTabs: Array.from({ length: 101 }, () => ({ hostId: "h1" })) })],
])("%s is not a snapshot", (_what, value) => {
  expect(parseSessionSnapshot(value)).toBeNull();
});

test("an empty snapshot restores nothing; a valid one keeps its pane ids", () => {
  expect(parseSessionSnapshot({ version: 1, tabs: [], panes: [], activeTabIndex: -1, fileTabs: [] })).toEqual({
    version: 1,
    tabs: [],
    panes: [],
    activeTabIndex: -1,
  });
  expect(restoreSession({ version: 1, tabs: [], panes: [], activeTabIndex: -1 }, [web])).toEqual({
    panes: [],
    tabs: [],
    activeTabId: null,
    fileTabs: [],
  });
  expect(parseSessionSnapshot(snap())?.panes.map((p) => p.paneId)).toEqual(["a", "b", "c"]);
});

test("a deleted host drops its panes, and a tab of only that host goes with the active index moving to 0", () => {
  const out = restoreSession(snap({ fileTabs: [{ hostId: "h2" }, { hostId: "h1", title: "Files" }] }), [web]);
  expect(out).not.toBeNull();
  expect(out!.tabs).toHaveLength(1);
  expect(out!.activeTabId).toBe(out!.tabs[0].id);
  expect(out!.panes.map((p) => [p.kind, p.title, p.startDirectory, p.localTmuxName, p.status])).toEqual([
    ["local", "Local", "/srv", "pelko_local_a", "connecting"],
    ["ssh", "web", null, undefined, "connecting"],
  ]);
  expect(out!.panes.map((p) => p.paneId)).not.toContain("a");
  expect(out!.fileTabs).toEqual([{ host: web, title: "Files" }]);
});

test("capture keeps local and saved SSH panes, with the folder the shell reported", () => {
  let w = openPaneTab(EMPTY_WORKSPACE, "local", null, "/start", null, "p1");
  w = splitPane(w, "p1", "row", "p2");
  w = patchPane(w, "p1", { currentDirectory: "/now" });
  w = patchPane(w, "p2", { currentDirectory: "/bad\u0007" });
  w = splitPane(w, "p2", "col", "p3");
  w = patchPane(w, "p3", { kind: "telnet", host: web });
  w = openPaneTab(w, "ssh", { ...web, id: "quick" }, null, null, "p4");
  w = openPaneTab(w, "ssh", web, null, null, "p5");
  const got = captureSession(w.tabs, w.panes, w.activeTabId, [web]);
  expect(got).toEqual({
    version: 1,
    tabs: [
      { root: split(leaf("p1"), leaf("p2")), activePane: "p1" },
      { root: leaf("p5"), activePane: "p5" },
    ],
    panes: [
      { paneId: "p1", kind: "local", directory: "/now", localTmuxName: tmuxNameFor("p1") },
      { paneId: "p2", kind: "local", directory: "/start", localTmuxName: tmuxNameFor("p2") },
      { paneId: "p5", kind: "ssh", hostId: "h1" },
    ],
    activeTabIndex: 1,
  });
  // The quick-connect tab was active once: the index falls back to 0.
  expect(captureSession(w.tabs, w.panes, w.tabs[1].id, [web])?.activeTabIndex).toBe(0);
});

test("capture gives nothing past the depth limit or the shared node budget", () => {
  let w = openPaneTab(EMPTY_WORKSPACE, "local", null, null, null, "q0");
  for (let i = 1; i <= 33; i++) w = splitPane(w, `q${i - 1}`, "row", `q${i}`);
  expect(captureSession(w.tabs, w.panes, w.activeTabId, [])).toBeNull();
  let many = EMPTY_WORKSPACE;
  for (let t = 0; t < 100; t++) {
    many = openPaneTab(many, "ssh", { ...web, id: "gone" }, null, null, `t${t}`);
    for (let i = 1; i < 6; i++) many = splitPane(many, `t${t}`, "row", `t${t}-${i}`);
  }
  // 100 tabs of 11 nodes: more than 1024 nodes even though none survives.
  expect(captureSession(many.tabs, many.panes, many.activeTabId, [])).toBeNull();
});

test("the older list of host ids becomes one SSH tab per known host", () => {
  const s = legacySnapshot(["h1", "nobody", "h2"], [web, db]);
  expect(s?.tabs).toHaveLength(2);
  expect(s?.activeTabIndex).toBe(0);
  expect(storedSnapshot(["h1"], [web])).toEqual(legacySnapshot(["h1"], [web]));
  const out = restoreSession(s, [web, db]);
  expect(out?.panes.map((p) => p.title)).toEqual(["web", "db.local"]);
});

test.each([
  [null, undefined],
  ["{", undefined],
  ["x".repeat(MAX_SNAPSHOT_CHARS + 1), undefined],
  [JSON.stringify("x".repeat(MAX_SNAPSHOT_CHARS - 2)), "x".repeat(MAX_SNAPSHOT_CHARS - 2)],
])("the stored text %#", (text, parsed) => {
  expect(readStoredSnapshot((key) => (key === SNAPSHOT_KEY ? text : null))).toEqual(parsed);
});

test("the older key is read when the new one is absent", () => {
  expect(readStoredSnapshot((key) => (key === "pelko.session" ? '["h1"]' : null))).toEqual(["h1"]);
});

test.each([
  ["the core's text", async () => '{"from":"core"}', { from: "core" }],
  ["the page's older copy while the core holds none", async () => null, { from: "page" }],
  ["none when the core cannot read its copy", () => Promise.reject("session snapshot too large"), undefined],
  ["none when the core's text is too long", async () => `"${"x".repeat(MAX_SNAPSHOT_CHARS)}"`, undefined],
])("the stored layout is %s", async (_what, load, parsed) => {
  const page = (key: string) => (key === SNAPSHOT_KEY ? '{"from":"page"}' : null);
  expect(await loadStoredSnapshot(load, page)).toEqual(parsed);
});

import { expect, test } from "vitest";
import type { LayoutNode } from "./layout";
import { EMPTY_WORKSPACE, openPaneTab, splitPane } from "./workspace";
import type { HostRecord } from "../bridge/backend";
import { captureWorkspace, hostChoiceLabel, replaceWorkspace, validateWorkspaces, workspacePaneLabel, workspaceSummary, workspaceToTabs, MISSING_HOST } from "./workspaces";

const leaf = (paneId: string): LayoutNode => ({ kind: "leaf", paneId });
const split = (a: LayoutNode, b: LayoutNode, ratio = 0.5, dir: unknown = "row") => ({ kind: "split", dir, a, b, ratio }) as LayoutNode;

const ws = (over: Record<string, unknown> = {}) => ({
  id: "w1",
  name: "Dev",
  panes: [
    { paneId: "a", kind: "local" },
    { paneId: "b", kind: "ssh", hostId: "h1" },
  ],
  tabs: [{ root: split(leaf("a"), leaf("b")), activePane: "a" }],
  activeTabIndex: 0,
  ...over,
});

// A chain of splits whose deepest leaves sit `depth` levels below the root.
function deep(depth: number): { root: LayoutNode; panes: { paneId: string; kind: string }[] } {
  const panes = [{ paneId: "p0", kind: "local" }];
  let root: LayoutNode = leaf("p0");
  for (let i = 1; i <= depth; i++) {
    panes.push({ paneId: `p${i}`, kind: "local" });
    root = split(leaf(`p${i}`), root);
  }
  return { root, panes };
}

test.each([
  ["not a list", {}, "Invalid workspace file."],
  ["101 workspaces", Array.from({ length: 101 }, (_, i) => ws({ id: `w${i}`, name: `n${i}` })), "Invalid workspace file."],
  ["a blank name", [ws({ name: "  " })], "Invalid workspace file."],
  ["a name of 81 characters", [ws({ name: "x".repeat(81) })], "Invalid workspace file."],
  ["no panes", [ws({ panes: [] })], "Invalid workspace file."],
  ["an active index past the tabs", [ws({ activeTabIndex: 1 })], "Invalid workspace file."],
  ["a fractional active index", [ws({ activeTabIndex: 0.5 })], "Invalid workspace file."],
  ["names differing in case and spaces", [ws(), ws({ id: "w2", name: " dev " })], "Workspace names must be unique."],
  ["the same id twice", [ws(), ws({ name: "Other" })], "Workspace names must be unique."],
  ["an SSH pane without host", [ws({ panes: [{ paneId: "a", kind: "local" }, { paneId: "b", kind: "ssh" }] })], "Invalid workspace pane."],
  ["an unknown pane kind", [ws({ panes: [{ paneId: "a", kind: "local" }, { paneId: "b", kind: "telnet" }] })], "Invalid workspace pane."],
  ["a directory with a control character", [ws({ panes: [{ paneId: "a", kind: "local", directory: "/tmp/\u0085" }, { paneId: "b", kind: "ssh", hostId: "h" }] })], "Invalid workspace pane."],
  ["a pane id twice", [ws({ panes: [{ paneId: "a", kind: "local" }, { paneId: "a", kind: "local" }] })], "Invalid workspace pane."],
  ["a tab without active pane", [ws({ tabs: [{ root: split(leaf("a"), leaf("b")) }] })], "Invalid workspace tab."],
  ["an active pane outside its layout", [ws({ tabs: [{ root: split(leaf("a"), leaf("b")), activePane: "c" }] })], "Invalid active workspace pane."],
  ["a layout naming one pane twice", [ws({ tabs: [{ root: split(leaf("a"), leaf("a")), activePane: "a" }] })], "Invalid or duplicate workspace pane."],
  ["a leaf of an unknown pane", [ws({ tabs: [{ root: split(leaf("a"), leaf("z")), activePane: "a" }] })], "Invalid or duplicate workspace pane."],
  ["ratio 0", [ws({ tabs: [{ root: split(leaf("a"), leaf("b"), 0), activePane: "a" }] })], "Invalid workspace split layout."],
  ["ratio 1", [ws({ tabs: [{ root: split(leaf("a"), leaf("b"), 1), activePane: "a" }] })], "Invalid workspace split layout."],
  ["direction horizontal", [ws({ tabs: [{ root: split(leaf("a"), leaf("b"), 0.5, "horizontal"), activePane: "a" }] })], "Invalid workspace split layout."],
  ["a pane no layout uses", [ws({ tabs: [{ root: leaf("a"), activePane: "a" }] })], "Workspace contains unused panes."],
  ["a leaf 33 levels below the root", [ws({ ...deep(33), tabs: [{ root: deep(33).root, activePane: "p0" }] })], "Invalid workspace split layout."],
])("%s is refused", (_what, list, error) => {
  expect(validateWorkspaces(list)).toEqual({ ok: false, error });
});

test("a valid list comes back cleaned: trimmed names, only known keys, empty texts dropped", () => {
  const d = deep(32);
  const list = [
    ws({ name: " Dev  ", extra: 1, tabs: [{ root: split(leaf("a"), leaf("b")), activePane: "a", title: "", x: 2 }] }),
    {
      id: "w2",
      name: "Deep",
      panes: d.panes.map((p, i) => (i === 0 ? { ...p, directory: "", localTmuxName: "bad name" } : { ...p, localTmuxName: `pelko_local_p${i}` })),
      tabs: [{ root: d.root, activePane: "p0", title: "t" }],
      activeTabIndex: 0,
    },
  ];
  const out = validateWorkspaces(list);
  expect(out.ok).toBe(true);
  if (!out.ok) return;
  expect(out.value[0]).toEqual({ ...ws(), tabs: [{ root: split(leaf("a"), leaf("b")), activePane: "a" }] });
  expect(out.value[1].panes[0]).toEqual({ paneId: "p0", kind: "local" });
  expect(out.value[1].panes[1]).toEqual({ paneId: "p1", kind: "local", localTmuxName: "pelko_local_p1" });
  expect(out.value[1].tabs[0].title).toBe("t");
});

const saved = { id: "h1", label: "web", host: "10.0.0.5", port: 22, username: "me", auth: "key" };

test.each([
  ["only a file tab", () => ({ ...EMPTY_WORKSPACE, tabs: [{ id: "f", root: leaf("f"), activePane: "f", fileHost: saved }] }), "Open a terminal before saving a workspace."],
  ["a quick-connect host", () => openPaneTab(EMPTY_WORKSPACE, "ssh", { ...saved, id: "quick" }, null, null), "Save quick-connect hosts to your host list before saving this workspace."],
  ["a container shell", () => openPaneTab(EMPTY_WORKSPACE, "local", null, null, { kind: "shell", argv: ["sh"] }), "Container shell and log panes cannot be saved in a workspace."],
  ["a serial pane", () => openPaneTab(EMPTY_WORKSPACE, "serial", null, null, null), "Telnet and serial panes can't be saved in a workspace."],
])("capture refuses %s", (_what, make, error) => {
  const w = make();
  expect(captureWorkspace("Dev", w.tabs, w.panes, w.activeTabId, [saved])).toEqual({ ok: false, error });
});

test("capture keeps the split and the start folders; opening makes new ids each time", () => {
  let w = openPaneTab(EMPTY_WORKSPACE, "local", null, "/srv", null, "p1");
  w = splitPane(w, "p1", "col", "p2");
  w = openPaneTab(w, "ssh", saved, null, null, "p3");
  w = { ...w, tabs: [...w.tabs, { id: "f", root: leaf("f"), activePane: "f", fileHost: saved }], activeTabId: "f" };
  const got = captureWorkspace(" Dev ", w.tabs, w.panes, w.activeTabId, [saved]);
  expect(got.ok).toBe(true);
  if (!got.ok) return;
  expect(got.value).toMatchObject({
    name: "Dev",
    activeTabIndex: 0,
    panes: [
      { paneId: "p1", kind: "local", directory: "/srv" },
      { paneId: "p2", kind: "local", directory: "/srv" },
      { paneId: "p3", kind: "ssh", hostId: "h1" },
    ],
    tabs: [{ root: { kind: "split", dir: "col", a: leaf("p1"), b: leaf("p2"), ratio: 0.5 }, activePane: "p2" }, { root: leaf("p3") }],
  });
  const one = workspaceToTabs(got.value, [saved]);
  const two = workspaceToTabs(got.value, [saved]);
  if (!one.ok || !two.ok) throw new Error("conversion failed");
  expect(one.value.panes.map((p) => [p.kind, p.title, p.startDirectory, p.status])).toEqual([
    ["local", "Local", "/srv", "connecting"],
    ["local", "Local", "/srv", "connecting"],
    ["ssh", "web", null, "connecting"],
  ]);
  expect(one.value.activeTabId).toBe(one.value.tabs[0].id);
  const ids = new Set([...one.value.panes, ...two.value.panes].map((p) => p.paneId));
  expect(ids.size).toBe(6);
  expect(workspaceToTabs(got.value, [])).toEqual({ ok: false, error: MISSING_HOST });
});

const host = (over: Partial<HostRecord>): HostRecord => ({ host: "192.0.2.1", port: 22, username: "", auth: "agent", ...over });

test.each([
  ["a label and a user", host({ label: "Web", username: "ana" }), "Web (ana@192.0.2.1:22)"],
  ["no label", host({ username: "ana", port: 2222 }), "ana@192.0.2.1:2222"],
  ["no user", host({ label: "Web" }), "Web (192.0.2.1:22)"],
  ["an IPv6 host", host({ host: "2001:db8::1" }), "[2001:db8::1]:22"],
  ["an IPv6 host already bracketed", host({ host: "[2001:db8::1]" }), "[2001:db8::1]:22"],
])("a host choice with %s reads %j", (_what, h, text) => {
  expect(hostChoiceLabel(h)).toBe(text);
});

test("a row's summary counts tabs and panes and names a missing host", () => {
  const one = validateWorkspaces([ws({ panes: [{ paneId: "a", kind: "local" }], tabs: [{ root: leaf("a"), activePane: "a" }] })]);
  const two = validateWorkspaces([ws()]);
  if (!one.ok || !two.ok) throw new Error("fixture");
  expect(workspaceSummary(one.value[0], [])).toBe("1 tab, 1 pane");
  expect(workspaceSummary(two.value[0], [host({ id: "h1" })])).toBe("1 tab, 2 panes");
  expect(workspaceSummary(two.value[0], [])).toBe("1 tab, 2 panes - missing host");
  expect(two.value[0].panes.map((p) => workspacePaneLabel(p, []))).toEqual(["Local shell", "Missing host"]);
  expect(workspacePaneLabel(two.value[0].panes[1], [host({ id: "h1", label: "Web" })])).toBe("Web");
});

test("replacing an item keeps its place and checks the whole list", () => {
  const list = validateWorkspaces([ws(), ws({ id: "w2", name: "Ops" })]);
  if (!list.ok) throw new Error("fixture");
  const renamed = replaceWorkspace(list.value, { ...list.value[0], name: "Build" });
  expect(renamed.ok && renamed.value.map((w) => w.name)).toEqual(["Build", "Ops"]);
  expect(replaceWorkspace(list.value, { ...list.value[0], name: " ops" })).toEqual({ ok: false, error: "Workspace names must be unique." });
});

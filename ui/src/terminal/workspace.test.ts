import { expect, test } from "vitest";
import { layoutLeaves } from "./layout";
import {
  EMPTY_WORKSPACE,
  activePane,
  closeTabNow,
  focusPaneOnly,
  openPaneTab,
  paneTitleFor,
  removePane,
  renameTab,
  restartPane,
  setPaneTitle,
  splitPane,
  toggleFocusMode,
  type WorkspaceState,
} from "./workspace";

const host = { id: "h1", label: "web", host: "10.0.0.5", port: 22, username: "me", auth: "key" };

function threeTabs(): WorkspaceState {
  let ws = openPaneTab(EMPTY_WORKSPACE, "local", null, null, null, "p1");
  ws = openPaneTab(ws, "ssh", host, null, null, "p2");
  return openPaneTab(ws, "local", null, "/srv", null, "p3");
}

test.each([
  ["local", null, null, "Local"],
  ["ssh", host, null, "web"],
  ["ssh", { ...host, label: "" }, null, "10.0.0.5"],
  ["serial", { host: "", port: 0, username: "", auth: "", serialPort: "/dev/ttyUSB0" }, null, "/dev/ttyUSB0"],
  ["telnet", null, null, "telnet"],
  ["local", null, { kind: "shell", title: "dev box", argv: ["sh"] }, "dev box"],
] as const)("title of a new %s pane", (kind, h, command, title) => {
  expect(paneTitleFor(kind, h as never, command as never)).toBe(title);
});

test("a new tab holds one connecting pane and becomes active", () => {
  const ws = threeTabs();
  expect(ws.tabs).toHaveLength(3);
  expect(ws.activeTabId).toBe(ws.tabs[2].id);
  expect(activePane(ws)).toMatchObject({ paneId: "p3", status: "connecting", sessionId: null, startDirectory: "/srv" });
  expect(ws.gens.p3).toBe(0);
});

test("split copies kind, host and command and starts in the source's folder", () => {
  let ws = openPaneTab(EMPTY_WORKSPACE, "ssh", host, "/home", null, "p1");
  ws = { ...ws, panes: { ...ws.panes, p1: { ...ws.panes.p1, currentDirectory: "/var/log", status: "open", sessionId: 4 } } };
  ws = splitPane(ws, "p1", "row", "p2");
  expect(layoutLeaves(ws.tabs[0].root)).toEqual(["p1", "p2"]);
  expect(ws.tabs[0].activePane).toBe("p2");
  expect(ws.panes.p2).toMatchObject({ kind: "ssh", host, title: "web", startDirectory: "/var/log", status: "connecting", sessionId: null });
});

test("splitting a deferred pane makes a deferred copy in the same state", () => {
  let ws = openPaneTab(EMPTY_WORKSPACE, "ssh", host, null, null, "p1");
  ws = { ...ws, panes: { ...ws.panes, p1: { ...ws.panes.p1, deferred: true, status: "error", error: "locked" } } };
  ws = splitPane(ws, "p1", "col", "p2");
  expect(ws.panes.p2).toMatchObject({ deferred: true, status: "error", error: "locked" });
});

test("removing the only pane of the active middle tab activates the one before it", () => {
  let ws = threeTabs();
  ws = { ...ws, activeTabId: ws.tabs[1].id };
  const first = ws.tabs[0].id;
  ws = removePane(ws, "p2");
  expect(ws.tabs).toHaveLength(2);
  expect(ws.activeTabId).toBe(first);
  expect(ws.panes.p2).toBeUndefined();
});

test("removing the first tab's only pane activates the new first tab; the last leaves none", () => {
  let ws = threeTabs();
  ws = { ...ws, activeTabId: ws.tabs[0].id };
  const second = ws.tabs[1].id;
  ws = removePane(ws, "p1");
  expect(ws.activeTabId).toBe(second);
  ws = closeTabNow(closeTabNow(ws, ws.tabs[0].id), ws.tabs[1].id);
  expect(ws).toMatchObject({ tabs: [], activeTabId: null, panes: {} });
});

test("closing a pane in focus mode that leaves one pane turns focus mode off", () => {
  let ws = openPaneTab(EMPTY_WORKSPACE, "local", null, null, null, "p1");
  ws = splitPane(ws, "p1", "row", "p2");
  ws = splitPane(ws, "p2", "col", "p3");
  ws = focusPaneOnly(ws, "p1");
  expect(ws.tabs[0]).toMatchObject({ activePane: "p1", focusMode: true });
  ws = removePane(ws, "p3");
  expect(ws.tabs[0].focusMode).toBe(true);
  ws = removePane(ws, "p1");
  expect(ws.tabs[0].activePane).toBe("p2");
  expect(ws.tabs[0].focusMode).toBeUndefined();
  expect(toggleFocusMode(ws).tabs[0].focusMode).toBe(true);
});

test("renaming to blanks restores the automatic title; pane titles change only for local panes", () => {
  let ws = threeTabs();
  const id = ws.tabs[0].id;
  ws = renameTab(ws, id, "  logs ");
  expect(ws.tabs[0].title).toBe("logs");
  expect("title" in renameTab(ws, id, "   ").tabs[0]).toBe(false);
  expect(setPaneTitle(ws, "p1", "vim").panes.p1.title).toBe("vim");
  expect(setPaneTitle(ws, "p1", "  ").panes.p1.title).toBe("Local");
  expect(setPaneTitle(ws, "p2", "vim").panes.p2.title).toBe("web");
});

test("a restart raises the generation and keeps or forgets the folders", () => {
  let ws = openPaneTab(EMPTY_WORKSPACE, "local", null, "/a", null, "p1");
  ws = { ...ws, panes: { ...ws.panes, p1: { ...ws.panes.p1, currentDirectory: "/b", status: "closed", sessionId: 3, error: "x" } } };
  const again = restartPane(ws, "p1", null, false);
  expect(again.gens.p1).toBe(1);
  expect(again.panes.p1).toMatchObject({ status: "connecting", sessionId: null, error: null, startDirectory: "/b", currentDirectory: "/b" });
  expect(restartPane(ws, "p1", null, true).panes.p1).toMatchObject({ startDirectory: null, currentDirectory: null });
});

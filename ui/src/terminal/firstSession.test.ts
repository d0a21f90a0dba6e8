import { afterEach, expect, test } from "vitest";
import { SETTINGS_DEFAULTS, type Settings } from "../settings/defaults";
import {
  claimFirstLocalSession,
  estimatedGrid,
  firstLocalFolder,
  firstLocalPaneFills,
  firstLocalSessionOffered,
  firstScreenShown,
  handOverFirstScreen,
  offerFirstLocalSession,
  settleFirstLocalSession,
  showFirstScreen,
  withdrawFirstScreen,
} from "./firstSession";
import type { LayoutNode } from "./layout";
import { restoreSession } from "./sessionSnapshot";
import type { PaneHost, TerminalPane } from "./workspace";

const leaf = (paneId: string): LayoutNode => ({ kind: "leaf", paneId });
const split = (a: LayoutNode, b: LayoutNode): LayoutNode => ({ kind: "split", dir: "row", a, b, ratio: 0.5 });
const web: PaneHost = { id: "h1", label: "web", host: "10.0.0.5", port: 22, username: "me", auth: "key" } as PaneHost;

const snap = (tabs: unknown[], panes: unknown[], activeTabIndex: number, extra: Record<string, unknown> = {}) => ({
  version: 1,
  tabs,
  panes,
  activeTabIndex,
  ...extra,
});
const settings = (over: Partial<Settings> = {}): Settings => ({ ...SETTINGS_DEFAULTS, ...over });
const open = { enabled: false, unlocked: false };

test.each([
  ["nothing stored: the new tab's home folder", undefined, settings(), open, { cwd: null }],
  ["a stored layout with no tabs", snap([], [], -1), settings(), open, { cwd: null }],
  [
    "the active tab's active local pane",
    snap([{ root: leaf("a"), activePane: "a" }, { root: split(leaf("b"), leaf("c")), activePane: "c" }], [
      { paneId: "a", kind: "local", directory: "/srv" },
      { paneId: "b", kind: "local", directory: "/tmp" },
      { paneId: "c", kind: "local", directory: "/var" },
    ], 1),
    settings(),
    open,
    { cwd: "/var" },
  ],
  [
    "the active tab's other local pane when its active one is SSH",
    snap([{ root: split(leaf("a"), leaf("b")), activePane: "b" }], [
      { paneId: "a", kind: "local" },
      { paneId: "b", kind: "ssh", hostId: "h1" },
    ], 0),
    settings(),
    open,
    { cwd: null },
  ],
  [
    "another tab's local pane when the active tab is SSH only",
    snap([{ root: leaf("a"), activePane: "a" }, { root: leaf("b"), activePane: "b" }], [
      { paneId: "a", kind: "local", directory: "/srv" },
      { paneId: "b", kind: "ssh", hostId: "h1" },
    ], 1),
    settings(),
    open,
    { cwd: "/srv" },
  ],
  ["SSH tabs only: no local pane opens", snap([{ root: leaf("b"), activePane: "b" }], [{ paneId: "b", kind: "ssh", hostId: "h1" }], 0), settings(), open, null],
  ["file tabs only: no local pane opens", snap([], [], -1, { fileTabs: [{ hostId: "h1" }] }), settings(), open, null],
  ["the older stored list of SSH hosts", ["h1"], settings(), open, null],
  [
    "restore off: the new tab, whatever is stored",
    snap([{ root: leaf("a"), activePane: "a" }], [{ paneId: "a", kind: "local", directory: "/srv" }], 0),
    settings({ restoreSessions: false }),
    open,
    { cwd: null },
  ],
  ["a locked vault: nothing before the unlock", undefined, settings(), { enabled: true, unlocked: false }, null],
  ["an open vault", undefined, settings(), { enabled: true, unlocked: true }, { cwd: null }],
  ["persistent sessions: named after their pane", undefined, settings({ localPersistent: true }), open, null],
])("%s", (_name, stored, s, vault, expected) => {
  expect(firstLocalFolder(stored, s, vault, false)).toEqual(expected);
  // Whenever a folder is given, the restored layout holds a plain local pane that asks for it.
  const restored = s.restoreSessions !== false ? restoreSession(stored, [web]) : null;
  if (expected && restored && restored.tabs.length > 0) {
    expect(restored.panes.some((p) => p.kind === "local" && (p.startDirectory || null) === expected.cwd)).toBe(true);
  }
});

test.each([
  ["nothing stored: the new tab", undefined, settings(), true],
  ["a stored layout with no tabs", snap([], [], -1), settings(), true],
  ["a restored active tab of one local pane", snap([{ root: leaf("a"), activePane: "a" }, { root: leaf("b"), activePane: "b" }], [
    { paneId: "a", kind: "ssh", hostId: "h1" },
    { paneId: "b", kind: "local", directory: "/srv" },
  ], 1), settings(), true],
  ["a restored active tab split in two", snap([{ root: split(leaf("a"), leaf("b")), activePane: "a" }], [
    { paneId: "a", kind: "local" },
    { paneId: "b", kind: "local" },
  ], 0), settings(), false],
  ["a restored active SSH tab (the local pane is in another tab)", snap([{ root: leaf("a"), activePane: "a" }, { root: leaf("b"), activePane: "b" }], [
    { paneId: "a", kind: "local" },
    { paneId: "b", kind: "ssh", hostId: "h1" },
  ], 1), settings(), false],
  ["restore off: the new tab, whatever is stored", snap([{ root: split(leaf("a"), leaf("b")), activePane: "a" }], [
    { paneId: "a", kind: "local" },
    { paneId: "b", kind: "local" },
  ], 0), settings({ restoreSessions: false }), true],
])("the first local pane fills the first screen with %s: %s", (_name, stored, s, fills) => {
  expect(firstLocalPaneFills(stored, s)).toBe(fills);
});

test("persistent sessions on Windows are plain sessions", () => {
  expect(firstLocalFolder(undefined, settings({ localPersistent: true }), open, true)).toEqual({ cwd: null });
});

test.each([
  ["a 1200 by 800 area at 13 px", [1200, 800, 13, 1.25, 7.8], { cols: 153, rows: 40 }],
  ["no measured width", [1200, 800, 10, 1, 0], { cols: 200, rows: 66 }],
  ["a tiny area is clamped", [10, 10, 13, 1, 8], { cols: 20, rows: 5 }],
])("grid for %s", (_name, [w, h, size, line, ch], expected) => {
  expect(estimatedGrid(w, h, size, line, ch)).toEqual(expected);
});

const pane = (over: Partial<TerminalPane>): TerminalPane => ({
  paneId: "p",
  sessionId: null,
  title: "Local",
  kind: "local",
  startDirectory: null,
  status: "connecting",
  ...over,
});

afterEach(() => settleFirstLocalSession([], () => {}));

test("the offered session goes to the first pane asking for its folder, once", async () => {
  offerFirstLocalSession("/srv", Promise.resolve(7));
  expect(claimFirstLocalSession(null)).toBeNull();
  const taken = claimFirstLocalSession("/srv");
  expect(await taken).toBe(7);
  expect(claimFirstLocalSession("/srv")).toBeNull();
});

test("a session that could not be made is claimed as none", async () => {
  offerFirstLocalSession(null, Promise.reject("no shell"));
  expect(await claimFirstLocalSession(null)).toBeNull();
});

test.each([
  ["a plain local pane in its folder keeps it", [pane({ startDirectory: "/srv" })], false],
  ["a pane in another folder", [pane({ startDirectory: "/tmp" })], true],
  ["a pane with a command", [pane({ startDirectory: "/srv", command: { argv: ["top"] } as TerminalPane["command"] })], true],
  ["an SSH pane", [pane({ kind: "ssh", startDirectory: "/srv" })], true],
  ["no pane at all", [], true],
])("settled with %s", async (_name, panes, discarded) => {
  offerFirstLocalSession("/srv", Promise.resolve(9));
  const gone: number[] = [];
  settleFirstLocalSession(panes, (id) => gone.push(id));
  await Promise.resolve();
  await Promise.resolve();
  expect(gone).toEqual(discarded ? [9] : []);
  expect(firstLocalSessionOffered()).toBe(!discarded);
});

const firstScreen = (id: number | null, drawn: boolean) => {
  const state = { removed: 0 };
  showFirstScreen({ sessionId: () => id, drawn: () => drawn, remove: () => void state.removed++ });
  return state;
};

test.each([
  ["no pane will show the session", [], 1],
  ["a pane will", [pane({ startDirectory: "/srv" })], 0],
])("the first screen when the offer is settled and %s", (_name, panes, removed) => {
  offerFirstLocalSession("/srv", Promise.resolve(9));
  const state = firstScreen(9, true);
  settleFirstLocalSession(panes, () => {});
  expect(state.removed).toBe(removed);
  expect(firstScreenShown()).toBe(removed === 0);
  withdrawFirstScreen();
  expect(state.removed).toBe(1);
});

test("a first screen that drew nothing goes as its pane takes the session; another session's pane leaves it", () => {
  const state = firstScreen(9, false);
  const widget = { onWriteParsed: () => ({ dispose() {} }) };
  handOverFirstScreen(8, widget).dispose();
  expect(state.removed).toBe(0);
  handOverFirstScreen(9, widget);
  expect(state.removed).toBe(1);
  expect(firstScreenShown()).toBe(false);
});

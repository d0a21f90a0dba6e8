import { expect, test } from "vitest";
import { windowTitle, type PaneRecord, type TabRecord } from "./tabs";

const pane: PaneRecord = { paneId: "p", sessionId: null, title: "bash", kind: "local", status: "open" };
const tab: TabRecord = { id: "t", root: { kind: "leaf", paneId: "p" }, activePane: "p" };

test.each([
  [[], null, {}, "pelko"],
  [[tab], "t", { p: pane }, "pelko — bash"],
  [[{ ...tab, title: "logs" }], "t", { p: pane }, "pelko — logs"],
  [[tab], "t", { p: { ...pane, title: "" } }, "pelko"],
  [[tab], "other", { p: pane }, "pelko"],
] as const)("window title %#", (tabs, active, panes, title) => {
  expect(windowTitle([...tabs], active, panes as Record<string, PaneRecord>)).toBe(title);
});

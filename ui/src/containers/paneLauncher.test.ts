import { describe, expect, it } from "vitest";
import type { HostRecord } from "../bridge/backend";
import { REMOTE_PANE_LOCKED, commandPaneTarget } from "./paneLauncher";

const local = { id: "p", name: "P", root: "/r", trust: "trusted", location: { kind: "local" } };
const remote = { ...local, location: { kind: "ssh", hostId: "h1" } };
const host = { id: "h1", host: "example.test" } as unknown as HostRecord;

describe("commandPaneTarget", () => {
  it("opens local panes in the command's folder", () => {
    expect(commandPaneTarget({ kind: "logs", argv: ["docker"], cwd: "/r", project: local }, null, true)).toEqual({ kind: "local", host: null, startDirectory: "/r" });
  });

  it("opens an SSH pane on its resolved host", () => {
    expect(commandPaneTarget({ kind: "shell", argv: ["docker"], project: remote }, host, false)).toEqual({ kind: "ssh", host, startDirectory: null });
  });

  it.each([
    [null, false],
    [host, true],
  ])("refuses an SSH pane without a host or with the vault locked (%#)", (h, locked) => {
    expect(() => commandPaneTarget({ kind: "shell", argv: ["docker"], project: remote }, h, locked)).toThrow(REMOTE_PANE_LOCKED);
  });
});

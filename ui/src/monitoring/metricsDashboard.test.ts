import { describe, expect, it } from "vitest";
import type { HostRecord } from "../bridge/backend";
import { groupsOf, monitorTargets, rowStatus, shownTargets, toggledSelection } from "./metricsDashboard";
import type { HostMetrics } from "./metrics";

const host = (id: string, extra: Partial<HostRecord> = {}): HostRecord => ({ id, host: `${id}.example`, port: 22, username: "u", auth: "agent", ...extra }) as HostRecord;

describe("dashboard rows", () => {
  const targets = monitorTargets([
    host("a", { label: "Alpha", group: " prod " }),
    host("b", { protocol: "rdp" }),
    host("c"),
    host("d", { group: "dev" }),
  ]);
  it("lists the local machine, then SSH hosts in saved order", () => {
    expect(targets.map((t) => [t.id, t.label, t.group])).toEqual([
      ["local", "This machine (local)", ""],
      ["ssh:a", "Alpha", "prod"],
      ["ssh:c", "c.example", "Hosts"],
      ["ssh:d", "d.example", "dev"],
    ]);
    expect(groupsOf(targets)).toEqual(["Hosts", "dev", "prod"]);
  });
  it("shows a group with the local machine; toggling makes a custom list", () => {
    const group = shownTargets(targets, "group:dev", []);
    expect(group.map((t) => t.id)).toEqual(["local", "ssh:d"]);
    const custom = toggledSelection(group, "ssh:a");
    expect(shownTargets(targets, "", custom).map((t) => t.id)).toEqual(["local", "ssh:a", "ssh:d"]);
    expect(toggledSelection(group, "local")).toEqual(["ssh:d"]);
    expect(shownTargets(targets, "all", []).length).toBe(4);
  });
});

describe("row status", () => {
  const local = monitorTargets([])[0];
  const ssh = monitorTargets([host("a")])[1];
  const full: HostMetrics = { os: "Linux", cpu: 5, memory: { used: 1, total: 2 }, disk: { used: 1, total: 2 }, load: [1, 1, 1], uptime: 9 };
  const ready = (value: HostMetrics) => ({ result: { state: "ready" as const, value, at: 0 }, refreshing: false });
  const base = { sshBlocked: false, hidden: false, interval: 5, windowsLocal: false };
  it.each([
    [ssh, ready(full), { ...base, sshBlocked: true }, "Locked"],
    [local, ready(full), { ...base, sshBlocked: true }, "Live"],
    [local, ready(full), { ...base, hidden: true }, "Paused"],
    [local, { refreshing: true }, base, "Waiting…"],
    [local, { result: { state: "timeout" as const, error: "x", at: 0 }, refreshing: false }, base, "Timeout"],
    [ssh, { result: { state: "unreachable" as const, error: "x", at: 0 }, refreshing: true }, base, "Unreachable · refreshing"],
    [local, ready({ ...full, cpu: undefined }), base, "Partial"],
    [local, ready({ ...full, load: undefined }), { ...base, windowsLocal: true }, "Live"],
    [local, ready(full), { ...base, interval: 0 }, "Snapshot"],
  ])("%#", (target, row, opts, status) => expect(rowStatus(target, row, opts)).toBe(status));
});

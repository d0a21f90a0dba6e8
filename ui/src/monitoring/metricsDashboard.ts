// The resource dashboard's rows, selection and row status.
import type { HostRecord, Location } from "../bridge/backend";
import type { HostMetrics } from "./metrics";
import type { PollResult } from "./metricsScheduler";

export interface MonitorTarget {
  id: string;
  label: string;
  group: string;
  location: Location;
}

export const LOCAL_ID = "local";
export const INTERVALS = [0, 2, 5, 10, 30, 60] as const;
export const DEFAULT_INTERVAL = 5;

export function monitorTargets(hosts: readonly HostRecord[]): MonitorTarget[] {
  const rows: MonitorTarget[] = [{ id: LOCAL_ID, label: "This machine (local)", group: "", location: { kind: "local" } }];
  for (const h of hosts) {
    if (!h.id || (h.protocol !== undefined && h.protocol !== "ssh")) continue;
    const group = typeof h.group === "string" && h.group.trim() ? h.group.trim() : "Hosts";
    rows.push({ id: `ssh:${h.id}`, label: h.label || h.host, group, location: { kind: "ssh", hostId: h.id } });
  }
  return rows;
}

export function groupsOf(targets: readonly MonitorTarget[]): string[] {
  return [...new Set(targets.filter((t) => t.id !== LOCAL_ID).map((t) => t.group))].sort();
}

// "" is the custom selection, "all", or "group:" and a group name.
export function shownTargets(targets: readonly MonitorTarget[], choice: string, custom: readonly string[]): MonitorTarget[] {
  if (choice === "all") return [...targets];
  if (choice.startsWith("group:")) {
    const group = choice.slice("group:".length);
    return targets.filter((t) => t.id === LOCAL_ID || t.group === group);
  }
  return targets.filter((t) => custom.includes(t.id));
}

export function toggledSelection(shown: readonly MonitorTarget[], id: string): string[] {
  const ids = shown.map((t) => t.id);
  return ids.includes(id) ? ids.filter((x) => x !== id) : [...ids, id];
}

export interface RowState {
  result?: PollResult<HostMetrics>;
  refreshing: boolean;
}

export function rowStatus(target: MonitorTarget, row: RowState, opts: { sshBlocked: boolean; hidden: boolean; interval: number; windowsLocal: boolean }): string {
  const ssh = target.location.kind === "ssh";
  if (ssh && opts.sshBlocked) return "Locked";
  if (opts.hidden) return "Paused";
  const r = row.result;
  if (!r) return "Waiting…";
  let status: string;
  if (r.state !== "ready") status = r.state === "timeout" ? "Timeout" : "Unreachable";
  else {
    const v = r.value;
    const windows = !ssh && opts.windowsLocal;
    const missing =
      v.cpu === undefined || !v.memory || !v.disk || v.uptime === undefined || (!windows && !v.load);
    status = missing ? "Partial" : opts.interval === 0 ? "Snapshot" : "Live";
  }
  return row.refreshing ? `${status} · refreshing` : status;
}

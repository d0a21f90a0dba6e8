// The resource dashboard: CPU, memory, root disk, load and uptime of the
// local machine and chosen SSH hosts, polled on an interval while the window
// is shown.
import { useEffect, useMemo, useRef, useState } from "react";
import type { HostRecord, Location } from "../bridge/backend";
import { FeatureDialog } from "../shell/FeatureDialog";
import { PLATFORM } from "../shell/platform";
import { collectHostMetrics, formatUptime, formatUsage, runMetricProbe, type HostMetrics } from "./metrics";
import {
  DEFAULT_INTERVAL,
  groupsOf,
  INTERVALS,
  LOCAL_ID,
  monitorTargets,
  rowStatus,
  shownTargets,
  toggledSelection,
  type MonitorTarget,
  type RowState,
} from "./metricsDashboard";
import { createPollScheduler } from "./metricsScheduler";
import "../styles/resources.css";

export interface ResourceDashboardProps {
  hosts: readonly HostRecord[];
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  sshBlocked: boolean;
  onClose(): void;
}

const NOTE =
  "CPU counters need two refreshes on Linux/BSD (Windows and macOS report instantly). Windows reports no load average. Memory excludes reclaimable pages where available; n/a means unavailable or still sampling. Refresh waits for each host\u2019s previous poll to finish.";

function useWindowHidden(): boolean {
  const [hidden, setHidden] = useState(() => typeof document !== "undefined" && document.hidden);
  useEffect(() => {
    const update = () => setHidden(document.hidden);
    document.addEventListener("visibilitychange", update);
    return () => document.removeEventListener("visibilitychange", update);
  }, []);
  return hidden;
}

const percent = (pair: { used: number; total: number } | undefined) => (pair ? (100 * pair.used) / pair.total : undefined);

export function ResourceDashboard({ hosts, resolveLocationHost, sshBlocked, onClose }: ResourceDashboardProps) {
  const targets = useMemo(() => monitorTargets(hosts), [hosts]);
  const groups = useMemo(() => groupsOf(targets), [targets]);
  const [choice, setChoice] = useState("");
  const [custom, setCustom] = useState<string[]>([LOCAL_ID]);
  const [interval, setIntervalSeconds] = useState<number>(DEFAULT_INTERVAL);
  const [retry, setRetry] = useState(0);
  const [rows, setRows] = useState<Record<string, RowState>>({});
  const hidden = useWindowHidden();
  const shown = useMemo(() => shownTargets(targets, choice, custom), [targets, choice, custom]);
  const shownKey = shown.map((t) => t.id).join("\n");
  const refresh = useRef<() => void>(() => {});
  // Each row's last ready value outlives a restart of the polling (a new
  // interval, the window shown again), so a Linux or BSD row has its CPU from
  // the first poll after the restart; a reboot or another system behind the
  // row still yields none (collectHostMetrics compares uptime and system).
  const previousValues = useRef(new Map<string, HostMetrics>());

  useEffect(() => {
    setRows({});
    refresh.current = () => {};
    if (hidden) return;
    const polled = shown.filter((t) => !(sshBlocked && t.location.kind === "ssh"));
    const previous = previousValues.current;
    const profiles = new Map<string, Promise<HostRecord | null>>();
    const profileOf = async (target: MonitorTarget): Promise<HostRecord | null> => {
      if (target.location.kind !== "ssh") return null;
      let asked = profiles.get(target.id);
      if (!asked) {
        asked = resolveLocationHost(target.location);
        profiles.set(target.id, asked);
      }
      const host = await asked;
      if (!host) throw new Error("Authentication required. Use Retry connections to try again.");
      if (host.protocol !== undefined && host.protocol !== "ssh") throw new Error("Only SSH hosts are supported.");
      return host;
    };
    const scheduler = createPollScheduler<MonitorTarget, HostMetrics>({
      targets: polled,
      intervalMs: interval * 1000,
      poll: async (target, signal) => {
        const profile = await profileOf(target);
        const platform = target.location.kind === "local" ? PLATFORM : "linux";
        return collectHostMetrics(
          (key, s) => runMetricProbe(target.location, key, profile, s),
          signal,
          previous.get(target.id),
          platform,
        );
      },
      onStart: (target) => setRows((r) => ({ ...r, [target.id]: { ...r[target.id], refreshing: true } })),
      onResult: (target, result) => {
        if (result.state === "ready") previous.set(target.id, result.value);
        else previous.delete(target.id);
        setRows((r) => ({ ...r, [target.id]: { result, refreshing: false } }));
      },
    });
    refresh.current = scheduler.refresh;
    return () => scheduler.stop();
    // The shown rows are compared by their ids.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [shownKey, interval, hidden, sshBlocked, resolveLocationHost, retry]);

  const chooseGroup = (value: string) => {
    if (value === "") setCustom(shown.map((t) => t.id));
    setChoice(value);
  };
  const toggle = (id: string) => {
    setCustom(toggledSelection(shown, id));
    setChoice("");
  };
  const shownIds = new Set(shown.map((t) => t.id));

  return (
    <FeatureDialog
      title="Resource dashboard"
      description="CPU, memory and root disk across your local machine and SSH hosts."
      className="resource-dashboard"
      onClose={onClose}
    >
      <div className="resdash-controls">
        <label>
          Host group{" "}
          <select aria-label="Host group" value={choice} onChange={(e) => chooseGroup(e.target.value)}>
            <option value="">Custom selection</option>
            <option value="all">All SSH hosts + local</option>
            {groups.map((g) => (
              <option key={g} value={`group:${g}`}>
                {g} + local
              </option>
            ))}
          </select>
        </label>
        <label>
          Refresh{" "}
          <select aria-label="Resource refresh interval" value={interval} onChange={(e) => setIntervalSeconds(Number(e.target.value))}>
            {INTERVALS.map((s) => (
              <option key={s} value={s}>
                {s === 0 ? "Off" : `${s}s`}
              </option>
            ))}
          </select>
        </label>
        <button type="button" className="btn" disabled={!shown.length || hidden} onClick={() => refresh.current()}>
          Refresh resources
        </button>
        <button type="button" className="btn" onClick={() => setRetry((n) => n + 1)}>
          Retry connections
        </button>
      </div>
      <fieldset className="resdash-hosts">
        <legend>Hosts</legend>
        {targets.map((t) => (
          <label key={t.id}>
            <input type="checkbox" checked={shownIds.has(t.id)} onChange={() => toggle(t.id)} /> {t.label}
          </label>
        ))}
      </fieldset>
      {sshBlocked && <p className="muted">Unlock the vault to poll SSH hosts. Local metrics remain available.</p>}
      {shown.length === 0 ? (
        <p className="muted">Select a host above to start monitoring.</p>
      ) : (
        <table className="resdash-table" aria-label="Host resource metrics">
          <thead>
            <tr>
              <th>Host</th>
              <th>CPU</th>
              <th>Memory used / total</th>
              <th>Root disk used / total</th>
              <th>Load (1 / 5 / 15m)</th>
              <th>Uptime</th>
              <th>Status</th>
            </tr>
          </thead>
          <tbody>
            {shown.map((t) => {
              const row = rows[t.id] ?? { refreshing: false };
              const value = row.result?.state === "ready" ? row.result.value : undefined;
              const mem = percent(value?.memory);
              const status = rowStatus(t, row, { sshBlocked, hidden, interval, windowsLocal: PLATFORM === "windows" });
              return (
                <tr key={t.id} data-row={t.id}>
                  <td>
                    {t.label}
                    <br />
                    <small className="muted">{value?.os ?? (t.location.kind === "ssh" ? "SSH" : "Local")}</small>
                  </td>
                  <td>
                    {value?.cpu !== undefined ? `${value.cpu.toFixed(1)}%` : "n/a"}
                    <meter min={0} max={100} value={value?.cpu ?? 0} aria-label={`${t.label} CPU percent`} />
                  </td>
                  <td>
                    {formatUsage(value?.memory)}
                    <meter min={0} max={100} value={mem ?? 0} aria-label={`${t.label} memory percent`} />
                  </td>
                  <td>{formatUsage(value?.disk)}</td>
                  <td>{value?.load ? value.load.map((n) => n.toFixed(2)).join(" / ") : "n/a"}</td>
                  <td>{formatUptime(value?.uptime)}</td>
                  <td>
                    <span className="resdash-status">{status}</span>
                    {row.result && (
                      <small className="muted">
                        <br />
                        Updated {new Date(row.result.at).toLocaleTimeString()}
                        {row.result.state === "ready"
                          ? (row.result.value.errors ?? []).map((e) => (
                              <span key={e}>
                                <br />
                                {e}
                              </span>
                            ))
                          : [<br key="b" />, <span key="e">{row.result.error}</span>]}
                      </small>
                    )}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      <p className="muted resdash-note">{NOTE}</p>
      <div className="modal-actions">
        <button type="button" className="btn" onClick={onClose}>
          Done
        </button>
      </div>
    </FeatureDialog>
  );
}

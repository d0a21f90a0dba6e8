// "Scan hosts for Docker": probes the local machine and the saved SSH hosts
// only when asked, shows each host's answer as it arrives, and opens the
// Docker panel on a host that runs Docker, without a project.
import { useEffect, useMemo, useRef, useState } from "react";
import type { HostRecord, Location } from "../bridge/backend";
import type { Project } from "../projects/model";
import { FeatureDialog } from "../shell/FeatureDialog";
import {
  SCAN_CONCURRENCY,
  SCAN_TIMEOUT_MS,
  hostScanSummary,
  scanDockerHosts,
  scanRun,
  scanTargets,
  scanTone,
  targetKey,
  type HostScanResult,
} from "./hostScan";
import "../styles/logs.css";

export interface DockerHostScanPanelProps {
  hosts: readonly HostRecord[];
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  sshBlocked: boolean;
  onOpenContainers(project: Project): void;
  onClose(): void;
}

const plural = (n: number) => (n === 1 ? "" : "s");

export function DockerHostScanPanel({ hosts, resolveLocationHost, sshBlocked, onOpenContainers, onClose }: DockerHostScanPanelProps) {
  const targets = useMemo(() => scanTargets(hosts, sshBlocked, resolveLocationHost), [hosts, sshBlocked, resolveLocationHost]);
  const [results, setResults] = useState<ReadonlyMap<string, HostScanResult>>(new Map());
  const [scanning, setScanning] = useState(false);
  const [scanned, setScanned] = useState(false);
  const current = useRef<AbortController | null>(null);
  useEffect(() => () => current.current?.abort(), []);

  const scan = () => {
    current.current?.abort();
    const c = new AbortController();
    current.current = c;
    setResults(new Map());
    setScanning(true);
    setScanned(true);
    void scanDockerHosts(targets, scanRun, {
      concurrency: SCAN_CONCURRENCY,
      timeoutMs: SCAN_TIMEOUT_MS,
      signal: c.signal,
      onResult: (result) => {
        if (current.current !== c) return;
        setResults((m) => new Map(m).set(targetKey(result.location), result));
      },
    }).finally(() => {
      if (current.current === c) setScanning(false);
    });
  };

  const stop = () => {
    current.current?.abort();
    current.current = null;
    setScanning(false);
  };

  const withDocker = [...results.values()].filter((r) => r.state === "docker").length;
  const header = scanning
    ? `Scanning ${targets.length} host${plural(targets.length)}… ${results.size} done`
    : results.size > 0
      ? `${results.size} scanned · ${withDocker} with Docker`
      : `${targets.length} host${plural(targets.length)} to scan (local + saved SSH). Read-only: docker version / ps / images.`;

  return (
    <FeatureDialog
      title="Scan hosts for Docker"
      description="Find which of your saved hosts (and local) run Docker, and jump into any one's containers."
      className="docker-dialog"
      onClose={onClose}
    >
      <div className="docker-panel">
        <div className="docker-header">
          <span role="status">
            {header}
            {sshBlocked && " The vault is locked — SSH hosts show as locked. Unlock it to scan them."}
          </span>
          {scanning ? (
            <button type="button" className="btn" onClick={stop}>
              Stop scan
            </button>
          ) : (
            <button type="button" className="btn" onClick={scan}>
              Scan
            </button>
          )}
        </div>
        {!scanned && (
          <p className="muted">
            Press <span aria-hidden="true">⟳</span> Scan to probe each host for Docker.
          </p>
        )}
        <ul className="docker-list" aria-label="Hosts">
          {targets.map((t) => {
            const key = targetKey(t.location);
            const r = results.get(key);
            const chip = r ? hostScanSummary(r) : scanning ? " probing…" : "not scanned";
            const open = r?.state === "docker";
            return (
              <li key={key} className="docker-row" data-host={key}>
                <span className={`status-dot tone-${scanTone(r)}`} aria-hidden="true" />
                <span className="docker-name">{t.hostLabel}</span>
                <span className="docker-state muted" title={r?.error}>
                  {chip}
                </span>
                {r?.error && <span className="scan-error">{r.error}</span>}
                <button
                  type="button"
                  className="btn"
                  disabled={!open}
                  title={open ? `Open containers on ${t.hostLabel}` : "No reachable Docker on this host"}
                  aria-label={open ? `Open containers on ${t.hostLabel}` : "No reachable Docker on this host"}
                  onClick={() =>
                    onOpenContainers({ id: `docker-host:${key}`, name: t.hostLabel, location: t.location, root: "/", trust: "untrusted" } as Project)
                  }
                >
                  Open
                </button>
              </li>
            );
          })}
        </ul>
        <div>
          <button type="button" className="btn" onClick={onClose}>
            Done
          </button>
        </div>
      </div>
    </FeatureDialog>
  );
}

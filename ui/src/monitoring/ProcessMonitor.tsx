// The process monitor: the active project's host's processes, sorted and
// filtered, refreshed on demand or on a short interval, and ended with
// `kill` after confirmation and a fresh read of the pid.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { HostRecord, Location } from "../bridge/backend";
import { confirm as confirmDialog } from "../platform/dialog";
import type { Project } from "../projects/model";
import { FeatureDialog } from "../shell/FeatureDialog";
import { PLATFORM } from "../shell/platform";
import {
  countLine,
  exitDetail,
  filterRows,
  formatRss,
  INITIAL_SORT,
  isKillablePid,
  killProcess,
  killPrompt,
  nextSort,
  parseProcessTable,
  psListArgv,
  RENDER_LIMIT,
  runProcessCommand,
  sortRows,
  type ProcessRow,
  type SortKey,
} from "./processes";
import "../styles/resources.css";

export interface ProcessMonitorProps {
  project: Project | null;
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  sshBlocked: boolean;
  onClose(): void;
}

const BLOCKED = "Unlock the vault to use Process Monitor on this remote project.";
const NO_AUTH = "Authentication is required to reach this host. Refresh to retry.";
const DESCRIPTION = "Running processes on the active project's host — sort, filter, and kill.";

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e)).replace(/^Error: /, "");

export function ProcessMonitor({ project, resolveLocationHost, sshBlocked, onClose }: ProcessMonitorProps) {
  return (
    <FeatureDialog
      title={project ? `Process Monitor — ${project.name}` : "Process Monitor"}
      description={DESCRIPTION}
      className="procmon-panel"
      onClose={onClose}
    >
      {project ? (
        <ProcessView
          key={`${project.id}\u0000${project.root}\u0000${JSON.stringify(project.location)}`}
          project={project}
          resolveLocationHost={resolveLocationHost}
          sshBlocked={sshBlocked}
        />
      ) : (
        <>
          <p className="muted">Open a project first — Process Monitor runs against the active project's location.</p>
          <div className="modal-actions">
            <button type="button" className="btn" onClick={onClose}>
              Done
            </button>
          </div>
        </>
      )}
    </FeatureDialog>
  );
}

const COLUMNS: { key: SortKey | null; label: string }[] = [
  { key: "pid", label: "PID" },
  { key: null, label: "User" },
  { key: "cpu", label: "CPU%" },
  { key: "mem", label: "MEM%" },
  { key: "rss", label: "RSS" },
  { key: "name", label: "Name" },
  { key: null, label: "Command" },
  { key: null, label: "Actions" },
];

function ProcessView({ project, resolveLocationHost, sshBlocked }: Omit<ProcessMonitorProps, "onClose"> & { project: Project }) {
  const location = project.location;
  const blocked = location.kind === "ssh" && sshBlocked;
  const [rows, setRows] = useState<ProcessRow[]>([]);
  const [listing, setListing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [killError, setKillError] = useState<string | null>(null);
  const [killing, setKilling] = useState<ReadonlySet<number>>(new Set());
  const [filter, setFilter] = useState("");
  const [sort, setSort] = useState(INITIAL_SORT);
  const [auto, setAuto] = useState(0);
  const alive = useRef(true);
  const listingRun = useRef<AbortController | null>(null);
  const kills = useRef(new Map<number, AbortController>());
  const inputs = useRef({ blocked, resolveLocationHost });
  inputs.current = { blocked, resolveLocationHost };

  const profile = useCallback(async (): Promise<HostRecord | null> => {
    if (location.kind !== "ssh") return null;
    if (inputs.current.blocked) throw new Error(BLOCKED);
    const host = await inputs.current.resolveLocationHost(location);
    if (!host) throw new Error(NO_AUTH);
    return host;
  }, [location]);

  const list = useCallback(async () => {
    if (!alive.current || inputs.current.blocked || listingRun.current) return;
    const ctl = new AbortController();
    listingRun.current = ctl;
    setListing(true);
    try {
      const argv = psListArgv(location.kind === "local" ? PLATFORM : "linux");
      const host = await profile();
      const run = await runProcessCommand(location, argv, host, ctl.signal);
      if (run.result.code !== 0 || run.result.signal) {
        throw new Error(run.stderr.trim() || `ps failed (${exitDetail(run.result)}).`);
      }
      const parsed = parseProcessTable(run.stdout);
      if (ctl.signal.aborted || !alive.current) return;
      setRows(parsed);
      setError(null);
    } catch (e) {
      if (ctl.signal.aborted || !alive.current) return;
      setRows([]);
      setError(errorText(e));
    } finally {
      if (listingRun.current === ctl) {
        listingRun.current = null;
        if (alive.current) setListing(false);
      }
    }
  }, [location, profile]);

  useEffect(() => {
    alive.current = true;
    const running = kills.current;
    return () => {
      alive.current = false;
      listingRun.current?.abort();
      listingRun.current = null;
      for (const c of running.values()) c.abort();
    };
  }, []);

  useEffect(() => {
    if (blocked) {
      listingRun.current?.abort();
      listingRun.current = null;
      setListing(false);
      setRows([]);
      setError(BLOCKED);
      return;
    }
    setError(null);
    void list();
  }, [blocked, list]);

  useEffect(() => {
    if (!auto || blocked) return;
    const timer = setInterval(() => void list(), auto);
    return () => clearInterval(timer);
  }, [auto, blocked, list]);

  const kill = async (row: ProcessRow, force: boolean) => {
    if (!alive.current || inputs.current.blocked || !isKillablePid(row.pid) || kills.current.has(row.pid)) return;
    const prompt = killPrompt(row, force);
    const ctl = new AbortController();
    kills.current.set(row.pid, ctl);
    setKilling(new Set(kills.current.keys()));
    let attempted = false;
    try {
      const yes = await confirmDialog(prompt.message, { title: prompt.title, kind: "warning" });
      if (!yes || !alive.current) return;
      attempted = true;
      try {
        const host = await profile();
        await killProcess(location, row, force, host, ctl.signal, location.kind === "local" ? PLATFORM : "linux");
        if (alive.current) setKillError(null);
      } catch (e) {
        if (!ctl.signal.aborted && alive.current) setKillError(`Couldn't kill "${prompt.label}" (pid ${row.pid}): ${errorText(e)}`);
      }
    } finally {
      kills.current.delete(row.pid);
      if (alive.current) setKilling(new Set(kills.current.keys()));
    }
    if (attempted && alive.current) {
      // The new list must reflect the kill, so a listing begun before it is dropped.
      listingRun.current?.abort();
      listingRun.current = null;
      void list();
    }
  };

  const matched = useMemo(() => sortRows(filterRows(rows, filter), sort), [rows, filter, sort]);
  const shown = matched.slice(0, RENDER_LIMIT);
  const filtered = filter.trim() !== "";

  return (
    <div className="procmon" data-testid="process-monitor">
      <div className="procmon-header">
        <span className="muted">
          {project.root} · {location.kind === "ssh" ? location.hostId : "local"}
        </span>
        <label>
          Auto{" "}
          <select aria-label="Auto-refresh interval" value={auto} onChange={(e) => setAuto(Number(e.target.value))}>
            <option value={0}>Off</option>
            <option value={2000}>2s</option>
            <option value={5000}>5s</option>
          </select>
        </label>
        <button type="button" className="btn" aria-label="Refresh processes" title="Refresh processes" disabled={listing} onClick={() => void list()}>
          Refresh
        </button>
      </div>
      <input
        type="search"
        className="procmon-filter"
        placeholder="Filter by pid, user, name, or command line…"
        aria-label="Filter by pid, user, name, or command line…"
        value={filter}
        onChange={(e) => setFilter(e.target.value)}
      />
      {error ? (
        <div className="feature-error" role="alert">
          <span>{error}</span>{" "}
          <button type="button" className="btn" disabled={blocked} onClick={() => void list()}>
            Retry
          </button>
        </div>
      ) : (
        <>
          {killError && (
            <p className="feature-error procmon-kill-error" role="alert">
              {killError}
            </p>
          )}
          <table className="procmon-table" aria-label="Running processes">
            <thead>
              <tr>
                {COLUMNS.map((c) => (
                  <th key={c.label} aria-sort={c.key && sort.key === c.key ? (sort.descending ? "descending" : "ascending") : undefined}>
                    {c.key ? (
                      <button type="button" className="link-button" onClick={() => setSort((s) => nextSort(s, c.key as SortKey))}>
                        {c.label}
                        {sort.key === c.key ? (sort.descending ? " ▼" : " ▲") : ""}
                      </button>
                    ) : (
                      c.label
                    )}
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {shown.length === 0 ? (
                <tr>
                  <td colSpan={COLUMNS.length} className="muted">
                    {listing ? "Loading processes…" : filtered ? "No processes match your filter." : "No processes found."}
                  </td>
                </tr>
              ) : (
                shown.map((r) => {
                  const killable = isKillablePid(r.pid);
                  const disabled = !killable || killing.has(r.pid) || blocked;
                  const tip = killable ? undefined : "Not killable";
                  return (
                    <tr key={r.pid} data-pid={r.pid}>
                      <td>{r.pid}</td>
                      <td>{r.user}</td>
                      <td>{r.cpu.toFixed(1)}</td>
                      <td>{r.mem.toFixed(1)}</td>
                      <td>{formatRss(r.rss)}</td>
                      <td>{r.command}</td>
                      <td>
                        <code>{r.args || "—"}</code>
                      </td>
                      <td>
                        <button type="button" className="btn" disabled={disabled} title={tip ?? "Kill (SIGTERM)"} onClick={() => void kill(r, false)}>
                          Kill (SIGTERM)
                        </button>
                        <button type="button" className="btn" disabled={disabled} title={tip ?? "Force kill (SIGKILL)"} onClick={() => void kill(r, true)}>
                          Force kill (SIGKILL)
                        </button>
                      </td>
                    </tr>
                  );
                })
              )}
            </tbody>
          </table>
          <p className="muted procmon-count">{countLine(rows.length, matched.length, filtered)}</p>
        </>
      )}
    </div>
  );
}

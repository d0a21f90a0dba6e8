// The Docker panel: the containers at the active project's location, one
// container's details, start/stop/restart, `docker compose ps` in the project
// root, and container shells and log streams opened as workspace panes.
// Refreshes supersede each other; nothing polls.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import type { HostRecord, Location } from "../bridge/backend";
import { confirm } from "../platform/dialog";
import type { Project } from "../projects/model";
import type { PaneCommand } from "../terminal/workspace";
import {
  classifyDockerFailure,
  containerStateTone,
  dockerComposePsArgv,
  dockerLogsArgv,
  dockerPsArgv,
  dockerRestartArgv,
  dockerShellArgv,
  dockerStartArgv,
  dockerStopArgv,
  formatComposePsOutput,
  parseDockerContainers,
  type ContainerShell,
  type DockerContainer,
  type DockerFailure,
} from "./dockerCommand";
import { dockerFailureText, dockerRequest, probeShell } from "./dockerRun";
import { projectProfileResolver, type ProfileResolver } from "./profile";
import { Facts, ProjectToolFrame } from "./ProjectToolFrame";
import "../styles/logs.css";

const message = (e: unknown) => String(e instanceof Error ? e.message : e).replace(/^Error: /, "");

export interface ContainerPaneLauncherProps {
  project: Project;
  title: string;
  cwd: string;
  shellLabel?: string;
  shellDisabled: boolean;
  shellArgs(shell: ContainerShell, probe: boolean): string[];
  logsArgs(): string[];
  resolveProfile: ProfileResolver;
  onOpenPane(command: PaneCommand, profile: HostRecord | null): void;
}

// Opens a container's shell (after a probe picks `sh` or `bash`) or its log
// stream as a pane; one opening at a time.
export function ContainerPaneLauncher({ project, title, cwd, shellLabel = "Open shell", shellDisabled, shellArgs, logsArgs, resolveProfile, onOpenPane }: ContainerPaneLauncherProps) {
  const [opening, setOpening] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const abort = useRef<AbortController | null>(null);
  useEffect(() => () => abort.current?.abort(), []);

  const open = async (kind: "shell" | "logs") => {
    if (abort.current) return;
    const controller = new AbortController();
    abort.current = controller;
    setOpening(true);
    setError(null);
    try {
      const profile = await resolveProfile();
      let argv: string[];
      if (kind === "logs") argv = logsArgs();
      else {
        argv = shellArgs("sh", false);
        const outcome = await probeShell(project.location, shellArgs("sh", true), cwd, profile, controller.signal);
        if ("error" in outcome) throw new Error(outcome.error);
        if (outcome.shell === "bash") argv = shellArgs("bash", false);
      }
      if (controller.signal.aborted) return;
      onOpenPane({ kind, project, cwd, title: `${title} · ${kind === "shell" ? "Shell" : "Logs"}`, argv }, profile);
    } catch (e) {
      if (!controller.signal.aborted) setError(message(e));
    } finally {
      if (abort.current === controller) {
        abort.current = null;
        setOpening(false);
      }
    }
  };

  return (
    <div className="docker-launcher">
      <button type="button" className="btn" disabled={shellDisabled || opening} onClick={() => void open("shell")}>
        {shellLabel}
      </button>
      <button type="button" className="btn" disabled={opening} onClick={() => void open("logs")}>
        Logs
      </button>
      {opening && <span className="muted">Opening pane…</span>}
      {error && (
        <p role="alert" className="feature-error">
          {error}
        </p>
      )}
    </div>
  );
}

const shortId = (id: string) => id.slice(0, 12);

interface ViewProps {
  project: Project;
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  sshBlocked: boolean;
  onOpenPane(command: PaneCommand, profile: HostRecord | null): void;
}

function DockerView({ project, resolveLocationHost, sshBlocked, onOpenPane }: ViewProps) {
  const [containers, setContainers] = useState<DockerContainer[] | null>(null);
  const [loading, setLoading] = useState(false);
  const [failure, setFailure] = useState<DockerFailure | null>(null);
  const [actionError, setActionError] = useState("");
  const [selected, setSelected] = useState<string | null>(null);
  const [busy, setBusy] = useState<ReadonlySet<string>>(new Set());
  const [compose, setCompose] = useState<string | null>(null);
  const [composeBusy, setComposeBusy] = useState(false);
  const generation = useRef(0);
  const runs = useRef(new Set<AbortController>());
  const refreshRun = useRef<AbortController | null>(null);
  const mounted = useRef(false);
  const busyIds = useRef(new Set<string>());
  const ssh = project.location.kind === "ssh";
  const place = project.location.kind === "ssh" ? project.location.hostId : "this machine";

  const resolveProfile = useCallback(
    () => projectProfileResolver(project, sshBlocked, resolveLocationHost, "Unlock the vault to use Docker on this remote project.")(),
    [project, sshBlocked, resolveLocationHost],
  );

  const tracked = () => {
    const c = new AbortController();
    runs.current.add(c);
    return { c, done: () => runs.current.delete(c) };
  };

  const refresh = useCallback(async () => {
    if (!mounted.current) return;
    refreshRun.current?.abort();
    const { c, done } = tracked();
    refreshRun.current = c;
    const gen = ++generation.current;
    setLoading(true);
    setFailure(null);
    try {
      let profile: HostRecord | null;
      try {
        profile = await resolveProfile();
      } catch (e) {
        if (gen !== generation.current) return;
        setContainers(null);
        setFailure({ kind: "transport", message: message(e) });
        return;
      }
      try {
        const r = await dockerRequest(project.location, dockerPsArgv(), "/", profile, c.signal);
        if (gen !== generation.current) return;
        if (r.result.code !== 0) {
          setContainers(null);
          setFailure(classifyDockerFailure(null, r.result.code, r.stderr));
          return;
        }
        let list: DockerContainer[];
        try {
          list = parseDockerContainers(r.stdout, true);
        } catch (e) {
          setContainers(null);
          setFailure({ kind: "unknown", message: message(e) });
          return;
        }
        setContainers(list);
        setSelected((s) => (s && list.some((x) => x.id === s) ? s : (list[0]?.id ?? null)));
      } catch (e) {
        if (gen !== generation.current) return;
        setContainers(null);
        setFailure(classifyDockerFailure(message(e)));
      }
    } finally {
      done();
      if (gen === generation.current) setLoading(false);
    }
  }, [project, resolveProfile]);

  useEffect(() => {
    mounted.current = true;
    void refresh();
    const all = runs.current;
    return () => {
      mounted.current = false;
      generation.current += 1;
      for (const c of all) c.abort();
      all.clear();
    };
    // The view is keyed by what `refresh` reads: it runs once per mount.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const retry = () => {
    setActionError("");
    void refresh();
  };

  const act = async (action: "start" | "stop" | "restart", c: DockerContainer) => {
    if (!mounted.current || busyIds.current.has(c.id)) return;
    busyIds.current.add(c.id);
    setBusy(new Set(busyIds.current));
    setActionError("");
    const label = `${c.name || "Container"} (${shortId(c.id)})`;
    let started = false;
    try {
      if (action !== "start") {
        const verb = action === "stop" ? "Stop" : "Restart";
        const ok = await confirm(`${verb} container "${label}" on ${place}?`, { title: `${verb} container`, kind: "warning" });
        if (!ok || !mounted.current) return;
      }
      const argv = (action === "start" ? dockerStartArgv : action === "stop" ? dockerStopArgv : dockerRestartArgv)(c.id);
      const profile = await resolveProfile();
      const { c: ctl, done } = tracked();
      started = true;
      try {
        const r = await dockerRequest(project.location, argv, "/", profile, ctl.signal);
        if (r.result.code !== 0) {
          const f = classifyDockerFailure(null, r.result.code, r.stderr);
          if (mounted.current) setActionError(`Couldn't ${action} "${label}": ${dockerFailureText(f, ssh).detail}`);
        }
      } finally {
        done();
      }
    } catch (e) {
      const f = classifyDockerFailure(message(e));
      if (mounted.current) setActionError(`Couldn't ${action} "${label}": ${dockerFailureText(f, ssh).detail}`);
    } finally {
      busyIds.current.delete(c.id);
      if (mounted.current) {
        setBusy(new Set(busyIds.current));
        if (started) void refresh();
      }
    }
  };

  const runCompose = async () => {
    if (composeBusy) return;
    setComposeBusy(true);
    const { c, done } = tracked();
    try {
      const profile = await resolveProfile();
      const r = await dockerRequest(project.location, dockerComposePsArgv(), project.root, profile, c.signal);
      if (mounted.current) setCompose(formatComposePsOutput(r.stdout, r.stderr, r.result.code));
    } catch (e) {
      if (mounted.current) setCompose(`Couldn't run docker compose ps: ${message(e)}`);
    } finally {
      done();
      if (mounted.current) setComposeBusy(false);
    }
  };

  const current = containers?.find((c) => c.id === selected) ?? null;
  const failureText = failure ? dockerFailureText(failure, ssh) : null;
  const onRowKey = (e: KeyboardEvent, id: string) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      setSelected(id);
    }
  };

  return (
    <div className="docker-panel">
      <div className="docker-header">
        <span className="muted">
          {project.root}
          {project.location.kind === "ssh" ? ` · ${project.location.hostId}` : " · local"}
        </span>
        <button type="button" className="btn" aria-label="Refresh containers" title="Refresh containers" disabled={loading} onClick={retry}>
          Refresh
        </button>
      </div>
      {actionError && (
        <p role="alert" className="feature-error">
          {actionError}
        </p>
      )}
      {failureText ? (
        <div className="docker-failure" role="alert">
          <strong>{failureText.title}</strong>
          <p>{failureText.detail}</p>
          <button type="button" className="btn" onClick={retry}>
            Retry
          </button>
        </div>
      ) : (
        <div className="docker-body">
          <div className="docker-list" role="listbox" aria-label="Containers">
            {containers === null ? (
              loading && <p className="muted">Loading containers…</p>
            ) : containers.length === 0 ? (
              <p className="muted">
                No containers. <code>docker ps -a</code> returned nothing on this host.
              </p>
            ) : (
              containers.map((c) => (
                <div
                  key={c.id}
                  role="option"
                  tabIndex={0}
                  aria-selected={c.id === selected}
                  className={`docker-row${c.id === selected ? " is-selected" : ""}`}
                  onClick={() => setSelected(c.id)}
                  onKeyDown={(e) => onRowKey(e, c.id)}
                >
                  <span className={`status-dot tone-${containerStateTone(c.state)}`} aria-hidden="true" />
                  <span className="docker-name" title={`${c.name} · ${c.image}`}>
                    {c.name || shortId(c.id)}
                  </span>
                  <span className="docker-state muted" title={c.status}>
                    {busy.has(c.id) ? "…" : c.state}
                  </span>
                </div>
              ))
            )}
          </div>
          <div className="docker-details">
            {current ? (
              <>
                <h3>{current.name || shortId(current.id)}</h3>
                <p className="muted">{current.image}</p>
                <div className="docker-actions">
                  {(["start", "restart", "stop"] as const).map((a) => (
                    <button key={a} type="button" className="btn" disabled={busy.has(current.id)} onClick={() => void act(a, current)}>
                      {a === "start" ? "Start" : a === "restart" ? "Restart" : "Stop"}
                    </button>
                  ))}
                </div>
                <Facts
                  facts={[
                    ["State", current.state],
                    ["Status", current.status],
                    ["Ports", current.ports],
                    ["Created", current.createdAt],
                    ["Command", current.command],
                    ["ID", current.id],
                  ]}
                />
                <ContainerPaneLauncher
                  key={current.id}
                  project={project}
                  title={current.name || shortId(current.id)}
                  cwd="/"
                  shellDisabled={current.state !== "running" || busy.has(current.id)}
                  shellArgs={(shell, probe) => dockerShellArgv(current.id, shell, probe)}
                  logsArgs={() => dockerLogsArgv(current.id, 200)}
                  resolveProfile={resolveProfile}
                  onOpenPane={onOpenPane}
                />
              </>
            ) : (
              <p className="muted">Select a container to view details, logs, and actions.</p>
            )}
          </div>
        </div>
      )}
      <section className="docker-compose">
        <h3>Compose</h3>
        <p className="muted">
          Runs <code>docker compose ps</code> in the project root. If there is no compose file, docker says so.
        </p>
        <button type="button" className="btn" disabled={composeBusy} onClick={() => void runCompose()}>
          Run docker compose ps
        </button>
        {compose !== null && <pre className="docker-compose-output">{compose}</pre>}
      </section>
    </div>
  );
}

export interface DockerPanelProps {
  project: Project | null;
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  sshBlocked: boolean;
  onOpenPane(command: PaneCommand, profile: HostRecord | null): void;
  onClose(): void;
}

export function DockerPanel({ project, resolveLocationHost, sshBlocked, onOpenPane, onClose }: DockerPanelProps) {
  return (
    <ProjectToolFrame
      project={project}
      sshBlocked={sshBlocked}
      title="Docker"
      description="Containers, shells, logs, and start/stop/restart on the active project's host."
      noProject="Open a project first — Docker runs against the active project's location."
      onClose={onClose}
    >
      {(p, key) => <DockerView key={key} project={p} resolveLocationHost={resolveLocationHost} sshBlocked={sshBlocked} onOpenPane={onOpenPane} />}
    </ProjectToolFrame>
  );
}

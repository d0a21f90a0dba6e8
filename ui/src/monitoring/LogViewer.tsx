// The log viewer: follows a file (`tail -f`) or a typed command at the
// active project's location into a bounded buffer, with pause, clear, a
// filter and a pin into the debugging timeline. The same viewer draws a
// workspace log pane, which follows the argument vector it was handed.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import type { HostRecord, Location } from "../bridge/backend";
import { runCommand, type CommandHandle } from "../bridge/exec";
import type { Project } from "../projects/model";
import { FeatureDialog } from "../shell/FeatureDialog";
import type { PaneCommand } from "../terminal/workspace";
import { timeline } from "../timeline/store";
import { FILTER_SCAN_CHARS, LogBuffer, lineFilter } from "./logBuffer";
import {
  DEFAULT_KEEP_LAST,
  DEFAULT_TAIL_LINES,
  LOG_COMMAND_PRESETS,
  exitLine,
  fileTailArgv,
  keepLastCapacity,
  pinExcerpt,
  tokenizeCommand,
} from "./logViewer";
import { Highlighted, LogViewport, usePauseController } from "./LogViewport";
import "../styles/logs.css";

export type LogPaneStatus = "open" | "error" | "closed";

interface ViewerProps {
  project: Project;
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  sshBlocked: boolean;
  // Pane mode: the command to follow at once and the pane's own profile.
  source?: PaneCommand | null;
  host?: HostRecord | null;
  onStatusChange?(status: LogPaneStatus): void;
}

const message = (e: unknown) => String(e instanceof Error ? e.message : e).replace(/^Error: /, "");
const SSH_STOP_NOTE = " Over SSH, Stop closes the channel but may not kill the remote process — it may keep running server-side.";

function LogViewerBody({ project, resolveLocationHost, sshBlocked, source, host, onStatusChange }: ViewerProps) {
  const paneMode = !!source;
  const [mode, setMode] = useState<"file" | "command">("file");
  const [path, setPath] = useState("");
  const [tailLines, setTailLines] = useState(String(DEFAULT_TAIL_LINES));
  const [preset, setPreset] = useState("custom");
  const [command, setCommand] = useState("");
  const [keepLast, setKeepLast] = useState(String(DEFAULT_KEEP_LAST));
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [filter, setFilter] = useState("");
  const [startSeq, setStartSeq] = useState(0);

  const buffer = useRef(new LogBuffer(DEFAULT_KEEP_LAST));
  const run = useRef<CommandHandle | null>(null);
  const generation = useRef(0);
  const starting = useRef(false);
  const stopRequested = useRef(false);

  const pause = usePauseController(
    () => buffer.current.ring.snapshot(),
    () => buffer.current.reset(),
  );
  const capture = useSyncExternalStore(timeline.subscribe, timeline.getSnapshot);
  const ssh = project.location.kind === "ssh";

  const stop = useCallback(() => {
    stopRequested.current = true;
    if (run.current) run.current.cancel();
    else if (starting.current) {
      generation.current += 1;
      starting.current = false;
      setRunning(false);
    }
  }, []);

  const start = async () => {
    if (run.current || starting.current) return;
    setError(null);
    let argv: string[] | null;
    try {
      if (source) argv = source.argv;
      else if (mode === "file") {
        argv = fileTailArgv(path, tailLines);
        if (!argv) return setError("Enter a file path to tail.");
      } else {
        argv = tokenizeCommand(command);
        if (argv.length === 0) return setError("Enter a command to run.");
      }
    } catch (e) {
      return setError(message(e));
    }
    buffer.current = new LogBuffer(keepLastCapacity(keepLast), 20_000);
    pause.resume();
    const gen = ++generation.current;
    starting.current = true;
    stopRequested.current = false;
    setRunning(true);
    setStartSeq((n) => n + 1);
    const fail = (text: string) => {
      if (gen !== generation.current) return;
      starting.current = false;
      setRunning(false);
      setError(text);
    };
    let profile: HostRecord | null = null;
    if (project.location.kind === "ssh") {
      if (sshBlocked) return fail("Unlock the vault to tail logs on this remote project.");
      try {
        profile =
          host && host.id === project.location.hostId ? host : await resolveLocationHost(project.location);
      } catch {
        profile = null;
      }
      if (gen !== generation.current) return;
      if (!profile) return fail("Authentication is required to reach this host. Start again to retry.");
    }
    const handle = runCommand(project.location, argv, { cwd: source?.cwd ?? project.root }, profile);
    starting.current = false;
    run.current = handle;
    const take = (text: string, stream: "stdout" | "stderr") => {
      if (gen !== generation.current) return;
      buffer.current.append(text, stream);
      pause.scheduleRender();
    };
    handle.onStdoutText((t) => take(t, "stdout"));
    handle.onStderrText((t) => take(t, "stderr"));
    handle.onExit.then(
      (result) => {
        if (gen !== generation.current) return;
        buffer.current.flush();
        run.current = null;
        setRunning(false);
        if (!stopRequested.current) setError(exitLine(result));
        pause.scheduleRender(true);
      },
      (e) => {
        if (gen !== generation.current) return;
        buffer.current.flush();
        run.current = null;
        setRunning(false);
        setError(`Stream failed: ${message(e)}`);
        pause.scheduleRender(true);
      },
    );
  };

  // A pane follows at once; closing the viewer stops what it runs.
  const startRef = useRef(start);
  startRef.current = start;
  useEffect(() => {
    if (paneMode) void startRef.current();
    return () => {
      stopRequested.current = true;
      generation.current += 1;
      run.current?.cancel();
      run.current = null;
    };
  }, [paneMode]);

  useEffect(() => {
    if (ssh && sshBlocked && (run.current || starting.current)) stop();
  }, [ssh, sshBlocked, stop]);

  const report = useRef(onStatusChange);
  report.current = onStatusChange;
  const status: LogPaneStatus = running ? "open" : error ? "error" : "closed";
  useEffect(() => {
    report.current?.(status);
  }, [status]);

  const all = pause.frozenLines ?? buffer.current.ring.snapshot();
  const compiled = useMemo(() => (filter.trim() ? lineFilter(filter) : null), [filter]);
  const shown = compiled ? all.filter((l) => compiled.test(l)) : all;
  const renderLine = useCallback((line: string) => <Highlighted text={line} filter={compiled} />, [compiled]);

  const pin = async () => {
    const token = timeline.begin(paneMode ? undefined : project);
    if (!token) return setNotice("Enable timeline capture first.");
    await timeline.record(token, { tool: "log", excerpt: pinExcerpt(shown) }, "pinned", 0);
    setNotice("Redacted excerpt sent to the timeline. Only diagnostic words are retained.");
  };

  const count = `${compiled ? `${shown.length} / ${all.length}` : all.length} lines${pause.paused ? " · paused" : ""}`;
  const placeholder = all.length > 0 ? "No lines match the filter." : running ? "Waiting for output…" : "No output yet. Configure a source and press Start.";

  return (
    <div className="logviewer">
      <div className="logviewer-header">
        <span className="muted">
          {project.root} · {project.location.kind === "ssh" ? project.location.hostId : "local"}
        </span>
        <span className={`logviewer-status ${running ? "is-running" : ""}`}>
          <span className="status-dot" aria-hidden="true" /> {running ? "Running" : "Stopped"}
        </span>
      </div>
      {ssh && <p className="muted logviewer-ssh-note">{SSH_STOP_NOTE}</p>}
      {paneMode ? (
        <div className="logviewer-source">
          <button type="button" className="btn" disabled={running} onClick={() => void start()}>
            Start logs
          </button>
          <span className="muted">Following the selected container</span>
        </div>
      ) : (
        <div className="logviewer-source">
          <fieldset disabled={running}>
            <legend>Source</legend>
            <label>
              <input type="radio" name="log-source" checked={mode === "file"} onChange={() => setMode("file")} /> File
            </label>
            <label>
              <input type="radio" name="log-source" checked={mode === "command"} onChange={() => setMode("command")} /> Command
            </label>
            {mode === "file" ? (
              <>
                <input className="input" aria-label="File path" placeholder="/var/log/app.log" value={path} onChange={(e) => setPath(e.target.value)} />
                <label>
                  <input className="input" type="number" min={0} aria-label="lines" value={tailLines} onChange={(e) => setTailLines(e.target.value)} /> lines
                </label>
              </>
            ) : (
              <>
                <select
                  aria-label="Preset"
                  value={preset}
                  onChange={(e) => {
                    const p = LOG_COMMAND_PRESETS.find((x) => x.id === e.target.value);
                    setPreset(e.target.value);
                    if (p?.command) setCommand(p.command);
                  }}
                >
                  {LOG_COMMAND_PRESETS.map((p) => (
                    <option key={p.id} value={p.id}>
                      {p.label}
                    </option>
                  ))}
                </select>
                <input
                  className="input"
                  aria-label="Command"
                  value={command}
                  onChange={(e) => {
                    setCommand(e.target.value);
                    setPreset("custom");
                  }}
                />
              </>
            )}
          </fieldset>
          <button type="button" className="btn primary" disabled={running} onClick={() => void start()}>
            Start
          </button>
          <label title="Applied on next Start">
            keep last{" "}
            <input className="input" type="number" min={100} max={50_000} aria-label="keep last" value={keepLast} onChange={(e) => setKeepLast(e.target.value)} /> lines
            <span className="muted"> Applied on next Start</span>
          </label>
        </div>
      )}
      {error && (
        <p role="alert" className="logviewer-error">
          {error}
        </p>
      )}
      {notice && <p className="muted logviewer-notice">{notice}</p>}
      <div className="logviewer-toolbar">
        <button
          type="button"
          className="btn"
          disabled={!capture.enabled || shown.length === 0}
          title="Enable the Debugging timeline from the command palette. Pins retain only redacted diagnostic words."
          onClick={() => void pin()}
        >
          Pin last 10 shown lines
        </button>
        <button type="button" className="btn" disabled={!running} onClick={stop}>
          Stop
        </button>
        <button type="button" className="btn" onClick={pause.togglePause}>
          {pause.paused ? "Resume appending" : "Pause appending"}
        </button>
        <button type="button" className="btn" onClick={pause.clear}>
          Clear buffered output
        </button>
        <input className="input" aria-label="Filter" placeholder="Filter (regex or text)…" value={filter} onChange={(e) => setFilter(e.target.value)} />
        <span className="muted logviewer-count">{count}</span>
      </div>
      {compiled && (
        <p className="muted logviewer-filter-note">
          {`Filters search the first ${FILTER_SCAN_CHARS.toLocaleString()} characters of each line.`}
          {!compiled.isRegex &&
            " Invalid or complex regex; matching literal text. Regex supports simple patterns with one repeat and no lookarounds or backreferences."}
        </p>
      )}
      <LogViewport
        key={startSeq}
        lines={shown}
        renderLine={renderLine}
        dropped={buffer.current.ring.droppedTotal}
        capacity={buffer.current.ring.capacity}
        label={`Log output for ${project.name}`}
        empty={placeholder}
      />
    </div>
  );
}

export interface LogViewerPanelProps {
  project: Project | null;
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  sshBlocked: boolean;
  onClose(): void;
}

export function LogViewerPanel({ project, resolveLocationHost, sshBlocked, onClose }: LogViewerPanelProps) {
  const where = project ? `${project.id}\u0000${project.root}\u0000${JSON.stringify(project.location)}` : "";
  return (
    <FeatureDialog
      title={project ? `Log Viewer — ${project.name}` : "Log Viewer"}
      description="Tail a file or follow a command's output on the active project's host."
      className="logviewer-dialog"
      onClose={onClose}
    >
      {project ? (
        <LogViewerBody key={where} project={project} resolveLocationHost={resolveLocationHost} sshBlocked={sshBlocked} />
      ) : (
        <div className="logviewer-empty">
          <p>Open a project first — the Log Viewer streams from the active project's location.</p>
          <button type="button" className="btn" onClick={onClose}>
            Done
          </button>
        </div>
      )}
    </FeatureDialog>
  );
}

export interface LogPaneProps {
  source: PaneCommand;
  host: HostRecord | null;
  active: boolean;
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  sshBlocked: boolean;
  onClose(): void;
  onFocus(): void;
  onStatusChange(status: LogPaneStatus): void;
}

export function LogPane({ source, host, active, resolveLocationHost, sshBlocked, onClose, onFocus, onStatusChange }: LogPaneProps) {
  const project = source.project as Project | undefined;
  if (!project || typeof project !== "object" || !project.location) {
    return (
      <div className="logpane">
        <p role="alert">This log pane has no project to run in.</p>
      </div>
    );
  }
  return (
    <div className={`logpane${active ? " is-active" : ""}`} onMouseDown={onFocus}>
      <div className="logpane-header">
        <span>{source.title ?? "Logs"}</span>
        <button type="button" className="btn" onClick={onClose}>
          Close logs
        </button>
      </div>
      <LogViewerBody
        project={project}
        resolveLocationHost={resolveLocationHost}
        sshBlocked={sshBlocked}
        source={source}
        host={host}
        onStatusChange={onStatusChange}
      />
    </div>
  );
}

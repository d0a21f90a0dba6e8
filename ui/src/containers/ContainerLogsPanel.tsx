// Container Logs: up to eight Docker containers or pod containers followed
// at once into one merged, bounded view. Switching the browser between
// Docker and Kubernetes keeps the selected tails running.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { HostRecord, Location } from "../bridge/backend";
import { runCommand } from "../bridge/exec";
import { mergedLineFilter, type LineFilter } from "../monitoring/logBuffer";
import { Highlighted, LogViewport, usePauseController } from "../monitoring/LogViewport";
import type { Project } from "../projects/model";
import { dockerPsArgv, parseDockerContainers } from "./dockerCommand";
import { ContextPicker, NamespacePicker } from "./KubernetesPanel";
import { MALFORMED_PODS, REQUEST_CANCELLED, kubePodsArgv, parseKubePods, runDiscovery, type DiscoveryTarget } from "./kubeCommand";
import { MAX_SOURCES, MERGED_CAPACITY, MergedLogSession, filterRecords, sourceColourClass, sourceKey, sourceLabel, type LogSource, type MergedLogRecord } from "./mergedLogs";
import { projectProfileResolver } from "./profile";
import { ProjectToolFrame } from "./ProjectToolFrame";
import "../styles/logs.css";

// What a merged row shows: its tag and its text.
const recordText = (r: MergedLogRecord) => r.line;
const message = (e: unknown) => String(e instanceof Error ? e.message : e).replace(/^Error: /, "");

interface Candidate {
  source: LogSource;
  key: string;
  label: string;
  detail: string;
}

function useSourceList(load: (signal: AbortSignal) => Promise<Candidate[]>) {
  const [list, setList] = useState<Candidate[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [refresh, setRefresh] = useState(0);
  useEffect(() => {
    const c = new AbortController();
    setLoading(true);
    setError(null);
    load(c.signal).then(
      (l) => {
        if (!c.signal.aborted) setList(l);
      },
      (e: unknown) => {
        if (!c.signal.aborted) {
          setList(null);
          setError(message(e));
        }
      },
    ).finally(() => {
      if (!c.signal.aborted) setLoading(false);
    });
    return () => c.abort();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [refresh]);
  return { list, error, loading, refresh: () => setRefresh((n) => n + 1) };
}

interface PickerProps {
  session: MergedLogSession;
  onSelectError(text: string | null): void;
}

function SourceChecklist({ session, onSelectError, candidates, error, loading, refresh }: PickerProps & ReturnType<typeof useSourceList> & { candidates: Candidate[] | null }) {
  const [find, setFind] = useState("");
  const shown = (candidates ?? []).filter((c) => c.label.toLowerCase().includes(find.toLowerCase()));
  const full = session.occupied >= MAX_SOURCES;
  const toggle = (c: Candidate, on: boolean) => {
    onSelectError(null);
    try {
      if (on) session.select(c.source);
      else session.deselect(c.key);
    } catch (e) {
      onSelectError(message(e));
    }
  };
  return (
    <div className="mlogs-sources">
      <div className="kube-row">
        <input type="search" aria-label="Find a source" placeholder="Find a source…" value={find} onChange={(e) => setFind(e.target.value)} />
        <button type="button" className="btn" onClick={refresh}>
          Refresh sources
        </button>
        {loading && <span className="muted">Loading sources…</span>}
      </div>
      {error && (
        <p role="alert" className="feature-error">
          {error}
        </p>
      )}
      {!loading && !error && shown.length === 0 && (
        <p className="muted">{find && (candidates ?? []).length > 0 ? "No matching sources. Clear the source filter." : "No sources found. Refresh to check again."}</p>
      )}
      <ul className="mlogs-list">
        {shown.map((c) => {
          const entry = session.entries.get(c.key);
          const selected = entry?.selected ?? false;
          const stopping = entry?.status === "stopping";
          return (
            <li key={c.key}>
              <label>
                <input
                  type="checkbox"
                  checked={selected}
                  disabled={stopping || (!selected && full)}
                  onChange={(e) => toggle(c, e.target.checked)}
                />
                {c.label} <span className="muted">{c.detail}</span>
              </label>
            </li>
          );
        })}
      </ul>
    </div>
  );
}

function DockerSources({ target, ...props }: PickerProps & { target: DiscoveryTarget }) {
  const src = useSourceList(async (signal) => {
    const out = await runDiscovery(target, dockerPsArgv(), signal);
    return parseDockerContainers(out, true).map((c) => {
      const source: LogSource = { kind: "docker", id: c.id, name: c.name };
      return { source, key: sourceKey(source), label: sourceLabel(source), detail: c.status };
    });
  });
  return <SourceChecklist {...props} {...src} candidates={src.list} />;
}

function PodSources({ target, context, namespace, ...props }: PickerProps & { target: DiscoveryTarget; context: string; namespace: string }) {
  const src = useSourceList(async (signal) => {
    const pods = parseKubePods(await runDiscovery(target, kubePodsArgv(context, namespace), signal));
    if (!pods) throw new Error(MALFORMED_PODS);
    const out: Candidate[] = [];
    for (const p of pods) {
      const containers = p.containers.length > 0 ? p.containers.map((c) => c.name) : [undefined];
      for (const container of containers) {
        const source: LogSource = { kind: "k8s", context, namespace, pod: p.name, ...(container ? { container } : {}) };
        out.push({ source, key: sourceKey(source), label: sourceLabel(source), detail: p.status });
      }
    }
    return out;
  });
  return <SourceChecklist {...props} {...src} candidates={src.list} />;
}

interface ViewProps {
  project: Project;
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  sshBlocked: boolean;
}

function ContainerLogsView({ project, resolveLocationHost, sshBlocked }: ViewProps) {
  const target = useMemo<DiscoveryTarget>(
    () => ({ project, resolveProfile: projectProfileResolver(project, sshBlocked, resolveLocationHost, "Unlock the vault to read logs on this remote project.") }),
    [project, sshBlocked, resolveLocationHost],
  );
  const [browse, setBrowse] = useState<"docker" | "k8s">("docker");
  const [filter, setFilter] = useState("");
  const [selectError, setSelectError] = useState<string | null>(null);
  const sessionRef = useRef<MergedLogSession | null>(null);
  const scheduleRef = useRef<(force?: boolean) => void>(() => {});
  if (!sessionRef.current) {
    sessionRef.current = new MergedLogSession(
      async (_source, argv, signal) => {
        const profile = await target.resolveProfile();
        if (signal.aborted) throw new Error(REQUEST_CANCELLED);
        return runCommand(project.location, argv, { cwd: "/", interactive: false }, profile);
      },
      (outputOnly) => scheduleRef.current(!outputOnly),
    );
  }
  const session = sessionRef.current;
  useEffect(() => () => session.dispose(), [session]);
  const pause = usePauseController<MergedLogRecord>(
    () => session.ring.snapshot(),
    () => session.clear(),
  );
  scheduleRef.current = pause.scheduleRender;

  const compiled: LineFilter | null = useMemo(() => (filter.trim() ? mergedLineFilter(filter) : null), [filter]);
  const all = pause.frozenLines ?? session.ring.snapshot();
  const shown = compiled ? filterRecords(all, compiled) : all;
  const entries = [...session.entries.values()];
  // Without a filter a row is its coloured tag and a text node: 5,000 rows
  // of nested spans each cost the page its layout every frame.
  const renderLine = useCallback(
    (r: MergedLogRecord) => {
      if (compiled)
        return (
          <>
            <span style={{ color: r.color }}>
              [<Highlighted text={r.label} filter={compiled} />]
            </span>{" "}
            <Highlighted text={r.text} filter={compiled} />
          </>
        );
      const tag = sourceColourClass(r.color);
      return (
        <>
          <span className={tag ?? undefined} style={tag ? undefined : { color: r.color }}>{`[${r.label}]`}</span>
          {` ${r.text}`}
        </>
      );
    },
    [compiled],
  );

  const placeholder =
    all.length > 0
      ? "No lines match the filter."
      : entries.some((e) => e.status === "starting" || e.status === "live")
        ? "Waiting for output…"
        : entries.some((e) => e.status === "stopping")
          ? "Stopping log sources…"
          : entries.length > 0
            ? "Selected streams have ended. Retry a source above to follow it again."
            : "Select containers or pods above to start following logs.";
  const ssh = project.location.kind === "ssh";
  const picker = { session, onSelectError: setSelectError };

  return (
    <div className="logviewer mlogs">
      <p className="muted">
        {project.location.kind === "ssh" ? project.location.hostId : "Local host"}
        {" · Read-only logs"}
      </p>
      <p className="muted">
        {`Arrival order, not global timestamp order. Keeps the last ${MERGED_CAPACITY.toLocaleString()} lines across all sources; long lines are split at 2,000 characters.`}
        {ssh && " Over SSH, stopping a tail closes its channel but may leave the remote logs process running."}
      </p>
      <section aria-label="Select sources">
        <h3>{`Select sources (${session.occupied}/${MAX_SOURCES})`}</h3>
        <label>
          {"Browse "}
          <select aria-label="Browse" value={browse} onChange={(e) => setBrowse(e.target.value as "docker" | "k8s")}>
            <option value="docker">Docker containers</option>
            <option value="k8s">Kubernetes pods</option>
          </select>
        </label>
        <p className="muted">Select a source to follow its last 200 lines and new output. Switching the browser keeps selected tails running.</p>
        {browse === "docker" ? (
          <DockerSources target={target} {...picker} />
        ) : (
          <ContextPicker target={target}>
            {(context) => (
              <NamespacePicker target={target} context={context}>
                {(namespace) => <PodSources target={target} context={context} namespace={namespace} {...picker} />}
              </NamespacePicker>
            )}
          </ContextPicker>
        )}
      </section>
      {entries.length > 0 && (
        <ul className="mlogs-selected" aria-label="Selected sources">
          {entries.map((e) => (
            <li key={e.key} data-status={e.status}>
              <span style={{ color: e.color }}>{e.label}</span> <span className="muted">{e.detail}</span>{" "}
              {e.selected && (
                <button type="button" className="btn" onClick={() => session.deselect(e.key)}>
                  Deselect
                </button>
              )}
              {(e.status === "ended" || e.status === "error") && (
                <button
                  type="button"
                  className="btn"
                  onClick={() => {
                    setSelectError(null);
                    try {
                      session.retry(e.key);
                    } catch (err) {
                      setSelectError(message(err));
                    }
                  }}
                >
                  Retry
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
      {selectError && (
        <p role="alert" className="feature-error">
          {selectError}
        </p>
      )}
      <div className="logviewer-toolbar">
        <button type="button" className="btn" onClick={pause.togglePause}>
          {pause.paused ? "Resume" : "Pause"}
        </button>
        <button type="button" className="btn" onClick={pause.clear}>
          Clear
        </button>
        <input className="input" aria-label="Filter" placeholder="Filter (regex or text)…" value={filter} onChange={(e) => setFilter(e.target.value)} />
        <span className="muted logviewer-count">{`${shown.length} / ${all.length} lines${pause.paused ? " · paused" : ""}`}</span>
      </div>
      {compiled && !compiled.isRegex && (
        <p className="muted logviewer-filter-note">Matching literal text. Invalid or complex regular expressions are treated as text to keep filtering responsive.</p>
      )}
      {pause.paused && <p className="muted">View paused. Tails continue in the bounded buffer; older lines may be trimmed before you resume.</p>}
      {/* Rows are keyed by their place, as the Log Viewer's are: when the
          page falls behind, a frame brings in more lines than the ring holds,
          and rows keyed by record would all be made anew (elements created,
          styled and laid out) where rows kept in place only take new text. */}
      <LogViewport
        lines={shown}
        renderLine={renderLine}
        lineText={recordText}
        dropped={session.ring.droppedTotal}
        capacity={MERGED_CAPACITY}
        label="Merged container logs"
        empty={placeholder}
      />
    </div>
  );
}

export interface ContainerLogsPanelProps extends Omit<ViewProps, "project"> {
  project: Project | null;
  onClose(): void;
}

export function ContainerLogsPanel({ project, resolveLocationHost, sshBlocked, onClose }: ContainerLogsPanelProps) {
  return (
    <ProjectToolFrame
      project={project}
      sshBlocked={sshBlocked}
      title="Container Logs"
      description="Follow several Docker containers or Kubernetes pods in one merged view."
      noProject="Open a project first to select log sources on its host."
      onClose={onClose}
    >
      {(p, key) => <ContainerLogsView key={key} project={p} resolveLocationHost={resolveLocationHost} sshBlocked={sshBlocked} />}
    </ProjectToolFrame>
  );
}

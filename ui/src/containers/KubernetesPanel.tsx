// The Kubernetes panel: the kubeconfig contexts of the project's location,
// a context's namespaces, a namespace's pods and one pod's details, with
// "Exec" and "Logs" opened as workspace panes. Each level is keyed by the
// levels above it, so choosing another context drops everything below it
// together with its runs. The pickers serve the merged logs too.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { HostRecord, Location } from "../bridge/backend";
import type { Project } from "../projects/model";
import type { PaneCommand } from "../terminal/workspace";
import { ContainerPaneLauncher } from "./DockerPanel";
import {
  MALFORMED_NAMESPACES,
  MALFORMED_PODS,
  kubeContextNamespaceArgv,
  kubeContextsArgv,
  kubeCurrentContextArgv,
  kubeLogsArgv,
  kubeNamespacesArgv,
  kubePodsArgv,
  kubeShellArgv,
  parseContextNamespace,
  parseCurrentContext,
  parseKubeContexts,
  parseKubeNamespaces,
  parseKubePods,
  podAge,
  podReadyText,
  runDiscovery,
  sortAndFilterPods,
  type DiscoveryTarget,
  type KubePod,
  type PodSortKey,
} from "./kubeCommand";
import { projectProfileResolver } from "./profile";
import { Facts, ProjectToolFrame } from "./ProjectToolFrame";
import "../styles/logs.css";

const message = (e: unknown) => String(e instanceof Error ? e.message : e).replace(/^Error: /, "");

export interface KubeTarget extends DiscoveryTarget {
  project: Project;
  onOpenPane?(command: PaneCommand, profile: HostRecord | null): void;
}

// One level's run: a change or refresh aborts the previous one, leaving
// the level aborts the last.
function useLevelRun() {
  const current = useRef<AbortController | null>(null);
  useEffect(() => () => current.current?.abort(), []);
  return () => {
    current.current?.abort();
    const c = new AbortController();
    current.current = c;
    return c;
  };
}

export function ContextPicker({ target, children }: { target: DiscoveryTarget; children(context: string): ReactNode }) {
  const [contexts, setContexts] = useState<string[]>([]);
  const [selected, setSelected] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [refresh, setRefresh] = useState(0);
  const next = useLevelRun();

  useEffect(() => {
    const c = next();
    setContexts([]);
    setSelected("");
    setError(null);
    setLoading(true);
    void (async () => {
      try {
        const list = parseKubeContexts(await runDiscovery(target, kubeContextsArgv(), c.signal));
        if (c.signal.aborted) return;
        setContexts(list);
        if (list.length === 0) return;
        const current = parseCurrentContext(await runDiscovery(target, kubeCurrentContextArgv(), c.signal));
        if (!c.signal.aborted && current && list.includes(current)) setSelected(current);
      } catch (e) {
        if (!c.signal.aborted) setError(message(e));
      } finally {
        if (!c.signal.aborted) setLoading(false);
      }
    })();
    // The picker is keyed by its target.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [refresh]);

  return (
    <div className="kube-level">
      <div className="kube-row">
        <label>
          {"Context "}
          <select
            aria-label="Context"
            value={selected}
            disabled={loading || contexts.length === 0}
            onChange={(e) => {
              setSelected(e.target.value);
              setError(null);
            }}
          >
            <option value="">Select a context</option>
            {contexts.map((c) => (
              <option key={c} value={c}>
                {c}
              </option>
            ))}
          </select>
        </label>
        <button type="button" className="btn" onClick={() => setRefresh((n) => n + 1)}>
          Refresh contexts
        </button>
        {loading && <span className="muted">Loading contexts…</span>}
      </div>
      {error && (
        <p role="alert" className="feature-error">
          {error}
        </p>
      )}
      {!loading && !error && contexts.length === 0 && (
        <p className="muted">No supported contexts found. Configure kubeconfig on this host, then Refresh contexts.</p>
      )}
      {selected && <div key={selected}>{children(selected)}</div>}
    </div>
  );
}

export function NamespacePicker({ target, context, children }: { target: DiscoveryTarget; context: string; children(namespace: string): ReactNode }) {
  const [namespaces, setNamespaces] = useState<string[]>([]);
  const [selected, setSelected] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [refresh, setRefresh] = useState(0);
  const next = useLevelRun();

  useEffect(() => {
    const c = next();
    setNamespaces([]);
    setSelected("");
    setError(null);
    void (async () => {
      try {
        const own = parseContextNamespace(await runDiscovery(target, kubeContextNamespaceArgv(context), c.signal));
        if (c.signal.aborted) return;
        if (!own) throw new Error("The context has an unsupported namespace name.");
        // The context's own namespace is usable at once, even for a user
        // who may not list namespaces.
        setNamespaces([own]);
        setSelected(own);
        const listed = parseKubeNamespaces(await runDiscovery(target, kubeNamespacesArgv(context), c.signal));
        if (c.signal.aborted) return;
        if (!listed) throw new Error(MALFORMED_NAMESPACES);
        setNamespaces([own, ...listed.filter((n) => n !== own)]);
      } catch (e) {
        if (!c.signal.aborted) setError(message(e));
      }
    })();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [refresh]);

  return (
    <div className="kube-level">
      <div className="kube-row">
        <label>
          {"Namespace "}
          <select aria-label="Namespace" value={selected} onChange={(e) => setSelected(e.target.value)}>
            {selected === "" && <option value="">Loading namespaces…</option>}
            {namespaces.map((n) => (
              <option key={n} value={n}>
                {n}
              </option>
            ))}
          </select>
        </label>
        <button type="button" className="btn" onClick={() => setRefresh((n) => n + 1)}>
          Refresh namespaces
        </button>
      </div>
      {error && (
        <p role="alert" className="feature-error">
          {error}
        </p>
      )}
      {selected && <div key={selected}>{children(selected)}</div>}
    </div>
  );
}

const INTERVALS: ReadonlyArray<[string, number]> = [
  ["Off", 0],
  ["5s", 5_000],
  ["10s", 10_000],
];

const COLUMNS: ReadonlyArray<[PodSortKey, string]> = [
  ["name", "Name"],
  ["ready", "Ready"],
  ["status", "Status"],
  ["restarts", "Restarts"],
  ["age", "Age"],
  ["node", "Node"],
];

export function PodsView({ target, context, namespace }: { target: KubeTarget; context: string; namespace: string }) {
  const [pods, setPods] = useState<KubePod[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [filter, setFilter] = useState("");
  const [sortKey, setSortKey] = useState<PodSortKey>("name");
  const [descending, setDescending] = useState(false);
  const [interval, setIntervalMs] = useState(0);
  const [refresh, setRefresh] = useState(0);
  const next = useLevelRun();

  useEffect(() => {
    const c = next();
    let timer: ReturnType<typeof setTimeout> | null = null;
    setLoading(true);
    setError(null);
    void (async () => {
      try {
        const list = parseKubePods(await runDiscovery(target, kubePodsArgv(context, namespace), c.signal));
        if (c.signal.aborted) return;
        if (!list) throw new Error(MALFORMED_PODS);
        setPods(list);
        setSelected((s) => (s && list.some((p) => p.uid === s) ? s : null));
      } catch (e) {
        if (c.signal.aborted) return;
        setError(message(e));
        setPods([]);
        setSelected(null);
      } finally {
        if (!c.signal.aborted) {
          setLoading(false);
          // The next load starts an interval after this one ended, so two
          // never overlap however slow the cluster answers.
          if (interval > 0) timer = setTimeout(() => setRefresh((n) => n + 1), interval);
        }
      }
    })();
    return () => {
      c.abort();
      if (timer !== null) clearTimeout(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [refresh, interval]);

  const shown = useMemo(() => sortAndFilterPods(pods, sortKey, descending, filter), [pods, sortKey, descending, filter]);
  const current = pods.find((p) => p.uid === selected) ?? null;
  const sortBy = (key: PodSortKey) => {
    if (key === sortKey) setDescending((d) => !d);
    else {
      setSortKey(key);
      setDescending(false);
    }
  };

  return (
    <div className="kube-level">
      <div className="kube-row">
        <label>
          {"Filter pods "}
          <input type="search" aria-label="Filter pods" value={filter} onChange={(e) => setFilter(e.target.value)} />
        </label>
        <label>
          {"Auto-refresh "}
          <select aria-label="Auto-refresh" value={interval} onChange={(e) => setIntervalMs(Number(e.target.value))}>
            {INTERVALS.map(([label, ms]) => (
              <option key={ms} value={ms}>
                {label}
              </option>
            ))}
          </select>
        </label>
        <button type="button" className="btn" onClick={() => setRefresh((n) => n + 1)}>
          Refresh pods
        </button>
        <span className="muted" role="status">
          {loading ? "Loading pods…" : `${shown.length} pods`}
        </span>
      </div>
      {error && (
        <p role="alert" className="feature-error">
          {error}
        </p>
      )}
      <table className="kube-pods">
        <thead>
          <tr>
            {COLUMNS.map(([key, label]) => (
              <th key={key} aria-sort={key === sortKey ? (descending ? "descending" : "ascending") : "none"}>
                <button type="button" className="linklike" onClick={() => sortBy(key)}>
                  {label}
                  {key === sortKey ? (descending ? " ↓" : " ↑") : ""}
                </button>
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {shown.map((p) => (
            <tr key={p.uid} className={p.uid === selected ? "is-selected" : undefined}>
              <td>
                <button type="button" className="linklike" onClick={() => setSelected(p.uid)}>
                  {p.name}
                </button>
              </td>
              <td>{podReadyText(p)}</td>
              <td>{p.status}</td>
              <td>{p.restarts}</td>
              <td title={p.createdAt}>{podAge(p.createdAt)}</td>
              <td>{p.node || "—"}</td>
            </tr>
          ))}
        </tbody>
      </table>
      {!loading && !error && shown.length === 0 && (
        <p className="muted">{filter ? "No matching pods. Clear the filter to see all pods." : "No pods in this namespace. Refresh pods to check again."}</p>
      )}
      {current && <PodDetails key={current.uid} target={target} context={context} namespace={namespace} pod={current} onClose={() => setSelected(null)} />}
    </div>
  );
}

export function PodDetails({ target, context, namespace, pod, onClose }: { target: KubeTarget; context: string; namespace: string; pod: KubePod; onClose(): void }) {
  const [chosen, setChosen] = useState("");
  // A container gone from the refreshed pod falls back to the default one.
  const container = pod.containers.some((c) => c.name === chosen) ? chosen : "";
  const title = [context, namespace, pod.name, ...(container ? [container] : [])].join("/");
  return (
    <section className="kube-details" aria-label={`Details for ${pod.name}`}>
      <div className="kube-row">
        <h3>{pod.name}</h3>
        <button type="button" className="btn" onClick={onClose}>
          Close details
        </button>
      </div>
      <Facts
        facts={[
          ["Phase", pod.phase],
          ["Node", pod.node],
          ["Pod IP", pod.ip],
        ]}
      />
      <ul className="kube-containers">
        {pod.containers.map((c) => (
          <li key={`${c.kind}:${c.name}`}>{`${c.name} (${c.kind}) · ${c.image || "Image unknown"}`}</li>
        ))}
      </ul>
      <details>
        <summary>{`Conditions (${pod.conditions.length})`}</summary>
        {pod.conditions.map((c, i) => (
          <div key={i}>{`${c.type}: ${c.status} ${c.reason} ${c.message}`}</div>
        ))}
      </details>
      <label>
        {"Container "}
        <select aria-label="Container" value={container} onChange={(e) => setChosen(e.target.value)}>
          <option value="">Default container</option>
          {pod.containers.map((c) => (
            <option key={`${c.kind}:${c.name}`} value={c.name}>{`${c.name} (${c.kind})`}</option>
          ))}
        </select>
      </label>
      {target.onOpenPane && (
        <ContainerPaneLauncher
          project={target.project}
          title={title}
          cwd="/"
          shellLabel="Exec"
          shellDisabled={pod.phase !== "Running" || pod.status === "Terminating"}
          shellArgs={(shell, probe) => kubeShellArgv(context, namespace, pod.name, container || null, shell, probe)}
          logsArgs={() => kubeLogsArgv(context, namespace, pod.name, container || null, 200)}
          resolveProfile={target.resolveProfile}
          onOpenPane={target.onOpenPane}
        />
      )}
    </section>
  );
}

interface ViewProps {
  project: Project;
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  sshBlocked: boolean;
  onOpenPane(command: PaneCommand, profile: HostRecord | null): void;
}

function KubernetesView({ project, resolveLocationHost, sshBlocked, onOpenPane }: ViewProps) {
  const target = useMemo<KubeTarget>(
    () => ({
      project,
      resolveProfile: projectProfileResolver(project, sshBlocked, resolveLocationHost, "Unlock the vault to use Kubernetes on this remote project."),
      onOpenPane,
    }),
    [project, sshBlocked, resolveLocationHost, onOpenPane],
  );
  const ssh = project.location.kind === "ssh";
  return (
    <div className="kube-panel">
      <p className="muted">
        {project.root}
        {" · "}
        {project.location.kind === "ssh" ? project.location.hostId : "local"}
      </p>
      {ssh && <p className="muted">Over SSH, Stop closes the channel but may leave the remote kubectl logs process running.</p>}
      <ContextPicker target={target}>
        {(context) => (
          <NamespacePicker target={target} context={context}>
            {(namespace) => <PodsView target={target} context={context} namespace={namespace} />}
          </NamespacePicker>
        )}
      </ContextPicker>
    </div>
  );
}

export interface KubernetesPanelProps extends Omit<ViewProps, "project"> {
  project: Project | null;
  onClose(): void;
}

export function KubernetesPanel({ project, resolveLocationHost, sshBlocked, onOpenPane, onClose }: KubernetesPanelProps) {
  return (
    <ProjectToolFrame
      project={project}
      sshBlocked={sshBlocked}
      title="Kubernetes"
      description="Browse pods, open shells, and follow logs on the active project's host."
      noProject="Open a project first to browse Kubernetes on its host."
      onClose={onClose}
    >
      {(p, key) => <KubernetesView key={key} project={p} resolveLocationHost={resolveLocationHost} sshBlocked={sshBlocked} onOpenPane={onOpenPane} />}
    </ProjectToolFrame>
  );
}

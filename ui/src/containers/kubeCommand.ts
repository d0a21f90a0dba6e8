// Every `kubectl` argument vector of the interface, the readers of kubectl's
// JSON and text output, the failure classes, and the short discovery runs
// that list things. Contexts and names are checked against their rules and
// refused, never quoted: they land on a command line of another machine.
import type { HostRecord, Location } from "../bridge/backend";
import { runCommand } from "../bridge/exec";
import { classifyDockerFailure } from "./dockerCommand";

export const UNSAFE_CONTEXT = "Unsafe Kubernetes context.";
export const UNSAFE_NAME = "Unsafe Kubernetes name.";
export const UNSUPPORTED_SHELL = "Unsupported container shell.";
export const MALFORMED_NAMESPACES = "kubectl returned malformed namespace JSON. Refresh namespaces to retry.";
export const MALFORMED_PODS = "kubectl returned malformed pod JSON. Refresh to retry.";
export const KUBECTL_MISSING = "kubectl isn't installed on the target host. Install kubectl, then Refresh.";
export const REQUEST_CANCELLED = "Request cancelled.";
export const DISCOVERY_TIMED_OUT = "Discovery timed out after 30 seconds. Refresh to retry.";
export const DISCOVERY_TOO_BIG = "Discovery output exceeded the 8 Mi-character limit. Choose a smaller scope.";
export const DISCOVERY_TIMEOUT_MS = 30_000;
export const DISCOVERY_CAP_CHARS = 8_388_608;

const NAME = /^[a-z0-9](?:[a-z0-9.-]*[a-z0-9])?$/;
const CONTEXT = /^[A-Za-z0-9_][A-Za-z0-9_.:@/+~-]*$/;

export function isKubeName(value: unknown): value is string {
  return typeof value === "string" && value.length <= 253 && NAME.test(value);
}

export function isKubeContext(value: unknown): value is string {
  return typeof value === "string" && value.length <= 1024 && CONTEXT.test(value);
}

function checkContext(context: string): void {
  if (!isKubeContext(context)) throw new Error(UNSAFE_CONTEXT);
}

function checkNames(...names: Array<string | null | undefined>): void {
  for (const n of names) if (n !== null && n !== undefined && !isKubeName(n)) throw new Error(UNSAFE_NAME);
}

export type KubeShell = "sh" | "bash";

export const kubeContextsArgv = (): string[] => ["kubectl", "config", "get-contexts", "-o", "name"];
export const kubeCurrentContextArgv = (): string[] => ["kubectl", "config", "current-context"];

export function kubectlBaseArgv(context: string, timeout = "20s"): string[] {
  checkContext(context);
  return ["kubectl", "--context", context, `--request-timeout=${timeout}`];
}

export const kubeContextNamespaceArgv = (context: string): string[] => [
  ...kubectlBaseArgv(context),
  "config",
  "view",
  "--minify",
  "-o",
  "jsonpath={.contexts[0].context.namespace}",
];

export const kubeNamespacesArgv = (context: string): string[] => [...kubectlBaseArgv(context), "get", "namespaces", "-o", "json"];

export function kubePodsArgv(context: string, namespace: string): string[] {
  const base = kubectlBaseArgv(context);
  checkNames(namespace);
  return [...base, "get", "pods", "-n", namespace, "-o", "json"];
}

export function kubeLogsArgv(context: string, namespace: string, pod: string, container?: string | null, tail: number = 200): string[] {
  // Logs follow without end: no request time-out.
  const base = kubectlBaseArgv(context, "0");
  checkNames(namespace, pod, container);
  const count = Number.isInteger(tail) && tail >= 0 ? tail : 200;
  const out = [...base, "logs", "-f", `--tail=${count}`, "--pod-running-timeout=20s", "-n", namespace];
  if (container) out.push("-c", container);
  out.push("--", pod);
  return out;
}

export function kubeShellArgv(
  context: string,
  namespace: string,
  pod: string,
  container?: string | null,
  shell: KubeShell = "sh",
  probe = false,
): string[] {
  const base = kubectlBaseArgv(context, probe ? "20s" : "0");
  checkNames(namespace, pod, container);
  if (shell !== "sh" && shell !== "bash") throw new Error(UNSUPPORTED_SHELL);
  const out = [...base, "exec"];
  if (!probe) out.push("-it");
  out.push("-n", namespace, pod);
  if (container) out.push("-c", container);
  out.push("--", shell);
  if (probe) out.push("-s");
  return out;
}

// ---- readers ----------------------------------------------------------------

const withoutOneBreak = (output: string) => output.replace(/\r?\n$/, "");

export function parseKubeContexts(output: string): string[] {
  const seen = new Set<string>();
  for (const raw of output.split("\n")) {
    const line = raw.replace(/\r/g, "");
    if (isKubeContext(line)) seen.add(line);
  }
  return [...seen];
}

export function parseCurrentContext(output: string): string | null {
  const name = withoutOneBreak(output);
  return isKubeContext(name) ? name : null;
}

export function parseContextNamespace(output: string): string | null {
  const name = withoutOneBreak(output);
  if (name === "") return "default";
  return isKubeName(name) ? name : null;
}

type Json = Record<string, unknown>;
const obj = (v: unknown): Json => (typeof v === "object" && v !== null && !Array.isArray(v) ? (v as Json) : {});
const arr = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const text = (v: unknown): string => (typeof v === "string" ? v : "");

function items(output: string): unknown[] | null {
  let value: unknown;
  try {
    value = JSON.parse(output);
  } catch {
    return null;
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const list = (value as Json).items;
  return Array.isArray(list) ? list : null;
}

export function parseKubeNamespaces(output: string): string[] | null {
  const list = items(output);
  if (!list) return null;
  const names = new Set<string>();
  for (const item of list) {
    const name = obj(obj(item).metadata).name;
    if (isKubeName(name)) names.add(name);
  }
  return [...names].sort();
}

export interface KubeContainer {
  name: string;
  image: string;
  kind: "app" | "init" | "ephemeral";
}

export interface KubeCondition {
  type: string;
  status: string;
  reason: string;
  message: string;
}

export interface KubePod {
  name: string;
  uid: string;
  namespace: string;
  phase: string;
  status: string;
  ready: number;
  total: number;
  restarts: number;
  createdAt: string;
  node: string;
  ip: string;
  containers: KubeContainer[];
  conditions: KubeCondition[];
}

const restartsOf = (status: unknown): number => {
  const n = obj(status).restartCount;
  return typeof n === "number" && Number.isInteger(n) && n >= 0 ? n : 0;
};

function displayStatus(status: Json, phase: string, initStatuses: unknown[], appStatuses: unknown[], deleting: boolean): string {
  let shown = text(status.reason) || phase;
  if (phase === "Succeeded" && !text(status.reason)) shown = "Completed";
  let decided = false;
  for (const s of initStatuses) {
    const state = obj(obj(s).state);
    const waiting = obj(state.waiting);
    const terminated = state.terminated === undefined ? null : obj(state.terminated);
    const waitingReason = state.waiting !== undefined ? text(waiting.reason) : "";
    const failed = terminated !== null && typeof terminated.exitCode === "number" && terminated.exitCode !== 0;
    if (waitingReason || failed) {
      shown = `Init:${waitingReason || (terminated ? text(terminated.reason) : "") || "Error"}`;
      decided = true;
      break;
    }
  }
  if (!decided) {
    const waiting = appStatuses.map((s) => text(obj(obj(obj(s).state).waiting).reason)).find((r) => r !== "");
    if (waiting) shown = waiting;
    else {
      const terminated = appStatuses
        .map((s) => obj(obj(obj(s).state).terminated))
        .find((t) => text(t.reason) !== "" && typeof t.exitCode === "number" && t.exitCode !== 0);
      if (terminated) shown = text(terminated.reason);
    }
  }
  return deleting ? "Terminating" : shown;
}

function podOf(item: unknown): KubePod | null {
  const o = obj(item);
  const metadata = obj(o.metadata);
  const spec = obj(o.spec);
  const status = obj(o.status);
  const name = metadata.name;
  if (!isKubeName(name)) return null;
  const phase = text(status.phase) || "Unknown";
  const appStatuses = arr(status.containerStatuses);
  const initStatuses = arr(status.initContainerStatuses);
  const containers: KubeContainer[] = [];
  for (const [field, kind] of [
    ["containers", "app"],
    ["initContainers", "init"],
    ["ephemeralContainers", "ephemeral"],
  ] as const) {
    for (const c of arr(spec[field])) {
      const cname = obj(c).name;
      if (isKubeName(cname)) containers.push({ name: cname, image: text(obj(c).image), kind });
    }
  }
  const app = containers.filter((c) => c.kind === "app");
  const ready = app.filter((c) => appStatuses.some((s) => obj(s).name === c.name && obj(s).ready === true)).length;
  return {
    name,
    uid: text(metadata.uid) || name,
    namespace: text(metadata.namespace),
    phase,
    status: displayStatus(status, phase, initStatuses, appStatuses, metadata.deletionTimestamp !== undefined && metadata.deletionTimestamp !== null),
    ready,
    total: app.length,
    restarts: [...appStatuses, ...initStatuses].reduce<number>((sum, s) => sum + restartsOf(s), 0),
    createdAt: text(metadata.creationTimestamp),
    node: text(spec.nodeName),
    ip: text(status.podIP),
    containers,
    conditions: arr(status.conditions).map((c) => {
      const k = obj(c);
      return { type: text(k.type), status: text(k.status), reason: text(k.reason), message: text(k.message) };
    }),
  };
}

export function parseKubePods(output: string): KubePod[] | null {
  const list = items(output);
  if (!list) return null;
  const pods: KubePod[] = [];
  for (const item of list) {
    const pod = podOf(item);
    if (pod) pods.push(pod);
  }
  return pods;
}

export const podReadyText = (pod: Pick<KubePod, "ready" | "total">): string => `${pod.ready}/${pod.total}`;

export function podAge(createdAt: string, now: number = Date.now()): string {
  const then = Date.parse(createdAt);
  if (!createdAt || Number.isNaN(then) || !Number.isFinite(now)) return "—";
  const s = Math.max(0, Math.floor((now - then) / 1000));
  if (s < 60) return `${s}s`;
  if (s < 3_600) return `${Math.floor(s / 60)}m`;
  if (s < 86_400) return `${Math.floor(s / 3_600)}h`;
  return `${Math.floor(s / 86_400)}d`;
}

export type PodSortKey = "name" | "ready" | "status" | "restarts" | "age" | "node";

function sortValue(pod: KubePod, key: PodSortKey): string | number {
  switch (key) {
    case "age": {
      const t = Date.parse(pod.createdAt);
      return Number.isNaN(t) ? Number.NaN : -t;
    }
    case "ready":
      return pod.total === 0 ? 0 : pod.ready / pod.total;
    default:
      return pod[key];
  }
}

export function sortAndFilterPods(pods: readonly KubePod[], key: PodSortKey, descending: boolean, filter: string): KubePod[] {
  const needle = filter.toLowerCase();
  const kept = pods.filter(
    (p) => needle === "" || p.name.toLowerCase().includes(needle) || p.status.toLowerCase().includes(needle) || p.node.toLowerCase().includes(needle),
  );
  const compare = (a: KubePod, b: KubePod): number => {
    const x = sortValue(a, key);
    const y = sortValue(b, key);
    let c: number;
    if (typeof x === "number" && typeof y === "number" && !Number.isNaN(x) && !Number.isNaN(y)) c = x - y;
    else c = String(x).localeCompare(String(y));
    if (c === 0) c = a.name.localeCompare(b.name);
    return descending ? -c : c;
  };
  return kept.sort(compare);
}

// ---- failures -----------------------------------------------------------------

export type KubectlFailure = { kind: "not-installed" | "cluster" | "unknown" | "transport"; message: string };

const SHELL_NOT_FOUND = /\bkubectl: (command )?not found|command not found: kubectl(\s|$)/i;
const CLUSTER_WORDS = /timeout|timed out|connection|unable to connect|forbidden|unauthorized|certificate/i;

export function classifyKubectlFailure({ launchError, code, stderr }: { launchError?: string | null; code?: number | null; stderr?: string | null }): KubectlFailure {
  if (launchError) {
    if (/^spawn kubectl: /.test(launchError) && /not found|no such file or directory|ENOENT/i.test(launchError)) {
      return { kind: "not-installed", message: KUBECTL_MISSING };
    }
    return { kind: "transport", message: `Couldn't launch kubectl or reach the host: ${launchError}` };
  }
  const examined = (stderr ?? "").trim();
  if (code === 127 && SHELL_NOT_FOUND.test(examined)) return { kind: "not-installed", message: KUBECTL_MISSING };
  const message = examined || `kubectl exited with status ${code ?? "unknown"}.`;
  return { kind: CLUSTER_WORDS.test(examined) ? "cluster" : "unknown", message };
}

function discoveryFailureText(argv: readonly string[], launchError: string | null, code: number | null, stderr: string): string {
  if (argv[0] === "kubectl") return classifyKubectlFailure({ launchError, code, stderr }).message;
  const f = classifyDockerFailure(launchError, code, stderr);
  if (f.kind === "not-installed") return "Docker isn't installed on this host. Install Docker, then Refresh.";
  if (f.kind === "daemon-down") return "The Docker daemon isn't running. Start Docker, then Refresh.";
  return f.message;
}

export interface DiscoveryTarget {
  project: { location: Location };
  resolveProfile(): Promise<HostRecord | null>;
}

type Runner = typeof runCommand;

// A listing run: its whole standard output, or one failure sentence. The
// first of its end, the time limit, the cap and an abort wins.
export function runDiscovery(
  target: DiscoveryTarget,
  argv: string[],
  signal: AbortSignal,
  run: Runner = runCommand,
  timeoutMs = DISCOVERY_TIMEOUT_MS,
  capChars = DISCOVERY_CAP_CHARS,
): Promise<string> {
  if (signal.aborted) return Promise.reject(new Error(REQUEST_CANCELLED));
  return new Promise<string>((resolve, reject) => {
    let settled = false;
    let cancelRun: (() => void) | null = null;
    const settle = (outcome: { ok: string } | { error: string }) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      signal.removeEventListener("abort", onAbort);
      if ("ok" in outcome) resolve(outcome.ok);
      else {
        cancelRun?.();
        reject(new Error(outcome.error));
      }
    };
    const onAbort = () => settle({ error: REQUEST_CANCELLED });
    const timer = setTimeout(() => settle({ error: DISCOVERY_TIMED_OUT }), timeoutMs);
    signal.addEventListener("abort", onAbort);
    target.resolveProfile().then(
      (profile) => {
        if (settled) return;
        const handle = run(target.project.location, argv, { cwd: "/", interactive: false }, profile);
        cancelRun = () => handle.cancel();
        let out = "";
        let err = "";
        const add = (into: "out" | "err") => (t: string) => {
          if (settled) return;
          if (out.length + err.length + t.length > capChars) {
            out = err = "";
            settle({ error: DISCOVERY_TOO_BIG });
            return;
          }
          if (into === "out") out += t;
          else err += t;
        };
        handle.onStdoutText(add("out"));
        handle.onStderrText(add("err"));
        handle.onExit.then(
          (result) => {
            if (result.code === 0) settle({ ok: out });
            else settle({ error: discoveryFailureText(argv, null, result.code, err) });
          },
          (e: unknown) => settle({ error: discoveryFailureText(argv, String(e instanceof Error ? e.message : e), null, err) }),
        );
      },
      (e: unknown) => settle({ error: String(e instanceof Error ? e.message : e).replace(/^Error: /, "") }),
    );
  });
}

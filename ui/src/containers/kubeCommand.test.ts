import { describe, expect, it } from "vitest";
import type { CommandHandle, ExitResult } from "../bridge/exec";
import {
  DISCOVERY_TOO_BIG,
  KUBECTL_MISSING,
  REQUEST_CANCELLED,
  classifyKubectlFailure,
  isKubeContext,
  isKubeName,
  kubeLogsArgv,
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
  type KubePod,
} from "./kubeCommand";

describe("name rules", () => {
  it.each([
    ["kind-a", true, true],
    ["team_p_z/c@u", true, false],
    ["arn:aws:eks:eu-west-1:1:cluster/x", true, false],
    ["-x", false, false],
    ["Prod", true, false],
    ["a b", false, false],
    ["web.v1", true, true],
    ["x-", true, false],
    ["", false, false],
  ])("%j: context %s, name %s", (value, context, name) => {
    expect(isKubeContext(value)).toBe(context);
    expect(isKubeName(value)).toBe(name);
  });

  it("refuses before building and never quotes", () => {
    expect(() => kubePodsArgv("-ctx", "default")).toThrow("Unsafe Kubernetes context.");
    expect(() => kubePodsArgv("kind-a", "Prod")).toThrow("Unsafe Kubernetes name.");
    expect(() => kubeLogsArgv("kind-a", "default", "-x")).toThrow("Unsafe Kubernetes name.");
    expect(() => kubeShellArgv("kind-a", "default", "p", null, "zsh" as "sh")).toThrow("Unsupported container shell.");
  });

  it("builds streaming commands without a request time-out and the probe with one", () => {
    expect(kubeLogsArgv("kind-a", "ns", "web", "app", Number.NaN)).toEqual([
      "kubectl", "--context", "kind-a", "--request-timeout=0", "logs", "-f", "--tail=200", "--pod-running-timeout=20s", "-n", "ns", "-c", "app", "--", "web",
    ]);
    expect(kubeShellArgv("kind-a", "ns", "web", null, "sh", true)).toEqual([
      "kubectl", "--context", "kind-a", "--request-timeout=20s", "exec", "-n", "ns", "web", "--", "sh", "-s",
    ]);
    expect(kubeShellArgv("kind-a", "ns", "web", "app", "bash")).toEqual([
      "kubectl", "--context", "kind-a", "--request-timeout=0", "exec", "-it", "-n", "ns", "web", "-c", "app", "--", "bash",
    ]);
  });
});

describe("readers", () => {
  it("reads contexts, the current context and the context's namespace", () => {
    expect(parseKubeContexts("kind-a\r\nteam_p_z/c@u\n-bad\nkind-a\n\n")).toEqual(["kind-a", "team_p_z/c@u"]);
    expect(parseCurrentContext("kind-a\n")).toBe("kind-a");
    expect(parseCurrentContext("-x\n")).toBeNull();
    expect(parseContextNamespace("")).toBe("default");
    expect(parseContextNamespace("team\n")).toBe("team");
    expect(parseContextNamespace("Prod")).toBeNull();
  });

  it("reads namespaces sorted, skipping bad names, and refuses what is not a list", () => {
    const json = JSON.stringify({ items: [{ metadata: { name: "zeta" } }, { metadata: { name: "Prod" } }, { metadata: { name: "alpha" } }, { metadata: { name: "zeta" } }, 7] });
    expect(parseKubeNamespaces(json)).toEqual(["alpha", "zeta"]);
    expect(parseKubeNamespaces("[]")).toBeNull();
    expect(parseKubeNamespaces("{}")).toBeNull();
    expect(parseKubeNamespaces("not json")).toBeNull();
  });

  const pod = (over: { metadata?: object; spec?: object; status?: object }) => ({
    metadata: { name: "web", uid: "u1", namespace: "default", creationTimestamp: "2026-01-01T00:00:00Z", ...over.metadata },
    spec: { nodeName: "n1", containers: [{ name: "app", image: "nginx" }, { name: "side" }], ...over.spec },
    status: { phase: "Running", ...over.status },
  });
  const statusOf = (p: object) => parseKubePods(JSON.stringify({ items: [p] }))![0];

  it.each([
    ["an init container waiting", { status: { phase: "Pending", initContainerStatuses: [{ name: "i", state: { waiting: { reason: "PodInitializing" } } }] } }, "Init:PodInitializing"],
    ["an init container failed", { status: { phase: "Pending", initContainerStatuses: [{ name: "i", state: { terminated: { exitCode: 2 } } }] } }, "Init:Error"],
    ["a container waiting", { status: { containerStatuses: [{ name: "app", state: { waiting: { reason: "CrashLoopBackOff" } } }] } }, "CrashLoopBackOff"],
    ["a container failed", { status: { containerStatuses: [{ name: "app", state: { terminated: { reason: "OOMKilled", exitCode: 137 } } }] } }, "OOMKilled"],
    ["a pod being deleted", { metadata: { deletionTimestamp: "2026-01-01T00:00:00Z" }, status: { containerStatuses: [{ name: "app", ready: true, state: { running: {} } }] } }, "Terminating"],
    ["a finished pod", { status: { phase: "Succeeded" } }, "Completed"],
    ["an evicted pod", { status: { phase: "Failed", reason: "Evicted" } }, "Evicted"],
    ["no phase", { status: { phase: 3 } }, "Unknown"],
  ])("status of %s", (_what, over, status) => {
    expect(statusOf(pod(over)).status).toBe(status);
  });

  it("counts ready app containers, adds restarts over every status and skips bad names", () => {
    const p = statusOf(
      pod({
        spec: { initContainers: [{ name: "init" }], ephemeralContainers: [{ name: "Bad_Name" }] },
        status: {
          containerStatuses: [
            { name: "app", ready: true, restartCount: 2 },
            { name: "side", ready: false, restartCount: "9" },
          ],
          initContainerStatuses: [{ name: "init", restartCount: 1 }],
          conditions: [{ type: "Ready", status: "False", reason: "ContainersNotReady" }],
        },
      }),
    );
    expect(podReadyText(p)).toBe("1/2");
    expect(p.restarts).toBe(3);
    expect(p.containers.map((c) => `${c.name}:${c.kind}`)).toEqual(["app:app", "side:app", "init:init"]);
    expect(p.conditions[0]).toEqual({ type: "Ready", status: "False", reason: "ContainersNotReady", message: "" });
    expect(parseKubePods(JSON.stringify({ items: [pod({ metadata: { name: "-x" } })] }))).toEqual([]);
    expect(parseKubePods('{"kind":"PodList"}')).toBeNull();
  });

  it.each([
    [59_000, "59s"],
    [3_601_000, "1h"],
    [3_599_000, "59m"],
    [86_400_000 * 3 + 5, "3d"],
    [-5_000, "0s"],
  ])("age after %d ms is %s", (ms, text) => {
    expect(podAge("2026-01-01T00:00:00Z", Date.parse("2026-01-01T00:00:00Z") + ms)).toBe(text);
  });
  it("an unparsable time has no age", () => expect(podAge("yesterday", Date.now())).toBe("—"));

  it("filters by name, status or node and sorts with the name as tie-break", () => {
    const mk = (name: string, extra: Partial<KubePod>): KubePod => ({
      name, uid: name, namespace: "d", phase: "Running", status: "Running", ready: 1, total: 1, restarts: 0, createdAt: "2026-01-01T00:00:00Z", node: "n", ip: "", containers: [], conditions: [], ...extra,
    });
    const pods = [
      mk("b", { restarts: 10, createdAt: "2026-01-03T00:00:00Z" }),
      mk("a", { restarts: 2, node: "edge", ready: 0, total: 2 }),
      mk("c", { restarts: 2, status: "Pending", createdAt: "2026-01-02T00:00:00Z" }),
    ];
    expect(sortAndFilterPods(pods, "restarts", false, "").map((p) => p.name)).toEqual(["a", "c", "b"]);
    expect(sortAndFilterPods(pods, "restarts", true, "").map((p) => p.name)).toEqual(["b", "c", "a"]);
    expect(sortAndFilterPods(pods, "age", false, "").map((p) => p.name)).toEqual(["b", "c", "a"]);
    expect(sortAndFilterPods(pods, "ready", false, "").map((p) => p.name)).toEqual(["a", "b", "c"]);
    expect(sortAndFilterPods(pods, "name", false, "PEND").map((p) => p.name)).toEqual(["c"]);
    expect(sortAndFilterPods(pods, "name", false, "edge").map((p) => p.name)).toEqual(["a"]);
  });
});

describe("failures", () => {
  it.each([
    [{ code: 127, stderr: "bash: line 1: kubectl: command not found" }, "not-installed", KUBECTL_MISSING],
    [{ code: 127, stderr: "sh: 1: kubectl: not found" }, "not-installed", KUBECTL_MISSING],
    [{ code: 127, stderr: "zsh: command not found: kubectl" }, "not-installed", KUBECTL_MISSING],
    [{ launchError: "spawn kubectl: No such file or directory" }, "not-installed", KUBECTL_MISSING],
    [{ code: 1, stderr: "The connection to the server 127.0.0.1:1 was refused - did you specify the right host or port?\n" }, "cluster", "The connection to the server 127.0.0.1:1 was refused - did you specify the right host or port?"],
    [{ code: 1, stderr: 'Error from server (Forbidden): namespaces is forbidden' }, "cluster", "Error from server (Forbidden): namespaces is forbidden"],
    [{ code: 1, stderr: "error: no context exists with the name" }, "unknown", "error: no context exists with the name"],
    [{ code: 3, stderr: "" }, "unknown", "kubectl exited with status 3."],
    [{ code: null }, "unknown", "kubectl exited with status unknown."],
    [{ launchError: "Authentication failed" }, "transport", "Couldn't launch kubectl or reach the host: Authentication failed"],
  ])("%j", (input, kind, message) => {
    expect(classifyKubectlFailure(input)).toEqual({ kind, message });
  });
});

// A run whose output and end the test drives.
function fakeRun() {
  const calls: string[][] = [];
  let cancelled = 0;
  let out: (t: string) => void = () => {};
  let err: (t: string) => void = () => {};
  let end!: (r: ExitResult) => void;
  const run = (_l: unknown, argv: string[]) => {
    calls.push(argv);
    const handle: Partial<CommandHandle> = {
      onStdoutText: (f) => void (out = f),
      onStderrText: (f) => void (err = f),
      onExit: new Promise<ExitResult>((r) => (end = r)),
      cancel: () => void (cancelled += 1),
    };
    return handle as CommandHandle;
  };
  return { run, calls, out: (t: string) => out(t), err: (t: string) => err(t), end: (r: ExitResult) => end(r), cancelled: () => cancelled };
}

describe("runDiscovery", () => {
  const target = { project: { location: { kind: "local" as const } }, resolveProfile: async () => null };
  const tick = () => new Promise((r) => setTimeout(r, 0));

  it("returns the whole output of a good run", async () => {
    const f = fakeRun();
    const p = runDiscovery(target, ["kubectl", "config", "get-contexts"], new AbortController().signal, f.run as never);
    await tick();
    f.out("a\n");
    f.out("b\n");
    f.end({ code: 0, signal: null });
    await expect(p).resolves.toBe("a\nb\n");
  });

  it("ends a run over the cap with the scope message and no partial list", async () => {
    const f = fakeRun();
    const p = runDiscovery(target, ["kubectl", "get", "namespaces"], new AbortController().signal, f.run as never, 30_000, 10);
    await tick();
    f.out("12345");
    f.err("678901");
    await expect(p).rejects.toThrow(DISCOVERY_TOO_BIG);
    expect(f.cancelled()).toBe(1);
  });

  it("is cancelled by its signal, names Docker's failures for Docker and refuses when the profile is refused", async () => {
    const f = fakeRun();
    const c = new AbortController();
    const p = runDiscovery(target, ["kubectl", "get", "pods"], c.signal, f.run as never);
    await tick();
    c.abort();
    await expect(p).rejects.toThrow(REQUEST_CANCELLED);
    expect(f.cancelled()).toBe(1);

    const d = fakeRun();
    const q = runDiscovery(target, ["docker", "ps"], new AbortController().signal, d.run as never);
    await tick();
    d.err("Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?");
    d.end({ code: 1, signal: null });
    await expect(q).rejects.toThrow("The Docker daemon isn't running. Start Docker, then Refresh.");

    const none = fakeRun();
    const r = runDiscovery({ ...target, resolveProfile: () => Promise.reject(new Error("Unlock the vault.")) }, ["kubectl"], new AbortController().signal, none.run as never);
    await expect(r).rejects.toThrow("Unlock the vault.");
    expect(none.calls).toEqual([]);
  });
});

// The Docker host scan: the local machine and every saved SSH host probed
// read-only (`docker version`, then `ps` and `images` together), a few
// hosts at a time, each under one time limit. A host's failure stays in its
// own result; nothing here throws to the caller.
import type { HostRecord, Location } from "../bridge/backend";
import { runCommand } from "../bridge/exec";
import { protocolOf } from "../hosts/model";
import { classifyDockerFailure, dockerImagesArgv, dockerPsArgv, dockerVersionArgv, parseDockerContainers } from "./dockerCommand";

export const SCAN_TIMEOUT_MS = 12_000;
export const SCAN_CONCURRENCY = 4;
const STDOUT_CAP = 4_194_304;
const STDERR_CAP = 65_536;

export const LOCKED_TEXT = "Locked — unlock the vault to scan this host.";
const TIMED_OUT = "Connection timed out.";
const AUTH_REQUIRED = "Authentication is required to reach this host.";
const CANCELLED = "Scan cancelled.";

export interface HostScanTarget {
  location: Location;
  hostLabel: string;
  locked: boolean;
  resolveProfile?: () => Promise<HostRecord | null>;
}

export type ScanState = "docker" | "no-docker" | "denied" | "unreachable";

export type DockerProbe =
  | { state: "docker"; serverVersion: string }
  | { state: "no-docker" }
  | { state: "denied"; message: string }
  | { state: "unreachable"; reason: "transport" | "daemon-down"; message: string };

export interface HostScanResult {
  location: Location;
  hostLabel: string;
  state: ScanState;
  serverVersion?: string;
  running: number;
  total: number;
  images: number;
  error?: string;
}

export interface ScanRunResult {
  stdout: string;
  stderr: string;
  code: number | null;
  launchError: string | null;
}

export type ScanRunner = (location: Location, argv: string[], profile: HostRecord | null, signal: AbortSignal) => Promise<ScanRunResult>;

export const targetKey = (location: Location): string => (location.kind === "local" ? "local" : `ssh:${location.hostId}`);

export function scanTargets(
  hosts: readonly HostRecord[],
  sshBlocked: boolean,
  resolve: (location: Location) => Promise<HostRecord | null>,
): HostScanTarget[] {
  const out: HostScanTarget[] = [{ location: { kind: "local" }, hostLabel: "This machine (local)", locked: false }];
  for (const h of hosts) {
    if (typeof h.id !== "string" || h.id === "" || protocolOf(h as { protocol?: unknown }) !== "ssh") continue;
    const location: Location = { kind: "ssh", hostId: h.id };
    out.push({
      location,
      hostLabel: (typeof h.label === "string" && h.label.trim()) || h.host,
      locked: sshBlocked,
      resolveProfile: sshBlocked ? undefined : () => resolve(location),
    });
  }
  return out;
}

// Never rejects: a launch or transport failure comes back as `launchError`.
export const scanRun: ScanRunner = (location, argv, profile, signal) =>
  new Promise<ScanRunResult>((resolve) => {
    let stdout = "";
    let stderr = "";
    let capped = false;
    const handle = runCommand(location, argv, { cwd: "/", env: { LC_ALL: "C" }, interactive: false }, profile);
    const onAbort = () => handle.cancel();
    if (signal.aborted) handle.cancel();
    else signal.addEventListener("abort", onAbort);
    handle.onStdoutText((t) => {
      if (capped) return;
      if (stdout.length + t.length > STDOUT_CAP) {
        stdout += t.slice(0, STDOUT_CAP - stdout.length);
        capped = true;
        handle.cancel();
        return;
      }
      stdout += t;
    });
    handle.onStderrText((t) => {
      if (stderr.length < STDERR_CAP) stderr += t.slice(0, STDERR_CAP - stderr.length);
    });
    handle.onExit.then(
      (r) => {
        signal.removeEventListener("abort", onAbort);
        resolve({ stdout, stderr, code: r.code, launchError: null });
      },
      (e: unknown) => {
        signal.removeEventListener("abort", onAbort);
        resolve({ stdout, stderr, code: null, launchError: String(e instanceof Error ? e.message : e) });
      },
    );
  });

export function classifyDockerProbe({ launchError, code, stdout, stderr }: Omit<ScanRunResult, "code"> & { code: number | null }): DockerProbe {
  if (launchError) {
    const f = classifyDockerFailure(launchError);
    if (f.kind === "not-installed") return { state: "no-docker" };
    return { state: "unreachable", reason: "transport", message: f.kind === "transport" ? f.message : launchError };
  }
  if (code === 0) return { state: "docker", serverVersion: stdout.trim() };
  const err = stderr.trim();
  if (code === null) return { state: "unreachable", reason: "transport", message: err || "The host stopped responding." };
  if (/permission denied|access is denied|got permission denied/i.test(stderr)) return { state: "denied", message: stderr };
  const f = classifyDockerFailure(null, code, stderr);
  if (f.kind === "not-installed") return { state: "no-docker" };
  if (f.kind === "daemon-down") return { state: "unreachable", reason: "daemon-down", message: stderr || "The Docker daemon isn't running." };
  return { state: "unreachable", reason: "transport", message: f.kind === "unknown" ? f.message : stderr };
}

const good = (r: ScanRunResult) => r.code === 0 && !r.launchError;

function countImages(output: string): number {
  let n = 0;
  for (const line of output.split("\n")) {
    if (line.trim() === "") continue;
    try {
      const v: unknown = JSON.parse(line);
      if (typeof v === "object" && v !== null && !Array.isArray(v)) n += 1;
    } catch {
      // not an image record
    }
  }
  return n;
}

export async function scanDockerHost(
  target: HostScanTarget,
  runner: ScanRunner,
  options: { signal?: AbortSignal; timeoutMs?: number } = {},
): Promise<HostScanResult> {
  const base = { location: target.location, hostLabel: target.hostLabel, running: 0, total: 0, images: 0 };
  const unreachable = (error: string): HostScanResult => ({ ...base, state: "unreachable", error });
  if (target.locked) return unreachable(LOCKED_TEXT);
  const scanSignal = options.signal ?? new AbortController().signal;
  let profile: HostRecord | null = null;
  if (target.resolveProfile) {
    try {
      profile = await target.resolveProfile();
    } catch (e) {
      return unreachable(String(e instanceof Error ? e.message : e).replace(/^Error: /, ""));
    }
    if (!profile) return unreachable(AUTH_REQUIRED);
  }
  if (scanSignal.aborted) return unreachable(CANCELLED);
  const host = new AbortController();
  let timedOut = false;
  const onAbort = () => host.abort();
  scanSignal.addEventListener("abort", onAbort);
  const timer = setTimeout(() => {
    timedOut = true;
    host.abort();
  }, options.timeoutMs ?? SCAN_TIMEOUT_MS);
  try {
    const probe = classifyDockerProbe(await runner(target.location, dockerVersionArgv(), profile, host.signal));
    if (probe.state !== "docker") {
      const error = probe.state === "no-docker" ? undefined : timedOut ? TIMED_OUT : probe.message;
      return { ...base, state: probe.state, ...(error !== undefined ? { error } : {}) };
    }
    const [ps, images] = await Promise.all([
      runner(target.location, dockerPsArgv(), profile, host.signal),
      runner(target.location, dockerImagesArgv(), profile, host.signal),
    ]);
    const containers = good(ps) ? parseDockerContainers(ps.stdout) : [];
    const result: HostScanResult = {
      ...base,
      state: "docker",
      ...(probe.serverVersion ? { serverVersion: probe.serverVersion } : {}),
      total: containers.length,
      running: containers.filter((c) => c.state.trim().toLowerCase() === "running").length,
      images: good(images) ? countImages(images.stdout) : 0,
    };
    if (!good(ps) || !good(images)) {
      result.error = timedOut ? "Docker is up, but the container/image counts timed out." : "Docker is up, but the container/image counts were unavailable.";
    }
    return result;
  } catch (e) {
    return unreachable(timedOut ? TIMED_OUT : String(e instanceof Error ? e.message : e));
  } finally {
    clearTimeout(timer);
    scanSignal.removeEventListener("abort", onAbort);
  }
}

export async function scanDockerHosts(
  targets: readonly HostScanTarget[],
  runner: ScanRunner,
  options: { concurrency?: number; timeoutMs?: number; signal?: AbortSignal; onResult?(result: HostScanResult, index: number): void } = {},
): Promise<HostScanResult[]> {
  if (targets.length === 0) return [];
  const signal = options.signal ?? new AbortController().signal;
  const results: Array<HostScanResult | undefined> = new Array(targets.length);
  let nextIndex = 0;
  const worker = async () => {
    while (!signal.aborted && nextIndex < targets.length) {
      const index = nextIndex++;
      const result = await scanDockerHost(targets[index], runner, { signal, timeoutMs: options.timeoutMs });
      if (signal.aborted) return;
      results[index] = result;
      options.onResult?.(result, index);
    }
  };
  const workers = Math.max(1, Math.min(options.concurrency ?? SCAN_CONCURRENCY, targets.length));
  await Promise.all(Array.from({ length: workers }, worker));
  return results.filter((r): r is HostScanResult => r !== undefined);
}

export function hostScanSummary(result: HostScanResult): string {
  switch (result.state) {
    case "docker":
      return `${result.serverVersion ? `Docker ${result.serverVersion}` : "Docker"} · ${result.running} running / ${result.total} · ${result.images} ${result.images === 1 ? "image" : "images"}`;
    case "no-docker":
      return "No Docker";
    case "denied":
      return "Permission denied";
    default:
      return "Unreachable";
  }
}

export const scanTone = (result: HostScanResult | undefined): "ok" | "warn" | "off" =>
  result?.state === "docker" ? "ok" : result?.state === "denied" ? "warn" : "off";

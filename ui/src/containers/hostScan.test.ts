import { describe, expect, it } from "vitest";
import {
  LOCKED_TEXT,
  classifyDockerProbe,
  hostScanSummary,
  scanDockerHost,
  scanDockerHosts,
  scanTargets,
  type HostScanTarget,
  type ScanRunResult,
  type ScanRunner,
} from "./hostScan";

const ok = (stdout: string): ScanRunResult => ({ stdout, stderr: "", code: 0, launchError: null });
const failed = (code: number | null, stderr: string, launchError: string | null = null): ScanRunResult => ({ stdout: "", stderr, code, launchError });

describe("classifyDockerProbe", () => {
  it.each([
    [ok("27.5.1\n"), { state: "docker", serverVersion: "27.5.1" }],
    [failed(null, "", "spawn docker: No such file or directory"), { state: "no-docker" }],
    [failed(127, "sh: 1: docker: not found"), { state: "no-docker" }],
    [
      failed(1, "permission denied while trying to connect to the Docker daemon socket at unix:///var/run/docker.sock"),
      { state: "denied", message: "permission denied while trying to connect to the Docker daemon socket at unix:///var/run/docker.sock" },
    ],
    [
      failed(1, "Cannot connect to the Docker daemon at unix:///x.sock. Is the docker daemon running?"),
      { state: "unreachable", reason: "daemon-down", message: "Cannot connect to the Docker daemon at unix:///x.sock. Is the docker daemon running?" },
    ],
    [failed(null, ""), { state: "unreachable", reason: "transport", message: "The host stopped responding." }],
    [failed(null, "", "Authentication failed"), { state: "unreachable", reason: "transport", message: "Authentication failed" }],
    [failed(2, "boom"), { state: "unreachable", reason: "transport", message: "boom" }],
  ])("%j", (run, probe) => expect(classifyDockerProbe(run)).toEqual(probe));
});

const local: HostScanTarget = { location: { kind: "local" }, hostLabel: "This machine (local)", locked: false };
const ps = ['{"ID":"a","State":"running"}', '{"ID":"b","State":" Exited "}', '{"ID":"c","State":"RUNNING"}'].join("\n");

function runner(answers: Record<string, ScanRunResult | "hang">, log: string[] = []): ScanRunner {
  return (_location, argv, _profile, signal) => {
    log.push(argv[1]);
    const a = answers[argv[1]];
    if (a === "hang") return new Promise((resolve) => signal.addEventListener("abort", () => resolve(failed(null, ""))));
    return Promise.resolve(a);
  };
}

describe("scanDockerHost", () => {
  it("counts running and all containers and image records", async () => {
    const r = await scanDockerHost(local, runner({ version: ok("27.5.1"), ps: ok(ps), images: ok('{"ID":"i"}\n[1]\nnot json\n{"ID":"j"}\n') }));
    expect(r).toMatchObject({ state: "docker", serverVersion: "27.5.1", running: 2, total: 3, images: 2 });
    expect(hostScanSummary(r)).toBe("Docker 27.5.1 · 2 running / 3 · 2 images");
    expect(r.error).toBeUndefined();
  });

  it("keeps the version and the container counts when the images run fails", async () => {
    const r = await scanDockerHost(local, runner({ version: ok(""), ps: ok(ps), images: failed(1, "boom") }));
    expect(r).toMatchObject({ state: "docker", running: 2, total: 3, images: 0, error: "Docker is up, but the container/image counts were unavailable." });
    expect(r.serverVersion).toBeUndefined();
    expect(hostScanSummary({ ...r, images: 1 })).toBe("Docker · 2 running / 3 · 1 image");
  });

  it("times out a host that never answers with one timer for all its commands", async () => {
    const r = await scanDockerHost(local, runner({ version: "hang" }), { timeoutMs: 20 });
    expect(r).toMatchObject({ state: "unreachable", error: "Connection timed out." });
    const counts = await scanDockerHost(local, runner({ version: ok("1"), ps: "hang", images: ok("") }), { timeoutMs: 20 });
    expect(counts.error).toBe("Docker is up, but the container/image counts timed out.");
  });

  it("runs nothing for a locked host, a refused profile or an aborted scan", async () => {
    const log: string[] = [];
    const run = runner({}, log);
    const ssh = { location: { kind: "ssh" as const, hostId: "h" }, hostLabel: "web" };
    expect(await scanDockerHost({ ...ssh, locked: true }, run)).toMatchObject({ state: "unreachable", error: LOCKED_TEXT });
    expect(await scanDockerHost({ ...ssh, locked: false, resolveProfile: async () => null }, run)).toMatchObject({ error: "Authentication is required to reach this host." });
    expect(await scanDockerHost({ ...ssh, locked: false, resolveProfile: () => Promise.reject(new Error("Error: nope")) }, run)).toMatchObject({ error: "nope" });
    const c = new AbortController();
    c.abort();
    expect(await scanDockerHost(local, run, { signal: c.signal })).toMatchObject({ error: "Scan cancelled." });
    expect(log).toEqual([]);
  });
});

describe("scanDockerHosts", () => {
  it("lists local first, then SSH hosts only, and locks them while the vault is locked", () => {
    const hosts = [
      { id: "a", label: "", host: "a.example", port: 22, username: "u", auth: "agent" as const },
      { id: "t", label: "tel", host: "t", port: 23, username: "u", auth: "agent" as const, protocol: "telnet" },
      { id: "b", label: "Bee", host: "b", port: 22, username: "u", auth: "agent" as const },
    ];
    const open = scanTargets(hosts, false, async () => null);
    expect(open.map((t) => [t.hostLabel, t.locked])).toEqual([["This machine (local)", false], ["a.example", false], ["Bee", false]]);
    expect(scanTargets(hosts, true, async () => null).map((t) => t.locked)).toEqual([false, true, true]);
  });

  it("keeps at most the concurrency in flight and answers in target order", async () => {
    let inFlight = 0;
    let most = 0;
    const run: ScanRunner = async (location, argv) => {
      inFlight += 1;
      most = Math.max(most, inFlight);
      await new Promise((r) => setTimeout(r, 1));
      inFlight -= 1;
      return argv[1] === "version" ? ok(location.kind === "ssh" ? location.hostId : "local") : ok("");
    };
    const targets = Array.from({ length: 9 }, (_, i): HostScanTarget => ({ location: { kind: "ssh", hostId: `h${i}` }, hostLabel: `h${i}`, locked: false }));
    const seen: number[] = [];
    const results = await scanDockerHosts(targets, run, { concurrency: 4, onResult: (_r, i) => seen.push(i) });
    expect(results.map((r) => r.serverVersion)).toEqual(targets.map((t) => t.hostLabel));
    expect(seen.sort((a, b) => a - b)).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8]);
    expect(most).toBeLessThanOrEqual(4 * 2);
    expect(await scanDockerHosts([], run)).toEqual([]);
  });
});

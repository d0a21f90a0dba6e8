import { describe, expect, it } from "vitest";
import type { CommandHandle, ExitResult } from "../bridge/exec";
import {
  DOCKER_CANCELLED,
  DOCKER_CAPPED,
  DOCKER_TIMED_OUT,
  PROBE_TIMED_OUT,
  dockerFailureText,
  dockerRequest,
  probeOutcome,
  probeShell,
  saysShMissing,
} from "./dockerRun";

// A run the test drives: output and the end come when the test says.
function fakeRun() {
  const out: ((c: Uint8Array) => void)[] = [];
  const text: ((t: string) => void)[] = [];
  let end!: (r: ExitResult) => void;
  const state = { cancelled: false, argv: [] as string[], options: {} as Record<string, unknown> };
  const handle: CommandHandle = {
    execId: "x",
    onStdout: (l) => out.push(l),
    onStderr: (l) => out.push(l),
    onStdoutText: (l) => text.push(l),
    onStderrText: (l) => text.push(l),
    onExit: new Promise<ExitResult>((r) => (end = r)),
    write: async () => {},
    cancel: () => void (state.cancelled = true),
  };
  const run = ((_loc: unknown, argv: string[], options: Record<string, unknown>) => {
    state.argv = argv;
    state.options = options;
    return handle;
  }) as never;
  return { run, state, emit: (s: string) => out.forEach((l) => l(new TextEncoder().encode(s))), emitText: (s: string) => text.forEach((l) => l(s)), end: (r: ExitResult) => end(r) };
}

const local = { kind: "local" } as const;

describe("dockerRequest", () => {
  it("runs with LC_ALL=C in the folder and returns both streams", async () => {
    const f = fakeRun();
    const p = dockerRequest(local, ["docker", "ps"], "/", null, new AbortController().signal, f.run);
    f.emit("héllo");
    f.end({ code: 0, signal: null });
    await expect(p).resolves.toEqual({ stdout: "héllo", stderr: "héllo", result: { code: 0, signal: null } });
    expect(f.state.options).toMatchObject({ cwd: "/", env: { LC_ALL: "C" } });
  });

  it("fails past 8 MiB and cancels the run", async () => {
    const f = fakeRun();
    const p = dockerRequest(local, ["docker", "ps"], "/", null, new AbortController().signal, f.run);
    f.emit("x".repeat(4 * 1024 * 1024 + 1));
    await expect(p).rejects.toThrow(DOCKER_CAPPED);
    expect(f.state.cancelled).toBe(true);
  });

  it("fails on abort, before and during the run, and on time-out", async () => {
    const pre = new AbortController();
    pre.abort();
    await expect(dockerRequest(local, ["docker"], "/", null, pre.signal, fakeRun().run)).rejects.toThrow(DOCKER_CANCELLED);
    const during = new AbortController();
    const f = fakeRun();
    const p = dockerRequest(local, ["docker"], "/", null, during.signal, f.run);
    during.abort();
    await expect(p).rejects.toThrow(DOCKER_CANCELLED);
    const slow = fakeRun();
    await expect(dockerRequest(local, ["docker"], "/", null, new AbortController().signal, slow.run, 1)).rejects.toThrow(DOCKER_TIMED_OUT);
    expect(slow.state.cancelled).toBe(true);
  });
});

describe("shell probe", () => {
  it.each<[string, boolean]>([
    ['OCI runtime exec failed: exec failed: unable to start container process: exec: "sh": executable file not found in $PATH', true],
    ["exec: 'sh': no such file or directory", true],
    ["/bin/sh: not found", true],
    ["sh: No such file or directory", true],
    ["bash: sh is fine", false],
    ["Error response from daemon: container is not running", false],
  ])("%s → sh missing %s", (output, missing) => {
    expect(saysShMissing(output)).toBe(missing);
  });

  it.each<[ExitResult, string, unknown]>([
    [{ code: 0, signal: null }, "", { shell: "sh" }],
    [{ code: 127, signal: null }, 'exec: "sh": executable file not found in $PATH', { shell: "bash" }],
    [{ code: 1, signal: null }, "  container is not running \n", { error: "container is not running" }],
    [{ code: 2, signal: null }, "", { error: "Shell check exited with code 2." }],
    [{ code: null, signal: "KILL" }, "", { error: "Shell check exited with code unknown." }],
  ])("%j %j", (result, output, outcome) => {
    expect(probeOutcome(result, output)).toEqual(outcome);
  });

  it("a probe that never answers times out and is cancelled", async () => {
    const f = fakeRun();
    await expect(probeShell(local, ["docker", "exec", "c", "sh", "-s"], "/", null, new AbortController().signal, f.run, 1)).resolves.toEqual({ error: PROBE_TIMED_OUT });
    expect(f.state.cancelled).toBe(true);
    expect(f.state.options).toMatchObject({ stdinOpen: false });
  });
});

describe("dockerFailureText", () => {
  it.each<[Parameters<typeof dockerFailureText>[0], boolean, string, string]>([
    [{ kind: "not-installed" }, true, "Docker isn't installed", "The `docker` command was not found on the remote host."],
    [{ kind: "not-installed" }, false, "Docker isn't installed", "The `docker` command was not found on this machine. Install Docker (Desktop or the CLI), then Refresh."],
    [{ kind: "daemon-down" }, false, "The Docker daemon isn't running", "Docker is installed but its daemon is unreachable. Start Docker, then Refresh."],
    [{ kind: "transport", message: "boom" }, false, "Couldn't run Docker", "boom"],
    [{ kind: "unknown", message: "odd" }, true, "docker reported an error", "odd"],
  ])("%j ssh=%s", (failure, ssh, title, detail) => {
    expect(dockerFailureText(failure, ssh)).toEqual({ title, detail });
  });
});

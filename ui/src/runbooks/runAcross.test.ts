import { spawn } from "node:child_process";
import { describe, expect, test } from "vitest";
import type { HostRecord } from "../bridge/backend";
import type { ExitResult } from "../bridge/exec";
import type { KeyValueStorage } from "./model";
import {
  COMMAND_MESSAGE,
  confirmationText,
  copyText,
  DESTINATION_CHANGED,
  failedHostIds,
  fanOut,
  NO_PROFILE,
  normalizeSettings,
  readSettings,
  retainOutputs,
  RUN_ACROSS_KEY,
  runOneHost,
  runPool,
  shellCommandArgv,
  summarizeResults,
  type HostRunResult,
  type RunHandle,
} from "./runAcross";

// A real local process behind the run handle the panel uses.
function localRun(argv: string[]): RunHandle {
  const child = spawn(argv[0], argv.slice(1), { stdio: ["ignore", "pipe", "pipe"] });
  const onExit = new Promise<ExitResult>((resolve, reject) => {
    child.on("error", reject);
    child.on("close", (code, signal) => resolve({ code, signal }));
  });
  return {
    onStdoutText: (l) => child.stdout.setEncoding("utf8").on("data", l),
    onStderrText: (l) => child.stderr.setEncoding("utf8").on("data", l),
    onExit,
    cancel: () => void child.kill("SIGKILL"),
  };
}

describe("settings", () => {
  test.each([
    [null, { source: "command", command: "", hostIds: [], group: "", concurrency: 5, timeoutSec: 0 }],
    [
      { source: "runbook", command: "uptime", hostIds: ["a", "a", "", "b", 3, "x".repeat(101)], group: "prod", concurrency: 250.7, timeoutSec: -3 },
      { source: "runbook", command: "uptime", hostIds: ["a", "b"], group: "prod", concurrency: 100, timeoutSec: 0 },
    ],
    [{ source: "other", command: "x".repeat(16_001), concurrency: Number.NaN, timeoutSec: 99_999.9, group: 7 }, { source: "command", command: "", hostIds: [], group: "", concurrency: 5, timeoutSec: 86_400 }],
  ])("normalised %#", (value, want) => {
    expect(normalizeSettings(value)).toEqual(want);
  });

  test.each([
    [undefined, false],
    ['{"concurrency":3}', false],
    ["{oops", true],
    ["[1,2]", true],
  ])("stored %s unreadable: %s", (raw, unreadable) => {
    const storage = (): KeyValueStorage => ({ getItem: (k) => (k === RUN_ACROSS_KEY && raw !== undefined ? raw : null), setItem: () => {} });
    expect(!!readSettings(storage).unreadable).toBe(unreadable);
  });
});

test("a shell command's vector, and its refusals", () => {
  expect(shellCommandArgv("uname -a", "sh")).toEqual(["/bin/sh", "-c", "uname -a", "pelko-runmany"]);
  expect(shellCommandArgv("uname -a", "bash")).toEqual(["/bin/bash", "--noprofile", "--norc", "-c", "uname -a", "pelko-runmany"]);
  for (const bad of ["  ", "a\0b", "x".repeat(16_001)]) expect(() => shellCommandArgv(bad, "sh")).toThrow(COMMAND_MESSAGE);
  expect(COMMAND_MESSAGE).toBe("Command must be nonempty, NUL-free, and at most 16,000 characters.");
});

describe("the pool", () => {
  test("never more than the concurrency at once, results in item order, errors mapped", async () => {
    let running = 0;
    let peak = 0;
    const results = await runPool(
      Array.from({ length: 12 }, (_, i) => i),
      3,
      async (n) => {
        running++;
        peak = Math.max(peak, running);
        await new Promise((r) => setTimeout(r, (12 - n) % 4));
        running--;
        if (n === 5) throw new Error("five");
        return n * 2;
      },
      (e) => -1,
    );
    expect(peak).toBe(3);
    expect(results).toEqual([0, 2, 4, 6, 8, -1, 12, 14, 16, 18, 20, 22]);
    expect(await runPool([], 3, async () => 1)).toEqual([]);
    await expect(runPool([1], Number.NaN, async () => { throw new Error("x"); })).rejects.toThrow("x");
  });
});

describe("one host (real processes)", () => {
  test.each([
    [["/bin/sh", "-c", "echo out; echo err >&2", "x"], "ok", 0, "out\n", "err\n"],
    [["/bin/sh", "-c", "exit 3", "x"], "failed", 3, "", ""],
  ])("%j ends %s", async (argv, status, code, stdout, stderr) => {
    const r = await runOneHost(() => localRun(argv as string[]));
    expect([r.status, r.exitCode, r.stdout, r.stderr]).toEqual([status, code, stdout, stderr]);
    expect(r.durationMs).toBeGreaterThanOrEqual(0);
  });

  test("a hung host times out and frees its slot; output is capped", async () => {
    const hung = await runOneHost(() => localRun(["/bin/sh", "-c", "echo started; exec sleep 60", "x"]), { timeoutMs: 300 });
    expect(hung.status).toBe("timed-out");
    const big = await runOneHost(() => localRun(["/bin/sh", "-c", "head -c 100000 /dev/zero | tr '\\0' a", "x"]));
    expect([big.status, big.stdout.length, big.truncated]).toEqual(["ok", 64_000, true]);
  });

  test("aborted before or during the run; a starter that throws", async () => {
    const ac = new AbortController();
    ac.abort();
    expect((await runOneHost(() => localRun(["/bin/true"]), { signal: ac.signal })).status).toBe("cancelled");
    const during = new AbortController();
    const pending = runOneHost(() => localRun(["/bin/sleep", "60"]), { signal: during.signal });
    setTimeout(() => during.abort(), 50);
    expect((await pending).status).toBe("cancelled");
    const thrown = await runOneHost(() => {
      throw new Error("Error: no route");
    });
    expect([thrown.status, thrown.error]).toEqual(["error", "no route"]);
  });
});

const result = (i: number, status: HostRunResult["status"], out = "x"): HostRunResult => ({
  hostId: `h${i}`, label: `H${i}`, target: `u@h${i}:22`, status, exitCode: status === "ok" ? 0 : null, signal: null,
  stdout: out, stderr: "", truncated: false, durationMs: 1,
});

test("summary, failures, retention and copy", () => {
  const list = [result(1, "ok"), result(2, "failed"), result(3, "timed-out"), result(4, "running"), result(5, "pending"), result(6, "cancelled"), result(7, "error")];
  expect(summarizeResults(list)).toBe("1 ok / 4 failed · 1 running · 1 queued");
  expect(failedHostIds(list)).toEqual(["h2", "h3", "h6", "h7"]);
  const many = [...Array.from({ length: 60 }, (_, i) => result(i, "ok")), result(99, "failed")];
  const kept = retainOutputs(many);
  expect(kept.filter((r) => r.outputTrimmed).map((r) => r.hostId)).toEqual(Array.from({ length: 10 }, (_, i) => `h${50 + i}`));
  expect(kept[60].stdout).toBe("x");
  expect(copyText({ ...result(1, "ok", "hello"), error: "e" })).toBe("# H1 (u@h1:22) — OK exit 0\n--- stdout ---\nhello\n--- error ---\ne");
});

test("the confirmation lists 20 targets and how many more", () => {
  const targets = Array.from({ length: 23 }, (_, i) => ({ label: `H${i}`, username: "u", host: `h${i}`, port: 22 }));
  const text = confirmationText(["/bin/sh", "-c", "uname -a", "pelko-runmany"], "", targets);
  const lines = text.split("\n");
  expect(lines[0]).toBe("Run this command NON-INTERACTIVELY on 23 hosts?");
  expect(lines.filter((l) => l.startsWith("  • ")).length).toBe(20);
  expect(lines).toContain("  • H19 — u@h19:22");
  expect(lines).toContain("  …and 3 more");
  expect(lines).toContain("Working directory: each host's login directory");
  expect(confirmationText(["a"], "/srv", targets.slice(0, 1), "ls").split("\n").slice(0, 4)).toEqual([
    "Run this command NON-INTERACTIVELY on 1 host?", "", "Source block:", '"ls"',
  ]);
});

describe("the fan-out (real processes)", () => {
  const profile = (id: string): HostRecord => ({ id, host: id, port: 22, username: "u", auth: "agent" });
  function setup(scripts: Record<string, string>, over: { saved?: (id: string) => string | null; resolve?: (id: string) => Promise<HostRecord | null>; concurrency?: number; timeoutMs?: number } = {}) {
    const ac = new AbortController();
    const status: Record<string, Partial<HostRunResult>> = {};
    const order: string[] = [];
    const run = () =>
      fanOut(
        Object.keys(scripts).map((id) => ({ id, confirmed: `fp:${id}` })),
        {
          signal: ac.signal,
          concurrency: over.concurrency ?? 5,
          timeoutMs: over.timeoutMs,
          savedFingerprint: over.saved ?? ((id) => `fp:${id}`),
          resolve: over.resolve ?? (async (id) => profile(id)),
          fingerprint: (p) => `fp:${p.id}`,
          start: (id) => (order.push(id), localRun(["/bin/sh", "-c", scripts[id], "pelko-runmany"])),
          update: (id, patch) => void (status[id] = { ...status[id], ...patch }),
          alive: () => true,
        },
      );
    return { ac, status, order, run };
  }

  test("a host edited after confirmation fails alone; a missing or moved profile too", async () => {
    let edited = false;
    const f = setup(
      { a: "echo a", b: "echo b", c: "echo c", d: "echo d" },
      {
        // b is edited once its profile has been resolved, before it runs.
        saved: (id) => (id === "b" && edited ? "fp:b-moved" : `fp:${id}`),
        resolve: async (id) => {
          if (id === "b") edited = true;
          if (id === "c") return null;
          return id === "d" ? profile("elsewhere") : profile(id);
        },
      },
    );
    await f.run();
    expect(Object.fromEntries(Object.entries(f.status).map(([id, r]) => [id, [r.status, r.error ?? r.stdout]]))).toEqual({
      a: ["ok", "a\n"],
      b: ["error", DESTINATION_CHANGED],
      c: ["error", NO_PROFILE],
      d: ["error", DESTINATION_CHANGED],
    });
    expect(f.order).toEqual(["a"]);
  });

  test("a hung host times out and frees the only slot for the next", async () => {
    const f = setup({ hung: "exec sleep 60", next: "echo next" }, { concurrency: 1, timeoutMs: 300 });
    await f.run();
    expect([f.status.hung.status, f.status.next.status, f.status.next.stdout]).toEqual(["timed-out", "ok", "next\n"]);
  });

  test("cancelling during resolution leaves the remaining hosts cancelled and runs nothing", async () => {
    let f: ReturnType<typeof setup>;
    f = setup({ a: "echo a", b: "echo b", c: "echo c" }, { resolve: async (id) => (id === "b" && f.ac.abort(), profile(id)) });
    await f.run();
    expect([f.status.a?.status, f.status.b?.status, f.status.c?.status]).toEqual(["cancelled", "cancelled", "cancelled"]);
    expect(f.order).toEqual([]);
  });
});

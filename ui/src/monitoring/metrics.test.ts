import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import {
  collectHostMetrics,
  cpuPercentBetween,
  formatBytes,
  formatUptime,
  parseBsdCpu,
  parseDisk,
  parseFreeBsdMemory,
  parseLinuxCpu,
  parseLinuxMemory,
  parseLoad,
  parseMacCpu,
  parseMacMemory,
  parseUptime,
  parseWindowsMetrics,
  probeArgv,
  runMetricProbe,
  UNIDENTIFIED,
  type ProbeKey,
  type ProbeOutput,
} from "./metrics";
import type { CommandHandle, ExitResult } from "../bridge/exec";

// Recorded on this machine with the real programs (LC_ALL=C).
const fixture = (name: string) => readFileSync(resolve(__dirname, "fixtures", name), "utf8");
const STAT = fixture("linux-stat.txt");
const MEMINFO = fixture("linux-meminfo.txt");
const DF = fixture("linux-df.txt");
const UPTIME = fixture("linux-uptime.txt");

// In the formats the BSD and Darwin manuals document.
const VM_STAT = `Mach Virtual Memory Statistics: (page size of 16384 bytes)
Pages free:                               10000.
Pages active:                            200000.
Pages inactive:                           20000.
Pages speculative:                         5000.
Pages throttled:                              0.
`;
const TOP_L = `Processes: 500 total, 2 running, 498 sleeping, 2000 threads
CPU usage: 12.50% user, 6.25% sys, 81.25% idle
SharedLibs: 1M resident
Processes: 500 total, 2 running, 498 sleeping, 2000 threads
CPU usage: 5.0% user, 3.0% sys, 92.0% idle
`;
const BSD_UPTIME = "10:15AM  up 2 days,  3 hrs, 1 user, load averages: 0.52, 0.41, 0.38";
const MAC_DF = `Filesystem    1024-blocks      Used Available Capacity  Mounted on
/dev/disk3s5   482797652 200000000 250000000    45%    /System/Volumes/Data
`;

describe("readers on this machine's output", () => {
  it("reads /proc/stat, /proc/meminfo, df and uptime", () => {
    const sample = parseLinuxCpu(STAT);
    expect(sample?.ticks).toHaveLength(8);
    expect(sample!.total).toBeGreaterThan(sample!.idle);
    const mem = parseLinuxMemory(MEMINFO)!;
    expect(mem.total % 1024).toBe(0);
    expect(mem.used).toBeGreaterThan(0);
    const disk = parseDisk(DF)!;
    expect(disk.used).toBeLessThan(disk.total);
    expect(parseLoad(UPTIME)).toHaveLength(3);
    expect(parseUptime(UPTIME)).toBeGreaterThan(0);
  });
});

describe("uptime", () => {
  it.each([
    ["10:00:00 up 3 days,  4:05,  2 users,  load average: 0.00, 0.01, 0.05", 273900],
    ["10:00:00 up 12 mins,  1 user,  load average: 0.1, 0.2, 0.3", 720],
    [" 03:40:01 up 23 min,  0 user,  load average: 1.00, 2.00, 3.00", 1380],
    [" 03:40:01 up 1 day,  2 min,  1 user,  load average: 1.00, 2.00, 3.00", 86520],
    [" 03:40:01 up  1:33,  0 user,  load average: 13.53, 29.63, 43.09", 5580],
    [BSD_UPTIME, 2 * 86400 + 3 * 3600],
    ["up 1 hour, 5 minutes, 7 seconds, load averages: 1 2 3", 3907],
    ["up 2 hr, 9 secs,  1 user", 7209],
  ])("%s", (text, seconds) => expect(parseUptime(text)).toBe(seconds));

  it.each([["up for a while,  1 user,  load average: 0.1, 0.2, 0.3"], ["up 3 fortnights, 2 users"], ["up 1:75, 1 user"], ["nothing"]])(
    "unrecognised %s gives no uptime",
    (text) => expect(parseUptime(text)).toBeUndefined(),
  );

  it("keeps the load of an unrecognised uptime", () => {
    expect(parseLoad("up for a while,  1 user,  load average: 0.10, 0.20, 0.30")).toEqual([0.1, 0.2, 0.3]);
    expect(parseLoad(BSD_UPTIME)).toEqual([0.52, 0.41, 0.38]);
    expect(parseLoad("load average: 1 2")).toBeUndefined();
  });
});

describe("CPU", () => {
  it("computes busy share between two samples, none after a counter went backwards", () => {
    const a = parseLinuxCpu("cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4")!;
    const b = parseLinuxCpu("cpu  150 0 150 750 150 0 0 0 0 0")!;
    expect(a.idle).toBe(800);
    expect(cpuPercentBetween(a, b)).toBe(50);
    expect(cpuPercentBetween(b, a)).toBeUndefined();
    expect(cpuPercentBetween(a, a)).toBeUndefined();
    expect(cpuPercentBetween(undefined, b)).toBeUndefined();
    expect(cpuPercentBetween(a, parseBsdCpu("1 2 3 4 5"))).toBeUndefined();
  });

  it.each([["cpu 1 2 3"], ["cpu  1 2 x 4"], ["cpu0 1 2 3 4"], ["cpu  0 0 0 0"], [""]])("refuses %j", (text) =>
    expect(parseLinuxCpu(text)).toBeUndefined(),
  );

  it("reads kern.cp_time with exactly five counters", () => {
    expect(parseBsdCpu("10 0 5 1 84\n")).toEqual({ ticks: [10, 0, 5, 1, 84], total: 100, idle: 84 });
    expect(parseBsdCpu("10 0 5 1")).toBeUndefined();
    expect(parseBsdCpu("10 0 5 1 84 1")).toBeUndefined();
  });

  it("reads the last CPU line of top -l", () => {
    expect(parseMacCpu(TOP_L)).toBeCloseTo(8);
    expect(parseMacCpu("CPU usage: 50% user, 50% sys, 50% idle")).toBeUndefined();
    expect(parseMacCpu("CPU usage: 5.0% sys, 3.0% user, 92.0% idle")).toBeUndefined();
  });
});

describe("memory", () => {
  it("computes available memory without MemAvailable", () => {
    const text = "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 200 kB\nSReclaimable: 30 kB\nShmem: 20 kB\n";
    expect(parseLinuxMemory(text)).toEqual({ total: 1000 * 1024, used: (1000 - 360) * 1024 });
    expect(parseLinuxMemory("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\n")).toBeUndefined();
  });

  it.each([["MemTotal: 0 kB\nMemAvailable: 0 kB"], ["MemTotal: 1000 kB\nMemAvailable: lots kB"], ["MemAvailable: 5 kB"], ["MemTotal: 10 kB\nMemAvailable: 20 kB"]])(
    "refuses %j",
    (text) => expect(parseLinuxMemory(text)).toBeUndefined(),
  );

  it("reads vm_stat and FreeBSD sysctl", () => {
    const total = 16 * 1024 ** 3;
    expect(parseMacMemory(VM_STAT, `${total}\n`)).toEqual({ total, used: total - 35000 * 16384 });
    expect(parseMacMemory(VM_STAT.replace("Pages speculative:                         5000.\n", ""), `${total}`)).toBeUndefined();
    expect(parseMacMemory(VM_STAT, "0")).toBeUndefined();
    expect(parseFreeBsdMemory("8589934592\n4096\n100000\n200000\n")).toEqual({ total: 8589934592, used: 8589934592 - 4096 * 300000 });
    expect(parseFreeBsdMemory("8589934592\n0\n1\n2")).toBeUndefined();
    expect(parseFreeBsdMemory("8589934592 4096 1")).toBeUndefined();
  });
});

describe("disk", () => {
  it("reads df -Pk and refuses 512-byte blocks", () => {
    expect(parseDisk(MAC_DF, "/System/Volumes/Data")).toEqual({ total: 482797652 * 1024, used: 200000000 * 1024 });
    expect(parseDisk(MAC_DF)).toBeUndefined();
    expect(parseDisk(DF.replace("1024-blocks", "512-blocks"))).toBeUndefined();
    expect(parseDisk("Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/x 10 20 -10 200% /\n")).toBeUndefined();
    expect(parseDisk("Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/x 100 120 -20 100% /\n")).toBeUndefined();
    expect(parseDisk("Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/x 100 20 -20 20% /\n")).toEqual({ total: 102400, used: 20480 });
  });
});

describe("Windows script output", () => {
  it("reads the seven lines; an empty cpu line is not available", () => {
    const text = "os=Microsoft Windows 11 Pro\r\ncpu=\r\nmemTotal=17179869184\r\nmemUsed=8589934592\r\ndiskTotal=1000\r\ndiskUsed=400\r\nuptime=3600\r\n";
    expect(parseWindowsMetrics(text)).toEqual({
      os: "Microsoft Windows 11 Pro",
      memory: { used: 8589934592, total: 17179869184 },
      disk: { used: 400, total: 1000 },
      uptime: 3600,
    });
    expect(parseWindowsMetrics("cpu=101\nuptime=-1\nmemUsed=5\nmemTotal=4")).toEqual({ os: "Windows" });
  });
});

describe("formatting", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KiB"],
    [1536, "1.5 KiB"],
    [5 * 1024 ** 3, "5.0 GiB"],
    [2 * 1024 ** 6, "2048.0 PiB"],
  ])("formatBytes(%d)", (n, text) => expect(formatBytes(n)).toBe(text));
  it("formatUptime", () => {
    expect(formatUptime(undefined)).toBe("n/a");
    expect(formatUptime(273900)).toBe("3d 4h 5m");
    expect(formatUptime(59)).toBe("0d 0h 0m");
  });
});

type Outputs = Partial<Record<ProbeKey, ProbeOutput | Error>>;

function runner(outputs: Outputs, ran: ProbeKey[] = []) {
  return async (key: ProbeKey): Promise<ProbeOutput> => {
    ran.push(key);
    const out = outputs[key];
    if (out instanceof Error) throw out;
    return out ?? { stdout: "", code: 0 };
  };
}

const ok = (stdout: string): ProbeOutput => ({ stdout, code: 0 });

describe("collectHostMetrics", () => {
  const signal = new AbortController().signal;
  const linux = (stat: string, uptime = UPTIME): Outputs => ({
    os: ok("Linux\n"),
    linuxCpu: ok(stat),
    linuxMemory: ok(MEMINFO),
    disk: ok(DF),
    uptime: ok(uptime),
  });

  it("has CPU from the second Linux poll on, none after a reboot", async () => {
    const first = await collectHostMetrics(runner(linux("cpu  100 0 100 700 100 0 0 0")), signal, null, "linux");
    expect(first.cpu).toBeUndefined();
    expect(first.errors).toBeUndefined();
    const second = await collectHostMetrics(runner(linux("cpu  150 0 150 750 150 0 0 0")), signal, first, "linux");
    expect(second.cpu).toBe(50);
    const rebooted = await collectHostMetrics(
      runner(linux("cpu  200 0 200 800 200 0 0 0", "up 2 min,  1 user,  load average: 0.1, 0.1, 0.1")),
      signal,
      second,
      "linux",
    );
    expect(rebooted.cpu).toBeUndefined();
  });

  it("runs only disk and uptime for an unknown system and names failing probes", async () => {
    const ran: ProbeKey[] = [];
    const got = await collectHostMetrics(
      runner({ os: ok("Plan9\n"), disk: { stdout: "", code: 2 }, uptime: new Error("Command timed out") }, ran),
      signal,
      null,
      "linux",
    );
    expect(ran).toEqual(["os", "disk", "uptime"]);
    expect(got).toEqual({ os: "Plan9", errors: ["df: exited with 2.", "uptime: Command timed out"] });
  });

  it("reads Darwin and FreeBSD with their probes", async () => {
    const ran: ProbeKey[] = [];
    const mac = await collectHostMetrics(
      runner({ os: ok("Darwin"), macCpu: ok(TOP_L), macMemory: ok(VM_STAT), macTotal: ok(String(16 * 1024 ** 3)), macDisk: ok(MAC_DF), uptime: ok(BSD_UPTIME) }, ran),
      signal,
      null,
      "macos",
    );
    expect(ran).toEqual(["os", "macCpu", "macMemory", "macTotal", "macDisk", "uptime"]);
    expect(mac.cpu).toBeCloseTo(8);
    expect(mac.memory && mac.disk && mac.load && mac.uptime).toBeTruthy();
    const bsdRan: ProbeKey[] = [];
    await collectHostMetrics(runner({ os: ok("OpenBSD") }, bsdRan), signal, null, "linux");
    expect(bsdRan).toEqual(["os", "bsdCpu", "disk", "uptime"]);
  });

  it("fails when the host cannot be named, and when cancelled", async () => {
    await expect(collectHostMetrics(runner({ os: { stdout: "\n", code: 0 } }), signal, null, "linux")).rejects.toThrow(UNIDENTIFIED);
    await expect(collectHostMetrics(runner({ os: { stdout: "Linux", code: 127 } }), signal, null, "linux")).rejects.toThrow(UNIDENTIFIED);
    const ctl = new AbortController();
    const run = runner({ os: ok("Linux") });
    const aborting = async (key: ProbeKey, s: AbortSignal) => {
      if (key === "linuxMemory") ctl.abort();
      return run(key);
    };
    await expect(collectHostMetrics(aborting, ctl.signal, null, "linux")).rejects.toThrow("Cancelled");
  });

  it("reports a Windows script that printed nothing readable", async () => {
    const got = await collectHostMetrics(runner({ winMetrics: { stdout: "os=Windows 10\n", code: 1 } }), signal, null, "windows");
    expect(got).toEqual({ os: "Windows 10", errors: ["powershell: exited with 1.", "PowerShell returned no readable metrics."] });
  });
});

describe("probe runs", () => {
  it("prefixes env LC_ALL=C except for the Windows script", () => {
    expect(probeArgv("disk")).toEqual(["env", "LC_ALL=C", "df", "-Pk", "/"]);
    expect(probeArgv("winMetrics")[0]).toBe("powershell.exe");
  });

  function fakeRun(): { handle: CommandHandle; out(b: string): void; err(n: number): void; exit(r: ExitResult): void; cancelled(): boolean } {
    const outs: ((c: Uint8Array) => void)[] = [];
    const errs: ((c: Uint8Array) => void)[] = [];
    let settle!: (r: ExitResult) => void;
    let cancelled = false;
    const handle = {
      execId: "x",
      onStdout: (l: (c: Uint8Array) => void) => outs.push(l),
      onStderr: (l: (c: Uint8Array) => void) => errs.push(l),
      onStdoutText: () => {},
      onStderrText: () => {},
      onExit: new Promise<ExitResult>((r) => (settle = r)),
      write: async () => {},
      cancel: () => (cancelled = true),
    } as unknown as CommandHandle;
    return {
      handle,
      out: (b) => outs.forEach((l) => l(new TextEncoder().encode(b))),
      err: (n) => errs.forEach((l) => l(new Uint8Array(n))),
      exit: (r) => settle(r),
      cancelled: () => cancelled,
    };
  }

  it("yields the text and code, fails past 32 KiB of both streams, and on abort", async () => {
    const a = fakeRun();
    const started: unknown[] = [];
    const p = runMetricProbe({ kind: "local" }, "uptime", null, new AbortController().signal, (loc, argv, opts) => {
      started.push(argv, opts);
      return a.handle;
    });
    a.out("up 1 min");
    a.exit({ code: 0, signal: null });
    await expect(p).resolves.toEqual({ stdout: "up 1 min", code: 0 });
    expect(started).toEqual([probeArgv("uptime"), { cwd: "/" }]);

    const b = fakeRun();
    const capped = runMetricProbe({ kind: "local" }, "uptime", null, new AbortController().signal, () => b.handle);
    b.out("x".repeat(30000));
    b.err(3000);
    await expect(capped).rejects.toThrow("Metric output exceeded 32 KiB");
    expect(b.cancelled()).toBe(true);

    const c = fakeRun();
    const ctl = new AbortController();
    const aborted = runMetricProbe({ kind: "local" }, "uptime", null, ctl.signal, () => c.handle);
    ctl.abort();
    await expect(aborted).rejects.toThrow("Cancelled");
    expect(c.cancelled()).toBe(true);
    await expect(runMetricProbe({ kind: "local" }, "uptime", null, ctl.signal, () => c.handle)).rejects.toThrow("Cancelled");
  });
});

// Measures one host with a few short read-only programs each system of a
// kind has. Every reader is strict: output that does not look exactly as
// expected becomes "not available" (undefined), never a wrong number.
import type { HostRecord, Location } from "../bridge/backend";
import { boundedRun, type Starter } from "./boundedRun";
import type { Platform } from "../shell/platform";

export interface UsagePair {
  used: number;
  total: number;
}

export interface CpuSample {
  ticks: number[];
  total: number;
  idle: number;
}

export interface HostMetrics {
  os: string;
  cpu?: number;
  memory?: UsagePair;
  disk?: UsagePair;
  load?: [number, number, number];
  uptime?: number;
  sample?: CpuSample;
  errors?: string[];
}

export const POWERSHELL_ARGV = ["powershell.exe", "-NoProfile", "-NonInteractive", "-Command"];

export const WINDOWS_METRICS_SCRIPT = [
  "$os = Get-CimInstance Win32_OperatingSystem;",
  "$cpu = (Get-CimInstance Win32_Processor | Measure-Object -Property LoadPercentage -Average).Average;",
  "$disks = Get-CimInstance Win32_LogicalDisk -Filter 'DriveType=3';",
  "[int64]$size = 0; [int64]$free = 0;",
  "foreach ($d in $disks) { $size += [int64]$d.Size; $free += [int64]$d.FreeSpace };",
  "[int64]$memTotal = [int64]$os.TotalVisibleMemorySize * 1024;",
  "[int64]$memFree = [int64]$os.FreePhysicalMemory * 1024;",
  "$up = [int64]((Get-Date) - $os.LastBootUpTime).TotalSeconds;",
  "$cpuText = if ($null -eq $cpu) { '' } else { [string][int][math]::Round($cpu) };",
  "Write-Output ('os=' + $os.Caption);",
  "Write-Output ('cpu=' + $cpuText);",
  "Write-Output ('memTotal=' + $memTotal);",
  "Write-Output ('memUsed=' + ($memTotal - $memFree));",
  "Write-Output ('diskTotal=' + $size);",
  "Write-Output ('diskUsed=' + ($size - $free));",
  "Write-Output ('uptime=' + $up)",
].join(" ");

export const METRIC_PROBES = {
  os: ["uname", "-s"],
  linuxCpu: ["head", "-n", "1", "/proc/stat"],
  linuxMemory: ["head", "-n", "60", "/proc/meminfo"],
  macCpu: ["top", "-l", "2", "-s", "1", "-n", "0"],
  macMemory: ["vm_stat"],
  macTotal: ["sysctl", "-n", "hw.memsize"],
  bsdCpu: ["sysctl", "-n", "kern.cp_time"],
  freeBsdMemory: ["sysctl", "-n", "hw.physmem", "hw.pagesize", "vm.stats.vm.v_free_count", "vm.stats.vm.v_inactive_count"],
  disk: ["df", "-Pk", "/"],
  macDisk: ["df", "-Pk", "/System/Volumes/Data"],
  uptime: ["uptime"],
  winMetrics: [...POWERSHELL_ARGV, WINDOWS_METRICS_SCRIPT],
} as const satisfies Record<string, readonly string[]>;

export type ProbeKey = keyof typeof METRIC_PROBES;

export function probeArgv(key: ProbeKey): string[] {
  if (key === "winMetrics") return [...METRIC_PROBES.winMetrics];
  return ["env", "LC_ALL=C", ...METRIC_PROBES[key]];
}

export const PROBE_TIMEOUT_MS = 3000;
export const PROBE_OUTPUT_CAP = 32 * 1024;
export const CANCELLED = "Cancelled";
export const OUTPUT_EXCEEDED = "Metric output exceeded 32 KiB";

export interface ProbeOutput {
  stdout: string;
  code: number | null;
}

function timeoutError(): Error {
  const e = new Error("Command timed out");
  e.name = "TimeoutError";
  return e;
}

export async function runMetricProbe(
  location: Location,
  key: ProbeKey,
  profile: HostRecord | null,
  signal: AbortSignal,
  starter?: Starter,
): Promise<ProbeOutput> {
  const { stdout, result } = await boundedRun(
    location,
    probeArgv(key),
    profile,
    signal,
    {
      timeoutMs: PROBE_TIMEOUT_MS,
      capBytes: PROBE_OUTPUT_CAP,
      cancelled: () => new Error(CANCELLED),
      exceeded: () => new Error(OUTPUT_EXCEEDED),
      timedOut: timeoutError,
    },
    starter,
  );
  return { stdout, code: result.code };
}

// ---- readers ----

export function parseWhole(text: string): number | undefined {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return undefined;
  const n = Number(t);
  return Number.isSafeInteger(n) ? n : undefined;
}

export function parsePositiveWhole(text: string): number | undefined {
  const n = parseWhole(text);
  return n !== undefined && n > 0 ? n : undefined;
}

export function usagePair(used: number, total: number): UsagePair | undefined {
  if (!Number.isSafeInteger(used) || !Number.isSafeInteger(total)) return undefined;
  if (total <= 0 || used < 0 || used > total) return undefined;
  return { used, total };
}

function sampleOf(ticks: number[], idle: number): CpuSample | undefined {
  const total = ticks.reduce((a, b) => a + b, 0);
  if (!Number.isSafeInteger(total) || total <= 0) return undefined;
  return { ticks, total, idle };
}

export function parseLinuxCpu(text: string): CpuSample | undefined {
  const line = text.split("\n").find((l) => /^cpu\s/.test(l));
  if (!line) return undefined;
  const words = line.trim().split(/\s+/).slice(1);
  if (words.length < 4) return undefined;
  const ticks = words.slice(0, 8).map(parseWhole);
  if (ticks.some((t) => t === undefined)) return undefined;
  const t = ticks as number[];
  return sampleOf(t, t[3] + (t[4] ?? 0));
}

export function parseBsdCpu(text: string): CpuSample | undefined {
  const words = text.trim().split(/\s+/);
  if (words.length !== 5) return undefined;
  const ticks = words.map(parseWhole);
  if (ticks.some((t) => t === undefined)) return undefined;
  const t = ticks as number[];
  return sampleOf(t, t[4]);
}

export function cpuPercentBetween(older: CpuSample | undefined, newer: CpuSample | undefined): number | undefined {
  if (!older || !newer || older.ticks.length !== newer.ticks.length) return undefined;
  if (newer.ticks.some((v, i) => v < older.ticks[i])) return undefined;
  const total = newer.total - older.total;
  const idle = newer.idle - older.idle;
  if (total <= 0 || idle < 0 || idle > total) return undefined;
  return (100 * (total - idle)) / total;
}

const MEMINFO_FIELDS = ["MemTotal", "MemAvailable", "MemFree", "Buffers", "Cached", "SReclaimable", "Shmem"];

export function parseLinuxMemory(text: string): UsagePair | undefined {
  const values = new Map<string, number>();
  for (const line of text.split("\n")) {
    const m = /^([^:\s]+):\s+(\d+)\s+kB\s*$/.exec(line);
    const name = m?.[1] ?? line.split(":")[0];
    if (m) {
      const n = Number(m[2]) * 1024;
      if (!Number.isSafeInteger(n)) return undefined;
      values.set(name, n);
    } else if (line.includes(":") && MEMINFO_FIELDS.includes(name)) return undefined;
  }
  const total = values.get("MemTotal");
  if (!total) return undefined;
  let available = values.get("MemAvailable");
  if (available === undefined) {
    const free = values.get("MemFree");
    const buffers = values.get("Buffers");
    const cached = values.get("Cached");
    if (free === undefined || buffers === undefined || cached === undefined) return undefined;
    available = free + buffers + cached + (values.get("SReclaimable") ?? 0) - (values.get("Shmem") ?? 0);
  }
  return usagePair(total - available, total);
}

const NUM = String.raw`(\d+(?:\.\d+)?)`;
const MAC_CPU = new RegExp(String.raw`^CPU usage:\s*${NUM}%\s*user,\s*${NUM}%\s*sys,\s*${NUM}%\s*idle\s*$`);

export function parseMacCpu(text: string): number | undefined {
  const lines = text.split("\n").filter((l) => l.startsWith("CPU usage:"));
  const last = lines[lines.length - 1];
  const m = last === undefined ? null : MAC_CPU.exec(last.trimEnd());
  if (!m) return undefined;
  const parts = [m[1], m[2], m[3]].map(Number);
  if (parts.some((p) => p < 0 || p > 100)) return undefined;
  if (Math.abs(parts[0] + parts[1] + parts[2] - 100) > 0.2) return undefined;
  return 100 - parts[2];
}

export function parseMacMemory(vmStat: string, memsize: string): UsagePair | undefined {
  const total = parsePositiveWhole(memsize);
  const page = /page size of (\d+) bytes/.exec(vmStat);
  const pageSize = page ? parsePositiveWhole(page[1]) : undefined;
  if (total === undefined || pageSize === undefined) return undefined;
  const count = (label: string) => {
    const line = vmStat.split("\n").find((l) => l.startsWith(label));
    const m = line ? /^[^:]+:\s*(\d+)\.?\s*$/.exec(line) : null;
    return m ? parseWhole(m[1]) : undefined;
  };
  const free = count("Pages free:");
  const inactive = count("Pages inactive:");
  const speculative = count("Pages speculative:");
  if (free === undefined || inactive === undefined || speculative === undefined) return undefined;
  return usagePair(total - (free + inactive + speculative) * pageSize, total);
}

export function parseFreeBsdMemory(text: string): UsagePair | undefined {
  const words = text.trim().split(/\s+/);
  if (words.length !== 4) return undefined;
  const n = words.map(parseWhole);
  if (n.some((v) => v === undefined)) return undefined;
  const [physical, pageSize, free, inactive] = n as number[];
  if (pageSize <= 0) return undefined;
  return usagePair(physical - pageSize * (free + inactive), physical);
}

export function parseDisk(text: string, mount: "/" | "/System/Volumes/Data" = "/"): UsagePair | undefined {
  const lines = text.split("\n");
  if (!lines.some((l) => /^(Filesystem|File system)\s+1024-blocks\b/.test(l))) return undefined;
  for (const line of lines) {
    const m = /^(\S.*?)\s+(\d+)\s+(\d+)\s+(-?\d+)\s+(\d+%|-)\s+(\S.*?)\s*$/.exec(line);
    if (!m || m[6] !== mount) continue;
    const blocks = parseWhole(m[2]);
    const used = parseWhole(m[3]);
    if (blocks === undefined || used === undefined) return undefined;
    return usagePair(used * 1024, blocks * 1024);
  }
  return undefined;
}

export function parseLoad(text: string): [number, number, number] | undefined {
  const m = /load averages?:\s*(\d+(?:\.\d+)?)[,\s]\s*(\d+(?:\.\d+)?)[,\s]\s*(\d+(?:\.\d+)?)/.exec(text);
  if (!m) return undefined;
  return [Number(m[1]), Number(m[2]), Number(m[3])];
}

// The units procps and the BSDs print, in every spelling they use.
const UNIT_SECONDS: Record<string, number> = {
  day: 86400, days: 86400,
  hr: 3600, hrs: 3600, hour: 3600, hours: 3600,
  min: 60, mins: 60, minute: 60, minutes: 60,
  sec: 1, secs: 1, second: 1, seconds: 1,
};

export function parseUptime(text: string): number | undefined {
  const m = /\bup\s+(.*?)(?:,?\s+\d+\s+users?\b|,?\s+load averages?:|$)/.exec(text.trim());
  if (!m) return undefined;
  let rest = m[1].trim().replace(/,$/, "");
  let seconds = 0;
  let found = false;
  rest = rest.replace(/(\d+)\s+([a-z]+)/g, (all, n: string, unit: string) => {
    const s = UNIT_SECONDS[unit];
    if (s === undefined) return all;
    seconds += Number(n) * s;
    found = true;
    return "";
  });
  rest = rest.replace(/(\d+):(\d\d)/, (all, h: string, mm: string) => {
    if (Number(mm) >= 60) return all;
    seconds += Number(h) * 3600 + Number(mm) * 60;
    found = true;
    return "";
  });
  if (!found || !/^[\s,]*$/.test(rest)) return undefined;
  return Number.isSafeInteger(seconds) ? seconds : undefined;
}

export function parseWindowsMetrics(text: string): HostMetrics {
  const fields = new Map<string, string>();
  for (const line of text.split(/\r?\n/)) {
    const at = line.indexOf("=");
    if (at > 0) fields.set(line.slice(0, at).trim(), line.slice(at + 1).trim());
  }
  const num = (name: string) => {
    const v = fields.get(name);
    if (v === undefined || !/^-?\d+$/.test(v)) return undefined;
    const n = Number(v);
    return Number.isSafeInteger(n) ? n : undefined;
  };
  const pair = (used: string, total: string) => {
    const u = num(used);
    const t = num(total);
    return u === undefined || t === undefined ? undefined : usagePair(u, t);
  };
  const result: HostMetrics = { os: (fields.get("os") || "Windows").slice(0, 40) };
  const cpu = num("cpu");
  if (cpu !== undefined && cpu >= 0 && cpu <= 100) result.cpu = cpu;
  const memory = pair("memUsed", "memTotal");
  if (memory) result.memory = memory;
  const disk = pair("diskUsed", "diskTotal");
  if (disk) result.disk = disk;
  const uptime = num("uptime");
  if (uptime !== undefined && uptime >= 0) result.uptime = uptime;
  return result;
}

// ---- one poll ----

export type ProbeRunner = (key: ProbeKey, signal: AbortSignal) => Promise<ProbeOutput>;

export const UNIDENTIFIED = "Unable to identify this host (uname failed or returned no OS).";

const exitText = (code: number | null) => (code === null ? "no exit code" : String(code));

function checkAbort(signal: AbortSignal): void {
  if (signal.aborted) throw new Error(CANCELLED);
}

export async function collectHostMetrics(
  runProbe: ProbeRunner,
  signal: AbortSignal,
  previous: HostMetrics | null | undefined,
  platform: Platform,
): Promise<HostMetrics> {
  checkAbort(signal);
  if (platform === "windows") {
    const { stdout, code } = await runProbe("winMetrics", signal);
    checkAbort(signal);
    const result = parseWindowsMetrics(stdout);
    const errors: string[] = [];
    if (code !== 0) errors.push(`powershell: exited with ${exitText(code)}.`);
    if (result.cpu === undefined && !result.memory && !result.disk && result.uptime === undefined) {
      errors.push("PowerShell returned no readable metrics.");
    }
    if (errors.length) result.errors = errors;
    return result;
  }
  const named = await runProbe("os", signal);
  checkAbort(signal);
  const os = named.stdout.trim();
  if (named.code !== 0 || !os) throw new Error(UNIDENTIFIED);
  const errors: string[] = [];
  const read = async (key: ProbeKey): Promise<string> => {
    checkAbort(signal);
    const program = METRIC_PROBES[key][0];
    try {
      const { stdout, code } = await runProbe(key, signal);
      checkAbort(signal);
      if (code !== 0) {
        errors.push(`${program}: exited with ${exitText(code)}.`);
        return "";
      }
      return stdout;
    } catch (e) {
      checkAbort(signal);
      errors.push(`${program}: ${e instanceof Error ? e.message : String(e)}`);
      return "";
    }
  };
  const result: HostMetrics = { os: os.slice(0, 40) };
  if (os === "Linux") {
    result.sample = parseLinuxCpu(await read("linuxCpu"));
    result.memory = parseLinuxMemory(await read("linuxMemory"));
  } else if (os === "Darwin") {
    result.cpu = parseMacCpu(await read("macCpu"));
    const vm = await read("macMemory");
    result.memory = parseMacMemory(vm, await read("macTotal"));
  } else if (os === "FreeBSD" || os === "NetBSD" || os === "OpenBSD") {
    result.sample = parseBsdCpu(await read("bsdCpu"));
    if (os === "FreeBSD") result.memory = parseFreeBsdMemory(await read("freeBsdMemory"));
  }
  result.disk = os === "Darwin" ? parseDisk(await read("macDisk"), "/System/Volumes/Data") : parseDisk(await read("disk"));
  const up = await read("uptime");
  result.load = parseLoad(up);
  result.uptime = parseUptime(up);
  if (result.sample && previous && previous.os === result.os) {
    const rebooted = previous.uptime !== undefined && result.uptime !== undefined && result.uptime < previous.uptime;
    if (!rebooted) result.cpu = cpuPercentBetween(previous.sample, result.sample);
  }
  for (const k of Object.keys(result) as (keyof HostMetrics)[]) if (result[k] === undefined) delete result[k];
  if (errors.length) result.errors = errors;
  return result;
}

// ---- display ----

const UNITS = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"];

export function formatBytes(bytes: number): string {
  const index = Math.min(5, Math.max(0, Math.floor(Math.log2(bytes || 1) / 10)));
  const value = bytes / 1024 ** index;
  return `${index === 0 ? value.toFixed(0) : value.toFixed(1)} ${UNITS[index]}`;
}

export function formatUsage(pair: UsagePair | undefined): string {
  return pair ? `${formatBytes(pair.used)} / ${formatBytes(pair.total)}` : "n/a";
}

export function formatUptime(seconds: number | undefined): string {
  if (seconds === undefined) return "n/a";
  const minutes = Math.floor(seconds / 60);
  return `${Math.floor(minutes / 1440)}d ${Math.floor((minutes % 1440) / 60)}h ${minutes % 60}m`;
}

// What listens on a project's machine: the socket tables of `lsof`, `ss` and
// `netstat` read into listeners, merged, and the address and URL a listener
// is opened at. The first tool whose table reads cleanly wins; a table the
// parsers do not fully understand is never taken as the answer.
import type { HostRecord, Location } from "../bridge/backend";
import { runCommand, type CommandHandle, type TextResult } from "../bridge/exec";
import { boundedRun, type Starter } from "../monitoring/boundedRun";

export type DiscoveryTool = "lsof" | "ss" | "netstat";

export interface Listener {
  port: number;
  address: string;
  protocol: "tcp";
  pid?: number;
  process?: string;
}

export interface DiscoveryResult {
  ports: Listener[];
  tool: DiscoveryTool;
  warning?: string;
}

export const MAX_LISTENERS = 200;
export const DISCOVERY_OUTPUT_CAP = 1_048_576;
export const DISCOVERY_TIMEOUT_MS = 15_000;

export const DISCOVERY_COMMANDS: readonly { tool: DiscoveryTool; argv: readonly string[] }[] = [
  { tool: "lsof", argv: ["lsof", "-nP", "-iTCP", "-sTCP:LISTEN"] },
  { tool: "ss", argv: ["ss", "-ltnp"] },
  { tool: "netstat", argv: ["netstat", "-ltnp"] },
];

const WEB_PORTS = new Set([80, 443, 3000, 3001, 4000, 4200, 5000, 5173, 5174, 8000, 8008, 8080, 8081, 8443, 8888, 9000]);
export const isWebPort = (port: number): boolean => WEB_PORTS.has(port) || (port >= 3000 && port <= 3009) || (port >= 8000 && port <= 8099);

// ---- parsing ---------------------------------------------------------------

const positiveInt = (text: string): number | undefined => (/^\d+$/.test(text) && Number(text) > 0 ? Number(text) : undefined);

export function splitHostPort(text: string): { host: string; port: number } | null {
  const colon = text.lastIndexOf(":");
  if (colon <= 0 || colon === text.length - 1) return null;
  const portText = text.slice(colon + 1);
  if (!/^\d+$/.test(portText)) return null;
  const port = Number(portText);
  if (port < 1 || port > 65535) return null;
  let host = text.slice(0, colon);
  if (host.startsWith("[") && host.endsWith("]")) host = host.slice(1, -1);
  return { host, port };
}

const words = (line: string) => line.trim().split(/\s+/).filter((w) => w !== "");

function listener(hostPort: string, pid?: number, process?: string): Listener | null {
  const hp = splitHostPort(hostPort);
  if (!hp) return null;
  const out: Listener = { port: hp.port, address: hp.host, protocol: "tcp" };
  if (pid !== undefined) out.pid = pid;
  if (process) out.process = process;
  return out;
}

function lsofLine(line: string): Listener | null {
  if (!line.includes("(LISTEN)")) return null;
  const w = words(line);
  const at = w.indexOf("(LISTEN)");
  if (at < 2) return null;
  if (w[at - 2].toUpperCase() !== "TCP") return null;
  return listener(w[at - 1], positiveInt(w[1]), w[0]);
}

function ssLine(line: string): Listener | null {
  if (line.trim() === "" || line.startsWith("State")) return null;
  const w = words(line);
  if (w.length < 5 || w[0].toUpperCase() !== "LISTEN") return null;
  const users = /\("([^"]*)",pid=(\d+)/.exec(line);
  return listener(w[3], users ? positiveInt(users[2]) : undefined, users?.[1]);
}

function netstatLine(line: string): Listener | null {
  if (!/^tcp6? /.test(line)) return null;
  const w = words(line);
  if (w.length < 6 || w[5].toUpperCase() !== "LISTEN") return null;
  let pid: number | undefined;
  let program: string | undefined;
  const owner = w[6];
  if (owner !== undefined && owner !== "-") {
    const slash = owner.indexOf("/");
    pid = positiveInt(slash < 0 ? owner : owner.slice(0, slash));
    program = slash < 0 ? undefined : owner.slice(slash + 1) || undefined;
  }
  return listener(w[3], pid, program);
}

const LINE_PARSERS: Record<DiscoveryTool, (line: string) => Listener | null> = { lsof: lsofLine, ss: ssLine, netstat: netstatLine };

const HEADERS: Record<DiscoveryTool, (line: string) => boolean> = {
  lsof: (l) => /^COMMAND\s+PID\s/.test(l.trim()),
  ss: (l) => /^State\s+Recv-Q\s+Send-Q/.test(l.trim()),
  netstat: (l) => l.trim().startsWith("Active Internet connections (only servers)") || /^Proto\s+Recv-Q\s+Send-Q/.test(l.trim()),
};

// The listeners every line of a table names, unmerged.
export function parseSocketTable(tool: DiscoveryTool, text: string): Listener[] {
  const out: Listener[] = [];
  for (const line of text.split(/\r?\n/)) {
    const l = LINE_PARSERS[tool](line);
    if (l) out.push(l);
  }
  return out;
}

export const isHeaderLine = (tool: DiscoveryTool, line: string): boolean => HEADERS[tool](line);

const nonBlankLines = (text: string) => text.split(/\r?\n/).filter((l) => l.trim() !== "");

export function isReadableSocketTable(tool: DiscoveryTool, stdout: string, stderr: string, code: number | null): boolean {
  const lines = nonBlankLines(stdout);
  if (code === 0) return lines.every((l) => isHeaderLine(tool, l) || LINE_PARSERS[tool](l) !== null);
  return tool === "lsof" && code === 1 && stderr === "" && lines.every((l) => isHeaderLine(tool, l));
}

const isWildcard = (a: string) => a === "*" || a === "0.0.0.0" || a === "::" || a === "";

export function dedupeListeners(list: readonly Listener[]): Listener[] {
  const byKey = new Map<string, Listener>();
  for (const l of list) {
    const key = `${l.protocol}\0${l.port}\0${l.pid !== undefined ? `pid:${l.pid}` : `addr:${l.address}`}`;
    const kept = byKey.get(key);
    if (!kept) byKey.set(key, { ...l });
    else if (isWildcard(l.address) && !isWildcard(kept.address)) kept.address = l.address;
  }
  return [...byKey.values()].slice(0, MAX_LISTENERS);
}

// ---- addresses -------------------------------------------------------------

export const MANUAL_TUNNEL_TEXT = "This bind address cannot be opened automatically. Create a tunnel manually.";

function validIpv6(text: string): boolean {
  if (!/^[0-9A-Fa-f:]+$/.test(text) || !text.includes(":")) return false;
  try {
    return new URL(`http://[${text}]/`).hostname !== "";
  } catch {
    return false;
  }
}

export function connectAddress(address: string): string {
  if (address === "*" || address === "0.0.0.0") return "127.0.0.1";
  if (address === "::") return "::1";
  const v4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(address);
  if (v4 && v4.slice(1).every((p) => Number(p) <= 255)) return address;
  if (validIpv6(address)) return address;
  throw new Error(MANUAL_TUNNEL_TEXT);
}

export function serviceUrl(host: string, port: number, schemePort: number = port): string {
  if (!Number.isInteger(port) || port < 1 || port > 65535) throw new Error("Invalid service port.");
  const scheme = schemePort === 443 || schemePort === 8443 ? "https" : "http";
  return `${scheme}://${host.includes(":") ? `[${host}]` : host}:${port}`;
}

// ---- discovery -------------------------------------------------------------

export type DiscoveryStarter = (location: Location, argv: string[], options: { cwd: string; env: Record<string, string> }, host?: HostRecord | null) => CommandHandle;

class DiscoveryEnd extends Error {}

type ToolRun = TextResult;

function runTool(location: Location, argv: readonly string[], host: HostRecord | null, signal: AbortSignal, start: DiscoveryStarter): Promise<ToolRun> {
  return boundedRun(location, [...argv], host, signal, {
    timeoutMs: DISCOVERY_TIMEOUT_MS,
    capBytes: DISCOVERY_OUTPUT_CAP,
    env: { LC_ALL: "C" },
    cancelled: () => new DiscoveryEnd("Discovery cancelled."),
    exceeded: () => new DiscoveryEnd("Port discovery exceeded the 1 MiB output limit."),
    timedOut: () => new DiscoveryEnd("Port discovery timed out. Refresh to retry."),
  }, start as Starter);
}

const messageOf = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e)).replace(/^Error: /, "");

export async function discoverListeners(
  location: Location,
  host: HostRecord | null,
  signal: AbortSignal,
  options: { windows?: boolean; start?: DiscoveryStarter } = {},
): Promise<DiscoveryResult> {
  if (location.kind === "local" && options.windows) {
    return { ports: [], tool: "netstat", warning: "Local port discovery isn't supported on Windows. Connect an SSH target to inspect its listening ports." };
  }
  const start = options.start ?? runCommand;
  let lastError = "No port-discovery tool found.";
  let emptyLsof: DiscoveryResult | null = null;
  for (const { tool, argv } of DISCOVERY_COMMANDS) {
    if (signal.aborted) throw new Error("Discovery cancelled.");
    let run: ToolRun;
    try {
      run = await runTool(location, argv, host, signal, start);
    } catch (e) {
      if (e instanceof DiscoveryEnd) throw new Error(e.message);
      lastError = messageOf(e);
      continue;
    }
    const { stdout, stderr, result } = run;
    if (isReadableSocketTable(tool, stdout, stderr, result.code)) {
      const out: DiscoveryResult = { ports: dedupeListeners(parseSocketTable(tool, stdout)), tool };
      if (stderr.trim() !== "") out.warning = stderr.trim();
      // An unprivileged lsof sees only its own user's sockets, so "nothing"
      // from it can hide every other service on the host; ss and netstat
      // list them all. Its empty answer stands only when they cannot do better.
      if (tool === "lsof" && out.ports.length === 0) {
        emptyLsof = out;
        continue;
      }
      return out;
    }
    const firstErr = stderr.trim().split(/\r?\n/)[0];
    if (firstErr) lastError = firstErr;
    else if (result.code === 0) lastError = `${tool} returned an unreadable socket table.`;
    else lastError = `${tool} exited with code ${result.code ?? "signal"}`;
  }
  if (emptyLsof) return emptyLsof;
  throw new Error(`Could not list ports: ${lastError}`);
}

// Discovery of database servers on this machine or a saved SSH host with
// read-only probes: the listening TCP ports, the processes, the installed
// clients, and each server's database list asked anonymously on 127.0.0.1.
// Argument vectors are built here, the probes' documented output parsed
// strictly, and the scan itself is driven through an injected probe runner.
import type { HostRecord, Location } from "../bridge/backend";
import { runCommand, type CommandHandle } from "../bridge/exec";
import { classifyClientFailure, failureText, type DbEngine } from "./client";
import type { ConnectionForm } from "./connections";

export type DiscoveryEngine = "postgres" | "mysql" | "mongodb" | "redis";
export const DISCOVERY_ENGINE_LABELS: Record<DiscoveryEngine, string> = {
  postgres: "PostgreSQL",
  mysql: "MySQL / MariaDB",
  mongodb: "MongoDB",
  redis: "Redis",
};
export const WELL_KNOWN_DB_PORTS: Record<number, DiscoveryEngine> = { 5432: "postgres", 3306: "mysql", 27017: "mongodb", 6379: "redis" };
export const DB_PROCESS_NAMES: Record<string, DiscoveryEngine> = {
  postgres: "postgres",
  postmaster: "postgres",
  mysqld: "mysql",
  mariadbd: "mysql",
  mongod: "mongodb",
  "redis-server": "redis",
};
export const DISCOVERY_PROBE_TIMEOUT_MS = 15000;
export const DISCOVERY_OUTPUT_LIMIT = 4194304;
export const DISCOVERY_STDERR_LIMIT = 16384;
export const PROBE_TIMED_OUT = "Discovery probe timed out. Retry when the host is responsive.";
export const PROBE_OUTPUT_LIMIT = "Discovery output exceeded the limit; the incomplete listing was discarded.";
export const CREDENTIALS_NEEDED = "Credentials needed — add a connection and supply a user/password.";
export const NO_BUILT_IN_CLIENT = "No built-in client — reported for reference (can't add a connection).";
export const CLIENT_DETECTION_FAILED = "Client detection failed — database enumeration unavailable.";
export const WINDOWS_NOTE =
  "Local port and process discovery isn't supported on Windows. Connect an SSH target to inspect its listening ports and processes. Installed database clients are still detected below.";

export interface Listener {
  port: number;
  address: string;
  pid?: number;
  process?: string;
}
export interface ProcessInfo {
  pid: number;
  comm: string;
  args: string;
  engine: DiscoveryEngine | null;
}
export interface Server {
  engine: DiscoveryEngine;
  port: number;
  address: string;
  pid?: number;
  process?: string;
}

export const PORT_PROBES: readonly (readonly string[])[] = [
  ["ss", "-H", "-tlnp"],
  ["netstat", "-tlnp"],
  ["lsof", "+c", "0", "-iTCP", "-sTCP:LISTEN", "-P", "-n"],
];
export const PROCESS_PROBE = ["ps", "-eo", "pid,comm,args"] as const;
export const CLIENT_PROBE = ["sh", "-c", "command -v psql; command -v mysql; command -v sqlite3"] as const;
export const WINDOWS_CLIENT_PROBE = [
  "powershell", "-NoProfile", "-NonInteractive", "-Command",
  "foreach ($c in 'psql','mysql','sqlite3') { if (Get-Command $c -ErrorAction SilentlyContinue) { Write-Output $c } }",
] as const;

function checkedPort(port: unknown): string {
  if (typeof port !== "number" || !Number.isInteger(port) || port < 1 || port > 65535) throw new Error(`Unsafe port: ${JSON.stringify(port)}`);
  return String(port);
}

export function databaseListProbe(engine: "postgres" | "mysql", port: number): { argv: string[]; env: Record<string, string> } {
  const p = checkedPort(port);
  if (engine === "postgres")
    return {
      argv: ["psql", "-X", "-w", "-q", "-P", "pager=off", "-t", "-A", "-h", "127.0.0.1", "-p", p, "-d", "postgres", "-c", "SELECT datname FROM pg_database WHERE NOT datistemplate ORDER BY 1"],
      env: { PGCONNECT_TIMEOUT: "5" },
    };
  return { argv: ["mysql", "--batch", "--skip-column-names", "--connect-timeout=5", "-h", "127.0.0.1", "-P", p, "-e", "SHOW DATABASES"], env: {} };
}

export function engineOfProcess(name: string | undefined): DiscoveryEngine | null {
  if (!name) return null;
  const last = name.trim().split("/").pop() ?? "";
  return Object.hasOwn(DB_PROCESS_NAMES, last) ? DB_PROCESS_NAMES[last] : null;
}

// "host:port" with the port 1..65535 and a non-empty host; brackets removed.
export function parseAddressToken(token: string): { address: string; port: number } | null {
  const i = token.lastIndexOf(":");
  if (i <= 0) return null;
  const portText = token.slice(i + 1);
  if (!/^\d+$/.test(portText)) return null;
  const port = Number(portText);
  if (port < 1 || port > 65535) return null;
  let address = token.slice(0, i);
  if (address.startsWith("[") && address.endsWith("]")) address = address.slice(1, -1);
  return address === "" ? null : { address, port };
}

const firstAddress = (tokens: string[]) => {
  for (const t of tokens) {
    const a = parseAddressToken(t);
    if (a) return a;
  }
  return null;
};
const lines = (text: string) => text.split(/\r?\n/).map((l) => l.trim()).filter((l) => l !== "");

export function parseSsListeners(text: string): Listener[] {
  const out: Listener[] = [];
  for (const line of lines(text)) {
    const tokens = line.split(/\s+/);
    if (tokens[0].toLowerCase() === "state") continue;
    const a = firstAddress(tokens);
    if (!a) continue;
    const m = /\("([^"]*)",pid=(\d+)/.exec(line);
    out.push(m ? { ...a, process: m[1], pid: Number(m[2]) } : a);
  }
  return out;
}

// The "PID/Program name" column follows the state. Its name is the start of
// the process's command line cut to the column's width, so a process that
// set its own title ("redis-server 127.0.0.1:6379") spills words past it:
// the column is the word after LISTEN, not the line's last word.
export function parseNetstatListeners(text: string): Listener[] {
  const out: Listener[] = [];
  for (const line of lines(text)) {
    const tokens = line.split(/\s+/);
    const state = tokens.indexOf("LISTEN");
    if (!/^tcp/i.test(tokens[0]) || state < 0) continue;
    const a = firstAddress(tokens);
    if (!a) continue;
    const last = tokens[state + 1] ?? "-";
    const slash = last.indexOf("/");
    if (last === "-" || slash < 0) {
      out.push(a);
      continue;
    }
    const pid = last.slice(0, slash);
    const process = last.slice(slash + 1);
    out.push({ ...a, ...(/^\d+$/.test(pid) ? { pid: Number(pid) } : {}), ...(process ? { process } : {}) });
  }
  return out;
}

export function parseLsofListeners(text: string): Listener[] {
  const out: Listener[] = [];
  const seen = new Set<string>();
  for (const line of lines(text)) {
    const tokens = line.split(/\s+/);
    if (tokens.length < 2 || tokens[0] === "COMMAND") continue;
    const a = firstAddress(tokens.slice(2));
    if (!a) continue;
    const pid = /^\d+$/.test(tokens[1]) ? Number(tokens[1]) : undefined;
    const key = JSON.stringify([a.address, a.port, pid ?? null]);
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ ...a, process: tokens[0], ...(pid !== undefined ? { pid } : {}) });
  }
  return out;
}

export const LISTENER_PARSERS = [parseSsListeners, parseNetstatListeners, parseLsofListeners];

export function parseProcessList(text: string): ProcessInfo[] {
  const out: ProcessInfo[] = [];
  for (const line of text.split(/\r?\n/)) {
    const m = /^\s*(\d+)\s+(\S+)(?:\s+(.*))?$/.exec(line);
    if (!m) continue;
    out.push({ pid: Number(m[1]), comm: m[2], args: (m[3] ?? "").trim(), engine: engineOfProcess(m[2]) });
  }
  return out;
}

export function correlateDiscovery(listeners: readonly Listener[], processes: readonly ProcessInfo[]) {
  const byPid = new Map<number, ProcessInfo>();
  for (const p of processes) if (!byPid.has(p.pid)) byPid.set(p.pid, p);
  const listening = new Set<number>();
  const servers: Server[] = [];
  const keys = new Set<string>();
  for (const l of listeners) {
    if (!Number.isInteger(l.port) || l.port < 1 || l.port > 65535) continue;
    if (l.pid !== undefined) listening.add(l.pid);
    const own = l.pid !== undefined ? byPid.get(l.pid) : undefined;
    const engine = engineOfProcess(l.process) ?? (own ? engineOfProcess(own.comm) : null) ?? WELL_KNOWN_DB_PORTS[l.port] ?? null;
    if (!engine) continue;
    const key = JSON.stringify([engine, l.address, l.port]);
    if (keys.has(key)) continue;
    keys.add(key);
    const process = l.process ?? own?.comm;
    servers.push({ engine, port: l.port, address: l.address, ...(l.pid !== undefined ? { pid: l.pid } : {}), ...(process ? { process } : {}) });
  }
  const perEngine = new Map<DiscoveryEngine, number>();
  for (const s of servers) perEngine.set(s.engine, (perEngine.get(s.engine) ?? 0) + 1);
  const passed = new Map<DiscoveryEngine, number>();
  const seenPid = new Set<number>();
  const processesOnly: { engine: DiscoveryEngine; process: string }[] = [];
  for (const p of processes) {
    if (!p.engine || listening.has(p.pid) || seenPid.has(p.pid)) continue;
    if (p.engine === "postgres" && /^postgres:\s/.test(p.args.trim())) continue;
    seenPid.add(p.pid);
    const k = passed.get(p.engine) ?? 0;
    passed.set(p.engine, k + 1);
    if (k < (perEngine.get(p.engine) ?? 0)) continue;
    processesOnly.push({ engine: p.engine, process: p.comm });
  }
  return { servers, processesOnly };
}

// ---- the scan -----------------------------------------------------------------

export interface ProbeResult {
  stdout: string;
  stderr: string;
  code: number | null;
  signal: string | null;
  launchError: string | null;
}
export type ProbeRunner = (argv: readonly string[], env?: Record<string, string>) => Promise<ProbeResult>;

export interface ReportServer {
  server: Server;
  addable: boolean;
  databases: string[] | null;
  enumNote: string | null;
}
export interface DiscoveryReport {
  location: Location;
  portProbeAvailable: boolean;
  clients: { psql: boolean; mysql: boolean; sqlite3: boolean };
  servers: ReportServer[];
  notes: string[];
  processesOnly: { engine: DiscoveryEngine; process: string }[];
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));
const MISSING_PROGRAM = /not found|no such file|enoent|executable file not found/i;

export interface ScanOptions {
  location: Location;
  windows: boolean;
  run: ProbeRunner;
  step?(text: string): void;
  // False once the scan was superseded or stopped.
  live?(): boolean;
}

export class ScanAborted extends Error {}

// The report, or throws the error that ends the scan.
export async function scanForDatabases(o: ScanOptions): Promise<DiscoveryReport> {
  const live = o.live ?? (() => true);
  const probe: ProbeRunner = async (argv, env) => {
    const r = await o.run(argv, env);
    if (!live()) throw new ScanAborted();
    return r;
  };
  const step = (t: string) => o.step?.(t);
  const report: DiscoveryReport = {
    location: o.location,
    portProbeAvailable: false,
    clients: { psql: false, mysql: false, sqlite3: false },
    servers: [],
    notes: [],
    processesOnly: [],
  };
  let listeners: Listener[] = [];
  let processes: ProcessInfo[] = [];
  if (o.windows) report.notes.push(WINDOWS_NOTE);
  else {
    step("Scanning listening ports…");
    for (let i = 0; i < PORT_PROBES.length; i++) {
      const r = await probe(PORT_PROBES[i]);
      if (r.launchError === null && r.code === 0) {
        report.portProbeAvailable = true;
        listeners = LISTENER_PARSERS[i](r.stdout);
        break;
      }
      if (r.launchError !== null && !MISSING_PROGRAM.test(r.launchError)) throw new Error(r.launchError);
    }
    step("Listing processes…");
    const ps = await probe(PROCESS_PROBE);
    if (ps.launchError !== null || ps.code !== 0)
      report.notes.push(`Process detection unavailable: ${ps.launchError || ps.stderr.trim() || "probe failed"}`);
    else processes = parseProcessList(ps.stdout);
  }
  step("Checking installed clients…");
  const clients = await probe(o.windows ? WINDOWS_CLIENT_PROBE : CLIENT_PROBE);
  const clientsFailed = clients.launchError !== null;
  if (clientsFailed) report.notes.push(`Client availability unknown: ${clients.launchError}`);
  else
    for (const line of lines(clients.stdout)) {
      const name = line.split(/[\\/]/).pop() ?? "";
      if (name === "psql" || name === "mysql" || name === "sqlite3") report.clients[name] = true;
    }
  const { servers, processesOnly } = correlateDiscovery(listeners, processes);
  report.processesOnly = processesOnly;
  for (const server of servers) {
    if (server.engine === "mongodb" || server.engine === "redis") {
      report.servers.push({ server, addable: false, databases: null, enumNote: NO_BUILT_IN_CLIENT });
      continue;
    }
    const engine = server.engine;
    const client = engine === "postgres" ? "psql" : "mysql";
    if (!report.clients[client]) {
      report.servers.push({
        server, addable: true, databases: null,
        enumNote: clientsFailed ? CLIENT_DETECTION_FAILED : `${client} not installed here — can't list databases.`,
      });
      continue;
    }
    step(`Enumerating ${DISCOVERY_ENGINE_LABELS[engine]} on :${server.port}…`);
    const { argv, env } = databaseListProbe(engine, server.port);
    const r = await probe(argv, env);
    if (r.launchError === null && r.code === 0) {
      report.servers.push({ server, addable: true, databases: lines(r.stdout), enumNote: null });
      continue;
    }
    const f = classifyClientFailure(engine as DbEngine, { code: r.code, stderr: r.stderr, ...(r.launchError !== null ? { launchError: r.launchError } : {}) });
    const enumNote =
      f.kind === "auth"
        ? CREDENTIALS_NEEDED
        : f.kind === "not-installed"
          ? `${client} not installed here — can't list databases.`
          : `Couldn't list databases automatically: ${failureText(f)}`;
    report.servers.push({ server, addable: true, databases: null, enumNote });
  }
  return report;
}

// The connection form's values for "Add server" or "Add" on a database.
export function prefillFromDiscovery(report: DiscoveryReport, server: Server, database: string | null, hostLabel: string): ConnectionForm | null {
  if (server.engine !== "postgres" && server.engine !== "mysql") return null;
  const ssh = report.location.kind === "ssh";
  return {
    name: `${database ?? DISCOVERY_ENGINE_LABELS[server.engine]} @ ${ssh ? hostLabel : "local"}:${server.port}`,
    engine: server.engine,
    locKind: ssh ? "ssh" : "local",
    hostId: report.location.kind === "ssh" ? report.location.hostId : "",
    host: "127.0.0.1",
    port: String(server.port),
    user: "",
    database: database ?? "",
    filePath: "",
    password: "",
    remember: true,
  };
}

// One probe under the time limit and the output cap; a cut or late listing
// is never parsed.
export async function runDiscoveryProbe(
  location: Location,
  argv: readonly string[],
  profile: HostRecord | null,
  env: Record<string, string> = {},
  deps: { run?: typeof runCommand; timeoutMs?: number; signal?: AbortSignal } = {},
): Promise<ProbeResult> {
  const run = deps.run ?? runCommand;
  let handle: CommandHandle;
  try {
    handle = run(location, [...argv], { cwd: "/", env }, profile);
  } catch (e) {
    return { stdout: "", stderr: "", code: null, signal: null, launchError: errorText(e) };
  }
  const out: string[] = [];
  let outChars = 0;
  let stderr = "";
  let ended: string | null = null;
  const end = (why: string) => {
    if (ended !== null) return;
    ended = why;
    handle.cancel();
  };
  handle.onStdoutText((text) => {
    if (ended !== null) return;
    outChars += text.length;
    if (outChars > DISCOVERY_OUTPUT_LIMIT) end(PROBE_OUTPUT_LIMIT);
    else out.push(text);
  });
  handle.onStderrText((text) => {
    if (stderr.length < DISCOVERY_STDERR_LIMIT) stderr += text.slice(0, DISCOVERY_STDERR_LIMIT - stderr.length);
  });
  const timer = setTimeout(() => end(PROBE_TIMED_OUT), deps.timeoutMs ?? DISCOVERY_PROBE_TIMEOUT_MS);
  const stop = () => end("Discovery was stopped.");
  deps.signal?.addEventListener("abort", stop, { once: true });
  try {
    const exit = await handle.onExit;
    if (ended !== null) return { stdout: "", stderr, code: exit.code, signal: exit.signal, launchError: ended };
    return { stdout: out.join(""), stderr, code: exit.code, signal: exit.signal, launchError: null };
  } catch (e) {
    return { stdout: "", stderr, code: null, signal: null, launchError: ended ?? errorText(e) };
  } finally {
    clearTimeout(timer);
    deps.signal?.removeEventListener("abort", stop);
  }
}

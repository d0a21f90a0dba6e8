// The whole doctor run: the declarations judged from files, then short probe
// commands on the project's location (tool versions, the port table, the
// Docker daemon, TCP reachability of declared services). Probes run only for
// a trusted project whose environment holds no unresolved vault reference;
// every problem becomes a finding, and no suggested fix is ever run.
import semver from "semver";
import type { HostRecord } from "../bridge/backend";
import { runCommand, type CommandHandle, type ExitResult } from "../bridge/exec";
import type { Files } from "../bridge/files";
import type { Project } from "../projects/model";
import { isHeaderLine, parseSocketTable, type DiscoveryTool, type Listener } from "../services/ports";
import {
  ROOT_FINDING,
  collectDoctorDeclarations,
  envFindings,
  inspectDeclarations,
  type Finding,
  type Requirements,
  type ToolRequirement,
} from "./declarations";

export interface RunResult {
  findings: Finding[];
  checkedAt: number;
}

export type ProbeResult = { code: number | null; stdout: string; stderr: string } | { undetermined: string };

export const PROBE_TIMEOUT_MS = 8000;
export const PROBE_OUTPUT_LIMIT = 65536;
export const STATUS_LABELS = { pass: "Passed", fail: "Needs attention", inconclusive: "Couldn't determine" } as const;

export type ProbeStarter = (location: Project["location"], argv: string[], options: { cwd: string; env: Record<string, string> }, host?: HostRecord | null) => CommandHandle;

export interface DoctorOptions {
  project: Project;
  files: Files;
  profile?: HostRecord | null;
  config?: unknown;
  signal: AbortSignal;
  timeoutMs?: number;
  // The interface machine's platform, for a local project.
  platform?: "linux" | "macos" | "windows";
  start?: ProbeStarter;
  now?(): number;
}

const PROBE_FAILED = "Probe could not complete. Check target access, command availability, and permissions, then retry.";
const NO_RUSTUP = "pelko-doctor: no rustup";

export const toolScript = (tool: string, args = "--version") =>
  `if command -v ${tool} >/dev/null 2>&1; then exec ${tool} ${args}; else printf '${tool}: not found\\n' >&2; exit 127; fi`;
export const RUSTUP_SCRIPT = `if command -v rustup >/dev/null 2>&1; then exec rustup --help; else printf '${NO_RUSTUP}\\n'; fi`;

const psQuote = (text: string) => `'${text.replace(/'/g, "''")}'`;
const powershell = (tool: string, args: string, otherwise: string) => [
  "powershell",
  "-NoProfile",
  "-NonInteractive",
  "-Command",
  `if (Get-Command ${tool} -ErrorAction SilentlyContinue) { ${tool} ${args}; if ($null -ne $LASTEXITCODE) { exit $LASTEXITCODE } } else { ${otherwise} }`,
];

export function probeArgv(kind: "tool" | "docker" | "rustup", tool: string, windows: boolean): string[] {
  if (kind === "docker") {
    const args = "info --format '{{.ServerVersion}}'";
    return windows ? powershell("docker", args, `[Console]::Error.WriteLine(${psQuote("docker: not found")}); exit 127`) : ["sh", "-c", toolScript("docker", args)];
  }
  if (kind === "rustup") return windows ? powershell("rustup", "--help", `Write-Output ${psQuote(NO_RUSTUP)}`) : ["sh", "-c", RUSTUP_SCRIPT];
  return windows ? powershell(tool, "--version", `[Console]::Error.WriteLine(${psQuote(`${tool}: not found`)}); exit 127`) : ["sh", "-c", toolScript(tool)];
}

const UNTRUSTED = "Executable probes were skipped for this untrusted project. Review and trust the project, then recheck.";
const VAULT = "Project env contains unresolved vault references; executable probes cannot reproduce the launch environment.";
const CANCELLED = "Checks were cancelled; run them again.";

interface Context {
  project: Project;
  profile: HostRecord | null;
  signal: AbortSignal;
  timeoutMs: number;
  env: Record<string, string>;
  start: ProbeStarter;
  skip(): string | null;
}

function probe(ctx: Context, argv: string[]): Promise<ProbeResult> {
  const reason = ctx.skip();
  if (reason) return Promise.resolve({ undetermined: reason });
  return new Promise<ProbeResult>((resolve) => {
    let run: CommandHandle;
    try {
      run = ctx.start(ctx.project.location, argv, { cwd: ctx.project.root, env: ctx.env }, ctx.profile);
    } catch {
      resolve({ undetermined: PROBE_FAILED });
      return;
    }
    let out = "";
    let err = "";
    let done = false;
    const finish = (value: ProbeResult, cancel: boolean) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      ctx.signal.removeEventListener("abort", onAbort);
      if (cancel) run.cancel();
      resolve(value);
    };
    const check = () => {
      if (out.length + err.length > PROBE_OUTPUT_LIMIT) finish({ undetermined: "Probe output exceeded the inspection limit." }, true);
    };
    const onAbort = () => finish({ undetermined: PROBE_FAILED }, true);
    const timer = setTimeout(() => finish({ undetermined: PROBE_FAILED }, true), ctx.timeoutMs);
    ctx.signal.addEventListener("abort", onAbort);
    if (ctx.signal.aborted) onAbort();
    run.onStdoutText((t) => {
      out += t;
      check();
    });
    run.onStderrText((t) => {
      err += t;
      check();
    });
    run.onExit.then(
      (r: ExitResult) => finish({ code: r.code, stdout: out, stderr: err }, false),
      () => finish({ undetermined: PROBE_FAILED }, false),
    );
  });
}

const isExit = (r: ProbeResult): r is { code: number | null; stdout: string; stderr: string } => !("undetermined" in r);

// ---- versions --------------------------------------------------------------

type ToolAnswer = { kind: "undetermined"; reason: string } | { kind: "missing" } | { kind: "installed"; version: string };

const escapeRe = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

function missingText(stderr: string, tool: string): boolean {
  return new RegExp(`(^|[:\\s])${escapeRe(tool)}: (command )?not found(\\s|$)`).test(stderr);
}

const VERSION_READERS: Record<string, RegExp> = {
  node: /^v(\S+)$/,
  rustc: /^rustc (\S+) /,
  docker: /^Docker version ([^,\s]+),/,
};

export function toolAnswer(tool: string, r: ProbeResult): ToolAnswer {
  if (!isExit(r)) return { kind: "undetermined", reason: r.undetermined };
  if (r.code === 127 && missingText(r.stderr, tool)) return { kind: "missing" };
  if (tool === "rustc" && r.code !== 0 && /is not installed|no default is configured/.test(r.stderr)) return { kind: "missing" };
  if (r.code !== 0) return { kind: "undetermined", reason: `${tool} did not complete successfully; inspect the target PATH, permissions, and tool configuration.` };
  const m = VERSION_READERS[tool]?.exec(r.stdout.trim()) ?? (tool === "rustc" ? /^rustc (\S+)$/.exec(r.stdout.trim()) : null);
  if (m && semver.valid(m[1])) return { kind: "installed", version: m[1] };
  return { kind: "undetermined", reason: `${tool} returned an unrecognized version.` };
}

export function rustupAcceptable(r: ProbeResult): boolean {
  if (!isExit(r)) return false;
  const out = r.stdout.trim();
  if (out === NO_RUSTUP) return true;
  const m = /^rustup (\S+)/.exec(out);
  return !!m && !!semver.valid(m[1]) && semver.satisfies(m[1], ">=1.28.1");
}

function versionFinding(req: ToolRequirement, answer: ToolAnswer): Finding {
  const base = { check: "version" as const, id: `version:${req.source}`, source: req.source };
  const fix = `Install or select ${req.tool} matching ${req.range} on the project target, then recheck its PATH.`;
  if (answer.kind === "undetermined") return { ...base, status: "inconclusive", summary: answer.reason, fix };
  if (answer.kind === "missing") return { ...base, status: "fail", summary: `${req.tool} or its selected toolchain is missing.`, fix };
  if (req.availabilityOnly) return { ...base, status: "pass", summary: `${req.tool} ${answer.version} is installed.`, fix: "No change needed." };
  const range = req.range.trim() === "" ? null : semver.validRange(req.range);
  if (!range || !semver.valid(answer.version))
    return { ...base, status: "inconclusive", summary: `${req.tool} ${answer.version} is installed; requirement “${req.range}” needs manual resolution.`, fix };
  const ok = semver.satisfies(answer.version, range);
  return {
    ...base,
    status: ok ? "pass" : "fail",
    summary: `${req.tool} ${answer.version} ${ok ? "satisfies" : "does not satisfy"} ${req.range}.`,
    fix: ok ? "No change needed." : fix,
  };
}

// ---- ports -----------------------------------------------------------------

const PORT_TOOLS: readonly { tool: DiscoveryTool; argv: string[] }[] = [
  { tool: "lsof", argv: ["lsof", "-nP", "-iTCP", "-sTCP:LISTEN"] },
  { tool: "ss", argv: ["ss", "-ltnp"] },
  { tool: "netstat", argv: ["netstat", "-ltnp"] },
];

const DOCTOR_HEADERS: Record<DiscoveryTool, (l: string) => boolean> = {
  lsof: (l) => l.trim().startsWith("COMMAND"),
  ss: (l) => l.trim().startsWith("State"),
  netstat: (l) => l.trim().startsWith("Active Internet") || l.trim().startsWith("Proto"),
};

// What one tool's answer says: its listeners, and whether the table is complete.
export function readPortTable(tool: DiscoveryTool, r: { code: number | null; stdout: string; stderr: string }): { listeners: Listener[]; complete: boolean } {
  const listeners = parseSocketTable(tool, r.stdout);
  const lines = r.stdout.split(/\r?\n/).filter((l) => l.trim() !== "");
  const allKnown = lines.every((l) => DOCTOR_HEADERS[tool](l) || isHeaderLine(tool, l) || parseSocketTable(tool, l).length > 0);
  return { listeners, complete: r.code === 0 && r.stderr === "" && allKnown && listeners.length < 200 };
}

type PortTable = { complete: boolean; listeners: Listener[] } | { undetermined: string };

async function portTable(ctx: Context, windows: boolean, trusted: () => boolean): Promise<PortTable> {
  if (windows) return { undetermined: "Local port inspection isn't supported on a Windows host; use an SSH target." };
  const listeners: Listener[] = [];
  let answered = false;
  let undetermined: string | null = null;
  for (const { tool, argv } of PORT_TOOLS) {
    if (ctx.signal.aborted || !trusted()) break;
    const r = await probe(ctx, argv);
    if (!isExit(r)) {
      undetermined ??= r.undetermined;
      continue;
    }
    const table = readPortTable(tool, r);
    if (table.listeners.length > 0) answered = true;
    else if (!table.complete) undetermined ??= "Port discovery did not return a complete socket table.";
    listeners.push(...table.listeners);
    if (table.complete) return { complete: true, listeners };
  }
  if (answered) return { complete: false, listeners };
  return { undetermined: undetermined && undetermined !== PROBE_FAILED ? undetermined : "Socket table unavailable." };
}

// ---- the run -------------------------------------------------------------------

const hasVaultRef = (env: Record<string, string> | undefined) => Object.values(env ?? {}).some((v) => typeof v === "string" && v.includes("${vault:"));

export async function runProjectDoctor(options: DoctorOptions): Promise<RunResult> {
  const { project, files, signal } = options;
  const timeoutMs = options.timeoutMs ?? PROBE_TIMEOUT_MS;
  const now = options.now ?? Date.now;
  const done = (findings: Finding[]): RunResult => ({ findings, checkedAt: now() });
  const remote = project.location.kind === "ssh";
  const profile = options.profile ?? null;
  if (remote && (!profile || profile.id !== (project.location as { hostId: string }).hostId)) {
    return done([
      {
        check: "declarations",
        id: "declarations:target",
        status: "inconclusive",
        summary: "SSH target credentials are unavailable or do not match this project.",
        fix: "Unlock the vault and reconnect to this project's SSH host, then retry.",
        source: "project location",
      },
    ]);
  }
  const states = await inspectDeclarations(project, files, signal, timeoutMs).catch(() => null);
  if (!states) return done([ROOT_FINDING]);
  const { requirements, findings } = collectDoctorDeclarations(states, project.env, options.config);
  findings.push(...envFindings(states, requirements, project.env));

  const windows = !remote && options.platform === "windows";
  const trusted = () => project.trust === "trusted";
  const vault = hasVaultRef(project.env);
  const ctx: Context = {
    project,
    profile: remote ? profile : null,
    signal,
    timeoutMs,
    env: { ...(project.env ?? {}), RUSTUP_AUTO_INSTALL: "0", NODE_OPTIONS: "", LC_ALL: "C" },
    start: options.start ?? runCommand,
    skip: () => (signal.aborted ? CANCELLED : !trusted() ? UNTRUSTED : vault ? VAULT : null),
  };
  findings.push(...(await versionFindings(ctx, requirements, windows)));
  findings.push(...(await portFindings(ctx, requirements, windows, trusted)));
  if (requirements.docker) findings.push(dockerFinding(await probe(ctx, probeArgv("docker", "docker", windows))));
  findings.push(...(await serviceFindings(ctx, requirements, windows)));
  return done(findings);
}

async function versionFindings(ctx: Context, req: Requirements, windows: boolean): Promise<Finding[]> {
  const tools = [...new Set(req.tools.map((t) => t.tool))];
  const answers = new Map<string, ToolAnswer>();
  await Promise.all(
    tools.map(async (tool) => {
      if (tool === "rustc") {
        const rustup = await probe(ctx, probeArgv("rustup", "rustup", windows));
        if (!isExit(rustup)) {
          answers.set(tool, { kind: "undetermined", reason: rustup.undetermined });
          return;
        }
        if (!rustupAcceptable(rustup)) {
          answers.set(tool, {
            kind: "undetermined",
            reason: "Could not verify rustup supports disabling automatic installation. Update rustup to 1.28.1 or later, or inspect the compiler manually.",
          });
          return;
        }
      }
      answers.set(tool, toolAnswer(tool, await probe(ctx, probeArgv("tool", tool, windows))));
    }),
  );
  return req.tools.map((t) => versionFinding(t, answers.get(t.tool)!));
}

async function portFindings(ctx: Context, req: Requirements, windows: boolean, trusted: () => boolean): Promise<Finding[]> {
  if (req.ports.length === 0) return [];
  const reason = ctx.skip();
  const table: PortTable = reason ? { undetermined: reason } : await portTable(ctx, windows, trusted);
  return req.ports.map((p): Finding => {
    const base = { check: "port" as const, id: `port:${p.port}`, source: p.source };
    if (!("undetermined" in table)) {
      if (table.listeners.some((l) => l.port === p.port))
        return {
          ...base,
          status: p.certainty === "declared" ? "fail" : "inconclusive",
          summary: `TCP port ${p.port} has a listener${p.certainty === "declared" ? " and may conflict with this launch" : "; confirm this launch needs it"}.`,
          fix: "Review the listener in Services & ports; reuse an existing project instance, stop it yourself, or choose another port. Bind-address compatibility is not assumed.",
        };
      if (table.complete)
        return { ...base, status: "pass", summary: `No listener found on TCP port ${p.port}.`, fix: "Recheck if launch is delayed; this snapshot does not reserve the port." };
    }
    const why = "undetermined" in table ? table.undetermined : "Port discovery did not return a complete socket table.";
    return {
      ...base,
      status: "inconclusive",
      summary: why === "Socket table unavailable." || why === "Port discovery did not return a complete socket table." ? `Could not determine whether TCP port ${p.port} is available.` : why,
      fix: "Verify target access and install lsof, ss, or netstat if unavailable, then retry.",
    };
  });
}

const DAEMON_DOWN = [/Cannot connect to the Docker daemon/, /Is the docker daemon running\?/, /permission denied while trying to connect to the (docker|Docker) daemon/];

export function dockerFinding(r: ProbeResult): Finding {
  const base = { check: "docker" as const, id: "docker:daemon", source: "Docker declaration / Dockerfile / Compose" };
  const fix = "Install Docker if missing; start the daemon and verify the target Docker context and socket permissions.";
  if (!isExit(r)) return { ...base, status: "inconclusive", summary: r.undetermined, fix };
  if (r.code === 0 && semver.valid(r.stdout.trim())) return { ...base, status: "pass", summary: "Docker daemon is reachable.", fix: "No change needed." };
  if (r.code === 127 && missingText(r.stderr, "docker")) return { ...base, status: "fail", summary: "Docker is missing on the project target.", fix };
  if (r.code !== 0 && DAEMON_DOWN.some((re) => re.test(r.stderr)))
    return { ...base, status: "fail", summary: "Docker daemon is unavailable to this project (stopped, wrong endpoint, or denied access).", fix };
  return { ...base, status: "inconclusive", summary: "Could not determine Docker daemon availability.", fix };
}

async function serviceFindings(ctx: Context, req: Requirements, windows: boolean): Promise<Finding[]> {
  const out: Finding[] = [];
  const fixOther = "Verify the dependency is running and its host, port, network access, and target nc support. Timeouts and DNS failures do not prove a missing service.";
  for (let i = 0; i < req.services.length; i += 4) {
    const group = req.services.slice(i, i + 4);
    const results = await Promise.all(
      group.map((s) =>
        windows
          ? Promise.resolve<ProbeResult>({ undetermined: "Local service reachability isn't supported on a Windows host; use an SSH target." })
          : probe(ctx, ["nc", "-z", "-v", "-w", "2", s.host, String(s.port)]),
      ),
    );
    group.forEach((s, k) => {
      const r = results[k];
      const base = { check: "service" as const, id: `service:${s.name}:${s.host}:${s.port}`, source: "declared services" };
      if (!isExit(r)) {
        out.push({ ...base, status: "inconclusive", summary: `${s.name}: TCP reachability could not be determined. ${r.undetermined}`, fix: fixOther });
        return;
      }
      const status = r.code === 0 ? "pass" : /connection refused/i.test(r.stderr) ? "fail" : "inconclusive";
      const what = status === "pass" ? "TCP connection accepted (application health not checked)" : status === "fail" ? "TCP connection refused" : "TCP reachability could not be determined";
      out.push({ ...base, status, summary: `${s.name}: ${what}.`, fix: status === "pass" ? "No change needed." : fixOther });
    });
  }
  return out;
}

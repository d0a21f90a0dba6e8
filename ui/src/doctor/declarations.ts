// The project doctor's file-based half: the fixed declaration files at the
// project root, read through the file access layer, the requirements they
// declare (tool versions, variables, ports, Docker, services), the `.env`
// file judged by the `.env` grammar, and the required variables compared
// with the project environment. Nothing runs on the target here; anything
// that cannot be read for sure ends undetermined rather than guessed.
import semver from "semver";
import { parse as parseToml } from "smol-toml";
import type { Location } from "../bridge/backend";
import type { Files } from "../bridge/files";
import { dotenvPairs, malformedCount, parseDotenv } from "../env/dotenv";
import type { Project } from "../projects/model";

export type Check = "declarations" | "env" | "version" | "port" | "docker" | "service";
export type FindingStatus = "pass" | "fail" | "inconclusive";

export interface Finding {
  check: Check;
  id: string;
  status: FindingStatus;
  summary: string;
  fix: string;
  source: string;
}

export const READ_FILES = ["package.json", ".nvmrc", "Cargo.toml", "rust-toolchain.toml", ".env.example", ".env"] as const;
export const PRESENCE_FILES = ["compose.yaml", "compose.yml", "docker-compose.yml", "docker-compose.yaml", "Dockerfile"] as const;
export const DECLARATION_FILES = [...READ_FILES, ...PRESENCE_FILES] as const;
export type DeclarationFile = (typeof DECLARATION_FILES)[number];

export type FileState = { state: "absent" } | { state: "read"; text: string } | { state: "unknown" };
export type FileStates = Record<DeclarationFile, FileState>;

export const MAX_DECLARATION_BYTES = 131072;
export const FILE_TIMEOUT_MS = 8000;

export interface ToolRequirement {
  tool: "node" | "rustc";
  range: string;
  source: string;
  availabilityOnly: boolean;
}
export interface PortRequirement {
  port: number;
  source: string;
  certainty: "declared" | "likely";
}
export interface ServiceRequirement {
  name: string;
  host: string;
  port: number;
}
export interface Requirements {
  tools: ToolRequirement[];
  env: string[];
  ports: PortRequirement[];
  docker: boolean;
  services: ServiceRequirement[];
}

export const DECLARATION_FIX = "Review this declaration or provide explicit doctor configuration, then run checks again.";

export const ROOT_FINDING: Finding = {
  check: "declarations",
  id: "declarations:root",
  status: "inconclusive",
  summary: "The project root could not be inspected on its target.",
  fix: "Check the project root, read permissions, and SSH connection, then retry.",
  source: "project root",
};

const inconclusive = (key: string, summary: string): Finding => ({
  check: "declarations",
  id: `declarations:${key}`,
  status: "inconclusive",
  summary,
  fix: DECLARATION_FIX,
  source: key,
});

// ---- bounded file operations -----------------------------------------------

export class ProbeStop extends Error {}

// One operation under the time limit and the run's cancel signal.
export function bounded<T>(work: Promise<T>, signal: AbortSignal, timeoutMs: number): Promise<T> {
  if (signal.aborted) return Promise.reject(new ProbeStop("Probe cancelled."));
  return new Promise<T>((resolve, reject) => {
    const done = () => {
      clearTimeout(timer);
      signal.removeEventListener("abort", onAbort);
    };
    const onAbort = () => {
      done();
      reject(new ProbeStop("Probe cancelled."));
    };
    const timer = setTimeout(() => {
      done();
      reject(new ProbeStop("Probe timed out."));
    }, timeoutMs);
    signal.addEventListener("abort", onAbort);
    work.then(
      (v) => {
        done();
        resolve(v);
      },
      (e) => {
        done();
        reject(e);
      },
    );
  });
}

const joinRoot = (location: Location, root: string, name: string) => {
  const sep = location.kind === "local" && /^[A-Za-z]:[\\/]|\\/.test(root) ? "\\" : "/";
  return root.endsWith("/") || root.endsWith("\\") ? `${root}${name}` : `${root}${sep}${name}`;
};

// The state of every declaration file, or null when the root itself could
// not be inspected.
export async function inspectDeclarations(project: Project, files: Files, signal: AbortSignal, timeoutMs = FILE_TIMEOUT_MS): Promise<FileStates | null> {
  const { location, root } = project;
  let names: Set<string>;
  try {
    const info = await bounded(files.stat(location, root), signal, timeoutMs);
    if (!info.isDir) return null;
    const listed = await bounded(files.list(location, root), signal, timeoutMs);
    if (!Array.isArray(listed)) return null;
    names = new Set(listed.flatMap((e) => (e && typeof e.name === "string" ? [e.name as string] : [])));
  } catch {
    return null;
  }
  const one = async (name: DeclarationFile): Promise<FileState> => {
    if (!names.has(name)) return { state: "absent" };
    try {
      const path = joinRoot(location, root, name);
      const info = await bounded(files.stat(location, path), signal, timeoutMs);
      if (info.isDir || !Number.isFinite(info.size) || info.size > MAX_DECLARATION_BYTES) return { state: "unknown" };
      if ((PRESENCE_FILES as readonly string[]).includes(name)) return { state: "read", text: "" };
      const read = await bounded(files.read(location, path, MAX_DECLARATION_BYTES), signal, timeoutMs);
      if (read.truncated || new TextEncoder().encode(read.contents).length > MAX_DECLARATION_BYTES) return { state: "unknown" };
      return { state: "read", text: read.contents };
    } catch {
      return { state: "unknown" };
    }
  };
  const states = await Promise.all(DECLARATION_FILES.map(one));
  return Object.fromEntries(DECLARATION_FILES.map((n, i) => [n, states[i]])) as FileStates;
}

// ---- declarations ------------------------------------------------------------

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const ENV_NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;
const SERVICE_NAME = /^[\w .-]{1,80}$/;
const HOST_NAME = /^[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?$/;
const IPV6 = /^[0-9A-Fa-f:]+$/;
const validPort = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v >= 1 && v <= 65535;

interface Collector {
  tools: ToolRequirement[];
  env: string[];
  ports: PortRequirement[];
  docker: boolean;
  services: ServiceRequirement[];
  findings: Finding[];
}

function applyConfig(c: Collector, config: unknown, source: string) {
  if (!isObject(config)) {
    c.findings.push(inconclusive(source, "Doctor configuration must be an object."));
    return;
  }
  const { requiredEnv, ports, docker, services } = config;
  if (requiredEnv !== undefined) {
    if (Array.isArray(requiredEnv) && requiredEnv.length <= 200 && requiredEnv.every((n) => typeof n === "string" && ENV_NAME.test(n))) c.env.push(...(requiredEnv as string[]));
    else c.findings.push(inconclusive(`${source}.requiredEnv`, "Required env must be a list of at most 200 variable names."));
  }
  if (ports !== undefined) {
    if (Array.isArray(ports) && ports.length <= 50 && ports.every(validPort)) c.ports.push(...(ports as number[]).map((port) => ({ port, source, certainty: "declared" as const })));
    else c.findings.push(inconclusive(`${source}.ports`, "Ports must be integers from 1 to 65535 (at most 50)."));
  }
  if (docker !== undefined) {
    if (typeof docker === "boolean") c.docker ||= docker;
    else c.findings.push(inconclusive(`${source}.docker`, "Docker requirement must be true or false."));
  }
  if (services !== undefined) {
    const ok =
      Array.isArray(services) &&
      services.length <= 20 &&
      services.every(
        (s) =>
          isObject(s) &&
          typeof s.name === "string" &&
          SERVICE_NAME.test(s.name) &&
          typeof s.host === "string" &&
          s.host.length <= 253 &&
          (HOST_NAME.test(s.host) || (IPV6.test(s.host) && s.host.includes(":"))) &&
          validPort(s.port),
      );
    if (ok) c.services.push(...(services as ServiceRequirement[]).map((s) => ({ name: s.name, host: s.host, port: s.port })));
    else c.findings.push(inconclusive(`${source}.services`, "Services must be a list of at most 20 names, hostnames/IPs, and TCP ports."));
  }
}

const SCRIPT_PORTS = [/--port(?:=|\s+)(\d+)/g, /PORT=(\d+)/g];

export function collectDoctorDeclarations(files: FileStates, env: Record<string, string> | undefined, extraConfig?: unknown): { requirements: Requirements; findings: Finding[] } {
  const c: Collector = { tools: [], env: [], ports: [], docker: false, services: [], findings: [] };
  const unknown = (name: DeclarationFile) => {
    if (files[name].state === "unknown") c.findings.push(inconclusive(name, `${name} could not be inspected completely.`));
  };
  const text = (name: DeclarationFile) => {
    const s = files[name];
    return s.state === "read" ? s.text : null;
  };

  for (const name of READ_FILES) unknown(name);

  const pkgText = text("package.json");
  if (pkgText !== null) {
    let pkg: unknown;
    try {
      pkg = JSON.parse(pkgText);
    } catch {
      pkg = undefined;
    }
    if (!isObject(pkg)) c.findings.push(inconclusive("package.json", "package.json is not a valid JSON object."));
    else {
      const engines = isObject(pkg.engines) ? pkg.engines : {};
      const node = engines.node;
      if (typeof node === "string") c.tools.push({ tool: "node", range: node, source: "package.json engines.node", availabilityOnly: false });
      else {
        c.tools.push({ tool: "node", range: "*", source: "package.json engines.node", availabilityOnly: true });
        if (node !== undefined) c.findings.push(inconclusive("package.json engines.node", "Node requirement must be a version range."));
      }
      if (isObject(pkg.pelko) && pkg.pelko.doctor !== undefined) applyConfig(c, pkg.pelko.doctor, "package.json pelko.doctor");
      const scripts = isObject(pkg.scripts) ? pkg.scripts : {};
      for (const name of ["dev", "start", "serve"]) {
        const script = scripts[name];
        if (typeof script !== "string") continue;
        for (const rule of SCRIPT_PORTS)
          for (const m of script.matchAll(rule)) {
            const port = Number(m[1]);
            if (port >= 1 && port <= 65535) c.ports.push({ port, source: `package.json scripts.${name}`, certainty: "likely" });
          }
      }
    }
  }

  const nvmrc = text(".nvmrc");
  if (nvmrc !== null) {
    const lines = nvmrc
      .split(/\r?\n/)
      .map((l) => l.replace(/#.*$/, "").trim())
      .filter((l) => l !== "");
    if (lines.length === 1) c.tools.push({ tool: "node", range: lines[0], source: ".nvmrc", availabilityOnly: false });
    else c.findings.push(inconclusive(".nvmrc", ".nvmrc must contain one version or alias."));
  }

  const toolchain = text("rust-toolchain.toml");
  if (toolchain !== null) {
    let channel: unknown;
    try {
      const doc = parseToml(toolchain) as Record<string, unknown>;
      channel = isObject(doc.toolchain) ? doc.toolchain.channel : undefined;
    } catch {
      channel = undefined;
    }
    if (typeof channel === "string" && channel.trim() !== "") c.tools.push({ tool: "rustc", range: channel, source: "rust-toolchain.toml", availabilityOnly: false });
    else c.findings.push(inconclusive("rust-toolchain.toml", "Rust toolchain channel is missing or the TOML is invalid."));
  }

  const cargo = text("Cargo.toml");
  if (cargo !== null) {
    let doc: Record<string, unknown> | null = null;
    try {
      doc = parseToml(cargo) as Record<string, unknown>;
    } catch {
      c.findings.push(inconclusive("Cargo.toml", "Cargo.toml is not valid TOML."));
    }
    if (doc) {
      const rv = isObject(doc.package) ? doc.package["rust-version"] : undefined;
      if (rv !== undefined) {
        const full = typeof rv === "string" && /^\d+\.\d+(\.\d+)?$/.test(rv) ? (rv.split(".").length === 2 ? `${rv}.0` : rv) : null;
        if (full && semver.valid(full)) c.tools.push({ tool: "rustc", range: `>=${full}`, source: "Cargo.toml package.rust-version", availabilityOnly: false });
        else c.findings.push(inconclusive("Cargo.toml package.rust-version", "Rust minimum version is invalid or inherited; inspect the workspace's rust-version declaration."));
      }
      if (!c.tools.some((t) => t.tool === "rustc")) c.tools.push({ tool: "rustc", range: "*", source: "Cargo.toml", availabilityOnly: true });
    }
  }

  const example = text(".env.example");
  if (example !== null) {
    const entries = parseDotenv(example);
    c.env.push(...dotenvPairs(entries).map((p) => p.key));
    if (malformedCount(entries) > 0) c.findings.push(inconclusive(".env.example", "Some required env declarations could not be parsed."));
  }

  for (const name of PRESENCE_FILES) {
    if (files[name].state === "read") c.docker = true;
    else if (files[name].state === "unknown") c.findings.push(inconclusive(name, `${name} could not be inspected.`));
  }

  if (extraConfig !== undefined) applyConfig(c, extraConfig, "recipe doctor configuration");

  if (env && Object.prototype.hasOwnProperty.call(env, "PORT")) {
    const value = env.PORT;
    if (/^\d+$/.test(value) && Number(value) >= 1 && Number(value) <= 65535) c.ports.push({ port: Number(value), source: "project env PORT", certainty: "declared" });
    else c.findings.push(inconclusive("project env PORT", "PORT could not be interpreted as a TCP port."));
  }

  const requiredEnv = [...new Set(c.env)];
  // Per port number one entry, declared winning; likely ones listed first.
  const byPort = new Map<number, PortRequirement>();
  for (const p of c.ports) {
    const kept = byPort.get(p.port);
    if (!kept || (kept.certainty === "likely" && p.certainty === "declared")) byPort.set(p.port, kept ? { ...p } : p);
  }
  const order = [...new Set(c.ports.map((p) => p.port))].map((n) => byPort.get(n)!);
  const ports = [...order.filter((p) => p.certainty === "likely"), ...order.filter((p) => p.certainty === "declared")];
  const seenServices = new Set<string>();
  const services = c.services.filter((s) => {
    const key = `${s.name}\0${s.host}\0${s.port}`;
    if (seenServices.has(key)) return false;
    seenServices.add(key);
    return true;
  });
  if (ports.length === 0) c.findings.push(inconclusive("ports", "No project bind ports are declared; port availability was not checked."));
  return { requirements: { tools: c.tools, env: requiredEnv, ports, docker: c.docker, services }, findings: c.findings };
}

// ---- .env and the project environment ---------------------------------------------

const ENV_FIX = "Review .env in Environment; it is never automatically loaded into project env.";

export function envFindings(files: FileStates, requirements: Requirements, env: Record<string, string> | undefined): Finding[] {
  const out: Finding[] = [];
  const state = files[".env"];
  let dotenv: Record<string, string> = {};
  if (state.state === "unknown") out.push({ check: "declarations", id: "declarations:.env", status: "inconclusive", summary: ".env could not be read completely.", fix: ENV_FIX, source: ".env" });
  else if (state.state === "read") {
    const entries = parseDotenv(state.text);
    const pairs = dotenvPairs(entries);
    const names = pairs.map((p) => p.key);
    // A .env that does not read cleanly is not pointed to as a source.
    if (malformedCount(entries) > 0 || new Set(names).size !== names.length)
      out.push({ check: "declarations", id: "declarations:.env", status: "inconclusive", summary: ".env has malformed or duplicate assignments.", fix: ENV_FIX, source: ".env" });
    else dotenv = Object.fromEntries(pairs.map((p) => [p.key, p.value]));
  }
  const own = (map: Record<string, string> | undefined, key: string) => !!map && Object.prototype.hasOwnProperty.call(map, key);
  for (const name of requirements.env) {
    const base = { check: "env" as const, id: `env:${name}`, source: ".env.example / declared requiredEnv" };
    const value = own(env, name) ? env![name] : "";
    if (value.trim() !== "") {
      if (value.includes("${vault:"))
        out.push({ ...base, status: "inconclusive", summary: `${name} references a vault secret; resolution is checked at launch.`, fix: "Unlock the vault and verify the referenced secret before launch." });
      else out.push({ ...base, status: "pass", summary: `${name} is present in project env.`, fix: "No change needed." });
    } else {
      const inDotenv = own(dotenv, name) && dotenv[name].trim() !== "";
      out.push({
        ...base,
        status: "fail",
        summary: `${name} is missing or blank in project env.`,
        fix: inDotenv
          ? "Review .env in Environment and use Load into project env; frameworks may also load it themselves."
          : "Set this variable in Environment, or verify that your launch supplies it through inherited env or a dotenv loader.",
      });
    }
  }
  return out;
}

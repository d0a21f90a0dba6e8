// Running project commands inside the project's dev container: the JSONC
// reader, the part of devcontainer.json that is understood, finding the one
// running container that belongs to the project (Docker labels first, then
// Compose, whose container must prove it is this project's), and turning a
// command into `docker exec` in it. Nothing is cached: every call looks again,
// so a container started or stopped since is noticed at once.
import type { ExecOptions, HostRecord } from "../bridge/backend";
import { runCommand, type CommandHandle, type ExitResult } from "../bridge/exec";
import type { Files } from "../bridge/files";
import {
  assertSafeWorkspaceFolder,
  dockerExecArgv,
  INVALID_WORKSPACE_FOLDER,
  isSafeContainerReference,
  isSafeWorkspaceFolder,
  parseDockerContainers,
} from "../containers/dockerCommand";
import { isDevcontainerConfigPath } from "./configPath";
import { CONTROL_CHARS, type Project } from "./model";

export { isDevcontainerConfigPath };

export interface DevcontainerConfig {
  name?: string;
  workspaceFolder?: string;
  remoteUser?: string;
  image?: string;
  dockerComposeFile?: string[];
  service?: string;
}

export interface ResolvedDevcontainer {
  container: string;
  configPath: string;
  config: DevcontainerConfig;
  workspaceFolder: string;
}

export interface LookupResult {
  stdout: string;
  stderr: string;
  result: ExitResult;
}

export type LookupRunner = (project: Project, argv: string[], host: HostRecord | null) => Promise<LookupResult>;

export interface CommandOptions {
  cwd?: string;
  env?: Record<string, string> | null;
}

export interface PreparedCommand {
  argv: string[];
  opts: CommandOptions;
}

export const CONFIG_LIMIT_BYTES = 262_144;
export const LOOKUP_OUTPUT_LIMIT = 1_048_576;
export const LOOKUP_TIME_LIMIT_MS = 30_000;

export const TRUST_FIRST = "Trust this project before running in its dev container.";
const UNSAFE_REFERENCE = "Unsafe dev container reference.";
const MISSING_METADATA = "Resolved Compose container is missing project metadata; refusing to execute across projects.";

const NAME_LIKE = /^[A-Za-z0-9][A-Za-z0-9_.-]*$/;

// ---- JSONC ------------------------------------------------------------------

// Copies `text`, strings untouched (a backslash takes the next character
// with it); each character outside strings goes through `outside`, which
// says what to write for it and how many characters it took.
function outsideStrings(text: string, outside: (i: number) => [string, number]): string {
  let out = "";
  let inString = false;
  for (let i = 0; i < text.length; ) {
    const c = text[i];
    if (inString) {
      const take = c === "\\" ? 2 : 1;
      out += text.slice(i, i + take);
      if (c === '"') inString = false;
      i += take;
    } else if (c === '"') {
      inString = true;
      out += c;
      i++;
    } else {
      const [write, took] = outside(i);
      out += write;
      i += took;
    }
  }
  return out;
}

const NEXT_NON_SPACE = /\S/g;

export function stripJsonc(text: string): string {
  const src = text.startsWith("\uFEFF") ? text.slice(1) : text;
  const uncommented = outsideStrings(src, (i) => {
    if (src.startsWith("//", i)) {
      let end = i;
      while (end < src.length && src[end] !== "\n" && src[end] !== "\r") end++;
      return [" ", end - i];
    }
    if (src.startsWith("/*", i)) {
      const end = src.indexOf("*/", i + 2);
      if (end < 0) throw new Error("Unterminated JSONC comment.");
      return [" ", end + 2 - i];
    }
    return [src[i], 1];
  });
  // Trailing commas.
  return outsideStrings(uncommented, (i) => {
    const c = uncommented[i];
    if (c !== ",") return [c, 1];
    NEXT_NON_SPACE.lastIndex = i + 1;
    const next = NEXT_NON_SPACE.exec(uncommented)?.[0];
    return next === "}" || next === "]" ? ["", 1] : [c, 1];
  });
}

// ---- devcontainer.json ----------------------------------------------------------

const goodText = (v: unknown): v is string => typeof v === "string" && v.trim() !== "" && !CONTROL_CHARS.test(v);

export function parseDevcontainerConfig(text: string): DevcontainerConfig {
  const stripped = stripJsonc(text);
  let value: unknown;
  try {
    value = JSON.parse(stripped);
  } catch (e) {
    throw new Error(`Invalid devcontainer.json: ${e instanceof Error ? e.message : String(e)}`);
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) throw new Error("devcontainer.json must contain an object.");
  const o = value as Record<string, unknown>;
  const config: DevcontainerConfig = {};
  for (const member of ["name", "workspaceFolder", "remoteUser"] as const) {
    if (o[member] === undefined) continue;
    if (!goodText(o[member])) throw new Error(`Invalid devcontainer.json ${member}.`);
    config[member] = o[member] as string;
  }
  if (o.image !== undefined) {
    if (o.dockerComposeFile !== undefined || o.service !== undefined) throw new Error("Choose image or Docker Compose, not both.");
    if (!goodText(o.image)) throw new Error("Invalid devcontainer.json image.");
    config.image = o.image;
    return config;
  }
  if (o.dockerComposeFile !== undefined) {
    const files = typeof o.dockerComposeFile === "string" ? [o.dockerComposeFile] : o.dockerComposeFile;
    if (!Array.isArray(files) || files.length === 0 || !files.every(goodText)) throw new Error("Invalid devcontainer.json dockerComposeFile.");
    if (!goodText(o.service) || !NAME_LIKE.test(o.service)) throw new Error("Invalid Compose service.");
    config.dockerComposeFile = [...files];
    config.service = o.service;
    return config;
  }
  throw new Error("devcontainer.json needs image or dockerComposeFile + service (build-only configurations are not supported yet).");
}

// ---- finding the configuration ----------------------------------------------------

interface Entry {
  name: string;
  isDir: boolean;
}

async function listEntries(files: Files, project: Project, path: string): Promise<Entry[]> {
  const listed = await files.list(project.location, path);
  if (!Array.isArray(listed)) return [];
  return listed
    .filter((e): e is { name: string; is_dir?: unknown } => typeof e === "object" && e !== null && typeof (e as { name?: unknown }).name === "string")
    .map((e) => ({ name: e.name, isDir: e.is_dir === true }));
}

export async function listDevcontainerConfigs(project: Project, files: Files): Promise<string[]> {
  const found: string[] = [];
  const top = await listEntries(files, project, project.root);
  if (top.some((e) => e.name === ".devcontainer.json" && !e.isDir)) found.push(".devcontainer.json");
  if (top.some((e) => e.name === ".devcontainer" && e.isDir)) {
    const folder = await files.join(project.location, project.root, ".devcontainer");
    for (const e of await listEntries(files, project, folder)) {
      if (!e.isDir) {
        if (e.name === "devcontainer.json") found.push(".devcontainer/devcontainer.json");
        continue;
      }
      const rel = `.devcontainer/${e.name}/devcontainer.json`;
      if (!isDevcontainerConfigPath(rel)) continue;
      const sub = await listEntries(files, project, await files.join(project.location, folder, e.name));
      if (sub.some((s) => s.name === "devcontainer.json" && !s.isDir)) found.push(rel);
    }
  }
  return found.sort();
}

export function selectDevcontainerConfig(found: readonly string[], configured?: string | null): string {
  if (configured) {
    if (!isDevcontainerConfigPath(configured) || !found.includes(configured)) throw new Error("Selected devcontainer.json was not found.");
    return configured;
  }
  if (found.includes(".devcontainer/devcontainer.json")) return ".devcontainer/devcontainer.json";
  if (found.includes(".devcontainer.json")) return ".devcontainer.json";
  if (found.length === 0) throw new Error("No devcontainer.json found in this project.");
  if (found.length > 1) throw new Error("Multiple dev container configurations found. Select one in Projects.");
  return found[0];
}

const lastComponent = (root: string) => {
  const parts = root.replace(/[/\\]+$/, "").split(/[/\\]/);
  return parts[parts.length - 1] ?? "";
};

export function devcontainerWorkspaceFolder(config: DevcontainerConfig, root: string): string {
  const base = lastComponent(root);
  if (config.dockerComposeFile && config.workspaceFolder === undefined) throw new Error("Set workspaceFolder in the Compose devcontainer.json.");
  const folder = (config.workspaceFolder ?? `/workspaces/${base}`).split("${localWorkspaceFolderBasename}").join(base);
  if (!isSafeWorkspaceFolder(folder)) throw new Error(INVALID_WORKSPACE_FOLDER);
  return folder;
}

// ---- running lookups --------------------------------------------------------------

const errorText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

// What a lookup needs of a run: its text streams, its end and a cancel.
export type LookupRun = Pick<CommandHandle, "onStdoutText" | "onStderrText" | "onExit" | "cancel">;

// Collects a run's output; passing 1 MiB or 30 s cancels it and fails.
export function collectLookup(run: LookupRun): Promise<LookupResult> {
  return new Promise<LookupResult>((resolve, reject) => {
    let stdout = "";
    let stderr = "";
    let done = false;
    const finish = (f: () => void) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      f();
    };
    const stopWith = (message: string) =>
      finish(() => {
        run.cancel();
        reject(new Error(message));
      });
    const take = (which: "out" | "err") => (text: string) => {
      if (done) return;
      if (which === "out") stdout += text;
      else stderr += text;
      if (stdout.length + stderr.length > LOOKUP_OUTPUT_LIMIT) stopWith("Docker lookup output exceeded 1 MiB.");
    };
    const timer = setTimeout(() => stopWith("Docker lookup timed out. Try again."), LOOKUP_TIME_LIMIT_MS);
    run.onStdoutText(take("out"));
    run.onStderrText(take("err"));
    run.onExit.then(
      (result) => finish(() => resolve({ stdout, stderr, result })),
      (e) => finish(() => reject(new Error(errorText(e)))),
    );
  });
}

export const runDockerLookup: LookupRunner = async (project, argv, host) => {
  if (project.location.kind === "ssh" && host?.id !== project.location.hostId) {
    throw new Error("Authenticate to this project's SSH host before checking its dev container.");
  }
  const options: ExecOptions = { cwd: project.root };
  return collectLookup(runCommand(project.location, argv, options, project.location.kind === "ssh" ? host : null));
};

async function lookup(runner: LookupRunner, project: Project, argv: string[], host: HostRecord | null): Promise<string> {
  const { stdout, stderr, result } = await runner(project, argv, host);
  if (result.code !== 0) {
    const err = stderr.trim();
    throw new Error(err || `Docker lookup failed (${result.code ?? "terminated"}).`);
  }
  return stdout;
}

// ---- resolving the container ---------------------------------------------------------

// Splits on "/", drops empty and "." components, ".." removes the one before.
function normalisePath(path: string): string {
  const out: string[] = [];
  for (const part of path.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") out.pop();
    else out.push(part);
  }
  return `/${out.join("/")}`;
}

const folderOf = (path: string) => {
  const i = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return i < 0 ? "." : path.slice(0, i);
};

const isAbsoluteComposePath = (p: string) => /^[A-Za-z]:[\\/]/.test(p) || p.startsWith("\\\\") || p.startsWith("/");

export function composeFilePaths(config: DevcontainerConfig, configPath: string): string[] {
  return (config.dockerComposeFile ?? []).map((f) => {
    if (/^[A-Za-z]+:\/\//.test(f) || f === "-" || f.includes("${")) throw new Error("Unsupported Compose file path.");
    return isAbsoluteComposePath(f) ? f : `${folderOf(configPath)}/${f}`;
  });
}

function pickOne(ids: readonly string[]): string | null {
  for (const id of ids) {
    if (!isSafeContainerReference(id) || !NAME_LIKE.test(id)) throw new Error("Unsafe container reference in Docker output.");
  }
  const unique = [...new Set(ids)];
  if (unique.length > 1) throw new Error("Multiple running dev containers match this project. Stop the extra containers and retry.");
  return unique[0] ?? null;
}

function composeCandidates(output: string, service: string): string[] {
  const text = output.trim();
  let entries: unknown[];
  try {
    if (text.startsWith("[")) {
      const parsed: unknown = JSON.parse(text);
      if (!Array.isArray(parsed)) throw new Error();
      entries = parsed;
    } else {
      entries = text
        .split(/\r?\n/)
        .filter((l) => l.trim() !== "")
        .map((l) => JSON.parse(l) as unknown);
    }
  } catch {
    throw new Error("Invalid docker compose ps output.");
  }
  const ids: string[] = [];
  for (const e of entries) {
    if (typeof e !== "object" || e === null) continue;
    const o = e as Record<string, unknown>;
    if (o.State === "running" && o.Service === service && typeof o.ID === "string") ids.push(o.ID);
  }
  return ids;
}

// A Compose container belongs to this project when its project folder is the
// first Compose file's folder, or one of its configuration files is that file.
export function composeContainerBelongs(labelsOutput: string, firstComposeFile: string): void {
  const text = labelsOutput.trim();
  let labels: unknown = null;
  if (text !== "") {
    try {
      labels = JSON.parse(text);
    } catch {
      throw new Error("Invalid docker inspect output for Compose container.");
    }
  }
  if (typeof labels !== "object" || labels === null || Array.isArray(labels)) throw new Error(MISSING_METADATA);
  const l = labels as Record<string, unknown>;
  const workingDir = typeof l["com.docker.compose.project.working_dir"] === "string" ? (l["com.docker.compose.project.working_dir"] as string) : "";
  const configFiles = typeof l["com.docker.compose.project.config_files"] === "string" ? (l["com.docker.compose.project.config_files"] as string) : "";
  if (workingDir === "" && configFiles === "") throw new Error(MISSING_METADATA);
  const f = normalisePath(firstComposeFile);
  const d = f.slice(0, f.lastIndexOf("/")) || "/";
  if (workingDir !== "" && normalisePath(workingDir) === d) return;
  const files = configFiles
    .split(",")
    .map((s) => s.trim())
    .filter((s) => s !== "")
    .map((s) => (s.startsWith("/") ? s : `${workingDir}/${s}`));
  if (files.some((s) => normalisePath(s) === f)) return;
  throw new Error("Resolved Compose container belongs to a different project; refusing to execute across projects.");
}

async function configFullPath(project: Project, files: Files, rel: string): Promise<string> {
  let path = project.root;
  for (const part of rel.split("/")) path = await files.join(project.location, path, part);
  return path;
}

export async function resolveDevcontainer(
  project: Project,
  files: Files,
  runner: LookupRunner,
  host: HostRecord | null = null,
): Promise<ResolvedDevcontainer> {
  if (project.trust !== "trusted") throw new Error(TRUST_FIRST);
  const rel = selectDevcontainerConfig(await listDevcontainerConfigs(project, files), project.execution?.configPath);
  const configPath = await configFullPath(project, files, rel);
  const read = await files.read(project.location, configPath, CONFIG_LIMIT_BYTES);
  if (read.truncated) throw new Error("devcontainer.json is too large (maximum 256 KiB).");
  const config = parseDevcontainerConfig(read.contents);
  const workspaceFolder = devcontainerWorkspaceFolder(config, project.root);
  // Everything that can be refused is refused before any lookup runs.
  wrapDevcontainerCommand(project, { container: "validation", configPath, config, workspaceFolder }, ["true"], { cwd: project.root });
  const composeFiles = composeFilePaths(config, configPath);

  const labelArgv = [
    "docker", "ps", "--no-trunc", "--filter", "status=running",
    "--filter", `label=devcontainer.local_folder=${project.root}`,
    "--filter", `label=devcontainer.config_file=${configPath}`,
  ];
  if (config.service) labelArgv.push("--filter", `label=com.docker.compose.service=${config.service}`);
  labelArgv.push("--format", "{{json .}}");
  const labelled = parseDockerContainers(await lookup(runner, project, labelArgv, host))
    .filter((c) => c.state.toLowerCase() === "running")
    .map((c) => c.id);
  let container = pickOne(labelled);

  if (!container && config.service) {
    const composeArgv = ["docker", "compose", ...composeFiles.flatMap((f) => ["-f", f]), "ps", "--format", "json", "--status", "running", config.service];
    const picked = pickOne(composeCandidates(await lookup(runner, project, composeArgv, host), config.service));
    if (picked) {
      if (!isSafeContainerReference(picked)) throw new Error(UNSAFE_REFERENCE);
      const labels = await lookup(runner, project, ["docker", "inspect", "--format", "{{json .Config.Labels}}", picked], host);
      composeContainerBelongs(labels, composeFiles[0]);
      container = picked;
    }
  }
  if (!container) throw new Error("No running dev container found. Start it with your dev container tooling, then retry.");
  return { container, configPath, config, workspaceFolder };
}

// ---- wrapping commands -----------------------------------------------------------------

const trimSlash = (p: string) => p.replace(/\/+$/, "");

export function wrapDevcontainerCommand(
  project: Project,
  resolved: ResolvedDevcontainer,
  argv: readonly string[],
  opts: CommandOptions,
  interactive = false,
): PreparedCommand {
  if (project.trust !== "trusted") throw new Error(TRUST_FIRST);
  if (!isSafeContainerReference(resolved.container) || !NAME_LIKE.test(resolved.container)) throw new Error(UNSAFE_REFERENCE);
  assertSafeWorkspaceFolder(resolved.workspaceFolder);
  const root = trimSlash(project.root);
  const cwd = trimSlash(opts.cwd ?? project.root);
  if (cwd !== root && !cwd.startsWith(`${root}/`)) throw new Error("Container command cwd must be inside the project root.");
  const inner = `${trimSlash(resolved.workspaceFolder)}${cwd.slice(root.length)}` || "/";
  const env = opts.env ?? undefined;
  const wrapped = dockerExecArgv(resolved.container, [...argv], {
    interactive,
    user: resolved.config.remoteUser,
    workspaceFolder: inner,
    envKeys: Object.keys(env ?? {}),
  });
  return { argv: wrapped, opts: env ? { cwd: project.root, env } : { cwd: project.root } };
}

export async function prepareProjectCommand(
  project: Project,
  argv: readonly string[],
  opts: CommandOptions,
  files: Files,
  host: HostRecord | null,
  interactive = false,
  runner: LookupRunner = runDockerLookup,
): Promise<PreparedCommand> {
  if (!project.execution) return { argv: [...argv], opts };
  if (project.trust !== "trusted") throw new Error(TRUST_FIRST);
  if (project.location.kind === "ssh" && host?.id !== project.location.hostId) {
    throw new Error("Authenticate to this project's SSH host before running in its dev container.");
  }
  const resolved = await resolveDevcontainer(project, files, runner, host);
  return wrapDevcontainerCommand(project, resolved, argv, opts, interactive);
}

// `sh` missing from the container, as docker, a shell or the runtime says it.
const SH_MISSING = [/\bexec(utable)?\b.*["'`]sh["'`].*(not found|no such file)/i, /\bsh:.*(not found|no such file)/i];

export function shellMissing(output: string): boolean {
  return output.split(/\r?\n/).some((line) => SH_MISSING.some((re) => re.test(line)));
}

export async function devcontainerShellCommand(
  project: Project,
  files: Files,
  host: HostRecord | null,
  runner: LookupRunner = runDockerLookup,
): Promise<PreparedCommand> {
  if (!project.execution) throw new Error("This project has no dev container execution target.");
  const probe = await prepareProjectCommand(project, ["sh", "-s"], { cwd: project.root }, files, host, false, runner);
  const { stdout, stderr, result } = await runner(project, probe.argv, host);
  const output = stdout + stderr;
  let shell = "sh";
  if (typeof result.code === "number" && result.code !== 0 && shellMissing(output)) shell = "bash";
  else if (result.code !== 0) throw new Error(output.trim() || "Container shell check failed.");
  const argv = [...probe.argv.slice(0, 2), "-it", ...probe.argv.slice(2, -2), shell];
  return { argv, opts: probe.opts };
}

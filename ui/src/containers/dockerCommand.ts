// The one place where Docker operations become argument vectors and where
// the `docker` program's output and failures become data. Pure: it starts
// nothing and keeps no state. Every builder checks its inputs and throws
// before building; a bad value is never quoted or escaped into shape.

export interface DockerContainer {
  id: string;
  name: string;
  image: string;
  status: string;
  state: string;
  ports: string;
  command: string;
  createdAt: string;
}

export type DockerFailure =
  | { kind: "not-installed" }
  | { kind: "daemon-down" }
  | { kind: "transport"; message: string }
  | { kind: "unknown"; message: string };

export type ContainerShell = "sh" | "bash";

export interface DockerExecOptions {
  interactive?: boolean;
  user?: string;
  workspaceFolder?: string;
  envKeys?: readonly string[];
}

export const INVALID_CONTAINER_LIST = "Docker returned an invalid container list. Refresh before acting on containers.";
export const INVALID_WORKSPACE_FOLDER =
  "Invalid dev container workspaceFolder: use an absolute container path without traversal or shell metacharacters.";

const REFERENCE = /^[A-Za-z0-9][A-Za-z0-9_.-]{0,127}$/;
const USER_PART = "[A-Za-z0-9_][A-Za-z0-9_.-]*";
const USER = new RegExp(`^${USER_PART}(?::${USER_PART})?$`);
const ENV_KEY = /^[A-Za-z_][A-Za-z0-9_]*$/;
const FOLDER_METACHARS = /[$`;&|<>\\"']/;
const FULL_ID = /^[0-9a-f]{64}$/;
// eslint-disable-next-line no-control-regex
const CONTROL_CHARS = /[\u0000-\u001f\u007f-\u009f]/;

export function isSafeContainerReference(value: unknown): value is string {
  return typeof value === "string" && REFERENCE.test(value);
}

export function assertSafeContainerReference(value: unknown): asserts value is string {
  if (!isSafeContainerReference(value)) throw new Error(`Unsafe container reference: ${JSON.stringify(value) ?? String(value)}`);
}

export function isSafeWorkspaceFolder(path: unknown): path is string {
  return (
    typeof path === "string" &&
    path.startsWith("/") &&
    !CONTROL_CHARS.test(path) &&
    !FOLDER_METACHARS.test(path) &&
    !path.split("/").includes("..")
  );
}

export function assertSafeWorkspaceFolder(path: unknown): asserts path is string {
  if (!isSafeWorkspaceFolder(path)) throw new Error(INVALID_WORKSPACE_FOLDER);
}

export const dockerPsArgv = (): string[] => ["docker", "ps", "-a", "--no-trunc", "--format", "{{json .}}"];

export function dockerLogsArgv(container: string, tail: number = 200): string[] {
  assertSafeContainerReference(container);
  const count = Number.isInteger(tail) && tail >= 0 ? tail : 200;
  return ["docker", "logs", "-f", "--tail", String(count), container];
}

export function dockerExecArgv(container: string, argv: readonly string[], options: DockerExecOptions = {}): string[] {
  assertSafeContainerReference(container);
  if (
    !Array.isArray(argv) ||
    argv.length === 0 ||
    argv[0] === "" ||
    !argv.every((a) => typeof a === "string" && !a.includes("\0"))
  ) {
    throw new Error("Invalid container command argv.");
  }
  const { interactive, user, workspaceFolder, envKeys } = options;
  if (user !== undefined && !(typeof user === "string" && USER.test(user))) throw new Error("Invalid dev container remoteUser.");
  if (workspaceFolder !== undefined) assertSafeWorkspaceFolder(workspaceFolder);
  const keys = envKeys ?? [];
  if (!keys.every((k) => typeof k === "string" && ENV_KEY.test(k))) throw new Error("Invalid container environment key.");
  const out = ["docker", "exec"];
  if (interactive) out.push("-it");
  if (user !== undefined) out.push("-u", user);
  if (workspaceFolder !== undefined) out.push("-w", workspaceFolder);
  // Names only: the values travel in the docker client's own environment.
  for (const k of keys) out.push("-e", k);
  out.push(container, ...argv);
  return out;
}

export function dockerShellArgv(container: string, shell: ContainerShell = "sh", probe = false): string[] {
  if (shell !== "sh" && shell !== "bash") throw new Error("Unsupported container shell.");
  return dockerExecArgv(container, probe ? [shell, "-s"] : [shell], { interactive: !probe });
}

const containerVerb = (verb: string) => (container: string) => {
  assertSafeContainerReference(container);
  return ["docker", verb, container];
};
export const dockerStartArgv = containerVerb("start");
export const dockerStopArgv = containerVerb("stop");
export const dockerRestartArgv = containerVerb("restart");
export const dockerComposePsArgv = (): string[] => ["docker", "compose", "ps"];
export const dockerVersionArgv = (): string[] => ["docker", "version", "--format", "{{.Server.Version}}"];
export const dockerImagesArgv = (): string[] => ["docker", "images", "--format", "{{json .}}"];

const textOf = (v: unknown) => (typeof v === "string" ? v : "");

function containerOf(line: string): DockerContainer | null {
  let value: unknown;
  try {
    value = JSON.parse(line);
  } catch {
    return null;
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const o = value as Record<string, unknown>;
  if (typeof o.ID !== "string" || o.ID === "") return null;
  return {
    id: o.ID,
    name: textOf(o.Names),
    image: textOf(o.Image),
    status: textOf(o.Status),
    state: textOf(o.State),
    ports: textOf(o.Ports),
    command: textOf(o.Command),
    createdAt: textOf(o.CreatedAt),
  };
}

// Docker's one-JSON-object-per-line container list. Strict: anything but a
// full container record stops the parse, since the list drives actions.
export function parseDockerContainers(output: string, strict = false): DockerContainer[] {
  const out: DockerContainer[] = [];
  for (const raw of output.split("\n")) {
    const line = raw.replace(/\r$/, "").trim();
    if (line === "") continue;
    const c = containerOf(line);
    if (strict && (!c || !FULL_ID.test(c.id))) throw new Error(INVALID_CONTAINER_LIST);
    if (c) out.push(c);
  }
  return out;
}

export function containerStateTone(state: string): "ok" | "warn" | "off" {
  const s = state.trim().toLowerCase();
  if (s === "running") return "ok";
  if (s === "restarting" || s === "paused" || s === "created") return "warn";
  return "off";
}

const NOT_FOUND_LAUNCH = /command not found|not found|no such file or directory|executable file not found|ENOENT/i;
const LAUNCH_NOT_DOCKER = /(^|\W)cd:|working directory|cwd|ssh|identity file/i;
const DOCKER_NOT_FOUND_LINE = /docker.*(command not found|not found)|(command not found|not found).*docker/i;

export function classifyDockerFailure(launchError?: string | null, exitCode?: number | null, stderr?: string | null): DockerFailure {
  if (launchError) {
    if (!LAUNCH_NOT_DOCKER.test(launchError) && NOT_FOUND_LAUNCH.test(launchError)) return { kind: "not-installed" };
    return { kind: "transport", message: launchError };
  }
  const err = (stderr ?? "").trim();
  if (/permission denied|access is denied/i.test(err)) return { kind: "unknown", message: err };
  if (/cannot connect to the docker daemon|is the docker daemon running/i.test(err)) return { kind: "daemon-down" };
  if (exitCode === 127 && err.split(/\r?\n/).some((l) => DOCKER_NOT_FOUND_LINE.test(l))) return { kind: "not-installed" };
  if (err) return { kind: "unknown", message: err };
  return {
    kind: "unknown",
    message: exitCode === null || exitCode === undefined ? "docker ended without an exit code." : `docker exited with code ${exitCode}.`,
  };
}

export function formatComposePsOutput(stdout: string, stderr: string, exitCode: number | null | undefined): string {
  const joined = [stdout.trim(), stderr.trim()].filter((s) => s !== "").join("\n");
  if (exitCode === 0) return joined || "(no compose services)";
  const head = `docker compose ps exited ${exitCode === null || exitCode === undefined ? "without an exit code" : exitCode}`;
  return joined ? `${head}\n${joined}` : head;
}

export function isAbsolutePathFor(path: string, platform: string): boolean {
  if (platform === "windows") return /^[A-Za-z]:[\\/]/.test(path) || path.startsWith("\\\\") || path.startsWith("//");
  return path.startsWith("/");
}

export function parentPath(path: string): string {
  const i = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  if (i < 0) return ".";
  return path.slice(0, i);
}

export function baseName(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, "");
  const parts = trimmed.split(/[/\\]/);
  return parts[parts.length - 1] ?? "";
}

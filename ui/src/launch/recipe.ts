// The launch recipe file, `pelko.launch.json`: an ordered stack of one-shot
// steps and service steps (a readiness check and a stop command), validated
// strictly before anything runs. The recipe is project code; validation is
// pure so the runner and the worktree runtime can apply it again after
// rewriting.
import type { Location } from "../bridge/backend";
import type { Files } from "../bridge/files";

export const RECIPE_FILE = "pelko.launch.json";
export const MAX_RECIPE_BYTES = 131072;
export const MAX_STEPS = 50;
export const DEFAULT_READY_TIMEOUT_MS = 30000;

export const RECIPE_TEXT = {
  shape: "Invalid launch recipe (expected version 1 and 1–50 steps).",
  unknownField: "Unknown recipe field.",
  stepIds: "Recipe step IDs must be unique and steps must have names.",
  readyShape: "Invalid readiness check.",
  readyTimeout: "Readiness timeout must be 1–600000 ms.",
  hostPort: "Invalid readiness host or port.",
  url: "Invalid readiness URL.",
  urlRule: "Readiness needs an HTTP(S) URL without credentials or fragment.",
  log: "Readiness needs a literal log fragment and stdout/stderr stream.",
  kind: "Unknown readiness kind.",
  serviceStop: "Service steps need stop argv to clean up resources and remote processes.",
  argv: "Commands must be nonempty argv arrays.",
  vaultArgv: "Use project environment variables for vault references, not argv.",
  size: "Recipe exceeds 128 KiB.",
} as const;

export type ReadyCheck =
  | { kind: "port"; host: string; port: number; timeoutMs: number }
  | { kind: "http"; url: string; timeoutMs: number }
  | { kind: "log"; contains: string; stream: "stdout" | "stderr"; timeoutMs: number };

export interface RecipeStep {
  id: string;
  name: string;
  argv: string[];
  ready?: ReadyCheck;
  stop?: string[];
}

export interface LaunchRecipe {
  version: 1;
  name: string;
  steps: RecipeStep[];
}

class RecipeError extends Error {}
const fail = (message: string): never => {
  throw new RecipeError(message);
};

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
// eslint-disable-next-line no-control-regex
const LABEL_CONTROLS = /[\u0000-\u001f\u007f-\u009f]/;

export function isValidLabel(v: unknown): v is string {
  return typeof v === "string" && v.trim() !== "" && v.length <= 200 && !LABEL_CONTROLS.test(v);
}

const onlyKeys = (o: Record<string, unknown>, keys: readonly string[]) => {
  for (const k of Object.keys(o)) if (!keys.includes(k)) fail(RECIPE_TEXT.unknownField);
};

export function validateArgv(v: unknown): string[] {
  if (
    !Array.isArray(v) ||
    v.length < 1 ||
    v.length > 128 ||
    !v.every((w) => typeof w === "string" && w.length <= 8192 && !w.includes("\0")) ||
    (v[0] as string).trim() === "" ||
    (v[0] as string).startsWith("-")
  )
    fail(RECIPE_TEXT.argv);
  const argv = v as string[];
  if (argv.some((w) => w.includes("${vault:"))) fail(RECIPE_TEXT.vaultArgv);
  return [...argv];
}

const HOST_NAME = /^[A-Za-z0-9][A-Za-z0-9.-]{0,252}$/;
const IPV6_CHARS = /^[0-9A-Fa-f:.]+$/;

function validHost(host: unknown): boolean {
  if (typeof host !== "string") return false;
  if (host.includes(":")) {
    if (!IPV6_CHARS.test(host)) return false;
    try {
      new URL(`http://[${host}]/`);
      return true;
    } catch {
      return false;
    }
  }
  return HOST_NAME.test(host);
}

// eslint-disable-next-line no-control-regex
const URL_BAD_CHARS = /[\s\u0000-\u001f\u007f]/;

function validateReady(v: unknown): ReadyCheck {
  if (!isObject(v)) return fail(RECIPE_TEXT.readyShape);
  let timeoutMs = DEFAULT_READY_TIMEOUT_MS;
  if (v.timeoutMs !== undefined) {
    if (!Number.isInteger(v.timeoutMs) || (v.timeoutMs as number) < 1 || (v.timeoutMs as number) > 600000) fail(RECIPE_TEXT.readyTimeout);
    timeoutMs = v.timeoutMs as number;
  }
  switch (v.kind) {
    case "port": {
      onlyKeys(v, ["kind", "timeoutMs", "host", "port"]);
      const host = v.host === undefined ? "127.0.0.1" : v.host;
      const port = v.port;
      if (!validHost(host) || !Number.isInteger(port) || (port as number) < 1 || (port as number) > 65535) fail(RECIPE_TEXT.hostPort);
      return { kind: "port", host: host as string, port: port as number, timeoutMs };
    }
    case "http": {
      onlyKeys(v, ["kind", "timeoutMs", "url"]);
      const url = v.url;
      if (typeof url !== "string" || url.length > 4096 || URL_BAD_CHARS.test(url)) return fail(RECIPE_TEXT.url);
      let parsed: URL;
      try {
        parsed = new URL(url);
      } catch (e) {
        return fail(e instanceof Error ? e.message : String(e));
      }
      if ((parsed.protocol !== "http:" && parsed.protocol !== "https:") || parsed.username || parsed.password || parsed.hash || url.includes("#"))
        fail(RECIPE_TEXT.urlRule);
      return { kind: "http", url: parsed.href, timeoutMs };
    }
    case "log": {
      onlyKeys(v, ["kind", "timeoutMs", "contains", "stream"]);
      const stream = v.stream === undefined ? "stdout" : v.stream;
      if (!isValidLabel(v.contains) || (stream !== "stdout" && stream !== "stderr")) fail(RECIPE_TEXT.log);
      return { kind: "log", contains: v.contains as string, stream: stream as "stdout" | "stderr", timeoutMs };
    }
    default:
      return fail(RECIPE_TEXT.kind);
  }
}

export function validateLaunchRecipe(value: unknown): LaunchRecipe {
  if (
    !isObject(value) ||
    value.version !== 1 ||
    !isValidLabel(value.name) ||
    !Array.isArray(value.steps) ||
    value.steps.length < 1 ||
    value.steps.length > MAX_STEPS
  )
    fail(RECIPE_TEXT.shape);
  const top = value as Record<string, unknown>;
  onlyKeys(top, ["version", "name", "steps"]);
  const ids = new Set<string>();
  const steps: RecipeStep[] = [];
  for (const s of top.steps as unknown[]) {
    if (!isObject(s) || !isValidLabel(s.id) || !isValidLabel(s.name) || ids.has(s.id)) fail(RECIPE_TEXT.stepIds);
    const step = s as Record<string, unknown>;
    ids.add(step.id as string);
    onlyKeys(step, ["id", "name", "argv", "ready", "stop"]);
    const ready = step.ready === undefined ? undefined : validateReady(step.ready);
    const stop = step.stop === undefined ? undefined : validateArgv(step.stop);
    if (ready && !stop) fail(RECIPE_TEXT.serviceStop);
    const argv = validateArgv(step.argv);
    const out: RecipeStep = { id: step.id as string, name: step.name as string, argv };
    if (ready) out.ready = ready;
    if (stop) out.stop = stop;
    steps.push(out);
  }
  const recipe: LaunchRecipe = { version: 1, name: top.name as string, steps };
  if (new TextEncoder().encode(JSON.stringify(recipe)).length > MAX_RECIPE_BYTES) fail(RECIPE_TEXT.size);
  return recipe;
}

export const utf8Length = (text: string) => new TextEncoder().encode(text).length;

export async function readLaunchRecipe(files: Files, project: { location: Location; root: string }): Promise<LaunchRecipe> {
  const path = await files.join(project.location, project.root, RECIPE_FILE);
  const read = await files.read(project.location, path, MAX_RECIPE_BYTES);
  if (read.truncated || utf8Length(read.contents) > MAX_RECIPE_BYTES) fail(RECIPE_TEXT.size);
  return validateLaunchRecipe(JSON.parse(read.contents));
}

// Display forms shared by the launch and runtime panels.
export const argvDisplay = (argv: readonly string[]) => JSON.stringify(argv);
export const readyDisplay = (step: RecipeStep) => (step.ready ? `Wait for ${JSON.stringify(step.ready)}` : "Wait for successful exit");
export const stopDisplay = (stop: readonly string[]) => `Cleanup: ${JSON.stringify(stop)}`;

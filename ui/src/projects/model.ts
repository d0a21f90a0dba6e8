// The project record, its validation and the pure operations on the saved
// list. Everything read from `projects.json` passes `validateProjects`, which
// normalises each entry (members it does not know are dropped) and throws the
// first failure with the text the user sees.
import { backend, type Location } from "../bridge/backend";
import { isDevcontainerConfigPath } from "./configPath";

export const MAX_PROJECTS = 500;
export const MAX_PROJECT_NAME = 80;
// A layout node nested deeper than this below its tab's root is refused.
export const MAX_LAYOUT_DEPTH = 32;

export type ProjectLocation = Location;
export type ProjectTrust = "trusted" | "untrusted";

export interface ProjectExecution {
  kind: "devcontainer";
  configPath?: string;
}

export type TerminalLayoutNode =
  | { kind: "leaf"; paneId: string }
  | { kind: "split"; dir: "row" | "col"; ratio: number; a: TerminalLayoutNode; b: TerminalLayoutNode };

export interface ProjectTerminalTab {
  root: TerminalLayoutNode;
  activePane: string;
  title?: string;
}

export interface Project {
  id: string;
  name: string;
  location: ProjectLocation;
  root: string;
  env?: Record<string, string>;
  trust: ProjectTrust;
  execution?: ProjectExecution;
  terminals?: ProjectTerminalTab[];
  openFiles?: string[];
  lastBranch?: string;
  createdAt?: number;
  lastOpenedAt?: number;
}

export const INVALID_FILE = "Invalid projects file.";
export const NOT_AVAILABLE = "This project is no longer available.";
export const EXECUTION_CHANGED = "Project execution settings changed. Open the project again.";

class ProjectValidationError extends Error {}
const fail = (message: string): never => {
  throw new ProjectValidationError(message);
};

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === "string";
const nonBlank = (v: unknown): v is string => isText(v) && v.trim() !== "";
// C0 controls, DEL and C1 controls.
// eslint-disable-next-line no-control-regex
export const CONTROL_CHARS = /[\u0000-\u001f\u007f-\u009f]/;

function validateLocation(v: unknown): ProjectLocation {
  if (!isObject(v)) return fail("Invalid project location.");
  if (v.kind === "local") return { kind: "local" };
  if (v.kind === "ssh" && nonBlank(v.hostId)) return { kind: "ssh", hostId: v.hostId };
  return fail("Invalid project location.");
}

function validateExecution(v: unknown): ProjectExecution {
  if (!isObject(v) || v.kind !== "devcontainer") return fail("Invalid project execution target.");
  if (v.configPath === undefined) return { kind: "devcontainer" };
  if (!isText(v.configPath) || !isDevcontainerConfigPath(v.configPath)) return fail("Invalid project execution target.");
  return { kind: "devcontainer", configPath: v.configPath };
}

function validateNode(v: unknown, depth: number): TerminalLayoutNode {
  if (depth > MAX_LAYOUT_DEPTH || !isObject(v)) return fail("Invalid project terminal layout.");
  if (v.kind === "leaf") {
    if (!nonBlank(v.paneId)) return fail("Invalid project terminal pane.");
    return { kind: "leaf", paneId: v.paneId };
  }
  if (v.kind !== "split" || (v.dir !== "row" && v.dir !== "col")) return fail("Invalid project terminal layout.");
  const ratio = v.ratio;
  if (typeof ratio !== "number" || !Number.isFinite(ratio) || ratio <= 0 || ratio >= 1) return fail("Invalid project terminal layout.");
  const a = validateNode(v.a, depth + 1);
  const b = validateNode(v.b, depth + 1);
  return { kind: "split", dir: v.dir, ratio, a, b };
}

function validateTerminals(v: unknown): ProjectTerminalTab[] {
  if (!Array.isArray(v)) return fail("Invalid project terminals.");
  return v.map((tab) => {
    if (!isObject(tab) || !nonBlank(tab.activePane) || (tab.title !== undefined && !isText(tab.title))) {
      return fail("Invalid project terminal tab.");
    }
    const out: ProjectTerminalTab = { root: validateNode(tab.root, 0), activePane: tab.activePane };
    if (tab.title) out.title = tab.title;
    return out;
  });
}

function validateEnv(v: unknown): Record<string, string> {
  if (!isObject(v)) return fail("Invalid project env.");
  const out: Record<string, string> = {};
  for (const [k, value] of Object.entries(v)) {
    if (!isText(value)) return fail("Invalid project env value.");
    out[k] = value;
  }
  return out;
}

function validateTime(v: unknown, field: string): number {
  if (typeof v !== "number" || !Number.isFinite(v)) return fail(`Invalid project ${field}.`);
  return v;
}

function validateEntry(v: unknown, seen: Set<string>): Project {
  if (!isObject(v) || !nonBlank(v.id) || !nonBlank(v.name) || !nonBlank(v.root)) return fail(INVALID_FILE);
  const name = v.name.trim();
  if (name.length > MAX_PROJECT_NAME || CONTROL_CHARS.test(v.root)) return fail(INVALID_FILE);
  if (seen.has(v.id)) return fail("Project ids must be unique.");
  seen.add(v.id);
  const execution = v.execution === undefined ? undefined : validateExecution(v.execution);
  const terminals = v.terminals === undefined ? undefined : validateTerminals(v.terminals);
  let openFiles: string[] | undefined;
  if (v.openFiles !== undefined) {
    if (!Array.isArray(v.openFiles) || !v.openFiles.every(isText)) return fail("Invalid project openFiles.");
    openFiles = [...v.openFiles];
  }
  if (v.lastBranch !== undefined && !isText(v.lastBranch)) return fail("Invalid project lastBranch.");
  const location = validateLocation(v.location);
  const env = v.env === undefined ? undefined : validateEnv(v.env);
  const createdAt = v.createdAt === undefined ? undefined : validateTime(v.createdAt, "createdAt");
  const lastOpenedAt = v.lastOpenedAt === undefined ? undefined : validateTime(v.lastOpenedAt, "lastOpenedAt");
  // Members in the order they are written.
  const out = { id: v.id, name, location, root: v.root } as Project;
  if (env) out.env = env;
  out.trust = v.trust === "trusted" ? "trusted" : "untrusted";
  if (execution) out.execution = execution;
  if (terminals) out.terminals = terminals;
  if (openFiles) out.openFiles = openFiles;
  if (v.lastBranch) out.lastBranch = v.lastBranch as string;
  if (createdAt !== undefined) out.createdAt = createdAt;
  if (lastOpenedAt !== undefined) out.lastOpenedAt = lastOpenedAt;
  return out;
}

export function validateProjects(list: unknown): Project[] {
  if (!Array.isArray(list) || list.length > MAX_PROJECTS) return fail(INVALID_FILE);
  const seen = new Set<string>();
  return list.map((entry) => validateEntry(entry, seen));
}

export function upsertProject(list: readonly Project[], project: Project): Project[] {
  const i = list.findIndex((p) => p.id === project.id);
  if (i < 0) return [...list, project];
  return list.map((p, j) => (j === i ? project : p));
}

export function updateProject(list: readonly Project[], id: string, fields: Partial<Project>): Project[] {
  return list.map((p) => (p.id === id ? { ...p, ...fields, id: p.id } : p));
}

export function removeProject(list: readonly Project[], id: string): Project[] {
  return list.filter((p) => p.id !== id);
}

export function touchProject(list: readonly Project[], id: string, now: number): Project[] {
  return updateProject(list, id, { lastOpenedAt: now });
}

const hostIdOf = (p: Project) => projectHostId(p) ?? "";

// The stored entry for the given copy, refused when it now runs somewhere else.
export function requireUnchangedProject(list: readonly Project[], project: Project): Project {
  const stored = list.find((p) => p.id === project.id);
  if (!stored) throw new Error(NOT_AVAILABLE);
  const same =
    stored.root === project.root &&
    stored.trust === project.trust &&
    stored.location.kind === project.location.kind &&
    hostIdOf(stored) === hostIdOf(project) &&
    stored.execution?.kind === project.execution?.kind &&
    stored.execution?.configPath === project.execution?.configPath;
  if (!same) throw new Error(EXECUTION_CHANGED);
  return stored;
}

export function projectTargetKey(project: Project): string {
  const key = [project.id, project.location.kind, hostIdOf(project), project.root].join("\0");
  return project.execution ? `${key}\0devcontainer\0${project.execution.configPath ?? ""}` : key;
}

let idCounter = 0;
export function newProjectId(now: number = Date.now()): string {
  return `proj-${now.toString(36)}-${(idCounter++).toString(36)}`;
}

export interface ProjectDocs {
  loadProjects(): Promise<unknown>;
  saveProjects(projects: unknown[]): Promise<void>;
}

export const backendProjectDocs: ProjectDocs = {
  loadProjects: () => backend.loadProjects(),
  saveProjects: (projects) => backend.saveProjects(projects),
};

export async function loadProjectList(docs: ProjectDocs = backendProjectDocs): Promise<Project[]> {
  const raw = await docs.loadProjects();
  return validateProjects(raw ?? []);
}

export async function saveProjectList(list: readonly Project[], docs: ProjectDocs = backendProjectDocs): Promise<Project[]> {
  const valid = validateProjects(list);
  await docs.saveProjects(valid);
  return valid;
}

export function projectHostId(project: Project): string | null {
  return project.location.kind === "ssh" ? project.location.hostId : null;
}

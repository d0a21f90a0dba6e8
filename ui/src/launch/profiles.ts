// Environment profiles: named sets of tool targets (SSH host, API
// environment, Docker context, Kubernetes context and namespace) per project,
// kept as version 1 JSON in the interface's storage. Applying one runs no
// command; the revision makes an apply refuse a preview that went stale.
import { isValidLabel } from "./recipe";

export const MAX_PROFILES_TEXT = 262144;
export const MAX_PROFILES = 100;
export const NO_PROJECT_ID = "__none__";

export const PROFILE_TEXT = {
  tooBig: "Environment profiles exceed 256 KiB.",
  selection: "Invalid saved profile selection.",
  activeMismatch: "Saved active profile does not match its targets.",
  file: "Invalid environment profiles (expected version 1).",
  unknown: "Unknown environment profile field.",
  unique: "Profiles need unique IDs and names.",
  targets: "Invalid environment targets. Use null to clear a selection.",
  kubernetes: "Invalid Kubernetes context/namespace.",
  sshMissing: "Profile SSH host is unavailable.",
  apiMissing: "Profile API environment is unavailable.",
  dockerMissing: "Profile Docker context is unavailable on this host.",
  kubeMissing: "Profile Kubernetes context/namespace is unavailable on this host.",
  gone: "Profile no longer exists.",
  stale: "Selections changed. Review the profile preview again.",
} as const;

export interface KubeTarget {
  context: string;
  namespace: string;
}
export interface EnvironmentTargets {
  sshHostId: string | null;
  apiEnvironmentId: string | null;
  dockerContext: string | null;
  kubernetes: KubeTarget | null;
}
export interface EnvironmentProfile {
  id: string;
  name: string;
  targets: EnvironmentTargets;
}
export interface ProfilesFile {
  version: 1;
  profiles: EnvironmentProfile[];
}
export interface TargetSelection {
  revision: number;
  activeProfileId: string | null;
  targets: EnvironmentTargets;
}
export interface TargetCatalog {
  sshHostIds: readonly string[];
  apiEnvironmentIds: readonly string[];
  dockerContexts: Readonly<Record<string, readonly string[]>>;
  kubernetesContexts: Readonly<Record<string, Readonly<Record<string, readonly string[]>>>>;
}
export interface DiffRow {
  tool: string;
  before: string;
  after: string;
}

export const profilesKey = (projectId: string | null) => `pelko.environment-profiles.v1.${encodeURIComponent(projectId ?? NO_PROJECT_ID)}`;
export const DEFAULT_TARGETS: EnvironmentTargets = Object.freeze({ sshHostId: null, apiEnvironmentId: null, dockerContext: null, kubernetes: null });

const fail = (m: string): never => {
  throw new Error(m);
};
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const only = (o: Record<string, unknown>, keys: readonly string[]) => {
  for (const k of Object.keys(o)) if (!keys.includes(k)) fail(PROFILE_TEXT.unknown);
};
const CONTEXT = /^[A-Za-z0-9_][A-Za-z0-9_.:@/+~-]*$/;
const NAMESPACE = /^[a-z0-9]([-a-z0-9.]*[a-z0-9])?$/;
const isContext = (v: unknown): v is string => typeof v === "string" && v.length <= 1024 && CONTEXT.test(v);
const nullOr = (v: unknown, test: (v: unknown) => boolean) => v === null || test(v);

export function validateTargets(v: unknown): EnvironmentTargets {
  if (!isObject(v) || !("sshHostId" in v) || !("apiEnvironmentId" in v) || !("dockerContext" in v)) return fail(PROFILE_TEXT.targets);
  if (!nullOr(v.sshHostId, isValidLabel) || !nullOr(v.apiEnvironmentId, isValidLabel) || !nullOr(v.dockerContext, isContext)) fail(PROFILE_TEXT.targets);
  only(v, ["sshHostId", "apiEnvironmentId", "dockerContext", "kubernetes"]);
  const k = v.kubernetes;
  let kubernetes: KubeTarget | null = null;
  if (k !== null) {
    if (!isObject(k) || !isContext(k.context) || typeof k.namespace !== "string" || k.namespace.length > 253 || !NAMESPACE.test(k.namespace))
      fail(PROFILE_TEXT.kubernetes);
    only(k as Record<string, unknown>, ["context", "namespace"]);
    kubernetes = { context: (k as KubeTarget).context, namespace: (k as KubeTarget).namespace };
  }
  return {
    sshHostId: v.sshHostId as string | null,
    apiEnvironmentId: v.apiEnvironmentId as string | null,
    dockerContext: v.dockerContext as string | null,
    kubernetes,
  };
}

export function validateProfilesFile(v: unknown): ProfilesFile {
  if (!isObject(v) || v.version !== 1 || !Array.isArray(v.profiles) || v.profiles.length > MAX_PROFILES) return fail(PROFILE_TEXT.file);
  only(v, ["version", "profiles"]);
  const ids = new Set<string>();
  const names = new Set<string>();
  const profiles = (v.profiles as unknown[]).map((p) => {
    if (!isObject(p) || !isValidLabel(p.id) || !isValidLabel(p.name) || ids.has(p.id) || names.has(p.name.trim())) fail(PROFILE_TEXT.unique);
    const pr = p as Record<string, unknown>;
    ids.add(pr.id as string);
    names.add((pr.name as string).trim());
    only(pr, ["id", "name", "targets"]);
    return { id: pr.id as string, name: (pr.name as string).trim(), targets: validateTargets(pr.targets) };
  });
  return { version: 1, profiles };
}

const same = (a: EnvironmentTargets, b: EnvironmentTargets) => JSON.stringify(a) === JSON.stringify(b);
export const hostKey = (t: EnvironmentTargets) => (t.sshHostId === null ? "local" : `ssh:${t.sshHostId}`);

export function checkCatalog(t: EnvironmentTargets, c: TargetCatalog): void {
  if (t.sshHostId !== null && !c.sshHostIds.includes(t.sshHostId)) fail(PROFILE_TEXT.sshMissing);
  if (t.apiEnvironmentId !== null && !c.apiEnvironmentIds.includes(t.apiEnvironmentId)) fail(PROFILE_TEXT.apiMissing);
  const key = hostKey(t);
  if (t.dockerContext !== null && !(c.dockerContexts[key] ?? []).includes(t.dockerContext)) fail(PROFILE_TEXT.dockerMissing);
  if (t.kubernetes !== null) {
    const spaces = c.kubernetesContexts[key]?.[t.kubernetes.context];
    if (!spaces || !spaces.includes(t.kubernetes.namespace)) fail(PROFILE_TEXT.kubeMissing);
  }
}

export function targetsDiff(before: EnvironmentTargets, after: EnvironmentTargets): DiffRow[] {
  const rows: [string, (t: EnvironmentTargets) => string | null | undefined, string][] = [
    ["SSH", (t) => t.sshHostId, "Local"],
    ["API environment", (t) => t.apiEnvironmentId, "None"],
    ["Docker context", (t) => t.dockerContext, "Default"],
    ["Kubernetes context", (t) => t.kubernetes?.context, "None"],
    ["Kubernetes namespace", (t) => t.kubernetes?.namespace, "None"],
  ];
  return rows.map(([tool, get, none]) => ({ tool, before: get(before) ?? none, after: get(after) ?? none }));
}

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function open(text: string | null): { file: ProfilesFile; selection: TargetSelection } {
  if (text === null) return { file: { version: 1, profiles: [] }, selection: { revision: 0, activeProfileId: null, targets: DEFAULT_TARGETS } };
  if (text.length > MAX_PROFILES_TEXT) fail(PROFILE_TEXT.tooBig);
  const raw: unknown = JSON.parse(text);
  if (!isObject(raw) || !isObject(raw.selection) || !nullOr(raw.selection.activeProfileId, isValidLabel)) return fail(PROFILE_TEXT.selection);
  const file = validateProfilesFile(raw.file);
  const targets = validateTargets(raw.selection.targets);
  const active = raw.selection.activeProfileId as string | null;
  if (active !== null) {
    const p = file.profiles.find((x) => x.id === active);
    if (!p || !same(p.targets, targets)) fail(PROFILE_TEXT.activeMismatch);
  }
  return { file, selection: { revision: 0, activeProfileId: active, targets } };
}

const deepFreeze = <T>(v: T): T => {
  if (v && typeof v === "object") {
    for (const x of Object.values(v)) deepFreeze(x);
    Object.freeze(v);
  }
  return v;
};

export interface EnvironmentProfileStore {
  readonly projectId: string;
  getSnapshot(): TargetSelection;
  subscribe(listener: () => void): () => void;
  getProfiles(): readonly EnvironmentProfile[];
  getFile(): ProfilesFile;
  setProfiles(file: unknown): void;
  apply(profileId: string, revision: number, catalog: TargetCatalog): { selection: TargetSelection; diff: DiffRow[] };
  selectTargets(targets: unknown, catalog: TargetCatalog): TargetSelection;
}

// Opening fails when the stored value is refused; the caller decides how to
// show that and whether to reset it.
export function createEnvironmentProfileStore(projectId: string, storage: KeyValueStorage): EnvironmentProfileStore {
  const key = profilesKey(projectId);
  const opened = open(storage.getItem(key));
  let file = deepFreeze(opened.file);
  let selection = deepFreeze(opened.selection);
  const listeners = new Set<() => void>();
  const commit = (nextFile: ProfilesFile, nextSelection: TargetSelection) => {
    const text = JSON.stringify({ file: nextFile, selection: nextSelection });
    if (text.length > MAX_PROFILES_TEXT) fail(PROFILE_TEXT.tooBig);
    storage.setItem(key, text);
    file = deepFreeze(nextFile);
    selection = deepFreeze(nextSelection);
    for (const l of [...listeners]) l();
  };
  return {
    projectId,
    getSnapshot: () => selection,
    subscribe(l) {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    getProfiles: () => file.profiles,
    getFile: () => file,
    setProfiles(raw) {
      const next = validateProfilesFile(raw);
      const kept = next.profiles.find((p) => p.id === selection.activeProfileId);
      const activeProfileId = kept && same(kept.targets, selection.targets) ? kept.id : null;
      commit(next, { revision: selection.revision + 1, activeProfileId, targets: selection.targets });
    },
    apply(profileId, revision, catalog) {
      const found = file.profiles.find((p) => p.id === profileId);
      if (!found) fail(PROFILE_TEXT.gone);
      if (revision !== selection.revision) fail(PROFILE_TEXT.stale);
      const profile = validateProfilesFile({ version: 1, profiles: [found] }).profiles[0];
      checkCatalog(profile.targets, catalog);
      const before = selection.targets;
      commit(file, { revision: selection.revision + 1, activeProfileId: profile.id, targets: profile.targets });
      return { selection, diff: targetsDiff(before, profile.targets) };
    },
    selectTargets(raw, catalog) {
      const targets = validateTargets(raw);
      checkCatalog(targets, catalog);
      commit(file, { revision: selection.revision + 1, activeProfileId: null, targets });
      return selection;
    },
  };
}

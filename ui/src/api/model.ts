// The API client's data layer: the request as the user edits it, the
// {{name}} templates and their one-pass substitution, the rules that make a
// header, the URL or the body sensitive, and the per-project storage. Plain
// settings live in local storage; anything that may carry a credential
// (secret variables, whole request payloads) lives in the secret store and
// local storage keeps only its id.
import { backend } from "../bridge/backend";
import { redactUrl } from "../timeline/redact";
import { toGraphqlRequest } from "./graphql";

export const API_METHODS = ["GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"] as const;
export type ApiMethod = (typeof API_METHODS)[number];
export type BodyMode = "none" | "text" | "json";

export interface ApiPair {
  name: string;
  value: string;
  sensitive?: boolean;
}

export interface GraphqlOperation {
  query: string;
  variables: string;
  operationName?: string;
}

export interface ApiRequest {
  method: string;
  url: string;
  headers: ApiPair[];
  query: ApiPair[];
  body?: string;
  bodyMode: BodyMode;
  authVariable: string;
  mode?: "rest" | "graphql";
  graphql?: GraphqlOperation;
}

export interface ResolvedHeader {
  name: string;
  value: string;
  sensitive?: true;
}

export interface ResolvedApiRequest {
  method: string;
  url: string;
  headers: ResolvedHeader[];
  query: { name: string; value: string }[];
  body?: string;
  urlSensitive?: true;
  bodySensitive?: true;
  // The URL template as written, reduced for the debugging timeline: no
  // substituted value ever reaches it.
  timelineUrl: string;
}

export type Variables = ReadonlyMap<string, string>;

export const MAX_ROWS = 100;
export const MAX_ENVIRONMENTS = 30;
export const MAX_VARIABLES = 100;
export const MAX_SAVED = 100;
export const MAX_HISTORY = 20;
export const MAX_NAME = 80;
const STATE_LIMIT = 1_048_576;
const PAYLOAD_LIMIT = 131_072;
const MAX_TIME = 8_640_000_000_000_000;

export const newApiRequest = (): ApiRequest => ({
  method: "GET",
  url: "",
  headers: [],
  query: [],
  body: "",
  bodyMode: "none",
  authVariable: "",
});

// ---- texts -----------------------------------------------------------------

export const TEXT = {
  syntax: "Invalid variable syntax. Use {{name}} without nested braces.",
  nested: "Nested variable braces are not supported.",
  missing: (name: string) => `Missing environment variable: ${name}`,
  noGraphql: "Enter a GraphQL query or mutation.",
  noBearer: "Bearer token variable is unavailable.",
  badJson: "Body is not valid JSON after variable substitution.",
  credentials: "Credential variables must be stored in system keyring: ",
  stateTooBig: "API configuration exceeds 1 MiB.",
  loadTooBig: "API configuration is too large.",
  invalidState: "Invalid API configuration.",
  secretMissing: (name: string) => `Secret unavailable for variable: ${name}`,
  payloadTooBig: "Saved request exceeds the 128 KiB limit.",
  payloadStoreFailed: "Could not save request in system keyring. Check access and try again.",
  payloadMissing: "Saved request is unavailable in system keyring.",
  invalidPayload: "Invalid saved request.",
  readOnly: "Configuration could not be loaded; storage is read-only for this session.",
} as const;

// ---- variables -------------------------------------------------------------

export const VARIABLE_NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;
const PLACEHOLDER = /\{\{([A-Za-z_][A-Za-z0-9_]*)\}\}/g;

export const isVariableName = (name: string): boolean => VARIABLE_NAME.test(name);

// The names a template's well-formed placeholders refer to, in order.
export function referencedNames(text: string): string[] {
  return [...text.matchAll(PLACEHOLDER)].map((m) => m[1]);
}

// Each placeholder is replaced once by its value; a value that itself looks
// like a placeholder is inserted as it stands.
export function substituteVariables(text: string, variables: Variables): string {
  if (text.replace(PLACEHOLDER, "").includes("{{")) throw new Error(TEXT.syntax);
  let out = "";
  let last = 0;
  for (const m of text.matchAll(PLACEHOLDER)) {
    const at = m.index;
    const end = at + m[0].length;
    if (text[at - 1] === "{" || text[end] === "}") throw new Error(TEXT.nested);
    const value = variables.get(m[1]);
    if (value === undefined) throw new Error(TEXT.missing(m[1]));
    out += text.slice(last, at) + value;
    last = end;
  }
  return out + text.slice(last);
}

// ---- sensitivity -----------------------------------------------------------

const SENSITIVE_NAME =
  /auth|bearer|token|secret|password|api[-_]?key|access[-_]?key|subscription[-_]?key|signature|session|cookie|dpop|jwt|credential|(?<![a-z])pat(?![a-z])/i;
const CREDENTIAL_NAME = /auth|bearer|token|secret|password|api_?key|authorization|cookie|jwt|credential|signature|session/i;
const NEVER_PLAIN = /token|secret|password|api_?key|authorization|cookie/i;

export const isSensitiveName = (text: string): boolean => SENSITIVE_NAME.test(text);

export function isCredentialVariableName(name: string): boolean {
  if (CREDENTIAL_NAME.test(name)) return true;
  const words = name
    .replace(/([a-z0-9])([A-Z])/g, "$1_$2")
    .toLowerCase()
    .split(/[^a-z0-9]+/);
  return words.includes("pat") || words.includes("sig");
}

// Names that may never hold a public (plain) value in a stored document.
export const mayHoldPlainValue = (name: string): boolean => !NEVER_PLAIN.test(name);

export function looksLikeToken(value: string): boolean {
  const v = value.trim();
  if (v === "" || v.length > 4096) return false;
  if (/^[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}$/.test(v)) return true;
  return v.length >= 24 && /^[A-Za-z0-9_\-+=.]+$/.test(v) && /[0-9]/.test(v) && /[A-Z_-]/.test(v);
}

const referencesAny = (text: string, names: (name: string) => boolean) => referencedNames(text).some(names);

// ---- resolving and preparing -----------------------------------------------

export function resolveApiRequest(request: ApiRequest, variables: Variables, secretNames: ReadonlySet<string>): ResolvedApiRequest {
  const sub = (text: string) => substituteVariables(text, variables);
  const secret = (name: string) => secretNames.has(name);
  const headers = request.headers.map((h): ResolvedHeader => {
    const name = sub(h.name);
    const value = sub(h.value);
    const sensitive =
      h.sensitive === true ||
      isSensitiveName(h.name) ||
      isSensitiveName(name) ||
      referencesAny(`${h.name} ${h.value}`, (n) => secret(n) || isSensitiveName(n));
    return sensitive ? { name, value, sensitive: true } : { name, value };
  });
  const query = request.query.map((q) => ({ name: sub(q.name), value: sub(q.value) }));
  const url = sub(request.url);
  const out: ResolvedApiRequest = { method: request.method, url, headers, query, timelineUrl: redactUrl(request.url) };
  if (request.body !== undefined) out.body = sub(request.body);
  if (referencesAny(request.url, secret) || request.query.some((q) => referencesAny(`${q.name} ${q.value}`, secret)))
    out.urlSensitive = true;
  if (request.body !== undefined && referencesAny(request.body, secret)) out.bodySensitive = true;
  return out;
}

const isGraphql = (request: Pick<ApiRequest, "mode">) => request.mode === "graphql";

export function prepareApiRequest(request: ApiRequest, variables: Variables, secretNames: ReadonlySet<string>): ResolvedApiRequest {
  const withoutBody = isGraphql(request) || request.method === "HEAD" || request.bodyMode === "none";
  const source = withoutBody ? { ...request, body: undefined } : request;
  let out = resolveApiRequest(source, variables, secretNames);
  if (isGraphql(request)) {
    if (!request.graphql) throw new Error(TEXT.noGraphql);
    const op = request.graphql;
    out = toGraphqlRequest(out, op, variables);
    delete out.bodySensitive;
    const secret = (n: string) => secretNames.has(n);
    if (referencesAny(`${op.query} ${op.variables} ${op.operationName ?? ""}`, secret)) out.bodySensitive = true;
  }
  if (request.authVariable) {
    const token = variables.get(request.authVariable);
    if (token === undefined) throw new Error(TEXT.noBearer);
    out.headers = out.headers.filter((h) => h.name.toLowerCase() !== "authorization");
    out.headers.push({ name: "Authorization", value: `Bearer ${token}`, sensitive: true });
  }
  if (!isGraphql(request) && request.bodyMode === "json" && request.method !== "HEAD") {
    try {
      JSON.parse(out.body ?? "");
    } catch {
      throw new Error(TEXT.badJson);
    }
    if (!out.headers.some((h) => h.name.toLowerCase() === "content-type"))
      out.headers.push({ name: "Content-Type", value: "application/json" });
  }
  return out;
}

// ---- export redaction ------------------------------------------------------

export const REDACTED_VALUE = "<redacted>";
const ONE_PLACEHOLDER = /^(?:(?:bearer|basic) )?\{\{[A-Za-z_][A-Za-z0-9_]*\}\}$/i;

export function redactHeaderValues<T extends ApiPair>(headers: readonly T[]): T[] {
  return headers.map((h) =>
    (h.sensitive === true || isSensitiveName(h.name)) && h.value !== "" && !ONE_PLACEHOLDER.test(h.value)
      ? { ...h, value: REDACTED_VALUE }
      : { ...h },
  );
}

// ---- storage deps ----------------------------------------------------------

export interface SecretStore {
  get(id: string): Promise<string | null>;
  set(id: string, value: string): Promise<void>;
  delete(id: string): Promise<void>;
}

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export interface ApiStorageDeps {
  secrets: SecretStore;
  storage(): KeyValueStorage;
  uuid(): string;
  now(): number;
}

// Secret-store answers are strings on failure; they become errors here so
// every caller can read `message`.
const asError = (e: unknown): Error => (e instanceof Error ? e : new Error(String(e)));

export const apiDeps: ApiStorageDeps = {
  secrets: {
    get: (id) => backend.secretGet(id).catch((e) => Promise.reject(asError(e))),
    set: (id, value) => backend.secretSet(id, value).catch((e) => Promise.reject(asError(e))),
    delete: (id) => backend.secretDelete(id).catch((e) => Promise.reject(asError(e))),
  },
  storage: () => globalThis.localStorage,
  uuid: () => crypto.randomUUID(),
  now: () => Date.now(),
};

// Tests replace the stores; the page keeps the real ones.
export function configureApiDeps(next: Partial<ApiStorageDeps>): void {
  Object.assign(apiDeps, next);
}

const deleteQuietly = (id: string | undefined) =>
  id ? apiDeps.secrets.delete(id).catch(() => {}) : Promise.resolve();

// ---- secret ids ------------------------------------------------------------

export const encodeProjectId = (projectId: string) => encodeURIComponent(projectId);
export const apiSecretPrefix = (projectId: string) => `api-client.${encodeProjectId(projectId)}.`;
export const apiSecretId = (projectId: string) => apiSecretPrefix(projectId) + apiDeps.uuid();

export function isApiSecretId(projectId: string, id: unknown): id is string {
  if (typeof id !== "string") return false;
  const parts = id.split(".");
  const project = encodeProjectId(projectId).split(".");
  if (parts.length !== project.length + 2 || parts[0] !== "api-client") return false;
  for (let i = 0; i < project.length; i++) if (parts[i + 1] !== project[i]) return false;
  return parts[parts.length - 1] !== "";
}

// ---- the per-project state -------------------------------------------------

export type ApiVariable = { name: string; value: string } | { name: string; secretId: string };

export interface ApiEnvironment {
  id: string;
  name: string;
  variables: ApiVariable[];
}

export interface ApiRequestEntry {
  id: string;
  name: string;
  method: ApiMethod;
  secretId: string;
  at: number;
  status?: number;
}

export interface ApiClientState {
  version: 1;
  selectedEnvironment: string;
  environments: ApiEnvironment[];
  saved: ApiRequestEntry[];
  history: ApiRequestEntry[];
}

export const emptyApiClientState = (): ApiClientState => ({
  version: 1,
  selectedEnvironment: "",
  environments: [],
  saved: [],
  history: [],
});

export const apiStateKey = (projectId: string) => `pelko.api.v1.${encodeProjectId(projectId)}`;
export const isSecretVariable = (v: ApiVariable): v is { name: string; secretId: string } => "secretId" in v;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const isText = (v: unknown): v is string => typeof v === "string";
const isMethod = (v: unknown): v is ApiMethod => API_METHODS.includes(v as ApiMethod);
const wholeIn = (v: unknown, lo: number, hi: number): v is number => Number.isInteger(v) && (v as number) >= lo && (v as number) <= hi;

function validEntry(projectId: string, e: unknown): ApiRequestEntry | null {
  if (!isObject(e) || !isText(e.id) || !isText(e.name) || !isMethod(e.method) || !isApiSecretId(projectId, e.secretId)) return null;
  if (!wholeIn(e.at, 0, MAX_TIME)) return null;
  if (e.status !== undefined && !wholeIn(e.status, 100, 599)) return null;
  const entry: ApiRequestEntry = { id: e.id, name: e.name, method: e.method, secretId: e.secretId, at: e.at };
  if (e.status !== undefined) entry.status = e.status as number;
  return entry;
}

function validState(projectId: string, raw: unknown): ApiClientState {
  const bad = (): never => {
    throw new Error(TEXT.invalidState);
  };
  if (!isObject(raw) || raw.version !== 1 || !isText(raw.selectedEnvironment)) bad();
  const r = raw as Record<string, unknown>;
  if (!Array.isArray(r.environments) || r.environments.length > MAX_ENVIRONMENTS) bad();
  if (!Array.isArray(r.saved) || r.saved.length > MAX_SAVED) bad();
  if (!Array.isArray(r.history) || r.history.length > MAX_HISTORY) bad();
  const environments = (r.environments as unknown[]).map((env): ApiEnvironment => {
    if (!isObject(env) || !isText(env.id) || !isText(env.name) || !Array.isArray(env.variables) || env.variables.length > MAX_VARIABLES) bad();
    const e = env as { id: string; name: string; variables: unknown[] };
    const variables = e.variables.map((v): ApiVariable => {
      if (!isObject(v) || !isText(v.name) || !isVariableName(v.name)) return bad();
      if ("secretId" in v) {
        if (!isApiSecretId(projectId, v.secretId) || "value" in v) bad();
        return { name: v.name, secretId: v.secretId as string };
      }
      if (!isText(v.value) || !mayHoldPlainValue(v.name)) bad();
      return { name: v.name, value: v.value as string };
    });
    return { id: e.id, name: e.name, variables };
  });
  const entries = (list: unknown[]) => list.map((e) => validEntry(projectId, e) ?? bad());
  return {
    version: 1,
    selectedEnvironment: r.selectedEnvironment as string,
    environments,
    saved: entries(r.saved as unknown[]),
    history: entries(r.history as unknown[]),
  };
}

// Only a missing document gives the empty state; anything else that cannot
// be read is an error, so no later save overwrites it.
export function loadApiClientState(projectId: string): ApiClientState {
  const text = apiDeps.storage().getItem(apiStateKey(projectId));
  if (text === null) return emptyApiClientState();
  if (text.length > STATE_LIMIT) throw new Error(TEXT.loadTooBig);
  return validState(projectId, JSON.parse(text));
}

export function serializeApiClientState(state: ApiClientState): string {
  return JSON.stringify({
    version: 1,
    selectedEnvironment: state.selectedEnvironment,
    environments: state.environments.map((e) => ({
      id: e.id,
      name: e.name,
      variables: e.variables.map((v) => (isSecretVariable(v) ? { name: v.name, secretId: v.secretId } : { name: v.name, value: v.value ?? "" })),
    })),
    saved: state.saved.map(entryJson),
    history: state.history.map(entryJson),
  });
}

const entryJson = (e: ApiRequestEntry) => ({ id: e.id, name: e.name, method: e.method, secretId: e.secretId, at: e.at, status: e.status });

// Public variables that look like credentials, by name or by value.
export function credentialPublicVariables(state: ApiClientState): string[] {
  const names: string[] = [];
  for (const env of state.environments)
    for (const v of env.variables)
      if (!isSecretVariable(v) && (isCredentialVariableName(v.name) || looksLikeToken(v.value ?? "")) && !names.includes(v.name))
        names.push(v.name);
  return names;
}

export function saveApiClientState(projectId: string, state: ApiClientState): void {
  const credentials = credentialPublicVariables(state);
  if (credentials.length) throw new Error(TEXT.credentials + credentials.join(", "));
  const text = serializeApiClientState(state);
  if (text.length > STATE_LIMIT) throw new Error(TEXT.stateTooBig);
  apiDeps.storage().setItem(apiStateKey(projectId), text);
}

// The ids of a project's environments, for the environment profiles; none
// when the state cannot be read.
export function apiEnvironmentIds(projectId: string): string[] {
  try {
    const ids: string[] = [];
    for (const e of loadApiClientState(projectId).environments) if (e.id && !ids.includes(e.id)) ids.push(e.id);
    return ids;
  } catch {
    return [];
  }
}

export async function readEnvironmentValues(environment: ApiEnvironment | null | undefined): Promise<Map<string, string>> {
  const values = new Map<string, string>();
  if (!environment) return values;
  for (const v of environment.variables) {
    if (isSecretVariable(v)) {
      const value = await apiDeps.secrets.get(v.secretId);
      if (value === null || value === undefined) throw new Error(TEXT.secretMissing(v.name));
      values.set(v.name, value);
    } else {
      values.set(v.name, v.value ?? "");
    }
  }
  return values;
}

export const secretVariableNames = (environment: ApiEnvironment | null | undefined): Set<string> =>
  new Set((environment?.variables ?? []).filter(isSecretVariable).map((v) => v.name));

// ---- request payloads ------------------------------------------------------

const isPairList = (v: unknown) =>
  Array.isArray(v) &&
  v.length <= MAX_ROWS &&
  v.every((row) => isObject(row) && isText(row.name) && isText(row.value) && (row.sensitive === undefined || typeof row.sensitive === "boolean"));

export function isGraphqlOperation(v: unknown): v is GraphqlOperation {
  if (!isObject(v) || !isText(v.query) || !isText(v.variables)) return false;
  if (v.operationName !== undefined && !isText(v.operationName)) return false;
  return Object.keys(v).every((k) => k === "query" || k === "variables" || k === "operationName");
}

// The shape every stored request (and collection step) must have.
export function isApiRequestShape(v: unknown): v is ApiRequest {
  if (!isObject(v)) return false;
  if (v.mode !== undefined && v.mode !== "rest" && v.mode !== "graphql") return false;
  if (v.mode === "graphql" && v.graphql === undefined) return false;
  if (v.graphql !== undefined && !isGraphqlOperation(v.graphql)) return false;
  if (!isMethod(v.method) || !isText(v.url) || !isText(v.authVariable)) return false;
  if (v.bodyMode !== "none" && v.bodyMode !== "text" && v.bodyMode !== "json") return false;
  if (v.body !== undefined && !isText(v.body)) return false;
  return isPairList(v.headers) && isPairList(v.query);
}

export function checkRequestPayload(text: string): ApiRequest {
  if (text.length > PAYLOAD_LIMIT) throw new Error(TEXT.payloadTooBig);
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw new Error(TEXT.invalidPayload);
  }
  if (!isApiRequestShape(value)) throw new Error(TEXT.invalidPayload);
  return value;
}

export const entryMethod = (request: ApiRequest): ApiMethod =>
  isGraphql(request) ? "POST" : isMethod(request.method) ? request.method : "GET";

export async function storeRequestPayload(projectId: string, request: ApiRequest, name: string): Promise<ApiRequestEntry> {
  const text = JSON.stringify(request);
  checkRequestPayload(text);
  const secretId = apiSecretId(projectId);
  try {
    await apiDeps.secrets.set(secretId, text);
  } catch {
    throw new Error(TEXT.payloadStoreFailed);
  }
  return { id: apiDeps.uuid(), name, method: entryMethod(request), secretId, at: apiDeps.now() };
}

export async function loadRequestPayload(entry: ApiRequestEntry): Promise<ApiRequest> {
  const text = await apiDeps.secrets.get(entry.secretId);
  if (!text) throw new Error(TEXT.payloadMissing);
  return checkRequestPayload(text);
}

// ---- the state of one open client ------------------------------------------

// The state read once when the client opens for a project. Every change
// writes the whole document; the copy in memory follows only a write that
// succeeded. A state that could not be read refuses every save.
export class ApiClientStore {
  state: ApiClientState;
  readonly loadError: string | null;

  constructor(readonly projectId: string) {
    let state = emptyApiClientState();
    let error: string | null = null;
    try {
      state = loadApiClientState(projectId);
    } catch (e) {
      error = asError(e).message;
    }
    this.state = state;
    this.loadError = error;
  }

  // Writes `next`, then keeps it.
  write(next: ApiClientState): void {
    if (this.loadError !== null) throw new Error(TEXT.readOnly);
    saveApiClientState(this.projectId, next);
    this.state = next;
  }

  selectedEnvironment(): ApiEnvironment | null {
    return this.state.environments.find((e) => e.id === this.state.selectedEnvironment) ?? null;
  }

  // A sent request joins the head of the recent list; what no longer fits
  // has its payload deleted once the list is written.
  async recordSent(request: ApiRequest, name: string, status: number): Promise<void> {
    const entry = await storeRequestPayload(this.projectId, request, name || "Request");
    const old = this.state.history;
    const history = [{ ...entry, status }, ...old].slice(0, MAX_HISTORY);
    try {
      this.write({ ...this.state, history });
    } catch (e) {
      await deleteQuietly(entry.secretId);
      throw e;
    }
    for (const dropped of old.slice(MAX_HISTORY - 1)) await deleteQuietly(dropped.secretId);
  }

  async saveRequest(request: ApiRequest, name: string, metadataText = "Could not save request metadata."): Promise<ApiRequestEntry> {
    const entry = await storeRequestPayload(this.projectId, request, name || "Request");
    try {
      this.write({ ...this.state, saved: [...this.state.saved, entry] });
    } catch {
      await deleteQuietly(entry.secretId);
      throw new Error(metadataText);
    }
    return entry;
  }

  // Sets a variable: a secret one goes to the secret store under a new id;
  // the one it replaces loses its secret only after the state is written.
  async setVariable(environmentId: string, name: string, value: string, secret: boolean, failText = "Could not save the variable."): Promise<void> {
    const env = this.state.environments.find((e) => e.id === environmentId);
    if (!env) throw new Error(failText);
    const asSecret = secret || isCredentialVariableName(name);
    let variable: ApiVariable;
    if (asSecret) {
      const secretId = apiSecretId(this.projectId);
      await apiDeps.secrets.set(secretId, value);
      variable = { name, secretId };
    } else {
      variable = { name, value };
    }
    const previous = env.variables.find((v) => v.name === name);
    const variables = previous ? env.variables.map((v) => (v.name === name ? variable : v)) : [...env.variables, variable];
    try {
      this.write({ ...this.state, environments: this.state.environments.map((e) => (e.id === environmentId ? { ...e, variables } : e)) });
    } catch (e) {
      if (isSecretVariable(variable)) await deleteQuietly(variable.secretId);
      const message = asError(e).message;
      throw message.startsWith(TEXT.credentials) || message === TEXT.readOnly ? e : new Error(failText);
    }
    if (previous && isSecretVariable(previous)) await deleteQuietly(previous.secretId);
  }
}

// Collections: ordered requests of one project run one after another with
// the selected environment, with captures into variables for the later
// steps of the same run and assertions on each response. The document lives
// in the secret store (every save under a new id); local storage keeps an
// index of names and ids.
import { classifyGraphqlResponse } from "./graphql";
import {
  apiDeps,
  encodeProjectId,
  isApiRequestShape,
  isVariableName,
  prepareApiRequest,
  redactHeaderValues,
  type ApiRequest,
  type Variables,
} from "./model";
import { isApiError, type ApiResponse } from "./transport";

export type RuleSource = "status" | "header" | "body";

export interface CaptureRule {
  name: string;
  source: RuleSource;
  selector: string;
  sensitive?: boolean;
}

export interface AssertionRule {
  source: RuleSource;
  operator: "equals" | "present" | "contains";
  selector: string;
  expected: string;
}

export interface CollectionStep {
  id: string;
  name: string;
  request: ApiRequest;
  captures: CaptureRule[];
  assertions: AssertionRule[];
}

export interface ApiCollection {
  version: 1;
  name: string;
  steps: CollectionStep[];
}

export interface CollectionIndexEntry {
  id: string;
  name: string;
  secretId: string;
  at: number;
}

export type StepState = "pending" | "running" | "passed" | "failed" | "skipped" | "cancelled";

export interface RuleResult {
  passed: boolean;
  message: string;
}

export interface StepRun {
  id: string;
  name: string;
  state: StepState;
  status?: number;
  timingMs?: number;
  error?: string;
  assertions: RuleResult[];
  captures: RuleResult[];
}

export interface CollectionRun {
  state: "running" | "passed" | "failed" | "cancelled";
  timingMs: number;
  steps: StepRun[];
}

export const COLLECTION_TEXT = {
  tooBig: "Collection exceeds 1 MiB.",
  invalid: "Invalid collection. Check request fields, capture paths and assertion values.",
  pathEmpty: "Use a body path such as $.data[0].id.",
  pathStart: "Invalid body path.",
  pathSegment: "Only dot properties, quoted bracket properties and array indices are supported.",
  pathLong: "Body path exceeds 64 segments.",
  pathUnsafe: "Unsafe body path property.",
  headerMissing: "Response header is missing.",
  bodyNotJson: "Response body is not valid JSON.",
  pathNotFound: "Body path was not found.",
  captureName: "Invalid capture variable name.",
  captured: "Captured for this run.",
  captureFailed: "Capture failed.",
  assertPassed: "Assertion passed.",
  assertFailed: "Response did not match the assertion.",
  assertError: "Assertion could not match: missing header/path, invalid path, or invalid JSON.",
  graphqlErrors: (n: number) => `GraphQL returned ${n} error(s).`,
  cancelled: "Request cancelled.",
  requestFailed: "Request failed. Check the template, variables, endpoint and connection.",
  gone: "Collection no longer exists. Reload it before saving.",
  full: "At most 100 collections can be saved.",
  saveSecret: "Could not save collection in system keyring.",
  saveIndex: "Could not save collection metadata. The previous collection is unchanged.",
  readSecret: "Could not read collection from system keyring.",
  missingSecret: "Collection is unavailable in system keyring.",
  indexTooBig: "Collection index exceeds 1 MiB.",
  invalidIndex: "Invalid collection index.",
} as const;

const LIMIT = 1_048_576;
const MAX = 100;
const MAX_NAME = 80;

// ---- body paths ------------------------------------------------------------

export type PathSegment = { kind: "member"; name: string } | { kind: "index"; index: number };
const NAME = /^[A-Za-z_][A-Za-z0-9_]*/;
const UNSAFE = new Set(["__proto__", "prototype", "constructor"]);

export function parseBodyPath(text: string): PathSegment[] {
  if (text === "" || text.length > 2048) throw new Error(COLLECTION_TEXT.pathEmpty);
  const segments: PathSegment[] = [];
  let i = 0;
  if (text[0] === "$") i = 1;
  else {
    const m = NAME.exec(text);
    if (m) {
      segments.push({ kind: "member", name: m[0] });
      i = m[0].length;
    } else if (text[0] !== "[") throw new Error(COLLECTION_TEXT.pathStart);
  }
  const rest = text.slice(i);
  let j = 0;
  const bad = () => {
    throw new Error(COLLECTION_TEXT.pathSegment);
  };
  while (j < rest.length) {
    const s = rest.slice(j);
    let m: RegExpExecArray | null;
    if ((m = /^\.([A-Za-z_][A-Za-z0-9_]*)/.exec(s))) segments.push({ kind: "member", name: m[1] });
    else if ((m = /^\[(0|[1-9][0-9]*)\]/.exec(s))) segments.push({ kind: "index", index: Number(m[1]) });
    else if ((m = /^\[("(?:[^"\\]|\\[\s\S])*")\]/.exec(s))) {
      let name: unknown;
      try {
        name = JSON.parse(m[1]);
      } catch {
        bad();
      }
      segments.push({ kind: "member", name: name as string });
    } else if ((m = /^\['((?:[^'\\\u0000-\u001f]|\\['\\]|\\(?!['\\]))*)'\]/.exec(s))) {
      // Only \' and \\ are escapes; any other backslash stands for itself.
      segments.push({ kind: "member", name: m[1].replace(/\\(['\\])/g, "$1") });
    } else bad();
    j += (m as RegExpExecArray)[0].length;
  }
  if (segments.length > 64) throw new Error(COLLECTION_TEXT.pathLong);
  if (segments.some((s) => s.kind === "member" && UNSAFE.has(s.name))) throw new Error(COLLECTION_TEXT.pathUnsafe);
  return segments;
}

const own = (v: object, key: string | number) => Object.prototype.hasOwnProperty.call(v, key);

function lookUp(value: unknown, segments: PathSegment[]): { found: boolean; value?: unknown } {
  let current = value;
  for (const s of segments) {
    if (s.kind === "index") {
      if (!Array.isArray(current) || s.index >= current.length) return { found: false };
      current = current[s.index];
    } else {
      if (typeof current !== "object" || current === null || !own(current, s.name)) return { found: false };
      current = (current as Record<string, unknown>)[s.name];
    }
  }
  return { found: true, value: current };
}

export function readResponseValue(response: Pick<ApiResponse, "status" | "headers" | "body">, source: RuleSource, selector: string): unknown {
  if (source === "status") return response.status;
  if (source === "header") {
    const h = response.headers.find((x) => x.name.toLowerCase() === selector.toLowerCase());
    if (!h) throw new Error(COLLECTION_TEXT.headerMissing);
    return h.value;
  }
  const segments = parseBodyPath(selector);
  let body: unknown;
  try {
    body = JSON.parse(response.body);
  } catch {
    throw new Error(COLLECTION_TEXT.bodyNotJson);
  }
  const r = lookUp(body, segments);
  if (!r.found) throw new Error(COLLECTION_TEXT.pathNotFound);
  return r.value;
}

export function jsonEquals(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => own(b, k) && jsonEquals((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]));
}

// ---- validation and export ---------------------------------------------------

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const onlyKeys = (v: Record<string, unknown>, keys: string[]) => Object.keys(v).every((k) => keys.includes(k));
const nameOk = (v: unknown) => typeof v === "string" && v.trim() !== "" && v.length <= MAX_NAME;
const HTTP_TOKEN = /^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/;
const SOURCES = ["status", "header", "body"];

function selectorOk(source: unknown, selector: unknown): boolean {
  if (typeof selector !== "string" || !SOURCES.includes(source as string)) return false;
  if (source === "header") return HTTP_TOKEN.test(selector);
  if (source === "body") {
    try {
      parseBodyPath(selector);
    } catch {
      return false;
    }
  }
  return true;
}

const rowsOk = (v: unknown) =>
  Array.isArray(v) && v.length <= MAX && v.every((r) => isObject(r) && onlyKeys(r, ["name", "value", "sensitive"]));

function requestOk(v: unknown): boolean {
  if (!isObject(v) || !onlyKeys(v, ["method", "url", "headers", "query", "body", "bodyMode", "authVariable", "mode", "graphql"])) return false;
  if (!rowsOk(v.headers) || !rowsOk(v.query) || !isApiRequestShape(v)) return false;
  return v.authVariable === "" || isVariableName(v.authVariable as string);
}

function stepOk(s: unknown): boolean {
  if (!isObject(s) || !onlyKeys(s, ["id", "name", "request", "captures", "assertions"])) return false;
  if (typeof s.id !== "string" || s.id === "" || !nameOk(s.name) || !requestOk(s.request)) return false;
  if (!Array.isArray(s.captures) || s.captures.length > MAX || !Array.isArray(s.assertions) || s.assertions.length > MAX) return false;
  const names = new Set<string>();
  for (const c of s.captures) {
    if (!isObject(c) || !onlyKeys(c, ["name", "source", "selector", "sensitive"])) return false;
    if (typeof c.name !== "string" || !isVariableName(c.name) || names.has(c.name)) return false;
    names.add(c.name);
    if (!selectorOk(c.source, c.selector) || (c.sensitive !== undefined && typeof c.sensitive !== "boolean")) return false;
  }
  for (const a of s.assertions) {
    if (!isObject(a) || !onlyKeys(a, ["source", "operator", "selector", "expected"]) || typeof a.expected !== "string") return false;
    if (!selectorOk(a.source, a.selector)) return false;
    if (a.source === "status" && !(a.operator === "equals" && /^[1-5][0-9]{2}$/.test(a.expected))) return false;
    if (a.source === "header" && a.operator !== "equals" && a.operator !== "present") return false;
    if (a.source === "body") {
      if (a.operator !== "equals" && a.operator !== "contains") return false;
      try {
        JSON.parse(a.expected);
      } catch {
        return false;
      }
    }
  }
  return true;
}

export function validateCollection(text: string): ApiCollection {
  if (text.length > LIMIT) throw new Error(COLLECTION_TEXT.tooBig);
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    throw new Error(COLLECTION_TEXT.invalid);
  }
  const ok =
    isObject(v) &&
    onlyKeys(v, ["version", "name", "steps"]) &&
    v.version === 1 &&
    nameOk(v.name) &&
    Array.isArray(v.steps) &&
    v.steps.length <= MAX &&
    v.steps.every(stepOk) &&
    new Set(v.steps.map((s) => (s as CollectionStep).id)).size === v.steps.length;
  if (!ok) throw new Error(COLLECTION_TEXT.invalid);
  return v as unknown as ApiCollection;
}

export function exportCollection(collection: ApiCollection): string {
  const c = validateCollection(JSON.stringify(collection));
  return JSON.stringify(
    { ...c, steps: c.steps.map((s) => ({ ...s, request: { ...s.request, headers: redactHeaderValues(s.request.headers) } })) },
    null,
    2,
  );
}

// ---- storage -----------------------------------------------------------------

export const collectionIndexKey = (projectId: string) => `pelko.api.collections.v1.${encodeProjectId(projectId)}`;

function entryOk(projectId: string, e: unknown): e is CollectionIndexEntry {
  if (!isObject(e) || typeof e.id !== "string" || e.id === "" || !nameOk(e.name)) return false;
  const prefix = `api-client.${encodeProjectId(projectId)}.`;
  if (typeof e.secretId !== "string" || !e.secretId.startsWith(prefix)) return false;
  const rest = e.secretId.slice(prefix.length);
  return rest !== "" && !rest.includes(".") && typeof e.at === "number" && Number.isFinite(e.at);
}

export function loadCollectionIndex(projectId: string): CollectionIndexEntry[] {
  const text = apiDeps.storage().getItem(collectionIndexKey(projectId));
  if (text === null) return [];
  if (text.length > LIMIT) throw new Error(COLLECTION_TEXT.indexTooBig);
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    throw new Error(COLLECTION_TEXT.invalidIndex);
  }
  if (!isObject(v) || v.version !== 1 || !Array.isArray(v.collections) || v.collections.length > MAX) throw new Error(COLLECTION_TEXT.invalidIndex);
  const ids = new Set<string>();
  for (const e of v.collections) {
    if (!entryOk(projectId, e) || ids.has(e.id)) throw new Error(COLLECTION_TEXT.invalidIndex);
    ids.add(e.id);
  }
  return (v.collections as CollectionIndexEntry[]).map((e) => ({ id: e.id, name: e.name, secretId: e.secretId, at: e.at }));
}

export async function loadCollection(projectId: string, entry: CollectionIndexEntry): Promise<ApiCollection> {
  if (!entryOk(projectId, entry)) throw new Error(COLLECTION_TEXT.invalidIndex);
  let text: string | null;
  try {
    text = await apiDeps.secrets.get(entry.secretId);
  } catch {
    throw new Error(COLLECTION_TEXT.readSecret);
  }
  if (!text) throw new Error(COLLECTION_TEXT.missingSecret);
  return validateCollection(text);
}

const saveChains = new Map<string, Promise<unknown>>();

// Saves of one project wait for each other, so two never interleave their
// secret and index writes.
export function saveCollection(projectId: string, collection: ApiCollection, existingId: string | null): Promise<CollectionIndexEntry[]> {
  const previous = saveChains.get(projectId) ?? Promise.resolve();
  const next = previous.catch(() => {}).then(() => saveNow(projectId, collection, existingId));
  saveChains.set(projectId, next);
  return next;
}

async function saveNow(projectId: string, collection: ApiCollection, existingId: string | null): Promise<CollectionIndexEntry[]> {
  const text = JSON.stringify(validateCollection(JSON.stringify(collection)));
  const index = loadCollectionIndex(projectId);
  const at = existingId === null ? -1 : index.findIndex((e) => e.id === existingId);
  if (existingId !== null && at < 0) throw new Error(COLLECTION_TEXT.gone);
  if (existingId === null && index.length >= MAX) throw new Error(COLLECTION_TEXT.full);
  const entry: CollectionIndexEntry = {
    id: existingId ?? apiDeps.uuid(),
    name: collection.name,
    secretId: `api-client.${encodeProjectId(projectId)}.${apiDeps.uuid()}`,
    at: apiDeps.now(),
  };
  try {
    await apiDeps.secrets.set(entry.secretId, text);
  } catch {
    throw new Error(COLLECTION_TEXT.saveSecret);
  }
  const next = at >= 0 ? index.map((e, i) => (i === at ? entry : e)) : [...index, entry];
  try {
    apiDeps.storage().setItem(collectionIndexKey(projectId), JSON.stringify({ version: 1, collections: next }));
  } catch {
    await apiDeps.secrets.delete(entry.secretId).catch(() => {});
    throw new Error(COLLECTION_TEXT.saveIndex);
  }
  if (at >= 0) await apiDeps.secrets.delete(index[at].secretId).catch(() => {});
  return next;
}

// ---- the runner --------------------------------------------------------------

export interface CollectionRunOptions {
  variables: Variables;
  secretNames: ReadonlySet<string>;
  signal: AbortSignal;
  send(request: ReturnType<typeof prepareApiRequest>, signal: AbortSignal): Promise<ApiResponse>;
  onProgress?(run: CollectionRun): void;
}

function evaluateAssertion(response: ApiResponse, rule: AssertionRule): RuleResult {
  try {
    if (rule.source === "header" && rule.operator === "present") {
      const present = response.headers.some((h) => h.name.toLowerCase() === rule.selector.toLowerCase());
      return present ? { passed: true, message: COLLECTION_TEXT.assertPassed } : { passed: false, message: COLLECTION_TEXT.assertFailed };
    }
    const actual = readResponseValue(response, rule.source, rule.selector);
    const expected: unknown = rule.source === "body" ? JSON.parse(rule.expected) : rule.source === "status" ? Number(rule.expected) : rule.expected;
    let passed: boolean;
    if (rule.operator === "contains")
      passed =
        (typeof actual === "string" && typeof expected === "string" && actual.includes(expected)) ||
        (Array.isArray(actual) && actual.some((x) => jsonEquals(x, expected)));
    else passed = jsonEquals(actual, expected);
    return passed ? { passed: true, message: COLLECTION_TEXT.assertPassed } : { passed: false, message: COLLECTION_TEXT.assertFailed };
  } catch {
    return { passed: false, message: COLLECTION_TEXT.assertError };
  }
}

export async function runCollection(collection: ApiCollection, o: CollectionRunOptions): Promise<CollectionRun> {
  const c = validateCollection(JSON.stringify(collection));
  const variables = new Map(o.variables);
  const secretNames = new Set(o.secretNames);
  const started = Date.now();
  const run: CollectionRun = {
    state: "running",
    timingMs: 0,
    steps: c.steps.map((s) => ({ id: s.id, name: s.name, state: "pending", assertions: [], captures: [] })),
  };
  const progress = () => {
    run.timingMs = Date.now() - started;
    o.onProgress?.(structuredClone(run));
  };
  progress();
  let stopped = false;
  for (let i = 0; i < c.steps.length; i++) {
    const step = c.steps[i];
    const r = run.steps[i];
    if (stopped || o.signal.aborted) {
      r.state = "skipped";
      progress();
      continue;
    }
    r.state = "running";
    progress();
    const t0 = Date.now();
    try {
      const response = await o.send(prepareApiRequest(step.request, variables, secretNames), o.signal);
      if (o.signal.aborted) {
        r.state = "cancelled";
        stopped = true;
      } else {
        r.status = response.status;
        r.assertions = step.assertions.map((a) => evaluateAssertion(response, a));
        const captured = new Map<string, string>();
        r.captures = step.captures.map((rule) => {
          try {
            if (!isVariableName(rule.name)) throw new Error(COLLECTION_TEXT.captureName);
            const value = readResponseValue(response, rule.source, rule.selector);
            captured.set(rule.name, typeof value === "string" ? value : JSON.stringify(value));
            return { passed: true, message: COLLECTION_TEXT.captured };
          } catch (e) {
            return { passed: false, message: e instanceof Error && e.message ? e.message : COLLECTION_TEXT.captureFailed };
          }
        });
        if (r.captures.some((x) => !x.passed)) stopped = true;
        else
          for (const [name, value] of captured) {
            variables.set(name, value);
            secretNames.add(name);
          }
        if (step.request.mode === "graphql") {
          const g = classifyGraphqlResponse(response);
          if (g.kind !== "success") {
            r.error = g.errors.length ? COLLECTION_TEXT.graphqlErrors(g.errors.length) + (g.message ? ` ${g.message}` : "") : g.message;
            stopped = true;
          }
        }
        r.state = stopped || r.assertions.some((a) => !a.passed) ? "failed" : "passed";
      }
    } catch (e) {
      const cancelled = o.signal.aborted || isApiError(e, "cancelled");
      r.state = cancelled ? "cancelled" : "failed";
      r.error = isApiError(e, "cleanup") ? e.message : cancelled ? COLLECTION_TEXT.cancelled : COLLECTION_TEXT.requestFailed;
      stopped = true;
    }
    r.timingMs = Date.now() - t0;
    progress();
  }
  run.state = o.signal.aborted ? "cancelled" : run.steps.every((s) => s.state === "passed") ? "passed" : "failed";
  progress();
  return run;
}

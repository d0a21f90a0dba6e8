// GraphQL over the API client: the operation as the JSON body sent by POST,
// what counts as a GraphQL success, the introspection query, the check of a
// fetched schema and its per-endpoint cache in the secret store.
import { ApiError, buildCurlArgv, buildRequestUrl, VALIDATION_CONFIG_PATH, type ApiResponse } from "./transport";
import {
  apiDeps,
  encodeProjectId,
  prepareApiRequest,
  substituteVariables,
  TEXT as MODEL_TEXT,
  type ApiPair,
  type ApiRequest,
  type GraphqlOperation,
  type ResolvedApiRequest,
  type Variables,
} from "./model";

export const GRAPHQL_TEXT = {
  operationName: "GraphQL operation name must be a valid name.",
  variables: "GraphQL variables must be a JSON object.",
  notGraphql: "The endpoint did not return a GraphQL response.",
  transport: (status: number) => `HTTP transport error (${status}).`,
  invalidSchema: "The endpoint did not return a valid introspection schema.",
  cacheRead: "Could not read the schema cache from system keyring.",
  cacheHit: "Schema loaded from system keyring cache. Refresh to check for changes.",
  cacheSaved: "Schema loaded and cached in system keyring for this endpoint.",
  cacheNotSaved: "Schema loaded, but its system keyring cache could not be saved.",
  cacheTooBig: "Schema exceeds the 2 MiB cache limit.",
  cacheWrite: "Could not save the schema cache in system keyring.",
  introspectionErrors: (n: number) =>
    `Introspection returned ${n} GraphQL error(s). The server may disable introspection or require different authentication.`,
} as const;

export const newGraphqlOperation = (): GraphqlOperation => ({ query: "", variables: "{}", operationName: "" });

const GRAPHQL_NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;
const ONE_PLACEHOLDER = /^\{\{[A-Za-z_][A-Za-z0-9_]*\}\}$/;
const PLACEHOLDERS = /\{\{[A-Za-z_][A-Za-z0-9_]*\}\}/g;
const STRING_LITERAL = /"(?:[^"\\]|\\[\s\S])*"/g;

// Inside a JSON string a value is escaped as JSON; between strings it is
// inserted raw, so a placeholder can stand for a number or an object.
function substituteJsonAware(text: string, variables: Variables): string {
  let out = "";
  let last = 0;
  for (const m of text.matchAll(STRING_LITERAL)) {
    out += substituteVariables(text.slice(last, m.index), variables);
    let decoded: unknown;
    try {
      decoded = JSON.parse(m[0]);
    } catch {
      throw new Error(GRAPHQL_TEXT.variables);
    }
    out += JSON.stringify(substituteVariables(decoded as string, variables));
    last = m.index + m[0].length;
  }
  return out + substituteVariables(text.slice(last), variables);
}

// With a variable map the templates are substituted; without one (export)
// they stay and only the shape is checked.
export function buildGraphqlBody(operation: GraphqlOperation, variables: Variables | null): string {
  const query = variables ? substituteVariables(operation.query, variables) : operation.query;
  if (query.trim() === "") throw new Error(MODEL_TEXT.noGraphql);
  const name = (variables ? substituteVariables(operation.operationName ?? "", variables) : (operation.operationName ?? "")).trim();
  if (name !== "" && !GRAPHQL_NAME.test(name) && !(variables === null && ONE_PLACEHOLDER.test(name)))
    throw new Error(GRAPHQL_TEXT.operationName);
  let vars = operation.variables.trim() || "{}";
  if (variables) vars = substituteJsonAware(vars, variables);
  let parsed: unknown;
  try {
    parsed = JSON.parse(variables ? vars : vars.replace(PLACEHOLDERS, "0"));
  } catch {
    throw new Error(GRAPHQL_TEXT.variables);
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) throw new Error(GRAPHQL_TEXT.variables);
  return `{"query":${JSON.stringify(query)},"variables":${vars}${name ? `,"operationName":${JSON.stringify(name)}` : ""}}`;
}

type WithHeaders = { method: string; headers: ApiPair[] | ResolvedApiRequest["headers"]; body?: string };

export function toGraphqlRequest<T extends WithHeaders>(request: T, operation: GraphqlOperation, variables: Variables | null): T {
  const body = buildGraphqlBody(operation, variables);
  const headers = request.headers.filter((h) => h.name.toLowerCase() !== "content-type");
  return { ...request, method: "POST", body, headers: [...headers, { name: "Content-Type", value: "application/json" }] };
}

export interface GraphqlClassification {
  kind: "transport" | "graphql" | "protocol" | "success";
  errors: unknown[];
  message?: string;
}

export function classifyGraphqlResponse(response: Pick<ApiResponse, "status" | "body">): GraphqlClassification {
  let parsed: unknown = undefined;
  let isJson = false;
  try {
    parsed = JSON.parse(response.body);
    isJson = true;
  } catch {
    // not JSON: nothing to read
  }
  const obj = isJson && typeof parsed === "object" && parsed !== null && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : null;
  const errors = obj && Array.isArray(obj.errors) ? obj.errors : [];
  if (response.status < 200 || response.status > 299) return { kind: "transport", errors, message: GRAPHQL_TEXT.transport(response.status) };
  if (errors.length) return { kind: "graphql", errors };
  if (!obj || !("data" in obj) || ("errors" in obj && !Array.isArray(obj.errors)))
    return { kind: "protocol", errors, message: GRAPHQL_TEXT.notGraphql };
  return { kind: "success", errors };
}

// ---- introspection ---------------------------------------------------------

const typeRef = (depth: number): string => (depth === 0 ? "kind name" : `kind name ofType { ${typeRef(depth - 1)} }`);

export function introspectionQuery(): string {
  return [
    "query IntrospectionQuery {",
    "  __schema {",
    "    queryType { name }",
    "    mutationType { name }",
    "    subscriptionType { name }",
    "    types { ...FullType }",
    "    directives { name description locations args { ...InputValue } }",
    "  }",
    "}",
    "fragment FullType on __Type {",
    "  kind name description",
    "  fields(includeDeprecated: true) { name description args { ...InputValue } type { ...TypeRef } isDeprecated deprecationReason }",
    "  inputFields { ...InputValue }",
    "  interfaces { ...TypeRef }",
    "  enumValues(includeDeprecated: true) { name description isDeprecated deprecationReason }",
    "  possibleTypes { ...TypeRef }",
    "}",
    "fragment InputValue on __InputValue { name description type { ...TypeRef } defaultValue }",
    `fragment TypeRef on __Type { ${typeRef(9)} }`,
  ].join("\n");
}

export interface TypeRef {
  kind: string;
  name?: string | null;
  ofType?: TypeRef | null;
}
export interface SchemaMember {
  name: string;
  description?: string | null;
  type: TypeRef;
  args?: SchemaMember[] | null;
  isDeprecated?: boolean;
}
export interface SchemaType {
  kind: string;
  name: string;
  description?: string | null;
  fields?: SchemaMember[] | null;
  inputFields?: SchemaMember[] | null;
  enumValues?: { name: string }[] | null;
  possibleTypes?: TypeRef[] | null;
}
export interface IntrospectionSchema {
  types: SchemaType[];
  [key: string]: unknown;
}

const MAX_TYPES = 10_000;
const MAX_REF_DEPTH = 12;
const obj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const nothing = (v: unknown) => v === null || v === undefined;

function validRef(v: unknown, depth: number): boolean {
  if (!obj(v) || typeof v.kind !== "string" || depth > MAX_REF_DEPTH) return false;
  if (v.kind === "LIST" || v.kind === "NON_NULL") return validRef(v.ofType, depth + 1);
  return typeof v.name === "string";
}

const validMembers = (v: unknown): boolean =>
  nothing(v) || (Array.isArray(v) && v.every((m) => obj(m) && typeof m.name === "string" && validRef(m.type, 0)));

export function validateIntrospectionSchema(schema: unknown): IntrospectionSchema {
  const ok =
    obj(schema) &&
    Array.isArray(schema.types) &&
    schema.types.length <= MAX_TYPES &&
    schema.types.every(
      (t) =>
        obj(t) &&
        typeof t.name === "string" &&
        typeof t.kind === "string" &&
        (nothing(t.description) || typeof t.description === "string") &&
        validMembers(t.fields) &&
        validMembers(t.inputFields) &&
        (nothing(t.fields) || (t.fields as Record<string, unknown>[]).every((f) => validMembers(f.args))) &&
        (nothing(t.enumValues) || (Array.isArray(t.enumValues) && t.enumValues.every((e) => obj(e) && typeof e.name === "string"))) &&
        (nothing(t.possibleTypes) || (Array.isArray(t.possibleTypes) && t.possibleTypes.every((p) => validRef(p, 0)))),
    );
  if (!ok) throw new Error(GRAPHQL_TEXT.invalidSchema);
  return schema as IntrospectionSchema;
}

export function formatTypeRef(ref: TypeRef | null | undefined, depth = 0): string {
  if (depth > MAX_REF_DEPTH) return "…";
  if (!ref) return "?";
  if (ref.kind === "NON_NULL") return `${formatTypeRef(ref.ofType, depth + 1)}!`;
  if (ref.kind === "LIST") return `[${formatTypeRef(ref.ofType, depth + 1)}]`;
  return ref.name ?? "?";
}

// ---- the schema cache ------------------------------------------------------

const CACHE_LIMIT = 2_097_152;

async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

export async function schemaCacheKey(projectId: string, request: ResolvedApiRequest): Promise<string> {
  return `api-client.${encodeProjectId(projectId)}.graphql-${await sha256Hex(buildRequestUrl(request))}`;
}

// A cached entry that cannot be used counts as a miss.
export function readCachedSchema(text: string | null): IntrospectionSchema | null {
  if (!text || new TextEncoder().encode(text).length > CACHE_LIMIT) return null;
  try {
    const v = JSON.parse(text) as { version?: unknown; schema?: unknown };
    if (!obj(v) || v.version !== 1) return null;
    return validateIntrospectionSchema(v.schema);
  } catch {
    return null;
  }
}

export interface IntrospectOptions {
  projectId: string;
  request: ApiRequest;
  variables: Variables;
  secretNames: ReadonlySet<string>;
  refresh: boolean;
  signal: AbortSignal;
  send(request: ResolvedApiRequest, signal: AbortSignal): Promise<ApiResponse>;
  // The panel's own checks before a send; the plain preparation otherwise.
  prepare?(request: ApiRequest, variables: Variables, secretNames: ReadonlySet<string>): ResolvedApiRequest;
}

export interface IntrospectResult {
  schema: IntrospectionSchema;
  notice: string;
}

export async function introspectSchema(o: IntrospectOptions): Promise<IntrospectResult> {
  const request: ApiRequest = {
    ...o.request,
    mode: "graphql",
    graphql: { query: introspectionQuery(), variables: "{}", operationName: "IntrospectionQuery" },
  };
  const prepared = (o.prepare ?? prepareApiRequest)(request, o.variables, o.secretNames);
  buildCurlArgv(prepared, VALIDATION_CONFIG_PATH);
  const key = await schemaCacheKey(o.projectId, prepared);
  if (o.signal.aborted) throw ApiError.cancelled();
  if (!o.refresh) {
    let cached: string | null;
    try {
      cached = await apiDeps.secrets.get(key);
    } catch {
      throw new Error(GRAPHQL_TEXT.cacheRead);
    }
    const schema = readCachedSchema(cached);
    if (schema) return { schema, notice: GRAPHQL_TEXT.cacheHit };
  }
  const response = await o.send(prepared, o.signal);
  const c = classifyGraphqlResponse(response);
  if (c.kind !== "success") {
    if (c.errors.length) throw new Error(GRAPHQL_TEXT.introspectionErrors(c.errors.length) + (c.message ? ` ${c.message}` : ""));
    throw new Error(c.message);
  }
  const data = (JSON.parse(response.body) as { data?: unknown }).data;
  const schema = validateIntrospectionSchema(obj(data) ? data.__schema : undefined);
  if (o.signal.aborted) throw ApiError.cancelled();
  try {
    const entry = JSON.stringify({ version: 1, schema });
    if (new TextEncoder().encode(entry).length > CACHE_LIMIT) throw new Error(GRAPHQL_TEXT.cacheTooBig);
    try {
      await apiDeps.secrets.set(key, entry);
    } catch {
      throw new Error(GRAPHQL_TEXT.cacheWrite);
    }
  } catch {
    return { schema, notice: GRAPHQL_TEXT.cacheNotSaved };
  }
  return { schema, notice: GRAPHQL_TEXT.cacheSaved };
}

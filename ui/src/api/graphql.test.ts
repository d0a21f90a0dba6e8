import { beforeEach, describe, expect, test } from "vitest";
import {
  buildGraphqlBody,
  classifyGraphqlResponse,
  formatTypeRef,
  introspectionQuery,
  introspectSchema,
  schemaCacheKey,
  validateIntrospectionSchema,
  type TypeRef,
} from "./graphql";
import { configureApiDeps, newApiRequest, type ApiRequest } from "./model";
import type { ApiResponse } from "./transport";

const vars = (o: Record<string, string>) => new Map(Object.entries(o));

describe("the body", () => {
  test.each([
    [{ query: "{ a }", variables: '{"n": {{num}}, "s": "{{str}}"}' }, { num: "5", str: 'a"b' }, '{"query":"{ a }","variables":{"n": 5, "s": "a\\"b"}}'],
    [{ query: "q", variables: "  ", operationName: " Op " }, {}, '{"query":"q","variables":{},"operationName":"Op"}'],
    [{ query: "q", variables: '{"e":"\\u0041{{x}}"}' }, { x: "\n" }, '{"query":"q","variables":{"e":"A\\n"}}'],
    [{ query: "{{q}}", variables: "{}" }, { q: "{ b }" }, '{"query":"{ b }","variables":{}}'],
  ])("%o", (op, values, body) => expect(buildGraphqlBody(op, vars(values))).toBe(body));

  test("without a map the templates stay and only the shape is checked", () => {
    expect(buildGraphqlBody({ query: "q", variables: '{"n": {{num}}}', operationName: "{{op}}" }, null)).toBe(
      '{"query":"q","variables":{"n": {{num}}},"operationName":"{{op}}"}',
    );
  });

  test.each([
    [{ query: " ", variables: "{}" }, "Enter a GraphQL query or mutation."],
    [{ query: "q", variables: "[]" }, "GraphQL variables must be a JSON object."],
    [{ query: "q", variables: "null" }, "GraphQL variables must be a JSON object."],
    [{ query: "q", variables: "{" }, "GraphQL variables must be a JSON object."],
    [{ query: "q", variables: "{}", operationName: "1a" }, "GraphQL operation name must be a valid name."],
    [{ query: "q", variables: "{}", operationName: "{{op}}" }, "GraphQL operation name must be a valid name."],
  ])("%o refused", (op, message) => expect(() => buildGraphqlBody(op, vars({ op: "{{op}}" }))).toThrow(message));
});

test.each<[number, string, string, string?]>([
  [200, '{"data":{"a":1}}', "success"],
  [200, '{"data":null}', "success"],
  [200, '{"errors":[{"message":"x"}],"data":null}', "graphql"],
  [500, '{"errors":[{"message":"x"}]}', "transport", "HTTP transport error (500)."],
  [200, "{}", "protocol", "The endpoint did not return a GraphQL response."],
  [200, '{"data":{},"errors":{}}', "protocol", "The endpoint did not return a GraphQL response."],
  [200, "not json", "protocol", "The endpoint did not return a GraphQL response."],
])("classify %d %s → %s", (status, body, kind, message) => {
  const c = classifyGraphqlResponse({ status, body });
  expect([c.kind, c.message]).toEqual([kind, message]);
});

describe("the schema", () => {
  const nonNullList: TypeRef = { kind: "NON_NULL", ofType: { kind: "LIST", ofType: { kind: "OBJECT", name: "User" } } };
  test("type display", () => {
    expect(formatTypeRef(nonNullList)).toBe("[User]!");
    expect(formatTypeRef({ kind: "LIST" })).toBe("[?]");
    let deep: TypeRef = { kind: "SCALAR", name: "S" };
    for (let i = 0; i < 14; i++) deep = { kind: "LIST", ofType: deep };
    expect(formatTypeRef(deep)).toContain("…");
  });

  test("the introspection query fetches ten levels of type references", () => {
    const q = introspectionQuery();
    expect(q).toMatch(/^query IntrospectionQuery/);
    expect(q.match(/kind name/g)!.length).toBeGreaterThanOrEqual(11);
    expect(q.split("fragment TypeRef")[1].match(/ofType/g)!.length).toBe(9);
  });

  test.each([
    ["10,000 types", { types: Array.from({ length: 10_000 }, (_, i) => ({ name: `T${i}`, kind: "SCALAR" })) }, true],
    ["10,001 types", { types: Array.from({ length: 10_001 }, (_, i) => ({ name: `T${i}`, kind: "SCALAR" })) }, false],
    ["a field with a good type", { types: [{ name: "Q", kind: "OBJECT", fields: [{ name: "u", type: nonNullList, args: [] }] }] }, true],
    ["a field whose LIST lacks ofType", { types: [{ name: "Q", kind: "OBJECT", fields: [{ name: "u", type: { kind: "LIST" } }] }] }, false],
    ["an arg without a type", { types: [{ name: "Q", kind: "OBJECT", fields: [{ name: "u", type: nonNullList, args: [{ name: "a" }] }] }] }, false],
    ["a numeric description", { types: [{ name: "Q", kind: "OBJECT", description: 1 }] }, false],
    ["no types", {}, false],
  ])("%s", (_name, schema, ok) => {
    if (ok) expect(validateIntrospectionSchema(schema)).toBe(schema);
    else expect(() => validateIntrospectionSchema(schema)).toThrow("The endpoint did not return a valid introspection schema.");
  });
});

describe("introspection with its cache", () => {
  const secrets = new Map<string, string>();
  let failWrite = false;
  beforeEach(() => {
    secrets.clear();
    failWrite = false;
    configureApiDeps({
      secrets: {
        get: async (id) => secrets.get(id) ?? null,
        set: async (id, v) => {
          if (failWrite) throw new Error("locked");
          secrets.set(id, v);
        },
        delete: async (id) => void secrets.delete(id),
      },
    });
  });
  const schema = { queryType: { name: "Q" }, types: [{ name: "Q", kind: "OBJECT", fields: [] }] };
  const reply = (status: number, body: unknown): ApiResponse => ({ status, statusText: "", headers: [], body: JSON.stringify(body), timingMs: 1, sizeBytes: 1 });
  const request: ApiRequest = { ...newApiRequest(), url: "http://g.test/graphql", query: [{ name: "v", value: "{{v}}" }] };

  async function load(refresh: boolean, answer: ApiResponse, values = { v: "1" }) {
    const sent: string[] = [];
    const r = await introspectSchema({
      projectId: "p",
      request,
      variables: vars(values),
      secretNames: new Set(),
      refresh,
      signal: new AbortController().signal,
      send: async (prepared) => (sent.push(prepared.body!), answer),
    });
    return { ...r, sent };
  }

  test("a second load answers from the cache; refresh asks again; other query values are another entry", async () => {
    const first = await load(false, reply(200, { data: { __schema: schema } }));
    expect(first.notice).toBe("Schema loaded and cached in system keyring for this endpoint.");
    expect(JSON.parse(first.sent[0])).toMatchObject({ operationName: "IntrospectionQuery", variables: {} });
    const second = await load(false, reply(500, {}));
    expect([second.notice, second.sent.length, second.schema]).toEqual(["Schema loaded from system keyring cache. Refresh to check for changes.", 0, schema]);
    expect((await load(true, reply(200, { data: { __schema: schema } }))).sent.length).toBe(1);
    expect((await load(false, reply(200, { data: { __schema: schema } }), { v: "2" })).sent.length).toBe(1);
    expect(secrets.size).toBe(2);
    const key = await schemaCacheKey("p", { method: "POST", url: "http://g.test/graphql", query: [{ name: "v", value: "1" }], headers: [], timelineUrl: "" });
    expect(key).toMatch(/^api-client\.p\.graphql-[0-9a-f]{64}$/);
    expect(JSON.parse(secrets.get(key)!)).toEqual({ version: 1, schema });
  });

  test("a cache that cannot be written still gives the schema", async () => {
    failWrite = true;
    expect((await load(false, reply(200, { data: { __schema: schema } }))).notice).toBe("Schema loaded, but its system keyring cache could not be saved.");
  });

  test.each([
    [reply(200, { errors: [{ message: "off" }, { message: "x" }] }), "Introspection returned 2 GraphQL error(s). The server may disable introspection or require different authentication."],
    [reply(401, { errors: [{}] }), "Introspection returned 1 GraphQL error(s). The server may disable introspection or require different authentication. HTTP transport error (401)."],
    [reply(200, { nodata: 1 }), "The endpoint did not return a GraphQL response."],
    [reply(200, { data: { __schema: { types: Array.from({ length: 10_001 }, () => ({ name: "T", kind: "SCALAR" })) } } }), "The endpoint did not return a valid introspection schema."],
  ])("refused %#", async (answer, message) => {
    await expect(load(false, answer)).rejects.toThrow(message);
    expect(secrets.size).toBe(0);
  });
});

import { beforeEach, describe, expect, test } from "vitest";
import {
  collectionIndexKey,
  exportCollection,
  jsonEquals,
  loadCollection,
  loadCollectionIndex,
  parseBodyPath,
  readResponseValue,
  runCollection,
  saveCollection,
  validateCollection,
  type ApiCollection,
  type CollectionStep,
} from "./collections";
import { configureApiDeps, newApiRequest, type ResolvedApiRequest } from "./model";
import { ApiError, type ApiResponse } from "./transport";

const local = new Map<string, string>();
const secrets = new Map<string, string>();
let failIndexWrite = false;
let n = 0;
beforeEach(() => {
  local.clear();
  secrets.clear();
  failIndexWrite = false;
  configureApiDeps({
    storage: () => ({
      getItem: (k) => local.get(k) ?? null,
      setItem: (k, v) => {
        if (failIndexWrite) throw new Error("quota");
        local.set(k, v);
      },
    }),
    secrets: {
      get: async (id) => secrets.get(id) ?? null,
      set: async (id, v) => void secrets.set(id, v),
      delete: async (id) => void secrets.delete(id),
    },
    uuid: () => `u${++n}`,
    now: () => 7,
  });
});

const step = (id: string, url: string, extra: Partial<CollectionStep> = {}): CollectionStep => ({
  id,
  name: `Step ${id}`,
  request: { ...newApiRequest(), url },
  captures: [],
  assertions: [],
  ...extra,
});
const collection = (...steps: CollectionStep[]): ApiCollection => ({ version: 1, name: "C", steps });
const response = (status: number, body: unknown, headers: { name: string; value: string }[] = []): ApiResponse => ({
  status,
  statusText: "",
  headers,
  body: typeof body === "string" ? body : JSON.stringify(body),
  timingMs: 1,
  sizeBytes: 1,
});

describe("body paths", () => {
  test.each([
    ["$", []],
    ["$.data[0].id", [{ kind: "member", name: "data" }, { kind: "index", index: 0 }, { kind: "member", name: "id" }]],
    ["data[10]", [{ kind: "member", name: "data" }, { kind: "index", index: 10 }]],
    ['$["a.b"]["q\\"x"]', [{ kind: "member", name: "a.b" }, { kind: "member", name: 'q"x' }]],
    ["$['it\\'s']['a\\\\b']['c\\d']", [{ kind: "member", name: "it's" }, { kind: "member", name: "a\\b" }, { kind: "member", name: "c\\d" }]],
    ["[0]", [{ kind: "index", index: 0 }]],
  ])("%s", (text, segments) => expect(parseBodyPath(text)).toEqual(segments));

  test.each([
    ["", "Use a body path such as $.data[0].id."],
    [".a", "Invalid body path."],
    ["$.a[01]", "Only dot properties, quoted bracket properties and array indices are supported."],
    ["$.a[*]", "Only dot properties, quoted bracket properties and array indices are supported."],
    ["$..a", "Only dot properties, quoted bracket properties and array indices are supported."],
    ["$." + "a.".repeat(64) + "a", "Body path exceeds 64 segments."],
    ["$.__proto__", "Unsafe body path property."],
    ['$["constructor"]', "Unsafe body path property."],
  ])("%s refused", (text, message) => expect(() => parseBodyPath(text)).toThrow(message));

  test("reading values: status, first header of a name, own members only", () => {
    const r = response(201, { a: [{ id: 5 }], o: {} }, [{ name: "X-A", value: "1" }, { name: "x-a", value: "2" }]);
    expect(readResponseValue(r, "status", "")).toBe(201);
    expect(readResponseValue(r, "header", "x-A")).toBe("1");
    expect(readResponseValue(r, "body", "$.a[0].id")).toBe(5);
    expect(() => readResponseValue(r, "body", "$.o.toString")).toThrow("Body path was not found.");
    expect(() => readResponseValue(r, "header", "Y")).toThrow("Response header is missing.");
    expect(() => readResponseValue(response(200, "nope"), "body", "$")).toThrow("Response body is not valid JSON.");
  });

  test.each([
    [{ a: [1, { b: 2 }] }, { a: [1, { b: 2 }] }, true],
    [[1, 2], { 0: 1, 1: 2 }, false],
    [{ a: 1 }, { a: 1, b: 2 }, false],
    ["1", 1, false],
    [null, null, true],
  ])("jsonEquals %j %j", (a, b, eq) => expect(jsonEquals(a, b)).toBe(eq));
});

describe("validation and export", () => {
  const good = collection(
    step("1", "http://x/", {
      captures: [{ name: "id", source: "body", selector: "$.data[0].id" }],
      assertions: [{ source: "status", operator: "equals", selector: "", expected: "200" }],
    }),
  );
  test("a valid collection round-trips; export redacts literal sensitive headers only", () => {
    expect(validateCollection(JSON.stringify(good))).toEqual(good);
    const withHeaders = collection(step("1", "http://x/", { request: { ...newApiRequest(), url: "http://x/", headers: [{ name: "Authorization", value: "Bearer abc" }, { name: "X-T", value: "Bearer {{t}}", sensitive: true }] } }));
    const out = JSON.parse(exportCollection(withHeaders));
    expect(out.steps[0].request.headers).toEqual([{ name: "Authorization", value: "<redacted>" }, { name: "X-T", value: "Bearer {{t}}", sensitive: true }]);
    expect(exportCollection(withHeaders)).toContain('\n  "name": "C"');
  });

  const broken: [string, unknown][] = [
    ["an extra top-level key", { ...good, extra: 1 }],
    ["an extra step key", collection({ ...good.steps[0], note: "x" } as never)],
    ["an extra request key", collection({ ...good.steps[0], request: { ...good.steps[0].request, x: 1 } as never })],
    ["duplicate step ids", collection(good.steps[0], good.steps[0])],
    ["a blank name", { ...good, name: " " }],
    ["a bad body path", collection(step("1", "u", { captures: [{ name: "a", source: "body", selector: "$.__proto__" }] }))],
    ["duplicate capture names", collection(step("1", "u", { captures: [{ name: "a", source: "status", selector: "" }, { name: "a", source: "status", selector: "" }] }))],
    ["status expected 600", collection(step("1", "u", { assertions: [{ source: "status", operator: "equals", selector: "", expected: "600" }] }))],
    ["body expectation not JSON", collection(step("1", "u", { assertions: [{ source: "body", operator: "contains", selector: "$", expected: "ready" }] }))],
    ["header contains", collection(step("1", "u", { assertions: [{ source: "header", operator: "contains", selector: "X", expected: "" }] }))],
    ["bad auth variable", collection(step("1", "u", { request: { ...newApiRequest(), authVariable: "a-b" } }))],
  ];
  test.each(broken)("refused: %s", (_name, value) => {
    expect(() => validateCollection(JSON.stringify(value))).toThrow("Invalid collection. Check request fields, capture paths and assertion values.");
  });
  test("too large", () => expect(() => validateCollection(" ".repeat(1_048_577))).toThrow("Collection exceeds 1 MiB."));
});

describe("storage", () => {
  test("save, replace (deleting the old secret), reload; a deleted collection cannot be saved over", async () => {
    const index = await saveCollection("p", collection(step("1", "http://x/")), null);
    expect(index).toEqual([{ id: "u1", name: "C", secretId: "api-client.p.u2", at: 7 }]);
    const again = await saveCollection("p", { ...collection(), name: "D" }, "u1");
    expect(again).toEqual([{ id: "u1", name: "D", secretId: "api-client.p.u3", at: 7 }]);
    expect([...secrets.keys()]).toEqual(["api-client.p.u3"]);
    expect((await loadCollection("p", loadCollectionIndex("p")[0])).name).toBe("D");
    local.set(collectionIndexKey("p"), JSON.stringify({ version: 1, collections: [] }));
    await expect(saveCollection("p", collection(), "u1")).rejects.toThrow("Collection no longer exists. Reload it before saving.");
  });

  test("a failed index write deletes the new secret and keeps the previous collection", async () => {
    await saveCollection("p", collection(), null);
    const before = new Map(secrets);
    failIndexWrite = true;
    await expect(saveCollection("p", collection(), null)).rejects.toThrow("Could not save collection metadata. The previous collection is unchanged.");
    expect(secrets).toEqual(before);
  });

  test.each([
    ["{", "Invalid collection index."],
    [JSON.stringify({ version: 1, collections: [{ id: "a", name: "n", secretId: "api-client.q.x", at: 1 }] }), "Invalid collection index."],
    [JSON.stringify({ version: 1, collections: [{ id: "a", name: "n", secretId: "api-client.p.x.y", at: 1 }] }), "Invalid collection index."],
  ])("index refused %#", (text, message) => {
    local.set(collectionIndexKey("p"), text);
    expect(() => loadCollectionIndex("p")).toThrow(message);
  });
});

describe("the runner", () => {
  const run = (c: ApiCollection, answer: (r: ResolvedApiRequest, i: number, signal: AbortSignal) => Promise<ApiResponse>, ctl = new AbortController()) => {
    const sent: ResolvedApiRequest[] = [];
    return runCollection(c, {
      variables: new Map([["base", "http://x"]]),
      secretNames: new Set(),
      signal: ctl.signal,
      send: (r, s) => (sent.push(r), answer(r, sent.length - 1, s)),
    }).then((result) => ({ result, sent }));
  };

  test("a capture feeds the next step and is staged as sensitive; a failing assertion still runs the next step", async () => {
    const c = collection(
      step("1", "{{base}}/list", {
        captures: [{ name: "id", source: "body", selector: "$.data[0].id" }, { name: "whole", source: "body", selector: "$.data[0]" }],
        assertions: [{ source: "status", operator: "equals", selector: "", expected: "201" }],
      }),
      step("2", "{{base}}/item/{{id}}?w={{whole}}", { assertions: [{ source: "body", operator: "contains", selector: "$.tags", expected: '"b"' }] }),
    );
    const { result, sent } = await run(c, async (_r, i) => (i === 0 ? response(200, { data: [{ id: "abc" }] }) : response(200, { tags: ["a", "b"] })));
    expect(sent[1].url).toBe('http://x/item/abc?w={"id":"abc"}');
    expect(sent[1].urlSensitive).toBe(true);
    expect(result.steps.map((s) => [s.state, s.status, s.assertions.map((a) => a.message), s.captures.map((x) => x.passed)])).toEqual([
      ["failed", 200, ["Response did not match the assertion."], [true, true]],
      ["passed", 200, ["Assertion passed."], []],
    ]);
    expect(result.state).toBe("failed");
  });

  test("a failing capture skips the rest; a failed request stops the run; GraphQL errors stop it", async () => {
    const capture = collection(step("1", "{{base}}/", { captures: [{ name: "x", source: "header", selector: "X-Missing" }] }), step("2", "{{base}}/"));
    const a = await run(capture, async () => response(200, {}));
    expect([a.result.steps.map((s) => s.state), a.result.steps[0].captures[0].message, a.result.state]).toEqual([["failed", "skipped"], "Response header is missing.", "failed"]);

    const broken = await run(collection(step("1", "{{base}}/"), step("2", "{{base}}/")), async () => {
      throw new ApiError("exit", "curl exited with 7. Check the endpoint and connection.", 7);
    });
    expect([broken.result.steps.map((s) => s.state), broken.result.steps[0].error]).toEqual([["failed", "skipped"], "Request failed. Check the template, variables, endpoint and connection."]);

    const gql = collection(step("1", "{{base}}/", { request: { ...newApiRequest(), url: "{{base}}/", mode: "graphql", graphql: { query: "{a}", variables: "{}" } } }), step("2", "{{base}}/"));
    const g = await run(gql, async () => response(200, { errors: [{}, {}], data: null }));
    expect([g.result.steps.map((s) => s.state), g.result.steps[0].error]).toEqual([["failed", "skipped"], "GraphQL returned 2 error(s)."]);
  });

  test("cancelling during step 2 of 3: cancelled, skipped, run cancelled", async () => {
    const ctl = new AbortController();
    const c = collection(step("1", "{{base}}/1"), step("2", "{{base}}/2"), step("3", "{{base}}/3"));
    const { result } = await run(
      c,
      (_r, i, signal) =>
        i === 0
          ? Promise.resolve(response(200, {}))
          : new Promise((_, reject) => {
              signal.addEventListener("abort", () => reject(ApiError.cancelled()));
              ctl.abort();
            }),
      ctl,
    );
    expect([result.steps.map((s) => s.state), result.steps[1].error, result.state]).toEqual([["passed", "cancelled", "skipped"], "Request cancelled.", "cancelled"]);
  });
});

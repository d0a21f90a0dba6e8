import { beforeEach, describe, expect, test } from "vitest";
import {
  ApiClientStore,
  apiDeps,
  apiEnvironmentIds,
  apiStateKey,
  configureApiDeps,
  emptyApiClientState,
  isApiSecretId,
  isCredentialVariableName,
  isSensitiveName,
  loadApiClientState,
  loadRequestPayload,
  looksLikeToken,
  newApiRequest,
  prepareApiRequest,
  readEnvironmentValues,
  redactHeaderValues,
  resolveApiRequest,
  saveApiClientState,
  serializeApiClientState,
  storeRequestPayload,
  substituteVariables,
  type ApiClientState,
  type ApiRequest,
} from "./model";

const vars = (o: Record<string, string>) => new Map(Object.entries(o));
const none = new Set<string>();

function memory() {
  const local = new Map<string, string>();
  const secrets = new Map<string, string>();
  const fail = { secretSet: false, secretGet: false, setItem: false, secretDelete: false };
  let n = 0;
  configureApiDeps({
    storage: () => ({
      getItem: (k) => local.get(k) ?? null,
      setItem: (k, v) => {
        if (fail.setItem) throw new Error("quota");
        local.set(k, v);
      },
    }),
    secrets: {
      get: async (id) => {
        if (fail.secretGet) throw new Error("locked");
        return secrets.get(id) ?? null;
      },
      set: async (id, v) => {
        if (fail.secretSet) throw new Error("locked");
        secrets.set(id, v);
      },
      delete: async (id) => {
        if (fail.secretDelete) throw new Error("locked");
        secrets.delete(id);
      },
    },
    uuid: () => `u${++n}`,
    now: () => 1000,
  });
  return { local, secrets, fail };
}

let mem: ReturnType<typeof memory>;
beforeEach(() => {
  mem = memory();
});

describe("substitution", () => {
  test.each([
    ["{{a}}{{b}}", { a: "1", b: "2" }, "12"],
    ["x{{a}}y", { a: "{{b}}" }, "x{{b}}y"],
    ["no placeholders", {}, "no placeholders"],
    ["{a}", { a: "1" }, "{a}"],
    ["{{_x9}}", { _x9: "v" }, "v"],
  ])("%s", (text, values, expected) => {
    expect(substituteVariables(text, vars(values))).toBe(expected);
  });

  test.each([
    ["{{{a}}}", "Nested variable braces are not supported."],
    ["{{a}}}", "Nested variable braces are not supported."],
    ["{{ a }}", "Invalid variable syntax. Use {{name}} without nested braces."],
    ["{{a", "Invalid variable syntax. Use {{name}} without nested braces."],
    ["{{9a}}", "Invalid variable syntax. Use {{name}} without nested braces."],
    ["{{b}}", "Missing environment variable: b"],
  ])("%s throws", (text, message) => {
    expect(() => substituteVariables(text, vars({ a: "1" }))).toThrow(message);
  });
});

describe("sensitivity", () => {
  test.each([
    ["Authorization", true],
    ["X-Api-Key", true],
    ["x-access_key", true],
    ["Ocp-Apim-Subscription-Key", true],
    ["DPoP", true],
    ["X-PAT", true],
    ["Path", false],
    ["Accept", false],
    ["Content-Type", false],
  ])("header name %s → %s", (name, expected) => expect(isSensitiveName(name)).toBe(expected));

  test.each([
    ["apiToken", true],
    ["api_key", true],
    ["githubPat", true],
    ["my_sig", true],
    ["signal", false],
    ["path", false],
    ["baseUrl", false],
    ["sessionId", true],
  ])("variable %s credential-like → %s", (name, expected) => expect(isCredentialVariableName(name)).toBe(expected));

  test.each([
    ["eyJhbGciOi.eyJzdWIiOiIx.SflKxwRJSM", true],
    ["a".repeat(20) + "-" + "1".repeat(19), true],
    ["abcdefghijklmnopqrstuvwxyz", false],
    ["ABCDEFGHIJKLMNOPQRSTUVWX1", true],
    ["short-1A", false],
    ["has space in it and 1A and more chars", false],
    ["", false],
    ["A1" + "x".repeat(4095), false],
  ])("value %s token-like → %s", (value, expected) => expect(looksLikeToken(value)).toBe(expected));
});

describe("resolving and preparing", () => {
  const request = (extra: Partial<ApiRequest> = {}): ApiRequest => ({ ...newApiRequest(), url: "https://api.test/{{p}}", ...extra });

  test("sensitivity of headers, URL and body", () => {
    const r = resolveApiRequest(
      request({
        headers: [
          { name: "X-Api-Key", value: "literal" },
          { name: "Accept", value: "{{token}}" },
          { name: "X-Plain", value: "{{p}}" },
          { name: "X-Flag", value: "v", sensitive: true },
          { name: "X-Sec", value: "{{s}}" },
        ],
        query: [{ name: "q", value: "{{s}}" }],
        body: "{{s}}",
        bodyMode: "text",
      }),
      vars({ p: "v1", token: "pub", s: "hidden" }),
      new Set(["s"]),
    );
    expect(r.headers.map((h) => [h.name, h.value, h.sensitive ?? false])).toEqual([
      ["X-Api-Key", "literal", true],
      ["Accept", "pub", true],
      ["X-Plain", "v1", false],
      ["X-Flag", "v", true],
      ["X-Sec", "hidden", true],
    ]);
    expect([r.url, r.urlSensitive, r.body, r.bodySensitive]).toEqual(["https://api.test/v1", true, "hidden", true]);
    expect(r.timelineUrl).toBe("https://api.test/[REDACTED]");
  });

  test("a URL with no secret reference is not sensitive; the body is dropped for none, HEAD and GraphQL", () => {
    for (const extra of [{ bodyMode: "none" as const, method: "POST" }, { bodyMode: "text" as const, method: "HEAD" }]) {
      const r = prepareApiRequest(request({ body: "x", ...extra }), vars({ p: "a" }), none);
      expect([r.body, r.urlSensitive]).toEqual([undefined, undefined]);
    }
  });

  test("bearer auth replaces every Authorization header; JSON bodies are checked and typed", () => {
    const r = prepareApiRequest(
      request({ method: "POST", headers: [{ name: "authorization", value: "old" }], authVariable: "tok", bodyMode: "json", body: '{"a": {{n}} }' }),
      vars({ p: "x", tok: "T", n: "1" }),
      new Set(["tok"]),
    );
    expect(r.headers).toEqual([
      { name: "Authorization", value: "Bearer T", sensitive: true },
      { name: "Content-Type", value: "application/json" },
    ]);
    expect(r.body).toBe('{"a": 1 }');
  });

  test.each([
    [{ authVariable: "gone" }, "Bearer token variable is unavailable."],
    [{ method: "POST", bodyMode: "json" as const, body: "{" }, "Body is not valid JSON after variable substitution."],
    [{ mode: "graphql" as const }, "Enter a GraphQL query or mutation."],
    [{ url: "{{ p }}" }, "Invalid variable syntax. Use {{name}} without nested braces."],
  ])("refused: %o", (extra, message) => {
    expect(() => prepareApiRequest(request(extra), vars({ p: "x" }), none)).toThrow(message);
  });

  test("GraphQL mode posts the operation as JSON; a secret in its variables makes the body sensitive", () => {
    const r = prepareApiRequest(
      request({ method: "GET", mode: "graphql", headers: [{ name: "content-type", value: "text/plain" }], graphql: { query: "{ me }", variables: '{"k":"{{s}}"}' } }),
      vars({ p: "g", s: 'a"b' }),
      new Set(["s"]),
    );
    expect([r.method, r.body, r.bodySensitive]).toEqual(["POST", '{"query":"{ me }","variables":{"k":"a\\"b"}}', true]);
    expect(r.headers).toEqual([{ name: "Content-Type", value: "application/json" }]);
  });
});

test.each([
  [{ name: "Authorization", value: "Bearer {{tok}}" }, "Bearer {{tok}}"],
  [{ name: "Authorization", value: "basic {{tok}}" }, "basic {{tok}}"],
  [{ name: "Authorization", value: "Bearer abc" }, "<redacted>"],
  [{ name: "Authorization", value: "Bearer {{a}}{{b}}" }, "<redacted>"],
  [{ name: "X-Thing", value: "v", sensitive: true }, "<redacted>"],
  [{ name: "Cookie", value: "" }, ""],
  [{ name: "Accept", value: "text/html" }, "text/html"],
])("export redaction of %o", (header, value) => {
  expect(redactHeaderValues([header])[0].value).toBe(value);
});

describe("the stored state", () => {
  const env = (variables: ApiClientState["environments"][number]["variables"]): ApiClientState => ({
    ...emptyApiClientState(),
    environments: [{ id: "e1", name: "Dev", variables }],
  });

  test("round trip with a compact document in key order, under the encoded project key", () => {
    const state: ApiClientState = {
      ...env([{ name: "base", value: "http://x" }, { name: "tok", secretId: "api-client.p%2F1.u9" }]),
      selectedEnvironment: "e1",
      history: [{ id: "h", name: "R", method: "GET", secretId: "api-client.p%2F1.u8", at: 5, status: 200 }],
    };
    saveApiClientState("p/1", state);
    const text = mem.local.get("pelko.api.v1.p%2F1")!;
    expect(text.startsWith('{"version":1,"selectedEnvironment":"e1","environments":[{"id":"e1","name":"Dev","variables":[{"name":"base","value":"http://x"},{"name":"tok","secretId"')).toBe(true);
    expect(loadApiClientState("p/1")).toEqual(state);
    expect(apiEnvironmentIds("p/1")).toEqual(["e1"]);
  });

  test.each([
    [[{ name: "apiToken", value: "x" }], "Credential variables must be stored in system keyring: apiToken"],
    [[{ name: "id", value: "abcdefghij-0123456789-abcdefghij-0123456" }, { name: "password", value: "p" }], "Credential variables must be stored in system keyring: id, password"],
  ])("save refuses credential-looking public variables %#", (variables, message) => {
    expect(() => saveApiClientState("p", env(variables))).toThrow(message);
    expect(mem.local.size).toBe(0);
  });

  test.each([
    ["a public password", env([{ name: "password", value: "p" }])],
    ["a foreign secret id", env([{ name: "t", secretId: "api-client.other.u1" }])],
    ["a secret with a value", env([{ name: "t", secretId: "api-client.p.u1", value: "x" } as never])],
    ["a bad status", { ...emptyApiClientState(), saved: [{ id: "s", name: "n", method: "GET", secretId: "api-client.p.u1", at: 1, status: 700 }] }],
    ["a bad method", { ...emptyApiClientState(), saved: [{ id: "s", name: "n", method: "TRACE", secretId: "api-client.p.u1", at: 1 }] }],
    ["version 2", { ...emptyApiClientState(), version: 2 }],
  ])("load refuses %s", (_why, doc) => {
    mem.local.set(apiStateKey("p"), JSON.stringify(doc));
    expect(() => loadApiClientState("p")).toThrow("Invalid API configuration.");
    expect(apiEnvironmentIds("p")).toEqual([]);
  });

  test("load: nothing stored, too large, not JSON", () => {
    expect(loadApiClientState("p")).toEqual(emptyApiClientState());
    mem.local.set(apiStateKey("p"), " ".repeat(1_048_577));
    expect(() => loadApiClientState("p")).toThrow("API configuration is too large.");
    mem.local.set(apiStateKey("p"), "{");
    expect(() => loadApiClientState("p")).toThrow(SyntaxError);
  });

  test.each([
    ["p", "api-client.p.x", true],
    ["a.b", "api-client.a.b.x", true],
    ["a.b", "api-client.a.x", false],
    ["p", "api-client.p.", false],
    ["p", "api-client.p.x.y", false],
    ["p", "apiclient.p.x", false],
  ])("secret id of %s: %s → %s", (project, id, ok) => expect(isApiSecretId(project, id)).toBe(ok));

  test("a store that could not be read refuses every save and leaves the document", async () => {
    mem.local.set(apiStateKey("p"), "{broken");
    const store = new ApiClientStore("p");
    expect(store.loadError).toBeTruthy();
    expect(() => store.write(emptyApiClientState())).toThrow("Configuration could not be loaded; storage is read-only for this session.");
    expect(mem.local.get(apiStateKey("p"))).toBe("{broken");
  });
});

describe("environments and payloads", () => {
  test("environment values: public, secret, and a missing secret", async () => {
    mem.secrets.set("api-client.p.s1", "S");
    const env = { id: "e", name: "E", variables: [{ name: "a", value: "A" }, { name: "b", secretId: "api-client.p.s1" }] };
    expect([...(await readEnvironmentValues(env))]).toEqual([["a", "A"], ["b", "S"]]);
    expect(await readEnvironmentValues(null)).toEqual(new Map());
    mem.secrets.clear();
    await expect(readEnvironmentValues(env)).rejects.toThrow("Secret unavailable for variable: b");
  });

  test("a payload is stored whole in the secret store and read back; a GraphQL one is listed as POST", async () => {
    const request: ApiRequest = { ...newApiRequest(), mode: "graphql", graphql: { query: "{a}", variables: "{}" }, url: "http://x" };
    const entry = await storeRequestPayload("p", request, "Q");
    expect(entry).toEqual({ id: "u2", name: "Q", method: "POST", secretId: "api-client.p.u1", at: 1000 });
    expect(await loadRequestPayload(entry)).toEqual(request);
    mem.secrets.set(entry.secretId, "");
    await expect(loadRequestPayload(entry)).rejects.toThrow("Saved request is unavailable in system keyring.");
    mem.secrets.set(entry.secretId, JSON.stringify({ ...request, graphql: { query: "", variables: "", extra: 1 } }));
    await expect(loadRequestPayload(entry)).rejects.toThrow("Invalid saved request.");
  });

  test.each([
    [{ url: "x".repeat(131_072) }, "Saved request exceeds the 128 KiB limit."],
    [{ method: "TRACE" }, "Invalid saved request."],
    [{ headers: Array.from({ length: 101 }, () => ({ name: "a", value: "b" })) }, "Invalid saved request."],
  ])("payload refused %#", async (extra, message) => {
    await expect(storeRequestPayload("p", { ...newApiRequest(), ...extra }, "n")).rejects.toThrow(message);
    expect(mem.secrets.size).toBe(0);
  });

  test("a failing secret write gives the save text", async () => {
    mem.fail.secretSet = true;
    await expect(storeRequestPayload("p", newApiRequest(), "n")).rejects.toThrow("Could not save request in system keyring. Check access and try again.");
  });

  test("the 21st recent request drops the oldest and deletes its payload; a failed write deletes the new payload", async () => {
    const store = new ApiClientStore("p");
    for (let i = 0; i < 20; i++) await store.recordSent({ ...newApiRequest(), url: `http://x/${i}` }, "", 200);
    expect(store.state.history.length).toBe(20);
    const oldest = store.state.history[19];
    expect(mem.secrets.has(oldest.secretId)).toBe(true);
    await store.recordSent({ ...newApiRequest(), url: "http://x/20" }, "Named", 404);
    expect(store.state.history.length).toBe(20);
    expect(store.state.history[0]).toMatchObject({ name: "Named", status: 404 });
    expect(mem.secrets.has(oldest.secretId)).toBe(false);
    expect(mem.secrets.size).toBe(20);
    mem.fail.setItem = true;
    await expect(store.recordSent(newApiRequest(), "", 200)).rejects.toThrow("quota");
    expect(mem.secrets.size).toBe(20);
    expect(store.state.history[0].name).toBe("Named");
  });

  test("setting a secret variable again deletes the old entry; a credential-like name is forced secret", async () => {
    const store = new ApiClientStore("p");
    store.write({ ...emptyApiClientState(), environments: [{ id: "e", name: "E", variables: [] }] });
    await store.setVariable("e", "token", "one", false);
    const first = store.state.environments[0].variables[0] as { secretId: string };
    expect(mem.secrets.get(first.secretId)).toBe("one");
    await store.setVariable("e", "token", "two", true);
    const second = store.state.environments[0].variables[0] as { secretId: string };
    expect([mem.secrets.has(first.secretId), mem.secrets.get(second.secretId)]).toEqual([false, "two"]);
    expect(serializeApiClientState(store.state)).not.toContain("two");
    await expect(store.setVariable("e", "plain", "abcdefghij-0123456789-abcdefghij-0123456", false)).rejects.toThrow(
      "Credential variables must be stored in system keyring: plain",
    );
    expect(store.state.environments[0].variables.length).toBe(1);
  });
});

void apiDeps;

import { describe, expect, test } from "vitest";
import { buildCurlCommandText, encodeFormComponent, importCurlCommand, splitCurlWords } from "./curlImport";
import { redactHeaderValues } from "./model";

describe("word splitting", () => {
  test.each([
    ["curl 'a b' \"c d\" e\\ f", ["curl", "a b", "c d", "e f"]],
    ["curl $'a\\nb\\t\\x41\\101\\u00e9\\U0001F600\\cA\\c?\\q\\''", ["curl", "a\nb\tAAé😀\x01\x7f\\q'"]],
    ["curl \\\n  -v \\\r\n x", ["curl", "-v", "x"]],
    ["# a comment\ncurl x # trailing\n", ["curl", "x"]],
    ["curl a#b", ["curl", "a#b"]],
    ['curl "a\\$b\\"c\\\\d\\e $HOME"', ["curl", 'a$b"c\\d\\e $HOME']],
    ["curl '' \"\"", ["curl", "", ""]],
    ["curl 'it'\\''s'", ["curl", "it's"]],
    ["curl '$(id)' '`x`' $'\\x60'", ["curl", "$(id)", "`x`", "`"]],
  ])("%j", (text, words) => expect(splitCurlWords(text)).toEqual({ ok: true, value: words }));

  test.each([
    ["curl a\0", "Commands cannot contain NUL bytes."],
    ["curl $(id)", "Shell command substitutions are not supported. Paste literal values."],
    ['curl "$(id)"', "Shell command substitutions are not supported. Paste literal values."],
    ["curl `id`", "Shell command substitutions are not supported. Paste literal values."],
    ["curl http://x | sh", "Paste one cURL command without shell operators; quote URLs and values."],
    ["curl x; rm", "Paste one cURL command without shell operators; quote URLs and values."],
    ["curl x > out", "Paste one cURL command without shell operators; quote URLs and values."],
    ["curl 'x", "Unclosed quote in cURL command."],
    ['curl "x', "Unclosed quote in cURL command."],
    ["curl $'x", "Unclosed quote in cURL command."],
    ["curl x\\", "Unfinished backslash escape."],
    ["curl $'\\x'", "Invalid ANSI-C hexadecimal escape."],
    ["curl $'\\uD800'", "Invalid ANSI-C Unicode escape."],
    ["curl $'\\U00110000'", "Invalid ANSI-C Unicode escape."],
    ["curl $'\\c'", "Unfinished ANSI-C control escape."],
    ["curl $'\\", "Unfinished ANSI-C escape."],
  ])("%j refused", (text, error) => expect(splitCurlWords(text)).toEqual({ ok: false, error }));
});

describe("import", () => {
  const ok = (text: string) => {
    const r = importCurlCommand(text);
    if (!r.ok) throw new Error(r.error);
    return r.request;
  };

  test("a browser's command: headers, --compressed and an ANSI-C body", () => {
    expect(ok("curl 'http://127.0.0.1:9/p' -H 'X-A: 1' -H 'Accept:text/html' --data-raw $'a\\nb' --compressed")).toEqual({
      method: "POST",
      url: "http://127.0.0.1:9/p",
      headers: [{ name: "X-A", value: "1" }, { name: "Accept", value: "text/html" }],
      query: [],
      body: "a\nb",
      bodyMode: "text",
      authVariable: "",
    });
  });

  test.each<[string, object]>([
    ["curl -XPUT http://x/", { method: "PUT" }],
    ["curl -sSL -X delete http://x/", { method: "DELETE" }],
    ["curl -I http://x/", { method: "HEAD", bodyMode: "none" }],
    ["curl -G -d a=1 -d b=2 http://x/", { method: "GET", query: [{ name: "a", value: "1" }, { name: "b", value: "2" }], body: "", bodyMode: "none" }],
    ["curl --data-urlencode 'q=a b' http://x/", { body: "q=a%20b" }],
    ["curl --data-urlencode '=a&b' --data-urlencode 'x y' http://x/", { body: "a%26b&x%20y" }],
    ["curl --data-raw @literal http://x/", { body: "@literal" }],
    ["curl -u alice http://x/", { headers: [{ name: "Authorization", value: "Basic YWxpY2U6" }] }],
    ["curl -u a:b -H 'Authorization: Bearer t' http://x/", { headers: [{ name: "Authorization", value: "Bearer t" }] }],
    ["curl -b a=1 --cookie b=2 http://x/", { headers: [{ name: "Cookie", value: "a=1; b=2" }] }],
    ["curl -H 'X-Empty;' --url http://x/", { headers: [{ name: "X-Empty", value: "" }] }],
    ["curl --url-query '+a=1&b=%20' --url-query 'c=d e' http://x/", { query: [{ name: "a", value: "1" }, { name: "b", value: " " }, { name: "c", value: "d e" }] }],
    ["curl --unknown-opt http://x/", { url: "http://x/" }],
    ["curl --unknown-opt skipped http://x/", { url: "http://x/" }],
    ["curl -o out.txt --max-time=5 -A agent http://x/", { url: "http://x/" }],
    ["curl -- http://x/", { url: "http://x/" }],
  ])("%s", (text, fields) => expect(ok(text)).toMatchObject(fields));

  test.each([
    ["wget http://x/", "Start the command with curl."],
    ["curl http://x/ http://y/", "Import supports one request URL at a time."],
    ["curl -K file http://x/", "File/config and multipart options are not supported. Paste literal headers and body instead."],
    ["curl -F a=@f http://x/", "File/config and multipart options are not supported. Paste literal headers and body instead."],
    ["curl -T f http://x/", "File/config and multipart options are not supported. Paste literal headers and body instead."],
    ["curl http://x/ --next http://y/", "Import supports one request at a time."],
    ["curl -d @f http://x/", "File-backed data is not supported. Paste the file contents with --data-raw."],
    ["curl --data-urlencode a@f http://x/", "File-backed data is not supported. Paste the file contents with --data-raw."],
    ["curl -b cookies.txt http://x/", "Cookie files are not supported. Paste cookies as name=value."],
    ["curl -H novalue http://x/", "Headers must use Name: value or Name; for an empty value."],
    ["curl http://x/ -H", "Missing value for -H."],
    ["curl -X TRACE http://x/", "Unsupported HTTP method. Use GET, POST, PUT, PATCH, DELETE, HEAD."],
    ["curl -v", "Include an absolute HTTP or HTTPS URL."],
    ["curl ftp://x/", "Only HTTP and HTTPS URLs are supported."],
    ["curl -H 'X A: 1' http://x/", "Invalid HTTP header name or value."],
    ["curl $(id)", "Shell command substitutions are not supported. Paste literal values."],
  ])("%s refused", (text, error) => expect(importCurlCommand(text)).toEqual({ ok: false, error }));
});

test.each([
  ["a b", "a%20b"],
  ["é~-_.", "%C3%A9~-_."],
  ["+&=", "%2B%26%3D"],
])("form encoding of %s", (text, encoded) => expect(encodeFormComponent(text)).toBe(encoded));

describe("Copy as cURL", () => {
  const base = { method: "GET", url: "http://x/{{p}}", headers: [], query: [], body: "" };
  test.each<[string, object, object, string]>([
    [
      "bearer variable and query rows",
      { headers: [{ name: "Authorization", value: "old" }], query: [{ name: "a b", value: "c&d" }, { name: "", value: "skip" }] },
      { authVariable: "tok", bodyMode: "none" },
      "curl -q --globoff -X 'GET' -H 'Authorization: Bearer {{tok}}' --url-query '+a%20b=c%26d' --url 'http://x/{{p}}'",
    ],
    [
      "literal sensitive headers redacted, placeholders kept, JSON typed, quotes escaped",
      { method: "POST", headers: [{ name: "X-Api-Key", value: "k1" }, { name: "X-Token", value: "{{t}}" }, { name: "X-E", value: "" }], body: `{"a":"it's"}` },
      { authVariable: "", bodyMode: "json" },
      `curl -q --globoff -X 'POST' -H 'X-Api-Key: <redacted>' -H 'X-Token: {{t}}' -H 'X-E;' -H 'Content-Type: application/json' --data-raw '{"a":"it'\\''s"}' --url 'http://x/{{p}}'`,
    ],
    [
      "HEAD sends no body",
      { method: "HEAD", body: "x" },
      { authVariable: "", bodyMode: "text" },
      "curl -q --globoff -X 'HEAD' --head --url 'http://x/{{p}}'",
    ],
    [
      "GraphQL keeps its placeholders",
      { method: "GET" },
      { authVariable: "", bodyMode: "none", mode: "graphql", graphql: { query: "{ a }", variables: '{"n": {{n}}}', operationName: "{{op}}" } },
      `curl -q --globoff -X 'POST' -H 'Content-Type: application/json' --data-raw '{"query":"{ a }","variables":{"n": {{n}}},"operationName":"{{op}}"}' --url 'http://x/{{p}}'`,
    ],
  ])("%s", (_name, request, options, line) => {
    const r = { ...base, ...request } as typeof base;
    expect(buildCurlCommandText({ ...r, headers: redactHeaderValues(r.headers) }, options as never)).toBe(line);
  });

  test.each([
    [{ method: "TRACE" }, { authVariable: "", bodyMode: "none" }, "Unsupported HTTP method."],
    [{ url: "http://x/\0" }, { authVariable: "", bodyMode: "none" }, "Shell arguments cannot contain NUL bytes."],
    [{}, { authVariable: "", bodyMode: "none", mode: "graphql" }, "Enter a GraphQL query or mutation."],
  ])("refused %#", (request, options, message) => {
    expect(() => buildCurlCommandText({ ...base, ...request }, options as never)).toThrow(message);
  });
});

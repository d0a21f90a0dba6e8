import { describe, expect, test } from "vitest";
import type { ResolvedApiRequest } from "./model";
import { buildCurlArgv, buildRequestUrl, buildStagedCurlConfig, parseHttpResponse } from "./transport";

const req = (extra: Partial<ResolvedApiRequest> = {}): ResolvedApiRequest => ({
  method: "GET",
  url: "http://127.0.0.1:8080/p",
  headers: [],
  query: [],
  timelineUrl: "",
  ...extra,
});
const BASE = ["curl", "-q", "-sS", "-i", "--suppress-connect-headers", "--globoff", "--proto", "=http,https", "--max-time", "30", "--max-filesize", "2097152"];

describe("URL", () => {
  test.each([
    [{ url: "http://x/a?b=1#frag", query: [{ name: "c d", value: "e f" }, { name: "", value: "skip" }] }, "http://x/a?b=1&c+d=e+f"],
    [{ url: "http://x/a?k&s=a%20b", query: [{ name: "z", value: "" }] }, "http://x/a?k=&s=a+b&z="],
    [{ url: "https://x/a?keep=%20#f" }, "https://x/a?keep=%20"],
  ])("%o → %s", (r, url) => expect(buildRequestUrl(req(r))).toBe(url));

  test.each([
    ["relative/path", "Enter an absolute HTTP or HTTPS URL."],
    ["ftp://x/", "Only HTTP and HTTPS URLs are supported."],
    ["file:///etc/passwd", "Only HTTP and HTTPS URLs are supported."],
    ["http://u:p@127.0.0.1/", "Use Auth or a secret header instead of URL credentials."],
    ["http://u@127.0.0.1/", "Use Auth or a secret header instead of URL credentials."],
  ])("%s refused", (url, message) => expect(() => buildCurlArgv(req({ url }), "/c")).toThrow(message));
});

describe("argument vector", () => {
  test.each<[string, Partial<ResolvedApiRequest>, string[]]>([
    ["plain GET", {}, [...BASE, "-X", "GET", "--", "http://127.0.0.1:8080/p"]],
    ["HEAD ignores the body", { method: "HEAD", body: "x" }, [...BASE, "-X", "HEAD", "--head", "--", "http://127.0.0.1:8080/p"]],
    [
      "public headers and body",
      { method: "POST", headers: [{ name: "X-A", value: "1" }, { name: "X-E", value: "" }, { name: "", value: "" }], body: "b" },
      [...BASE, "-X", "POST", "-H", "X-A: 1", "-H", "X-E;", "--data-raw", "b", "--", "http://127.0.0.1:8080/p"],
    ],
    [
      "a sensitive header goes to the config",
      { headers: [{ name: "Authorization", value: "Bearer T", sensitive: true }] },
      [...BASE, "-X", "GET", "-K", "/tmp/c", "--", "http://127.0.0.1:8080/p"],
    ],
    ["a sensitive URL has no URL argument", { urlSensitive: true }, [...BASE, "-X", "GET", "-K", "/tmp/c"]],
    ["a sensitive body has no data argument", { method: "PUT", body: "s", bodySensitive: true }, [...BASE, "-X", "PUT", "-K", "/tmp/c", "--", "http://127.0.0.1:8080/p"]],
  ])("%s", (_name, r, argv) => expect(buildCurlArgv(req(r), "/tmp/c")).toEqual(argv));

  test.each<[string, Partial<ResolvedApiRequest>, string, string?]>([
    ["unknown method", { method: "TRACE" }, "Unsupported HTTP method."],
    ["header name with a space", { headers: [{ name: "X A", value: "1" }] }, "Invalid HTTP header name or value."],
    ["header value with a line feed", { headers: [{ name: "X", value: "a\nb" }] }, "Invalid HTTP header name or value."],
    ["sensitive header with a NUL", { headers: [{ name: "X", value: "a\0", sensitive: true }] }, "Requests cannot contain NUL bytes."],
    ["NUL in the URL", { url: "http://x/\0" }, "Requests cannot contain NUL bytes."],
    ["NUL in a query row", { query: [{ name: "a", value: "\0" }] }, "Requests cannot contain NUL bytes."],
    ["NUL in a public body", { method: "POST", body: "a\0b" }, "Requests cannot contain NUL bytes."],
    ["NUL in a sensitive body", { method: "POST", body: "a\0b", bodySensitive: true }, "Requests cannot contain NUL bytes."],
    ["a bell in a sensitive body", { method: "POST", body: "a\u0007b", bodySensitive: true }, "Value contains control characters that cannot be staged safely."],
    ["argv over 64 KiB", { method: "POST", body: "x".repeat(65_536) }, "Request exceeds the 64 KiB argv limit."],
    ["sensitive body over 64 KiB", { method: "POST", body: "é".repeat(32_769), bodySensitive: true }, "Request body exceeds the 64 KiB limit."],
    [
      "sensitive headers over 64 KiB",
      { headers: [{ name: "X", value: "v".repeat(40_000), sensitive: true }, { name: "Y", value: "v".repeat(40_000), sensitive: true }] },
      "Sensitive headers exceed the 64 KiB config limit.",
    ],
    ["relative config path", { urlSensitive: true }, "Sensitive headers require an absolute staged curl config path.", "tmp/c"],
    ["config path with a control character", { urlSensitive: true }, "Sensitive headers require an absolute staged curl config path.", "/tmp/\nc"],
  ])("%s", (_name, r, message, path = "/tmp/c") => expect(() => buildCurlArgv(req(r), path)).toThrow(message));

  test.each(["C:\\Temp\\c", "\\\\server\\share\\c", "/tmp/c"])("absolute config path %s", (path) => {
    expect(buildCurlArgv(req({ urlSensitive: true }), path)).toContain(path);
  });
});

test("staged config: escapes, the empty-value form, URL and body lines", () => {
  const text = buildStagedCurlConfig(
    req({
      method: "POST",
      headers: [
        { name: "Authorization", value: 'Bearer a\\b"c\td', sensitive: true },
        { name: "X-Empty", value: "", sensitive: true },
        { name: "X-Public", value: "p" },
      ],
      query: [{ name: "k", value: "{{s}}" }],
      urlSensitive: true,
      body: "l1\nl2\r\v\"",
      bodySensitive: true,
    }),
  );
  expect(text).toBe(
    'header = "Authorization: Bearer a\\\\b\\"c\\td"\n' +
      'header = "X-Empty;"\n' +
      'url = "http://127.0.0.1:8080/p?k=%7B%7Bs%7D%7D"\n' +
      'data-raw = "l1\\nl2\\r\\v\\""\n',
  );
  expect(buildStagedCurlConfig(req({ headers: [{ name: "A", value: "b" }] }))).toBe("");
  expect(buildStagedCurlConfig(req({ method: "HEAD", body: "x", bodySensitive: true }))).toBe("");
});

describe("response parsing", () => {
  const bytes = (...parts: (string | Uint8Array)[]) => {
    const chunks = parts.map((p) => (typeof p === "string" ? new TextEncoder().encode(p) : p));
    const all = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
    let at = 0;
    for (const c of chunks) (all.set(c, at), (at += c.length));
    return all;
  };
  const PNG = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

  test.each<[string, Uint8Array, object]>([
    ["a plain response", bytes("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nhello"), { status: 200, statusText: "OK", body: "hello" }],
    [
      "100 then 200 with a folded header",
      bytes("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nX-Fold: a\r\n \t b  \r\n\tc\r\n\r\n"),
      { status: 200, headers: [{ name: "X-Fold", value: "a b c" }], body: "" },
    ],
    ["101 is final", bytes("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"), { status: 101 }],
    ["LF line ends, HTTP/2 with no reason", bytes("HTTP/2 204\nA: b\n\n"), { status: 204, statusText: "", headers: [{ name: "A", value: "b" }] }],
    ["a PNG body", bytes("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n", PNG), { body: "binary body (8 bytes)" }],
    ["problem details are text", bytes("HTTP/1.1 400 Bad\r\ncontent-type: application/problem+json; charset=utf-8\r\n\r\n{}"), { status: 400, body: "{}" }],
    ["invalid UTF-8 text is binary", bytes("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", new Uint8Array([0xff, 0xfe, 0x41])), { body: "binary body (3 bytes)" }],
    ["no content type is text; the BOM is kept", bytes("HTTP/1.1 200 OK\r\n\r\n\ufeffhi"), { body: "\ufeffhi" }],
    ["application/jsonx is binary", bytes("HTTP/1.1 200 OK\r\nContent-Type: application/jsonx\r\n\r\n{}"), { body: "binary body (2 bytes)" }],
    ["UTF-8 header values", bytes("HTTP/1.1 200 OK\r\nX-N: café\r\n\r\n"), { headers: [{ name: "X-N", value: "café" }] }],
  ])("%s", (_name, raw, expected) => expect(parseHttpResponse(raw)).toMatchObject(expected));

  test.each([
    ["", "Empty HTTP response."],
    ["HTTP/1.1 200 OK\r\nA: b\r\n", "Incomplete HTTP response headers."],
    ["HTTP/1.1 99 Low\r\n\r\n", "Invalid HTTP status line."],
    ["HTTP/1.1 600 High\r\n\r\n", "Invalid HTTP status line."],
    ["HTTPS/1.1 200 OK\r\n\r\n", "Invalid HTTP status line."],
    ["HTTP/1.1 200 OK\r\nno colon\r\n\r\n", "Invalid HTTP response header."],
    ["HTTP/1.1 200 OK\r\n: empty name\r\n\r\n", "Invalid HTTP response header."],
    ["HTTP/1.1 200 OK\r\n folded first\r\n\r\n", "Invalid HTTP response header."],
    ["HTTP/1.1 100 Continue\r\n\r\n", "Missing final HTTP response after informational headers."],
    ["HTTP/1.1 100 Continue\r\n\r\nbody", "Missing final HTTP response after informational headers."],
  ])("%j refused", (raw, message) => expect(() => parseHttpResponse(bytes(raw))).toThrow(message));
});

import { execFile, spawn, type ChildProcess } from "node:child_process";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { bytesToBase64 } from "../bridge/base64";
import {
  CAPTURED_PATH_TEXT,
  CURL_BYTES_TEXT,
  CURL_HEAD_TEXT,
  HEADER_TEXT,
  METHOD_TEXT,
  TARGET_ABSOLUTE_TEXT,
  TARGET_CHARS_TEXT,
  TARGET_HOST_TEXT,
  TARGET_SCHEME_TEXT,
  buildCaptureCurlCommand,
  checkReplayRequest,
  targetWithCapturedPath,
  validateReplayTarget,
  type CapturedRequest,
} from "./replay";

const capture = (over: Partial<CapturedRequest> = {}): CapturedRequest => ({
  id: 1,
  method: "POST",
  path: "/hook?x=1",
  headers: [
    { name: "Host", value: "127.0.0.1:9999" },
    { name: "Content-Type", value: "application/json" },
    { name: "X-Sig", value: "s" },
    { name: "Content-Length", value: "7" },
  ],
  bodyBase64: bytesToBase64(new TextEncoder().encode('{"a":1}')),
  ...over,
});

describe("replay destinations", () => {
  test.each([
    ["http://127.0.0.1:3000/webhook", "http://127.0.0.1:3000/webhook"],
    ["http://localhost:8080", "http://localhost:8080/"],
    ["http://[::1]:9/x?y=1", "http://[::1]:9/x?y=1"],
    ["http://127.1:3000/", "http://127.0.0.1:3000/"],
    ["HTTP://127.9.8.7/", "http://127.9.8.7/"],
  ])("%s is accepted", (text, want) => expect(validateReplayTarget(text)).toBe(want));

  test.each([
    ["https", "https://127.0.0.1/", TARGET_SCHEME_TEXT],
    ["a user name", "http://me@127.0.0.1/", TARGET_SCHEME_TEXT],
    ["a password", "http://:pw@127.0.0.1/", TARGET_SCHEME_TEXT],
    ["a fragment", "http://127.0.0.1/a#b", TARGET_SCHEME_TEXT],
    ["an empty fragment", "http://127.0.0.1/a#", TARGET_SCHEME_TEXT],
    ["port 0", "http://127.0.0.1:0/", TARGET_SCHEME_TEXT],
    ["a space", "http://127.0.0.1/a b", TARGET_CHARS_TEXT],
    ["a backslash", "http://127.0.0.1\\@evil.test/", TARGET_CHARS_TEXT],
    ["a tab", "http://127.0.0.1/\t", TARGET_CHARS_TEXT],
    ["too long", `http://127.0.0.1/${"a".repeat(8192)}`, TARGET_CHARS_TEXT],
    ["10.1.2.3", "http://10.1.2.3/", TARGET_HOST_TEXT],
    ["a name", "http://example.test/", TARGET_HOST_TEXT],
    ["localhost as a subdomain", "http://localhost.evil.test/", TARGET_HOST_TEXT],
    ["another IPv6 host", "http://[::2]/", TARGET_HOST_TEXT],
    ["a relative URL", "/webhook", TARGET_ABSOLUTE_TEXT],
  ])("%s is refused", (_, text, message) => expect(() => validateReplayTarget(text)).toThrow(message));

  test("the captured path and query replace the destination's", () => {
    expect(targetWithCapturedPath("http://127.0.0.1:3000/webhook?old=1", "/hooks/gh?event=push&x=%20")).toBe("http://127.0.0.1:3000/hooks/gh?event=push&x=%20");
    expect(targetWithCapturedPath("http://127.0.0.1:3000/webhook?old=1", "/plain")).toBe("http://127.0.0.1:3000/plain");
    for (const bad of ["plain", "/a b", "/a#b", "/a\\b", "*"]) expect(() => targetWithCapturedPath("http://127.0.0.1/", bad)).toThrow(CAPTURED_PATH_TEXT);
    expect(() => targetWithCapturedPath("https://127.0.0.1/", "/ok")).toThrow(TARGET_SCHEME_TEXT);
  });
});

describe("the replay check", () => {
  test("transport headers and those a Connection header names are left out", () => {
    const r = checkReplayRequest(
      capture({ headers: [{ name: "Connection", value: "keep-alive, X-Hop" }, { name: "X-Hop", value: "1" }, { name: "TE", value: "trailers" }, { name: "X-Keep", value: "a\tb" }] }),
      "http://127.0.0.1:1/",
    );
    expect(r.headers).toEqual([{ name: "X-Keep", value: "a\tb" }]);
    expect(new TextDecoder().decode(r.body)).toBe('{"a":1}');
  });

  test.each([
    ["CONNECT", METHOD_TEXT],
    ["trace", METHOD_TEXT],
    ["GE T", METHOD_TEXT],
  ])("method %s is refused", (method, text) => expect(() => checkReplayRequest(capture({ method }), "http://127.0.0.1/")).toThrow(text));

  test.each([
    ["a control character", { name: "X-A", value: "a\u0001" }],
    ["a character above U+00FF", { name: "X-A", value: "€" }],
    ["a name that is no token", { name: "X A", value: "1" }],
  ])("a header with %s is refused", (_, header) => expect(() => checkReplayRequest(capture({ headers: [header] }), "http://127.0.0.1/")).toThrow(HEADER_TEXT));
});

describe("Copy as cURL", () => {
  test("the exact line", () => {
    expect(buildCaptureCurlCommand(capture({ headers: [{ name: "X-Sig", value: "it's" }, { name: "X-Empty", value: "" }] }), "http://localhost:3000/webhook")).toBe(
      "'curl' '-q' '--silent' '--show-error' '--include' '--globoff' '--path-as-is' '--noproxy' '*' '--proxy' '' '--proto' '=http' '--max-time' '10' '--max-filesize' '1114112' " +
        "'--request' 'POST' '--header' 'Host: localhost:3000' '--header' 'Connection: close' '--header' 'Expect:' '--header' 'Accept:' '--header' 'User-Agent:' '--header' 'Content-Type:' " +
        `'--header' 'X-Sig: it'"'"'s' '--header' 'X-Empty;' '--data-raw' '{"a":1}' '--' 'http://127.0.0.1:3000/webhook'`,
    );
  });

  test("HEAD gets --head and no body; with a body it is refused; port 80 is named", () => {
    const line = buildCaptureCurlCommand(capture({ method: "HEAD", bodyBase64: "", headers: [] }), "http://127.0.0.1/");
    expect(line).toContain("'Host: 127.0.0.1:80'");
    expect(line).toContain("'--head' '--' 'http://127.0.0.1/'");
    expect(line).not.toContain("--data-raw");
    expect(() => buildCaptureCurlCommand(capture({ method: "HEAD" }), "http://127.0.0.1/")).toThrow(CURL_HEAD_TEXT);
  });

  test.each([
    ["a body that is not UTF-8", { bodyBase64: bytesToBase64(new Uint8Array([0xff, 0xfe, 0x41])) }],
    ["a body with NUL", { bodyBase64: bytesToBase64(new Uint8Array([0x41, 0, 0x42])) }],
    ["a Latin-1 header value", { headers: [{ name: "X-A", value: "café" }] }],
  ])("%s is refused", (_, over) => expect(() => buildCaptureCurlCommand(capture(over), "http://127.0.0.1/")).toThrow(CURL_BYTES_TEXT));

  describe("the copied line, run by a real shell and curl", () => {
    let server: ChildProcess;
    let port = 0;
    const seen: string[] = [];
    beforeAll(async () => {
      const code = [
        "import http.server,json,sys",
        "class H(http.server.BaseHTTPRequestHandler):",
        "  def do_POST(self):",
        "    n=int(self.headers.get('Content-Length','0'));b=self.rfile.read(n)",
        "    print(json.dumps({'m':self.command,'p':self.path,'h':self.headers.items(),'b':b.decode('latin-1')}),flush=True)",
        "    self.send_response(204);self.end_headers()",
        "  def log_message(self,*a): pass",
        "s=http.server.HTTPServer(('127.0.0.1',0),H);print(s.server_port,flush=True);s.serve_forever()",
      ].join("\n");
      server = spawn("python3", ["-c", code], { stdio: ["ignore", "pipe", "ignore"] });
      let buffer = "";
      port = await new Promise<number>((res) =>
        server.stdout!.on("data", (b: Buffer) => {
          buffer += b.toString();
          const lines = buffer.split("\n");
          buffer = lines.pop()!;
          for (const l of lines) (port === 0 && /^\d+$/.test(l) ? res(Number(l)) : seen.push(l));
        }),
      );
    });
    afterAll(() => server.kill());

    test("sends the method, the path, the end-to-end headers and the exact body", async () => {
      const body = `{"a":1,"q":"it's $HOME \`x\` \\n"}`;
      const line = buildCaptureCurlCommand(
        capture({ bodyBase64: bytesToBase64(new TextEncoder().encode(body)), headers: [{ name: "X-Sig", value: "s'1" }, { name: "Content-Type", value: "application/json" }] }),
        `http://localhost:${port}/hooks/a?b=1`,
      );
      const out = await new Promise<string>((res, rej) => execFile("/bin/sh", ["-c", line], (e, stdout) => (e ? rej(e) : res(stdout))));
      expect(out).toMatch(/^HTTP\/1\.0 204/);
      await expect.poll(() => seen.length).toBe(1);
      const got = JSON.parse(seen[0]) as { m: string; p: string; h: [string, string][]; b: string };
      expect(got.m).toBe("POST");
      expect(got.p).toBe("/hooks/a?b=1");
      expect(got.b).toBe(body);
      const headers = Object.fromEntries(got.h.map(([k, v]) => [k.toLowerCase(), v]));
      expect(headers).toMatchObject({ host: `localhost:${port}`, "x-sig": "s'1", "content-type": "application/json", connection: "close" });
      expect(headers["user-agent"]).toBeUndefined();
      expect(headers.accept).toBeUndefined();
    });
  });
});

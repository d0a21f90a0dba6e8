// The page's half of webhook replay and Copy as cURL: which destinations a
// captured request may be sent to (loopback HTTP only), which of its headers
// travel, and the single-quoted curl line. The core rebuilds and checks the
// request again; these refuse early with a sentence the user can act on.
import { base64ToBytes } from "../bridge/base64";

export interface CapturedRequest {
  id: number;
  method: string;
  path: string;
  headers: readonly { name: string; value: string }[];
  bodyBase64: string;
}

export interface ReplayRequest {
  method: string;
  url: URL;
  headers: { name: string; value: string }[];
  body: Uint8Array;
}

export const TARGET_CHARS_TEXT = "Enter an HTTP loopback URL without spaces or control characters.";
export const TARGET_ABSOLUTE_TEXT = "Enter an absolute HTTP loopback URL.";
export const TARGET_SCHEME_TEXT = "Use HTTP without URL credentials or fragments. HTTPS replay is not supported.";
export const TARGET_HOST_TEXT = "Replay is restricted to localhost, 127.0.0.0/8, or [::1].";
export const CAPTURED_PATH_TEXT = "The captured request does not have a reusable HTTP path.";
export const METHOD_TEXT = "This method is not supported for replay.";
export const HEADER_TEXT = "Invalid HTTP header.";
export const CURL_BYTES_TEXT = "Copy as cURL requires UTF-8 text without NUL and ASCII headers. Use Replay for these bytes.";
export const CURL_HEAD_TEXT = "Copying HEAD with a body is unsupported. Use Replay for these bytes.";

// eslint-disable-next-line no-control-regex
const BAD_TARGET_CHAR = /[\u0000-\u0020\u007f\\]/;
const TOKEN = /^[!#$%&'*+\-.^_`|~0-9A-Za-z]+$/;

function parseTarget(text: string): URL {
  if (text.length > 8192 || BAD_TARGET_CHAR.test(text)) throw new Error(TARGET_CHARS_TEXT);
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    throw new Error(TARGET_ABSOLUTE_TEXT);
  }
  if (url.protocol !== "http:" || url.username !== "" || url.password !== "" || text.includes("#") || url.port === "0") throw new Error(TARGET_SCHEME_TEXT);
  const host = url.hostname;
  if (host !== "localhost" && host !== "[::1]" && !/^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host)) throw new Error(TARGET_HOST_TEXT);
  return url;
}

export const validateReplayTarget = (text: string): string => parseTarget(text).href;

export function targetWithCapturedPath(destination: string, capturedPath: string): string {
  const url = parseTarget(destination);
  if (!capturedPath.startsWith("/") || BAD_TARGET_CHAR.test(capturedPath) || capturedPath.includes("#")) throw new Error(CAPTURED_PATH_TEXT);
  const q = capturedPath.indexOf("?");
  url.pathname = q < 0 ? capturedPath : capturedPath.slice(0, q);
  url.search = q < 0 ? "" : capturedPath.slice(q + 1);
  return validateReplayTarget(url.href);
}

const HOP_HEADERS = new Set([
  "host", "content-length", "transfer-encoding", "connection", "keep-alive", "proxy-connection",
  "proxy-authorization", "proxy-authenticate", "te", "trailer", "upgrade", "expect",
]);

// eslint-disable-next-line no-control-regex
const BAD_VALUE_CHAR = /[\u0000-\u0008\u000a-\u001f\u007f]|[^\u0000-\u00ff]/;

export function checkReplayRequest(capture: CapturedRequest, destination: string): ReplayRequest {
  const url = parseTarget(destination);
  const method = capture.method;
  if (!TOKEN.test(method) || /^(connect|trace)$/i.test(method)) throw new Error(METHOD_TEXT);
  const named = new Set<string>();
  for (const h of capture.headers)
    if (h.name.toLowerCase() === "connection") for (const part of h.value.split(",")) named.add(part.trim().toLowerCase());
  const headers = capture.headers.filter((h) => {
    const lower = h.name.toLowerCase();
    return !HOP_HEADERS.has(lower) && !named.has(lower);
  });
  for (const h of headers) if (!TOKEN.test(h.name) || BAD_VALUE_CHAR.test(h.value)) throw new Error(HEADER_TEXT);
  return { method, url, headers: headers.map((h) => ({ ...h })), body: base64ToBytes(capture.bodyBase64) };
}

export function strictUtf8(bytes: Uint8Array): string | null {
  try {
    return new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch {
    return null;
  }
}

const quote = (word: string) => `'${word.replace(/'/g, `'"'"'`)}'`;

export function buildCaptureCurlCommand(capture: CapturedRequest, destination: string): string {
  const { method, url, headers, body } = checkReplayRequest(capture, destination);
  const text = strictUtf8(body);
  // eslint-disable-next-line no-control-regex
  if (text === null || text.includes("\u0000") || headers.some((h) => /[^\u0000-\u007f]/.test(h.value))) throw new Error(CURL_BYTES_TEXT);
  const hostHeader = `Host: ${url.hostname}:${url.port || "80"}`;
  if (url.hostname === "localhost") url.hostname = "127.0.0.1";
  const head = method.toUpperCase() === "HEAD";
  if (head && body.length > 0) throw new Error(CURL_HEAD_TEXT);
  const words = [
    "curl", "-q", "--silent", "--show-error", "--include", "--globoff", "--path-as-is", "--noproxy", "*", "--proxy", "",
    "--proto", "=http", "--max-time", "10", "--max-filesize", "1114112", "--request", method,
    "--header", hostHeader, "--header", "Connection: close", "--header", "Expect:", "--header", "Accept:", "--header", "User-Agent:", "--header", "Content-Type:",
  ];
  if (head) words.push("--head");
  for (const h of headers) words.push("--header", h.value === "" ? `${h.name};` : `${h.name}: ${h.value}`);
  if (!head) words.push("--data-raw", text);
  words.push("--", url.href);
  return words.map(quote).join(" ");
}

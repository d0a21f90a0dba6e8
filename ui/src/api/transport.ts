// One resolved request sent by running curl at the project's location (this
// machine or the project's SSH host). The page never opens an HTTP
// connection itself. Sensitive headers, URLs and bodies never enter curl's
// argument vector, which other users of the host can read: they go into a
// private config file in a fresh owner-only folder on the execution host,
// passed with -K and removed again whatever happened.
import type { HostRecord, Location } from "../bridge/backend";
import { runCommand, type CommandHandle } from "../bridge/exec";
import { createFiles } from "../bridge/files";
import { tempDir } from "../platform/path";
import { PLATFORM } from "../shell/platform";
import { timeline, type TimelineProject } from "../timeline/store";
import { API_METHODS, type ResolvedApiRequest } from "./model";

export type ApiErrorKind = "launch" | "cancelled" | "cleanup" | "limit" | "exit";

export class ApiError extends Error {
  constructor(
    readonly kind: ApiErrorKind,
    message: string,
    readonly code?: number,
  ) {
    super(message);
    this.name = "ApiError";
  }
  static cancelled(): ApiError {
    return new ApiError("cancelled", TRANSPORT_TEXT.cancelled);
  }
}

export const isApiError = (e: unknown, kind?: ApiErrorKind): e is ApiError =>
  e instanceof ApiError && (kind === undefined || e.kind === kind);

export interface ApiResponse {
  status: number;
  statusText: string;
  headers: { name: string; value: string }[];
  body: string;
  timingMs: number;
  sizeBytes: number;
}

export const TRANSPORT_TEXT = {
  cancelled: "Request cancelled.",
  url: "Enter an absolute HTTP or HTTPS URL.",
  scheme: "Only HTTP and HTTPS URLs are supported.",
  credentials: "Use Auth or a secret header instead of URL credentials.",
  method: "Unsupported HTTP method.",
  configPath: "Sensitive headers require an absolute staged curl config path.",
  header: "Invalid HTTP header name or value.",
  nul: "Requests cannot contain NUL bytes.",
  argv: "Request exceeds the 64 KiB argv limit.",
  control: "Value contains control characters that cannot be staged safely.",
  headersTooBig: "Sensitive headers exceed the 64 KiB config limit.",
  bodyTooBig: "Request body exceeds the 64 KiB limit.",
  configTooBig: "Staged curl config exceeds the size limit.",
  noHost: "The project's SSH host profile is unavailable.",
  tempDir: "Unsupported temporary directory.",
  tempOp: "Temporary file operation failed.",
  stage: "Could not securely stage sensitive HTTP headers. Check temporary-directory permissions and the SSH/SFTP connection.",
  cleanup: (folder: string) =>
    `Could not remove the private curl header directory ${folder}. Remove it on the execution host before retrying.`,
  stdout: "Response exceeded the 2 MiB stdout limit.",
  stderr: "Request diagnostics exceeded the 16 KiB stderr limit.",
  noCurl: "Could not launch curl. Check that curl is installed and the project folder exists.",
  noLaunch: "Could not launch the request. Check the project folder and SSH connection.",
  filesize: "Response body exceeded curl's 2 MiB filesize limit.",
  folder: (cwd: string) =>
    `The request probably could not launch in the project folder ${JSON.stringify(cwd || "(default folder)")}. Check that the folder exists and is accessible on the SSH host.`,
  notFound: "curl was not found on the execution host (exit 127).",
  timeout: "Request timed out after 30 seconds (curl exit 28).",
  exited: (what: string) => `curl exited with ${what}. Check the endpoint and connection.`,
  incomplete: "Incomplete HTTP response headers.",
  statusLine: "Invalid HTTP status line.",
  responseHeader: "Invalid HTTP response header.",
  missingFinal: "Missing final HTTP response after informational headers.",
  empty: "Empty HTTP response.",
} as const;

export const STDOUT_LIMIT = 2_097_152;
export const STDERR_LIMIT = 16_384;
const ARGV_LIMIT = 65_536;
const HEADER_LINES_LIMIT = 65_536;
const BODY_LIMIT = 65_536;
const CONFIG_LIMIT = 262_144;
export const VALIDATION_CONFIG_PATH = "/.pelko-curl-validation";

const utf8Length = (text: string) => new TextEncoder().encode(text).length;
// eslint-disable-next-line no-control-regex
const ANY_CONTROL = /[\u0000-\u001f\u007f]/;
// eslint-disable-next-line no-control-regex
const UNSTAGEABLE = /[\u0000-\u0008\u000c\u000e-\u001f\u007f]/;
// eslint-disable-next-line no-control-regex
const HEADER_VALUE_CONTROL = /[\u0000-\u0008\u000a-\u001f\u007f]/;
const HTTP_TOKEN = /^[!#$%&'*+.^_`|~0-9A-Za-z-]+$/;

// ---- the URL and the argument vector ---------------------------------------

export function buildRequestUrl(request: Pick<ResolvedApiRequest, "url" | "query">): string {
  let url: URL;
  try {
    url = new URL(request.url);
  } catch {
    throw new Error(TRANSPORT_TEXT.url);
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") throw new Error(TRANSPORT_TEXT.scheme);
  if (url.username !== "" || url.password !== "") throw new Error(TRANSPORT_TEXT.credentials);
  const rows = request.query.filter((q) => q.name !== "");
  if (rows.length) {
    const params = new URLSearchParams(url.search);
    for (const q of rows) params.append(q.name, q.value);
    url.search = params.toString();
  }
  url.hash = "";
  return url.href;
}

const headerLine = (name: string, value: string) => (value === "" ? `${name};` : `${name}: ${value}`);

function checkHeader(name: string, value: string): void {
  if (!HTTP_TOKEN.test(name) || HEADER_VALUE_CONTROL.test(value)) throw new Error(TRANSPORT_TEXT.header);
}

const escapeHeader = (v: string) => v.replace(/\\/g, "\\\\").replace(/"/g, '\\"').replace(/\t/g, "\\t");

function escapeValue(v: string): string {
  if (UNSTAGEABLE.test(v)) throw new Error(TRANSPORT_TEXT.control);
  return escapeHeader(v).replace(/\n/g, "\\n").replace(/\r/g, "\\r").replace(/\v/g, "\\v");
}

const configLine = (key: string, escaped: string) => `${key} = "${escaped}"\n`;

const hasBody = (r: ResolvedApiRequest) => r.body !== undefined && r.method !== "HEAD";

// The lines of curl's config-file format for what must stay out of argv;
// empty when nothing is sensitive.
export function buildStagedCurlConfig(request: ResolvedApiRequest): string {
  let headers = "";
  for (const h of request.headers) {
    if (!h.sensitive || (h.name === "" && h.value === "")) continue;
    checkHeader(h.name, h.value);
    headers += configLine("header", escapeHeader(headerLine(h.name, h.value)));
  }
  if (utf8Length(headers) > HEADER_LINES_LIMIT) throw new Error(TRANSPORT_TEXT.headersTooBig);
  let text = headers;
  if (request.urlSensitive) text += configLine("url", escapeValue(buildRequestUrl(request)));
  if (request.bodySensitive && hasBody(request)) {
    const body = request.body as string;
    if (utf8Length(body) > BODY_LIMIT) throw new Error(TRANSPORT_TEXT.bodyTooBig);
    text += configLine("data-raw", escapeValue(body));
  }
  if (utf8Length(text) > CONFIG_LIMIT) throw new Error(TRANSPORT_TEXT.configTooBig);
  return text;
}

const isAbsoluteConfigPath = (p: string) => (/^\//.test(p) || /^[A-Za-z]:[\\/]/.test(p) || /^[\\/]{2}/.test(p)) && !ANY_CONTROL.test(p);

export function buildCurlArgv(request: ResolvedApiRequest, configPath: string): string[] {
  if (!API_METHODS.includes(request.method as (typeof API_METHODS)[number])) throw new Error(TRANSPORT_TEXT.method);
  // A NUL anywhere is refused before the URL parser would quietly
  // percent-encode it into something else.
  const fields = [request.url, request.body ?? "", ...request.headers.flatMap((h) => [h.name, h.value]), ...request.query.flatMap((q) => [q.name, q.value])];
  if (fields.some((f) => f.includes("\0"))) throw new Error(TRANSPORT_TEXT.nul);
  const url = buildRequestUrl(request);
  const argv = ["curl", "-q", "-sS", "-i", "--suppress-connect-headers", "--globoff", "--proto", "=http,https",
    "--max-time", "30", "--max-filesize", "2097152", "-X", request.method];
  if (request.method === "HEAD") argv.push("--head");
  if (buildStagedCurlConfig(request) !== "") {
    if (!isAbsoluteConfigPath(configPath)) throw new Error(TRANSPORT_TEXT.configPath);
    argv.push("-K", configPath);
  }
  for (const h of request.headers) {
    if (h.name === "" && h.value === "") continue;
    checkHeader(h.name, h.value);
    if (!h.sensitive) argv.push("-H", headerLine(h.name, h.value));
  }
  if (hasBody(request) && !request.bodySensitive) argv.push("--data-raw", request.body as string);
  if (!request.urlSensitive) argv.push("--", url);
  if (argv.some((a) => a.includes("\0"))) throw new Error(TRANSPORT_TEXT.nul);
  if (utf8Length(argv.join("\0")) > ARGV_LIMIT) throw new Error(TRANSPORT_TEXT.argv);
  return argv;
}

// ---- the private folder ----------------------------------------------------

export interface StagedConfig {
  path: string;
  cleanup(): Promise<void>;
}

type Platform = "windows" | "other";
const platformOf = (location: Location): Platform => (location.kind === "local" && PLATFORM === "windows" ? "windows" : "other");

// Exit codes of the folder commands; their output is not read.
async function folderCommand(location: Location, argv: string[], host: HostRecord | null): Promise<void> {
  const run = runCommand(location, argv, { cwd: "" }, host);
  const result = await run.onExit;
  if (result.code !== 0) throw new Error(TRANSPORT_TEXT.tempOp);
}

export async function stageCurlConfig(text: string, location: Location, host: HostRecord | null): Promise<StagedConfig> {
  const files = createFiles((id) => (host && host.id === id ? host : null));
  const platform = platformOf(location);
  const sep = platform === "windows" ? "\\" : "/";
  let folder = "";
  let file = "";
  let created = false;

  const cleanup = async () => {
    try {
      if (!created) return;
      const failed = () => new ApiError("cleanup", TRANSPORT_TEXT.cleanup(folder));
      if (location.kind === "local") {
        await files.remove(location, folder, true).catch(() => {
          throw failed();
        });
        return;
      }
      try {
        await folderCommand(location, ["sh", "-c", 'rm -f -- "$1/headers" && rmdir -- "$1"', "pelko-curl-cleanup", folder], host);
      } catch {
        try {
          await files.remove(location, file, false).catch(() => {});
          await files.remove(location, folder, true);
        } catch {
          throw failed();
        }
      }
    } finally {
      if (location.kind === "ssh") files.disconnect(location.hostId);
    }
  };

  try {
    const temp = (location.kind === "local" ? await tempDir() : "/tmp").replace(/[\\/]+$/, "");
    folder = `${temp}${sep}.pelko-curl-${crypto.randomUUID()}`;
    file = `${folder}${sep}headers`;
    const absolute = platform === "windows" ? /^(?:[A-Za-z]:[\\/]|[\\/]{2})/.test(folder) : folder.startsWith("/");
    if (!absolute || ANY_CONTROL.test(folder)) throw new Error(TRANSPORT_TEXT.tempDir);
    await folderCommand(location, platform === "windows" ? ["mkdir", folder] : ["mkdir", "-m", "700", "--", folder], host);
    created = true;
    await files.write(location, file, "");
    if (platform !== "windows") await files.chmod(location, file, 0o600);
    await files.write(location, file, text);
  } catch (e) {
    await cleanup();
    throw Object.assign(new ApiError("launch", TRANSPORT_TEXT.stage), { cause: e });
  }
  return { path: file, cleanup };
}

// ---- running curl ----------------------------------------------------------

export interface RunOptions {
  cwd?: string;
  signal?: AbortSignal;
}

// The shell's complaint when `cd` into the project folder failed (dash:
// "cd: can't cd to …", bash: "cd: /x: No such file or directory").
const CD_COMPLAINT = /(?:^|[\s:])cd: /m;

export async function runCurl(argv: string[], location: Location, host: HostRecord | null, options: RunOptions = {}): Promise<ApiResponse> {
  const signal = options.signal;
  if (signal?.aborted) throw ApiError.cancelled();
  const started = Date.now();
  let run: CommandHandle;
  const out: Uint8Array[] = [];
  let outBytes = 0;
  const errKept: Uint8Array[] = [];
  let errBytes = 0;
  let limit: string | null = null;
  run = runCommand(location, argv, { cwd: options.cwd ?? "" }, host);
  run.onStdout((chunk) => {
    if (limit === TRANSPORT_TEXT.stdout) return;
    outBytes += chunk.length;
    if (outBytes > STDOUT_LIMIT) {
      limit = TRANSPORT_TEXT.stdout;
      out.length = 0;
      run.cancel();
      return;
    }
    out.push(chunk);
  });
  run.onStderr((chunk) => {
    if (errBytes < STDERR_LIMIT) errKept.push(chunk.subarray(0, STDERR_LIMIT - errBytes));
    errBytes += chunk.length;
    if (errBytes > STDERR_LIMIT && limit === null) {
      limit = TRANSPORT_TEXT.stderr;
      run.cancel();
    }
  });
  const onAbort = () => run.cancel();
  signal?.addEventListener("abort", onAbort);
  let result;
  try {
    result = await run.onExit;
  } catch (e) {
    if (signal?.aborted) throw ApiError.cancelled();
    if (limit) throw new ApiError("limit", limit);
    const text = e instanceof Error ? e.message : String(e);
    if (location.kind === "local" && /No such file|not found|os error 2/i.test(text)) throw new ApiError("launch", TRANSPORT_TEXT.noCurl);
    throw new ApiError("launch", TRANSPORT_TEXT.noLaunch);
  } finally {
    signal?.removeEventListener("abort", onAbort);
  }
  const code = result.code;
  if (limit || code === 63) throw new ApiError("limit", limit ?? TRANSPORT_TEXT.filesize, code ?? undefined);
  if (signal?.aborted || result.signal === "SIGTERM") throw ApiError.cancelled();
  if (location.kind === "ssh" && (code === 1 || code === 2) && outBytes === 0) {
    const stderr = new TextDecoder().decode(joinChunks(errKept));
    if (CD_COMPLAINT.test(stderr)) throw new ApiError("launch", TRANSPORT_TEXT.folder(options.cwd ?? ""), code);
  }
  if (code !== 0) {
    if (code === 127) throw new ApiError("exit", TRANSPORT_TEXT.notFound, 127);
    if (code === 28) throw new ApiError("exit", TRANSPORT_TEXT.timeout, 28);
    throw new ApiError("exit", TRANSPORT_TEXT.exited(code !== null ? String(code) : (result.signal ?? "an unknown result")), code ?? undefined);
  }
  const bytes = joinChunks(out);
  return { ...parseHttpResponse(bytes), timingMs: Date.now() - started, sizeBytes: bytes.length };
}

function joinChunks(chunks: Uint8Array[]): Uint8Array {
  const total = chunks.reduce((n, c) => n + c.length, 0);
  const all = new Uint8Array(total);
  let at = 0;
  for (const c of chunks) {
    all.set(c, at);
    at += c.length;
  }
  return all;
}

// ---- the raw response ------------------------------------------------------

const TEXTUAL_APPLICATION = new Set(["json", "xml", "javascript", "ecmascript", "x-www-form-urlencoded", "graphql", "x-ndjson"]);

export function isTextualContentType(value: string | undefined): boolean {
  if (value === undefined) return true;
  const type = value.split(";")[0].trim().toLowerCase();
  if (type.startsWith("text/") || type.endsWith("+json") || type.endsWith("+xml")) return true;
  return type.startsWith("application/") && TEXTUAL_APPLICATION.has(type.slice("application/".length));
}

function latin1(bytes: Uint8Array): string {
  let s = "";
  for (let i = 0; i < bytes.length; i += 8192) s += String.fromCharCode(...bytes.subarray(i, i + 8192));
  return s;
}

const STATUS_LINE = /^HTTP\/\d+(?:\.\d+)?[ \t]+(\d{3})(?:[ \t]+(.*))?$/;

export function parseHttpResponse(bytes: Uint8Array): Omit<ApiResponse, "timingMs" | "sizeBytes"> {
  if (bytes.length === 0) throw new Error(TRANSPORT_TEXT.empty);
  const view = latin1(bytes);
  const utf8 = new TextDecoder("utf-8");
  let pos = 0;
  for (;;) {
    const blank = /\r?\n\r?\n/g;
    blank.lastIndex = pos;
    const m = blank.exec(view);
    if (!m) throw new Error(TRANSPORT_TEXT.incomplete);
    const lines = utf8.decode(bytes.subarray(pos, m.index)).split(/\r?\n/);
    const status = STATUS_LINE.exec(lines[0]);
    const code = status ? Number(status[1]) : 0;
    if (!status || code < 100 || code > 599) throw new Error(TRANSPORT_TEXT.statusLine);
    const headers: { name: string; value: string }[] = [];
    for (const line of lines.slice(1)) {
      if (/^[ \t]/.test(line)) {
        const last = headers[headers.length - 1];
        if (!last) throw new Error(TRANSPORT_TEXT.responseHeader);
        last.value += ` ${line.trim()}`;
        continue;
      }
      const colon = line.indexOf(":");
      if (colon < 1) throw new Error(TRANSPORT_TEXT.responseHeader);
      headers.push({ name: line.slice(0, colon), value: line.slice(colon + 1).trim() });
    }
    pos = m.index + m[0].length;
    if (code < 200 && code !== 101) {
      if (!/^HTTP\/\d/.test(view.slice(pos, pos + 6))) throw new Error(TRANSPORT_TEXT.missingFinal);
      continue;
    }
    const body = bytes.subarray(pos);
    const type = headers.find((h) => h.name.toLowerCase() === "content-type")?.value;
    return { status: code, statusText: (status[2] ?? "").trim(), headers, body: decodeBody(body, isTextualContentType(type)) };
  }
}

function decodeBody(body: Uint8Array, textual: boolean): string {
  if (body.length === 0) return "";
  const binary = `binary body (${body.length} bytes)`;
  if (!textual) return binary;
  try {
    return new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }).decode(body);
  } catch {
    return binary;
  }
}

// ---- one send --------------------------------------------------------------

export interface SendOptions {
  cwd?: string;
  signal?: AbortSignal;
  timelineProject?: TimelineProject | null;
}

export async function sendApiRequest(
  request: ResolvedApiRequest,
  location: Location,
  host: HostRecord | null,
  options: SendOptions = {},
): Promise<ApiResponse> {
  const token = timeline.begin(options.timelineProject);
  const signal = options.signal;
  buildCurlArgv(request, VALIDATION_CONFIG_PATH);
  const staged = buildStagedCurlConfig(request);
  let status: number | null = null;
  let timingMs: number | undefined;
  let outcome: "success" | "failure" | "cancelled" = "failure";
  try {
    if (location.kind === "ssh" && (!host || host.id !== location.hostId)) throw new ApiError("launch", TRANSPORT_TEXT.noHost);
    if (signal?.aborted) throw ApiError.cancelled();
    const stage = staged !== "" ? await stageCurlConfig(staged, location, host) : null;
    let response: ApiResponse;
    try {
      if (signal?.aborted) throw ApiError.cancelled();
      response = await runCurl(buildCurlArgv(request, stage?.path ?? VALIDATION_CONFIG_PATH), location, host, { cwd: options.cwd, signal });
    } finally {
      // A clean-up failure is reported even when the request succeeded.
      await stage?.cleanup();
    }
    status = response.status;
    timingMs = response.timingMs;
    outcome = response.status < 400 ? "success" : "failure";
    return response;
  } catch (e) {
    outcome = signal?.aborted || isApiError(e, "cancelled") ? "cancelled" : "failure";
    throw e;
  } finally {
    void timeline.record(token, { tool: "api", method: request.method, url: request.timelineUrl, status }, outcome, timingMs);
  }
}

// The scratchpad's text tools: each a function from input text and options
// to an output text or an error sentence. They are strict on purpose: JSON
// keeps numbers as written, Base64 refuses anything non-canonical, JWTs are
// decoded and never trusted, timestamps refuse dates that do not exist.

export type ToolResult = { ok: true; value: string } | { ok: false; error: string };

class Refusal extends Error {}
const refuse = (message: string): never => {
  throw new Refusal(message);
};

export function runTool(input: unknown, fn: (text: string) => string): ToolResult {
  if (typeof input !== "string") return { ok: false, error: "Input must be text." };
  try {
    return { ok: true, value: fn(input) };
  } catch (e) {
    const message = e instanceof Error ? e.message : "";
    return { ok: false, error: message || "Invalid input." };
  }
}

const utf8 = new TextEncoder();

// ---- JSON -------------------------------------------------------------------

// The offset of the first character that breaks the JSON grammar (the
// input's length when the grammar holds throughout).
export function jsonErrorOffset(s: string): number {
  let i = 0;
  const fail = (): never => {
    throw i;
  };
  const ws = () => {
    while (s[i] === " " || s[i] === "\t" || s[i] === "\r" || s[i] === "\n") i++;
  };
  const digit = () => s[i] >= "0" && s[i] <= "9";
  const digits = () => {
    if (!digit()) fail();
    while (digit()) i++;
  };
  const string = () => {
    i++;
    for (;;) {
      if (i >= s.length) fail();
      const c = s[i];
      if (c === '"') return void i++;
      if (c < " ") fail();
      if (c !== "\\") {
        i++;
        continue;
      }
      i++;
      if (s[i] !== undefined && '"\\/bfnrt'.includes(s[i])) i++;
      else if (s[i] === "u") {
        i++;
        for (let k = 0; k < 4; k++) {
          if (!/[0-9A-Fa-f]/.test(s[i] ?? "")) fail();
          i++;
        }
      } else fail();
    }
  };
  const value = (): void => {
    ws();
    const c = s[i];
    if (c === "{" || c === "[") {
      const close = c === "{" ? "}" : "]";
      i++;
      ws();
      if (s[i] === close) return void i++;
      for (;;) {
        if (c === "{") {
          ws();
          if (s[i] !== '"') fail();
          string();
          ws();
          if (s[i] !== ":") fail();
          i++;
        }
        value();
        ws();
        if (s[i] === ",") i++;
        else if (s[i] === close) return void i++;
        else fail();
      }
    }
    if (c === '"') return string();
    for (const word of ["true", "false", "null"]) {
      if (c !== word[0]) continue;
      for (const ch of word) {
        if (s[i] !== ch) fail();
        i++;
      }
      return;
    }
    if (c === "-") i++;
    if (s[i] === "0") i++;
    else if (s[i] >= "1" && s[i] <= "9") digits();
    else fail();
    if (s[i] === ".") {
      i++;
      digits();
    }
    if (s[i] === "e" || s[i] === "E") {
      i++;
      if (s[i] === "+" || s[i] === "-") i++;
      digits();
    }
  };
  try {
    value();
    ws();
    if (i < s.length) fail();
  } catch (at) {
    return Math.min(typeof at === "number" ? at : i, s.length);
  }
  return s.length;
}

export function parseJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch (e) {
    const pos = jsonErrorOffset(text);
    const before = text.slice(0, pos);
    const line = before.split("\n").length;
    const lastLf = before.lastIndexOf("\n");
    const column = lastLf < 0 ? pos + 1 : pos - lastLf;
    return refuse(`Invalid JSON at position ${pos} (line ${line}, column ${column}): ${(e as Error).message}`);
  }
}

// Writes a value the way JSON.stringify does (two spaces or none), with
// keys in code-unit order when asked.
function writeJson(v: unknown, sortKeys: boolean, indent: string, at: string): string {
  if (Array.isArray(v)) {
    if (!v.length) return "[]";
    const inner = at + indent;
    const items = v.map((x) => writeJson(x, sortKeys, indent, inner));
    return indent ? `[\n${inner}${items.join(`,\n${inner}`)}\n${at}]` : `[${items.join(",")}]`;
  }
  if (v && typeof v === "object") {
    const keys = Object.keys(v);
    if (sortKeys) keys.sort();
    if (!keys.length) return "{}";
    const inner = at + indent;
    const sep = indent ? ": " : ":";
    const items = keys.map((k) => JSON.stringify(k) + sep + writeJson((v as Record<string, unknown>)[k], sortKeys, indent, inner));
    return indent ? `{\n${inner}${items.join(`,\n${inner}`)}\n${at}}` : `{${items.join(",")}}`;
  }
  return JSON.stringify(v);
}

const NUMBER = /-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?/y;

export type JsonOperation = "pretty" | "minify" | "validate";

export function jsonTool(input: string, op: string, sortKeys: boolean): string {
  const parsed = parseJson(input);
  if (op === "validate") return "Valid JSON";
  if (op !== "pretty" && op !== "minify") return refuse("Unknown JSON operation.");
  // Every number outside strings stands in as a unique string while the
  // value is rewritten, and is put back as written.
  const compact = JSON.stringify(parsed);
  let prefix = "__pelko_number_";
  while (compact.includes(prefix)) prefix += "_";
  const numbers: string[] = [];
  let marked = "";
  for (let i = 0; i < input.length; ) {
    const c = input[i];
    if (c === '"') {
      const start = i++;
      while (input[i] !== '"') i += input[i] === "\\" ? 2 : 1;
      marked += input.slice(start, ++i);
    } else if (c === "-" || (c >= "0" && c <= "9")) {
      NUMBER.lastIndex = i;
      const n = NUMBER.exec(input)![0];
      marked += `"${prefix}${numbers.length}"`;
      numbers.push(n);
      i += n.length;
    } else marked += input[i++];
  }
  const out = writeJson(JSON.parse(marked), sortKeys, op === "pretty" ? "  " : "", "");
  return out.replace(new RegExp(`"${prefix}(\\d+)"`, "g"), (_m, k: string) => numbers[Number(k)]);
}

// ---- Base64 -----------------------------------------------------------------

export function base64Encode(text: string, urlSafe: boolean): string {
  let bin = "";
  for (const b of utf8.encode(text)) bin += String.fromCharCode(b);
  const std = btoa(bin);
  return urlSafe ? std.replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "") : std;
}

// The bytes of canonical standard or URL-safe Base64.
export function base64Bytes(text: string): Uint8Array {
  const std = text.replace(/-/g, "+").replace(/_/g, "/");
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(std)) refuse("Invalid Base64 alphabet or padding.");
  const body = std.replace(/=+$/, "");
  if (body.length !== std.length ? std.length % 4 !== 0 : body.length % 4 === 1) refuse("Invalid Base64 length or padding.");
  let bin: string;
  try {
    bin = atob(body + "===".slice(0, (4 - (body.length % 4)) % 4));
  } catch {
    return refuse("Invalid Base64 alphabet or padding.");
  }
  const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
  if (btoa(bin).replace(/=+$/, "") !== body) refuse("Invalid Base64 trailing bits.");
  return bytes;
}

const utf8Text = (bytes: Uint8Array) => new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }).decode(bytes);

export function base64Decode(text: string): string {
  try {
    return utf8Text(base64Bytes(text));
  } catch (e) {
    return refuse(`Cannot decode Base64 as UTF-8: ${(e as Error).message}`);
  }
}

export function base64Tool(input: string, op: string, urlSafe: boolean): string {
  if (op === "encode") return base64Encode(input, urlSafe);
  if (op === "decode") return base64Decode(input);
  return refuse("Unknown Base64 operation.");
}

// ---- URL --------------------------------------------------------------------

export function urlTool(input: string, op: string, form: boolean): string {
  if (op === "encode") {
    const enc = encodeURIComponent(input);
    return form ? enc.replace(/%20/g, "+").replace(/[!'()~]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`) : enc;
  }
  if (op === "decode") return decodeURIComponent(form ? input.replace(/\+/g, " ") : input);
  return refuse("Unknown URL operation.");
}

// ---- JWT --------------------------------------------------------------------

export const JWT_WARNING = "Decoded, NOT verified. Signature is NOT validated. Do not trust these claims.";
const MAX_DATE_MS = 8.64e15;

const localText = (d: Date) => d.toLocaleString();

export function jwtDecode(input: string): string {
  const parts = input.trim().split(".");
  if (parts.length !== 3 || !parts[0] || !parts[1] || !parts.every((p) => /^[A-Za-z0-9_-]*$/.test(p)))
    refuse("Expected a three-part JWT with Base64URL header, payload, and signature.");
  base64Bytes(parts[2]);
  const [header, payload] = parts.slice(0, 2).map((p) => parseJson(base64Decode(p)));
  const isObject = (v: unknown) => !!v && typeof v === "object" && !Array.isArray(v);
  if (!isObject(header) || !isObject(payload)) refuse("JWT header and payload must be JSON objects.");
  const claims = payload as Record<string, unknown>;
  const blocks = [JWT_WARNING, `Header\n${JSON.stringify(header, null, 2)}`, `Payload\n${JSON.stringify(payload, null, 2)}`];
  for (const claim of ["exp", "iat", "nbf"]) {
    if (!(claim in claims)) continue;
    const v = claims[claim];
    const ms = typeof v === "number" ? v * 1000 : NaN;
    if (!Number.isFinite(ms) || Math.abs(ms) > MAX_DATE_MS)
      refuse(`JWT ${claim} must be a finite Unix timestamp in seconds within the supported date range.`);
    const d = new Date(ms);
    blocks.push(`${claim}: ${d.toISOString()}\nLocal: ${localText(d)}`);
  }
  return blocks.join("\n\n");
}

// ---- hashes and UUIDs -------------------------------------------------------

export const HASH_ALGORITHMS = ["SHA-256", "SHA-512", "SHA-1"] as const;

export async function hashText(input: string, algorithm: string): Promise<ToolResult> {
  if (typeof input !== "string") return { ok: false, error: "Input must be text." };
  if (!(HASH_ALGORITHMS as readonly string[]).includes(algorithm)) return { ok: false, error: "Unsupported hash algorithm." };
  const subtle = globalThis.crypto?.subtle;
  if (!subtle?.digest) return { ok: false, error: "Web Crypto is unavailable in this environment." };
  try {
    const digest = new Uint8Array(await subtle.digest(algorithm, utf8.encode(input)));
    return { ok: true, value: Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("") };
  } catch (e) {
    return { ok: false, error: (e instanceof Error && e.message) || "Invalid input." };
  }
}

export function newUuid(): ToolResult {
  const make = globalThis.crypto?.randomUUID;
  if (typeof make !== "function") return { ok: false, error: "Secure UUID generation is unavailable in this environment." };
  try {
    return { ok: true, value: make.call(globalThis.crypto) };
  } catch {
    return { ok: false, error: "Secure UUID generation is unavailable in this environment." };
  }
}

// ---- timestamps -------------------------------------------------------------

const DATE_TIME = /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?/;

interface Fields {
  y: number;
  mo: number;
  d: number;
  h: number;
  mi: number;
  s: number;
  ms: number;
}

function fieldsOf(m: RegExpExecArray): Fields {
  const f = {
    y: +m[1],
    mo: +m[2],
    d: +m[3],
    h: +m[4],
    mi: +m[5],
    s: m[6] ? +m[6] : 0,
    ms: m[7] ? +m[7].padEnd(3, "0") : 0,
  };
  const leap = f.y % 4 === 0 && (f.y % 100 !== 0 || f.y % 400 === 0);
  const monthDays = [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][f.mo - 1] ?? 0;
  if (f.mo < 1 || f.mo > 12 || f.d < 1 || f.d > monthDays || f.h > 23 || f.mi > 59 || f.s > 59)
    refuse("Invalid calendar date or time.");
  return f;
}

function utcMs(f: Fields): number {
  const d = new Date(0);
  d.setUTCFullYear(f.y, f.mo - 1, f.d);
  d.setUTCHours(f.h, f.mi, f.s, f.ms);
  return d.getTime();
}

function localMs(f: Fields): number {
  const d = new Date(2000, 0, 1);
  d.setFullYear(f.y, f.mo - 1, f.d);
  d.setHours(f.h, f.mi, f.s, f.ms);
  const offset = d.getTimezoneOffset();
  if (!Number.isInteger(offset) || Math.abs(offset) > 1439) refuse("Invalid local timezone offset.");
  const same =
    d.getFullYear() === f.y && d.getMonth() === f.mo - 1 && d.getDate() === f.d && d.getHours() === f.h && d.getMinutes() === f.mi;
  if (!same) refuse("This local time does not exist because of a clock change. Enter ISO-8601 with an explicit offset.");
  return d.getTime();
}

export function timestampTool(input: string, op: string): string {
  const t = input.trim();
  let ms: number;
  if (op === "seconds" || op === "milliseconds") {
    if (!/^[+-]?(?:\d+(?:\.\d*)?|\.\d+)$/.test(t)) refuse("Enter a numeric Unix timestamp.");
    ms = Number(t) * (op === "seconds" ? 1000 : 1);
  } else if (op === "iso") {
    const m = new RegExp(`${DATE_TIME.source}(Z|([+-])(\\d{2}):(\\d{2}))$`).exec(t);
    if (!m) return refuse("Enter ISO-8601 with Z or an offset (e.g. 2024-01-01T00:00:00Z).");
    const f = fieldsOf(m);
    let offset = 0;
    if (m[8] !== "Z") {
      const [oh, om] = [+m[10], +m[11]];
      if (oh > 23 || om > 59) refuse("Invalid timezone offset.");
      offset = (m[9] === "-" ? -1 : 1) * (oh * 60 + om);
    }
    ms = utcMs(f) - offset * 60000;
  } else if (op === "local") {
    const m = new RegExp(`${DATE_TIME.source}$`).exec(t);
    if (!m) return refuse("Enter local time as YYYY-MM-DDTHH:mm:ss (no timezone suffix).");
    ms = localMs(fieldsOf(m));
  } else return refuse("Unknown timestamp operation.");
  const date = new Date(ms);
  if (!Number.isFinite(ms) || Number.isNaN(date.getTime())) refuse("Timestamp is outside the supported date range.");
  const whole = date.getTime();
  return [`Epoch seconds: ${whole / 1000}`, `Epoch milliseconds: ${whole}`, `ISO-8601 (UTC): ${date.toISOString()}`, `Local: ${localText(date)}`].join("\n");
}

// ---- text -------------------------------------------------------------------

const linesOf = (text: string) => (text === "" ? [] : text.split(/\r\n|\n|\r/));

export function textTool(input: string, op: string): string {
  const lines = linesOf(input);
  switch (op) {
    case "upper":
      return input.toUpperCase();
    case "lower":
      return input.toLowerCase();
    case "title":
      return input.toLowerCase().replace(/(?<![\p{L}\p{M}\p{N}])\p{L}/gu, (c) => c.toUpperCase());
    case "sort":
      return [...lines].sort().join("\n");
    case "dedupe":
      return [...new Set(lines)].join("\n");
    case "reverse":
      return [...lines].reverse().join("\n");
    case "count":
      return JSON.stringify(
        { lines: lines.length, words: input.match(/\S+/g)?.length ?? 0, chars: [...input].length, bytes: utf8.encode(input).length },
        null,
        2,
      );
    default:
      return refuse("Unknown text operation.");
  }
}

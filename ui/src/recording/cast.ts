// The recording record (`Cast`) the engine writes and the player reads: its
// validation on every load and the builder that captures frames under the
// size, frame-count and duration limits.
import { base64Length, base64ToBytes, bytesToBase64 } from "../bridge/base64";

export interface Frame {
  tOffsetMs: number;
  bytes: string;
  cols?: number;
  rows?: number;
}

export interface Cast {
  version: 1;
  id: string;
  source: "local" | "host";
  host?: string;
  startedAt: number;
  cols: number;
  rows: number;
  durationMs: number;
  truncated: boolean;
  frames: Frame[];
}

export type CastStart = Pick<Cast, "id" | "source" | "host" | "startedAt" | "cols" | "rows">;

export const MAX_CAST_BYTES = 2_097_152;
export const MAX_CAST_FRAMES = 20_000;
export const MAX_CAST_TEXT_BYTES = 4_194_304;
export const MAX_DURATION_MS = 86_400_000;
export const MAX_STARTED_AT = 8_640_000_000_000_000;
export const MAX_HOST_CHARS = 512;
const ID = /^[a-zA-Z0-9-]{1,80}$/;
const B64 = /^[A-Za-z0-9+/]*={0,2}$/;
const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

export const TOO_LARGE = "Recording is too large";
export const BAD_FORMAT = "Invalid cast format";
export const BAD_METADATA = "Invalid recording metadata";
export const BAD_FRAME = "Invalid recording frame";
export const BAD_BYTES = "Invalid cast bytes";
export const NONCANONICAL_BYTES = "Noncanonical cast bytes";

export type Parsed<T> = { ok: true; value: T } | { ok: false; error: string };

const int = (v: unknown, min: number, max: number): v is number => Number.isSafeInteger(v) && (v as number) >= min && (v as number) <= max;
const colsOk = (v: unknown) => int(v, 2, 1000);
const rowsOk = (v: unknown) => int(v, 1, 1000);

function utf8Length(text: string): number {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      n += 4;
      i++;
    } else n += 3;
  }
  return n;
}

// Characters as the core counts them: a pair of surrogates is one.
function codePoints(text: string): number {
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const d = text.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) i++;
    }
    n++;
  }
  return n;
}

// A host label cut to the most a recording holds, never inside a pair of
// surrogates (a lone half would make the whole recording unreadable).
export function cutHost(host: string): string {
  let units = 0;
  let n = 0;
  while (units < host.length && n < MAX_HOST_CHARS) {
    const c = host.charCodeAt(units);
    const d = host.charCodeAt(units + 1);
    units += c >= 0xd800 && c <= 0xdbff && d >= 0xdc00 && d <= 0xdfff ? 2 : 1;
    n++;
  }
  return host.slice(0, units);
}

// The decoded size of a Base64 text, or the failure. Canonical means the
// bits that padding leaves unused are zero: then, and only then, encoding
// the decoded bytes again gives the same text.
function checkBase64(text: string): number | string {
  if (text.length % 4 !== 0 || !B64.test(text)) return BAD_BYTES;
  const size = base64Length(text);
  const pad = text.endsWith("==") ? 2 : text.endsWith("=") ? 1 : 0;
  if (pad > 0) {
    const last = ALPHABET.indexOf(text[text.length - pad - 1]);
    if ((pad === 1 && last & 0x03) || (pad === 2 && last & 0x0f)) return NONCANONICAL_BYTES;
  }
  return size;
}

function metadataOk(o: Record<string, unknown>): boolean {
  return (
    o.version === 1 &&
    typeof o.id === "string" &&
    ID.test(o.id) &&
    (o.source === "local" || o.source === "host") &&
    (o.host === undefined || (typeof o.host === "string" && codePoints(o.host) <= MAX_HOST_CHARS)) &&
    int(o.startedAt, 0, MAX_STARTED_AT) &&
    colsOk(o.cols) &&
    rowsOk(o.rows) &&
    int(o.durationMs, 0, MAX_DURATION_MS) &&
    typeof o.truncated === "boolean" &&
    Array.isArray(o.frames) &&
    o.frames.length <= MAX_CAST_FRAMES
  );
}

// A value already read from JSON, checked and cut down to the known keys.
export function checkCast(value: unknown): Parsed<Cast> {
  if (!value || typeof value !== "object" || Array.isArray(value) || !metadataOk(value as Record<string, unknown>)) {
    return { ok: false, error: BAD_METADATA };
  }
  const o = value as Record<string, unknown> & { frames: unknown[] };
  const frames: Frame[] = [];
  let previous = 0;
  let total = 0;
  for (const item of o.frames) {
    if (!item || typeof item !== "object" || Array.isArray(item)) return { ok: false, error: BAD_FRAME };
    const f = item as Record<string, unknown>;
    if (!int(f.tOffsetMs, previous, o.durationMs as number) || typeof f.bytes !== "string") return { ok: false, error: BAD_FRAME };
    const sized = f.cols !== undefined || f.rows !== undefined;
    if (sized && !(colsOk(f.cols) && rowsOk(f.rows))) return { ok: false, error: BAD_FRAME };
    const size = checkBase64(f.bytes);
    if (typeof size === "string") return { ok: false, error: size };
    total += size;
    if (total > MAX_CAST_BYTES) return { ok: false, error: TOO_LARGE };
    previous = f.tOffsetMs as number;
    const frame: Frame = { tOffsetMs: f.tOffsetMs as number, bytes: f.bytes };
    if (sized) {
      frame.cols = f.cols as number;
      frame.rows = f.rows as number;
    }
    frames.push(frame);
  }
  const cast: Cast = {
    version: 1,
    id: o.id as string,
    source: o.source as Cast["source"],
    startedAt: o.startedAt as number,
    cols: o.cols as number,
    rows: o.rows as number,
    durationMs: o.durationMs as number,
    truncated: o.truncated as boolean,
    frames,
  };
  if (o.host !== undefined) cast.host = o.host as string;
  return { ok: true, value: cast };
}

// The document's grammar is the core's, so that every recording the core
// saves plays here and nothing plays here that the core would refuse: one
// JSON value with nothing but space, tab, CR and LF around it (a byte-order
// mark is no white space); no key given twice; no lone surrogate, escaped or
// not; numbers only as unsigned integers without fraction or exponent, each
// within its field's type; the recording and each frame as an object with
// exactly the known keys or as an array of their values in field order; a
// null host or frame size is an absent one.
type Value = null | boolean | string | bigint | Value[] | Map<string, Value>;

class Unreadable extends Error {}

const MAX_DEPTH = 4; // document, frames, frame, value

function readJson(text: string): Value {
  let at = 0;
  const fail = (): never => {
    throw new Unreadable();
  };
  const space = () => {
    while (at < text.length) {
      const c = text.charCodeAt(at);
      if (c !== 0x20 && c !== 0x09 && c !== 0x0a && c !== 0x0d) break;
      at++;
    }
  };
  const hex4 = (): number => {
    const h = text.slice(at, at + 4);
    if (!/^[0-9a-fA-F]{4}$/.test(h)) fail();
    at += 4;
    return parseInt(h, 16);
  };
  const string = (): string => {
    at++; // the opening quote
    let out = "";
    for (;;) {
      if (at >= text.length) fail();
      const c = text.charCodeAt(at);
      if (c === 0x22) {
        at++;
        return out;
      }
      if (c < 0x20) fail();
      if (c === 0x5c) {
        const e = text[at + 1];
        at += 2;
        const simple: Record<string, string> = { '"': '"', "\\": "\\", "/": "/", b: "\b", f: "\f", n: "\n", r: "\r", t: "\t" };
        if (e !== undefined && Object.hasOwn(simple, e)) {
          out += simple[e];
          continue;
        }
        if (e !== "u") fail();
        const unit = hex4();
        if (unit >= 0xdc00 && unit <= 0xdfff) fail();
        if (unit >= 0xd800 && unit <= 0xdbff) {
          if (text[at] !== "\\" || text[at + 1] !== "u") fail();
          at += 2;
          const low = hex4();
          if (low < 0xdc00 || low > 0xdfff) fail();
          out += String.fromCharCode(unit, low);
        } else {
          out += String.fromCharCode(unit);
        }
        continue;
      }
      if (c >= 0xdc00 && c <= 0xdfff) fail();
      if (c >= 0xd800 && c <= 0xdbff) {
        const low = text.charCodeAt(at + 1);
        if (!(low >= 0xdc00 && low <= 0xdfff)) fail();
        out += text.slice(at, at + 2);
        at += 2;
        continue;
      }
      // A run of plain characters at once: Base64 texts are long.
      let end = at + 1;
      while (end < text.length) {
        const d = text.charCodeAt(end);
        if (d === 0x22 || d === 0x5c || d < 0x20 || (d >= 0xd800 && d <= 0xdfff)) break;
        end++;
      }
      out += text.slice(at, end);
      at = end;
    }
  };
  const literal = (word: string, value: Value): Value => {
    if (!text.startsWith(word, at)) fail();
    at += word.length;
    return value;
  };
  const value = (depth: number): Value => {
    space();
    const c = text[at];
    if (c === "{" || c === "[") {
      if (depth >= MAX_DEPTH) fail();
      at++;
      const close = c === "{" ? "}" : "]";
      const list: Value[] = [];
      const map = new Map<string, Value>();
      space();
      if (text[at] === close) {
        at++;
        return c === "{" ? map : list;
      }
      for (;;) {
        if (c === "{") {
          space();
          if (text[at] !== '"') fail();
          const key = string();
          if (map.has(key)) fail();
          space();
          if (text[at] !== ":") fail();
          at++;
          map.set(key, value(depth + 1));
        } else {
          list.push(value(depth + 1));
        }
        space();
        if (text[at] === ",") {
          at++;
          continue;
        }
        if (text[at] !== close) fail();
        at++;
        return c === "{" ? map : list;
      }
    }
    if (c === '"') return string();
    if (c === "t") return literal("true", true);
    if (c === "f") return literal("false", false);
    if (c === "n") return literal("null", null);
    // Only unsigned integers are ever valid; anything else with a minus, a
    // fraction or an exponent is refused here already.
    const digits = /^(0|[1-9][0-9]*)(?![0-9.eE])/.exec(text.slice(at, at + 32));
    if (!digits) fail();
    at += digits![0].length;
    return BigInt(digits![0]);
  };
  const result = value(0);
  space();
  if (at !== text.length) fail();
  return result;
}

const U8 = 0xffn;
const U16 = 0xffffn;
const U64 = 0xffff_ffff_ffff_ffffn;

// The record's fields in order from an object with exactly these keys (the
// optional ones may be missing) or an array of exactly as many values.
function fields(v: Value, keys: readonly string[], optional: readonly string[]): (Value | undefined)[] {
  if (Array.isArray(v)) {
    if (v.length !== keys.length) throw new Unreadable();
    return v;
  }
  if (!(v instanceof Map)) throw new Unreadable();
  for (const k of v.keys()) if (!keys.includes(k)) throw new Unreadable();
  return keys.map((k) => {
    if (!v.has(k) && !optional.includes(k)) throw new Unreadable();
    return v.get(k);
  });
}

function uint(v: Value | undefined, max: bigint): number {
  if (typeof v !== "bigint" || v > max) throw new Unreadable();
  return Number(v);
}
function text(v: Value | undefined): string {
  if (typeof v !== "string") throw new Unreadable();
  return v;
}
const absent = (v: Value | undefined) => v === undefined || v === null;

// The document as the plain record the checks below read.
function shape(v: Value): Record<string, unknown> {
  const [version, id, source, host, startedAt, cols, rows, durationMs, truncated, frames] = fields(
    v,
    ["version", "id", "source", "host", "startedAt", "cols", "rows", "durationMs", "truncated", "frames"],
    ["host"],
  );
  if (typeof truncated !== "boolean" || !Array.isArray(frames)) throw new Unreadable();
  const out: Record<string, unknown> = {
    version: uint(version, U8),
    id: text(id),
    source: text(source),
    startedAt: uint(startedAt, U64),
    cols: uint(cols, U16),
    rows: uint(rows, U16),
    durationMs: uint(durationMs, U64),
    truncated,
    frames: frames.map((f) => {
      const [tOffsetMs, bytes, fcols, frows] = fields(f, ["tOffsetMs", "bytes", "cols", "rows"], ["cols", "rows"]);
      const frame: Record<string, unknown> = { tOffsetMs: uint(tOffsetMs, U64), bytes: text(bytes) };
      if (!absent(fcols)) frame.cols = uint(fcols, U16);
      if (!absent(frows)) frame.rows = uint(frows, U16);
      return frame;
    }),
  };
  if (!absent(host)) out.host = text(host);
  return out;
}

export function parseCast(text: string): Parsed<Cast> {
  if (text.length > MAX_CAST_TEXT_BYTES || utf8Length(text) > MAX_CAST_TEXT_BYTES) return { ok: false, error: TOO_LARGE };
  let value: Record<string, unknown>;
  try {
    value = shape(readJson(text));
  } catch (e) {
    if (e instanceof Unreadable) return { ok: false, error: BAD_FORMAT };
    throw e;
  }
  return checkCast(value);
}

export function frameBytes(frame: Frame): Uint8Array {
  return base64ToBytes(frame.bytes);
}

export type Clock = () => number;

// One recording under construction. Offsets come from a monotonic clock and
// never go backwards; a refused append marks the recording truncated.
export class CastBuilder {
  private readonly cast: Cast;
  private raw = 0;

  private constructor(cast: Cast, private readonly startMs: number) {
    this.cast = cast;
  }

  static create(start: CastStart, nowMs: number): Parsed<CastBuilder> {
    const meta: Record<string, unknown> = { ...start, version: 1, durationMs: 0, truncated: false, frames: [] };
    if (meta.host === undefined) delete meta.host;
    const checked = checkCast(meta);
    return checked.ok ? { ok: true, value: new CastBuilder(checked.value, nowMs) } : checked;
  }

  get id(): string {
    return this.cast.id;
  }

  get truncated(): boolean {
    return this.cast.truncated;
  }

  offset(nowMs: number): number {
    return Math.min(MAX_DURATION_MS, Math.max(this.cast.durationMs, Math.round(nowMs - this.startMs), 0));
  }

  append(bytes: Uint8Array, nowMs: number, size?: { cols: number; rows: number }): boolean {
    if (this.cast.truncated) return false;
    if (
      this.raw + bytes.length > MAX_CAST_BYTES ||
      this.cast.frames.length >= MAX_CAST_FRAMES ||
      nowMs - this.startMs > MAX_DURATION_MS ||
      (size && !(colsOk(size.cols) && rowsOk(size.rows)))
    ) {
      this.cast.truncated = true;
      return false;
    }
    const frame: Frame = { tOffsetMs: this.offset(nowMs), bytes: bytesToBase64(bytes) };
    if (size) {
      frame.cols = size.cols;
      frame.rows = size.rows;
    }
    this.cast.frames.push(frame);
    this.raw += bytes.length;
    this.cast.durationMs = frame.tOffsetMs;
    return true;
  }

  snapshot(nowMs: number): Cast {
    return { ...this.cast, durationMs: this.offset(nowMs), frames: [...this.cast.frames] };
  }
}

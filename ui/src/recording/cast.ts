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
// not; numbers only as unsigned integers without fraction or exponent, at
// most 64 bits, each within its field's type; the recording and each frame
// as an object with exactly the known keys or as an array of their values in
// field order; a null host or frame size is an absent one. JSON.parse builds
// the tree; a scan of the text finds what JSON.parse would let pass.

const CAST_KEYS = ["version", "id", "source", "host", "startedAt", "cols", "rows", "durationMs", "truncated", "frames"] as const;
const FRAME_KEYS = ["tOffsetMs", "bytes", "cols", "rows"] as const;
// Every key either record has, numbered for the scan's sets of keys seen.
const KEY_BITS = new Map<string, number>([...new Set<string>([...CAST_KEYS, ...FRAME_KEYS])].map((k, i) => [k, 1 << i]));
const MAX_DEPTH = 4; // document, frames, frame, value
// Characters that stand for themselves inside a JSON text.
const PLAIN = /[^"\\\u0000-\u001f\ud800-\udfff]+/y;
// A number: digits, then anything that would make it no unsigned integer.
const DIGITS = /[0-9]+/y;
const U64_MAX = "18446744073709551615";

// False when the text, read as JSON, holds what the core refuses and
// JSON.parse accepts. Syntax itself is left to JSON.parse.
function grammarOk(text: string): boolean {
  const seen: number[] = []; // per open container: its keys seen, or -1 for an array
  let expectKey = false;
  let at = 0;
  const n = text.length;
  // One string from its opening quote; its text when it is a key, or "" when
  // it is malformed in a way the core refuses (`null` then).
  const string = (wantText: boolean): string | null => {
    const from = at;
    at++;
    let escaped = false;
    for (;;) {
      PLAIN.lastIndex = at;
      if (PLAIN.test(text)) at = PLAIN.lastIndex;
      if (at >= n) return null;
      const c = text.charCodeAt(at);
      if (c === 0x22) {
        at++;
        break;
      }
      if (c === 0x5c) {
        escaped = true;
        if (text[at + 1] !== "u") {
          at += 2;
          continue;
        }
        const unit = parseInt(text.slice(at + 2, at + 6), 16);
        at += 6;
        if (unit >= 0xdc00 && unit <= 0xdfff) return null;
        if (unit >= 0xd800 && unit <= 0xdbff) {
          if (text[at] !== "\\" || text[at + 1] !== "u") return null;
          const low = parseInt(text.slice(at + 2, at + 6), 16);
          if (!(low >= 0xdc00 && low <= 0xdfff)) return null;
          at += 6;
        }
        continue;
      }
      if (c >= 0xd800 && c <= 0xdbff) {
        const d = text.charCodeAt(at + 1);
        if (!(d >= 0xdc00 && d <= 0xdfff)) return null;
        at += 2;
        continue;
      }
      if (c >= 0xdc00 && c <= 0xdfff) return null;
      at++; // a control character: JSON.parse refuses it
    }
    if (!wantText) return "";
    const raw = text.slice(from, at);
    try {
      return escaped ? (JSON.parse(raw) as string) : raw.slice(1, -1);
    } catch {
      return null;
    }
  };
  while (at < n) {
    const c = text.charCodeAt(at);
    if (c === 0x7b || c === 0x5b) {
      if (seen.length >= MAX_DEPTH) return false;
      seen.push(c === 0x7b ? 0 : -1);
      expectKey = c === 0x7b;
      at++;
    } else if (c === 0x7d || c === 0x5d) {
      seen.pop();
      expectKey = false;
      at++;
    } else if (c === 0x2c) {
      expectKey = seen.length > 0 && seen[seen.length - 1] >= 0;
      at++;
    } else if (c === 0x22) {
      const key = string(expectKey);
      if (key === null) return false;
      if (expectKey) {
        const bit = KEY_BITS.get(key);
        const top = seen.length - 1;
        if (bit === undefined || seen[top] & bit) return false;
        seen[top] |= bit;
        expectKey = false;
      }
    } else if (c >= 0x30 && c <= 0x39) {
      DIGITS.lastIndex = at;
      DIGITS.test(text);
      const digits = text.slice(at, DIGITS.lastIndex);
      at = DIGITS.lastIndex;
      const next = text[at];
      if (next === "." || next === "e" || next === "E") return false;
      if (digits.length > U64_MAX.length || (digits.length === U64_MAX.length && digits > U64_MAX)) return false;
    } else if (c === 0x2d) {
      return false; // a minus sign: no unsigned integer, -0 included
    } else {
      at++;
    }
  }
  return true;
}

class Unreadable extends Error {}

// An unsigned integer of the field's type. The scan has kept every literal
// within 64 bits, so a 64-bit field takes any (its limits come later).
function uint(v: unknown, max: number): void {
  if (typeof v !== "number" || !Number.isInteger(v) || v < 0 || v > max) throw new Unreadable();
}
function optionalUint(v: unknown, max: number): void {
  if (v !== undefined && v !== null) uint(v, max);
}
function text(v: unknown): void {
  if (typeof v !== "string") throw new Unreadable();
}

// The record from an object with only the known keys and every required
// one, or from an array of exactly as many values in field order; as the
// object itself where it can be.
function record(v: unknown, keys: readonly string[], required: number): Record<string, unknown> {
  if (Array.isArray(v)) {
    if (v.length !== keys.length) throw new Unreadable();
    const o: Record<string, unknown> = {};
    keys.forEach((k, i) => (o[k] = v[i]));
    return o;
  }
  if (!v || typeof v !== "object") throw new Unreadable();
  const o = v as Record<string, unknown>;
  for (const k in o) if (!keys.includes(k)) throw new Unreadable();
  for (let i = 0; i < required; i++) if (!Object.hasOwn(o, keys[i])) throw new Unreadable();
  return o;
}

// The document as the plain record the checks below read: types checked,
// a null host or size the same as an absent one.
function shape(v: unknown): Record<string, unknown> {
  const o = record(v, CAST_KEYS, 0);
  for (const k of CAST_KEYS) if (k !== "host" && !Object.hasOwn(o, k)) throw new Unreadable();
  uint(o.version, 0xff);
  text(o.id);
  text(o.source);
  if (o.host !== undefined && o.host !== null) text(o.host);
  uint(o.startedAt, Infinity);
  uint(o.cols, 0xffff);
  uint(o.rows, 0xffff);
  uint(o.durationMs, Infinity);
  if (typeof o.truncated !== "boolean" || !Array.isArray(o.frames)) throw new Unreadable();
  const frames = o.frames as unknown[];
  for (let i = 0; i < frames.length; i++) {
    const f = record(frames[i], FRAME_KEYS, 2);
    uint(f.tOffsetMs, Infinity);
    text(f.bytes);
    optionalUint(f.cols, 0xffff);
    optionalUint(f.rows, 0xffff);
    if (f.cols === null || f.rows === null || f !== frames[i]) {
      const clean: Record<string, unknown> = { tOffsetMs: f.tOffsetMs, bytes: f.bytes };
      if (f.cols !== null && f.cols !== undefined) clean.cols = f.cols;
      if (f.rows !== null && f.rows !== undefined) clean.rows = f.rows;
      frames[i] = clean;
    }
  }
  if (o.host === null) delete o.host;
  return o;
}

export function parseCast(text: string): Parsed<Cast> {
  if (text.length > MAX_CAST_TEXT_BYTES || utf8Length(text) > MAX_CAST_TEXT_BYTES) return { ok: false, error: TOO_LARGE };
  let value: Record<string, unknown>;
  try {
    value = shape(JSON.parse(text));
  } catch (e) {
    if (e instanceof Unreadable || e instanceof SyntaxError) return { ok: false, error: BAD_FORMAT };
    throw e;
  }
  return grammarOk(text) ? checkCast(value) : { ok: false, error: BAD_FORMAT };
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

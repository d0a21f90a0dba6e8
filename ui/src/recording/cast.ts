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
    (o.host === undefined || (typeof o.host === "string" && o.host.length <= MAX_HOST_CHARS)) &&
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

export function parseCast(text: string): Parsed<Cast> {
  if (text.length > MAX_CAST_TEXT_BYTES || utf8Length(text) > MAX_CAST_TEXT_BYTES) return { ok: false, error: TOO_LARGE };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (e) {
    return { ok: false, error: e instanceof Error ? e.message : String(e) };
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

// Standard Base64 (RFC 4648, "=" padding) for the byte streams the core
// sends: decoded straight into a caller's buffer, so many chunks become one
// array without a string per byte on the way. Where the engine decodes
// Base64 itself (`setFromBase64`) it does, several times faster than a
// script's loop; elsewhere a lookup table does. Both accept exactly the
// same texts: a length that is a multiple of four, "=" only at the end, the
// alphabet's characters and nothing else (the engine's own decoder would
// skip white space; such a text decodes short and is refused).

const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const INVALID = 0xff;
const PAD = 61; // "="

const TABLE = (() => {
  const t = new Uint8Array(256).fill(INVALID);
  for (let i = 0; i < ALPHABET.length; i++) t[ALPHABET.charCodeAt(i)] = i;
  return t;
})();

// Bytes that `text` decodes to; -1 when its length cannot be Base64.
export function base64Length(text: string): number {
  const n = text.length;
  if (n % 4 !== 0) return -1;
  if (n === 0) return 0;
  let pad = 0;
  if (text.charCodeAt(n - 1) === PAD) pad++;
  if (text.charCodeAt(n - 2) === PAD) pad++;
  return (n / 4) * 3 - pad;
}

interface EngineBase64 {
  setFromBase64?(text: string): { read: number; written: number };
}

// Decodes `text` into `out` from `at`; the bytes written, or -1 (with `out`
// past `at` in an unspecified state) when `text` is not Base64.
export function decodeBase64Into(text: string, out: Uint8Array, at: number): number {
  const size = base64Length(text);
  if (size < 0 || at + size > out.length) return -1;
  if (typeof (out as EngineBase64).setFromBase64 === "function") return engineDecodeInto(text, out, at, size);
  return tableDecodeInto(text, out, at, size);
}

function engineDecodeInto(text: string, out: Uint8Array, at: number, size: number): number {
  try {
    const target = at === 0 && size === out.length ? out : out.subarray(at, at + size);
    const { read, written } = (target as EngineBase64).setFromBase64!(text);
    return read === text.length && written === size ? size : -1;
  } catch {
    return -1;
  }
}

// The script's decoder; exported for the tests, which run both.
export function tableDecodeInto(text: string, out: Uint8Array, at: number, size = base64Length(text)): number {
  if (size < 0 || at + size > out.length) return -1;
  const n = text.length;
  const full = size % 3 === 0 ? n : n - 4; // the last group with padding is done apart
  let o = at;
  let bad = 0;
  for (let i = 0; i < full; i += 4) {
    const c0 = text.charCodeAt(i), c1 = text.charCodeAt(i + 1), c2 = text.charCodeAt(i + 2), c3 = text.charCodeAt(i + 3);
    const a = TABLE[c0 & 0xff], b = TABLE[c1 & 0xff], c = TABLE[c2 & 0xff], d = TABLE[c3 & 0xff];
    bad |= a | b | c | d | ((c0 | c1 | c2 | c3) & 0xff00);
    out[o++] = (a << 2) | (b >> 4);
    out[o++] = ((b & 15) << 4) | (c >> 2);
    out[o++] = ((c & 3) << 6) | d;
  }
  if (full < n) {
    const c0 = text.charCodeAt(full), c1 = text.charCodeAt(full + 1), c2 = text.charCodeAt(full + 2);
    const a = TABLE[c0 & 0xff], b = TABLE[c1 & 0xff];
    bad |= a | b | ((c0 | c1) & 0xff00);
    out[o++] = (a << 2) | (b >> 4);
    if (size % 3 === 2) {
      const c = TABLE[c2 & 0xff];
      bad |= c | (c2 & 0xff00);
      out[o++] = ((b & 15) << 4) | (c >> 2);
    }
  }
  // Valid sextets are below 64: anything else set a high bit.
  return bad & 0xffc0 ? -1 : size;
}

export function base64ToBytes(text: string): Uint8Array {
  const size = base64Length(text);
  const out = new Uint8Array(Math.max(size, 0));
  if (decodeBase64Into(text, out, 0) < 0) throw new Error("invalid Base64 text");
  return out;
}

// Many Base64 texts as one array, in order; texts that are not Base64 are
// left out (the core never sends them).
export function decodeBase64Joined(texts: readonly string[]): Uint8Array {
  let total = 0;
  for (const t of texts) total += Math.max(base64Length(t), 0);
  const out = new Uint8Array(total);
  let at = 0;
  for (const t of texts) {
    const n = decodeBase64Into(t, out, at);
    if (n > 0) at += n;
  }
  return at === total ? out : out.subarray(0, at);
}

const ENCODE = new TextEncoder().encode(ALPHABET);
const ASCII = new TextDecoder("latin1");

// Encoded into a buffer of letters and read back as text in one step: no
// string per byte, and no `btoa`, which is slow in some engines.
export function bytesToBase64(bytes: Uint8Array): string {
  const n = bytes.length;
  const out = new Uint8Array(Math.ceil(n / 3) * 4);
  let o = 0;
  let i = 0;
  for (; i + 2 < n; i += 3) {
    const v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out[o++] = ENCODE[v >> 18];
    out[o++] = ENCODE[(v >> 12) & 63];
    out[o++] = ENCODE[(v >> 6) & 63];
    out[o++] = ENCODE[v & 63];
  }
  if (i < n) {
    const two = i + 1 < n;
    const v = (bytes[i] << 16) | (two ? bytes[i + 1] << 8 : 0);
    out[o++] = ENCODE[v >> 18];
    out[o++] = ENCODE[(v >> 12) & 63];
    out[o++] = two ? ENCODE[(v >> 6) & 63] : PAD;
    out[o++] = PAD;
  }
  return ASCII.decode(out);
}

// Many byte arrays as one, in order.
export function joinBytes(chunks: readonly Uint8Array[]): Uint8Array {
  let size = 0;
  for (const c of chunks) size += c.length;
  const out = new Uint8Array(size);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

import { describe, expect, test } from "vitest";
import { isAscii, mayEndInsideCharacter, Utf8Stream } from "./textStream";

const enc = (s: string) => new TextEncoder().encode(s);
const bytes = (...b: number[]) => new Uint8Array(b);

// A seeded generator: the same cases on every run.
function random(seed: number) {
  return () => ((seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) / 2 ** 32);
}

// The stream's text over `chunks` against one decoder over their bytes whole.
function decodeChunks(chunks: Uint8Array[]): string {
  const s = new Utf8Stream();
  return chunks.map((c) => s.decode(c)).join("") + s.end();
}
const whole = (chunks: Uint8Array[]) => new TextDecoder().decode(Uint8Array.from(chunks.flatMap((c) => [...c])));

describe("Utf8Stream", () => {
  test.each([
    ["ASCII alone", [enc("abc"), enc("def")]],
    ["a character split after its lead", [bytes(0x61, 0xe2), bytes(0x82, 0xac), enc("tail")]],
    ["a four-byte character in single bytes", [bytes(0xf0), bytes(0x9f), bytes(0x98), bytes(0x80), enc("x")]],
    ["a split character before an ASCII chunk", [bytes(0xe2, 0x82), enc("abc")]],
    ["an unfinished character at the end", [enc("ok"), bytes(0xe2, 0x82)]],
    ["a stray continuation byte", [bytes(0x80), enc("abc"), bytes(0xbf)]],
    ["a lead that is never continued", [bytes(0xc3), bytes(0x41), enc("b")]],
    ["invalid leads", [bytes(0xc0, 0xaf), bytes(0xf5, 0x80), bytes(0xff)]],
    ["a surrogate's encoding", [bytes(0xed, 0xa0), bytes(0x80), enc("z")]],
    ["empty chunks between", [bytes(0xe2), bytes(), bytes(0x82), bytes(), bytes(0xac)]],
    ["a byte order mark that starts the stream", [bytes(0xef, 0xbb, 0xbf), enc("a")]],
    ["a byte order mark after ASCII text", [enc("abc"), bytes(0xef, 0xbb, 0xbf), enc("d")]],
  ])("%s: as one decoder reads the bytes whole", (_name, chunks) => {
    expect(decodeChunks(chunks)).toBe(whole(chunks));
  });

  test("random mixes of ASCII, characters of every length and malformed bytes, cut anywhere", () => {
    const next = random(42);
    const pieces = [enc("plain ascii line\n"), enc("é"), enc("€"), enc("😀"), bytes(0x80), bytes(0xe2, 0x82), bytes(0xf0, 0x9f), bytes(0xff)];
    for (let round = 0; round < 300; round++) {
      const all: number[] = [];
      const count = 1 + Math.floor(next() * 40);
      for (let i = 0; i < count; i++) all.push(...pieces[Math.floor(next() * pieces.length)]);
      const chunks: Uint8Array[] = [];
      for (let at = 0; at < all.length; ) {
        const n = Math.floor(next() * 9);
        chunks.push(Uint8Array.from(all.slice(at, at + n)));
        at += n;
      }
      expect(decodeChunks(chunks)).toBe(new TextDecoder().decode(Uint8Array.from(all)));
    }
  });
});

test.each([
  ["empty", bytes(), true],
  ["ASCII at every offset and length", enc("0123456789abcdef0123456789").subarray(3, 22), true],
  ["a high byte in the unaligned head", Uint8Array.from([0x41, 0x80, ...enc("abcdefgh")]).subarray(1), false],
  ["a high byte in a word", Uint8Array.from([...enc("abcdefgh"), 0xc3, 0xa9, ...enc("ijkl")]), false],
  ["a high byte in the tail", Uint8Array.from([...enc("abcdefgh"), 0x41, 0x42, 0xff]), false],
  ["a high byte past the first block", Uint8Array.from([...new Uint8Array(10000).fill(0x41), 0x80]), false],
])("isAscii: %s", (_name, b, ascii) => {
  expect(isAscii(b)).toBe(ascii);
});

test.each([
  ["ASCII last", enc("ab"), true, false],
  ["a lead last", bytes(0x41, 0xe2), false, true],
  ["a three-byte start", bytes(0xe2, 0x82), false, true],
  ["a finished character", bytes(0xe2, 0x82, 0xac), true, false],
  ["a four-byte start of three", bytes(0xf0, 0x9f, 0x98), false, true],
  ["continuation bytes alone, held before", bytes(0x98), true, true],
  ["continuation bytes alone, nothing held before", bytes(0x98), false, false],
  ["three continuation bytes", bytes(0x80, 0x80, 0x80), true, false],
  ["an empty chunk keeps what was", bytes(), true, true],
])("mayEndInsideCharacter: %s", (_name, b, before, expected) => {
  expect(mayEndInsideCharacter(b, before)).toBe(expected);
});

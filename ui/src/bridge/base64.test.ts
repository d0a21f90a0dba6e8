import { expect, test } from "vitest";
import { base64Length, base64ToBytes, bytesToBase64, decodeBase64Joined, tableDecodeInto } from "./base64";

const bytes = (n: number, seed = 7) => Uint8Array.from({ length: n }, (_, i) => (i * 131 + seed) & 0xff);
const node = (b: Uint8Array) => Buffer.from(b).toString("base64");

test.each([0, 1, 2, 3, 4, 5, 8191, 8192, 65536])("%i bytes decode as Node's Base64 encodes them", (n) => {
  const b = bytes(n);
  const text = node(b);
  expect(base64Length(text)).toBe(n);
  expect(base64ToBytes(text)).toEqual(b);
  expect(bytesToBase64(b)).toBe(text);
});

test.each([
  ["a length that is not a multiple of four", "abc"],
  ["a character outside the alphabet", "ab!d"],
  ["padding in the middle", "ab==abcd"],
  ["a character above U+00FF", "ab\u0141d"],
  ["a character whose low byte is in the alphabet", "ab\u0141\u0141"],
  ["white space inside", "ab c"],
  ["white space in place of a character", "abc defg"],
])("%s is refused", (_name, text) => {
  expect(() => base64ToBytes(text)).toThrow("invalid Base64 text");
  // The script's decoder, which an engine without its own Base64 uses.
  expect(tableDecodeInto(text, new Uint8Array(16), 0)).toBe(-1);
});

test("many texts become one array in order; one that is not Base64 is left out", () => {
  const parts = [bytes(10, 1), bytes(0), bytes(8192, 2), bytes(2, 3)];
  const texts = parts.map(node);
  const joined = decodeBase64Joined([texts[0], "not base64!", ...texts.slice(1)]);
  expect(joined).toEqual(Uint8Array.from(parts.flatMap((p) => [...p])));
});

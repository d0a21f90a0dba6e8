import { expect, test } from "vitest";
import { encodeLspMessage, LspFramingError, LspMessageDecoder } from "./framing";

const bytes = (s: string) => new TextEncoder().encode(s);

test("a body with multi-byte text is framed with its byte length and decodes back", () => {
  const message = { jsonrpc: "2.0", method: "x", params: { text: "héllo 😀" } };
  const frame = encodeLspMessage(message);
  const body = JSON.stringify(message);
  expect(frame.startsWith(`Content-Length: ${bytes(body).length}\r\n\r\n`)).toBe(true);
  expect(bytes(body).length).toBeGreaterThan(body.length);
  expect(new LspMessageDecoder().push(bytes(frame))).toEqual([message]);
});

test("two messages in one chunk, and one message split over many chunks", () => {
  const d = new LspMessageDecoder();
  const a = encodeLspMessage({ id: 1 });
  const b = encodeLspMessage({ id: 2, text: "ünïcode" });
  expect(d.push(bytes(a + b))).toEqual([{ id: 1 }, { id: 2, text: "ünïcode" }]);
  const all = bytes(encodeLspMessage({ id: 3, text: "€".repeat(50) }));
  const got: unknown[] = [];
  for (let i = 0; i < all.length; i += 3) {
    got.push(...d.push(all.subarray(i, Math.min(all.length, i + 3))));
    if (i + 3 < all.length) expect(got).toEqual([]);
  }
  expect(got).toEqual([{ id: 3, text: "€".repeat(50) }]);
  expect(d.pending).toBe(0);
});

test.each([
  ["lower case length with trailing spaces", "content-length: 2   \r\n\r\n{}", [{}]],
  ["other header lines are ignored", "Content-Type: application/vscode-jsonrpc; charset=utf-8\r\nContent-Length: 2\r\n\r\n{}", [{}]],
])("%s", (_, input, want) => {
  expect(new LspMessageDecoder().push(bytes(input))).toEqual(want);
});

test.each([
  ["a Content-Type line and no length", "Content-Type: application/json\r\n\r\n{}", "LSP message header has no valid Content-Length."],
  ["a length that is not a number", "Content-Length: 2x\r\n\r\n{}", "LSP message header has no valid Content-Length."],
  ["a body that is not JSON", "Content-Length: 3\r\n\r\n{x}", "LSP message body is not valid JSON: "],
  ["a declared body over the cap, before it arrives", "Content-Length: 33554433\r\n\r\n", "LSP message body exceeds the 33554432-byte cap."],
])("%s fails", (_, input, message) => {
  const d = new LspMessageDecoder();
  let error: unknown;
  try {
    d.push(bytes(input));
  } catch (e) {
    error = e;
  }
  expect(error).toBeInstanceOf(LspFramingError);
  expect((error as Error).name).toBe("LspFramingError");
  expect((error as Error).message.startsWith(message)).toBe(true);
});

test("65,536 pending header bytes wait; one more fails", () => {
  const d = new LspMessageDecoder();
  expect(d.push(new Uint8Array(65536).fill(88))).toEqual([]);
  expect(() => d.push(new Uint8Array(1).fill(88))).toThrow("LSP header exceeds size cap or is unterminated.");
});

test("a body of exactly the cap is accepted", () => {
  const d = new LspMessageDecoder();
  const body = `"${"a".repeat(33554430)}"`;
  const got = d.push(bytes(`Content-Length: ${body.length}\r\n\r\n${body}`));
  expect((got[0] as string).length).toBe(33554430);
});

test("a long stream of messages in odd chunks decodes in order and leaves nothing pending", () => {
  const d = new LspMessageDecoder();
  const stream = bytes(Array.from({ length: 3000 }, (_, i) => encodeLspMessage({ id: i, pad: "x".repeat(i % 97) })).join(""));
  const got: { id: number }[] = [];
  let at = 0;
  for (let size = 1; at < stream.length; size = (size * 7 + 3) % 5000 || 1) {
    got.push(...(d.push(stream.subarray(at, at + size)) as { id: number }[]));
    at += size;
  }
  expect(got.map((m) => m.id)).toEqual(Array.from({ length: 3000 }, (_, i) => i));
  expect(d.pending).toBe(0);
});

// OSC 52 through the real terminal parser, headless.
import { Terminal } from "@xterm/headless";
import { expect, test } from "vitest";
import { OSC52_MAX_CHARS, osc52Text } from "./clipboard";

const b64 = (s: string) => Buffer.from(s, "utf8").toString("base64");

// What a program's output puts on the clipboard, and what the terminal
// answers back to the program.
async function feed(output: string): Promise<{ copied: string[]; replies: string[] }> {
  const term = new Terminal({ allowProposedApi: true });
  const copied: string[] = [];
  const replies: string[] = [];
  term.onData((d) => replies.push(d));
  term.parser.registerOscHandler(52, (payload) => {
    const text = osc52Text(payload);
    if (text !== null) copied.push(text);
    return true;
  });
  await new Promise<void>((r) => term.write(output, r));
  term.dispose();
  return { copied, replies };
}

const atLimit = "A".repeat(OSC52_MAX_CHARS);

test.each([
  ["plain text", `\x1b]52;c;${b64("hello")}\x07`, ["hello"]],
  ["ST terminator, no selection", `\x1b]52;;${b64("wörld ✓")}\x1b\\`, ["wörld ✓"]],
  ["unpadded Base64", `\x1b]52;p;${b64("ab").replace(/=+$/, "")}\x07`, ["ab"]],
  ["a read request", "\x1b]52;c;?\x07", []],
  ["empty data", "\x1b]52;c;\x07", []],
  ["no ';'", "\x1b]52;c\x07", []],
  ["not Base64", "\x1b]52;c;@@@@\x07", []],
  ["malformed UTF-8", `\x1b]52;c;${Buffer.from([0x61, 0xff, 0x62]).toString("base64")}\x07`, ["a\ufffdb"]],
] as const)("OSC 52: %s", async (_, output, copied) => {
  const r = await feed(output);
  expect(r.copied).toEqual(copied);
  expect(r.replies).toEqual([]);
});

// The parser is too slow for megabytes in a unit test; the limit is the decoder's.
test("OSC 52 data of 4,000,000 characters is taken, one more is not", () => {
  expect(osc52Text(`c;${atLimit}`)?.length).toBe(3_000_000);
  expect(osc52Text(`c;${atLimit}AAAA`)).toBeNull();
  expect(osc52Text(`c;${atLimit}A`)).toBeNull();
}, 30_000);

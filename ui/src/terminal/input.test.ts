import { expect, test } from "vitest";
import { isTerminalReply, routeKey, type KeyLike } from "./input";

test.each([
  ["\x1b[12;40R", true],
  ["\x1b[?12;40R", true],
  ["\x1b[?1;2c", true],
  ["\x1b[>0;276;0c", true],
  ["\x1b[0n", true],
  ["\x1b[?997;1n", true],
  ["\x1b[?2004;2$y", true],
  ["\x1b[8;24;80t", true],
  ["\x1bP1$r0m\x1b\\", true],
  ["\x1b]11;rgb:1010/1010/1414\x07", true],
  ["\x1b]4;1;rgb:ff/00/00\x1b\\", true],
  ["\x1b[A", false],
  ["ls\r", false],
  ["\x1b[12;40Rx", false],
  ["\x1b[5;24;80t", false],
])("isTerminalReply %j", (text, yes) => {
  expect(isTerminalReply(text)).toBe(yes);
});

const key = (k: Partial<KeyLike>): KeyLike => ({ key: "", ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...k });
const mod = { ctrlKey: true, shiftKey: true };

test.each([
  [key({ ...mod, key: "K", code: "KeyK" }), "linux", false, "app"],
  [key({ ...mod, key: "A", code: "KeyA" }), "linux", false, "widget"],
  [key({ ...mod, altKey: true, key: "K", code: "KeyK" }), "linux", false, "widget"],
  [key({ ...mod, key: "!", code: "Digit1" }), "windows", false, "app"],
  [key({ ...mod, key: "C", code: "KeyC" }), "linux", true, "copy"],
  [key({ ...mod, key: "C", code: "KeyC" }), "linux", false, "widget"],
  [key({ ctrlKey: true, key: "k", code: "KeyK" }), "linux", false, "widget"],
  [key({ metaKey: true, key: "k", code: "KeyK" }), "macos", false, "app"],
  [key({ metaKey: true, ctrlKey: true, key: "k", code: "KeyK" }), "macos", false, "widget"],
] as const)("key route %#", (e, platform, selection, route) => {
  expect(routeKey(e, platform, selection)).toBe(route);
});

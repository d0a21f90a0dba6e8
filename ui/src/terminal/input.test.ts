import { expect, test } from "vitest";
import { isTerminalReply, pasteNeedsConfirm, routeKey, zoomedFontSize, type KeyLike } from "./input";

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

test.each([
  [key({ ...mod, key: "F", code: "KeyF" }), "linux", false, "find"],
  [key({ metaKey: true, key: "f", code: "KeyF" }), "macos", false, "find"],
  [key({ ...mod, key: "G", code: "KeyG" }), "windows", false, "recall"],
  [key({ metaKey: true, key: "r", code: "KeyR" }), "macos", false, "recall"],
  [key({ ...mod, key: "R", code: "KeyR" }), "linux", false, "app"],
  [key({ ...mod, key: "V", code: "KeyV" }), "linux", false, "paste"],
  [key({ metaKey: true, key: "v", code: "KeyV" }), "macos", false, "paste"],
  [key({ ctrlKey: true, key: "v", code: "KeyV" }), "linux", false, "widget"],
  [key({ key: "ArrowRight", code: "ArrowRight" }), "linux", true, "accept"],
  [key({ key: "End", code: "End" }), "linux", true, "accept"],
  [key({ key: "ArrowRight", code: "ArrowRight" }), "linux", false, "widget"],
  [key({ shiftKey: true, key: "ArrowRight", code: "ArrowRight" }), "linux", true, "widget"],
  [key({ shiftKey: true, key: "Tab", code: "Tab" }), "linux", true, "accept-tab"],
  [key({ shiftKey: true, ctrlKey: true, key: "Tab", code: "Tab" }), "linux", true, "widget"],
  [key({ key: "Tab", code: "Tab" }), "linux", true, "widget"],
] as const)("pane key %#", (e, platform, suggesting, route) => {
  expect(routeKey(e, platform, false, suggesting)).toBe(route);
});

test.each([
  [13, "=", 14], [13, "+", 14], [13, "-", 12], [24, "=", 24], [9, "-", 9], [30, "-", 24], [13, "0", null], [NaN, "=", 14],
] as const)("zoom from %d with %j", (size, k, next) => {
  expect(zoomedFontSize(size, k)).toBe(next);
});

test.each([
  ["x".repeat(5000), null],
  ["a\nb\nc", null],
  ["a\nb\nc\nd", 4],
  ["x".repeat(100) + "\n" + "y".repeat(100), 2],
  ["x".repeat(100) + "\n" + "y".repeat(99), null],
  ["one\r\ntwo\r\nthree\r\nfour", 4],
  ["x".repeat(5 * 1024 * 1024) + "\n", 2],
])("paste guard %#", (text, lines) => {
  expect(pasteNeedsConfirm(text)).toBe(lines);
});

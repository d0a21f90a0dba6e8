import { describe, expect, test } from "vitest";
import {
  bannerFor, checkRemoteEditorText, firstLineEnding, hasMixedLineEndings, isMarkdownPath, isTooLarge, languageForPath,
  looksBinary, readOnlyReason, REMOTE_BINARY_TEXT, REMOTE_LIMIT_TEXT, REMOTE_MIXED_TEXT, snapshotIncomplete, splitLines,
  utf8Length, verifyWrite,
} from "./textRules";

test.each([
  ["/p/Dockerfile", "text"], ["MAKEFILE", "text"], ["/p/PACKAGE.JSON", "json"], ["/p/.bashrc", "text"],
  ["/p/.eslintrc.json", "json"], ["a.TSX", "tsx"], ["x.mjs", "javascript"], ["x.vue", "html"], ["x.mdx", "markdown"],
  ["x.rs", "rust"], ["x.pyw", "python"], ["x.go", "text"], ["noext", "text"], ["C:\\src\\app.ts", "typescript"],
  ["/p/dir.ts/", "typescript"],
])("languageForPath(%s) is %s", (path, language) => {
  expect(languageForPath(path)).toBe(language);
});

test.each([["a.md", true], ["A.MARKDOWN", true], ["a.mkd", true], ["a.mdx", false], ["md", false]])(
  "isMarkdownPath(%s) is %s", (path, yes) => expect(isMarkdownPath(path)).toBe(yes),
);

const withControls = (n: number) => "\u0001".repeat(n) + "a".repeat(100 - n);

test.each([
  ["empty", "", false], ["2 of 100 controls", withControls(2), false], ["3 of 100 controls", withControls(3), true],
  ["one NUL", "a".repeat(1000) + "\0", true], ["controls spread thin", "\u001b[0m".repeat(10) + "a".repeat(2000), false], ["replacement character", "ok \ufffd", true], ["tabs and endings", "a\tb\r\nc\n", false],
])("looksBinary: %s", (_name, text, binary) => expect(looksBinary(text)).toBe(binary));

test.each([
  ["CR LF only", "a\r\nb\r\n", false], ["CR LF then LF", "a\r\nb\n", true], ["lone CRs", "a\rb\r", false], ["none", "abc", false],
  ["LF then CR LF", "a\nb\r\n", true], ["lone CR then LF", "a\rb\n", true], ["CR LF then a final lone CR", "a\r\nb\r", true],
  ["CR LF, a lone LF far on", "a\r\n".repeat(5000) + "b\n", true], ["LF, a CR LF far on", "a\n".repeat(5000) + "b\r\n", true],
  ["CR LF then a LF at once", "a\r\n\n", true], ["CR LF, then a LF right after", "\r\n\nb", true],
])("hasMixedLineEndings: %s", (_name, text, mixed) => expect(hasMixedLineEndings(text)).toBe(mixed));

test("line endings: first ending and split keep the final newline", () => {
  expect(firstLineEnding("a\r\nb")).toBe("\r\n");
  expect(firstLineEnding("a\rb")).toBe("\r");
  expect(firstLineEnding("ab")).toBe("\n");
  expect(splitLines("a\r\nb\r\n")).toEqual(["a", "b", ""]);
});

test.each([
  ["no time, binary and truncated", { contents: "\0", truncated: true, mtimeMs: 0 }, "meta"],
  ["truncated", { contents: "a", truncated: true, mtimeMs: 5 }, "truncated"],
  ["binary", { contents: "a\0", truncated: false, mtimeMs: 5 }, "binary"],
  ["mixed", { contents: "a\r\nb\n", truncated: false, mtimeMs: 5 }, "mixed-endings"],
  ["plain", { contents: "a\r\nb\r\n", truncated: false, mtimeMs: 5 }, null],
])("readOnlyReason: %s", (_name, read, reason) => {
  expect(readOnlyReason(read)).toEqual({ readOnly: reason !== null, reason });
});

test("banners", () => {
  expect(bannerFor("truncated")).toBe(
    "This file is larger than 2 MB and was opened read-only to avoid a partial save clobbering it.",
  );
  expect(bannerFor(null)).toBeUndefined();
});

test.each([
  [{ written: "a", readBack: "a", truncated: false, mtimeMs: 9 }, { ok: true, mtime: 9 }],
  [{ written: "a", readBack: "b", truncated: false, mtimeMs: 9 }, { ok: false, reason: "mismatch" }],
  [{ written: "a", readBack: "a", truncated: true, mtimeMs: 9 }, { ok: false, reason: "unverified" }],
  [{ written: "a", readBack: "a", truncated: false, mtimeMs: 0 }, { ok: false, reason: "unverified" }],
])("verifyWrite %#", (input, result) => expect(verifyWrite(input)).toEqual(result));

describe("checkRemoteEditorText", () => {
  const limit = 2 * 1024 * 1024;
  test.each([
    ["a declared size of 2,097,153 bytes", "short", limit + 1, REMOTE_LIMIT_TEXT],
    ["a negative size", "short", -1, REMOTE_LIMIT_TEXT],
    ["a size that is not a number", "short", NaN, REMOTE_LIMIT_TEXT],
    ["a text over the limit in UTF-8 bytes", "é".repeat(limit / 2 + 1), undefined, REMOTE_LIMIT_TEXT],
    ["mixed and binary: mixed first", "a\r\nb\n\0", undefined, REMOTE_MIXED_TEXT],
    ["binary", "a\0", undefined, REMOTE_BINARY_TEXT],
    ["exactly the limit", "a".repeat(limit), limit, null],
  ])("%s", (_name, text, size, message) => {
    const run = () => checkRemoteEditorText(text, size);
    if (message) expect(run).toThrow(message);
    else expect(run).not.toThrow();
  });
});

test.each([["", 0], ["ascii", 5], ["é", 2], ["€", 3], ["😀", 4], ["a\u007f\u0080", 4]])("utf8Length(%j) is %i", (text, bytes) => {
  expect(utf8Length(text)).toBe(bytes);
  expect(utf8Length(text)).toBe(new TextEncoder().encode(text).length);
});

test("buffer size rule counts UTF-8 bytes", () => {
  expect(isTooLarge("a".repeat(2 * 1024 * 1024))).toBe(false);
  expect(isTooLarge("é".repeat(1024 * 1024 + 1))).toBe(true);
});

test.each([
  [{ size: 1, mtime: 2, hash: "h" }, false], [{ mtime: 2, hash: "h" }, true], [{ size: 1, mtime: -1, hash: "h" }, true],
  [{ size: 1, mtime: Infinity, hash: "h" }, true],
])("snapshotIncomplete %#", (snapshot, incomplete) => expect(snapshotIncomplete(snapshot)).toBe(incomplete));

import { expect, test } from "vitest";
import { cjkMonoFamily, terminalFontFamily } from "./fonts";

test.each([
  ["", "SC"],
  ["en-US", "SC"],
  ["zh-CN", "SC"],
  ["zh-Hans-CN", "SC"],
  ["zh-TW", "TC"],
  ["zh-Hant", "TC"],
  ["zh-HK", "HK"],
  ["zh-Hant-HK", "HK"],
  ["ja", "JP"],
  ["ja-JP", "JP"],
  ["ko-KR", "KR"],
])("language %j draws CJK with the %s forms", (language, region) => {
  expect(cjkMonoFamily(language)).toBe(`Noto Sans Mono CJK ${region}`);
});

test("the terminal font list keeps the user's fonts first and ends with the CJK fallback", () => {
  expect(terminalFontFamily("IBM Plex Mono, monospace")).toBe('IBM Plex Mono, monospace, "Noto Sans Mono CJK SC"');
  expect(terminalFontFamily("  ")).toBe('"Noto Sans Mono CJK SC", monospace');
});

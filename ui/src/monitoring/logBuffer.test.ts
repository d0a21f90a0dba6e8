import { describe, expect, it } from "vitest";
import {
  LineRing,
  LineSplitter,
  LogBuffer,
  highlightMatches,
  isSimpleRegex,
  lineFilter,
  mergedLineFilter,
} from "./logBuffer";

const MARK = " …[line truncated]";

describe("LineRing", () => {
  it("keeps the newest entries and counts what it dropped", () => {
    const ring = new LineRing<number>(3);
    ring.pushAll([1, 2, 3, 4, 5]);
    expect(ring.snapshot()).toEqual([3, 4, 5]);
    expect(ring.droppedTotal).toBe(2);
    ring.clear();
    expect(ring.snapshot()).toEqual([]);
    expect(ring.droppedTotal).toBe(0);
  });

  it.each([
    [0, 1],
    [-4, 1],
    [Number.NaN, 1],
    [Infinity, 1],
    [2.9, 2],
  ])("capacity %s becomes %s", (asked, capacity) => {
    expect(new LineRing(asked).capacity).toBe(capacity);
  });
});

describe("LineSplitter", () => {
  it.each<[string, string[], string[], string]>([
    ["CR LF endings", ["a\r\nb\r\n"], ["a", "b"], ""],
    ["a lone CR stays", ["a\rb\n"], ["a\rb"], ""],
    ["partial line waits", ["ab", "c\nd"], ["abc"], "d"],
    ["empty lines are lines", ["\n\n"], ["", ""], ""],
    ["empty chunk", [""], [], ""],
  ])("%s", (_name, chunks, lines, remainder) => {
    const s = new LineSplitter();
    expect(chunks.flatMap((c) => s.split(c))).toEqual(lines);
    expect(s.remainder).toBe(remainder);
  });

  it("cuts a long line into marked pieces of the maximum", () => {
    const s = new LineSplitter(2000);
    const lines = s.split("x".repeat(5000));
    expect(lines).toEqual(["x".repeat(2000) + MARK, "x".repeat(2000) + MARK]);
    expect(s.flush()).toEqual(["x".repeat(1000)]);
    expect(s.flush()).toEqual([]);
  });

  it("never cuts between the halves of a surrogate pair", () => {
    const s = new LineSplitter(4);
    expect(s.split("abc😀def\n")).toEqual(["abc" + MARK, "😀de" + MARK, "f"]);
  });

  it("keeps a maximum-length line ending in CR LF whole, across chunks", () => {
    const s = new LineSplitter(3);
    expect(s.split("abc\r")).toEqual([]);
    expect(s.split("\nd\n")).toEqual(["abc", "d"]);
  });

  it.each([
    [undefined, 20_000],
    [0, 20_000],
    [-1, 20_000],
    [7.8, 7],
  ])("maximum %s becomes %s", (asked, max) => {
    expect(new LineSplitter(asked).maxLineChars).toBe(max);
  });

  it("a 50,000-character line is held as capped pieces", () => {
    const buffer = new LogBuffer(5, 20_000);
    buffer.append("y".repeat(50_000));
    buffer.flush();
    expect(buffer.ring.snapshot().map((l) => l.length)).toEqual([20_000 + MARK.length, 20_000 + MARK.length, 10_000]);
  });
});

describe("LogBuffer", () => {
  it("splits each stream apart and flushes stdout before stderr", () => {
    const buffer = new LogBuffer(10);
    buffer.append("o1\no", "stdout");
    buffer.append("e1\ne", "stderr");
    expect(buffer.flush()).toEqual(["o", "e"]);
    expect(buffer.ring.snapshot()).toEqual(["o1", "e1", "o", "e"]);
    buffer.reset();
    expect(buffer.ring.snapshot()).toEqual([]);
    expect(buffer.flush()).toEqual([]);
  });
});

describe("filter admission", () => {
  it.each<[string, boolean, boolean]>([
    // query, log viewer runs it as regex, merged view runs it as regex
    ["error|warn", true, true],
    ["(a+)+", false, false],
    ["foo(?=bar)", false, false],
    ["(?<name>x)", false, false],
    ["(?:ab)c", true, false],
    ["err.*", true, false],
    ["(ab)*", false, false],
    ["(ab)?", true, true],
    ["a{2,5}", true, false],
    ["a{2,500}", false, false],
    ["a{x}", false, false],
    ["(a)\\1", false, false],
    ["[\\1]x", true, true],
    ["a|b|c|d|e|f|g|h|i", true, true],
    ["a|b|c|d|e|f|g|h|i|j", false, false],
    ["a+b+", false, false],
    ["[", false, false],
    ["x".repeat(201), false, false],
  ])("%s", (query, viewer, merged) => {
    expect(isSimpleRegex(query)).toBe(viewer);
    expect(lineFilter(query).isRegex).toBe(viewer);
    expect(mergedLineFilter(query).isRegex).toBe(merged);
  });

  it("a blank query admits every line", () => {
    expect(lineFilter("  ").test("anything")).toBe(true);
  });

  it("matches case-insensitively, literal text taken as text", () => {
    expect(lineFilter("ERROR|warn").test("a Warning")).toBe(true);
    expect(lineFilter("(a+)+").test("x (A+)+ y")).toBe(true);
    expect(lineFilter("(a+)+").test("aaaa")).toBe(false);
  });

  it("looks only at a line's first 2,000 characters, except the merged literal", () => {
    const late = "x".repeat(2000) + "needle";
    expect(lineFilter("need.e").test(late)).toBe(false);
    expect(lineFilter("needle").test(late)).toBe(false);
    expect(highlightMatches(late, lineFilter("need.e"))).toEqual([{ text: late, hit: false }]);
    expect(mergedLineFilter("needle*").test("x".repeat(3000) + "needle*")).toBe(true);
  });
});

describe("highlightMatches", () => {
  it.each<[string, string, Array<[string, boolean]>]>([
    ["plain text", "", [["plain text", false]]],
    ["an Error and a warn", "error|warn", [["an ", false], ["Error", true], [" and a ", false], ["warn", true]]],
    ["abab", "AB", [["ab", true], ["ab", true]]],
    ["x (a+)+ y", "(a+)+", [["x ", false], ["(a+)+", true], [" y", false]]],
    ["abc", "x?", [["abc", false]]],
  ])("%s with %s", (line, query, pieces) => {
    expect(highlightMatches(line, lineFilter(query))).toEqual(pieces.map(([text, hit]) => ({ text, hit })));
  });
});

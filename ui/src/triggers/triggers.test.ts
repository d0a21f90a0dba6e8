import { describe, expect, test } from "vitest";
import { TriggerLineSplitter } from "./lineSplitter";
import { matchLines } from "./matchLines";
import {
  BUILTIN_TRIGGERS,
  FLAGS_MESSAGE,
  normalizeFlags,
  parseTriggers,
  PATTERN_LENGTH_MESSAGE,
  saveTrigger,
  validateTriggerPattern,
  type Trigger,
} from "./triggers";

const enc = new TextEncoder();
const trig = (over: Partial<Trigger> = {}): Trigger => ({ id: "t1", name: "T", pattern: "error", action: "both", enabled: true, ...over });

describe("flags and patterns", () => {
  test.each([
    ["gi", { flags: "i" }],
    ["msuy", { flags: "msu" }],
    ["", { flags: "" }],
    ["ii", { error: FLAGS_MESSAGE }],
    ["x", { error: FLAGS_MESSAGE }],
    ["gg", { error: FLAGS_MESSAGE }],
  ])("flags %j", (flags, want) => expect(normalizeFlags(flags)).toEqual(want));

  test.each([
    ["", "i", PATTERN_LENGTH_MESSAGE],
    ["a".repeat(2001), "i", PATTERN_LENGTH_MESSAGE],
    ["a".repeat(2000), "i", undefined],
    ["(", "", "Invalid regular expression: /(/: Unterminated group"],
    ["ok", "ii", FLAGS_MESSAGE],
    ["\\p{L}", "u", undefined],
  ])("pattern %j with %j", (pattern, flags, want) => expect(validateTriggerPattern(pattern, flags)).toBe(want));
});

describe("stored list", () => {
  test("absent gives the built-in list, unreadable or oversized gives none", () => {
    expect(parseTriggers(null)).toEqual(BUILTIN_TRIGGERS);
    expect(parseTriggers("{not json")).toEqual([]);
    expect(parseTriggers(JSON.stringify({ a: 1 }))).toEqual([]);
    expect(parseTriggers(JSON.stringify([trig({ name: "x".repeat(300_000) })]))).toEqual([]);
  });

  test("bad items are skipped, colours kept only when valid, an uncompilable pattern kept", () => {
    const list = [
      trig({ id: "a", color: "#00ff00" }),
      trig({ id: "a" }),
      trig({ id: "" }),
      trig({ id: "b", action: "beep" as never }),
      trig({ id: "c", flags: "x".repeat(17) }),
      trig({ id: "d", pattern: "(", color: "red" }),
      { ...trig({ id: "e" }), enabled: "yes" },
      42,
    ];
    expect(parseTriggers(JSON.stringify(list))).toEqual([trig({ id: "a", color: "#00ff00" }), trig({ id: "d", pattern: "(" })]);
  });

  test("reading stops at 100 items; saving trims and replaces by id", () => {
    const many = Array.from({ length: 120 }, (_, i) => trig({ id: `t${i}` }));
    expect(parseTriggers(JSON.stringify(many))).toHaveLength(100);
    const list = saveTrigger([trig()], trig({ name: "  New  " }));
    expect(list).toEqual([trig({ name: "New" })]);
    expect(saveTrigger(list, trig({ id: "t2" }))).toHaveLength(2);
  });
});

describe("line splitter", () => {
  const lines = (...chunks: (string | Uint8Array)[]) => {
    const s = new TriggerLineSplitter();
    const out: string[] = [];
    for (const c of chunks) out.push(...s.push(typeof c === "string" ? enc.encode(c) : c));
    return { out, rest: s.flush() };
  };

  test.each([
    ["colour codes", ["\x1b[31merror\x1b[0m\r\n"], ["error"], []],
    ["backspace", ["abc\bd\n"], ["abd"], []],
    ["split across chunks", ["hel", "lo\r", "\nworld"], ["hello"], ["world"]],
    ["blank lines are dropped", ["  \r\n\t\n"], [], []],
    ["OSC ended by BEL and by ST", ["a\x1b]0;title\x07b\x1b]2;x\x1b\\c\n"], ["abc"], []],
    ["ESC inside a string stays in it", ["\x1bPq\x1bxx\x1b\\ok\n"], ["ok"], []],
    ["charset selection", ["\x1b(Bok\n"], ["ok"], []],
    ["CAN abandons a sequence", ["\x1b[12\x18ok\n"], ["ok"], []],
    ["other controls are ignored", ["a\x07\x01b\n"], ["ab"], []],
  ])("%s", (_name, chunks, want, rest) => {
    const r = lines(...(chunks as string[]));
    expect(r.out).toEqual(want);
    expect(r.rest).toEqual(rest);
  });

  test("UTF-8 split inside a character is joined", () => {
    const bytes = enc.encode("grüße\n");
    expect(lines(bytes.subarray(0, 3), bytes.subarray(3)).out).toEqual(["grüße"]);
  });

  test("a 9,000-character line is dropped whole; 8,192 passes", () => {
    expect(lines("e".repeat(8192) + "rror\nerror\n").out).toEqual(["error"]);
    expect(lines("x".repeat(8192) + "\n").out[0]).toHaveLength(8192);
    expect(lines("x".repeat(9000)).rest).toEqual([]);
  });
});

describe("batch matching", () => {
  test("lines in order, triggers in list order; disabled and broken triggers skipped; over limits nothing", () => {
    const list = [trig({ id: "e", pattern: "err", flags: "gi" }), trig({ id: "off", enabled: false, pattern: "." }), trig({ id: "bad", pattern: "(" }), trig({ id: "d", pattern: "done" })];
    expect(matchLines(["ERR done", "fine", "done"], list)).toEqual([
      { index: 0, triggerId: "e" },
      { index: 0, triggerId: "d" },
      { index: 2, triggerId: "d" },
    ]);
    expect(matchLines(Array(257).fill("err"), list)).toEqual([]);
    expect(matchLines(["x".repeat(8193)], list)).toEqual([]);
  });
});

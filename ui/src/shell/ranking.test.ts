import { describe, expect, test } from "vitest";
import { highlightRuns, rankPalette, subsequenceScore, type PaletteItem } from "./ranking";

describe("subsequenceScore", () => {
  test.each([
    ["", "anything", 0],
    ["", "", 0],
    ["set", "Action Settings", 7],
    ["abc", "abc", 0],
    ["ac", "abc", 1],
    ["ABC", "xaxbxc", 3],
    ["cab", "abc", -1],
    ["z", "abc", -1],
    ["abcd", "abc", -1],
    [" ", "ab", -1],
    ["a b", "a b", 0],
  ])("%j in %j scores %d", (q, text, want) => expect(subsequenceScore(q, text)).toBe(want));
});

const item = (id: string, label: string, extra: Partial<PaletteItem> = {}): PaletteItem => ({ id, label, group: "Action", action: () => {}, ...extra });
const LIST = [
  item("act-local", "New local terminal", { hint: "Ctrl+Shift+T" }),
  item("act-tools", "Tools…", { keywords: "launcher grid all tools apps browse discover" }),
  item("act-settings", "Settings"),
  item("theme-Pelko Dark", "Theme: pelko Dark", { group: "Theme" }),
];

describe("palette ranking", () => {
  test("set ranks Settings above Tools", () => {
    expect(rankPalette(LIST, "set").map((i) => i.id)).toEqual(["act-settings", "act-tools"]);
  });
  test("an empty query and a query every action matches at 0 keep list order", () => {
    expect(rankPalette(LIST, "").map((i) => i.id)).toEqual(LIST.map((i) => i.id));
    expect(rankPalette(LIST, "act").map((i) => i.id)).toEqual(["act-local", "act-tools", "act-settings"]);
  });
  test("a letter found nowhere gives no matches; a trailing space must match a space", () => {
    expect(rankPalette(LIST, "q")).toEqual([]);
    expect(rankPalette(LIST, "tools… l").map((i) => i.id)).toEqual(["act-tools"]);
    expect(rankPalette(LIST, "local ").map((i) => i.id)).toEqual(["act-local"]);
  });
  test("a 10,000-character query ranks without throwing", () => {
    expect(rankPalette(LIST, "a".repeat(10_000))).toEqual([]);
  });
});

test.each([
  ["Settings", "set", [{ text: "Set", match: true }, { text: "tings", match: false }]],
  ["Split right", " sr ", [{ text: "S", match: true }, { text: "plit ", match: false }, { text: "r", match: true }, { text: "ight", match: false }]],
  ["Tools", "", [{ text: "Tools", match: false }]],
])("highlight of %j for %j", (label, q, want) => expect(highlightRuns(label, q)).toEqual(want));

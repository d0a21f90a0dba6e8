import { describe, expect, test } from "vitest";
import { filterShortcutRows, hasShortcutModifier, shortcutIntent, shortcutRows, type ChordEvent } from "./shortcuts";

const ctrlShift = (key: string, code: string, extra: Partial<ChordEvent> = {}): ChordEvent => ({
  key, code, ctrlKey: true, shiftKey: true, altKey: false, metaKey: false, ...extra,
});
const cmd = (key: string, code: string, extra: Partial<ChordEvent> = {}): ChordEvent => ({
  key, code, ctrlKey: false, shiftKey: false, altKey: false, metaKey: true, ...extra,
});
const plain = { paletteOpen: false, inField: false, inTerminal: false };

describe("modifier", () => {
  test.each([
    [ctrlShift("K", "KeyK"), "linux", true],
    [ctrlShift("K", "KeyK", { altKey: true }), "linux", false],
    [ctrlShift("K", "KeyK", { metaKey: true }), "windows", false],
    [{ ...ctrlShift("k", "KeyK"), shiftKey: false }, "linux", false],
    [cmd("k", "KeyK"), "macos", true],
    [cmd("k", "KeyK", { ctrlKey: true }), "macos", false],
  ] as const)("%j on %s: %s", (e, platform, want) => expect(hasShortcutModifier(e, platform)).toBe(want));
});

describe("intents off macOS", () => {
  test.each([
    [ctrlShift("K", "KeyK"), plain, { kind: "palette" }],
    [ctrlShift("!", "Digit1"), plain, { kind: "tab", index: 0 }],
    [ctrlShift("(", "Digit9"), plain, { kind: "tab", index: 8 }],
    [ctrlShift("<", "Comma"), plain, { kind: "settings" }],
    [ctrlShift(">", "Period"), plain, { kind: "launcher" }],
    [ctrlShift(">", "Period", { repeat: true }), plain, null],
    [ctrlShift("+", "Equal"), plain, { kind: "fontUp" }],
    [ctrlShift("_", "Minus"), plain, { kind: "fontDown" }],
    [ctrlShift("?", "Slash"), plain, { kind: "shortcuts" }],
    [ctrlShift("?", "Slash"), { ...plain, inTerminal: true }, null],
    [ctrlShift("?", "Slash"), { ...plain, inField: true }, null],
    [ctrlShift("?", "Slash", { keyCode: 229 }), plain, null],
    [ctrlShift("Enter", "Enter"), plain, { kind: "focusMode" }],
    [ctrlShift("Enter", "Enter"), { ...plain, inField: true, inTerminal: true }, { kind: "focusMode" }],
    [ctrlShift("Enter", "Enter"), { ...plain, inField: true }, null],
    [ctrlShift("Enter", "Enter"), { ...plain, paletteOpen: true }, null],
    [ctrlShift("R", "KeyR"), plain, { kind: "reopen" }],
    [ctrlShift("T", "KeyT"), plain, { kind: "newTerminal" }],
    [ctrlShift("D", "KeyD"), plain, { kind: "split", dir: "row" }],
    // The terminal's own chords are never taken.
    [ctrlShift("F", "KeyF"), plain, null],
    [ctrlShift("G", "KeyG"), plain, null],
    [ctrlShift("C", "KeyC"), plain, null],
    [ctrlShift("V", "KeyV"), plain, null],
    [ctrlShift("Л", "KeyK"), plain, { kind: "palette" }],
  ] as const)("%j %j → %j", (e, ctx, want) => expect(shortcutIntent(e, "linux", ctx)).toEqual(want));
});

describe("intents on macOS", () => {
  test.each([
    [cmd("t", "KeyT", { shiftKey: true }), { kind: "reopen" }],
    [cmd("r", "KeyR"), null],
    [cmd("d", "KeyD", { shiftKey: true }), { kind: "split", dir: "col" }],
    [cmd("/", "Slash", { shiftKey: true }), null],
    [cmd("1", "Digit1"), { kind: "tab", index: 0 }],
  ] as const)("%j → %j", (e, want) => expect(shortcutIntent(e, "macos", plain)).toEqual(want));
});

describe("shortcuts help filter", () => {
  const find = (platform: "linux" | "macos", filter: string) => filterShortcutRows(shortcutRows(platform), filter).map((r) => r.description);
  test.each([
    ["macos", "cmd k", "Open command palette"],
    ["linux", "ctrl shift k", "Open command palette"],
    ["linux", "  CTRL+shift+K ", "Open command palette"],
    ["linux", "arrowup", "Previous result in palette, history, recall, quick-open or project search"],
    ["macos", "meta q", "Quit Pelko (save session first)"],
  ] as const)("%s %j finds %j", (platform, filter, want) => expect(find(platform, filter)).toContain(want));
  test("an empty filter shows every row; a nonsense filter none", () => {
    expect(find("linux", "").length).toBe(39);
    expect(find("macos", "").length).toBe(42);
    expect(find("linux", "zzzz")).toEqual([]);
  });
  test("mac rows read ⌘ and gain their extra rows in place", () => {
    const rows = shortcutRows("macos");
    expect(rows.find((r) => r.description === "Reopen last closed terminal tab")?.keys).toEqual(["⌘", "Shift", "T"]);
    expect(rows[rows.findIndex((r) => r.description === "Split right") + 1].description).toBe("Split down");
    expect(shortcutRows("linux")[1].keys).toEqual(["Ctrl", "Shift", "K"]);
  });
  test.each([
    ["linux", "Copy terminal selection", ["Ctrl", "Shift", "C"]],
    ["linux", "Paste into terminal", ["Ctrl", "Shift", "V"]],
    ["linux", "Save active file (project or file editor)", ["Ctrl", "S"]],
    ["macos", "Copy terminal selection", ["⌘", "C"]],
    ["macos", "Paste into terminal", ["⌘", "V"]],
  ] as const)("%s: %j reads %j", (platform, description, keys) => {
    expect(shortcutRows(platform).find((r) => r.description === description)?.keys).toEqual(keys);
  });
  test("no row names a cap twice", () => {
    for (const platform of ["linux", "macos"] as const)
      for (const row of shortcutRows(platform)) expect(new Set(row.keys).size, row.description).toBe(row.keys.length);
  });
});

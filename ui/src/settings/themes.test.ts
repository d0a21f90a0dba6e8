import { expect, test } from "vitest";
import { hexToRgba, productWordLabel, splitProductWord, THEMES, themeByName, themeVariables } from "./themes";

test("fifteen themes with every colour role", () => {
  expect(THEMES.map((t) => t.name)).toEqual([
    "Pelko Dark", "Dracula", "Nord", "Tokyo Night", "Catppuccin Mocha", "Gruvbox Dark", "One Dark",
    "Solarized Light", "Pro", "Homebrew", "Ocean", "Red Sands", "Grass", "Novel", "Man Page",
  ]);
  for (const t of THEMES) {
    expect(Object.keys(t.term)).toHaveLength(21);
    for (const c of [...Object.values(t.ui), ...Object.values(t.term)]) expect(c).toMatch(/^#[0-9a-f]{6}([0-9a-f]{2})?$/);
  }
  expect(THEMES.filter((t) => !t.dark).map((t) => t.name)).toEqual(["Solarized Light", "Novel", "Man Page"]);
});

test("the classic palette and its overrides", () => {
  expect(themeByName("Pro").term.green).toBe("#25bc24");
  expect(themeByName("Homebrew").term.brightGreen).toBe("#28fe14");
  expect(themeByName("Red Sands").term.white).toBe("#d7c9a7");
  expect(themeByName("Red Sands").term.brightWhite).toBe("#ffffff");
  expect(themeByName("Grass").term.yellow).toBe("#fff0a5");
  expect(themeByName("Ocean").term.black).toBe("#000000");
});

test("unknown or differently cased names give the first theme", () => {
  expect(themeByName("PELKO DARK").name).toBe("Pelko Dark");
  expect(themeByName(undefined).name).toBe("Pelko Dark");
});

test("surfaces are translucent on macOS only", () => {
  const t = themeByName("Pelko Dark");
  expect(themeVariables(t, { opacity: 0.5, blur: true }, "windows")["--bg"]).toBe("#101014");
  const mac = themeVariables(t, { opacity: 0.5, blur: true }, "macos");
  expect(mac["--bg"]).toBe("rgba(16, 16, 20, 0.5)");
  expect(mac["--panel"]).toBe("rgba(23, 23, 29, 0.53)");
  expect(mac["--bg-solid"]).toBe("#101014");
  expect(themeVariables(t, { opacity: 0.5, blur: false }, "macos")["--bg"]).toBe("rgba(16, 16, 20, 1)");
  expect(hexToRgba("#ff0080", 1)).toBe("rgba(255, 0, 128, 1)");
});

test("the product word", () => {
  expect(splitProductWord("PELKO Dark")).toEqual([{ text: "pelko", product: true }, { text: " Dark", product: false }]);
  expect(splitProductWord("Pelkos")).toEqual([{ text: "Pelkos", product: false }]);
  expect(productWordLabel("Theme: Pelko Dark")).toBe("Theme: pelko Dark");
});

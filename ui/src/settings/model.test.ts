import { describe, expect, test } from "vitest";
import { SETTINGS_DEFAULTS } from "./defaults";
import { commitScrollback, fontPresets, hotkeyAccelerator, isOn, sanitizeSettings } from "./model";

describe("sanitizeSettings", () => {
  test("an empty document is exactly the defaults", () => {
    expect(sanitizeSettings({})).toEqual(SETTINGS_DEFAULTS);
  });

  test("bad values fall back to their defaults; good and unknown keys stay", () => {
    const s = sanitizeSettings({
      theme: "No Such Theme",
      fontSize: 400,
      lineHeight: "tall",
      scrollback: -5,
      opacity: null,
      cursorStyle: "beam",
      webgl: "yes",
      globalHotkey: 7,
      fontFamily: "Fira Code, Menlo, monospace",
      copyOnSelect: false,
      custom: { kept: true },
    });
    expect(s).toEqual({
      ...SETTINGS_DEFAULTS,
      fontFamily: "Fira Code, Menlo, monospace",
      copyOnSelect: false,
      custom: { kept: true },
    });
  });

  test("theme names compare exactly", () => {
    expect(sanitizeSettings({ theme: "pelko dark" }).theme).toBe("Pelko Dark");
    expect(sanitizeSettings({ theme: "Nord" }).theme).toBe("Nord");
  });
});

test("loose flag readings", () => {
  const s = { ...SETTINGS_DEFAULTS } as Record<string, unknown>;
  s.formatOnSave = 1;
  s.webgl = 0;
  s.cursorBlink = 0;
  expect(isOn(s as never, "formatOnSave")).toBe(false);
  expect(isOn(s as never, "webgl")).toBe(true);
  expect(isOn(s as never, "cursorBlink")).toBe(false);
});

test.each([
  ["300000", 200000],
  ["500", 1000],
  ["", 1000],
  ["1e999", 10000],
  ["abc", 10000],
  ["25000", 25000],
])("scrollback %s is applied as %d", (typed, stored) => {
  expect(commitScrollback(typed)).toBe(stored);
});

test("hot keys are registered trimmed; blank clears", () => {
  expect(hotkeyAccelerator("  Ctrl+Alt+T ")).toBe("Ctrl+Alt+T");
  expect(hotkeyAccelerator("   ")).toBeNull();
  expect(hotkeyAccelerator(undefined)).toBeNull();
});

test("the SF Mono preset is left out on Windows", () => {
  expect(fontPresets("windows")).toHaveLength(5);
  expect(fontPresets("linux")).toHaveLength(6);
});

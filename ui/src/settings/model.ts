// Rules of the settings document that the page applies: which stored values
// it can use, the ranges of the dialog's controls, and the loose readings of
// flags. The document is replaced whole on every change and stored at once.
import { SETTINGS_DEFAULTS, type Settings } from "./defaults";
import { THEMES } from "./themes";

export const FONT_SIZE_RANGE = { min: 9, max: 24, step: 1 } as const;
export const LINE_HEIGHT_RANGE = { min: 1, max: 1.8, step: 0.05 } as const;
export const OPACITY_RANGE = { min: 0.5, max: 1, step: 0.01 } as const;
export const SCROLLBACK_RANGE = { min: 1000, max: 200000, step: 1000 } as const;
export const CURSOR_STYLES = ["block", "bar", "underline"] as const;

export const FONT_PRESETS = [
  "IBM Plex Mono, JetBrains Mono, Menlo, Monaco, monospace",
  "JetBrains Mono, Menlo, Monaco, monospace",
  "Fira Code, Menlo, monospace",
  "SF Mono, Menlo, monospace",
  "Menlo, Monaco, monospace",
  "Cascadia Code, Menlo, monospace",
] as const;

export function fontPresets(platform: string): string[] {
  return FONT_PRESETS.filter((p) => platform !== "windows" || !p.startsWith("SF Mono"));
}

const inRange = (r: { min: number; max: number }) => (v: unknown) =>
  typeof v === "number" && Number.isFinite(v) && v >= r.min && v <= r.max;
const isText = (v: unknown) => typeof v === "string";

// A stored value that fails its key's check is replaced by the default:
// a hand-edited or older document must never stop the page from starting.
const checks: Partial<Record<keyof Settings, (v: unknown) => boolean>> = {
  fontFamily: isText,
  fontSize: inRange(FONT_SIZE_RANGE),
  lineHeight: inRange(LINE_HEIGHT_RANGE),
  theme: (v) => THEMES.some((t) => t.name === v),
  cursorStyle: (v) => (CURSOR_STYLES as readonly unknown[]).includes(v),
  opacity: inRange(OPACITY_RANGE),
  scrollback: inRange(SCROLLBACK_RANGE),
  globalHotkey: isText,
  syncBaseUrl: isText,
};

export function sanitizeSettings(loaded: Record<string, unknown>): Settings {
  const out: Record<string, unknown> = { ...SETTINGS_DEFAULTS, ...loaded };
  for (const [key, fallback] of Object.entries(SETTINGS_DEFAULTS)) {
    const check = checks[key as keyof Settings] ?? ((v: unknown) => typeof v === typeof fallback);
    if (!check(out[key])) out[key] = fallback;
  }
  if (out.syncBaseUrl !== undefined && !isText(out.syncBaseUrl)) delete out.syncBaseUrl;
  return out as Settings;
}

// The flags whose stored value counts as on only when exactly true, and
// those that count as on unless exactly false.
const ON_ONLY_WHEN_TRUE = new Set(["formatOnSave", "completionNotifications", "localPersistent", "lspEnabled"]);
const ON_UNLESS_FALSE = new Set(["webgl", "pasteGuard", "visualBell", "inlineSuggestions", "dangerousCommandGuard", "blur", "autoCheckUpdates"]);

export function isOn(settings: Settings, key: keyof Settings): boolean {
  const v = settings[key];
  if (ON_ONLY_WHEN_TRUE.has(key as string)) return v === true;
  if (ON_UNLESS_FALSE.has(key as string)) return v !== false;
  return Boolean(v);
}

// The scrollback field is applied only when the user leaves it or presses
// Enter: a half-typed number must never shrink open terminals' history
// (clearing the field to type a new number would empty every pane's).
export function commitScrollback(text: string): number {
  const value = text.trim() === "" ? 0 : Number(text);
  if (!Number.isFinite(value)) return SETTINGS_DEFAULTS.scrollback;
  return Math.round(Math.min(SCROLLBACK_RANGE.max, Math.max(SCROLLBACK_RANGE.min, value)));
}

export function hotkeyAccelerator(stored: unknown): string | null {
  const text = typeof stored === "string" ? stored.trim() : "";
  return text === "" ? null : text;
}

export const COLORIZE_MARKER_KEY = "pelko.colorizeOffV18";

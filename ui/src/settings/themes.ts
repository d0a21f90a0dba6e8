// The fifteen themes that colour both the interface and every terminal, in
// the order the settings grid and the palette show them. The first is the
// default and stands in for any name no theme has.
import { CJK_MONO } from "./fonts";

export interface ThemeUi {
  bg: string;
  panel: string;
  border: string;
  text: string;
  dim: string;
  accent: string;
  danger: string;
}

export interface AnsiPalette {
  black: string;
  red: string;
  green: string;
  yellow: string;
  blue: string;
  magenta: string;
  cyan: string;
  white: string;
  brightBlack: string;
  brightRed: string;
  brightGreen: string;
  brightYellow: string;
  brightBlue: string;
  brightMagenta: string;
  brightCyan: string;
  brightWhite: string;
}

export interface TerminalColors extends AnsiPalette {
  background: string;
  foreground: string;
  cursor: string;
  cursorAccent: string;
  selectionBackground: string;
}

export interface Theme {
  name: string;
  dark: boolean;
  ui: ThemeUi;
  term: TerminalColors;
}

// The classic palette five themes share, some with a colour or two of their own.
const CLASSIC: AnsiPalette = {
  black: "#000000", red: "#c23621", green: "#25bc24", yellow: "#adad27", blue: "#492ee1", magenta: "#d338d3",
  cyan: "#33bbc8", white: "#cbcccd", brightBlack: "#818383", brightRed: "#fc391f", brightGreen: "#31e722",
  brightYellow: "#eaec23", brightBlue: "#5833ff", brightMagenta: "#f935f8", brightCyan: "#14f0f0", brightWhite: "#e9ebeb",
};

export const THEMES: readonly Theme[] = [
  {
    name: "Pelko Dark",
    dark: true,
    ui: { bg: "#101014", panel: "#17171d", border: "#2a2a33", text: "#e6e6ee", dim: "#8a8a99", accent: "#e8a87c", danger: "#e06c75" },
    term: { background: "#101014", foreground: "#e6e6ee", cursor: "#e8a87c", cursorAccent: "#101014", selectionBackground: "#3a3a4d80", black: "#1b1b22", red: "#e06c75", green: "#98c379", yellow: "#e5c07b", blue: "#61afef", magenta: "#c678dd", cyan: "#56b6c2", white: "#d7d7e0", brightBlack: "#5c5c6e", brightRed: "#ef7680", brightGreen: "#a5d484", brightYellow: "#f0cb8a", brightBlue: "#74bcf7", brightMagenta: "#d287e8", brightCyan: "#66c7d4", brightWhite: "#ffffff" },
  },
  {
    name: "Dracula",
    dark: true,
    ui: { bg: "#282a36", panel: "#21222c", border: "#3c3f51", text: "#f8f8f2", dim: "#6272a4", accent: "#bd93f9", danger: "#ff5555" },
    term: { background: "#282a36", foreground: "#f8f8f2", cursor: "#f8f8f2", cursorAccent: "#282a36", selectionBackground: "#44475a99", black: "#21222c", red: "#ff5555", green: "#50fa7b", yellow: "#f1fa8c", blue: "#bd93f9", magenta: "#ff79c6", cyan: "#8be9fd", white: "#f8f8f2", brightBlack: "#6272a4", brightRed: "#ff6e6e", brightGreen: "#69ff94", brightYellow: "#ffffa5", brightBlue: "#d6acff", brightMagenta: "#ff92df", brightCyan: "#a4ffff", brightWhite: "#ffffff" },
  },
  {
    name: "Nord",
    dark: true,
    ui: { bg: "#2e3440", panel: "#292e39", border: "#3b4252", text: "#eceff4", dim: "#7b88a1", accent: "#88c0d0", danger: "#bf616a" },
    term: { background: "#2e3440", foreground: "#d8dee9", cursor: "#d8dee9", cursorAccent: "#2e3440", selectionBackground: "#434c5e99", black: "#3b4252", red: "#bf616a", green: "#a3be8c", yellow: "#ebcb8b", blue: "#81a1c1", magenta: "#b48ead", cyan: "#88c0d0", white: "#e5e9f0", brightBlack: "#4c566a", brightRed: "#bf616a", brightGreen: "#a3be8c", brightYellow: "#ebcb8b", brightBlue: "#81a1c1", brightMagenta: "#b48ead", brightCyan: "#8fbcbb", brightWhite: "#eceff4" },
  },
  {
    name: "Tokyo Night",
    dark: true,
    ui: { bg: "#1a1b26", panel: "#16161e", border: "#2f3149", text: "#c0caf5", dim: "#565f89", accent: "#7aa2f7", danger: "#f7768e" },
    term: { background: "#1a1b26", foreground: "#c0caf5", cursor: "#c0caf5", cursorAccent: "#1a1b26", selectionBackground: "#33467c99", black: "#15161e", red: "#f7768e", green: "#9ece6a", yellow: "#e0af68", blue: "#7aa2f7", magenta: "#bb9af7", cyan: "#7dcfff", white: "#a9b1d6", brightBlack: "#414868", brightRed: "#f7768e", brightGreen: "#9ece6a", brightYellow: "#e0af68", brightBlue: "#7aa2f7", brightMagenta: "#bb9af7", brightCyan: "#7dcfff", brightWhite: "#c0caf5" },
  },
  {
    name: "Catppuccin Mocha",
    dark: true,
    ui: { bg: "#1e1e2e", panel: "#181825", border: "#313244", text: "#cdd6f4", dim: "#6c7086", accent: "#cba6f7", danger: "#f38ba8" },
    term: { background: "#1e1e2e", foreground: "#cdd6f4", cursor: "#f5e0dc", cursorAccent: "#1e1e2e", selectionBackground: "#58587099", black: "#45475a", red: "#f38ba8", green: "#a6e3a1", yellow: "#f9e2af", blue: "#89b4fa", magenta: "#f5c2e7", cyan: "#94e2d5", white: "#bac2de", brightBlack: "#585b70", brightRed: "#f38ba8", brightGreen: "#a6e3a1", brightYellow: "#f9e2af", brightBlue: "#89b4fa", brightMagenta: "#f5c2e7", brightCyan: "#94e2d5", brightWhite: "#a6adc8" },
  },
  {
    name: "Gruvbox Dark",
    dark: true,
    ui: { bg: "#282828", panel: "#1d2021", border: "#3c3836", text: "#ebdbb2", dim: "#928374", accent: "#fabd2f", danger: "#fb4934" },
    term: { background: "#282828", foreground: "#ebdbb2", cursor: "#ebdbb2", cursorAccent: "#282828", selectionBackground: "#50494599", black: "#282828", red: "#cc241d", green: "#98971a", yellow: "#d79921", blue: "#458588", magenta: "#b16286", cyan: "#689d6a", white: "#a89984", brightBlack: "#928374", brightRed: "#fb4934", brightGreen: "#b8bb26", brightYellow: "#fabd2f", brightBlue: "#83a598", brightMagenta: "#d3869b", brightCyan: "#8ec07c", brightWhite: "#ebdbb2" },
  },
  {
    name: "One Dark",
    dark: true,
    ui: { bg: "#282c34", panel: "#21252b", border: "#3a3f4b", text: "#abb2bf", dim: "#5c6370", accent: "#61afef", danger: "#e06c75" },
    term: { background: "#282c34", foreground: "#abb2bf", cursor: "#528bff", cursorAccent: "#282c34", selectionBackground: "#3e445199", black: "#282c34", red: "#e06c75", green: "#98c379", yellow: "#e5c07b", blue: "#61afef", magenta: "#c678dd", cyan: "#56b6c2", white: "#abb2bf", brightBlack: "#5c6370", brightRed: "#e06c75", brightGreen: "#98c379", brightYellow: "#e5c07b", brightBlue: "#61afef", brightMagenta: "#c678dd", brightCyan: "#56b6c2", brightWhite: "#ffffff" },
  },
  {
    name: "Solarized Light",
    dark: false,
    ui: { bg: "#fdf6e3", panel: "#eee8d5", border: "#d9d2c2", text: "#586e75", dim: "#93a1a1", accent: "#268bd2", danger: "#dc322f" },
    term: { background: "#fdf6e3", foreground: "#657b83", cursor: "#657b83", cursorAccent: "#fdf6e3", selectionBackground: "#eee8d5", black: "#073642", red: "#dc322f", green: "#859900", yellow: "#b58900", blue: "#268bd2", magenta: "#d33682", cyan: "#2aa198", white: "#eee8d5", brightBlack: "#002b36", brightRed: "#cb4b16", brightGreen: "#586e75", brightYellow: "#657b83", brightBlue: "#839496", brightMagenta: "#6c71c4", brightCyan: "#93a1a1", brightWhite: "#fdf6e3" },
  },
  {
    name: "Pro",
    dark: true,
    ui: { bg: "#000000", panel: "#0c0c0c", border: "#242424", text: "#f2f2f2", dim: "#8a8a8a", accent: "#25bc24", danger: "#c23621" },
    term: { background: "#000000", foreground: "#f2f2f2", cursor: "#4d4d4d", cursorAccent: "#000000", selectionBackground: "#33415580", ...CLASSIC },
  },
  {
    name: "Homebrew",
    dark: true,
    ui: { bg: "#000000", panel: "#020a02", border: "#0f2a0f", text: "#28fe14", dim: "#1a8a10", accent: "#28fe14", danger: "#c23621" },
    term: { background: "#000000", foreground: "#28fe14", cursor: "#23c614", cursorAccent: "#000000", selectionBackground: "#1a5a1a80", ...CLASSIC, green: "#28fe14", brightGreen: "#28fe14" },
  },
  {
    name: "Ocean",
    dark: true,
    ui: { bg: "#224fbc", panel: "#1d449f", border: "#3a63c9", text: "#ffffff", dim: "#b5c3e8", accent: "#ffffff", danger: "#ff6b5e" },
    term: { background: "#224fbc", foreground: "#ffffff", cursor: "#7f7f7f", cursorAccent: "#224fbc", selectionBackground: "#4a6fd080", ...CLASSIC, white: "#ffffff", brightWhite: "#ffffff" },
  },
  {
    name: "Red Sands",
    dark: true,
    ui: { bg: "#7a251e", panel: "#6a1f19", border: "#95352c", text: "#d7c9a7", dim: "#b09a78", accent: "#ffd3a3", danger: "#ff4b3e" },
    term: { background: "#7a251e", foreground: "#d7c9a7", cursor: "#ffffff", cursorAccent: "#7a251e", selectionBackground: "#a4413a80", ...CLASSIC, white: "#d7c9a7", brightWhite: "#ffffff" },
  },
  {
    name: "Grass",
    dark: true,
    ui: { bg: "#13773d", panel: "#0f6634", border: "#2a8f54", text: "#fff0a5", dim: "#c9c47a", accent: "#fff0a5", danger: "#d81e00" },
    term: { background: "#13773d", foreground: "#fff0a5", cursor: "#8c4009", cursorAccent: "#13773d", selectionBackground: "#2f9a5a80", ...CLASSIC, yellow: "#fff0a5", brightYellow: "#fff0a5" },
  },
  {
    name: "Novel",
    dark: false,
    ui: { bg: "#dfdbc3", panel: "#d3cfb6", border: "#bdb896", text: "#3b2322", dim: "#7c6f5a", accent: "#77450d", danger: "#cc0000" },
    term: { background: "#dfdbc3", foreground: "#3b2322", cursor: "#73635a", cursorAccent: "#dfdbc3", selectionBackground: "#a4a39080", black: "#000000", red: "#cc0000", green: "#009600", yellow: "#d06b00", blue: "#0000cc", magenta: "#cc00cc", cyan: "#0087cc", white: "#3b2322", brightBlack: "#7c6f5a", brightRed: "#cc0000", brightGreen: "#009600", brightYellow: "#d06b00", brightBlue: "#0000cc", brightMagenta: "#cc00cc", brightCyan: "#0087cc", brightWhite: "#3b2322" },
  },
  {
    name: "Man Page",
    dark: false,
    ui: { bg: "#fef9e7", panel: "#f2ecd3", border: "#d8d0ad", text: "#000000", dim: "#6b6650", accent: "#0000b2", danger: "#cc0000" },
    term: { background: "#fef9e7", foreground: "#000000", cursor: "#7f7f7f", cursorAccent: "#fef9e7", selectionBackground: "#a4c9ff80", black: "#000000", red: "#cc0000", green: "#009600", yellow: "#a68500", blue: "#0000b2", magenta: "#b200b2", cyan: "#0087b2", white: "#cccccc", brightBlack: "#555555", brightRed: "#cc0000", brightGreen: "#009600", brightYellow: "#a68500", brightBlue: "#0000b2", brightMagenta: "#b200b2", brightCyan: "#0087b2", brightWhite: "#000000" },
  },
];

export function themeByName(name: unknown): Theme {
  return THEMES.find((t) => t.name === name) ?? THEMES[0];
}

export function hexToRgba(hex: string, alpha: number): string {
  const n = parseInt(hex.slice(1, 7), 16);
  return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, ${alpha})`;
}

export const BRAND_COLOR = "#e8a87c";
export const MONO_FONTS = `"IBM Plex Mono", "SF Mono", Menlo, Monaco, Consolas, "Cascadia Code", "DejaVu Sans Mono", ${CJK_MONO}, monospace`;
export const UI_FONTS = `"Inter", -apple-system, BlinkMacSystemFont, "Segoe UI", Cantarell, system-ui, sans-serif`;

export type Platform = "windows" | "macos" | "linux";

// The custom properties the root element carries for a theme. Only on macOS
// is the window translucent, so only there do the surfaces take the opacity.
export function themeVariables(
  theme: Theme,
  settings: { opacity?: unknown; blur?: unknown },
  platform: Platform,
): Record<string, string> {
  let bg = theme.ui.bg;
  let panel = theme.ui.panel;
  if (platform === "macos") {
    const opaque = settings.blur === false;
    const opacity = typeof settings.opacity === "number" && Number.isFinite(settings.opacity) ? settings.opacity : 1;
    bg = hexToRgba(theme.ui.bg, opaque ? 1 : opacity);
    panel = hexToRgba(theme.ui.panel, opaque ? 1 : Math.min(1, opacity + 0.03));
  }
  return {
    "--bg": bg,
    "--bg-solid": theme.ui.bg,
    "--panel": panel,
    "--border": theme.ui.border,
    "--text": theme.ui.text,
    "--dim": theme.ui.dim,
    "--accent": theme.ui.accent,
    "--danger": theme.ui.danger,
    "--mono": MONO_FONTS,
    "--font": UI_FONTS,
  };
}

// Splits a text at each whole-word occurrence of the product word (any case)
// so the caller can draw those as the wordmark.
export function splitProductWord(text: string): { text: string; product: boolean }[] {
  const parts: { text: string; product: boolean }[] = [];
  let last = 0;
  for (const m of text.matchAll(/\bpelko\b/gi)) {
    if (m.index > last) parts.push({ text: text.slice(last, m.index), product: false });
    parts.push({ text: "pelko", product: true });
    last = m.index + m[0].length;
  }
  if (last < text.length) parts.push({ text: text.slice(last), product: false });
  return parts;
}

export function productWordLabel(text: string): string {
  return text.replace(/\bpelko\b/gi, "pelko");
}

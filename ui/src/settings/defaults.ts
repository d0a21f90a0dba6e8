// The settings document: one flat JSON object that configures the whole
// program. The core keeps no settings of its own; these are the values a key
// takes while the stored document lacks it.
export interface Settings {
  fontFamily: string;
  fontSize: number;
  lineHeight: number;
  theme: string;
  cursorStyle: "block" | "bar" | "underline";
  cursorBlink: boolean;
  opacity: number;
  scrollback: number;
  webgl: boolean;
  ligatures: boolean;
  copyOnSelect: boolean;
  pasteGuard: boolean;
  formatOnSave: boolean;
  colorize: boolean;
  dangerousCommandGuard: boolean;
  blur: boolean;
  visualBell: boolean;
  autoReconnect: boolean;
  restoreSessions: boolean;
  localPersistent: boolean;
  globalHotkey: string;
  inlineSuggestions: boolean;
  completionNotifications: boolean;
  autoCheckUpdates: boolean;
  lspEnabled: boolean;
  syncEnabled: boolean;
  syncBaseUrl?: string;
  // Keys this page does not know survive every load and save.
  [key: string]: unknown;
}

export const SETTINGS_DEFAULTS: Readonly<Settings> = Object.freeze({
  fontFamily: "IBM Plex Mono, JetBrains Mono, Menlo, Monaco, monospace",
  fontSize: 13,
  lineHeight: 1.25,
  theme: "Pelko Dark",
  cursorStyle: "block",
  cursorBlink: true,
  opacity: 0.92,
  scrollback: 10000,
  webgl: true,
  ligatures: false,
  copyOnSelect: true,
  pasteGuard: true,
  formatOnSave: false,
  colorize: false,
  dangerousCommandGuard: true,
  blur: true,
  visualBell: true,
  autoReconnect: false,
  restoreSessions: true,
  localPersistent: false,
  globalHotkey: "",
  inlineSuggestions: true,
  completionNotifications: false,
  autoCheckUpdates: true,
  lspEnabled: false,
  syncEnabled: false,
}) as Readonly<Settings>;

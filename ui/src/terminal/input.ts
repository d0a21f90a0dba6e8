// What the pane's widget may see of a key, and which of the widget's data are
// its answers to the program's queries rather than typing.
import type { Platform } from "../settings/themes";

const REPLIES: RegExp[] = [
  /^\x1b\[\??\d+;\d+R$/, // cursor position
  /^\x1b\[[?>][\d;]*c$/, // device attributes
  /^\x1b\[\??\d+(;\d+)*n$/, // status report
  /^\x1b\[\??\d+;\d+\$y$/, // mode report
  /^\x1b\[[468];\d+;\d+t$/, // size reports
  /^\x1bP[01]\$r[^\x1b]*\x1b\\$/, // setting report
  /^\x1b\]((4;\d+)|10|11|12);rgb:[0-9a-fA-F]+\/[0-9a-fA-F]+\/[0-9a-fA-F]+(\x07|\x1b\\)$/, // colour reports
];

export function isTerminalReply(text: string): boolean {
  return REPLIES.some((r) => r.test(text));
}

export interface KeyLike {
  key: string;
  code?: string;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

// Command without Control on macOS; Control with Shift and without Command
// elsewhere; never with Alt.
export function hasAppModifier(e: KeyLike, platform: Platform): boolean {
  if (e.altKey) return false;
  return platform === "macos" ? e.metaKey && !e.ctrlKey : e.ctrlKey && e.shiftKey && !e.metaKey;
}

const APP_KEYS = new Set(["t", "w", "d", "n", "b", "k", "l", "p", "r", "enter", ",", "=", "-", "+", "1", "2", "3", "4", "5", "6", "7", "8", "9"]);

// The key with Shift's effect undone for digits and punctuation, so that
// Ctrl+Shift+1 reads "1" rather than "!".
export function chordKey(e: KeyLike): string {
  const code = e.code ?? "";
  if (/^Digit\d$/.test(code)) return code.slice(5);
  if (/^Key[A-Z]$/.test(code)) return code.slice(3).toLowerCase();
  const punct: Record<string, string> = { Equal: "=", Minus: "-", Comma: ",", NumpadAdd: "+", NumpadSubtract: "-", Enter: "enter", NumpadEnter: "enter" };
  if (punct[code]) return punct[code];
  return e.key.length === 1 ? e.key.toLowerCase() : e.key.toLowerCase();
}

export type KeyRoute = "widget" | "copy" | "paste" | "app" | "find" | "recall" | "accept" | "accept-tab";

// Where a key-down goes: to the widget, to the pane's own find bar, recall
// list, suggestion or copy, or past the widget to the application's shortcut
// handler. `suggesting`: inline suggestions are on and one is shown.
export function routeKey(e: KeyLike, platform: Platform, hasSelection: boolean, suggesting = false): KeyRoute {
  const modifier = hasAppModifier(e, platform);
  const key = chordKey(e);
  if (modifier && key === "f") return "find";
  if (modifier && key === (platform === "macos" ? "r" : "g")) return "recall";
  if (suggesting) {
    const bare = !e.ctrlKey && !e.shiftKey && !e.altKey && !e.metaKey;
    if (bare && (e.key === "ArrowRight" || e.key === "End")) return "accept";
    if (e.key === "Tab" && e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey) return "accept-tab";
  }
  if (!modifier) return "widget";
  if (key === "c" && hasSelection) return "copy";
  if (key === "v") return "paste";
  return APP_KEYS.has(key) ? "app" : "widget";
}

export const FONT_SIZE_MIN = 9;
export const FONT_SIZE_MAX = 24;

// The font size after a zoom chord ("=" or "+" larger, "-" smaller), kept
// within the widget's readable range.
export function zoomedFontSize(size: number, key: string): number | null {
  const step = key === "=" || key === "+" ? 1 : key === "-" ? -1 : 0;
  if (step === 0) return null;
  const base = Number.isFinite(size) ? size : 13;
  return Math.min(FONT_SIZE_MAX, Math.max(FONT_SIZE_MIN, Math.round(base) + step));
}

export const PASTE_GUARD_CHARS = 200;
export const PASTE_GUARD_LINES = 3;

// How many lines a paste has when it should be confirmed first (a multi-line
// text that is long or has more than three lines), else null.
export function pasteNeedsConfirm(text: string): number | null {
  if (!text.includes("\n")) return null;
  const lines = text.split("\n").length;
  return text.length > PASTE_GUARD_CHARS || lines > PASTE_GUARD_LINES ? lines : null;
}

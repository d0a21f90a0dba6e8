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

export type KeyRoute = "widget" | "copy" | "app";

// Where a key-down goes: to the widget, to copying the selection, or past
// the widget to the application's shortcut handler.
export function routeKey(e: KeyLike, platform: Platform, hasSelection: boolean): KeyRoute {
  if (!hasAppModifier(e, platform)) return "widget";
  const key = chordKey(e);
  if (key === "c" && hasSelection) return "copy";
  return APP_KEYS.has(key) ? "app" : "widget";
}

// The platform the page runs on, decided once from the webview's navigator.
import type { Platform } from "../settings/themes";

export type { Platform };

export function detectPlatform(platform: string, userAgent: string): Platform {
  if (/win/i.test(platform) || userAgent.includes("Windows")) return "windows";
  if (/mac/i.test(platform) || userAgent.includes("Macintosh") || userAgent.includes("Mac OS")) return "macos";
  return "linux";
}

export const PLATFORM: Platform =
  typeof navigator === "undefined" ? "linux" : detectPlatform(navigator.platform ?? "", navigator.userAgent ?? "");

// The modifier that shortcut texts show.
export function shortcutPrefix(platform: Platform = PLATFORM): string {
  return platform === "macos" ? "⌘" : "Ctrl+Shift+";
}

// The widget's look under the settings: one definition for the pane's widget
// and for the first screen drawn before the workspace, so the hand-over
// from one to the other changes nothing on screen.
import type { ITheme } from "@xterm/xterm";
import type { Settings } from "../settings/defaults";
import { terminalFontFamily } from "../settings/fonts";
import { themeByName } from "../settings/themes";

export function widgetOptions(settings: Settings) {
  return {
    fontFamily: terminalFontFamily(settings.fontFamily),
    fontSize: settings.fontSize,
    lineHeight: settings.lineHeight,
    cursorStyle: settings.cursorStyle,
    cursorBlink: settings.cursorBlink,
    scrollback: settings.scrollback,
    theme: themeByName(settings.theme).term as ITheme,
  };
}

// Options every widget is made with, whatever the settings.
export const FIXED_WIDGET_OPTIONS = { allowTransparency: false, macOptionIsMeta: true, allowProposedApi: true } as const;

export function fontFeatures(settings: Settings): string {
  return settings.ligatures === true ? '"liga" 1, "calt" 1' : '"liga" 0, "calt" 0';
}

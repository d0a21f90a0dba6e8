// The first screen: the first local session's terminal drawn by the page's
// first script where the start's pane will be, while the workspace's code
// loads and draws. It is a picture of the session, not its pane: it takes
// no keys and answers no queries (whatever the user types before the pane
// is there goes through the pane's own checks, as always), and it goes as
// soon as the pane's widget has drawn the same output. It draws with the
// pane's own look and grid, so the hand-over changes nothing on screen.
import { Unicode11Addon } from "@xterm/addon-unicode11";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import "../styles/terminalFonts.css";
import { SETTINGS_DEFAULTS, type Settings } from "../settings/defaults";
import { themeByName } from "../settings/themes";
import { FIXED_WIDGET_OPTIONS, fontFeatures, widgetOptions } from "./widgetOptions";

export interface EarlyView {
  // Output bytes; `drawn` runs once they are parsed and the frame that shows them is being drawn.
  write(bytes: Uint8Array, drawn: () => void): void;
  remove(): void;
}

// Where the pane will be, in CSS pixels of the window.
export interface EarlyBox {
  left: number;
  top: number;
  width: number;
  height: number;
}

// The inset of the widget inside its pane, as the page's style sheet places it.
const WIDGET_INSET_TOP = 4;
const WIDGET_INSET_LEFT = 6;

// The widget measures its cell from the font it finds when it opens: the
// pane's widget, opened later, finds the bundled font loaded, so this one
// waits for it (a font that cannot load is measured as its fallback, by both).
async function fontLoaded(settings: Settings): Promise<void> {
  const family = widgetOptions(settings).fontFamily;
  try {
    await Promise.all([document.fonts.load(`${settings.fontSize}px ${family}`), document.fonts.load(`bold ${settings.fontSize}px ${family}`)]);
  } catch {
    // Drawn with whatever font is there.
  }
}

// The default font starts loading with this module, before the settings
// are known: most starts draw with it.
void fontLoaded(SETTINGS_DEFAULTS);

export async function openEarlyView(settings: Settings, box: EarlyBox, grid: { cols: number; rows: number }): Promise<EarlyView> {
  await fontLoaded(settings);
  const colors = themeByName(settings.theme);
  const pane = document.createElement("div");
  pane.className = "early-screen";
  pane.setAttribute("aria-hidden", "true");
  // Above the root's frame while it draws, and above the pane's own layers
  // (its "Connecting" veil, its bars) until the pane takes over; below every
  // dialog and banner.
  Object.assign(pane.style, {
    position: "fixed",
    left: `${box.left}px`,
    top: `${box.top}px`,
    width: `${Math.max(0, box.width)}px`,
    height: `${Math.max(0, box.height)}px`,
    overflow: "hidden",
    zIndex: "6",
    pointerEvents: "none",
    background: colors.term.background,
    boxShadow: `inset 0 2px 0 ${colors.ui.accent}`,
  } satisfies Partial<CSSStyleDeclaration>);
  const holder = document.createElement("div");
  Object.assign(holder.style, {
    position: "absolute",
    inset: `${WIDGET_INSET_TOP}px 0 0 ${WIDGET_INSET_LEFT}px`,
    fontFeatureSettings: fontFeatures(settings),
  } satisfies Partial<CSSStyleDeclaration>);
  pane.appendChild(holder);
  document.body.appendChild(pane);
  const term = new Terminal({ ...widgetOptions(settings), ...FIXED_WIDGET_OPTIONS, cols: grid.cols, rows: grid.rows, disableStdin: true });
  // The same widths as the pane's widget gives its characters.
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = "11";
  term.open(holder);
  let removed = false;
  return {
    write(bytes, drawn) {
      if (removed) return;
      // The widget draws a parsed write in the next animation frame; a
      // callback asked for after the parse runs in that frame, after it.
      term.write(bytes, () => requestAnimationFrame(() => drawn()));
    },
    remove() {
      if (removed) return;
      removed = true;
      pane.remove();
      term.dispose();
    },
  };
}

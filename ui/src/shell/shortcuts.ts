// The application's keyboard shortcuts: which chord means what on each
// platform, and the rows of the shortcuts help. Chords the terminal pane
// answers itself (search, history recall, copy) are only listed here, never
// dispatched, so they still reach the pane.
import type { Platform } from "../settings/themes";
import { hasAppModifier, type KeyLike } from "../terminal/input";

export interface ChordEvent extends KeyLike {
  repeat?: boolean;
  isComposing?: boolean;
  keyCode?: number;
}

// The application modifier: ⌘ without Ctrl on macOS; Ctrl and Shift without Meta elsewhere; never Alt.
export { hasAppModifier as hasShortcutModifier };

// Shift is part of the modifier off macOS, so digits and a few punctuation
// keys are read from the physical key rather than the character they make.
const PHYSICAL: Record<string, string> = { Comma: ",", Period: ".", Minus: "-", Equal: "=", Slash: "/" };

export function shortcutKey(e: ChordEvent, platform: Platform): string {
  const code = e.code ?? "";
  if (platform !== "macos") {
    if (/^Digit[1-9]$/.test(code)) return code.slice(5);
    if (PHYSICAL[code]) return PHYSICAL[code];
  }
  // A letter key on a non-Latin layout still means its Latin letter.
  if (/^Key[A-Z]$/.test(code) && !/^[\x00-\x7f]*$/.test(e.key)) return code.slice(3).toLowerCase();
  return e.key.toLowerCase();
}

export type ShortcutIntent =
  | { kind: "shortcuts" | "focusMode" | "reopen" | "newTerminal" | "closePane" | "sidebar" | "settings" }
  | { kind: "launcher" | "palette" | "clear" | "editor" | "snippets" | "fontUp" | "fontDown" }
  | { kind: "split"; dir: "row" | "col" }
  | { kind: "tab"; index: number };

export interface ShortcutContext {
  paletteOpen: boolean;
  // The focus is in an input, a text area or an editable element.
  inField: boolean;
  // ... and that element is the terminal's own input.
  inTerminal: boolean;
}

// What a key-down with the modifier held asks for; null leaves the key alone.
export function shortcutIntent(e: ChordEvent, platform: Platform, ctx: ShortcutContext): ShortcutIntent | null {
  const mac = platform === "macos";
  const shifted = mac && e.shiftKey;
  const key = shortcutKey(e, platform);
  const composing = e.isComposing === true || e.keyCode === 229;
  switch (key) {
    case "/":
      if (shifted || composing || ctx.inField || ctx.inTerminal || e.repeat) return null;
      return { kind: "shortcuts" };
    case "enter":
      if (ctx.paletteOpen || (ctx.inField && !ctx.inTerminal) || e.repeat) return null;
      return { kind: "focusMode" };
    case "r":
      return mac ? null : { kind: "reopen" };
    case "t":
      return shifted ? { kind: "reopen" } : { kind: "newTerminal" };
    case "w":
      return { kind: "closePane" };
    case "d":
      return { kind: "split", dir: shifted ? "col" : "row" };
    case "b":
      return { kind: "sidebar" };
    case ",":
    case "<":
      return { kind: "settings" };
    case ".":
      return e.repeat ? null : { kind: "launcher" };
    case "k":
      return { kind: "palette" };
    case "l":
      return { kind: "clear" };
    case "e":
      return { kind: "editor" };
    case "p":
      return { kind: "snippets" };
    case "=":
    case "+":
      return { kind: "fontUp" };
    case "-":
      return { kind: "fontDown" };
  }
  if (/^[1-9]$/.test(key)) return { kind: "tab", index: Number(key) - 1 };
  return null;
}

export const FONT_SIZE_MIN = 9;
export const FONT_SIZE_MAX = 24;

// ---- the help -------------------------------------------------------------

export interface ShortcutRow {
  category: string;
  keys: string[];
  description: string;
}

type Row = [category: string, keys: string, description: string];

const NAV = "Navigation";
const TERM = "Terminal / tabs";
const PANELS = "Panels";
const EDITOR = "Editor";
const LISTS = "Lists / dialogs";
const FONT_UP = "Increase terminal font size";
const SUGGEST_ALIAS = "Accept inline suggestion when visible (alias)";

// Keys for Windows and Linux; "Mod" stands for the application modifier and
// "Ctl" for the plain editor modifier, written out per platform below. Neither
// is a key name, so a row's own key (the C of copy) is never taken for one.
const ROWS: Row[] = [
  [NAV, "Mod /", "Show keyboard shortcuts (outside text inputs and terminals)"],
  [NAV, "Mod K", "Open command palette"],
  [NAV, "Mod .", "Open Tools launcher (searchable grid of every tool)"],
  [NAV, "Mod 1–9", "Switch to tab 1–9"],
  [TERM, "Mod T", "New local terminal tab"],
  [TERM, "Mod R", "Reopen last closed terminal tab"],
  [TERM, "Mod W", "Close active pane"],
  [TERM, "Mod D", "Split right"],
  [TERM, "Mod Enter", "Toggle focused terminal / split layout (multiple panes)"],
  [TERM, "Mod F", "Search in focused terminal"],
  [TERM, "Mod G", "Recall command history in focused terminal"],
  [TERM, "Mod C", "Copy terminal selection"],
  [TERM, "Mod V", "Paste into terminal"],
  [TERM, "Mod L", "Clear active terminal"],
  [TERM, "Mod =", FONT_UP],
  [TERM, "Mod -", "Decrease terminal font size"],
  [TERM, "Enter", "Next match in terminal search; insert selected command in recall"],
  [TERM, "Shift Enter", "Previous match in terminal search"],
  [TERM, "Shift Tab", "Accept inline suggestion when visible"],
  [TERM, "→", SUGGEST_ALIAS],
  [TERM, "End", SUGGEST_ALIAS],
  [PANELS, "Mod B", "Toggle host sidebar"],
  [PANELS, "Mod ,", "Open settings"],
  [PANELS, "Mod E", "Toggle project editor (requires an active project)"],
  [PANELS, "Mod P", "Open snippets"],
  [PANELS, "Ctl Enter", "Run command in Run on many hosts dialog"],
  [EDITOR, "Ctl S", "Save active file (project or file editor)"],
  [EDITOR, "Ctl W", "Close active project editor tab"],
  [EDITOR, "Ctl G", "Go to line in project editor"],
  [EDITOR, "Ctl O", "Quick-open a project file"],
  [EDITOR, "Ctl P", "Quick-open a project file (alias)"],
  [EDITOR, "Ctl F", "Find in project editor"],
  [EDITOR, "Tab", "Indent in project editor"],
  [EDITOR, "Shift Tab", "Outdent in project editor"],
  [EDITOR, "Escape", "Close quick-open / go-to-line; close editor from tree, tabs or toolbar"],
  [LISTS, "↑", "Previous result in palette, history, recall, quick-open or project search"],
  [LISTS, "↓", "Next result in palette, history, recall, quick-open or project search"],
  [LISTS, "Enter", "Activate selected result; confirm go-to-line or tab rename"],
  [LISTS, "Escape", "Close cheatsheet, palette, feature dialogs, terminal search or recall; cancel tab rename"],
];

function macRows(): Row[] {
  const out: Row[] = [];
  for (const [category, keys, description] of ROWS) {
    let k = keys;
    if (description === "Reopen last closed terminal tab") k = "Mod Shift T";
    else if (description.startsWith("Toggle focused terminal")) k = "Mod Shift Enter";
    else if (description.startsWith("Recall command history")) k = "Mod R";
    out.push([category, k, description]);
    if (description === "Switch to tab 1–9") out.push([NAV, "Mod Q", "Quit Pelko (save session first)"]);
    if (description === "Split right") out.push([TERM, "Mod Shift D", "Split down"]);
    if (description === FONT_UP) out.push([TERM, "Mod +", `${FONT_UP} (alias)`]);
  }
  return out;
}

export function shortcutRows(platform: Platform): ShortcutRow[] {
  const mac = platform === "macos";
  const caps = (k: string) => (k === "Mod" ? (mac ? ["⌘"] : ["Ctrl", "Shift"]) : k === "Ctl" ? [mac ? "⌘" : "Ctrl"] : [k]);
  return (mac ? macRows() : ROWS).map(([category, keys, description]) => ({
    category,
    keys: keys.split(" ").flatMap(caps),
    description,
  }));
}

function searchedText(row: ShortcutRow): string {
  const joined = row.keys.join("+");
  return [
    row.category,
    row.description,
    joined,
    joined.replaceAll("⌘", "Cmd"),
    joined.replaceAll("⌘", "Command"),
    joined.replaceAll("⌘", "Meta"),
    joined.replaceAll("↑", "ArrowUp Up").replaceAll("↓", "ArrowDown Down").replaceAll("→", "ArrowRight Right"),
  ]
    .join(" ")
    .toLowerCase();
}

// Rows holding every white-space separated token of the filter text.
export function filterShortcutRows(rows: readonly ShortcutRow[], filter: string): ShortcutRow[] {
  const tokens = filter.trim().toLowerCase().split(/\s+/).filter(Boolean);
  if (tokens.length === 0) return [...rows];
  return rows.filter((row) => {
    const text = searchedText(row);
    return tokens.every((t) => text.includes(t));
  });
}

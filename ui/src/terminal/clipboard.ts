// The panes' clipboard: writing and reading through the shell (the webview's
// clipboard as the fallback), programs' OSC 52 writes, the ordered copy chain
// of each pane, the page-wide copy keys and copy on mouse release, and
// inserting text into a pane for other features.
import type { Terminal } from "@xterm/xterm";
import { base64ToBytes } from "../bridge/base64";
import { readText, writeText } from "../platform/clipboard";
import { terminalByPane } from "./paneMaps";

// Whether the text reached the clipboard; a copy that fails both ways is lost.
export async function writeClipboardText(text: string): Promise<boolean> {
  try {
    await writeText(text);
    return true;
  } catch {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch {
      return false;
    }
  }
}

export async function readClipboardText(): Promise<string> {
  try {
    return (await readText()) ?? "";
  } catch {
    try {
      return await navigator.clipboard.readText();
    } catch {
      return "";
    }
  }
}

export const OSC52_MAX_CHARS = 4_000_000;

// The text a program's OSC 52 sequence asks to put on the clipboard, or null.
// A read request ("?") is never answered: the clipboard is not the program's
// to read.
export function osc52Text(payload: string): string | null {
  const at = payload.indexOf(";");
  if (at < 0) return null;
  const data = payload.slice(at + 1);
  if (data === "" || data === "?" || data.length > OSC52_MAX_CHARS) return null;
  let bytes: Uint8Array;
  try {
    bytes = base64ToBytes(data.length % 4 ? data.padEnd(data.length + 4 - (data.length % 4), "=") : data);
  } catch {
    return null;
  }
  const text = new TextDecoder("utf-8").decode(bytes);
  return text === "" ? null : text;
}

// Whether a selection is worth putting on the clipboard by copy on select: a
// double-click on empty terminal space selects blanks, and copying those, or
// an empty selection, would only wipe what the user had copied.
export function copyableSelection(text: string): boolean {
  return /\S/.test(text);
}

// Copies of one pane reach the clipboard in the order they were made.
export function copyChain(): (text: string) => Promise<void> {
  let last: Promise<void> = Promise.resolve();
  return (text: string) => (last = last.then(() => writeClipboardText(text).then(() => {})));
}

// ---- inserting into a pane -------------------------------------------------

export type InsertOperation = (text: string) => void;
const inserts = new Map<string, InsertOperation>();

export function setPaneInsert(paneId: string, op: InsertOperation | null): void {
  if (op) inserts.set(paneId, op);
  else inserts.delete(paneId);
}

// Puts a text on a pane's prompt without Enter: the command history and the
// global search use it.
export function insertIntoPane(paneId: string, text: string): boolean {
  const op = inserts.get(paneId);
  if (!op || !text) return false;
  op(text);
  return true;
}

// ---- page-wide copy ---------------------------------------------------------

let copyOnSelect: () => boolean = () => true;
let installed = false;
const pageCopy = copyChain();

const widgetOf = (node: Node | null) => (node instanceof Element ? node : node?.parentElement)?.closest(".xterm") ?? null;
const terminals = (): Terminal[] => [...terminalByPane.values()].map((e) => e.term);
const pageSelection = () => window.getSelection()?.toString() ?? "";

function textToCopy(): string {
  const withSelection = terminals().find((t) => t.hasSelection());
  if (withSelection) return withSelection.getSelection();
  const sel = window.getSelection();
  const text = sel?.toString() ?? "";
  return copyableSelection(text) && widgetOf(sel?.anchorNode ?? null) ? text : "";
}

// Installed by the first pane; the setting is read at each event, whichever
// pane came first.
export function installPageCopyHandlers(readCopyOnSelect: () => boolean): void {
  copyOnSelect = readCopyOnSelect;
  if (installed) return;
  installed = true;
  window.addEventListener(
    "keydown",
    (e) => {
      if (e.key.toLowerCase() !== "c" || !e.metaKey || e.ctrlKey || e.altKey) return;
      if (!widgetOf(document.activeElement)) return;
      const text = textToCopy();
      if (!text) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      void pageCopy(text);
    },
    true,
  );
  window.addEventListener(
    "mouseup",
    () => {
      if (!copyOnSelect()) return;
      setTimeout(() => {
        if (terminals().some((t) => t.hasSelection())) return;
        const text = textToCopy();
        if (copyableSelection(text)) void pageCopy(text);
      }, 90);
    },
    true,
  );
}

// The application's Copy command.
export function copyActiveSelection(): void {
  const focused = document.activeElement;
  const widget = widgetOf(focused);
  if (widget) {
    const term = terminals().find((t) => t.element?.contains(widget) || t.element === widget);
    const text = term?.hasSelection() ? term.getSelection() : pageSelection();
    if (text) void pageCopy(text);
    return;
  }
  if (focused instanceof HTMLInputElement || focused instanceof HTMLTextAreaElement) {
    const text = focused.value.slice(focused.selectionStart ?? 0, focused.selectionEnd ?? 0);
    if (text) void pageCopy(text);
    return;
  }
  if (focused instanceof HTMLElement && focused.isContentEditable) {
    const text = pageSelection();
    if (text) void pageCopy(text);
    return;
  }
  const text = pageSelection();
  if (text) return void pageCopy(text);
  const term = terminals().find((t) => t.hasSelection());
  if (term) void pageCopy(term.getSelection());
}

// The two process-wide tables through which output routing, the status bar
// and the focus helpers find a pane: the pane view enters itself when its
// widget is made and when its session id is known, and leaves on disposal.
import type { FitAddon } from "@xterm/addon-fit";
import type { Terminal } from "@xterm/xterm";

export interface PaneTerminal {
  term: Terminal;
  fit: FitAddon;
}

export const terminalByPane = new Map<string, PaneTerminal>();
export const paneBySession = new Map<number, string>();

// Lets readers (the status bar) follow entries coming and going.
type Listener = () => void;
const listeners = new Set<Listener>();

export function onTerminalsChange(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function setPaneTerminal(paneId: string, entry: PaneTerminal | null): void {
  if (entry) terminalByPane.set(paneId, entry);
  else terminalByPane.delete(paneId);
  for (const l of [...listeners]) l();
}

// The text a pane's widget shows, scrollback included (or only its last
// `lastLines` lines), line by line with trailing blanks cut: what a person
// reading the pane sees.
export function paneScreenText(paneId: string, lastLines = Infinity): string | null {
  const entry = terminalByPane.get(paneId);
  if (!entry) return null;
  const buffer = entry.term.buffer.active;
  const lines: string[] = [];
  for (let i = Math.max(0, buffer.length - lastLines); i < buffer.length; i++) lines.push((buffer.getLine(i)?.translateToString(true) ?? "").trimEnd());
  while (lines.length && lines[lines.length - 1] === "") lines.pop();
  return lines.join("\n");
}

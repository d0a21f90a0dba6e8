// What one button of the focus-mode strip shows for a pane: its number, its
// title and, only when it adds something, where it runs. A local pane is
// titled "Local" and an SSH pane after its host, so repeating the place
// beside the title would read "Local 1 Local".
import type { TerminalPane } from "./workspace";

export interface FocusChip {
  number: number;
  title: string;
  detail: string | null;
  tooltip: string;
}

const KIND_NAMES = { local: "Local", ssh: "SSH", telnet: "Telnet", serial: "Serial" } as const;

export function focusChip(pane: Pick<TerminalPane, "kind" | "title" | "host" | "status" | "error">, index: number): FocusChip {
  const place =
    pane.kind === "local" ? "Local" : pane.host?.label || pane.host?.host || pane.host?.serialPort || KIND_NAMES[pane.kind];
  const title = pane.title.trim() || place;
  const detail = title.toLowerCase() === place.toLowerCase() ? null : place;
  const tooltip = `${title}\n${place} (${pane.status})${pane.error ? `\n${pane.error}` : ""}`;
  return { number: index + 1, title, detail, tooltip };
}

// A plain-text editor for quick changes to one file of either pane.
import type { QuickEditorProps } from "./types";

export type { QuickEditorProps } from "./types";

export function QuickEditor(_props: QuickEditorProps) {
  return null;
}

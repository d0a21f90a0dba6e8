// A read-only look at the beginning of a file of either pane.
import type { FilePreviewDialogProps } from "./types";

export type { FilePreviewDialogProps } from "./types";

export function FilePreviewDialog(_props: FilePreviewDialogProps) {
  return null;
}

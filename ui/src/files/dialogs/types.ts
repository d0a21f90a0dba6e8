// The props of the file manager's small dialogs: a read-only preview, the
// quick editor and the permissions editor, each for one entry of a pane.

// Which pane the entry belongs to: this device, or the host over SFTP.
export type FileSide = "local" | "remote";

export interface FilePreviewDialogProps {
  entry: { name: string; path: string; size: number };
  side: FileSide;
  // The file manager's SFTP connection; null when it is closed (remote reads then fail).
  connectionId: number | null;
  onClose: () => void;
}

export interface QuickEditorProps {
  side: FileSide;
  connectionId: number | null;
  path: string;
  name: string;
  onClose: () => void;
  // Called after every successful save, so the pane can list its folder again.
  onSaved: () => void;
}

export interface PermissionsDialogProps {
  name: string;
  // Nine permission bits (0o777 at most), e.g. from `parsePermissions(entry.perms)`.
  initialMode: number;
  // The chosen mode (masked to nine bits); the file manager applies it and closes the dialog.
  onApply: (mode: number) => void;
  onClose: () => void;
}

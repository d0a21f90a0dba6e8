// The owner, group and other read/write/execute bits of one entry.
import type { PermissionsDialogProps } from "./types";

export type { PermissionsDialogProps } from "./types";

// The mode an entry's nine-character rwx text stands for; 0o644 when it is too short to tell.
export function parsePermissions(perms: string | undefined | null): number {
  const text = perms ?? "";
  if (text.length < 9) return 0o644;
  let mode = 0;
  for (let i = 0; i < 9; i++) if (text[i] === "rwxrwxrwx"[i]) mode |= 1 << (8 - i);
  return mode;
}

export function PermissionsDialog(_props: PermissionsDialogProps) {
  return null;
}

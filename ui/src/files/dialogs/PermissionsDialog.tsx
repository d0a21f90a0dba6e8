// The owner, group and other read/write/execute bits of one entry; the file
// manager applies the chosen mode.
import { useState } from "react";
import { Icon } from "../../shell/icons";
import { Modal } from "../../shell/Modal";
import "../../styles/file-dialogs.css";
import type { PermissionsDialogProps } from "./types";

export type { PermissionsDialogProps } from "./types";

const ALL_BITS = 0o777;

export const PERMISSION_ROWS = [
  { label: "Owner", read: 256, write: 128, execute: 64 },
  { label: "Group", read: 32, write: 16, execute: 8 },
  { label: "Other", read: 4, write: 2, execute: 1 },
] as const;
const COLUMNS = [
  ["read", "Read"],
  ["write", "Write"],
  ["execute", "Exec"],
] as const;

// The mode an entry's nine-character rwx text stands for; 0o644 when it is too short to tell.
export function parsePermissions(perms: string | undefined | null): number {
  const text = perms ?? "";
  if (text.length < 9) return 0o644;
  let mode = 0;
  for (let i = 0; i < 9; i++) if (text[i] === "rwxrwxrwx"[i]) mode |= 1 << (8 - i);
  return mode;
}

export const octalText = (mode: number) => (mode & ALL_BITS).toString(8).padStart(3, "0");

export function PermissionsDialog({ name, initialMode, onApply, onClose }: PermissionsDialogProps) {
  const [mode, setMode] = useState(initialMode & ALL_BITS);
  const title = `🔐 ${name}`;
  return (
    <Modal label={title} className="file-permissions" onEscape={onClose} onBackdrop={onClose}>
      <div className="file-dialog-title">
        <h2>
          <Icon name="lock" size={16} /> {name}
        </h2>
        <button type="button" className="file-dialog-close" title="Close (Esc)" aria-label="Close (Esc)" onClick={onClose}>
          ✕
        </button>
      </div>
      <table className="permissions-grid">
        <thead>
          <tr>
            <th />
            {COLUMNS.map(([, heading]) => (
              <th key={heading}>{heading}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {PERMISSION_ROWS.map((row) => (
            <tr key={row.label}>
              <th scope="row">{row.label}</th>
              {COLUMNS.map(([key]) => (
                <td key={key}>
                  <input
                    type="checkbox"
                    aria-label={`${row.label} ${key}`}
                    checked={(mode & row[key]) !== 0}
                    onChange={() => setMode((m) => m ^ row[key])}
                  />
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
      <p className="permissions-octal">Octal {octalText(mode)}</p>
      <div className="modal-actions">
        <button type="button" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="btn-accent" onClick={() => onApply(mode & ALL_BITS)}>
          Apply
        </button>
      </div>
    </Modal>
  );
}

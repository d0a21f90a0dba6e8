// Asks for a password or a key passphrase before a connection, with the
// offer to keep it in the system keyring.
import { useState } from "react";
import { Modal } from "../shell/Modal";

export interface SecretPromptProps {
  heading: string;
  label: string;
  // Why it is asked again, above the field.
  note?: string;
  onSubmit: (secret: string, remember: boolean) => void;
  onCancel: () => void;
}

export function SecretPromptDialog({ heading, label, note, onSubmit, onCancel }: SecretPromptProps) {
  const [secret, setSecret] = useState("");
  const [remember, setRemember] = useState(true);
  return (
    <Modal label={heading} onEscape={onCancel} onBackdrop={onCancel}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (secret) onSubmit(secret, remember);
        }}
      >
        <h2>{heading}</h2>
        {note && <p className="prompt-note">{note}</p>}
        <label className="prompt-field">
          {label}
          <input type="password" autoFocus autoComplete="off" value={secret} onChange={(e) => setSecret(e.target.value)} />
        </label>
        <label className="label-inline">
          <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
          Save to system keyring
        </label>
        <div className="modal-actions">
          <button type="button" onClick={onCancel}>
            Cancel
          </button>
          <button type="submit" className="btn-accent" disabled={!secret}>
            Connect
          </button>
        </div>
      </form>
    </Modal>
  );
}

export function passwordPromptText(host: { label?: string; host: string; username: string }, refused = false) {
  return {
    heading: `Connect to ${host.label || host.host}`,
    label: `Password for ${host.username}@${host.host}`,
    ...(refused
      ? { note: "The saved password was refused by the server. Enter it again; the new one is saved once it works." }
      : {}),
  };
}

export function passphrasePromptText(target: { label?: string; host: string; key_path?: string | null }) {
  return {
    heading: `Unlock key for ${target.label || target.host}`,
    label: `Passphrase for ${target.key_path || "the private key"}`,
  };
}

// The connection form of the explorer: new or edit, the engine's fields, the
// password and whether the system keyring remembers it. Nothing here is
// stored; the panel saves what the form submits.
import { useState, type FormEvent } from "react";
import type { HostRecord } from "../bridge/backend";
import { DB_ENGINES, defaultPortFor, ENGINE_LABELS, type DbConnection, type DbEngine } from "./client";
import type { ConnectionForm } from "./connections";

export interface ConnectionFormViewProps {
  form: ConnectionForm;
  // The edited record; none for a new connection.
  editing: DbConnection | null;
  hosts: readonly HostRecord[];
  busy: boolean;
  message: string | null;
  onChange(form: ConnectionForm): void;
  onSubmit(): void;
  onCancel(): void;
  onForgetPassword(): void;
}

export const isSshHost = (h: HostRecord) => !h.protocol || h.protocol === "ssh";
const hostLabel = (h: HostRecord) => (typeof h.label === "string" && h.label) || h.host;

type TextKey = "filePath" | "host" | "user" | "database";

function TextField({ label, field, form, set, required }: {
  label: string;
  field: TextKey;
  form: ConnectionForm;
  set(patch: Partial<ConnectionForm>): void;
  required?: boolean;
}) {
  return (
    <label className="prompt-field">
      {label}
      <input required={required} value={form[field]} onChange={(e) => set({ [field]: e.target.value })} />
    </label>
  );
}

export function ConnectionFormView({ form, editing, hosts, busy, message, onChange, onSubmit, onCancel, onForgetPassword }: ConnectionFormViewProps) {
  const [showPassword, setShowPassword] = useState(false);
  const set = (patch: Partial<ConnectionForm>) => onChange({ ...form, ...patch });
  const sshHosts = hosts.filter(isSshHost);
  const stored = editing?.hasStoredPassword === true;
  const submit = (e: FormEvent) => {
    e.preventDefault();
    onSubmit();
  };
  const defaultPort = defaultPortFor(form.engine);
  return (
    <form className="db-connection-form" aria-label={editing ? "Edit connection" : "New connection"} noValidate onSubmit={submit}>
      <fieldset disabled={busy}>
        <label className="prompt-field">
          Name
          <input required maxLength={80} autoFocus value={form.name} onChange={(e) => set({ name: e.target.value })} />
        </label>
        <label className="prompt-field">
          Engine
          <select value={form.engine} onChange={(e) => set({ engine: e.target.value as DbEngine })}>
            {DB_ENGINES.map((engine) => (
              <option key={engine} value={engine}>
                {ENGINE_LABELS[engine]}
              </option>
            ))}
          </select>
        </label>
        <div className="prompt-field" role="radiogroup" aria-label="Location">
          Location
          <label className="label-inline">
            <input type="radio" name="db-location" checked={form.locKind === "local"} onChange={() => set({ locKind: "local" })} />
            Local
          </label>
          <label className="label-inline">
            <input
              type="radio"
              name="db-location"
              checked={form.locKind === "ssh"}
              disabled={!sshHosts.length}
              onChange={() => set({ locKind: "ssh" })}
            />
            SSH host {!sshHosts.length && <span className="muted">(no saved hosts)</span>}
          </label>
        </div>
        {form.locKind === "ssh" && (
          <label className="prompt-field">
            Saved host
            <select value={form.hostId} onChange={(e) => set({ hostId: e.target.value })}>
              <option value="">Select a saved host…</option>
              {sshHosts.map((h) => (
                <option key={String(h.id)} value={String(h.id)}>
                  {hostLabel(h)}
                </option>
              ))}
            </select>
          </label>
        )}
        {form.engine === "sqlite" ? (
          <TextField label="Database file path" field="filePath" form={form} set={set} required />
        ) : (
          <>
            <TextField label="Host" field="host" form={form} set={set} />
            <label className="prompt-field">
              Port
              <input
                type="number"
                min={1}
                max={65535}
                placeholder={String(defaultPort)}
                value={form.port}
                onChange={(e) => set({ port: e.target.value })}
              />
            </label>
            {form.locKind === "ssh" && (
              <p className="muted db-ssh-hint">
                Over SSH, <strong>Host</strong>/<strong>Port</strong> is the database as seen from the SSH host — usually <code>127.0.0.1</code> and
                the engine's port ({defaultPort}), not the SSH host or port 22.
              </p>
            )}
            <TextField label="User" field="user" form={form} set={set} />
            <TextField label="Database" field="database" form={form} set={set} />
            <label className="prompt-field">
              Password
              <span className="db-password">
                <input
                  type={showPassword ? "text" : "password"}
                  autoComplete="new-password"
                  placeholder={stored ? "•••••••• (leave blank to keep the saved one)" : undefined}
                  value={form.password}
                  onChange={(e) => set({ password: e.target.value })}
                />
                <button type="button" onClick={() => setShowPassword((v) => !v)}>
                  {showPassword ? "Hide password" : "Show password"}
                </button>
              </span>
            </label>
            <label className="label-inline">
              <input type="checkbox" checked={form.remember} onChange={(e) => set({ remember: e.target.checked })} />
              Remember in system keyring (unchecked: kept in memory for this app session only)
            </label>
            {stored && (
              <p className="muted db-stored-password">
                {" A password is saved in the system keyring for this connection."}{" "}
                <button type="button" onClick={onForgetPassword}>
                  Forget saved password
                </button>
              </p>
            )}
          </>
        )}
        {message && (
          <p className="field-error" role="alert">
            {message}
          </p>
        )}
        <div className="modal-actions">
          <button type="button" onClick={onCancel}>
            Cancel
          </button>
          <button type="submit" className="btn-accent">
            {editing ? "Save connection" : "Add connection"}
          </button>
        </div>
      </fieldset>
    </form>
  );
}

// The "Sync" section of the settings dialog: setting sync up with a new or
// an existing code, its status, "Sync now" and "Disable", the encrypted
// conflict backups, and forgetting the cloud copies. The code is handed on
// once and never kept.
import { useEffect, useState } from "react";
import { generateSyncCode } from "./documents";
import type { ConflictEntry, SyncStatus } from "./engine";

export interface SyncSectionProps {
  status: SyncStatus;
  onEnableSync(code: string): Promise<void>;
  onDisableSync(): Promise<void>;
  // null when the user declined.
  onForgetSync(): Promise<{ deleted: string[]; failed: string[] } | null>;
  onSyncNow(): void;
  listConflicts(): ConflictEntry[];
  previewConflict(doc: string, id: string): Promise<{ summary: string }>;
  resolveConflict(doc: string, id: string, action: "restore" | "dismiss"): Promise<void>;
}

const text = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

export function syncStatusLine(s: SyncStatus, time: (ms: number) => string = (ms) => new Date(ms).toLocaleTimeString()) {
  if (!s.enabled) return "Off";
  if (s.syncing) return "Syncing…";
  if (!s.online) return "Offline — will retry";
  if (s.lastError) return s.lastError;
  if (s.lastSyncedAt !== null) return `Last synced ${time(s.lastSyncedAt)}`;
  return "On";
}

type Step = "idle" | "new" | "existing";

export function SyncSettingsSection(props: SyncSectionProps) {
  const { status } = props;
  const [step, setStep] = useState<Step>("idle");
  const [code, setCode] = useState("");
  const [saved, setSaved] = useState(false);
  const [enabling, setEnabling] = useState(false);
  const [setupError, setSetupError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [info, setInfo] = useState<string | null>(null);
  const [conflicts, setConflicts] = useState<ConflictEntry[]>([]);
  const [open, setOpen] = useState(false);
  const [previews, setPreviews] = useState<Record<string, string>>({});

  const reload = () => {
    try {
      setConflicts(status.enabled ? props.listConflicts() : []);
    } catch {
      setConflicts([]);
    }
  };
  useEffect(reload, [status.enabled, status.lastSyncedAt]);

  const cancel = () => {
    setStep("idle");
    setCode("");
    setSaved(false);
    setSetupError(null);
  };
  const enable = async () => {
    setEnabling(true);
    setSetupError(null);
    try {
      await props.onEnableSync(code.trim());
      cancel();
    } catch (e) {
      setSetupError(text(e));
    } finally {
      setEnabling(false);
    }
  };
  // Disable and forget: one at a time, each clearing the other's message.
  const busyAction = async (work: () => Promise<void>, failure: string) => {
    setBusy(true);
    setError(null);
    setInfo(null);
    try {
      await work();
    } catch (e) {
      setError(`${failure}${text(e)}`);
    } finally {
      setBusy(false);
    }
  };
  const disable = () =>
    busyAction(() => props.onDisableSync(), "Could not fully disable sync (key material was not removed): ");
  const forget = () =>
    busyAction(async () => {
      const r = await props.onForgetSync();
      if (r)
        setInfo(
          r.failed.length
            ? `Sync disabled. Some cloud copies could not be deleted and may remain: ${r.failed.join(", ")}. Re-enable with your code to retry.`
            : "All cloud copies deleted and sync disabled. Your local data is untouched.",
        );
    }, "Cloud deletes were attempted but disabling sync failed: ");
  const preview = async (c: ConflictEntry) => {
    let shown: string;
    try {
      shown = (await props.previewConflict(c.type, c.id)).summary;
    } catch (e) {
      shown = `Could not decrypt: ${text(e)}`;
    }
    setPreviews((p) => ({ ...p, [c.id]: shown }));
  };
  const resolve = async (c: ConflictEntry, action: "restore" | "dismiss") => {
    try {
      await props.resolveConflict(c.type, c.id, action);
    } catch (e) {
      setPreviews((p) => ({ ...p, [c.id]: text(e) }));
    }
    reload();
  };

  const canEnable = !enabling && code.trim() !== "" && (step !== "new" || saved);

  return (
    <div className="settings-rows sync-section">
      {status.enabled ? (
        <div className="settings-row">
          <span>
            Cloud sync: <b>on</b>
            <br />
            <span className="settings-small sync-status" title={status.lastError ?? undefined}>
              {syncStatusLine(status)}
            </span>
          </span>
          <span className="settings-row-action">
            <button disabled={busy} onClick={props.onSyncNow}>
              Sync now
            </button>
            <button className="btn-danger" disabled={busy} onClick={() => void disable()}>
              Disable
            </button>
          </span>
        </div>
      ) : step === "idle" ? (
        <>
          <div className="settings-row">
            <span>
              Cloud sync: <b>off</b>
              <br />
              <span className="settings-small">
                End-to-end encrypted. Hosts, snippets, settings &amp; workspaces sync across your devices; passwords
                &amp; key passphrases never leave this machine.
              </span>
            </span>
            <span className="settings-row-action">
              <button
                onClick={() => {
                  setCode(generateSyncCode());
                  setSaved(false);
                  setStep("new");
                }}
              >
                Set up →
              </button>
              <button
                onClick={() => {
                  setCode("");
                  setStep("existing");
                }}
              >
                I have a code
              </button>
            </span>
          </div>
        </>
      ) : (
        <div className="sync-setup">
          {step === "new" ? (
            <>
              <label>
                Your sync code
                <input
                  className="mono"
                  readOnly
                  aria-label="Your sync code"
                  value={code}
                  onFocus={(e) => e.currentTarget.select()}
                />
              </label>
              <p className="form-note">
                <b>Save this code now.</b> It is the only way to recover your synced data and to add another device. We
                never see it and cannot reset it — lose it and the synced copy is unrecoverable (your local data is
                unaffected).
              </p>
              <label className="checkbox-row">
                <input type="checkbox" checked={saved} onChange={(e) => setSaved(e.target.checked)} />
                I've saved my sync code somewhere safe
              </label>
            </>
          ) : (
            <>
              <label>
                Enter your existing sync code
                <input
                  autoFocus
                  aria-label="Sync code"
                  placeholder="Paste the code from your other device"
                  value={code}
                  onChange={(e) => setCode(e.target.value)}
                />
              </label>
              <p className="settings-small">This device will pull and decrypt the data already synced under that code.</p>
            </>
          )}
          {setupError && <p className="hostkey-danger sync-error">{setupError}</p>}
          <div className="modal-actions">
            <button className="btn-accent" disabled={!canEnable} onClick={() => void enable()}>
              {enabling ? "Enabling…" : "Enable sync"}
            </button>
            <button disabled={enabling} onClick={cancel}>
              Cancel
            </button>
          </div>
        </div>
      )}

      {conflicts.length > 0 && (
        <div className="sync-conflicts">
          <button className="sync-conflicts-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
            {open ? "▾" : "▸"} Conflict backups ({conflicts.length})
          </button>
          {open &&
            conflicts.map((c) => (
              <div className="sync-conflict" key={c.id} data-conflict={c.id}>
                <span>
                  <b>{c.type}</b> · {c.side === "local" ? "your copy" : "remote copy"} · {new Date(c.savedAt).toLocaleString()}
                </span>
                <button onClick={() => void preview(c)}>Preview</button>
                {previews[c.id] && <span className="settings-small sync-preview">{previews[c.id]}</span>}
                <button onClick={() => void resolve(c, "restore")}>
                  {c.side === "local" ? "Restore my copy" : "Take remote copy"}
                </button>
                <button onClick={() => void resolve(c, "dismiss")}>Dismiss</button>
              </div>
            ))}
        </div>
      )}

      {status.enabled && <hr />}
      {status.enabled && (
        <div className="settings-row">
          <span>
            <span className="settings-small">Deletes every cloud copy and turns sync off on this device. Your local data stays.</span>
          </span>
          <span className="settings-row-action">
            <button className="btn-danger" disabled={busy} onClick={() => void forget()}>
              Forget my synced data…
            </button>
          </span>
        </div>
      )}
      {error && <p className="hostkey-danger sync-error">{error}</p>}
      {info && <p className="settings-small sync-info">{info}</p>}
    </div>
  );
}

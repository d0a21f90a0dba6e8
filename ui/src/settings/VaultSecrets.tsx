// The named secrets the vault holds for `${vault:NAME}` references. Values are
// write-only: the list shows names, and a typed value never appears in a
// message.
import { useCallback, useEffect, useState } from "react";
import { backend } from "../bridge/backend";
import { isVaultSecretName, redactErrorText } from "../vault/references";

const text = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
const REF = <code>{"${vault:NAME}"}</code>;

export function VaultSecrets({ vault }: { vault: { enabled: boolean; unlocked: boolean } }) {
  const open = vault.enabled && vault.unlocked;
  const [names, setNames] = useState<string[]>([]);
  const [readError, setReadError] = useState<string | null>(null);
  const [name, setName] = useState("");
  const [value, setValue] = useState("");
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [confirming, setConfirming] = useState<string | null>(null);

  const reload = useCallback(() => {
    backend.vaultListSecretNames().then(
      (list) => {
        setNames(list);
        setReadError(null);
      },
      (e) => setReadError(text(e)),
    );
  }, []);

  useEffect(() => {
    if (open) {
      reload();
      return;
    }
    setNames([]);
    setName("");
    setValue("");
    setConfirming(null);
    setReadError(null);
    setSaveError(null);
  }, [open, reload]);

  if (!vault.enabled) {
    return (
      <div className="settings-row">
        <span>
          Injection secrets
          <br />
          <span className="settings-small">
            Enable the encrypted vault above to store secrets you can reference as {REF} in <code>.env</code> values,
            task commands and SSH startup commands.
          </span>
        </span>
      </div>
    );
  }
  if (!vault.unlocked) {
    return (
      <div className="settings-row">
        <span>
          Vault secrets: <b>locked</b>
          <br />
          <span className="settings-small">
            Unlock the vault to manage secrets you reference as {REF} in <code>.env</code> values, task commands and SSH
            startup commands.
          </span>
        </span>
      </div>
    );
  }

  const trimmed = name.trim();
  const valid = isVaultSecretName(trimmed);
  const exists = valid && names.includes(trimmed);
  const canSave = !saving && valid && value !== "";
  const save = async () => {
    if (!canSave) return;
    setSaving(true);
    setSaveError(null);
    try {
      await backend.vaultSetSecret(trimmed, value);
      setName("");
      setValue("");
      reload();
    } catch (e) {
      setSaveError(redactErrorText(e, value));
    } finally {
      setSaving(false);
    }
  };
  const enter = (e: { key: string }) => e.key === "Enter" && save();

  return (
    <div className="settings-secrets">
      <div className="settings-row">
        <span>
          Named injection secrets
          <br />
          <span className="settings-small">
            Reference these anywhere with {REF} — in <code>.env</code> values (<code>{"API_TOKEN=${vault:TOKEN}"}</code>),
            task commands (<code>{'curl -H "Authorization: Bearer ${vault:TOKEN}"'}</code>) and SSH startup commands.
            Values are resolved in memory at run time only; your saved config keeps the literal text. If the vault is
            locked the run fails rather than running with an empty value. Stored values are write-only and are never
            shown here.
          </span>
        </span>
      </div>
      {readError ? (
        <p className="hostkey-danger">{readError}</p>
      ) : names.length === 0 ? (
        <p className="settings-small">No secrets yet.</p>
      ) : (
        names.map((n) => (
          <div className="settings-row" key={n}>
            <code>{`\${vault:${n}}`}</code>
            <span className="settings-row-action">
              {confirming === n ? (
                <>
                  <span>Delete {n}?</span>
                  <button
                    className="btn-danger"
                    onClick={() => {
                      setConfirming(null);
                      backend.vaultDeleteSecret(n).then(reload, (e) => setReadError(text(e)));
                    }}
                  >
                    Delete
                  </button>
                  <button onClick={() => setConfirming(null)}>Cancel</button>
                </>
              ) : (
                <button className="btn-danger" aria-label={`Delete secret ${n}`} onClick={() => setConfirming(n)}>
                  Delete
                </button>
              )}
            </span>
          </div>
        ))
      )}
      <div className="form-grid">
        <input
          style={{ fontFamily: "var(--mono)" }}
          placeholder="NAME (letters, digits, _)"
          value={name}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={enter}
        />
        <input type="password" placeholder="value (write-only)" value={value} onChange={(e) => setValue(e.target.value)} onKeyDown={enter} />
      </div>
      {trimmed !== "" && !valid && (
        <p className="hostkey-danger">Name must be letters, digits and underscores, not starting with a digit (≤128 chars).</p>
      )}
      {exists && <p className="settings-small">A secret named {trimmed} already exists — saving replaces its value.</p>}
      {saveError && <p className="hostkey-danger">{saveError}</p>}
      <div className="modal-actions">
        <button className="btn-accent" disabled={!canSave} onClick={save}>
          {saving ? "Saving…" : exists ? "Replace" : "Add"}
        </button>
      </div>
    </div>
  );
}

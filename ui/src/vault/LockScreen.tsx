// The window-filling layer that asks for the vault's passcode: to unlock, or
// to set one when the vault is being enabled. It lies above every dialog and
// keeps a bar of its own with the window's buttons, so a locked window can
// still be moved, minimised and closed.
import { useEffect, useRef, useState } from "react";
import { Wordmark } from "../settings/Wordmark";
import { dragRegion } from "../shell/dragRegion";
import { keepTabInside, Modal, returnFocus } from "../shell/Modal";
import { WindowControls } from "../shell/TitleBar";
import { BIOMETRIC_NAME, PASSCODE_RULE, PASSCODES_DIFFER, passcodeProblem, type VaultFlows } from "./useVault";

// Focuses a field with its text selected, so what is typed next replaces it.
const selectAll = (field: HTMLInputElement | null) => {
  field?.focus();
  field?.select();
};

export function LockScreen({ flows }: { flows: VaultFlows }) {
  const [passcode, setPasscode] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const [local, setLocal] = useState<string | null>(null);
  const set = flows.mode === "set";
  const busy = flows.pending;
  const passcodeField = useRef<HTMLInputElement>(null);
  const confirmationField = useRef<HTMLInputElement>(null);
  const submit = () => {
    if (!passcode || busy) return;
    if (set) {
      const problem = passcodeProblem(passcode, confirmation);
      setLocal(problem);
      if (problem === PASSCODE_RULE) selectAll(passcodeField.current);
      else if (problem === PASSCODES_DIFFER) selectAll(confirmationField.current);
      else void flows.enable(passcode);
    } else {
      void flows.unlock(passcode);
    }
  };
  // A refused passcode (the fields were disabled while it was tried) is
  // selected once they are back, so typing the next one replaces it.
  const { error } = flows;
  useEffect(() => {
    if (error && !busy) selectAll(passcodeField.current);
  }, [error, busy]);
  const layer = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const closing = layer.current;
    return () => returnFocus(closing);
  }, []);
  // The length rule stands under the field from the start; a passcode that
  // breaks it turns the rule itself into the error.
  const ruleBroken = set && local === PASSCODE_RULE;
  const shownError = ruleBroken ? null : (set && local) || flows.error;
  const card = useRef<HTMLFormElement>(null);
  return (
    <div
      ref={layer}
      className="lockscreen"
      data-mode={flows.mode}
      // The keyboard stays on the lock screen: dialogs left open below it
      // never see Tab or Escape.
      onKeyDown={(e) => {
        if (e.key !== "Tab" && e.key !== "Escape") return;
        e.stopPropagation();
        if (e.key === "Tab" && card.current) keepTabInside(e.nativeEvent, card.current);
      }}
    >
      <div className="lockscreen-bar" {...dragRegion}>
        <WindowControls />
      </div>
      <form
        ref={card}
        className="lock-card"
        onSubmit={(e) => {
          e.preventDefault();
          submit();
        }}
      >
        <Wordmark />
        <h2>{set ? "Set a passcode" : "Locked"}</h2>
        <p className="settings-small">
          {set ? (
            "This passcode encrypts your saved hosts and locks the app."
          ) : (
            <>
              Enter your passcode to unlock <Wordmark />.
            </>
          )}
        </p>
        <input
          ref={passcodeField}
          type="password"
          autoFocus
          autoComplete="off"
          aria-label="Passcode"
          aria-describedby={set ? "lock-rule" : undefined}
          placeholder="Passcode"
          disabled={busy}
          value={passcode}
          onChange={(e) => setPasscode(e.target.value)}
        />
        {set && (
          <p id="lock-rule" className={ruleBroken ? "lock-rule lock-error" : "lock-rule settings-small"} role={ruleBroken ? "alert" : undefined}>
            {PASSCODE_RULE}
          </p>
        )}
        {set && (
          <input
            ref={confirmationField}
            type="password"
            autoComplete="off"
            aria-label="Confirm passcode"
            placeholder="Confirm passcode"
            disabled={busy}
            value={confirmation}
            onChange={(e) => setConfirmation(e.target.value)}
          />
        )}
        {shownError && (
          <p className="lock-error" role="alert">
            {shownError}
          </p>
        )}
        <button type="submit" className="btn-accent" disabled={busy}>
          {busy ? "Please wait..." : set ? "Enable & lock" : "Unlock"}
        </button>
        {!set && flows.biometricOffered && (
          <button type="button" disabled={busy || flows.bioPending} onClick={() => void flows.biometricUnlock()}>
            {flows.bioPending ? `Waiting for ${BIOMETRIC_NAME}...` : `Unlock with ${BIOMETRIC_NAME}`}
          </button>
        )}
        {set && (
          <button type="button" disabled={busy} onClick={flows.cancel}>
            Cancel
          </button>
        )}
      </form>
    </div>
  );
}

// A passcode asked for in a masked field (the disable and biometric flows).
export function PasscodePrompt({ message, onAnswer }: { message: string; onAnswer(passcode: string | null): void }) {
  const [value, setValue] = useState("");
  return (
    <Modal label="Vault passcode" onEscape={() => onAnswer(null)} onBackdrop={() => onAnswer(null)}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          onAnswer(value || null);
        }}
      >
        <label className="prompt-field">
          {message}
          <input type="password" autoFocus autoComplete="off" value={value} onChange={(e) => setValue(e.target.value)} />
        </label>
        <div className="modal-actions">
          <button type="button" onClick={() => onAnswer(null)}>
            Cancel
          </button>
          <button type="submit" className="btn-accent" disabled={!value}>
            OK
          </button>
        </div>
      </form>
    </Modal>
  );
}

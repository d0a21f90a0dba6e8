// The question asked before a destructive command runs: what it is, why it
// is risky, where it would run. Cancel holds the focus.
import { useState } from "react";
import { Modal } from "../shell/Modal";
import type { DangerQuestion } from "./dangerGuard";

const BADGE = { high: "High risk", medium: "Caution", low: "Heads up" } as const;

export function DangerConfirmDialog({ question }: { question: DangerQuestion }) {
  const [dismiss, setDismiss] = useState(false);
  const { finding, targets } = question;
  const cancel = () => question.answer(false, false);
  return (
    <Modal
      label="Confirm a potentially destructive command"
      role="alertdialog"
      className="danger-confirm"
      onEscape={cancel}
      onBackdrop={cancel}
    >
      <h2 className="danger-heading">
        <span className="danger-icon" aria-hidden="true">
          ⚠
        </span>
        Run this command?
        <span className={`danger-badge danger-${finding.severity}`}>{BADGE[finding.severity]}</span>
      </h2>
      <p className="danger-reason">{finding.reason}</p>
      <div className="danger-field">
        <div className="danger-field-title">Command</div>
        <pre className="danger-command">{question.text}</pre>
      </div>
      {targets.length > 0 && (
        <div className="danger-field">
          <div className="danger-field-title">{targets.length > 1 ? `Will run on ${targets.length} targets` : "Will run on"}</div>
          <ul className="danger-targets">
            {targets.map((t, i) => (
              <li key={i}>
                {t.label}
                {t.subLabel && <span className="danger-sublabel"> {t.subLabel}</span>}
              </li>
            ))}
          </ul>
        </div>
      )}
      {question.dismissible && (
        <label className="label-inline danger-dismiss">
          <input type="checkbox" checked={dismiss} onChange={(e) => setDismiss(e.target.checked)} />
          Don't warn for this exact command again this session
        </label>
      )}
      <div className="modal-actions">
        <button type="button" autoFocus onClick={cancel}>
          Cancel
        </button>
        <button type="button" className="btn-danger-solid" onClick={() => question.answer(true, dismiss)}>
          Run anyway
        </button>
      </div>
    </Modal>
  );
}

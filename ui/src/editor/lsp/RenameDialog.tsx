// The rename dialog over its tab: the new name, then the checked edit for
// review before anything is written.
import { Modal } from "../../shell/Modal";
import { baseName } from "../textRules";
import type { RenameState } from "./editorLsp";
import { renameSummary } from "./rename";

export interface RenameDialogProps {
  state: RenameState;
  onText(text: string): void;
  onSubmit(): void;
  onApply(): void;
  onCancel(): void;
}

const otherText = (edits: { newText: string }[], name: string) => edits.some((e) => e.newText !== name);

export function RenameDialog({ state, onText, onSubmit, onApply, onCancel }: RenameDialogProps) {
  // Nothing may interrupt the apply once it runs.
  const cancel = () => {
    if (state.phase === "input" || !state.busy) onCancel();
  };
  if (state.phase === "input") {
    return (
      <Modal label="Rename symbol" className="editor-rename" onEscape={cancel} onBackdrop={cancel}>
        <h2>Rename symbol</h2>
        <input
          autoFocus
          aria-label="New name"
          spellCheck={false}
          disabled={state.busy}
          value={state.current}
          onChange={(e) => onText(e.target.value)}
          onKeyDown={(e) => {
            if (e.nativeEvent.isComposing) return;
            if (e.key === "Enter") onSubmit();
            else if (e.key === "Escape") cancel();
            else return;
            e.preventDefault();
            e.stopPropagation();
          }}
        />
        {state.error && <div role="alert" className="editor-error">{state.error}</div>}
        <div className="dialog-actions">
          <button type="button" onClick={cancel}>Cancel</button>
          <button type="button" className="primary" disabled={state.busy || !state.current.trim()} onClick={onSubmit}>
            {state.busy ? "Preparing…" : "Rename"}
          </button>
        </div>
      </Modal>
    );
  }
  const warn = state.files.some((f) => otherText(f.edits, state.newName));
  return (
    <Modal label="Rename preview" className="editor-rename" onEscape={cancel} onBackdrop={cancel}>
      <h2>
        Rename to <code>{state.newName}</code>
      </h2>
      <p className="editor-rename-summary">{renameSummary(state.totalEdits, state.files.length)}</p>
      <ul className="editor-rename-files">
        {state.files.map((f) => (
          <li key={f.path}>
            <span title={f.path}>{baseName(f.path)}</span>
            {otherText(f.edits, state.newName) && <span title="Some edits insert text other than the new name"> ⚠</span>}
            <span> {f.edits.length}</span>
          </li>
        ))}
      </ul>
      {warn && <p>⚠ Some edits insert text other than “{state.newName}”. Review before applying.</p>}
      {state.error && <div role="alert" className="editor-error">{state.error}</div>}
      <div className="dialog-actions">
        <button type="button" disabled={state.busy} onClick={cancel}>Cancel</button>
        <button type="button" className="danger" disabled={state.busy} onClick={onApply}>
          {state.busy ? "Applying…" : "Apply rename"}
        </button>
      </div>
    </Modal>
  );
}

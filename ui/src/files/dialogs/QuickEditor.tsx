// A plain-text editor for quick changes to one file of either pane. A file
// that may have been cut at the size limit is shown read-only. A save that
// finds the file changed since it was opened writes nothing and says so; the
// user then reloads, or overwrites on purpose.
import { useCallback, useEffect, useRef, useState } from "react";
import { ask } from "../../platform/dialog";
import { showMessage } from "../../shell/dialogs";
import { Modal } from "../../shell/Modal";
import "../../styles/file-dialogs.css";
import { EditConflict, errorText, openForEdit, saveEdit, TRUNCATED_TEXT, type FileStamp } from "./fileText";
import type { QuickEditorProps } from "./types";

export type { QuickEditorProps } from "./types";

export function QuickEditor({ side, connectionId, path, name, onClose, onSaved }: QuickEditorProps) {
  const [text, setText] = useState("");
  const [baseline, setBaseline] = useState("");
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const [readOnly, setReadOnly] = useState(false);
  const [loadError, setLoadError] = useState("");
  const [conflict, setConflict] = useState("");
  const [generation, setGeneration] = useState(0);

  const stamp = useRef<FileStamp | null>(null);
  const savingNow = useRef(false);
  const closing = useRef(false);
  const live = useRef({ text, baseline, loading, readOnly, loadError });
  live.current = { text, baseline, loading, readOnly, loadError };
  const saved = useRef(onSaved);
  saved.current = onSaved;
  const modified = text !== baseline;

  useEffect(() => {
    let gone = false;
    setLoading(true);
    setLoadError("");
    setConflict("");
    openForEdit(side, connectionId, path).then(
      (opened) => {
        if (gone) return;
        stamp.current = opened.stamp;
        setText(opened.text);
        setBaseline(opened.text);
        setReadOnly(opened.readOnly);
        setLoading(false);
      },
      (e) => {
        if (gone) return;
        const why = errorText(e);
        stamp.current = null;
        setText("");
        setBaseline("");
        setLoadError(why);
        setLoading(false);
        showMessage(why, { title: "Could not open file", kind: "error" });
      },
    );
    return () => {
      gone = true;
    };
  }, [side, connectionId, path, generation]);

  // Resolves whether the file now holds the text (true when nothing needed saving).
  const save = useCallback(
    async (overwrite = false): Promise<boolean> => {
      const now = live.current;
      if (now.loading || now.readOnly || now.loadError || savingNow.current) return false;
      if (now.text === now.baseline && !overwrite) return true;
      const contents = now.text;
      savingNow.current = true;
      setSaving(true);
      try {
        stamp.current = await saveEdit(side, connectionId, path, contents, stamp.current, overwrite);
        setBaseline(contents);
        setConflict("");
        saved.current();
        return true;
      } catch (e) {
        if (e instanceof EditConflict) setConflict(e.message);
        else showMessage(errorText(e), { title: "Save failed", kind: "error" });
        return false;
      } finally {
        savingNow.current = false;
        setSaving(false);
      }
    },
    [side, connectionId, path],
  );

  const discardOk = async () => {
    const now = live.current;
    return now.text === now.baseline || (await ask("Discard unsaved changes?", { title: `✎ ${name}`, kind: "warning" }));
  };
  const requestClose = async () => {
    if (closing.current) return;
    closing.current = true;
    try {
      if (await discardOk()) onClose();
    } finally {
      closing.current = false;
    }
  };
  const reload = async () => {
    if (await discardOk()) setGeneration((g) => g + 1);
  };
  const saveAndClose = async () => {
    if (await save()) onClose();
  };

  const onKeyDown = (e: React.KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "Tab" && !e.ctrlKey && !e.altKey && !e.metaKey && !e.shiftKey) {
      e.preventDefault();
      e.stopPropagation();
      const area = e.currentTarget;
      if (area.readOnly) return;
      const { selectionStart: from, selectionEnd: to, value } = area;
      const next = `${value.slice(0, from)}\t${value.slice(to)}`;
      setText(next);
      requestAnimationFrame(() => area.setSelectionRange(from + 1, from + 1));
    } else if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === "s") {
      e.preventDefault();
      void save();
    }
  };

  const status = loading ? "Loading…" : readOnly || loadError ? "Read-only" : modified ? "Modified" : "Saved";
  const canSave = !loading && !readOnly && !loadError && modified && !saving;

  return (
    <Modal label={`✎ ${name}`} className="modal-wide quick-editor" onEscape={() => void requestClose()} onBackdrop={() => void requestClose()}>
      <div className="file-dialog-title">
        <h2>
          ✎ {name}
          {modified && (
            <span className="quick-editor-marker" aria-label="Unsaved changes" title="Unsaved changes">
              ●
            </span>
          )}
        </h2>
        <span className="quick-editor-status muted">{status}</span>
        <button type="button" className="file-dialog-close" title="Close (Esc)" aria-label="Close (Esc)" onClick={() => void requestClose()}>
          ✕
        </button>
      </div>
      <p className="muted file-dialog-path">{path}</p>
      {readOnly && <p className="quick-editor-notice">{TRUNCATED_TEXT}</p>}
      {loadError && (
        <p className="field-error" role="alert">
          {loadError}
        </p>
      )}
      {conflict && (
        <div className="quick-editor-conflict" role="alert">
          <p>{conflict}</p>
          <button type="button" disabled={saving} onClick={() => void reload()}>
            Reload
          </button>
          <button type="button" className="btn-danger" disabled={saving} onClick={() => void save(true)}>
            Overwrite
          </button>
        </div>
      )}
      <textarea
        className="quick-editor-text"
        aria-label="File contents"
        spellCheck={false}
        autoFocus
        readOnly={loading || readOnly || loadError !== ""}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={onKeyDown}
      />
      <div className="modal-actions">
        <button type="button" onClick={() => void requestClose()}>
          Cancel
        </button>
        <button type="button" disabled={!canSave} onClick={() => void save()}>
          Save
        </button>
        <button type="button" className="btn-accent" disabled={loading || readOnly || loadError !== "" || saving} onClick={() => void saveAndClose()}>
          Save &amp; Close
        </button>
      </div>
    </Modal>
  );
}

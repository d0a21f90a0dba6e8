// A read-only look at the beginning of a file of either pane.
import { useEffect, useState } from "react";
import { Modal } from "../../shell/Modal";
import "../../styles/file-dialogs.css";
import { errorText, PREVIEW_LIMIT, readPreview } from "./fileText";
import type { FilePreviewDialogProps } from "./types";

export type { FilePreviewDialogProps } from "./types";

type Preview = { state: "loading" } | { state: "ready"; text: string } | { state: "error"; message: string };

export function FilePreviewDialog({ entry, side, connectionId, onClose }: FilePreviewDialogProps) {
  const [preview, setPreview] = useState<Preview>({ state: "loading" });
  const [retries, setRetries] = useState(0);

  useEffect(() => {
    let gone = false;
    setPreview({ state: "loading" });
    readPreview(side, connectionId, entry.path).then(
      (text) => !gone && setPreview({ state: "ready", text }),
      (e) => !gone && setPreview({ state: "error", message: errorText(e) }),
    );
    return () => {
      gone = true;
    };
  }, [side, connectionId, entry.path, retries]);

  const title = `Preview: ${entry.name}`;
  return (
    <Modal label={title} className="modal-wide file-preview" onEscape={onClose} onBackdrop={onClose}>
      <div className="file-dialog-title">
        <h2>{title}</h2>
        <button type="button" className="file-dialog-close" title="Close (Esc)" aria-label="Close (Esc)" onClick={onClose}>
          ✕
        </button>
      </div>
      <p className="muted file-dialog-path">{entry.path}</p>
      {preview.state === "loading" && <p className="muted">Loading preview...</p>}
      {preview.state === "error" && (
        <div className="file-preview-error">
          <p className="field-error" role="alert">
            {preview.message}
          </p>
          <button type="button" className="btn" onClick={() => setRetries((n) => n + 1)}>
            Retry preview
          </button>
        </div>
      )}
      {preview.state === "ready" && (
        <>
          <pre className="file-preview-text">{preview.text === "" ? "(empty file)" : preview.text}</pre>
          {entry.size > PREVIEW_LIMIT && <p className="muted file-preview-note">First 64 KiB</p>}
        </>
      )}
    </Modal>
  );
}

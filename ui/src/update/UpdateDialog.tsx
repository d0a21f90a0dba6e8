// The update dialog with its five states, and the reminder banner and the
// notice that share the bottom-right corner.
import { useEffect, useRef, useState } from "react";
import { Modal } from "../shell/Modal";
import {
  checkForUpdate,
  formatUpdateDate,
  installUpdate,
  progressLabel,
  updateFailureText,
  type UpdateOffer,
  type UpdateProgress,
} from "./updates";

type State = "checking" | "uptodate" | "available" | "downloading" | "error";

export interface UpdateDialogProps {
  offer?: UpdateOffer | null;
  onClose: () => void;
  // Stand-ins for tests and for builds whose shell differs.
  check?: () => Promise<UpdateOffer | null>;
  install?: (offer: UpdateOffer, onProgress: (p: UpdateProgress) => void) => Promise<void>;
}

export function UpdateDialog({ offer: preloaded, onClose, check = checkForUpdate, install = installUpdate }: UpdateDialogProps) {
  const [state, setState] = useState<State>(preloaded ? "available" : "checking");
  const [offer, setOffer] = useState<UpdateOffer | null>(preloaded ?? null);
  const [error, setError] = useState<string | null>(null);
  const [progress, setProgress] = useState<UpdateProgress>({ downloaded: 0, total: null, done: false });
  const open = useRef(true);

  useEffect(() => {
    open.current = true;
    if (!preloaded) {
      check().then(
        (found) => {
          if (!open.current) return;
          if (found) {
            setOffer(found);
            setState("available");
          } else setState("uptodate");
        },
        (e) => {
          if (!open.current) return;
          setError(updateFailureText(e));
          setState("error");
        },
      );
    }
    return () => {
      open.current = false;
    };
    // The check runs once per dialog.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const start = () => {
    if (!offer) return;
    setError(null);
    setProgress({ downloaded: 0, total: null, done: false });
    setState("downloading");
    install(offer, (p) => open.current && setProgress(p)).catch((e) => {
      if (!open.current) return;
      setError(updateFailureText(e));
      setState("error");
    });
  };
  const closable = state !== "downloading";
  const close = () => closable && onClose();

  const offerBody = offer && (
    <>
      <p>
        <b>Version {offer.version} is available.</b>
        {offer.date && <span className="update-date"> · {formatUpdateDate(offer.date)}</span>}
      </p>
      {offer.notes?.trim() && <pre className="update-notes">{offer.notes.trim()}</pre>}
    </>
  );

  return (
    <Modal label="Software update" className="update-modal" onEscape={close} onBackdrop={close}>
      <h2>Software update</h2>
      <div className="update-body">
        {state === "checking" && <p>Checking for updates…</p>}
        {state === "uptodate" && <p>You're on the latest version.</p>}
        {(state === "available" || state === "downloading") && offerBody}
        {state === "downloading" && (
          <>
            <div className="update-progress">
              <span className="update-progress-label">{progressLabel(progress)}</span>
              <div className="progress-bar">
                <div
                  className="progress-fill"
                  style={progress.percent !== undefined ? { width: `${progress.percent}%` } : { width: "100%", opacity: 0.4 }}
                />
              </div>
            </div>
            <p className="update-hint">
              {progress.done
                ? "Update installed. The app will restart to finish."
                : "Downloading the update… the app will restart when it's ready."}
            </p>
          </>
        )}
        {state === "error" && (
          <p className="update-error" role="alert">
            {error || "Update failed — please try again."}
          </p>
        )}
      </div>
      <div className="modal-actions">
        {state === "checking" && (
          <button className="btn-accent" disabled>
            Checking…
          </button>
        )}
        {state === "uptodate" && (
          <button className="btn-accent" onClick={onClose}>
            OK
          </button>
        )}
        {state === "available" && (
          <>
            <button onClick={onClose}>Later</button>
            <button className="btn-accent" onClick={start}>
              Update now
            </button>
          </>
        )}
        {state === "downloading" && (
          <button disabled aria-busy="true">
            Updating…
          </button>
        )}
        {state === "error" && (
          <>
            <button onClick={onClose}>Close</button>
            {offer && (
              <button className="btn-accent" onClick={start}>
                Try again
              </button>
            )}
          </>
        )}
      </div>
    </Modal>
  );
}

export function UpdateBanner({ offer, onUpdate, onDismiss }: { offer: UpdateOffer; onUpdate: () => void; onDismiss: () => void }) {
  return (
    <div className="update-banner" role="status">
      <span>Version {offer.version} is available.</span>
      <button className="btn-accent" onClick={onUpdate}>
        Update now
      </button>
      <button className="update-banner-dismiss" aria-label="Dismiss" title="Dismiss" onClick={onDismiss}>
        ✕
      </button>
    </div>
  );
}

export function UpdateNotice({ text, onDismiss }: { text: string; onDismiss: () => void }) {
  return (
    <div className="update-banner" role="status">
      <span>{text}</span>
      <button className="update-banner-dismiss" aria-label="Dismiss" title="Dismiss" onClick={onDismiss}>
        ✕
      </button>
    </div>
  );
}

// Asks whether to trust a server's host key. Every way of leaving the dialog
// answers the request, and each request is answered once.
import { useEffect, useRef } from "react";
import type { HostKeyRequest } from "../bridge/backend";
import { Modal } from "../shell/Modal";
import { hostKeyView } from "./hostKey";

export function HostKeyDialog({ request, onAnswer }: { request: HostKeyRequest; onAnswer: (accept: boolean) => void }) {
  const answered = useRef<number | null>(null);
  const reject = useRef<HTMLButtonElement>(null);
  const v = hostKeyView(request);
  const answer = (accept: boolean) => {
    if (answered.current === request.reqId) return;
    answered.current = request.reqId;
    onAnswer(accept);
  };
  useEffect(() => reject.current?.focus(), [request.reqId]);
  const host = <b>{request.host}</b>;

  return (
    <Modal label={v.title} className="hostkey-modal" onEscape={() => answer(false)}>
      {v.warning && <div className="hostkey-badge">WARNING</div>}
      <h2>{v.title}</h2>
      {request.changed ? (
        <p className="hostkey-danger">
          The host key for {host} is different from the one you previously trusted. This can mean a
          man-in-the-middle attack — or the server was legitimately reinstalled. Do not continue unless you know
          why it changed.
        </p>
      ) : request.unverifiable ? (
        <p className="hostkey-danger">
          Your <code>~/.ssh/known_hosts</code> file is present but could not be fully read, so Pelko cannot tell
          whether {host} is already trusted. This is <b>not</b> confirmed to be a first connection — if you have
          connected before, a changed key could be hidden here. Fix or remove the unreadable entry, then reconnect.
          Continue only if you are certain the fingerprint below is correct.
        </p>
      ) : request.knownKeyNote ? (
        <p className="hostkey-danger">
          {request.knownKeyNote} The key below is not listed for {host}. Confirm the fingerprint matches the server
          before trusting it.
        </p>
      ) : (
        <p className="hostkey-dim">
          You are connecting to {host} for the first time. Confirm the fingerprint matches the server before
          trusting it.
        </p>
      )}
      <dl className="hostkey-grid">
        <dt>Host</dt>
        <dd>{v.endpoint}</dd>
        {request.keyType && (
          <>
            <dt>Key type</dt>
            <dd>{request.keyType}</dd>
          </>
        )}
        <dt>Fingerprint</dt>
        <dd className="hostkey-fingerprint">{request.fingerprint}</dd>
      </dl>
      {request.unverifiable && (
        <p className="hostkey-note">
          Accepting allows this connection only. Pelko will not save this key while the known_hosts file cannot be
          verified.
        </p>
      )}
      <div className="modal-actions">
        <button ref={reject} aria-label="Reject host key and abort" onClick={() => answer(false)}>
          Reject
        </button>
        <button className={v.warning ? "" : "btn-accent"} aria-label={v.acceptAria} onClick={() => answer(true)}>
          {v.acceptLabel}
        </button>
      </div>
    </Modal>
  );
}

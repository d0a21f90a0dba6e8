// The local audit log: the newest entries the core keeps, oldest first,
// read again on demand and cleared after an inline confirmation. It writes
// nothing itself.
import { useCallback, useEffect, useRef, useState } from "react";
import { backend } from "../bridge/backend";
import { errorText } from "../files/fileManager";
import { Modal } from "../shell/Modal";
import { AUDIT_READ_LIMIT, auditDetails, auditEntries, auditText, auditTime, type AuditEntry } from "./audit";
import "../styles/devtools.css";

export function AuditLogView({ onClose }: { onClose(): void }) {
  const [entries, setEntries] = useState<AuditEntry[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [confirming, setConfirming] = useState(false);
  const seq = useRef(0);

  // Only the latest read shows.
  const read = useCallback(async () => {
    const mine = ++seq.current;
    setLoading(true);
    try {
      const answer = await backend.auditRead(AUDIT_READ_LIMIT);
      if (mine !== seq.current) return;
      setEntries(auditEntries(answer));
      setError(null);
    } catch (e) {
      if (mine === seq.current) setError(`Could not read the audit log: ${errorText(e)}`);
    } finally {
      if (mine === seq.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void read();
  }, [read]);

  const clear = async () => {
    setConfirming(false);
    try {
      await backend.auditClear();
    } catch (e) {
      ++seq.current;
      setError(`Could not clear the audit log: ${errorText(e)}`);
      return;
    }
    await read();
  };

  return (
    <Modal label="Audit log" className="modal-wide audit-log" onEscape={onClose} onBackdrop={onClose}>
      <h2>Audit log</h2>
      <p className="feature-description">Local record of connections and file transfers on this machine.</p>
      <div className="audit-table-wrap" aria-busy={loading}>
        {error ? (
          <div className="audit-error" role="alert">
            <span>{error}</span>
            <button type="button" className="btn" onClick={() => void read()}>
              Retry
            </button>
          </div>
        ) : entries.length === 0 ? (
          !loading && <p className="muted audit-empty">No events recorded yet.</p>
        ) : (
          <table className="audit-table">
            <thead>
              <tr>
                <th>Time</th>
                <th>Event</th>
                <th>Host</th>
                <th>Details</th>
              </tr>
            </thead>
            <tbody>
              {entries.map((e, i) => (
                <tr key={i}>
                  <td>{auditTime(e)}</td>
                  <td>{auditText(e.type)}</td>
                  <td>{auditText(e.host)}</td>
                  <td>{auditDetails(e)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </div>
      <div className="modal-actions">
        {confirming ? (
          <>
            <span className="audit-confirm">Clear all entries?</span>
            <button type="button" className="btn" onClick={() => setConfirming(false)}>
              Cancel
            </button>
            <button type="button" className="btn btn-danger" onClick={() => void clear()}>
              Clear log
            </button>
          </>
        ) : (
          <>
            <button type="button" className="btn btn-danger" onClick={() => setConfirming(true)}>
              Clear log
            </button>
            <button type="button" className="btn" onClick={() => void read()}>
              Refresh
            </button>
            <button type="button" className="btn btn-accent" onClick={onClose}>
              Done
            </button>
          </>
        )}
      </div>
    </Modal>
  );
}

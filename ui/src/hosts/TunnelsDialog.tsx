// The tunnels view of one resolved SSH host: a form that starts a local,
// remote or dynamic forward through it, and every forward running in the
// application with its live state and a stop button. Closing the view
// leaves the forwards running.
import { useEffect, useRef, useState } from "react";
import { backend, onForwardStatus, type HostRecord } from "../bridge/backend";
import { Modal } from "../shell/Modal";
import { hostName } from "./model";
import { applyStatus, rowsFromList, tunnelSummary, withStatus, type ForwardStatus, type TunnelKind, type TunnelRow } from "./tunnels";

export interface TunnelsDialogProps {
  // The saved host with its secrets filled in.
  host: HostRecord;
  onClose(): void;
}

const KIND_LABELS: Record<TunnelKind, string> = {
  local: "Local (localhost → remote)",
  remote: "Remote (remote → localhost)",
  dynamic: "Dynamic proxy (SOCKS)",
};
const LOCAL_PORT_LABELS: Record<TunnelKind, string> = {
  dynamic: "Local port (SOCKS)",
  local: "Local port",
  remote: "Local port (target)",
};
// A start's id may reach the page after the relay's first event; events of
// ids not yet shown are kept this long a list, so the new row takes them.
const EARLY_STATUS_MAX = 32;

const errorText = (e: unknown) => {
  const text = typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
  return text.replace(/^Error: /, "");
};

export function TunnelsDialog({ host, onClose }: TunnelsDialogProps) {
  const [kind, setKind] = useState<TunnelKind>("local");
  const [localPort, setLocalPort] = useState("8080");
  const [targetHost, setTargetHost] = useState("127.0.0.1");
  const [remotePort, setRemotePort] = useState("80");
  const [error, setError] = useState("");
  const [rows, setRows] = useState<TunnelRow[]>([]);
  // One start at a time: a second press while the first still connects
  // would open a second connection for the same form.
  const [starting, setStarting] = useState(false);
  const early = useRef(new Map<number, ForwardStatus>());
  const shownRows = useRef(rows);
  shownRows.current = rows;

  useEffect(() => {
    let live = true;
    let unlisten: (() => void) | null = null;
    void onForwardStatus((status) => {
      if (!live || typeof status?.id !== "number" || typeof status.state !== "string") return;
      if (!shownRows.current.some((r) => r.id === status.id)) {
        const seen = early.current;
        seen.delete(status.id);
        seen.set(status.id, status);
        if (seen.size > EARLY_STATUS_MAX) seen.delete(seen.keys().next().value as number);
      }
      setRows((current) => applyStatus(current, status));
    })
      .then((fn) => (live ? (unlisten = fn) : fn()))
      .catch(() => {});
    backend
      .listForwards()
      .then((value) => live && setRows((current) => [...rowsFromList(value).filter((r) => !current.some((c) => c.id === r.id)), ...current]))
      .catch(() => {});
    return () => {
      live = false;
      unlisten?.();
    };
  }, []);

  const start = async () => {
    setError("");
    setStarting(true);
    const local = Number(localPort);
    const remote = Number(remotePort);
    const summary = tunnelSummary(kind, localPort, targetHost, remotePort);
    try {
      const id =
        kind === "dynamic"
          ? await backend.startDynamicForward(host, local)
          : kind === "local"
            ? await backend.startLocalForward(host, local, targetHost, remote)
            : await backend.startRemoteForward(host, remote, targetHost, local);
      if (typeof id !== "number") return;
      let row: TunnelRow = { id, kind, summary, state: "starting" };
      const seen = early.current.get(id);
      if (seen) row = withStatus(row, seen);
      early.current.delete(id);
      setRows((current) => (current.some((r) => r.id === id) ? current : [...current, row]));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setStarting(false);
    }
  };

  const stop = (row: TunnelRow) => {
    backend.stopForward(row.id).catch(() => {});
    setRows((current) => current.filter((r) => r.id !== row.id));
  };

  const portField = (label: string, value: string, set: (v: string) => void) => (
    <label className="prompt-field">
      <span>{label}</span>
      <input inputMode="numeric" value={value} onChange={(e) => set(e.target.value)} />
    </label>
  );

  return (
    <Modal label={`Port forwarding — ${hostName(host)}`} className="modal-wide tunnels" onEscape={onClose} onBackdrop={onClose}>
      <h2>Port forwarding — {hostName(host)}</h2>
      <div className="tunnel-form">
        <label className="prompt-field">
          <span>Type</span>
          <select value={kind} onChange={(e) => setKind(e.target.value as TunnelKind)}>
            {(Object.keys(KIND_LABELS) as TunnelKind[]).map((k) => (
              <option key={k} value={k}>
                {KIND_LABELS[k]}
              </option>
            ))}
          </select>
        </label>
        {portField(LOCAL_PORT_LABELS[kind], localPort, setLocalPort)}
        {kind !== "dynamic" && (
          <>
            <label className="prompt-field">
              <span>{kind === "local" ? "Remote host" : "Local host (target)"}</span>
              <input value={targetHost} onChange={(e) => setTargetHost(e.target.value)} />
            </label>
            {portField(kind === "local" ? "Remote port" : "Remote listen port", remotePort, setRemotePort)}
          </>
        )}
      </div>
      {kind === "dynamic" && (
        <p className="muted tunnel-note">
          Point a SOCKS5 client (e.g. your browser or curl --socks5) at localhost:{localPort || "…"} to route its connections
          through this host.
        </p>
      )}
      {error && (
        <p className="field-error" role="alert">
          {error}
        </p>
      )}
      <div className="modal-actions">
        <button type="button" className="btn-accent" disabled={starting} onClick={() => void start()}>
          + Start tunnel
        </button>
      </div>
      <h3>Active tunnels — all hosts</h3>
      {rows.length === 0 ? (
        <p className="muted tunnel-empty">No tunnels running. Add one above to forward a port through this host.</p>
      ) : (
        <>
          <p className="muted tunnel-note">
            This lists every SSH tunnel running in Pelko, not just this host's — a row may belong to another connection. Check
            the route before stopping it.
          </p>
          <ul className="tunnel-rows">
            {rows.map((r) => (
              <li key={r.id} className="tunnel-row" data-state={r.state}>
                <span className="tunnel-dot" />
                <span className="tunnel-summary">{r.summary}</span>
                <span className="tunnel-state muted">
                  {r.state}
                  {r.message ? ` — ${r.message}` : ""}
                </span>
                <button type="button" title="Stop" aria-label={`Stop tunnel ${r.summary}`} onClick={() => stop(r)}>
                  ✕
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
      <div className="modal-actions">
        <button type="button" onClick={onClose}>
          Done
        </button>
      </div>
    </Modal>
  );
}

// "Webhook capture": drives the core's loopback capture server. It polls the
// captured requests, shows one request's headers and exact bytes, replays it
// into a loopback service, copies it as curl after an explicit tick, and may
// expose the capture port through a reverse forward on one of the user's own
// SSH hosts. Captures live only in the core; closing stops capture and the
// tunnel and deletes them all.
import { useEffect, useRef, useState } from "react";
import {
  backend,
  bytesToBase64,
  isNotAvailable,
  onForwardStatus,
  type HostRecord,
  type WebhookCapture,
  type WebhookReplayResult,
  type WebhookStatus,
} from "../bridge/backend";
import { base64ToBytes } from "../bridge/base64";
import { confirm } from "../platform/dialog";
import { FeatureDialog } from "../shell/FeatureDialog";
import { writeClipboardText } from "../terminal/clipboard";
import { buildCaptureCurlCommand, checkReplayRequest, strictUtf8, targetWithCapturedPath } from "./replay";
import "../styles/services.css";

export const POLL_DELAY_MS = 800;
const FORWARD_STATES_MAX = 100;
const STOPPED: WebhookStatus = { port: null, requests: [], storedBytes: 0, evicted: 0 };

export interface WebhookPanelProps {
  hosts: readonly HostRecord[];
  // A saved host resolved with its credentials, or null when the user
  // cancelled or a check failed.
  resolveTunnelHost?(host: HostRecord): Promise<HostRecord | null>;
  sshBlocked: boolean;
  onClose(): void;
}

const messageOf = (e: unknown): string => {
  const text = typeof e === "string" ? e : e instanceof Error ? e.message : "";
  return text.replace(/^Error: /, "");
};
const isSsh = (h: HostRecord) => !h.protocol || h.protocol === "ssh";
const num = (n: number) => n.toLocaleString();
const asPort = (text: string, min: number): number | null => (/^\d{1,5}$/.test(text) && Number(text) >= min && Number(text) <= 65535 ? Number(text) : null);

class Quiet extends Error {}

// A build without the capture server has nothing to stop or delete.
const absentIsStopped = (e: unknown) => {
  if (!isNotAvailable(e)) throw e;
};

export function WebhookPanel({ hosts, resolveTunnelHost, sshBlocked, onClose }: WebhookPanelProps) {
  const [status, setStatus] = useState<WebhookStatus>(STOPPED);
  const [portText, setPortText] = useState("0");
  const [selected, setSelected] = useState<WebhookCapture | null>(null);
  const [destination, setDestination] = useState("http://127.0.0.1:3000/webhook");
  const [replay, setReplay] = useState<WebhookReplayResult | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [notice, setNotice] = useState("");
  const [tunnelHostId, setTunnelHostId] = useState("");
  const [remotePortText, setRemotePortText] = useState("8080");
  const [optIn, setOptIn] = useState(false);
  const [forwardId, setForwardId] = useState<number | null>(null);
  const [tunnel, setTunnel] = useState<{ id: number; state: string } | null>(null);
  const [subscribed, setSubscribed] = useState(false);
  const [allowCopy, setAllowCopy] = useState(false);

  const alive = useRef(true);
  const busyRef = useRef(false);
  const opSeq = useRef(0);
  const forwardStates = useRef(new Map<number, string>());
  const forwardRef = useRef<number | null>(null);
  forwardRef.current = forwardId;
  const stopping = useRef(new Map<number, Promise<void>>());
  const blockedRef = useRef(sshBlocked);
  blockedRef.current = sshBlocked;
  const statusRef = useRef(status);
  statusRef.current = status;

  const ssh = hosts.filter((h) => typeof h.id === "string" && isSsh(h));
  const running = status.port !== null;

  // One stop per forward id at a time; a second request waits for the first.
  const stopForwardOnce = (id: number): Promise<void> => {
    const pending = stopping.current.get(id);
    if (pending) return pending;
    const p = backend.stopForward(id).finally(() => stopping.current.delete(id));
    stopping.current.set(id, p);
    return p;
  };

  const stopTunnel = async () => {
    const id = forwardRef.current;
    if (id === null) {
      setTunnel(null);
      setOptIn(false);
      return;
    }
    try {
      await stopForwardOnce(id);
    } catch {
      throw new Error("Could not stop the SSH tunnel. Retry Stop tunnel or use Port forwarding to stop it.");
    }
    if (forwardRef.current === id) {
      forwardRef.current = null;
      if (alive.current) {
        setForwardId(null);
        setTunnel(null);
        setOptIn(false);
      }
    }
  };

  const stopCapture = async () => {
    let tunnelError: unknown = null;
    try {
      await stopTunnel();
    } catch (e) {
      tunnelError = e;
    }
    await backend.webhookStop().catch(absentIsStopped);
    if (tunnelError) throw tunnelError;
  };

  // Everything the panel leaves behind, errors ignored.
  const cleanUp = () => {
    const id = forwardRef.current;
    const tunnelGone = id === null ? Promise.resolve() : stopForwardOnce(id).catch(() => {});
    void tunnelGone.then(() => backend.webhookStop().catch(() => {})).then(() => backend.webhookDelete(null).catch(() => {}));
  };

  const refresh = async () => {
    const next = await backend.webhookStatus();
    if (alive.current) setStatus(next ?? STOPPED);
  };

  const operation = async (work: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    opSeq.current++;
    setBusy(true);
    setError("");
    setNotice("");
    let failed = false;
    try {
      await work();
    } catch (e) {
      if (!(e instanceof Quiet)) {
        failed = true;
        if (alive.current) setError(messageOf(e) || "Webhook operation failed.");
      }
    }
    try {
      await refresh();
    } catch {
      if (alive.current && !failed) setError("Could not refresh capture status.");
    }
    busyRef.current = false;
    opSeq.current++;
    if (alive.current) setBusy(false);
    else cleanUp();
  };

  // Polls from opening until closing, 800 ms after each answer.
  useEffect(() => {
    alive.current = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const poll = async () => {
      if (!alive.current) return;
      if (!busyRef.current) {
        const sent = opSeq.current;
        try {
          const next = await backend.webhookStatus();
          if (alive.current && sent === opSeq.current && !busyRef.current) setStatus(next ?? STOPPED);
        } catch {
          if (alive.current && sent === opSeq.current) setError("Could not read capture status.");
        }
      }
      if (alive.current) timer = setTimeout(() => void poll(), POLL_DELAY_MS);
    };
    void poll();
    let unlisten: (() => void) | null = null;
    onForwardStatus((s) => {
      if (!alive.current || typeof s?.id !== "number" || typeof s.state !== "string") return;
      const states = forwardStates.current;
      states.delete(s.id);
      states.set(s.id, s.state);
      if (states.size > FORWARD_STATES_MAX) states.delete(states.keys().next().value as number);
      if (s.id === forwardRef.current) setTunnel({ id: s.id, state: s.state });
    })
      .then((fn) => {
        if (!alive.current) return fn();
        unlisten = fn;
        setSubscribed(true);
      })
      .catch(() => alive.current && setError("Could not subscribe to SSH tunnel status."));
    return () => {
      alive.current = false;
      clearTimeout(timer);
      unlisten?.();
      if (!busyRef.current) cleanUp();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // A capture no longer listed (evicted or deleted) is no longer selected.
  useEffect(() => {
    if (selected && !status.requests.some((r) => r.id === selected.id)) {
      setSelected(null);
      setReplay(null);
      setAllowCopy(false);
    }
  }, [status, selected]);

  // Locking the vault ends a running tunnel.
  useEffect(() => {
    if (sshBlocked && forwardRef.current !== null) stopTunnel().catch((e) => alive.current && setError(messageOf(e)));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [sshBlocked]);

  const start = () =>
    operation(async () => {
      const port = asPort(portText, 0);
      if (port === null) throw new Error("Enter a port from 0 to 65535.");
      await backend.webhookStart(port);
    });

  const stop = () => operation(stopCapture);

  const clearAll = () =>
    operation(async () => {
      const ok = await confirm("Delete all captured requests from memory?", { title: "Delete webhook capture", kind: "warning", okLabel: "Delete", cancelLabel: "Cancel" });
      if (ok) await backend.webhookDelete(null);
    });

  const select = (id: number) =>
    operation(async () => {
      const capture = await backend.webhookGet(id);
      if (!alive.current) return;
      setSelected(capture);
      setReplay(null);
      setAllowCopy(false);
    });

  const deleteSelected = () =>
    operation(async () => {
      if (!selected) return;
      const ok = await confirm("Delete this captured request from memory?", { title: "Delete webhook capture", kind: "warning", okLabel: "Delete", cancelLabel: "Cancel" });
      if (ok) await backend.webhookDelete(selected.id);
    });

  const useCapturedPath = () =>
    operation(async () => {
      if (selected) setDestination(targetWithCapturedPath(destination, selected.path));
    });

  const replayIt = () =>
    operation(async () => {
      if (!selected) return;
      const { url } = checkReplayRequest(selected, destination);
      setReplay(null);
      const result = await backend.webhookReplay(selected.id, url.href);
      if (alive.current) setReplay(result);
    });

  const copyCurl = () =>
    operation(async () => {
      if (!selected || !allowCopy) return;
      const line = buildCaptureCurlCommand(selected, destination);
      if (!(await writeClipboardText(line))) throw new Error("Could not copy cURL to the clipboard.");
      setNotice("Copied as cURL, including payload and credentials. Clipboard contents can outlive this panel.");
    });

  const startTunnel = () =>
    operation(async () => {
      const host = ssh.find((h) => h.id === tunnelHostId);
      if (!host || statusRef.current.port === null || blockedRef.current) throw new Error("Select an available SSH host and unlock the vault.");
      const remotePort = asPort(remotePortText, 1);
      if (remotePort === null) throw new Error("Enter a remote port from 1 to 65535.");
      let resolved: HostRecord | null;
      try {
        resolved = await resolveTunnelHost!(host);
      } catch {
        throw new Error("Could not resolve SSH authentication.");
      }
      if (!alive.current || blockedRef.current) throw new Quiet();
      if (!resolved) throw new Error("SSH authentication was cancelled.");
      if (resolved.id !== host.id || !isSsh(resolved)) throw new Error("SSH authentication returned a different host.");
      let id: number;
      try {
        id = (await backend.startRemoteForward(resolved, remotePort, "127.0.0.1", statusRef.current.port!)) as number;
      } catch {
        throw new Error("Could not start the reverse tunnel. Check SSH host access and forwarding permissions.");
      }
      forwardRef.current = id;
      setForwardId(id);
      if (blockedRef.current) {
        await stopTunnel();
        return;
      }
      setTunnel({ id, state: forwardStates.current.get(id) ?? "starting" });
    });

  const stopTunnelOp = () => operation(stopTunnel);

  const close = () => {
    if (busyRef.current) return;
    let closed = false;
    void operation(async () => {
      // Capture is stopped even when only the tunnel failed; the panel then stays.
      await stopCapture();
      await backend.webhookDelete(null).catch(absentIsStopped);
      setSelected(null);
      closed = true;
    }).then(() => {
      if (closed) onClose();
    });
  };

  const body = selected ? base64ToBytes(selected.bodyBase64) : null;
  const bodyText = body ? strictUtf8(body) : null;
  const replayBytes = replay ? base64ToBytes(replay.responseBase64) : null;
  const replayText = replayBytes ? strictUtf8(replayBytes) : null;
  const tunnelLocked = forwardId !== null;
  const canStartTunnel = running && optIn && tunnelHostId !== "" && !sshBlocked && !!resolveTunnelHost && subscribed;

  return (
    <FeatureDialog title="Webhook capture" description="Capture HTTP requests locally, inspect their bytes, and replay into a local service." className="webhook-dialog" onClose={close}>
      <p className="services-warning">
        Payloads may contain secrets. Kept in memory only: up to 100 requests and 8 MiB, with a 1 MiB body limit per request. Oldest requests are evicted. Closing this
        panel stops capture and clears its requests.
      </p>
      <div className="webhook-row">
        <label>
          Loopback port (0 chooses a free port){" "}
          <input value={portText} inputMode="numeric" disabled={busy || running} onChange={(e) => setPortText(e.target.value)} aria-label="Loopback port (0 chooses a free port)" />
        </label>
        {running ? (
          <button type="button" className="btn" disabled={busy} onClick={() => void stop()}>
            Stop capture
          </button>
        ) : (
          <button type="button" className="btn primary" disabled={busy} onClick={() => void start()}>
            Start capture
          </button>
        )}
        <button type="button" className="btn" disabled={busy || status.requests.length === 0} onClick={() => void clearAll()}>
          Clear all
        </button>
      </div>
      <p role="status" className="webhook-status">
        {running ? `Listening at http://127.0.0.1:${status.port} · any path · HTTP/1 only` : "Capture is stopped. Select Start capture to listen on loopback."}
      </p>
      {busy && <p className="muted">Working… Replay has a 10-second deadline. Closing is available when this operation finishes.</p>}
      {error && (
        <p role="alert" className="feature-error">
          {error}
        </p>
      )}
      {notice && <p className="muted webhook-notice">{notice}</p>}

      <details>
        <summary>Optional SSH reverse tunnel</summary>
        <p className="muted">
          This exposes the capture endpoint through your own SSH host using a reverse forward (-R). The host’s GatewayPorts and firewall settings decide public reachability.
          This is a security surface: there is no capture authentication or TLS. Use a trusted host, HTTPS ingress and access restrictions before accepting internet traffic.
          Requests never replay automatically.
        </p>
        <div className="webhook-row">
          <label>
            SSH host{" "}
            <select value={tunnelHostId} disabled={busy || tunnelLocked} onChange={(e) => setTunnelHostId(e.target.value)} aria-label="SSH host">
              <option value="">Choose your host</option>
              {ssh.map((h) => (
                <option key={h.id as string} value={h.id as string}>
                  {h.label || h.host}
                </option>
              ))}
            </select>
          </label>
          <label>
            Port on SSH host{" "}
            <input value={remotePortText} inputMode="numeric" disabled={busy || tunnelLocked} onChange={(e) => setRemotePortText(e.target.value)} aria-label="Port on SSH host" />
          </label>
        </div>
        <label>
          <input type="checkbox" checked={optIn} disabled={busy || tunnelLocked} onChange={(e) => setOptIn(e.target.checked)} /> I opt in to exposing captured payloads through this host.
        </label>
        {sshBlocked && <p className="muted">Unlock the vault to create an SSH tunnel.</p>}
        <div className="webhook-row">
          {tunnelLocked ? (
            <button type="button" className="btn" disabled={busy} onClick={() => void stopTunnelOp()}>
              Stop tunnel
            </button>
          ) : (
            <button type="button" className="btn" disabled={busy || !canStartTunnel} onClick={() => void startTunnel()}>
              Start reverse tunnel
            </button>
          )}
        </div>
        {tunnel && (
          <p className="webhook-tunnel">
            {`Reverse tunnel #${tunnel.id}: ${tunnel.state}. `}
            {tunnel.state === "listening"
              ? "The SSH listener is ready; public access depends on the host configuration."
              : tunnel.state === "error"
                ? "Stop the tunnel, check the host configuration, and retry."
                : ""}
          </p>
        )}
      </details>

      <div className="webhook-grid">
        <section aria-label="Captured requests">
          <h3>{`Requests (${num(status.requests.length)})`}</h3>
          <p className="muted">{`${num(status.storedBytes)} bytes retained · ${num(status.evicted)} evicted`}</p>
          {status.requests.length === 0 ? (
            <p className="muted">{running ? `Send a webhook to http://127.0.0.1:${status.port}/webhook to inspect it here.` : "Start capture to receive a webhook."}</p>
          ) : (
            <ul className="webhook-requests">
              {status.requests.map((r) => (
                <li key={r.id}>
                  <button type="button" className={`btn${selected?.id === r.id ? " primary" : ""}`} disabled={busy} onClick={() => void select(r.id)}>
                    <strong>{`${r.method} ${r.path}`}</strong>
                    <br />
                    <span className="muted">{`${new Date(r.timestamp).toLocaleTimeString()} · ${num(r.bodyBytes)} bytes · ${num(r.durationMs)} ms`}</span>
                  </button>
                </li>
              ))}
            </ul>
          )}
        </section>
        <section aria-label="Request inspection and replay">
          {!selected || !body ? (
            <p className="muted">Select a captured request to inspect headers, body and timing.</p>
          ) : (
            <>
              <h3 className="webhook-title">{`${selected.method} ${selected.path}`}</h3>
              <p className="muted">{`Received ${new Date(selected.timestamp).toISOString()} · ${num(selected.durationMs)} ms to receive · ${num(selected.bodyBytes)} body bytes`}</p>
              <button type="button" className="btn" disabled={busy} onClick={() => void deleteSelected()}>
                Delete request
              </button>
              <details open>
                <summary>{`Headers (${selected.headers.length}, including trailers)`}</summary>
                {selected.headers.length === 0 ? (
                  <p className="muted">No headers.</p>
                ) : (
                  <pre className="webhook-body webhook-headers">{selected.headers.map((h) => `${h.name}: ${h.value}`).join("\n")}</pre>
                )}
              </details>
              <details open>
                <summary>{bodyText !== null ? "Body (UTF-8)" : "Body (binary, base64)"}</summary>
                <pre className="webhook-body webhook-body-text">{bodyText ?? selected.bodyBase64}</pre>
              </details>
              {bodyText !== null && (
                <details>
                  <summary>Exact body bytes (base64)</summary>
                  <pre className="webhook-body">{body.length > 0 ? bytesToBase64(body) : "Empty body."}</pre>
                </details>
              )}
              <div className="webhook-replay">
                <label>
                  Local destination URL (replaces captured path and query){" "}
                  <input value={destination} disabled={busy} onChange={(e) => setDestination(e.target.value)} aria-label="Local destination URL (replaces captured path and query)" size={48} />
                </label>
                <button type="button" className="btn" disabled={busy} onClick={() => void useCapturedPath()}>
                  Use captured path and query
                </button>
                <p className="muted">
                  Replay sends the original method, body and end-to-end headers, including credentials and signatures. It may change local application data. Host and
                  transport headers are rebuilt. Redirects are never followed.
                </p>
                <div className="webhook-row">
                  <button type="button" className="btn primary" disabled={busy} onClick={() => void replayIt()}>
                    Replay to local endpoint
                  </button>
                  <label>
                    <input type="checkbox" checked={allowCopy} disabled={busy} onChange={(e) => setAllowCopy(e.target.checked)} /> Allow copying payload and credentials to the system
                    clipboard.
                  </label>
                  <button type="button" className="btn" disabled={busy || !allowCopy} onClick={() => void copyCurl()}>
                    Copy as cURL
                  </button>
                </div>
              </div>
              {replay && replayBytes && (
                <div className="webhook-replay-result" aria-label="Replay response">
                  <h4>Replay response</h4>
                  <p className="muted">{`${num(replay.sizeBytes)} bytes · ${num(replay.durationMs)} ms · raw HTTP response (chunk framing and encodings preserved)`}</p>
                  <pre className="webhook-body">{replayText ?? replay.responseBase64}</pre>
                  <button type="button" className="btn" onClick={() => setReplay(null)}>
                    Clear response
                  </button>
                </div>
              )}
            </>
          )}
        </section>
      </div>
      <div className="webhook-row">
        <button type="button" className="btn" disabled={busy} onClick={close}>
          Close
        </button>
      </div>
    </FeatureDialog>
  );
}

// The "Remote Desktop" tab: a host picker and the viewer's actions over the
// screen, where the VNC client draws the host's desktop.
import RFB from "@novnc/novnc";
import { useEffect, useMemo, useRef, useState } from "react";
import type { HostRecord, Location } from "../bridge/backend";
import { runCommandText } from "../bridge/exec";
import { readText, writeText } from "../platform/clipboard";
import { RemoteDesktopRelaySocket } from "./relaySocket";
import { endArgv, startArgv } from "./scripts";
import "../styles/remote-desktop.css";
import { RemoteDesktopViewer, type ViewerPorts, type ViewerState, type VncClient } from "./viewer";

export interface RemoteDesktopPanelProps {
  hosts: HostRecord[];
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  sshBlocked: boolean;
  onClose(): void;
}

export const isSshHost = (h: HostRecord) => !h.protocol || h.protocol === "ssh";
export const hostLabel = (h: HostRecord) => (typeof h.label === "string" && h.label) || `${h.username}@${h.host}`;

const SCRIPT_OPTIONS = { cwd: "." };

function nativePorts(resolveLocationHost: RemoteDesktopPanelProps["resolveLocationHost"]): ViewerPorts {
  return {
    resolveLocationHost,
    runStart: (location, host) => runCommandText(location, startArgv(), SCRIPT_OPTIONS, host),
    runEnd: (location, host) => runCommandText(location, endArgv(), SCRIPT_OPTIONS, host),
    openSocket: (host, remoteHost, port) => new RemoteDesktopRelaySocket(host, remoteHost, port),
    createClient: (screen, socket, password) =>
      new RFB(screen, socket, { shared: true, ...(password ? { credentials: { password } } : {}) }) as VncClient,
    writeClipboard: writeText,
    readClipboard: readText,
  };
}

export function RemoteDesktopPanel({ hosts, resolveLocationHost, sshBlocked, onClose }: RemoteDesktopPanelProps) {
  const sshHosts = useMemo(() => hosts.filter(isSshHost), [hosts]);
  const [hostId, setHostId] = useState<string | null>(null);
  const selected = hostId !== null && sshHosts.some((h) => h.id === hostId) ? hostId : ((sshHosts[0]?.id as string) ?? null);
  const screen = useRef<HTMLDivElement>(null);
  const resolver = useRef(resolveLocationHost);
  resolver.current = resolveLocationHost;
  const [state, setState] = useState<ViewerState | null>(null);
  const viewer = useMemo(
    () => new RemoteDesktopViewer(nativePorts((l) => resolver.current(l)), (s) => setState(s)),
    [],
  );
  useEffect(() => () => viewer.dispose(), [viewer]);
  const s = state ?? viewer.current;
  const busy = s.status === "starting" || s.status === "connecting" || s.ending;
  const connected = s.status === "connected";

  return (
    <div className="rd-panel" data-testid="remote-desktop" data-status={s.status}>
      <div className="rd-toolbar">
        <select
          className="rd-host"
          aria-label="SSH host"
          value={selected ?? ""}
          disabled={busy || connected}
          onChange={(e) => setHostId(e.target.value)}
        >
          {sshHosts.length === 0 ? (
            <option value="">No SSH hosts saved</option>
          ) : (
            sshHosts.map((h) => (
              <option key={String(h.id)} value={String(h.id)}>
                {hostLabel(h)}
              </option>
            ))
          )}
        </select>
        {connected ? (
          <>
            <button className="btn" onClick={() => viewer.disconnect()}>
              Disconnect
            </button>
            <button
              className="btn btn-danger"
              title="Close the desktop and shut down the virtual display on the remote host"
              onClick={() => void viewer.endSession()}
            >
              End session
            </button>
          </>
        ) : (
          <button
            className="btn btn-accent"
            disabled={!selected || busy}
            onClick={() => screen.current && void viewer.connect(selected, sshBlocked, screen.current)}
          >
            {busy ? "Connecting…" : "Connect"}
          </button>
        )}
        {connected && (
          <>
            <button
              className={s.fit ? "btn btn-on" : "btn"}
              aria-pressed={s.fit}
              title="Scale the remote desktop to fit the panel"
              onClick={() => viewer.setFit(!s.fit)}
            >
              Fit
            </button>
            <button className="btn" title="Paste the local clipboard into the remote desktop" onClick={() => void viewer.paste()}>
              Paste
            </button>
            <button className="btn" title="Send Ctrl+Alt+Del" onClick={() => viewer.ctrlAltDel()}>
              Ctrl+Alt+Del
            </button>
          </>
        )}
        <span className="rd-info">{s.info}</span>
        {s.error && (
          <span className="rd-error" role="alert">
            {s.error}
          </span>
        )}
        <button className="btn rd-close" aria-label="Close remote desktop" onClick={onClose}>
          ✕
        </button>
      </div>
      <div className="rd-stage">
        <div className="rd-screen" ref={screen} onMouseDown={() => viewer.focus()} />
        {!connected && (
          <div className="rd-overlay">
            {busy ? (
              <div className="rd-busy">
                <span className="rd-spinner" aria-hidden="true" />
                {s.info}
              </div>
            ) : s.error ? (
              <div className="rd-overlay-error">{s.error}</div>
            ) : (
              <div className="rd-hint">
                <p>
                  Pick an SSH host and <b>Connect</b> to open its desktop.
                </p>
                <p className="rd-note">
                  A virtual display (Xvfb + x11vnc) is started on the remote and streamed over the SSH tunnel — the VNC port
                  stays bound to localhost, guarded by a per-session password, and is never exposed on the network.
                </p>
              </div>
            )}
          </div>
        )}
      </div>
    </div>
  );
}

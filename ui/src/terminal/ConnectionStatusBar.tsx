// The footer under the workspace: what the active tab is connected to and
// whether it is up, the session's live throughput, a one-off TCP round-trip
// probe for SSH, and the active terminal's size in cells.
import { useEffect, useState } from "react";
import { backend } from "../bridge/backend";
import { listen } from "../platform/event";
import { formatBytes } from "../shell/format";
import { onTerminalsChange, terminalByPane } from "./paneMaps";
import * as W from "./workspace";

export interface ActiveConnection {
  kind: "local" | "ssh" | (string & {});
  label: string;
  username?: string;
  host?: string;
  port?: number;
  status: string;
  paneId?: string;
}

// What the bar shows for the active tab: its file manager's host, or its
// active pane.
export function activeConnection(ws: W.WorkspaceState): ActiveConnection | null {
  const tab = W.activeTab(ws);
  const activePane = W.activePane(ws);
  if (tab?.fileHost) {
    const h = tab.fileHost;
    return { kind: "ssh", label: `Files — ${h.label || h.host}`, username: h.username, host: h.host, port: h.port, status: "open" };
  }
  if (!activePane) return null;
  return {
    kind: activePane.kind,
    label: activePane.title,
    username: activePane.host?.username,
    host: activePane.host?.host,
    port: activePane.host?.port,
    status: activePane.status,
    paneId: activePane.paneId,
  };
}

interface Throughput {
  id: number;
  upBytes: number;
  downBytes: number;
  upRate: number;
  downRate: number;
}

const sameThroughput = (a: Throughput | null, b: Throughput) =>
  !!a && a.id === b.id && a.upBytes === b.upBytes && a.downBytes === b.downBytes && a.upRate === b.upRate && a.downRate === b.downRate;

type Latency = { state: "pending" } | { state: "ok"; ms: number } | { state: "failed" };

export function connectionIdentity(active: ActiveConnection | null | undefined): string {
  if (!active) return "No session";
  if (active.kind === "local") return "Local shell";
  const user = active.username ? `${active.username}@` : "";
  const where = active.host || active.label;
  const port = active.port && active.port !== 22 ? `:${active.port}` : "";
  return `${user}${where}${port}`;
}

function dotColor(active: ActiveConnection | null | undefined): string {
  if (!active || active.kind === "local") return "var(--dim)";
  if (active.status === "open") return "var(--accent)";
  if (active.status === "connecting") return "#e5c07b";
  return "var(--danger)";
}

// "{cols}×{rows}" of a pane's widget, following its size changes and the
// widget being made or disposed.
function usePaneSize(paneId: string | undefined): string {
  const [size, setSize] = useState("");
  useEffect(() => {
    if (!paneId) {
      setSize("");
      return;
    }
    let sub: { dispose(): void } | undefined;
    let watched: unknown;
    const follow = () => {
      const entry = terminalByPane.get(paneId);
      if (entry?.term === watched) return;
      sub?.dispose();
      sub = undefined;
      watched = entry?.term;
      if (!entry) return setSize("");
      setSize(`${entry.term.cols}×${entry.term.rows}`);
      sub = entry.term.onResize(({ cols, rows }) => setSize(`${cols}×${rows}`));
    };
    follow();
    const off = onTerminalsChange(follow);
    return () => {
      off();
      sub?.dispose();
    };
  }, [paneId]);
  return size;
}

export function ConnectionStatusBar({ active, sessionId }: { active: ActiveConnection | null; sessionId: number | null }) {
  const [latency, setLatency] = useState<Latency>({ state: "pending" });
  const [net, setNet] = useState<Throughput | null>(null);
  const size = usePaneSize(active?.paneId);

  const probing = !!active && active.kind === "ssh" && active.status === "open" && !!active.host;
  const host = probing ? active!.host! : "";
  const port = probing ? active!.port || 22 : 0;

  useEffect(() => {
    setLatency({ state: "pending" });
    if (!probing) return;
    let current = true;
    backend.tcpLatency(host, port).then(
      (ms) => current && setLatency({ state: "ok", ms }),
      () => current && setLatency({ state: "failed" }),
    );
    return () => {
      current = false;
    };
  }, [probing, host, port]);

  useEffect(() => {
    setNet(null);
    if (sessionId === null) return;
    let off: (() => void) | undefined;
    let gone = false;
    listen<Throughput>("session-throughput", (e) => {
      // A tick that changes nothing shown leaves the bar as it is: no render.
      if (e.payload?.id === sessionId) setNet((was) => (sameThroughput(was, e.payload) ? was : e.payload));
    }).then(
      (unlisten) => (gone ? unlisten() : (off = unlisten)),
      () => {},
    );
    return () => {
      gone = true;
      off?.();
    };
  }, [sessionId]);

  return (
    <footer className="statusbar" aria-label="Connection status">
      <div className="status-left">
        <span className="status-dot" style={{ background: dotColor(active) }} />
        <span className="status-id">{connectionIdentity(active)}</span>
      </div>
      <div className="status-right">
        {sessionId !== null && net && (
          <span className="status-net" title="Session throughput (rate) and totals (transferred)">
            <span className="status-net-up">↑ {formatBytes(net.upRate)}/s</span>
            <span className="status-net-down">↓ {formatBytes(net.downRate)}/s</span>
            <span className="status-net-total">
              ({formatBytes(net.upBytes)} ↑ / {formatBytes(net.downBytes)} ↓)
            </span>
          </span>
        )}
        {probing && (
          <span
            className="status-latency"
            title="Round-trip TCP latency, probed once at connect. The session is connected regardless; a probe can fail when the host blocks bare TCP (e.g. fail2ban)."
            style={latency.state === "failed" ? { color: "var(--dim)" } : undefined}
          >
            {latency.state === "pending" ? "…" : latency.state === "ok" ? `${latency.ms} ms` : "latency n/a"}
          </span>
        )}
        {size && <span className="status-dims">{size}</span>}
      </div>
    </footer>
  );
}

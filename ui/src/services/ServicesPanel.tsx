// "Services & ports": what listens on the active project's machine, opened
// in the browser (through a local SSH forward for a remote project, reused
// across openings), the application's forwards with Stop, and local ports
// exposed through a quick tunnel after the user has confirmed that port.
import { useEffect, useRef, useState } from "react";
import { backend, onForwardStatus, onQuickTunnelStatus, type HostRecord, type Location } from "../bridge/backend";
import type { Project } from "../projects/model";
import { FeatureDialog } from "../shell/FeatureDialog";
import { PLATFORM } from "../shell/platform";
import { writeClipboardText } from "../terminal/clipboard";
import { rowsFromList, withStatus, type TunnelRow } from "../hosts/tunnels";
import { MAX_LISTENERS, connectAddress, discoverListeners, isWebPort, serviceUrl, type DiscoveryResult, type Listener } from "./ports";
import "../styles/services.css";

export interface ServiceTunnel {
  hostId: string;
  remotePort: number;
  remoteHost: string;
  localPort: number;
}

// Forwards this panel started, by forward id; shared by every opening of
// the panel so a forward is reused rather than opened twice.
export const SERVICE_TUNNELS = new Map<number, ServiceTunnel>();
// The ports the user has agreed to expose, for as long as the application runs.
const CONFIRMED_EXPOSE = new Set<number>();

// The local port of a forward this panel started to the same place that is
// still listed and whose last state was neither an error nor a close;
// forwards no longer listed are forgotten on the way.
export function reusableLocalPort(
  tunnels: Map<number, ServiceTunnel>,
  listed: ReadonlySet<number>,
  lastState: (id: number) => string | undefined,
  hostId: string,
  remotePort: number,
  remoteHost: string,
): number | null {
  for (const id of [...tunnels.keys()]) if (!listed.has(id)) tunnels.delete(id);
  for (const [id, t] of tunnels) {
    const last = lastState(id);
    if (last === "error" || last === "closed") continue;
    if (t.hostId === hostId && t.remotePort === remotePort && (t.remoteHost || "127.0.0.1") === remoteHost) return t.localPort;
  }
  return null;
}

const DEFAULT_SUFFIX = ".trycloudflare.com";
export function quickTunnelSuffix(configured: unknown): string {
  return typeof configured === "string" && configured.startsWith(".") ? configured : DEFAULT_SUFFIX;
}

export const INSTALL_HINT =
  PLATFORM === "macos"
    ? "brew install cloudflared"
    : PLATFORM === "windows"
      ? "winget install Cloudflare.cloudflared"
      : "sudo apt install cloudflared (after adding Cloudflare's package repository)";

const errorText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e)).replace(/^Error: /, "");

interface QuickTunnel {
  id: number;
  port: number;
  url: string | null;
}

function quickTunnelsFrom(value: unknown): QuickTunnel[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((t) =>
    t && typeof t.id === "number" && typeof t.port === "number" ? [{ id: t.id, port: t.port, url: typeof t.url === "string" ? t.url : null }] : [],
  );
}

const listenerKey = (l: Listener) => `${l.port}\0${l.pid ?? ""}\0${l.address}`;

interface ViewProps {
  project: Project;
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  sshBlocked: boolean;
  suffix: string;
  onNewTunnel?(host: HostRecord): void;
  onError(text: string): void;
}

function ServicesView({ project, resolveLocationHost, sshBlocked, suffix, onNewTunnel, onError }: ViewProps) {
  const remote = project.location.kind === "ssh";
  const hostId = project.location.kind === "ssh" ? project.location.hostId : null;
  const [scan, setScan] = useState<{ running: boolean; result: DiscoveryResult | null; error: string | null; notice: string | null }>({
    running: false,
    result: null,
    error: null,
    notice: null,
  });
  const [opening, setOpening] = useState<string | null>(null);
  const [tunnels, setTunnels] = useState<TunnelRow[] | null>(null);
  const [tunnelError, setTunnelError] = useState<string | null>(null);
  const [cloudflared, setCloudflared] = useState<{ installed: boolean; version: string | null } | null>(null);
  const [quick, setQuick] = useState<QuickTunnel[]>([]);
  const [confirmPort, setConfirmPort] = useState<number | null>(null);
  const [exposing, setExposing] = useState(false);
  const [copied, setCopied] = useState<number | null>(null);
  const alive = useRef(true);
  const scanAbort = useRef<AbortController | null>(null);
  const listSeq = useRef(0);
  const states = useRef(new Map<number, { state: string; message: string | null }>());

  const refreshTunnels = async () => {
    const mine = ++listSeq.current;
    try {
      const listed = rowsFromList(await backend.listForwards());
      if (!alive.current || mine !== listSeq.current) return;
      const ids = new Set(listed.map((r) => r.id));
      for (const id of [...SERVICE_TUNNELS.keys()]) if (!ids.has(id)) SERVICE_TUNNELS.delete(id);
      setTunnels(
        listed.map((r) => {
          const s = states.current.get(r.id);
          return s ? withStatus(r, { id: r.id, ...s }) : r;
        }),
      );
      setTunnelError(null);
    } catch (e) {
      if (alive.current && mine === listSeq.current) setTunnelError(`Could not list tunnels: ${errorText(e)}. Use Refresh tunnels to retry.`);
    }
  };

  const discover = async () => {
    scanAbort.current?.abort();
    const c = new AbortController();
    scanAbort.current = c;
    if (remote && sshBlocked) {
      setScan({ running: false, result: null, error: null, notice: "Unlock the vault to inspect ports on this remote project." });
      return;
    }
    setScan({ running: true, result: null, error: null, notice: null });
    try {
      let host: HostRecord | null = null;
      if (remote) {
        host = await resolveLocationHost(project.location).catch(() => null);
        if (c.signal.aborted) return;
        if (!host) {
          setScan({ running: false, result: null, error: null, notice: "Authentication is required to inspect ports on this remote host. Use Refresh to retry." });
          return;
        }
      }
      const result = await discoverListeners(project.location, host, c.signal, { windows: PLATFORM === "windows" });
      if (!c.signal.aborted) setScan({ running: false, result, error: null, notice: null });
    } catch (e) {
      if (!c.signal.aborted) setScan({ running: false, result: null, error: errorText(e), notice: null });
    }
  };

  useEffect(() => {
    alive.current = true;
    const unlisten: (() => void)[] = [];
    const keep = (fn: () => void) => (alive.current ? unlisten.push(fn) : fn());
    onForwardStatus((s) => {
      if (!alive.current || typeof s?.id !== "number" || typeof s.state !== "string") return;
      states.current.set(s.id, { state: s.state, message: s.message ?? null });
      if (s.state !== "listening") SERVICE_TUNNELS.delete(s.id);
      void refreshTunnels();
    })
      .then(keep)
      .catch((e) => alive.current && setTunnelError(`Could not watch tunnels: ${errorText(e)}. Refresh to update tunnel status.`));
    onQuickTunnelStatus((s) => {
      if (!alive.current || typeof s?.id !== "number") return;
      if (s.state === "closed") setQuick((q) => q.filter((t) => t.id !== s.id));
      else if (s.state === "ready" && typeof s.url === "string") setQuick((q) => q.map((t) => (t.id === s.id ? { ...t, url: s.url } : t)));
    })
      .then(keep)
      .catch(() => {});
    void refreshTunnels();
    void discover();
    backend
      .cloudflaredStatus()
      .then((v) => {
        const s = v as { installed?: unknown; version?: unknown } | null;
        if (alive.current && s && typeof s.installed === "boolean") setCloudflared({ installed: s.installed, version: typeof s.version === "string" ? s.version : null });
      })
      .catch(() => {});
    backend
      .listQuickTunnels()
      .then((v) => alive.current && setQuick((q) => [...quickTunnelsFrom(v).filter((t) => !q.some((x) => x.id === t.id)), ...q]))
      .catch(() => {});
    return () => {
      alive.current = false;
      scanAbort.current?.abort();
      for (const fn of unlisten) fn();
    };
    // Each generation of the panel is a new mount.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const openListener = async (l: Listener) => {
    if (opening) return;
    const key = listenerKey(l);
    setOpening(key);
    onError("");
    try {
      if (remote && sshBlocked) throw new Error("Unlock the vault to open a tunnel.");
      const address = connectAddress(l.address);
      if (!remote) {
        await backend.openExternal(serviceUrl(address, l.port));
        return;
      }
      const listed = rowsFromList(await backend.listForwards());
      let localPort = reusableLocalPort(SERVICE_TUNNELS, new Set(listed.map((r) => r.id)), (id) => states.current.get(id)?.state, hostId!, l.port, address);
      if (localPort === null) {
        const host = await resolveLocationHost(project.location).catch(() => null);
        if (!alive.current) return;
        if (!host) throw new Error("Authentication is required to open a tunnel.");
        const id = (await backend.startLocalForward(host, l.port, address, l.port)) as number;
        SERVICE_TUNNELS.set(id, { hostId: hostId!, remotePort: l.port, remoteHost: address, localPort: l.port });
        if (!alive.current) {
          SERVICE_TUNNELS.delete(id);
          await backend.stopForward(id).catch((e) => console.warn(`Could not clean up tunnel ${id}: ${errorText(e)}`));
          return;
        }
        void refreshTunnels();
        localPort = l.port;
      }
      await backend.openExternal(serviceUrl("127.0.0.1", localPort, l.port));
    } catch (e) {
      if (alive.current) onError(`Port ${l.port}: ${errorText(e)}`);
    } finally {
      if (alive.current) setOpening(null);
    }
  };

  const stopTunnel = async (id: number) => {
    try {
      await backend.stopForward(id);
      SERVICE_TUNNELS.delete(id);
      setTunnels((rows) => rows?.filter((r) => r.id !== id) ?? null);
      void refreshTunnels();
    } catch (e) {
      onError(`Could not stop tunnel: ${errorText(e)}`);
    }
  };

  const newTunnel = async () => {
    try {
      const host = await resolveLocationHost(project.location);
      if (!host) throw new Error("Authentication is required to open a tunnel.");
      onNewTunnel?.(host);
    } catch (e) {
      onError(`Could not open tunnel: ${errorText(e)}`);
    }
  };

  const startExpose = async (port: number) => {
    if (exposing) return;
    setExposing(true);
    setConfirmPort(null);
    onError("");
    try {
      const id = (await backend.startQuickTunnel(port)) as number;
      if (alive.current) setQuick((q) => (q.some((t) => t.id === id) ? q : [...q, { id, port, url: null }]));
    } catch (e) {
      if (alive.current) onError(errorText(e));
    } finally {
      if (alive.current) setExposing(false);
    }
  };

  const expose = (port: number) => {
    if (cloudflared && !cloudflared.installed) {
      onError(`cloudflared is not installed. Install it with:  ${INSTALL_HINT}`);
      return;
    }
    if (!CONFIRMED_EXPOSE.has(port)) {
      setConfirmPort(port);
      return;
    }
    void startExpose(port);
  };

  const stopQuick = async (id: number) => {
    try {
      await backend.stopQuickTunnel(id);
      setQuick((q) => q.filter((t) => t.id !== id));
    } catch (e) {
      onError(`Could not stop public URL: ${errorText(e)}`);
    }
  };

  const copyUrl = async (t: QuickTunnel) => {
    if (!t.url || !(await writeClipboardText(t.url))) return;
    setCopied(t.id);
    setTimeout(() => alive.current && setCopied((c) => (c === t.id ? null : c)), 1500);
  };

  const ports = scan.result?.ports ?? [];
  const place = remote ? "host" : "machine";
  const notInstalled = cloudflared !== null && !cloudflared.installed;

  return (
    <div className="services">
      <section aria-label="Listening ports">
        <div className="services-head">
          <h3>Listening ports</h3>
          {scan.result && <span className="muted" title={`Discovered with ${scan.result.tool}`}>{`Discovered with ${scan.result.tool}`}</span>}
          <button
            type="button"
            className="btn"
            onClick={() => {
              void discover();
              void refreshTunnels();
            }}
          >
            Refresh ports
          </button>
        </div>
        {scan.running && <p role="status">Scanning for listening ports…</p>}
        {scan.notice && <p className="muted">{scan.notice}</p>}
        {scan.error && (
          <p role="alert" className="feature-error">
            {scan.error}
          </p>
        )}
        {scan.result?.warning && <p className="services-warning">{`Discovery warning — results may be incomplete: ${scan.result.warning}`}</p>}
        {remote && (
          <p className="muted">
            Ports below listen on the remote host — opening one first starts a local SSH tunnel to it, then opens the forwarded <code>localhost</code> port.
          </p>
        )}
        {scan.result && ports.length === 0 && <p className="muted">{`No listening TCP ports found on this ${place}.`}</p>}
        {ports.length > 0 && (
          <ul className="services-list">
            {ports.map((l) => {
              const key = listenerKey(l);
              const web = isWebPort(l.port);
              return (
                <li key={key} className="services-row" data-port={l.port}>
                  <strong className="services-port">{l.port}</strong>
                  <span className="muted">{`${l.address}/${l.protocol}`}</span>
                  <span>
                    {l.process ?? "unknown"}
                    {l.pid !== undefined && <span className="muted">{` · pid ${l.pid}`}</span>}
                  </span>
                  <button
                    type="button"
                    className={web ? "btn primary" : "btn"}
                    disabled={opening !== null}
                    title={remote ? `Forward ${l.port} through the host and open it in your browser` : `Open ${l.address}:${l.port} in your browser`}
                    onClick={() => void openListener(l)}
                  >
                    {opening === key ? "Opening…" : remote ? "Forward & open" : "Open"}
                  </button>
                  {!remote && (
                    <button
                      type="button"
                      className="btn"
                      disabled={exposing}
                      title={notInstalled ? `Requires cloudflared — ${INSTALL_HINT}` : `Expose port ${l.port} to a public URL via Cloudflare`}
                      onClick={() => expose(l.port)}
                    >
                      Expose
                    </button>
                  )}
                </li>
              );
            })}
          </ul>
        )}
        {ports.length >= MAX_LISTENERS && <p className="muted">{`Showing the first ${MAX_LISTENERS} ports.`}</p>}
      </section>

      <section aria-label="Tunnels">
        <div className="services-head">
          <h3>Tunnels</h3>
          {remote && (
            <button type="button" className="btn" disabled={sshBlocked} title="New tunnel through this host" aria-label="New tunnel through this host" onClick={() => void newTunnel()}>
              +
            </button>
          )}
          <button type="button" className="btn" onClick={() => void refreshTunnels()}>
            Refresh tunnels
          </button>
        </div>
        <p className="muted">Tunnels are app-wide port forwards over SSH. Stopping one here closes it everywhere.</p>
        {tunnelError && (
          <p role="alert" className="feature-error">
            {tunnelError}
          </p>
        )}
        {tunnels === null && !tunnelError && <p className="muted">Loading tunnels…</p>}
        {tunnels?.length === 0 && (
          <p className="muted">
            {remote
              ? "No tunnels running. Use + above to forward a port through this host."
              : "No tunnels running. Tunnels forward through an SSH host — open one from an SSH project or a saved host."}
          </p>
        )}
        {tunnels && tunnels.length > 0 && (
          <ul className="services-list">
            {tunnels.map((t) => (
              <li key={t.id} className={`services-row tunnel-${t.state === "listening" ? "ok" : t.state === "error" ? "error" : "dim"}`}>
                <span>{t.summary}</span>
                <span className="muted">{t.message ? `${t.state} — ${t.message}` : t.state}</span>
                <button type="button" className="btn" onClick={() => void stopTunnel(t.id)}>
                  Stop
                </button>
              </li>
            ))}
          </ul>
        )}
      </section>

      <section aria-label="Public URLs">
        <div className="services-head">
          <h3>Public URLs</h3>
          {cloudflared?.installed && (
            <span className="services-tag" title={cloudflared.version ?? ""}>
              cloudflared
            </span>
          )}
        </div>
        <p className="services-warning">
          A public URL makes a local port reachable by <strong>anyone with the link</strong> over the internet, with no password. It lasts only while running —
          stopping it here closes it.
        </p>
        {confirmPort !== null && (
          <div className="services-confirm" role="group" aria-label="Confirm exposure">
            <p>
              Expose <strong>{`localhost:${confirmPort}`}</strong>
              {` to the public internet? Anyone with the generated ${suffix} link can reach it until you stop the tunnel.`}
            </p>
            <button
              type="button"
              className="btn danger"
              onClick={() => {
                CONFIRMED_EXPOSE.add(confirmPort);
                void startExpose(confirmPort);
              }}
            >
              Expose publicly
            </button>
            <button type="button" className="btn" onClick={() => setConfirmPort(null)}>
              Cancel
            </button>
          </div>
        )}
        {exposing && <p role="status">Exposing…</p>}
        {notInstalled && (
          <p className="muted">
            Requires <code>cloudflared</code>. Install it with <code>{INSTALL_HINT}</code>, then use<strong> Expose</strong> next to a listening port above.
          </p>
        )}
        {quick.length === 0 && !notInstalled && (
          <p className="muted">
            {remote
              ? "Public URLs expose ports on this machine. Open a local project to expose one of its ports."
              : `No public URLs. Use Expose next to a listening port above to get a public https://…${suffix} link.`}
          </p>
        )}
        {quick.length > 0 && (
          <ul className="services-list">
            {quick.map((t) => (
              <li key={t.id} className="services-row">
                <strong>{`:${t.port}`}</strong>
                {t.url ? (
                  <a
                    href={t.url}
                    onClick={(e) => {
                      e.preventDefault();
                      void backend.openExternal(t.url!).catch(() => {});
                    }}
                  >
                    {t.url.replace(/^https:\/\//, "")}
                  </a>
                ) : (
                  <span className="muted">starting…</span>
                )}
                <button type="button" className="btn" disabled={!t.url} onClick={() => void copyUrl(t)}>
                  {copied === t.id ? "✓" : "Copy URL"}
                </button>
                <button type="button" className="btn" disabled={!t.url} onClick={() => t.url && void backend.openExternal(t.url).catch(() => {})}>
                  Open in browser
                </button>
                <button type="button" className="btn" onClick={() => void stopQuick(t.id)}>
                  Stop public URL
                </button>
              </li>
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}

export interface ServicesPanelProps {
  project: Project | null;
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  sshBlocked: boolean;
  quickTunnelHostSuffix?: unknown;
  onNewTunnel?(host: HostRecord): void;
  onClose(): void;
}

export function ServicesPanel({ project, resolveLocationHost, sshBlocked, quickTunnelHostSuffix, onNewTunnel, onClose }: ServicesPanelProps) {
  const [error, setError] = useState("");
  // A change of project or of the vault's lock starts a new generation.
  const key = project ? JSON.stringify([project.id, project.root, project.location, sshBlocked]) : "";
  return (
    <FeatureDialog title={project ? `Services & ports — ${project.name}` : "Services & ports"} className="services-dialog" onClose={onClose}>
      {project ? (
        <ServicesView
          key={key}
          project={project}
          resolveLocationHost={resolveLocationHost}
          sshBlocked={sshBlocked}
          suffix={quickTunnelSuffix(quickTunnelHostSuffix)}
          onNewTunnel={onNewTunnel}
          onError={setError}
        />
      ) : (
        <p>Open a project to see its listening ports.</p>
      )}
      {error && (
        <p role="alert" className="feature-error services-error">
          {error}
        </p>
      )}
      <div className="feature-actions">
        <button type="button" className="btn" onClick={onClose}>
          Done
        </button>
      </div>
    </FeatureDialog>
  );
}

// "Discover databases on a host": scans this machine or a saved SSH host
// and lists what it found; "Add" opens the connection form prefilled.
import { useEffect, useRef, useState } from "react";
import type { HostRecord, Location } from "../bridge/backend";
import type { ConnectionForm } from "./connections";
import {
  DISCOVERY_ENGINE_LABELS,
  prefillFromDiscovery,
  runDiscoveryProbe,
  scanForDatabases,
  ScanAborted,
  type DiscoveryReport,
} from "./discovery";
import { AUTH_REQUIRED, VAULT_LOCKED } from "./runner";

type DialogState = { kind: "form" } | { kind: "scanning"; step: string } | { kind: "error"; message: string } | { kind: "done"; report: DiscoveryReport };

interface Props {
  hosts: readonly HostRecord[];
  sshBlocked: boolean;
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  onAdd(form: ConnectionForm): void;
  onClose(): void;
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e)).replace(/^Error: /, "");
const localWindows = () => /Windows/.test(navigator.userAgent);

export function DiscoveryDialog({ hosts, sshBlocked, resolveLocationHost, onAdd, onClose }: Props) {
  const [state, setState] = useState<DialogState>({ kind: "form" });
  const [locKind, setLocKind] = useState<"local" | "ssh">("local");
  const [hostId, setHostId] = useState(hosts[0]?.id ?? "");
  const generation = useRef(0);
  const abort = useRef<AbortController | null>(null);
  const stop = () => {
    generation.current++;
    abort.current?.abort();
    abort.current = null;
  };
  useEffect(() => stop, []);

  const hostLabel = (id: string) => {
    const h = hosts.find((x) => x.id === id);
    return h ? h.label || h.host : "(missing host)";
  };

  async function scan() {
    stop();
    const gen = generation.current;
    const controller = new AbortController();
    abort.current = controller;
    const live = () => generation.current === gen;
    const set = (s: DialogState) => live() && setState(s);
    set({ kind: "scanning", step: "Connecting…" });
    const location: Location = locKind === "ssh" ? { kind: "ssh", hostId } : { kind: "local" };
    let profile: HostRecord | null = null;
    if (location.kind === "ssh") {
      if (!hosts.some((h) => h.id === hostId)) return set({ kind: "error", message: "Pick a saved SSH host to scan." });
      if (sshBlocked) return set({ kind: "error", message: VAULT_LOCKED });
      try {
        profile = await resolveLocationHost(location);
      } catch (e) {
        return set({ kind: "error", message: errorText(e) });
      }
      if (!profile) return set({ kind: "error", message: AUTH_REQUIRED });
    }
    try {
      const report = await scanForDatabases({
        location,
        // The platform of an SSH host is not known before the scan; its
        // probes tell by failing.
        windows: location.kind === "local" && localWindows(),
        run: (argv, env) => runDiscoveryProbe(location, argv, profile, env, { signal: controller.signal }),
        step: (step) => set({ kind: "scanning", step }),
        live,
      });
      set({ kind: "done", report });
    } catch (e) {
      if (!(e instanceof ScanAborted)) set({ kind: "error", message: errorText(e) });
    }
  }

  const add = (report: DiscoveryReport, i: number, database: string | null) => {
    const s = report.servers[i];
    const form = prefillFromDiscovery(report, s.server, database, report.location.kind === "ssh" ? hostLabel(report.location.hostId) : "");
    if (!form) return;
    stop();
    onAdd(form);
  };

  return (
    <div className="modal-backdrop">
      <div className="modal db-discovery" role="dialog" aria-label="Discover databases on a host">
        <h3>Discover databases on a host</h3>
        <fieldset disabled={state.kind === "scanning"}>
          <label>
            <input type="radio" checked={locKind === "local"} onChange={() => setLocKind("local")} /> This machine
          </label>
          <label>
            <input type="radio" checked={locKind === "ssh"} disabled={hosts.length === 0} onChange={() => setLocKind("ssh")} /> SSH host
          </label>
          {locKind === "ssh" && (
            <select aria-label="SSH host" value={hostId} onChange={(e) => setHostId(e.target.value)}>
              {hosts.map((h) => (
                <option key={h.id} value={h.id}>
                  {h.label || h.host}
                </option>
              ))}
            </select>
          )}
        </fieldset>
        {state.kind === "scanning" && <p className="db-status">{state.step}</p>}
        {state.kind === "error" && (
          <p className="db-error" role="alert">
            {state.message}
          </p>
        )}
        {state.kind === "done" && <Report report={state.report} onAdd={(i, db) => add(state.report, i, db)} />}
        <div className="modal-actions">
          {state.kind === "scanning" ? (
            <button
              type="button"
              onClick={() => {
                stop();
                setState({ kind: "form" });
              }}
            >
              Stop scan
            </button>
          ) : (
            <button type="button" className="btn-accent" onClick={() => void scan()}>
              {state.kind === "done" ? "Re-scan" : "Scan"}
            </button>
          )}
          <button
            type="button"
            onClick={() => {
              stop();
              onClose();
            }}
          >
            Close
          </button>
        </div>
      </div>
    </div>
  );
}

function Report({ report, onAdd }: { report: DiscoveryReport; onAdd(server: number, database: string | null): void }) {
  return (
    <div className="db-report" data-testid="discovery-report">
      {report.notes.map((n, i) => (
        <p key={i} className="db-notice">
          {n}
        </p>
      ))}
      {report.servers.length === 0 && <p className="muted">No database servers found.</p>}
      <ul>
        {report.servers.map((s, i) => (
          <li key={i} data-engine={s.server.engine} data-port={s.server.port}>
            <strong>{DISCOVERY_ENGINE_LABELS[s.server.engine]}</strong> {s.server.address}:{s.server.port}
            {s.server.process && <span className="muted"> ({s.server.process}{s.server.pid !== undefined ? ` ${s.server.pid}` : ""})</span>}
            {s.addable && (
              <button type="button" onClick={() => onAdd(i, null)}>
                Add server
              </button>
            )}
            {s.enumNote && <p className="muted">{s.enumNote}</p>}
            {s.databases && (
              <ul>
                {s.databases.map((d) => (
                  <li key={d}>
                    {d}{" "}
                    <button type="button" onClick={() => onAdd(i, d)}>
                      Add
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </li>
        ))}
      </ul>
      {report.processesOnly.length > 0 && (
        <>
          <h4>Processes without a listening port</h4>
          <ul>
            {report.processesOnly.map((p, i) => (
              <li key={i}>
                {DISCOVERY_ENGINE_LABELS[p.engine]}: {p.process}
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

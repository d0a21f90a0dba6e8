// Every indexed command across hosts and sessions: search, filter by host and
// exit status, stop indexing a host, copy a command or put it on the active
// terminal's prompt.
import { useEffect, useMemo, useRef, useState } from "react";
import { Icon } from "../shell/icons";
import { ask } from "../platform/dialog";
import { Modal } from "../shell/Modal";
import { writeClipboardText } from "./clipboard";
import {
  EXCLUDED_KEY,
  INDEX_KEY,
  excludeHostFromIndex,
  excludedHosts,
  includeHostInIndex,
  onCommandIndexChange,
  readCommandIndex,
  resetExcludedCopy,
  searchCommandIndex,
  type CommandIndexEntry,
  type StatusFilter,
} from "./commandIndex";
import { relativeTime } from "./history";

const STATUSES: [StatusFilter, string][] = [
  ["all", "All"],
  ["ok", "Succeeded"],
  ["failed", "Failed"],
  ["unknown", "Unknown"],
];
const COPIED_MS = 1200;

const hostName = (host: string) => (host === "local" ? "Local" : host);
const message = (e: unknown) => (e instanceof Error ? e.message : typeof e === "string" ? e : "");

function CopyButton({ command }: { command: string }) {
  const [state, setState] = useState<"idle" | "busy" | "done" | "failed">("idle");
  useEffect(() => {
    if (state !== "done") return;
    const t = setTimeout(() => setState("idle"), COPIED_MS);
    return () => clearTimeout(t);
  }, [state]);
  const title =
    state === "busy" ? "Copying command…" : state === "failed" ? "Could not copy the command. Check clipboard access and retry." : "Copy command";
  return (
    <button
      type="button"
      className="history-action history-copy"
      title={title}
      aria-label={title}
      disabled={state === "busy"}
      onClick={async (e) => {
        e.stopPropagation();
        setState("busy");
        setState((await writeClipboardText(command)) ? "done" : "failed");
      }}
    >
      <Icon name={state === "done" ? "check" : "copy"} size={14} />
    </button>
  );
}

export function CommandHistoryDialog({ insert, onClose }: { insert: ((command: string) => void) | null; onClose(): void }) {
  const [entries, setEntries] = useState<CommandIndexEntry[]>(() => readCommandIndex());
  const [excluded, setExcluded] = useState<string[]>(() => excludedHosts());
  const [query, setQuery] = useState("");
  const [host, setHost] = useState<string | null>(null);
  const [status, setStatus] = useState<StatusFilter>("all");
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [hostsOpen, setHostsOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const list = useRef<HTMLUListElement>(null);

  useEffect(() => {
    const reload = () => {
      setEntries(readCommandIndex());
      setExcluded(excludedHosts());
    };
    const offChange = onCommandIndexChange(reload);
    const onStorage = (e: StorageEvent) => {
      if (e.key === null) resetExcludedCopy();
      if (e.key === null || e.key === INDEX_KEY || e.key === EXCLUDED_KEY) reload();
    };
    window.addEventListener("storage", onStorage);
    return () => {
      offChange();
      window.removeEventListener("storage", onStorage);
    };
  }, []);

  const hosts = useMemo(() => [...new Set(entries.map((e) => e.host))], [entries]);
  useEffect(() => {
    if (host !== null && !hosts.includes(host)) setHost(null);
  }, [host, hosts]);

  const results = useMemo(() => searchCommandIndex(entries, { query, host, status }), [entries, query, host, status]);
  const selectedAt = Math.max(0, results.findIndex((e) => e.id === selectedId));
  const selected = results[selectedAt] ?? null;
  useEffect(() => setSelectedId(null), [query, host, status]);
  useEffect(() => {
    list.current?.querySelector(".is-selected")?.scrollIntoView({ block: "nearest" });
  }, [selected?.id]);

  const doInsert = (entry: CommandIndexEntry | null) => {
    if (!entry || !insert) return;
    insert(entry.command);
    onClose();
  };

  const panelHosts = useMemo(
    () => [...new Set([...hosts, ...excluded])].sort((a, b) => hostName(a).localeCompare(hostName(b))),
    [hosts, excluded],
  );
  const toggleHost = async (h: string, indexed: boolean) => {
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      if (indexed) {
        const yes = await ask(`Stop indexing "${hostName(h)}" and remove its commands from the index? This cannot be undone.`, {
          title: "Exclude host",
          kind: "warning",
        });
        if (yes) {
          try {
            excludeHostFromIndex(h);
          } finally {
            if (host === h) setHost(null);
          }
        }
      } else includeHostInIndex(h);
    } catch (e) {
      setError(message(e) || "Could not update host preferences.");
    } finally {
      setEntries(readCommandIndex());
      setExcluded(excludedHosts());
      setBusy(false);
    }
  };

  return (
    <Modal label="Command history" className="modal-wide command-history" onEscape={onClose} onBackdrop={onClose}>
      <h2>Command history</h2>
      <p className="feature-description">
        Every command across all hosts and sessions — searchable, on-device only. Never synced or sent anywhere.
      </p>
      <div className="history-toolbar">
        <input
          autoFocus
          className="history-search"
          placeholder="Search all commands…"
          aria-label="Search command history"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "ArrowDown" || e.key === "ArrowUp") {
              e.preventDefault();
              const next = Math.min(results.length - 1, Math.max(0, selectedAt + (e.key === "ArrowDown" ? 1 : -1)));
              setSelectedId(results[next]?.id ?? null);
            } else if (e.key === "Enter") {
              e.preventDefault();
              doInsert(selected);
            }
          }}
        />
        <select aria-label="Host" value={host ?? ""} onChange={(e) => setHost(e.target.value || null)}>
          <option value="">All hosts</option>
          {hosts.map((h) => (
            <option key={h} value={h}>
              {hostName(h)}
            </option>
          ))}
        </select>
        <div className="history-status" role="group" aria-label="Exit status">
          {STATUSES.map(([value, label]) => (
            <button key={value} type="button" aria-pressed={status === value} className={status === value ? "is-on" : ""} onClick={() => setStatus(value)}>
              {label}
            </button>
          ))}
        </div>
        <button type="button" aria-expanded={hostsOpen} title="Choose which hosts are indexed" onClick={() => setHostsOpen((o) => !o)}>
          Hosts…
        </button>
      </div>
      {hostsOpen && (
        <div className="history-hosts">
          <p className="form-note">Uncheck a host to stop indexing it and remove its existing commands.</p>
          {panelHosts.length === 0 ? (
            <p className="history-empty">No hosts yet.</p>
          ) : (
            panelHosts.map((h) => {
              const indexed = !excluded.includes(h);
              return (
                <label key={h} className="label-inline">
                  <input type="checkbox" checked={indexed} disabled={busy} onChange={() => void toggleHost(h, indexed)} />
                  {hostName(h)}
                  {!indexed && <span className="history-tag">excluded</span>}
                </label>
              );
            })
          )}
          {error && <p className="feature-error">{error}</p>}
        </div>
      )}
      <ul className="history-results" ref={list} role="listbox" aria-label="Commands">
        {results.map((e) => (
          <li
            key={e.id}
            role="option"
            aria-selected={e.id === selected?.id}
            className={e.id === selected?.id ? "history-row is-selected" : "history-row"}
            onMouseMove={() => e.id !== selected?.id && setSelectedId(e.id)}
            onDoubleClick={() => doInsert(e)}
          >
            <code className="history-command">{e.command}</code>
            <span className="history-host">{hostName(e.host)}</span>
            {e.cwd && <span className="history-cwd">{e.cwd}</span>}
            {e.exitCode === undefined ? (
              <span className="history-exit" title="No exit status reported">
                exit unknown
              </span>
            ) : (
              <span className={e.exitCode === 0 ? "history-exit is-ok" : "history-exit is-failed"}>exit {e.exitCode}</span>
            )}
            <span className="history-time">{relativeTime(e.ts)}</span>
            <CopyButton command={e.command} />
            <button
              type="button"
              className="history-action history-insert"
              disabled={!insert}
              title={insert ? "Insert into terminal (press Enter to run)" : "No active terminal"}
              aria-label={insert ? "Insert into terminal (press Enter to run)" : "No active terminal"}
              onClick={(ev) => {
                ev.stopPropagation();
                doInsert(e);
              }}
            >
              ↵
            </button>
          </li>
        ))}
      </ul>
      {results.length === 0 && <p className="history-empty">{entries.length === 0 ? "No commands recorded yet." : "No commands match."}</p>}
      <div className="history-footer">
        {results.length} of {entries.length} · ↑↓ select · ⏎ insert · Esc close
        {!insert && <span className="history-footer-note"> Open a terminal tab to re-run</span>}
      </div>
    </Modal>
  );
}

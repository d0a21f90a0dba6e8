// The "SFTP folder sync" panel: pick a saved SSH host and connect, choose a
// local and a remote folder, a direction, an ignore list and whether deletes
// are allowed, preview, apply, and optionally keep watching the local folder.
// Every step is one cancellable operation and only one runs at a time; the
// panel owns its SFTP connection and closes it when it goes.
import { useCallback, useEffect, useRef, useState } from "react";
import { backend, type HostRecord } from "../bridge/backend";
import { ask, open } from "../platform/dialog";
import { FeatureDialog } from "../shell/FeatureDialog";
import "../styles/folder-sync.css";
import {
  applySyncPlan, buildSyncPlan, DEFAULT_SYNC_IGNORES, errorText, openSftpForSync, parseSyncIgnores, planRows, scanSyncTree,
  SyncCancelled, watchAndPush, type SyncDirection, type SyncEntry, type SyncPlan, type SyncRoots, type SyncRow,
} from "./folderSync";
import {
  pageCount, pageRows, planSummaryText, remoteChildFolder, remoteParentFolder, rowsSummaryText, sshHosts,
} from "./syncView";

export interface FolderSyncDialogProps {
  hosts: readonly HostRecord[];
  // The saved host made ready to connect (secrets filled in), or null when the user cancelled.
  resolveHost: (host: HostRecord) => Promise<HostRecord | null>;
  initialHostId?: string | null;
  onClose: () => void;
}

interface Preview {
  plan: SyncPlan;
  roots: SyncRoots;
  local: SyncEntry[];
  remote: SyncEntry[];
  ignores: string[];
}

const WATCHING = "Watching local changes every 2 seconds. Deletes are off.";
const WATCH_PASS = "Watching local changes every 2 seconds. Showing the latest changed files.";
const STOPPED = "Stopped. Any in-flight file finished before stopping.";
const ROW_DRAW_MS = 100;
const list = (id: number | null, root: string, relative: string) => backend.sftpSyncList(id, root, relative);

export function FolderSyncDialog({ hosts, resolveHost, initialHostId, onClose }: FolderSyncDialogProps) {
  const offered = sshHosts(hosts);
  const [hostId, setHostId] = useState(() =>
    offered.some((h) => h.id === initialHostId) ? (initialHostId as string) : (offered[0]?.id ?? ""),
  );
  const [conn, setConn] = useState<number | null>(null);
  const [local, setLocal] = useState("");
  const [remote, setRemote] = useState("");
  const [subfolders, setSubfolders] = useState<string[]>([]);
  const [direction, setDirection] = useState<SyncDirection>("push");
  const [ignoreText, setIgnoreText] = useState(DEFAULT_SYNC_IGNORES.join("\n"));
  const [deletes, setDeletes] = useState(false);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [rows, setRows] = useState<SyncRow[]>([]);
  const [status, setStatus] = useState("Idle");
  const [busy, setBusy] = useState(false);
  const [watching, setWatching] = useState(false);
  const [error, setError] = useState("");
  const [page, setPage] = useState(0);
  const [previewed, setPreviewed] = useState(false);

  const running = useRef<AbortController | null>(null);
  // Row changes come once or twice per file; the table is drawn at most every
  // ROW_DRAW_MS, so a plan of many thousand rows is not copied into React for
  // each. The apply hands over its own array, which it goes on changing: the
  // copy drawn is taken when it is drawn.
  const pendingRows = useRef<{ rows: SyncRow[]; timer: ReturnType<typeof setTimeout> | null }>({ rows: [], timer: null });
  const showRows = useCallback((next: SyncRow[], now = false) => {
    const p = pendingRows.current;
    p.rows = next;
    if (now) {
      if (p.timer !== null) clearTimeout(p.timer);
      p.timer = null;
      setRows(next.slice());
    } else if (p.timer === null) {
      p.timer = setTimeout(() => {
        p.timer = null;
        setRows(p.rows.slice());
      }, ROW_DRAW_MS);
    }
  }, []);
  const connRef = useRef<number | null>(null);
  connRef.current = conn;

  // Closing the panel stops what runs and closes the connection.
  useEffect(
    () => () => {
      running.current?.abort();
      if (pendingRows.current.timer !== null) clearTimeout(pendingRows.current.timer);
      if (connRef.current !== null) backend.sftpDisconnect(connRef.current).catch(() => {});
    },
    [],
  );

  const clearView = () => {
    setPreview(null);
    showRows([], true);
    setPage(0);
    setError("");
    setPreviewed(false);
  };
  const reset = () => {
    clearView();
    setStatus("Idle");
  };

  const run = useCallback(async (label: string, body: (signal: AbortSignal) => Promise<void>) => {
    if (running.current) return;
    const ctl = new AbortController();
    running.current = ctl;
    setBusy(true);
    setError("");
    setStatus(label);
    let failed = false;
    try {
      await body(ctl.signal);
    } catch (e) {
      if (!(ctl.signal.aborted && e instanceof SyncCancelled)) {
        failed = true;
        setError(errorText(e));
        setStatus("Stopped with an error");
      }
    } finally {
      // What the operation last reported is on screen when its status is.
      if (pendingRows.current.timer !== null) showRows(pendingRows.current.rows, true);
      running.current = null;
      setBusy(false);
      setWatching(false);
      if (ctl.signal.aborted && !failed) setStatus(STOPPED);
    }
  }, [showRows]);

  const showSubfolders = async (id: number, path: string) => {
    const entries = (await backend.sftpList(id, path)) as { name: string; is_dir: boolean }[];
    setSubfolders(entries.filter((e) => e.is_dir && e.name !== "." && e.name !== "..").map((e) => e.name));
    setRemote(path);
    setStatus("Choose folders, then preview the sync.");
  };

  const connect = () =>
    run("Connecting…", async (signal) => {
      const saved = offered.find((h) => h.id === hostId);
      if (!saved) throw new Error("Select a saved SSH host.");
      const resolved = await resolveHost(saved);
      if (!resolved) return setStatus("Connection cancelled");
      const id = await openSftpForSync(resolved, async (id) => showSubfolders(id, await backend.sftpHome(id)));
      if (signal.aborted) {
        await backend.sftpDisconnect(id).catch(() => {});
        return;
      }
      setConn(id);
    });

  const browse = (path: string) =>
    run("Loading remote folders…", async () => {
      if (conn === null) return;
      reset();
      await showSubfolders(conn, path);
    });

  const changeHost = (next: string) =>
    run("Closing previous connection…", async () => {
      const old = conn;
      setConn(null);
      setRemote("");
      setSubfolders([]);
      setHostId(next);
      reset();
      if (old !== null) await backend.sftpDisconnect(old);
    });

  const chooseLocal = () =>
    run("Choosing local folder…", async () => {
      const chosen = await open({ directory: true, multiple: false, title: "Choose local sync folder" });
      if (typeof chosen !== "string") return setStatus("Folder selection cancelled");
      setLocal(chosen);
      reset();
    });

  const runPreview = () =>
    run("Comparing folders…", async (signal) => {
      if (conn === null) return;
      clearView();
      const ignores = parseSyncIgnores(ignoreText);
      const roots = (await backend.sftpSyncRoots(conn, local, remote)) as SyncRoots;
      // The local listing takes no connection, so both sides are read at
      // once; a local failure is still the one shown when both fail.
      const [localDone, remoteDone] = await Promise.allSettled([
        scanSyncTree(list, null, roots.local, ignores, signal),
        scanSyncTree(list, conn, roots.remote, ignores, signal),
      ]);
      if (localDone.status === "rejected") throw localDone.reason;
      if (remoteDone.status === "rejected") throw remoteDone.reason;
      const localScan = localDone.value, remoteScan = remoteDone.value;
      const plan = buildSyncPlan(localScan, remoteScan, { direction, deleteExtraneous: deletes, ignores });
      setPreview({ plan, roots, local: localScan, remote: remoteScan, ignores });
      showRows(planRows(plan), true);
      setPreviewed(true);
      setStatus("Preview ready. Review the file list before applying.");
    });

  const apply = (watch: boolean) =>
    run(watch ? "Starting watch…" : "Syncing…", async (signal) => {
      const p = preview;
      if (!p || conn === null) return;
      const deleteCount = p.plan.summary.delete;
      if (deleteCount > 0) {
        const root = p.plan.direction === "push" ? p.roots.remote : p.roots.local;
        const agreed = await ask(
          `Delete ${deleteCount} destination files from ${root}? Review the deletion rows first. This cannot be undone.`,
          { title: "Apply sync with deletes", kind: "warning", okLabel: "Apply and delete", cancelLabel: "Cancel" },
        );
        if (!agreed) return setStatus("Preview ready; no changes applied.");
      }
      // A second apply needs a new preview.
      setPreview(null);
      setPage(0);
      const done = await applySyncPlan({ id: conn, roots: p.roots, plan: p.plan, signal, onRows: showRows });
      showRows(done, true);
      if (!watch || signal.aborted) return setStatus("Sync finished. Conflicts and failures were left for review.");
      if (done.some((r) => r.status === "failed" || r.status === "conflict")) {
        throw new Error("Watch did not start. Resolve the failed or conflicting files, then preview again.");
      }
      setWatching(true);
      setStatus(WATCHING);
      await watchAndPush({
        id: conn, roots: p.roots, ignores: p.ignores, localEntries: p.local, remoteEntries: p.remote, rows: done, signal,
        onRows: (next) => {
          showRows(next);
          setPage(0);
        },
        onPass: (passRows) => {
          showRows(passRows, true);
          setStatus(WATCH_PASS);
        },
      });
    });

  const stop = () => {
    running.current?.abort();
    setStatus("Stopping after the current operation…");
  };

  // Any change of what the preview was made from drops it.
  const changed = <T,>(set: (v: T) => void) => (v: T) => {
    set(v);
    reset();
  };

  const connected = conn !== null;
  const idle = !busy;
  const pages = pageCount(rows.length);
  const shown = pageRows(rows, Math.min(page, pages - 1));

  return (
    <FeatureDialog title="SFTP folder sync" className="sync-dialog" onClose={onClose}>
      <fieldset className="sync-options" disabled={busy}>
        <legend>Folders and options</legend>
        <div className="sync-row">
          <label>
            SSH host
            <select value={hostId} onChange={(e) => void changeHost(e.target.value)}>
              <option value="" disabled>
                Select a host
              </option>
              {offered.map((h) => (
                <option key={h.id} value={h.id}>
                  {h.label || h.host}
                </option>
              ))}
            </select>
          </label>
          <button type="button" className="btn" disabled={connected} onClick={() => void connect()}>
            {connected ? "Connected" : "Connect"}
          </button>
        </div>
        <div className="sync-row">
          <label>
            Local folder
            <input type="text" placeholder="Choose a local folder" value={local} onChange={(e) => changed(setLocal)(e.target.value)} />
          </label>
          <button type="button" className="btn" onClick={() => void chooseLocal()}>
            Choose…
          </button>
        </div>
        <div className="sync-row">
          <label>
            Remote folder
            <input type="text" value={remote} onChange={(e) => changed(setRemote)(e.target.value)} />
          </label>
          <button type="button" className="btn" disabled={!connected || remote === ""} onClick={() => void browse(remote)}>
            Browse
          </button>
        </div>
        {connected && (
          <div className="sync-folders">
            <button type="button" className="btn" disabled={remote === "/" || remote === ""} onClick={() => void browse(remoteParentFolder(remote))}>
              Parent folder
            </button>
            {subfolders.map((name) => (
              <button type="button" className="btn" key={name} onClick={() => void browse(remoteChildFolder(remote, name))}>
                {name}/
              </button>
            ))}
          </div>
        )}
        <p className="form-note">The remote folder shown above is the destination for push, or the source for pull.</p>
        <label>
          Direction
          <select value={direction} onChange={(e) => changed(setDirection)(e.target.value as SyncDirection)}>
            <option value="push">Push: local → remote</option>
            <option value="pull">Pull: remote → local</option>
          </select>
        </label>
        <label>
          Ignore list
          <textarea rows={3} value={ignoreText} onChange={(e) => changed(setIgnoreText)(e.target.value)} />
          <span className="sync-help">
            One literal name or root-relative path per line. Names match at any depth; folders include their contents. No wildcards.
          </span>
        </label>
        <label className="label-inline">
          <input type="checkbox" checked={deletes} onChange={(e) => changed(setDeletes)(e.target.checked)} />
          Delete destination files missing from the source (one-shot only)
        </label>
      </fieldset>
      <div className="sync-actions">
        <button type="button" className="btn btn-accent" disabled={!idle || !connected || !local || !remote} onClick={() => void runPreview()}>
          Preview sync
        </button>
        <button type="button" className="btn" disabled={!idle || !preview} onClick={() => void apply(false)}>
          Apply sync
        </button>
        <button
          type="button"
          className="btn"
          disabled={!idle || !preview || preview.plan.direction !== "push" || deletes}
          onClick={() => void apply(true)}
        >
          Apply and watch
        </button>
        {busy && (
          <button type="button" className="btn btn-danger" onClick={stop}>
            {watching ? "Stop watching" : "Stop"}
          </button>
        )}
      </div>
      {error && (
        <p className="feature-error sync-error" role="alert">
          {error}
        </p>
      )}
      <p className="sync-status" role="status">
        {status}
      </p>
      {preview && <p className="sync-plan-summary">{planSummaryText(preview.plan.summary)}</p>}
      {rows.length > 0 ? (
        <>
          <p className="sync-rows-summary">{rowsSummaryText(rows)}</p>
          <table className="sync-table">
            <caption>Per-file sync plan and transfer status</caption>
            <thead>
              <tr>
                <th>Path</th>
                <th>Action</th>
                <th>Status</th>
                <th>Details</th>
              </tr>
            </thead>
            <tbody>
              {shown.map((r) => (
                <tr key={r.path} data-status={r.status}>
                  <td>{r.path}</td>
                  <td>{r.action}</td>
                  <td>{r.status}</td>
                  <td>{r.detail ?? r.reason}</td>
                </tr>
              ))}
            </tbody>
          </table>
          {pages > 1 && (
            <div className="sync-pages">
              <button type="button" className="btn" disabled={page === 0} onClick={() => setPage((p) => p - 1)}>
                Previous
              </button>
              <span>
                Page {Math.min(page, pages - 1) + 1} of {pages}
              </span>
              <button type="button" className="btn" disabled={page >= pages - 1} onClick={() => setPage((p) => p + 1)}>
                Next
              </button>
            </div>
          )}
        </>
      ) : (
        <p className="sync-empty">
          {previewed
            ? "No files to sync in the selected folders after applying the ignore list."
            : "Choose both folders, then select Preview sync to see which files will change."}
        </p>
      )}
      <p className="form-note">
        Newer destination files remain conflicts. Review both copies, resolve them outside this panel, then preview again. Watch runs
        while this panel stays open. Empty folders, symlinks, and special files are not copied.
      </p>
    </FeatureDialog>
  );
}

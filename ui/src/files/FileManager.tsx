// The two-pane file manager of one SSH host, shown as a tab: folders of this
// device on the left, the host's over the tab's own SFTP connection on the
// right. Files and whole folders move between them by button, double-click
// or drag, one transfer at a time, with progress and cancel; both panes make
// folders, rename and delete. The tab owns its connection from opening to
// closing, and closing it cancels a running transfer first.
import { useCallback, useEffect, useRef, useState, type DragEvent, type ReactNode } from "react";
import { backend, onSftpProgress, type HostRecord } from "../bridge/backend";
import { remoteJoin, remoteParent } from "../bridge/files";
import { ask } from "../platform/dialog";
import { shownConnectError } from "../prompts/secrets";
import { useTextPrompt } from "../prompts/TextPrompt";
import { showMessage } from "../shell/dialogs";
import "../styles/files.css";
import { FilePreviewDialog } from "./dialogs/FilePreviewDialog";
import { parsePermissions, PermissionsDialog } from "./dialogs/PermissionsDialog";
import { QuickEditor } from "./dialogs/QuickEditor";
import {
  applyProgress, deleteQuestion, errorText, formatMtime, formatSize, fullMtime, IDLE_HINT, INITIAL_SORT, isCancelledText,
  nextSort, parseEntries, parseFolderResult, renameSelection, skippedText, transferTexts, visibleEntries, type FileEntry, type Progress,
  type ProgressSample, type Side, type SkippedItem, type SortKey, type SortState,
} from "./fileManager";

export interface FileManagerProps {
  // The saved host with its secrets filled in.
  host: HostRecord;
  initialPath?: string | null;
  sshBlocked: boolean;
  onClose(): void;
  // Hands a remote file to the project file editor; absent while this build has none.
  openRemoteFile?(connectionId: number, host: HostRecord, path: string): Promise<void>;
}

interface PaneState {
  folder: string | null;
  // The local pane's parent (none at a root); the remote one follows from the path.
  parent: string | null;
  entries: FileEntry[];
  selected: string | null;
  sort: SortState;
  filter: string;
  busy: string;
  error: string;
}

const EMPTY_PANE: PaneState = { folder: null, parent: null, entries: [], selected: null, sort: INITIAL_SORT, filter: "", busy: "", error: "" };

// The one small dialog open on an entry of a pane.
interface EntryDialog {
  kind: "preview" | "edit" | "permissions";
  side: Side;
  entry: FileEntry;
}

interface Rename {
  side: Side;
  path: string;
  name: string;
}

const hostTitle = (h: HostRecord) => h.label || h.host;
const fail = (title: string, e: unknown) => showMessage(errorText(e), { title, kind: "error" });

export function FileManager({ host, initialPath, sshBlocked, onClose, openRemoteFile }: FileManagerProps) {
  const [panes, setPanes] = useState<Record<Side, PaneState>>({ local: EMPTY_PANE, remote: { ...EMPTY_PANE, busy: "Connecting…" } });
  const [conn, setConn] = useState<number | null>(null);
  const [showHidden, setShowHidden] = useState(false);
  const [rename, setRename] = useState<Rename | null>(null);
  const [transferring, setTransferring] = useState(false);
  const [status, setStatus] = useState("");
  const [progress, setProgress] = useState<Progress | null>(null);
  const [dropTarget, setDropTarget] = useState<Side | null>(null);
  const [entryDialog, setEntryDialog] = useState<EntryDialog | null>(null);
  const { promptText, prompt } = useTextPrompt();

  // Values read by callbacks that finish after later renders.
  const live = useRef(true);
  const connRef = useRef<number | null>(null);
  const panesRef = useRef(panes);
  panesRef.current = panes;
  const transfer = useRef({ running: false, counter: 0, token: 0 });
  const sample = useRef<ProgressSample | null>(null);
  const localSeq = useRef(0);
  const dragSource = useRef<{ side: Side; entry: FileEntry } | null>(null);
  const renameRef = useRef(rename);
  renameRef.current = rename;

  const patch = useCallback((side: Side, change: Partial<PaneState>) => {
    if (!live.current) return;
    setPanes((p) => ({ ...p, [side]: { ...p[side], ...change } }));
  }, []);

  // A finished transfer's line ("Uploaded …") stands until a listing other
  // than the transfer's own refresh changes what the panes show.
  const listedNow = useCallback((keepStatus: boolean) => {
    if (!keepStatus && !transfer.current.running) setStatus("");
  }, []);

  const listLocal = useCallback(
    async (path: string, keepStatus = false) => {
      const seq = ++localSeq.current;
      patch("local", { busy: "Loading…" });
      try {
        const [listed, parent] = await Promise.all([backend.listLocalDir(path), backend.localPathParent(path)]);
        if (seq !== localSeq.current) return;
        patch("local", { folder: path, parent: parent ?? null, entries: parseEntries(listed), selected: null, error: "", busy: "" });
        listedNow(keepStatus);
      } catch (e) {
        if (seq === localSeq.current) patch("local", { busy: "", error: errorText(e) });
      }
    },
    [patch, listedNow],
  );

  const listRemote = useCallback(
    async (path: string, listed?: unknown, keepStatus = false) => {
      const id = connRef.current;
      if (id === null) return;
      patch("remote", { busy: "Loading…" });
      try {
        const entries = parseEntries(listed ?? (await backend.sftpList(id, path)));
        patch("remote", { folder: path, parent: null, entries, selected: null, error: "", busy: "" });
        listedNow(keepStatus);
      } catch (e) {
        patch("remote", { busy: "", error: errorText(e) });
      }
    },
    [patch, listedNow],
  );

  const relist = (side: Side, keepStatus = false) => {
    const folder = panesRef.current[side].folder;
    if (folder !== null) void (side === "local" ? listLocal(folder, keepStatus) : listRemote(folder, undefined, keepStatus));
  };

  useEffect(() => {
    live.current = true;
    let unlisten: (() => void) | null = null;
    void onSftpProgress((e) => {
      if (!live.current || connRef.current === null || e?.connectionId !== connRef.current) return;
      const next = applyProgress(sample.current, e, performance.now());
      sample.current = next?.sample ?? null;
      setProgress(next?.progress ?? null);
    })
      .then((fn) => (live.current ? (unlisten = fn) : fn()))
      .catch(() => {});

    backend
      .localHome()
      .then((home) => listLocal(home))
      .catch((e) => patch("local", { error: errorText(e) }));

    void (async () => {
      let id: number;
      try {
        id = await backend.sftpConnect(host);
      } catch (e) {
        patch("remote", { busy: "", error: shownConnectError(errorText(e)) });
        return;
      }
      if (!live.current) {
        backend.sftpDisconnect(id).catch(() => {});
        return;
      }
      connRef.current = id;
      setConn(id);
      if (initialPath) {
        try {
          const listed = await backend.sftpList(id, initialPath);
          return void listRemote(initialPath, listed);
        } catch {
          // Start at the home folder instead.
        }
      }
      const home = await backend.sftpHome(id).catch(() => "/");
      await listRemote(home);
    })();

    return () => {
      live.current = false;
      unlisten?.();
      const id = connRef.current;
      connRef.current = null;
      if (id === null) return;
      const running = transfer.current.running;
      const cancelled = running ? backend.sftpCancel(id, transfer.current.token).catch(() => {}) : Promise.resolve();
      void cancelled.then(() => backend.sftpDisconnect(id).catch(() => {}));
    };
    // One connection for the tab's life.
  }, []);

  // ---- transfers -------------------------------------------------------

  const runTransfer = async (from: Side, entry: FileEntry) => {
    const id = connRef.current;
    const t = transfer.current;
    if (id === null || t.running) return;
    const local = panesRef.current.local;
    const remoteFolder = panesRef.current.remote.folder;
    if (from === "local" ? remoteFolder === null : local.busy !== "" || local.folder === null) return;
    const texts = transferTexts(from, entry);
    t.running = true;
    t.token = ++t.counter;
    setTransferring(true);
    setStatus(texts.started);
    const started = performance.now();
    try {
      let folder = { count: 0, skipped: [] as SkippedItem[] };
      if (from === "local") {
        const target = remoteJoin(remoteFolder!, entry.name);
        if (entry.is_dir) folder = parseFolderResult(await backend.sftpUploadDir(id, entry.path, target, t.token));
        else await backend.sftpUpload(id, entry.path, target, t.token);
      } else {
        const target = await backend.localPathJoin(local.folder!, entry.name);
        if (entry.is_dir) folder = parseFolderResult(await backend.sftpDownloadDir(id, entry.path, target, t.token));
        else await backend.sftpDownload(id, entry.path, target, t.token);
      }
      if (!live.current) return;
      const skipped = skippedText(folder.skipped);
      setStatus(texts.finished(performance.now() - started, folder.count) + (skipped ? ` · ${skipped}` : ""));
      relist(from === "local" ? "remote" : "local", true);
    } catch (e) {
      if (!live.current) return;
      const text = errorText(e);
      if (isCancelledText(text)) setStatus(texts.cancelled);
      else {
        setStatus("");
        void showMessage(text, { title: texts.failedTitle, kind: "error" });
      }
    } finally {
      t.running = false;
      sample.current = null;
      if (live.current) {
        setTransferring(false);
        setProgress(null);
      }
    }
  };

  const cancelTransfer = () => {
    const id = connRef.current;
    if (id !== null && transfer.current.running) backend.sftpCancel(id, transfer.current.token).catch(() => {});
  };

  // ---- folder and entry operations -------------------------------------

  const open = (side: Side, path: string) => void (side === "local" ? listLocal(path) : listRemote(path));

  const parentOf = (side: Side): string | null => {
    const p = panes[side];
    if (p.folder === null) return null;
    if (side === "local") return p.parent;
    try {
      return remoteParent(p.folder);
    } catch {
      return null;
    }
  };

  const newFolder = async (side: Side) => {
    const folder = panesRef.current[side].folder;
    if (folder === null) return;
    const typed = await promptText("New folder name:", { title: "New folder", okLabel: "Create", placeholder: "folder name" });
    const name = typed?.trim();
    if (!name || !live.current) return;
    try {
      if (side === "local") await backend.localMkdir(await backend.localPathJoin(folder, name));
      else await backend.sftpMkdir(connRef.current!, remoteJoin(folder, name));
    } catch (e) {
      void fail("Create folder failed", e);
    }
    relist(side);
  };

  const commitRename = async (r: Rename) => {
    setRename(null);
    const pane = panesRef.current[r.side];
    const entry = pane.entries.find((e) => e.path === r.path);
    const name = r.name.trim();
    if (!entry || !name || name === entry.name || pane.folder === null) return;
    try {
      if (r.side === "local") await backend.localRename(entry.path, await backend.localPathJoin(pane.folder, name));
      else await backend.sftpRename(connRef.current!, entry.path, remoteJoin(pane.folder, name));
    } catch (e) {
      void fail("Rename failed", e);
    }
    relist(r.side);
  };

  const remove = async (side: Side, entry: FileEntry) => {
    let yes = false;
    try {
      yes = await ask(deleteQuestion(side, entry, hostTitle(host)), { title: "Delete", kind: "warning" });
    } catch (e) {
      return void fail("Delete failed", e);
    }
    if (!yes || !live.current) return;
    try {
      if (side === "local") await backend.localDelete(entry.path, entry.is_dir);
      else await backend.sftpRemove(connRef.current!, entry.path, entry.is_dir);
    } catch (e) {
      void fail("Delete failed", e);
    }
    relist(side);
  };

  const openInEditor = async (entry: FileEntry) => {
    const id = connRef.current;
    if (id === null || !openRemoteFile) return;
    try {
      await openRemoteFile(id, host, entry.path);
    } catch (e) {
      patch("remote", { error: `Open in editor failed: ${errorText(e)}` });
    }
  };

  const applyMode = async (side: Side, entry: FileEntry, mode: number) => {
    setEntryDialog(null);
    try {
      if (side === "local") await backend.localChmod(entry.path, mode);
      else await backend.sftpChmod(connRef.current!, entry.path, mode);
    } catch (e) {
      void fail("Change permissions failed", e);
    }
    relist(side);
  };

  const dialogView = (() => {
    if (!entryDialog) return null;
    const { kind, side, entry } = entryDialog;
    const close = () => setEntryDialog(null);
    if (kind === "preview") return <FilePreviewDialog entry={entry} side={side} connectionId={conn} onClose={close} />;
    if (kind === "edit")
      return <QuickEditor side={side} connectionId={conn} path={entry.path} name={entry.name} onClose={close} onSaved={() => relist(side)} />;
    return (
      <PermissionsDialog
        name={entry.name}
        initialMode={parsePermissions(entry.perms)}
        onApply={(mode) => void applyMode(side, entry, mode)}
        onClose={close}
      />
    );
  })();

  // ---- drag and drop ----------------------------------------------------

  const dropOn = (side: Side) => ({
    onDragOver: (e: DragEvent) => {
      e.preventDefault();
      if (dropTarget !== side) setDropTarget(side);
    },
    onDragLeave: (e: DragEvent) => {
      if (!(e.currentTarget as HTMLElement).contains(e.relatedTarget as Node | null)) setDropTarget(null);
    },
    onDrop: (e: DragEvent) => {
      e.preventDefault();
      setDropTarget(null);
      const source = dragSource.current;
      dragSource.current = null;
      if (source && source.side !== side) void runTransfer(source.side, source.entry);
    },
  });

  // ---- drawing -------------------------------------------------------------

  const connected = conn !== null;
  const pane = (side: Side, title: string) => {
    const p = panes[side];
    const busy = p.busy !== "";
    const rows = visibleEntries(p.entries, showHidden, p.filter, p.sort);
    const selected = p.entries.find((e) => e.path === p.selected) ?? null;
    const transferButton =
      side === "local" ? (
        <button type="button" disabled={!selected || !connected || transferring} onClick={() => selected && void runTransfer("local", selected)}>
          Upload →
        </button>
      ) : (
        <button
          type="button"
          disabled={!selected || !connected || panes.local.busy !== "" || panes.local.folder === null || transferring}
          onClick={() => selected && void runTransfer("remote", selected)}
        >
          ← Download
        </button>
      );
    const header = (key: SortKey, label: string) => (
      <th aria-sort={p.sort.key === key ? (p.sort.dir === "asc" ? "ascending" : "descending") : undefined}>
        <button type="button" className="files-sort" onClick={() => patch(side, { sort: nextSort(p.sort, key) })}>
          {label}
          {p.sort.key === key ? (p.sort.dir === "asc" ? " ▲" : " ▼") : ""}
        </button>
      </th>
    );
    const up = parentOf(side);
    return (
      <section
        className={dropTarget === side ? "files-pane files-drop" : "files-pane"}
        data-side={side}
        aria-label={title}
        {...dropOn(side)}
      >
        <h3 className="files-pane-title">{title}</h3>
        <div className="files-path" title={p.folder ?? undefined}>
          {p.folder ?? ""}
        </div>
        <div className="files-toolbar">
          <button type="button" disabled={up === null || busy} onClick={() => up !== null && open(side, up)}>
            ↑ Up
          </button>
          <button type="button" disabled={p.folder === null} onClick={() => relist(side)}>
            Refresh
          </button>
          <button type="button" disabled={busy || p.folder === null || (side === "remote" && !connected)} onClick={() => void newFolder(side)}>
            New folder
          </button>
          {transferButton}
          <input className="files-filter" placeholder="Filter…" aria-label="Filter…" value={p.filter} onChange={(e) => patch(side, { filter: e.target.value })} />
        </div>
        <div className="files-busy muted">{p.busy || (transferring ? "Transferring…" : "")}</div>
        {p.error && (
          <div className="files-error field-error" role="alert">
            {p.error}
          </div>
        )}
        <div className="files-table-wrap">
          <table className="files-table">
            <thead>
              <tr>
                {header("name", "Name")}
                {header("size", "Size")}
                {header("mtime", "Modified")}
                <th aria-label="Actions" />
              </tr>
            </thead>
            <tbody>
              {rows.map((entry) => (
                <EntryRow
                  key={entry.path}
                  entry={entry}
                  selected={entry.path === p.selected}
                  renaming={rename?.side === side && rename.path === entry.path ? rename : null}
                  onSelect={() => patch(side, { selected: entry.path })}
                  onOpen={() => (entry.is_dir ? open(side, entry.path) : void runTransfer(side, entry))}
                  onDragStart={() => {
                    patch(side, { selected: entry.path });
                    dragSource.current = { side, entry };
                  }}
                  onRenameStart={() => setRename({ side, path: entry.path, name: entry.name })}
                  onRenameType={(name) => setRename((r) => (r ? { ...r, name } : r))}
                  onRenameDone={(commit) => {
                    const r = renameRef.current;
                    if (!r || r.path !== entry.path) return;
                    // Enter and the blur that may follow it commit once.
                    renameRef.current = null;
                    if (commit) void commitRename(r);
                    else setRename(null);
                  }}
                  onDelete={() => void remove(side, entry)}
                  onDialog={(kind) => setEntryDialog({ kind, side, entry })}
                  onOpenInEditor={side === "remote" && connected && !sshBlocked && openRemoteFile ? () => void openInEditor(entry) : undefined}
                />
              ))}
            </tbody>
          </table>
          {rows.length === 0 && !busy && p.folder !== null && (
            <p className="files-empty muted">{p.filter.trim() ? "No files match the filter." : "Empty directory."}</p>
          )}
        </div>
      </section>
    );
  };
  let bar: ReactNode;
  if (progress) {
    const arrow = progress.direction === "up" ? "↑" : "↓";
    bar = (
      <>
        <span className="files-progress-name">
          {progress.name} — {progress.percent}%
        </span>
        <span className="muted">
          {arrow} {formatSize(progress.rate)}/s
        </span>
        <span className="muted">
          {formatSize(progress.transferred)} / {formatSize(progress.total)}
        </span>
        <progress max={100} value={progress.percent} />
      </>
    );
  } else bar = <span className="files-status">{status || IDLE_HINT}</span>;

  const title = `Files — ${hostTitle(host)}`;
  return (
    <div className="files-manager" aria-label={title} onDragEnd={() => (dragSource.current = null)}>
      <header className="files-header">
        <h2>{title}</h2>
        <label className="label-inline">
          <input type="checkbox" checked={showHidden} onChange={(e) => setShowHidden(e.target.checked)} />
          Show hidden
        </label>
        <button type="button" className="files-close" aria-label="Close" title="Close" onClick={onClose}>
          ✕
        </button>
      </header>
      <div className="files-panes">
        {pane("local", "This device")}
        {pane("remote", hostTitle(host))}
      </div>
      <footer className="files-bar">
        {bar}
        {transferring && (
          <button type="button" onClick={cancelTransfer}>
            Cancel
          </button>
        )}
      </footer>
      {prompt}
      {dialogView}
    </div>
  );
}

// Line icons of the rows, on a 24-unit grid (emoji fonts are not on every desktop).
const ICONS = {
  folder: "M3 6h6l2 2h10v11H3z",
  file: "M6 3h9l4 4v14H6zM15 3v4h4",
  preview: "M2 12c3-5 7-7 10-7s7 2 10 7c-3 5-7 7-10 7S5 17 2 12zM12 9a3 3 0 1 1 0 6a3 3 0 1 1 0-6",
  edit: "M4 20l1-5L16 4l4 4L9 19zM14 6l4 4",
  open: "M14 4h6v6M20 4l-9 9M18 14v6H4V6h6",
  lock: "M5 11h14v10H5zM8 11V7a4 4 0 0 1 8 0v4",
  rename: "M4 18h16M7 14l4-10 4 10M8.5 10h5",
  delete: "M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13",
};
function RowIcon({ name }: { name: keyof typeof ICONS }) {
  return (
    <svg className="files-icon" width={14} height={14} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d={ICONS[name]} />
    </svg>
  );
}

interface EntryRowProps {
  entry: FileEntry;
  selected: boolean;
  renaming: Rename | null;
  onSelect(): void;
  onOpen(): void;
  onDragStart(): void;
  onRenameStart(): void;
  onRenameType(name: string): void;
  onRenameDone(commit: boolean): void;
  onDelete(): void;
  onDialog(kind: EntryDialog["kind"]): void;
  onOpenInEditor?(): void;
}

function EntryRow(p: EntryRowProps) {
  const { entry } = p;
  return (
    <tr
      className={p.selected ? "files-row files-selected" : "files-row"}
      data-name={entry.name}
      draggable={!p.renaming}
      onClick={p.onSelect}
      onDoubleClick={p.onOpen}
      onDragStart={(e) => {
        e.dataTransfer.effectAllowed = "copy";
        e.dataTransfer.setData("text/plain", entry.name);
        p.onDragStart();
      }}
    >
      <td className="files-name">
        {p.renaming ? (
          <input
            autoFocus
            aria-label={`New name for ${entry.name}`}
            value={p.renaming.name}
            onFocus={(e) => {
              if (e.currentTarget.value === entry.name) e.currentTarget.setSelectionRange(...renameSelection(entry.name, entry.is_dir));
            }}
            onChange={(e) => p.onRenameType(e.target.value)}
            onClick={(e) => e.stopPropagation()}
            onDoubleClick={(e) => e.stopPropagation()}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                p.onRenameDone(true);
              } else if (e.key === "Escape") {
                e.preventDefault();
                e.stopPropagation();
                p.onRenameDone(false);
              }
            }}
            onBlur={() => p.onRenameDone(true)}
          />
        ) : (
          <>
            <RowIcon name={entry.is_dir ? "folder" : "file"} />
            {entry.name}
          </>
        )}
      </td>
      <td className="files-size">{entry.is_dir ? "—" : formatSize(entry.size)}</td>
      <td className="files-mtime" title={fullMtime(entry.mtime)}>
        {formatMtime(entry.mtime)}
      </td>
      <td className="files-actions">
        {!entry.is_dir && (
          <>
            <button type="button" title="Preview" aria-label={`Preview ${entry.name}`} onClick={(e) => (e.stopPropagation(), p.onDialog("preview"))}>
              <RowIcon name="preview" />
            </button>
            {p.onOpenInEditor && (
              <button type="button" title="Open in editor" aria-label={`Open ${entry.name} in editor`} onClick={(e) => (e.stopPropagation(), p.onOpenInEditor?.())}>
                <RowIcon name="open" />
              </button>
            )}
            <button type="button" title="Edit" aria-label={`Edit ${entry.name}`} onClick={(e) => (e.stopPropagation(), p.onDialog("edit"))}>
              <RowIcon name="edit" />
            </button>
          </>
        )}
        {entry.perms && (
          <button
            type="button"
            title={`Permissions (${entry.perms})`}
            aria-label={`Permissions of ${entry.name}`}
            onClick={(e) => (e.stopPropagation(), p.onDialog("permissions"))}
          >
            <RowIcon name="lock" />
          </button>
        )}
        <button type="button" title="Rename" aria-label={`Rename ${entry.name}`} onClick={(e) => (e.stopPropagation(), p.onRenameStart())}>
          <RowIcon name="rename" />
        </button>
        <button type="button" title="Delete" aria-label={`Delete ${entry.name}`} onClick={(e) => (e.stopPropagation(), p.onDelete())}>
          <RowIcon name="delete" />
        </button>
      </td>
    </tr>
  );
}

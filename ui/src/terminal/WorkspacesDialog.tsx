// The saved workspaces dialog: save the terminals on screen under a name,
// then open, edit (name, each SSH pane's host, starting folders), replace or
// delete what was saved. Every change writes the whole list, checked first;
// one operation runs at a time and the dialog stays open while it does.
import { useCallback, useEffect, useRef, useState } from "react";
import { backend, type HostRecord } from "../bridge/backend";
import { ask } from "../platform/dialog";
import { FeatureDialog } from "../shell/FeatureDialog";
import { Icon } from "../shell/icons";
import {
  hostChoiceLabel,
  MAX_WORKSPACE_NAME_CHARS,
  missingHost,
  replaceWorkspace,
  validateWorkspaces,
  workspacePaneLabel,
  workspaceSummary,
  type Result,
  type Workspace,
} from "./workspaces";
import "../styles/terminal-tools.css";

const errorText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

export interface WorkspacesDialogProps {
  hosts: readonly HostRecord[];
  // The terminals on screen as a workspace of that name, or why not.
  capture(name: string): Result<Workspace>;
  onOpen(workspace: Workspace): void;
  onClose(): void;
  initialError?: string | null;
}

function WorkspaceEditor(props: {
  draft: Workspace;
  hosts: readonly HostRecord[];
  busy: boolean;
  onChange(next: Workspace): void;
  onSave(): void;
  onCancel(): void;
}) {
  const { draft, hosts, busy, onChange } = props;
  const setPane = (i: number, patch: Partial<Workspace["panes"][number]>) =>
    onChange({ ...draft, panes: draft.panes.map((p, j) => (j === i ? { ...p, ...patch } : p)) });
  return (
    <form
      className="workspace-fields"
      onSubmit={(e) => {
        e.preventDefault();
        if (!busy && draft.name.trim() !== "") props.onSave();
      }}
    >
      <label className="workspace-field">
        Workspace name
        <input required maxLength={MAX_WORKSPACE_NAME_CHARS} value={draft.name} onChange={(e) => onChange({ ...draft, name: e.target.value })} />
      </label>
      <h3>Terminals</h3>
      {draft.panes.map((pane, i) => {
        const known = pane.kind === "ssh" && hosts.some((h) => h.id === pane.hostId);
        return (
          <fieldset key={pane.paneId} className="workspace-pane-fields">
            <legend>{`${i + 1}. ${workspacePaneLabel(pane, hosts)}`}</legend>
            {pane.kind === "ssh" && (
              <label className="workspace-field">
                Saved host
                <select value={known ? pane.hostId : ""} onChange={(e) => setPane(i, { hostId: e.target.value })}>
                  {!known && (
                    <option value="" disabled>
                      {hosts.length === 0 ? "No saved hosts available" : "Missing host"}
                    </option>
                  )}
                  {hosts.map((h) => (
                    <option key={h.id} value={h.id}>
                      {hostChoiceLabel(h)}
                    </option>
                  ))}
                </select>
              </label>
            )}
            <label className="workspace-field">
              Starting directory
              <input
                value={pane.directory ?? ""}
                placeholder="Default directory"
                spellCheck={false}
                onChange={(e) => setPane(i, { directory: e.target.value === "" ? undefined : e.target.value })}
              />
            </label>
          </fieldset>
        );
      })}
      <div className="modal-actions">
        <button type="button" className="btn" disabled={busy} onClick={props.onCancel}>
          Cancel
        </button>
        <button type="submit" className="btn btn-accent" disabled={busy || draft.name.trim() === ""}>
          Save changes
        </button>
      </div>
    </form>
  );
}

export function WorkspacesDialog({ hosts, capture, onOpen, onClose, initialError }: WorkspacesDialogProps) {
  const [list, setList] = useState<Workspace[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(initialError ?? null);
  const [busy, setBusy] = useState(false);
  const [name, setName] = useState("");
  const [editing, setEditing] = useState<Workspace | null>(null);
  const running = useRef(false);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  // One operation at a time; its failure shows in the error line.
  const run = useCallback(async (body: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    try {
      await body();
    } catch (e) {
      if (live.current) setError(errorText(e));
    } finally {
      running.current = false;
      if (live.current) setBusy(false);
    }
  }, []);

  const load = useCallback(
    () =>
      run(async () => {
        setLoadError(null);
        setList(null);
        let stored: unknown;
        try {
          stored = await backend.loadWorkspaces();
        } catch (e) {
          if (live.current) setLoadError(errorText(e));
          return;
        }
        const checked = validateWorkspaces(stored);
        if (!live.current) return;
        if (checked.ok) setList(checked.value);
        else setLoadError(checked.error);
      }),
    [run],
  );
  useEffect(() => void load(), [load]);

  // Checks and stores the whole list; true once it is saved and shown.
  const store = async (next: Result<Workspace[]>): Promise<boolean> => {
    if (!next.ok) {
      setError(next.error);
      return false;
    }
    await backend.saveWorkspaces(next.value);
    if (!live.current) return false;
    setList(next.value);
    setError(null);
    return true;
  };

  const create = () =>
    run(async () => {
      if (!list) return;
      const captured = capture(name);
      if (!captured.ok) return setError(captured.error);
      if (await store(validateWorkspaces([...list, captured.value]))) setName("");
    });

  const replace = (ws: Workspace) =>
    run(async () => {
      const yes = await ask(`Replace the saved layout for "${ws.name}" with your current terminals?`, { title: "Update workspace", kind: "warning" });
      if (!yes || !list) return;
      const captured = capture(ws.name);
      if (!captured.ok) return setError(captured.error);
      await store(replaceWorkspace(list, { ...captured.value, id: ws.id }));
    });

  const remove = (ws: Workspace) =>
    run(async () => {
      const yes = await ask(`Delete workspace "${ws.name}"? Open terminals will stay connected.`, { title: "Delete workspace", kind: "warning" });
      if (!yes || !list) return;
      await store(validateWorkspaces(list.filter((w) => w.id !== ws.id)));
    });

  const saveEdit = () =>
    run(async () => {
      if (!list || !editing) return;
      if (await store(replaceWorkspace(list, editing))) setEditing(null);
    });

  const close = () => {
    if (!running.current) onClose();
  };

  return (
    <FeatureDialog title={editing ? "Edit workspace" : "Workspaces"} className="workspaces-dialog" onClose={close}>
      {error && (
        <div className="feature-error" role="alert">
          {error}
        </div>
      )}
      {editing ? (
        <WorkspaceEditor draft={editing} hosts={hosts} busy={busy} onChange={setEditing} onSave={() => void saveEdit()} onCancel={() => setEditing(null)} />
      ) : loadError !== null ? (
        <div className="workspace-load-error">
          <div className="feature-error" role="alert">
            {loadError}
          </div>
          <button type="button" className="btn" disabled={busy} onClick={() => void load()}>
            Retry loading
          </button>
        </div>
      ) : list === null ? (
        <p className="muted">Loading workspaces...</p>
      ) : (
        <>
          <form
            className="workspace-create"
            onSubmit={(e) => {
              e.preventDefault();
              if (!busy && name.trim() !== "") void create();
            }}
          >
            <label className="workspace-field">
              Workspace name
              <input required maxLength={MAX_WORKSPACE_NAME_CHARS} value={name} onChange={(e) => setName(e.target.value)} />
            </label>
            <button type="submit" className="btn btn-accent" disabled={busy || name.trim() === ""}>
              Save current layout
            </button>
          </form>
          <section className="workspace-list" aria-label="Saved workspaces">
            {list.length === 0 ? (
              <p className="muted">No saved workspaces.</p>
            ) : (
              <ul>
                {list.map((ws) => (
                  <li key={ws.id} className="workspace-row">
                    <span className="workspace-name">{ws.name}</span>
                    <span className="workspace-summary muted">{workspaceSummary(ws, hosts)}</span>
                    <button
                      type="button"
                      className="btn"
                      aria-label="Open workspace in new tabs"
                      title="Open workspace in new tabs"
                      disabled={busy || missingHost(ws, hosts)}
                      onClick={() => onOpen(ws)}
                    >
                      Open
                    </button>
                    <button type="button" className="feature-icon" aria-label="Edit workspace" title="Edit workspace" disabled={busy} onClick={() => setEditing({ ...ws })}>
                      <Icon name="pencil" size={14} />
                    </button>
                    <button
                      type="button"
                      className="feature-icon"
                      aria-label="Replace with current layout"
                      title="Replace with current layout"
                      disabled={busy}
                      onClick={() => void replace(ws)}
                    >
                      <Icon name="layout" size={14} />
                    </button>
                    <button type="button" className="feature-icon" aria-label="Delete workspace" title="Delete workspace" disabled={busy} onClick={() => void remove(ws)}>
                      <Icon name="trash" size={14} />
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </section>
        </>
      )}
    </FeatureDialog>
  );
}

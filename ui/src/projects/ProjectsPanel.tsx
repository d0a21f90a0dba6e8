// The Projects panel: create, trust, delete and open projects, and turn a
// project's dev container on or off, choose its configuration and check
// that its container runs. Every list change goes through `onMutate`; one
// action runs at a time, and the panel does not close while one runs.
import { useRef, useState, type FormEvent, type KeyboardEvent } from "react";
import type { HostRecord, Location } from "../bridge/backend";
import type { Files } from "../bridge/files";
import { ask, open as openDialog } from "../platform/dialog";
import { FeatureDialog } from "../shell/FeatureDialog";
import { Icon } from "../shell/icons";
import { listDevcontainerConfigs, resolveDevcontainer, runDockerLookup } from "./devcontainer";
import {
  MAX_PROJECT_NAME,
  newProjectId,
  projectHostId,
  removeProject,
  updateProject,
  upsertProject,
  type Project,
  type ProjectExecution,
} from "./model";
import type { ProjectChange } from "./store";
import "../styles/projects.css";

export interface ProjectsPanelProps {
  hosts: readonly HostRecord[];
  projects: readonly Project[];
  files: Files;
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  activeProjectId: string | null;
  onOpen(project: Project): void;
  onMutate(change: ProjectChange): Promise<unknown>;
  onClose(): void;
}

interface RowState {
  // What the state was found for: root, location, configured path and trust.
  key: string;
  busy: boolean;
  configs: string[];
  status: string;
  error: string;
}

const errorText = (e: unknown) => {
  const t = typeof e === "string" ? e : e instanceof Error ? e.message : String(e);
  return t.replace(/^Error: /, "");
};
const hostName = (h: HostRecord) => h.label || h.host;
const rowKey = (p: Project) => [p.root, p.location.kind, projectHostId(p) ?? "", p.execution?.configPath ?? "", p.trust].join("\0");
const sortTime = (p: Project) => p.lastOpenedAt ?? p.createdAt ?? 0;

// Looks the project up in the list the change is given, so a change never
// acts on a copy the panel drew from.
function setExecution(id: string, execution: ProjectExecution | null, requireTrust: boolean): ProjectChange {
  return (list) => {
    const p = list.find((x) => x.id === id);
    if (!p) throw new Error("This project is no longer available.");
    if (requireTrust && p.trust !== "trusted") throw new Error("Trust this project before enabling its dev container.");
    if (execution) return updateProject(list, id, { execution });
    return list.map((x) => {
      if (x.id !== id) return x;
      const { execution: _dropped, ...rest } = x;
      return rest;
    });
  };
}

export function ProjectsPanel({ hosts, projects, files, resolveLocationHost, activeProjectId, onOpen, onMutate, onClose }: ProjectsPanelProps) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [form, setForm] = useState(false);
  const [name, setName] = useState("");
  const [kind, setKind] = useState<"local" | "ssh">("local");
  const [hostId, setHostId] = useState(() => (typeof hosts[0]?.id === "string" ? hosts[0].id : ""));
  const [root, setRoot] = useState("");
  const [rows, setRows] = useState<Record<string, RowState>>({});
  const busyRef = useRef(false);
  const projectsRef = useRef(projects);
  projectsRef.current = projects;

  const hostOf = (p: Project) => {
    const id = projectHostId(p);
    return id === null ? null : (hosts.find((h) => h.id === id) ?? null);
  };

  // One action at a time: a second one while busy is ignored.
  const act = async (action: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError("");
    try {
      await action();
    } catch (e) {
      setError(errorText(e));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const resetForm = () => {
    setForm(false);
    setName("");
    setKind("local");
    setHostId(typeof hosts[0]?.id === "string" ? hosts[0].id : "");
    setRoot("");
  };

  const create = (e?: FormEvent | KeyboardEvent) => {
    e?.preventDefault();
    void act(async () => {
      const trimmedName = name.trim();
      const trimmedRoot = root.trim();
      if (!trimmedName) throw new Error("Give the project a name.");
      if (!trimmedRoot) throw new Error("Choose a project root folder.");
      if (kind === "ssh" && !hosts.some((h) => h.id === hostId)) throw new Error("Pick a saved SSH host for a remote project.");
      const project: Project = {
        id: newProjectId(),
        name: trimmedName,
        location: kind === "ssh" ? { kind: "ssh", hostId } : { kind: "local" },
        root: trimmedRoot,
        trust: "untrusted",
        createdAt: Date.now(),
      };
      await onMutate((list) => upsertProject(list, project));
      resetForm();
    });
  };

  const browse = () =>
    void act(async () => {
      const chosen = await openDialog({ directory: true, title: "Choose project folder" });
      if (typeof chosen === "string") setRoot(chosen);
    });

  const trust = (p: Project) => void act(() => onMutate((list) => updateProject(list, p.id, { trust: "trusted" })).then(() => {}));

  const remove = (p: Project) =>
    void act(async () => {
      const yes = await ask(
        `Delete project "${p.name}"? Open terminals stay connected; any running tasks for it are stopped. This only removes the saved project.`,
        { title: "Delete project", kind: "warning" },
      );
      if (yes) await onMutate((list) => removeProject(list, p.id));
    });

  const rowOf = (p: Project): RowState | null => {
    const r = rows[p.id];
    return r && r.key === rowKey(p) ? r : null;
  };
  const setRow = (p: Project, key: string, fields: Partial<RowState>) =>
    setRows((all) => {
      const before = all[p.id]?.key === key ? all[p.id] : { key, busy: false, configs: [], status: "", error: "" };
      return { ...all, [p.id]: { ...before, ...fields } };
    });
  // Whether a check started on `key` still describes the project.
  const stillSame = (p: Project, key: string) => {
    const now = projectsRef.current.find((x) => x.id === p.id);
    return !!now && rowKey(now) === key;
  };

  const toggleDevcontainer = (p: Project, on: boolean) =>
    void act(() => onMutate(setExecution(p.id, on ? { kind: "devcontainer" } : null, on)).then(() => {}));

  const chooseConfig = (p: Project, configPath: string) =>
    void act(() => onMutate(setExecution(p.id, configPath ? { kind: "devcontainer", configPath } : { kind: "devcontainer" }, true)).then(() => {}));

  const check = async (p: Project) => {
    const key = rowKey(p);
    if (rowOf(p)?.busy || busyRef.current) return;
    setRow(p, key, { busy: true, error: "", status: "" });
    try {
      if (p.trust !== "trusted") throw new Error("Trust this project before checking its dev container.");
      let host: HostRecord | null = null;
      if (p.location.kind === "ssh") {
        host = await resolveLocationHost(p.location);
        if (!host) throw new Error("Unlock the vault and authenticate to check this container.");
      }
      const configs = await listDevcontainerConfigs(p, files);
      if (stillSame(p, key)) setRow(p, key, { configs });
      const resolved = await resolveDevcontainer(p, files, runDockerLookup, host);
      const label = resolved.config.name ?? resolved.container.slice(0, 12);
      if (stillSame(p, key)) setRow(p, key, { busy: false, status: `Running · ${label} · ${resolved.workspaceFolder}` });
    } catch (e) {
      if (stillSame(p, key)) setRow(p, key, { busy: false, error: errorText(e) });
    } finally {
      if (stillSame(p, key)) setRow(p, key, { busy: false });
    }
  };

  const anyRowBusy = Object.values(rows).some((r) => r.busy);
  const tryClose = () => {
    if (!busyRef.current && !anyRowBusy) onClose();
  };

  const sorted = [...projects].sort((a, b) => sortTime(b) - sortTime(a));
  const formHostKnown = hosts.some((h) => h.id === hostId);

  return (
    <FeatureDialog title="Projects" className="projects-panel" onClose={tryClose}>
      {error && (
        <p className="feature-error" role="alert">
          {error}
        </p>
      )}
      {form ? (
        <form
          className="project-form"
          onSubmit={create}
          onKeyDown={(e) => {
            // Enter creates even while the button is off, so a blank name is told why.
            if (e.key === "Enter" && e.target instanceof HTMLInputElement && e.target.type !== "radio") create(e);
          }}
        >
          <label className="prompt-field">
            <span>Project name</span>
            <input autoFocus maxLength={MAX_PROJECT_NAME} value={name} onChange={(e) => setName(e.target.value)} />
          </label>
          <fieldset className="project-location">
            <legend>Location</legend>
            <label>
              <input type="radio" name="project-location" checked={kind === "local"} onChange={() => setKind("local")} /> Local
            </label>
            <label>
              <input type="radio" name="project-location" checked={kind === "ssh"} disabled={hosts.length === 0} onChange={() => setKind("ssh")} />{" "}
              SSH host {hosts.length === 0 && <span className="muted">(no saved hosts)</span>}
            </label>
          </fieldset>
          {kind === "ssh" && (
            <label className="prompt-field">
              <span>Saved host</span>
              <select value={formHostKnown ? hostId : ""} onChange={(e) => setHostId(e.target.value)}>
                {!formHostKnown && <option value="">Choose a saved host…</option>}
                {hosts.map((h) => (
                  <option key={String(h.id)} value={String(h.id)}>
                    {hostName(h)}
                  </option>
                ))}
              </select>
            </label>
          )}
          <label className="prompt-field">
            <span>Root folder</span>
            <span className="project-root-row">
              <input value={root} onChange={(e) => setRoot(e.target.value)} />
              {kind === "local" && (
                <button type="button" className="btn" title="Browse…" aria-label="Browse for folder" disabled={busy} onClick={browse}>
                  …
                </button>
              )}
            </span>
          </label>
          <div className="modal-actions">
            <button type="button" className="btn" disabled={busy} onClick={resetForm}>
              Cancel
            </button>
            <button type="submit" className="btn btn-accent" disabled={busy || !name.trim() || !root.trim()}>
              Create project
            </button>
          </div>
        </form>
      ) : (
        <>
          <div className="project-toolbar">
            <button type="button" className="btn" disabled={busy} onClick={() => setForm(true)}>
              New project
            </button>
          </div>
          {sorted.length === 0 ? (
            <p className="muted">No projects yet. Create one to begin.</p>
          ) : (
            <ul className="project-list">
              {sorted.map((p) => {
                const host = hostOf(p);
                const missingHost = p.location.kind === "ssh" && !host;
                const where = p.location.kind === "local" ? "Local" : `SSH · ${host ? hostName(host) : "(missing host)"}`;
                const row = rowOf(p);
                const trusted = p.trust === "trusted";
                const enabled = !!p.execution;
                const configs = row?.configs ?? [];
                const hint = !trusted
                  ? "Trust this project to use its dev container."
                  : row?.status || (enabled ? "Enabled · container not checked. Applies to new launches." : "Uses project host.");
                return (
                  <li key={p.id} className="project-row" data-project-id={p.id}>
                    <div className="project-main">
                      <span className="project-name">{p.name}</span>
                      {p.id === activeProjectId && <span className="project-badge project-badge-active">active</span>}
                      <span className={`project-badge project-badge-${p.trust}`} title={trusted ? "Trusted" : "Untrusted — tasks never auto-run"}>
                        {p.trust}
                      </span>
                      <span className="project-where muted">
                        {where} · {p.root}
                      </span>
                    </div>
                    <div className="project-devcontainer">
                      <label>
                        <input
                          type="checkbox"
                          checked={enabled}
                          disabled={busy || !!row?.busy || missingHost || (!trusted && !enabled)}
                          onChange={(e) => toggleDevcontainer(p, e.target.checked)}
                        />{" "}
                        Run tasks and project terminals in dev container
                      </label>
                      {configs.length > 1 && (
                        <label className="project-config">
                          <span>Configuration</span>
                          <select value={p.execution?.configPath ?? ""} disabled={busy || !!row?.busy} onChange={(e) => chooseConfig(p, e.target.value)}>
                            <option value="">Auto-detect</option>
                            {configs.map((c) => (
                              <option key={c} value={c}>
                                {c}
                              </option>
                            ))}
                          </select>
                        </label>
                      )}
                      {(enabled || configs.length > 1) && (
                        <button type="button" className="btn project-check" disabled={busy || !!row?.busy || missingHost} onClick={() => void check(p)}>
                          {row?.busy ? "Checking…" : "Check container"}
                        </button>
                      )}
                      <p className="project-hint muted">{hint}</p>
                      {row?.error && (
                        <p className="feature-error project-row-error" role="alert">
                          {row.error}
                        </p>
                      )}
                    </div>
                    <div className="project-actions">
                      <button
                        type="button"
                        className="btn"
                        title={missingHost ? "Host no longer available" : "Open project"}
                        aria-label={`Open ${p.name}`}
                        disabled={busy || missingHost}
                        onClick={() => onOpen(p)}
                      >
                        <Icon name="prompt" size={14} />
                      </button>
                      {!trusted && (
                        <button type="button" className="btn" title="Trust this project" aria-label={`Trust ${p.name}`} disabled={busy} onClick={() => trust(p)}>
                          <Icon name="check" size={14} />
                        </button>
                      )}
                      <button type="button" className="btn btn-danger" title="Delete project" aria-label={`Delete ${p.name}`} disabled={busy} onClick={() => remove(p)}>
                        <Icon name="trash" size={14} />
                      </button>
                    </div>
                  </li>
                );
              })}
            </ul>
          )}
          <div className="modal-actions">
            <button type="button" className="btn" disabled={busy} onClick={tryClose}>
              Done
            </button>
          </div>
        </>
      )}
    </FeatureDialog>
  );
}

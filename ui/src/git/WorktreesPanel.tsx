// The worktrees panel: the active repository's worktrees with the selected
// one's status, creating one on a new or existing branch beside the
// repository, removing (force only when the user asks) and pruning, and
// handing a worktree to the Git panel. Writes run only at the user's
// request, so an untrusted project needs no consent here.
import { useEffect, useRef, useState } from "react";
import type { HostRecord } from "../bridge/backend";
import type { Project } from "../projects/model";
import { FeatureDialog } from "../shell/FeatureDialog";
import { GitOperationLines, UNLOCK_TEXT } from "./GitPanel";
import * as git from "./gitLayer";
import {
  errorText,
  groupGitStatus,
  suggestWorktreePath,
  worktreeAddArgs,
  type GitBranch,
  type GitSnapshot,
  type GitStatus,
  type GitWorktree,
} from "./gitModel";
import { confirmChange, useGitOperation } from "./useGitOperation";
import "../styles/git.css";

export const RUNTIME_RUNNING = "Teardown this worktree’s runtime before removing its working directory.";
const CANCELLED = "Cancelled. Refresh to verify current worktrees before another change.";

export interface WorktreesPanelProps {
  project: Project | null;
  hosts: readonly HostRecord[];
  resolveLocationHost: git.LocationHostResolver;
  sshBlocked: boolean;
  runtimePaths?: readonly string[];
  onClose(): void;
  onOpenInGit(folder: string): void;
  onOpenRuntime?(folder: string): void;
}

export function WorktreesPanel(props: WorktreesPanelProps) {
  const p = props.project;
  const key = p ? JSON.stringify([p.id, p.root, p.location, p.trust, p.env ?? null, props.hosts]) : "";
  return (
    <FeatureDialog
      title="Git worktrees / agent workspaces"
      description="Isolate agent changes in separate worktrees, then review them in Git."
      className="git-panel"
      onClose={props.onClose}
    >
      {!p ? (
        <p className="muted">No active project. Open a project from Projects to inspect its worktrees.</p>
      ) : p.location.kind === "ssh" && props.sshBlocked ? (
        <p className="git-error">{UNLOCK_TEXT}</p>
      ) : (
        <WorktreesView key={key} {...props} project={p} />
      )}
    </FeatureDialog>
  );
}

function pickPath(list: readonly GitWorktree[], preferred: string | null, root: string): string | null {
  return (list.find((w) => w.path === preferred) ?? list.find((w) => w.path === root) ?? list[0])?.path ?? null;
}

function WorktreesView(props: WorktreesPanelProps & { project: Project }) {
  const { project } = props;
  const op = useGitOperation();
  const runtime = useRef(props.runtimePaths ?? []);
  runtime.current = props.runtimePaths ?? [];
  const [ctx, setCtx] = useState<git.GitContext | null>(null);
  const [worktrees, setWorktrees] = useState<GitWorktree[] | null>(null);
  const [branches, setBranches] = useState<GitBranch[]>([]);
  const [selected, setSelected] = useState<string | null>(null);
  const [status, setStatus] = useState<GitStatus | null>(null);
  const [statusError, setStatusError] = useState("");
  const [stale, setStale] = useState(true);
  const [force, setForce] = useState(false);
  const [newBranch, setNewBranch] = useState(true);
  const [branch, setBranch] = useState("");
  const [customPath, setCustomPath] = useState<string | null>(null);

  const idle = !op.busy;
  const ready = !!ctx && !!worktrees && idle && !stale;
  const selectedWt = worktrees?.find((w) => w.path === selected) ?? null;

  const loadStatus = async (c: git.GitContext, w: GitWorktree | undefined, signal: AbortSignal, current: () => boolean) => {
    setStatus(null);
    setStatusError("");
    if (!w || w.bare || w.prunable !== undefined) return;
    try {
      const s = await git.gitStatus({ ...c, root: w.path, bare: false }, signal);
      if (current()) setStatus(s);
    } catch (e) {
      if (e instanceof Error && e.name === "GitCancelledError") throw e;
      if (current()) setStatusError(errorText(e));
    }
  };

  const apply = async (c: git.GitContext, list: GitWorktree[], br: GitBranch[], preferred: string | null, signal: AbortSignal, current: () => boolean) => {
    if (!current()) return;
    setWorktrees(list);
    setBranches(br);
    const path = pickPath(list, preferred, c.root);
    setSelected(path);
    setStale(false);
    setForce(false);
    await loadStatus(c, list.find((w) => w.path === path), signal, current);
  };

  const refresh = (label: string) =>
    op.run(
      label,
      async (signal, current) => {
        setStale(true);
        setStatus(null);
        const c = ctx ?? (await git.openRepository(project, props.resolveLocationHost, signal));
        if (!ctx && current()) setCtx(c);
        const list = await git.listWorktrees(c, signal);
        const br = await git.listBranches(c, signal);
        await apply(c, list, br, selected, signal, current);
      },
      CANCELLED,
    );

  useEffect(() => {
    void refresh("Loading worktrees…");
    // Opened once per view.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const select = (w: GitWorktree) => {
    if (!ctx) return;
    void op.run(
      "Loading worktree status…",
      async (signal, current) => {
        setSelected(w.path);
        setForce(false);
        await loadStatus(ctx, w, signal, current);
      },
      CANCELLED,
    );
  };

  const write = (label: string, work: (c: git.GitContext, o: git.MutationOptions) => Promise<GitSnapshot>, confirmText?: string, selectBranch?: string) => {
    if (!ctx || !worktrees || stale) return;
    void op.run(
      label,
      async (signal, current) => {
        if (confirmText) await confirmChange(label, confirmText, signal);
        setStale(true);
        setStatus(null);
        try {
          const snap = await work(ctx, { signal, allowUntrusted: true });
          const preferred = selectBranch ? (snap.worktrees.find((w) => w.branch === selectBranch)?.path ?? selected) : selected;
          await apply(ctx, snap.worktrees, snap.branches, preferred, signal, current);
          if (current()) op.setNotice(`${label} completed.`);
        } catch (e) {
          if (!signal.aborted && current()) {
            try {
              const list = await git.listWorktrees(ctx, signal);
              const br = await git.listBranches(ctx, signal);
              await apply(ctx, list, br, selected, signal, current);
            } catch {
              // The write's failure is what the user needs to see.
            }
          }
          throw e;
        }
      },
      CANCELLED,
    );
  };

  const root = ctx?.root ?? project.root;
  const suggested = suggestWorktreePath(root, branch);
  const path = customPath ?? suggested;
  const checkedOut = new Set((worktrees ?? []).map((w) => w.branch).filter((b): b is string => !!b));
  let validation = "";
  if (branch !== "") {
    try {
      worktreeAddArgs({ path, branch, newBranch });
      if (newBranch && branches.some((b) => b.name === branch)) validation = "That branch already exists. Choose Existing branch.";
      else if (!newBranch && !branches.some((b) => b.name === branch)) validation = "Select an existing local branch.";
      else if (!newBranch && checkedOut.has(branch)) validation = "That branch is already checked out in a worktree.";
    } catch (e) {
      validation = errorText(e);
    }
  }

  const groups = status ? groupGitStatus(status.entries) : null;
  const dirty = !!status && status.entries.length > 0;
  const inRuntime = !!selectedWt && runtime.current.includes(selectedWt.path);
  const isOpenRoot = !!selectedWt && selectedWt.path === ctx?.root;
  const canRemove =
    ready &&
    !!selectedWt &&
    !selectedWt.main &&
    !selectedWt.bare &&
    selectedWt.locked === undefined &&
    !inRuntime &&
    !isOpenRoot &&
    (selectedWt.prunable !== undefined || (!!status && (!dirty || force)) || force);
  const handOff = !idle || stale || !selectedWt || !!selectedWt.bare || selectedWt.prunable !== undefined;

  return (
    <div className="git-view">
      <header className="git-header">
        <div>
          <strong>{project.name}</strong>
          <div className="muted">{root}</div>
        </div>
        <button type="button" disabled={!idle} onClick={() => void refresh("Refreshing worktrees…")}>
          Refresh
        </button>
      </header>
      {project.trust !== "trusted" && (
        <p className="muted">
          Untrusted project: inspection is read-only. Create, remove and prune run only when you request them. Git writes may run hooks and filters.
        </p>
      )}
      <GitOperationLines op={op} ssh={project.location.kind === "ssh"} />
      {idle && stale && <p className="git-notice">Refresh to verify repository state before making changes.</p>}

      <section className="git-worktree-list">
        <h3>{`Worktrees (${worktrees?.length ?? 0})`}</h3>
        {worktrees && worktrees.length === 0 && <p className="muted">No worktrees found. Use Create worktree below.</p>}
        {(worktrees ?? []).map((w) => (
          <button
            key={w.path}
            type="button"
            className="git-worktree-row"
            aria-pressed={w.path === selected}
            data-path={w.path}
            disabled={!idle}
            onClick={() => select(w)}
          >
            <strong>{w.bare ? "Bare repository" : w.detached || !w.branch ? "Detached HEAD" : w.branch}</strong>
            {w.main ? " · Main worktree" : ""}
            <div className="muted">{w.path}</div>
            <div className="muted">{`HEAD ${w.oid ?? "—"}`}</div>
            {w.locked !== undefined && <div>{`Locked${w.locked ? `: ${w.locked}` : ""}`}</div>}
            {w.prunable !== undefined && <div>{`Prunable${w.prunable ? `: ${w.prunable}` : ""}`}</div>}
          </button>
        ))}
      </section>

      {selectedWt && (
        <section className="git-selected">
          <h3>Selected worktree</h3>
          <div>{selectedWt.path}</div>
          {selectedWt.bare ? (
            <p className="muted">Bare repository: no working files to inspect.</p>
          ) : selectedWt.prunable !== undefined ? (
            <p className="muted">Worktree metadata is stale. Status is unavailable; prune can clean up stale registrations.</p>
          ) : groups ? (
            <p className="git-worktree-status" data-dirty={dirty ? "" : undefined}>
              {`${dirty ? "Dirty" : "Clean"} · ${groups.staged.length} staged · ${groups.unstaged.length} unstaged · ${groups.untracked.length} untracked · ${groups.conflicted.length} conflicted`}
            </p>
          ) : statusError ? (
            <p className="git-error">{`${statusError} Use Refresh to retry status.`}</p>
          ) : (
            <p className="muted">{op.busy ? "Loading status…" : "Status unavailable. Refresh to retry."}</p>
          )}
          <button
            type="button"
            disabled={handOff}
            onClick={() => {
              props.onClose();
              props.onOpenInGit(selectedWt.path);
            }}
          >
            Open in Git panel
          </button>
          <button
            type="button"
            disabled={handOff || !props.onOpenRuntime}
            onClick={() => {
              props.onClose();
              props.onOpenRuntime?.(selectedWt.path);
            }}
          >
            Open runtime isolation
          </button>
          {inRuntime && <p className="git-notice">{RUNTIME_RUNNING}</p>}
          {selectedWt.main || selectedWt.bare ? (
            <p className="muted">The main worktree cannot be removed.</p>
          ) : isOpenRoot ? (
            <p className="muted">This is the open repository worktree. Open another worktree as the project before removing it.</p>
          ) : selectedWt.locked !== undefined ? (
            <p className="muted">Locked worktrees cannot be removed here.</p>
          ) : (
            <>
              <label>
                <input type="checkbox" checked={force} onChange={(e) => setForce(e.target.checked)} />
                Force removal (discard uncommitted and untracked files)
              </label>
              {dirty && !force && <p className="muted">Dirty worktree: enable force removal to discard its changes.</p>}
              <button
                type="button"
                disabled={!canRemove}
                onClick={() => {
                  const w = selectedWt;
                  const forced = force;
                  const text = `${forced ? "Force-remove" : "Remove"} worktree ${JSON.stringify(w.path)}? ${
                    forced ? "Uncommitted and untracked files will be permanently discarded." : "Git will refuse if it has changes."
                  } The branch is kept.`;
                  write(
                    "Remove worktree",
                    (c, o) => {
                      // The running runtimes as they are now, after the question.
                      if (runtime.current.includes(w.path)) return Promise.reject(new Error(RUNTIME_RUNNING));
                      return git.removeWorktree(c, w.path, forced, w, o);
                    },
                    text,
                  );
                }}
              >
                Remove worktree
              </button>
            </>
          )}
        </section>
      )}

      <section className="git-create">
        <h3>Create worktree</h3>
        <label>
          Branch mode
          <select
            value={newBranch ? "new" : "existing"}
            onChange={(e) => {
              setNewBranch(e.target.value === "new");
              setBranch("");
            }}
          >
            <option value="new">New branch from current HEAD</option>
            <option value="existing">Existing branch</option>
          </select>
        </label>
        {newBranch ? (
          <label>
            New branch name
            <input className="git-branch-name" value={branch} onChange={(e) => setBranch(e.target.value)} />
          </label>
        ) : (
          <label>
            Existing local branch
            <select value={branch} onChange={(e) => setBranch(e.target.value)}>
              <option value="">Select branch</option>
              {branches.map((b) => (
                <option key={b.name} value={b.name} disabled={checkedOut.has(b.name)}>
                  {checkedOut.has(b.name) ? `${b.name} (checked out)` : b.name}
                </option>
              ))}
            </select>
          </label>
        )}
        <label>
          Worktree path
          <input className="git-worktree-path" value={path} onChange={(e) => setCustomPath(e.target.value)} />
        </label>
        <button type="button" onClick={() => setCustomPath(null)}>
          Use suggested path
        </button>
        <button
          type="button"
          disabled={!ready || branch === "" || !!validation}
          onClick={() => write("Create worktree", (c, o) => git.addWorktree(c, { path, branch, newBranch }, o), undefined, branch)}
        >
          Create worktree
        </button>
        {validation && <p className="git-error git-validation">{validation}</p>}
        <p className="muted">Relative paths resolve from the repository folder shown above. New branches start at its current HEAD.</p>
      </section>

      <section className="git-prune">
        <p className="muted">Prune removes stale registrations immediately; branches, working directories and locked worktrees are kept.</p>
        <button
          type="button"
          disabled={!ready}
          onClick={() =>
            write(
              "Prune worktrees",
              (c, o) => git.pruneWorktrees(c, o),
              "Prune stale worktree metadata now? Registrations for missing worktrees will be removed regardless of age. Locked worktrees, working directories and branches are kept.",
            )
          }
        >
          Prune stale worktrees
        </button>
      </section>
    </div>
  );
}

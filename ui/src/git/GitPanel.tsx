// The Git panel: choose a repository, then review and change it. Every
// change runs one at a time, leaves the view stale until it returned a fresh
// snapshot, and an untrusted project changes nothing until the user ticks
// this view's consent.
import { useEffect, useState } from "react";
import type { HostRecord } from "../bridge/backend";
import { isAbsolutePathFor } from "../containers/dockerCommand";
import { loadProjectList, type Project } from "../projects/model";
import { FeatureDialog } from "../shell/FeatureDialog";
import { PLATFORM } from "../shell/platform";
import { GitDiffView } from "./GitDiffView";
import * as git from "./gitLayer";
import {
  HISTORY_MAX,
  HISTORY_PAGE,
  errorText,
  groupGitStatus,
  type GitCommit,
  type GitDiffResult,
  type GitSnapshot,
  type GitStash,
  type GitStatusEntry,
  type GitStatusGroups,
  type GitWorktree,
} from "./gitModel";
import { confirmChange, useGitOperation, type GitOperation } from "./useGitOperation";
import "../styles/git.css";

export const UNLOCK_TEXT = "Unlock the vault to use Git on this SSH project.";
export const SSH_CANCEL_NOTE = "SSH cancellation closes the channel; it may not stop the remote process. Refresh and verify before another change.";

export interface GitPanelProps {
  project: Project | null;
  hosts: readonly HostRecord[];
  resolveLocationHost: git.LocationHostResolver;
  sshBlocked: boolean;
  onClose(): void;
}

export function GitPanel(props: GitPanelProps) {
  const [chosen, setChosen] = useState<Project | null>(props.project);
  const [choosing, setChoosing] = useState(!props.project);
  const project = choosing ? null : chosen;
  const panelKey = project ? [project.id, project.root, project.location.kind, project.location.kind === "ssh" ? project.location.hostId : "", project.trust].join("\0") : "";
  return (
    <FeatureDialog title="Git" description="Review diffs, stage and commit changes, and manage branches and stashes." className="git-panel" onClose={props.onClose}>
      {!project ? (
        <RepositoryChooser
          hosts={props.hosts}
          onChoose={(p) => {
            setChosen(p);
            setChoosing(false);
          }}
        />
      ) : (
        <>
          <button type="button" onClick={() => setChoosing(true)}>
            Choose another repository
          </button>
          {project.location.kind === "ssh" && props.sshBlocked ? (
            <p className="git-error">{UNLOCK_TEXT}</p>
          ) : (
            <RepositoryView key={`${panelKey}\0${JSON.stringify(project)}\0${JSON.stringify(props.hosts)}`} project={project} resolveHost={props.resolveLocationHost} />
          )}
        </>
      )}
    </FeatureDialog>
  );
}

function RepositoryChooser({ hosts, onChoose }: { hosts: readonly HostRecord[]; onChoose(p: Project): void }) {
  const [projects, setProjects] = useState<Project[] | null>(null);
  const [loadError, setLoadError] = useState("");
  const [attempt, setAttempt] = useState(0);
  const [location, setLocation] = useState("local");
  const [folder, setFolder] = useState("");
  useEffect(() => {
    let live = true;
    setLoadError("");
    setProjects(null);
    loadProjectList().then(
      (list) => live && setProjects(list),
      (e) => live && setLoadError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [attempt]);
  const sshHosts = hosts.filter((h) => typeof h.id === "string" && (!("protocol" in h) || !h.protocol || h.protocol === "ssh"));
  const platform = location === "local" ? PLATFORM : "linux";
  const folderOk = isAbsolutePathFor(folder, platform) && !/[\0\r\n]/.test(folder);
  return (
    <div className="git-chooser">
      {loadError ? (
        <p className="git-error">
          {loadError} <button type="button" onClick={() => setAttempt((a) => a + 1)}>Retry</button>
        </p>
      ) : !projects ? (
        <p className="muted">Loading projects…</p>
      ) : projects.length === 0 ? (
        <p className="muted">No saved projects. Open a repository folder below.</p>
      ) : (
        <label>
          Saved project
          <select
            value=""
            onChange={(e) => {
              const p = projects.find((x) => x.id === e.target.value);
              if (p) onChoose(p);
            }}
          >
            <option value="" disabled>
              Select a project
            </option>
            {projects.map((p) => (
              <option key={p.id} value={p.id}>{`${p.name} — ${p.root}`}</option>
            ))}
          </select>
        </label>
      )}
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (!folderOk) return;
          onChoose({
            id: "git-preview",
            name: folder,
            root: folder,
            trust: "untrusted",
            location: location === "local" ? { kind: "local" } : { kind: "ssh", hostId: location },
          });
        }}
      >
        <label>
          Location
          <select value={location} onChange={(e) => setLocation(e.target.value)}>
            <option value="local">Local</option>
            {sshHosts.map((h) => (
              <option key={h.id} value={h.id}>
                {h.label || h.host}
              </option>
            ))}
          </select>
        </label>
        <label>
          Repository folder
          <input value={folder} onChange={(e) => setFolder(e.target.value)} />
        </label>
        <button type="submit" disabled={!folderOk}>
          Open repository
        </button>
      </form>
    </div>
  );
}

type Tab = "status" | "history" | "stashes";
type Group = keyof GitStatusGroups;
type Selection = { entry: GitStatusEntry; group: Group } | { side: "staged" | "unstaged" } | null;

function statusLine(s: GitSnapshot["status"]): string {
  let t = s.unborn ? "Unborn · " : "";
  t += s.detached ? `Detached · ${(s.oid ?? "").slice(0, 8)}` : (s.branch ?? "");
  if (s.upstream) t += ` → ${s.upstream}`;
  return `${t} · ↑${s.ahead} ↓${s.behind}`;
}

function RepositoryView({ project, resolveHost }: { project: Project; resolveHost: git.LocationHostResolver }) {
  const op = useGitOperation();
  const [ctx, setCtx] = useState<git.GitContext | null>(null);
  const [snap, setSnap] = useState<GitSnapshot | null>(null);
  const [stale, setStale] = useState(true);
  const [consent, setConsent] = useState(false);
  const [message, setMessage] = useState("");
  const [selection, setSelection] = useState<Selection>(null);
  const [diff, setDiff] = useState<GitDiffResult | null>(null);
  const [fileNote, setFileNote] = useState("");
  const [wtFolder, setWtFolder] = useState("");
  const [wtBranch, setWtBranch] = useState("");
  const [tab, setTab] = useState<Tab>("status");
  const [commits, setCommits] = useState<GitCommit[]>([]);
  const [pageSize, setPageSize] = useState(0);
  const [historyLoaded, setHistoryLoaded] = useState(false);
  const [commit, setCommit] = useState<GitCommit | null>(null);
  const [commitDiff, setCommitDiff] = useState<GitDiffResult | null>(null);
  const [stashes, setStashes] = useState<GitStash[]>([]);
  const [stashesLoaded, setStashesLoaded] = useState(false);
  const [stashesRead, setStashesRead] = useState(false);
  const [stashMessage, setStashMessage] = useState("");

  const trusted = project.trust === "trusted";
  const allowed = trusted || consent;
  const idle = !op.busy;
  const canChange = !!ctx && !!snap && !stale && allowed && idle;

  const clearReads = () => {
    setDiff(null);
    setFileNote("");
    setCommits([]);
    setPageSize(0);
    setHistoryLoaded(false);
    setCommit(null);
    setCommitDiff(null);
    setStashes([]);
    setStashesLoaded(false);
    setStashesRead(false);
  };

  const refresh = () =>
    op.run("Refreshing repository…", async (signal, current) => {
      setStale(true);
      const c = ctx ?? (await git.openRepository(project, resolveHost, signal));
      if (current() && !ctx) setCtx(c);
      const s = await git.repoSnapshot(c, signal);
      if (!current()) return;
      setSnap(s);
      setStale(false);
      setSelection(null);
      clearReads();
    });

  useEffect(() => {
    void refresh();
    // Opened once per view.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const change = (
    label: string,
    write: (c: git.GitContext, o: git.MutationOptions) => Promise<GitSnapshot>,
    confirmText?: string,
    after?: () => void,
  ) => {
    if (!ctx || stale || !allowed) return;
    const title = label.replace(/…$/, "");
    void op.run(label, async (signal, current) => {
      if (confirmText) await confirmChange(title, confirmText, signal);
      setStale(true);
      if (selection && "side" in selection) setSelection(null);
      clearReads();
      try {
        const s = await write(ctx, { signal, allowUntrusted: consent });
        if (!current()) return;
        setSnap(s);
        setStale(false);
        setSelection(null);
        op.setNotice(`${title} completed.`);
        after?.();
      } catch (e) {
        if (!signal.aborted && current()) {
          try {
            const s = await git.repoSnapshot(ctx);
            if (current()) {
              setSnap(s);
              setStale(false);
            }
          } catch {
            // The write's own failure is what the user needs to see.
          }
        }
        throw e;
      }
    });
  };

  const read = (label: string, work: (c: git.GitContext, signal: AbortSignal, current: () => boolean) => Promise<void>) => {
    if (!ctx) return;
    void op.run(label, (signal, current) => work(ctx, signal, current));
  };

  const showEntry = (entry: GitStatusEntry, group: Group) => {
    setSelection({ entry, group });
    setDiff(null);
    setFileNote("");
    read("Loading diff…", async (c, signal, current) => {
      const d = await git.entryDiff(c, entry, group === "staged", signal);
      if (!current()) return;
      setDiff(d);
      if (d.kind !== "text") {
        try {
          const st = await git.statWorkingFile(c, entry.path);
          if (current()) setFileNote(`Working file: ${st.size.toLocaleString()} bytes${st.isDir ? " · directory" : ""}`);
        } catch {
          if (current()) setFileNote("Working file metadata unavailable (the file may be deleted).");
        }
      }
    });
  };

  const showSide = (side: "staged" | "unstaged") => {
    setSelection({ side });
    setDiff(null);
    setFileNote("");
    read("Loading diff…", async (c, signal, current) => {
      const d = await git.workingDiff(c, side === "staged", signal);
      if (current()) setDiff(d);
    });
  };

  const loadHistory = (size: number) =>
    read("Loading history…", async (c, signal, current) => {
      const n = Math.min(size, HISTORY_MAX);
      const list = await git.gitLog(c, n, signal);
      if (!current()) return;
      setCommits(list);
      setPageSize(n);
      setHistoryLoaded(true);
    });

  const loadStashes = () =>
    read("Loading stashes…", async (c, signal, current) => {
      setStashesRead(true);
      try {
        const list = await git.listStashes(c, signal);
        if (!current()) return;
        setStashes(list);
        setStashesLoaded(true);
      } catch (e) {
        if (current()) setStashesLoaded(false);
        throw e;
      }
    });

  const openTab = (t: Tab) => {
    setTab(t);
    if (!snap || stale) return;
    if (t === "history" && !historyLoaded && !snap.status.unborn) loadHistory(HISTORY_PAGE);
    if (t === "stashes" && !stashesRead) loadStashes();
  };

  const groups = snap ? groupGitStatus(snap.status.entries) : null;
  const unborn = !!snap?.status.unborn;

  return (
    <div className="git-view">
      <header className="git-header">
        <div>
          <strong>{project.name}</strong>
          <div className="muted">{ctx?.root ?? project.root}</div>
          {snap && <div>{statusLine(snap.status)}</div>}
        </div>
        <button type="button" disabled={!idle} onClick={() => void refresh()}>
          Refresh
        </button>
      </header>
      {!trusted && (
        <label className="git-consent">
          <input type="checkbox" checked={consent} onChange={(e) => setConsent(e.target.checked)} />
          Enable changes for this session. Git writes may run repository hooks and filters.
        </label>
      )}
      <GitOperationLines op={op} ssh={project.location.kind === "ssh"} />
      {idle && snap && stale && <p className="git-notice">Repository state needs a refresh before further changes.</p>}
      {idle && !snap && <p className="git-notice">Repository unavailable. Check the folder and host, then Refresh.</p>}
      <div className="git-tabs" role="tablist">
        {(["status", "history", "stashes"] as Tab[]).map((t) => (
          <button key={t} type="button" role="tab" aria-selected={tab === t} disabled={!idle && tab !== t} onClick={() => openTab(t)}>
            {t}
          </button>
        ))}
      </div>
      {snap && groups && tab === "status" && (
        <div className="git-status-tab">
          <div className="git-groups">
            {(["staged", "unstaged", "untracked", "conflicted"] as Group[]).map((g) => (
              <section key={g} className={`git-group git-group-${g}`}>
                <h3>{`${g} (${groups[g].length})`}</h3>
                {groups[g].length === 0 && <p className="muted">{`No ${g} files.`}</p>}
                {groups[g].map((e) => (
                  <div key={`${g}:${e.path}`} className="git-row" data-path={e.path}>
                    <button type="button" className="git-row-path" disabled={!idle} onClick={() => showEntry(e, g)}>
                      <code>{`${e.index}${e.worktree}`}</code> {e.originalPath !== undefined ? `${e.originalPath} → ${e.path}` : e.path}
                    </button>
                    {g === "staged" ? (
                      <button type="button" disabled={!canChange} onClick={() => change("Unstaging…", (c, o) => git.unstagePaths(c, [e], unborn, o))}>
                        Unstage
                      </button>
                    ) : (
                      <button type="button" disabled={!canChange} onClick={() => change("Staging…", (c, o) => git.stagePaths(c, [e], o))}>
                        {g === "conflicted" ? "Stage resolution" : "Stage"}
                      </button>
                    )}
                  </div>
                ))}
              </section>
            ))}
          </div>
          <div className="git-diff-area">
            <h3>
              {selection && "entry" in selection
                ? `${selection.group}: ${selection.entry.path}`
                : selection
                  ? `All ${selection.side} changes`
                  : "Diff"}
            </h3>
            <button type="button" disabled={!idle} onClick={() => showSide("unstaged")}>
              All unstaged
            </button>
            <button type="button" disabled={!idle} onClick={() => showSide("staged")}>
              All staged
            </button>
            {!selection ? (
              <p className="muted">Select a file, or view the whole working tree, to review its diff.</p>
            ) : diff ? (
              <>
                <GitDiffView diff={diff} />
                {fileNote && <p className="muted">{fileNote}</p>}
              </>
            ) : (
              idle && <p className="muted">Diff unavailable. Reselect to retry.</p>
            )}
          </div>
          <CommitForm
            message={message}
            setMessage={setMessage}
            groups={groups}
            allowed={allowed}
            canChange={canChange}
            onCommit={() => change("Committing…", (c, o) => git.commitStaged(c, message, o), undefined, () => setMessage(""))}
          />
          <section className="git-branches">
            <h3>{`Branches (${snap.branches.length})`}</h3>
            {snap.branches.length === 0 && <p className="muted">No branches yet. Stage files and create the first commit.</p>}
            {snap.branches.map((b) => (
              <div key={b.name} className="git-row">
                <span>
                  {b.name}
                  {b.current ? " · current" : ""}
                  {b.upstream ? ` → ${b.upstream}` : ""}
                </span>
                <button type="button" disabled={!canChange || b.current} onClick={() => change("Switching branch…", (c, o) => git.switchBranch(c, b.name, o))}>
                  Switch
                </button>
              </div>
            ))}
          </section>
          <section className="git-worktrees">
            <h3>{`Worktrees (${snap.worktrees.length})`}</h3>
            {snap.worktrees.map((w: GitWorktree) => (
              <div key={w.path} className="git-row">
                <span>
                  {w.path} {w.bare ? "Bare" : w.detached ? "Detached" : (w.branch ?? "")}
                  {w.locked !== undefined ? ` · locked ${w.locked}` : ""}
                  {w.prunable !== undefined ? ` · prunable ${w.prunable}` : ""}
                </span>
                <button
                  type="button"
                  disabled={!canChange || w.main || w.path === ctx?.root || w.locked !== undefined || !!w.bare}
                  onClick={() =>
                    change(
                      "Removing worktree…",
                      (c, o) => git.removeWorktree(c, w.path, false, w, o),
                      `Remove worktree ${JSON.stringify(w.path)}? Git will refuse if it has uncommitted or untracked files. The branch is kept.`,
                    )
                  }
                >
                  Remove
                </button>
              </div>
            ))}
            <label>
              New worktree folder
              <input value={wtFolder} onChange={(e) => setWtFolder(e.target.value)} />
            </label>
            <label>
              Existing branch
              <select value={wtBranch} onChange={(e) => setWtBranch(e.target.value)}>
                <option value="">Select branch</option>
                {snap.branches.map((b) => (
                  <option key={b.name} value={b.name}>
                    {b.name}
                  </option>
                ))}
              </select>
            </label>
            <button
              type="button"
              disabled={!canChange || wtFolder.trim() === "" || !wtBranch}
              onClick={() =>
                change("Adding worktree…", (c, o) => git.addWorktree(c, { path: wtFolder, branch: wtBranch, newBranch: false }, o), undefined, () => setWtFolder(""))
              }
            >
              Add worktree
            </button>
          </section>
        </div>
      )}
      {snap && tab === "history" && (
        <div className="git-history-tab">
          <h3>
            {`Commits ${commits.length}`}{" "}
            <button type="button" disabled={!idle || unborn} onClick={() => loadHistory(pageSize || HISTORY_PAGE)}>
              Refresh
            </button>
          </h3>
          {unborn ? (
            <p className="muted">No commits yet.</p>
          ) : commits.length === 0 ? (
            <p className="muted">No commits loaded. Refresh to load history.</p>
          ) : (
            commits.map((c) => (
              <button
                key={c.hash}
                type="button"
                className="git-commit-row"
                disabled={!idle}
                onClick={() => {
                  setCommit(c);
                  setCommitDiff(null);
                  read("Loading commit…", async (ctx2, signal, current) => {
                    const d = await git.showCommit(ctx2, c.hash, signal);
                    if (current()) setCommitDiff(d);
                  });
                }}
              >
                <code>{c.short}</code> {c.subject || "(no subject)"} <span className="muted">{`${c.author} · ${c.date}`}</span>
              </button>
            ))
          )}
          {commits.length >= pageSize && pageSize > 0 && pageSize < HISTORY_MAX && (
            <button type="button" disabled={!idle} onClick={() => loadHistory(pageSize + HISTORY_PAGE)}>
              Load more
            </button>
          )}
          {pageSize >= HISTORY_MAX && <p className="muted">{`Showing up to ${HISTORY_MAX.toLocaleString()} commits.`}</p>}
          <div className="git-diff-area">
            <h3>{commit ? `${commit.short} · ${commit.subject}` : "Commit"}</h3>
            {commit && <p className="muted">{`${commit.author} <${commit.email}> · ${commit.date}`}</p>}
            {!commit ? (
              <p className="muted">Select a commit to review its diff.</p>
            ) : commitDiff ? (
              <GitDiffView diff={commitDiff} />
            ) : (
              idle && <p className="muted">Diff unavailable. Select the commit to retry.</p>
            )}
          </div>
        </div>
      )}
      {snap && tab === "stashes" && (
        <div className="git-stashes-tab">
          <h3>
            {`Stashes ${stashes.length}`}{" "}
            <button type="button" disabled={!idle} onClick={loadStashes}>
              Refresh
            </button>
          </h3>
          {!allowed && idle && <p className="muted">Stash actions change the working tree; enable changes for this project to use them.</p>}
          <label>
            Stash message (optional)
            <input value={stashMessage} placeholder="Describe these changes" onChange={(e) => setStashMessage(e.target.value)} />
          </label>
          <button type="button" disabled={!canChange} onClick={() => change("Stashing…", (c, o) => git.stashPush(c, stashMessage, o), undefined, () => setStashMessage(""))}>
            Stash working changes
          </button>
          <p className="muted">Stashes tracked changes only. Untracked files stay in the working tree.</p>
          {stashes.length === 0 && idle && <p className="muted">{stashesLoaded ? "No stashes." : "Stash list unavailable. Refresh to retry."}</p>}
          {stashes.map((s) => {
            const what = `${s.ref} (${s.short}: ${s.subject})`;
            const act = (action: "apply" | "pop" | "drop", label: string, text: string) =>
              change(label, (c, o) => git.stashAction(c, action, s.ref, s, o), text);
            return (
              <div key={s.ref} className="git-row" data-ref={s.ref}>
                <span>
                  {s.ref} <span className="muted">{`${s.short} · ${s.subject}`}</span>
                </span>
                <button type="button" disabled={!canChange} onClick={() => act("apply", "Applying stash…", `Apply ${what} onto the working tree? Existing changes are kept.`)}>
                  Apply
                </button>
                <button type="button" disabled={!canChange} onClick={() => act("pop", "Popping stash…", `Pop ${what}? It is applied then dropped from the stash list.`)}>
                  Pop
                </button>
                <button type="button" disabled={!canChange} onClick={() => act("drop", "Dropping stash…", `Drop ${what}? This permanently discards the stashed changes.`)}>
                  Drop
                </button>
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}

// The SSH cancellation note, the busy line with Cancel, the error and the notice.
export function GitOperationLines({ op, ssh }: { op: GitOperation; ssh: boolean }) {
  return (
    <>
      {ssh && <p className="muted">{SSH_CANCEL_NOTE}</p>}
      {op.busy && (
        <p className="git-busy">
          {op.busy} <button type="button" onClick={op.cancel}>Cancel</button>
        </p>
      )}
      {op.error && <p className="git-error" role="alert">{op.error}</p>}
      {op.notice && <p className="git-notice">{op.notice}</p>}
    </>
  );
}

function CommitForm(p: {
  message: string;
  setMessage(m: string): void;
  groups: GitStatusGroups;
  allowed: boolean;
  canChange: boolean;
  onCommit(): void;
}) {
  const hint = !p.allowed
    ? "This repository is read-only"
    : p.groups.conflicted.length
      ? "Resolve merge conflicts before committing"
      : !p.groups.staged.length
        ? "Stage changes to commit"
        : p.message.trim() === ""
          ? "Enter a commit message"
          : "Commit the staged changes";
  const enabled = p.canChange && p.message.trim() !== "" && p.groups.staged.length > 0 && p.groups.conflicted.length === 0;
  return (
    <section className="git-commit">
      <label>
        Commit message
        <textarea rows={3} value={p.message} onChange={(e) => p.setMessage(e.target.value)} />
      </label>
      <button type="button" disabled={!enabled} title={hint} onClick={p.onCommit}>
        Commit staged changes
      </button>
      <span className="muted">{hint}</span>
    </section>
  );
}

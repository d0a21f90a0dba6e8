// The "Worktree runtime" panel: load a worktree's launch recipe, launch it
// as an isolated runtime (its own ports, Compose project and optional
// disposable database) and tear runtimes down. The manager belongs to the
// module, and the panel stays mounted while hidden, so closing it keeps the
// runtimes running.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { backend, type HostRecord, type Location } from "../bridge/backend";
import type { Files } from "../bridge/files";
import { confirm } from "../platform/dialog";
import { listen } from "../platform/event";
import { getCurrentWindow } from "../platform/window";
import { projectTargetKey, type Project } from "../projects/model";
import { FeatureDialog } from "../shell/FeatureDialog";
import { PLATFORM } from "../shell/platform";
import { profileStoreFor } from "./appProfiles";
import { argvDisplay, readLaunchRecipe, type LaunchRecipe } from "./recipe";
import { errorText, prepareLaunchTarget, type RecipeRunner, type RunSnapshot } from "./runner";
import { isDisposableDatabaseName, rangePorts, releaseLease, reserveLease } from "./runtime";
import { createRuntimeManager, type RuntimeView } from "./runtimeManager";
import { appTargetServices } from "./services";
import "../styles/launch.css";

export const RUNTIME_PANEL_TEXT = {
  description: "Run parallel worktrees with separate ports, Compose stacks and environment values.",
  noWorktree: "Select a worktree in Git worktrees to load its launch recipe.",
  untrusted: "Trust this project in Projects before launching its code.",
  ssh: "Runtime isolation currently supports local worktrees. SSH process teardown cannot be guaranteed.",
  note: "Load pelko.launch.json from this worktree. Each step must declare stop argv. Commands inherit the project environment, overlaid with PORT, PELKO_PORT_0…9, COMPOSE_PROJECT_NAME and DB_NAME. The selected environment profile is captured at launch.",
  database: "Create a disposable PostgreSQL database (permanently dropped on teardown)",
  databaseNote: "Uses createdb/dropdb and this project’s PGHOST, PGPORT, PGUSER and vault-backed PGPASSWORD. The database starts empty.",
  runtimesNote:
    "Closing this panel preserves running environments. Teardown stops owned recipe resources and Compose stacks, drops the disposable database, then releases ports. Failed cleanup retains the allocation for retry.",
  empty: "No runtimes allocated. Load a worktree recipe to begin.",
  otherProject: "Environment profile belongs to another project.",
} as const;

// The application's live inputs, read by the manager's preparation.
const live: {
  getProject: (id: string) => Project | null;
  resolveLocationHost: (l: Location) => Promise<HostRecord | null>;
  sshBlocked: () => boolean;
} = { getProject: () => null, resolveLocationHost: async () => null, sshBlocked: () => false };

const hexNonce = () => crypto.randomUUID().replace(/-/g, "");

export const runtimeManager = createRuntimeManager({
  nonce: hexNonce,
  prepare: (request, overlay, signal) =>
    prepareLaunchTarget(
      {
        project: request.project,
        getProject: (id) => live.getProject(id),
        resolveLocationHost: (l) => live.resolveLocationHost(l),
        sshBlocked: () => live.sshBlocked(),
        signal,
        execution: { root: request.root, env: overlay },
      },
      appTargetServices,
    ),
  reserve: (t, id, token, range) => reserveLease(t, id, token, range),
  release: (t, id, token, range) => releaseLease(t, id, token, range),
  platform: PLATFORM,
});

export interface RuntimePanelProps {
  open: boolean;
  project: Project | null;
  root: string | null;
  projects: readonly Project[];
  files: Files;
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  sshBlocked: boolean;
  onRuntimePathsChange(paths: string[]): void;
  onCleanupRequired(): void;
  onClose(): void;
}

export function RuntimePanel(props: RuntimePanelProps) {
  const { open, project, root } = props;
  live.getProject = (id) => props.projects.find((p) => p.id === id) ?? null;
  live.resolveLocationHost = props.resolveLocationHost;
  live.sshBlocked = () => props.sshBlocked;
  const runtimes = useSyncExternalStore(runtimeManager.subscribe, runtimeManager.getSnapshot);
  const [loaded, setLoaded] = useState<{ key: string; recipe: LaunchRecipe } | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [database, setDatabase] = useState(false);
  const latest = useRef(props);
  latest.current = props;

  const recipeKey = project && root ? JSON.stringify([projectTargetKey(project), root, project.env ?? {}]) : null;
  const current = loaded && loaded.key === recipeKey ? loaded.recipe : null;
  const ssh = project?.location.kind === "ssh";
  const trusted = project?.trust === "trusted";

  // The worktrees with a runtime that is not stopped, after every change.
  const paths = useMemo(() => runtimes.filter((r) => r.status !== "stopped").map((r) => r.root), [runtimes]);
  const pathsText = JSON.stringify(paths);
  useEffect(() => latest.current.onRuntimePathsChange(JSON.parse(pathsText)), [pathsText]);

  // While any runtime is not stopped, the window's close is held: a close
  // request tears every runtime down and then closes the window again;
  // when cleanup fails the window stays and the panel is shown.
  const active = runtimes.some((r) => r.status !== "stopped");
  const held = useRef(false);
  useEffect(() => {
    // Nothing is held until a runtime exists.
    if (held.current === active) return;
    held.current = active;
    backend.holdWindowClose(active).catch((e) => {
      setError(`Could not register runtime cleanup on window close: ${errorText(e)}`);
      latest.current.onCleanupRequired();
    });
  }, [active]);
  useEffect(() => {
    let off: (() => void) | null = null;
    let gone = false;
    const closing = async () => {
      if (!runtimeManager.getSnapshot().some((r) => r.status !== "stopped")) return;
      try {
        await runtimeManager.teardownAll();
      } catch (e) {
        setError(errorText(e));
        latest.current.onCleanupRequired();
        return;
      }
      if (runtimeManager.getSnapshot().some((r) => r.status !== "stopped")) return latest.current.onCleanupRequired();
      await backend.holdWindowClose(false);
      await getCurrentWindow().close();
    };
    listen("pelko://close-requested", () => void closing().catch((e) => setError(errorText(e)))).then(
      (u) => (gone ? u() : (off = u)),
      (e) => {
        setError(`Could not register runtime cleanup on window close: ${errorText(e)}`);
        latest.current.onCleanupRequired();
      },
    );
    return () => {
      gone = true;
      off?.();
    };
  }, []);

  // Torn down with the application: every runtime goes first.
  useEffect(
    () => () => {
      runtimeManager.teardownAll().catch(() => latest.current.onCleanupRequired());
    },
    [],
  );

  const load = async () => {
    if (!project || !root || busy || ssh) return;
    setBusy(true);
    setError("");
    const key = recipeKey!;
    try {
      const recipe = await readLaunchRecipe(props.files, { location: project.location, root });
      setLoaded({ key, recipe });
    } catch (e) {
      setLoaded(null);
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const launch = async () => {
    if (!project || !root || !current || busy) return;
    setBusy(true);
    setError("");
    try {
      const opened = profileStoreFor(project.id);
      if (!opened.store || opened.store.projectId !== project.id) throw new Error(opened.error ?? RUNTIME_PANEL_TEXT.otherProject);
      await runtimeManager.launch({ project, root, recipe: current, targets: opened.store.getSnapshot().targets, disposableDatabase: database });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const teardown = async (view: RuntimeView) => {
    const db = view.overlay.DB_NAME;
    if (isDisposableDatabaseName(db)) {
      const ok = await confirm(`Stop this runtime and permanently drop disposable database ${db}?`, {
        title: "Tear down runtime",
        kind: "warning",
        okLabel: "Tear down",
        cancelLabel: "Cancel",
      });
      if (!ok) return;
    }
    runtimeManager.teardown(view.id, view.generation).catch((e) => setError(errorText(e)));
  };

  if (!open) return null;
  return (
    <FeatureDialog title="Worktree runtime" description={RUNTIME_PANEL_TEXT.description} className="runtime-panel" onClose={props.onClose}>
      <section aria-label="Prepare worktree runtime">
        <h3>{project ? project.name : "No active project"}</h3>
        <p className="launch-place">{root ?? RUNTIME_PANEL_TEXT.noWorktree}</p>
        {project && !trusted && <p className="launch-warning">{RUNTIME_PANEL_TEXT.untrusted}</p>}
        {ssh && <p className="launch-warning">{RUNTIME_PANEL_TEXT.ssh}</p>}
        <p className="muted">{RUNTIME_PANEL_TEXT.note}</p>
        <label>
          <input type="checkbox" checked={database} onChange={(e) => setDatabase(e.target.checked)} /> {RUNTIME_PANEL_TEXT.database}
        </label>
        {database && <p className="muted">{RUNTIME_PANEL_TEXT.databaseNote}</p>}
        <div className="launch-actions">
          <button type="button" className="btn" disabled={busy || ssh || !project || !root} onClick={() => void load()}>
            Load runtime recipe
          </button>
          <button type="button" className="btn-accent" disabled={busy || !current || !trusted || ssh} onClick={() => void launch()}>
            Launch isolated runtime
          </button>
        </div>
        {current && (
          <details open className="launch-steps">
            <summary>{current.name} · commands and cleanup</summary>
            <ol>
              {current.steps.map((s) => (
                <li key={s.id}>
                  <strong>{s.name}</strong>
                  <code>{argvDisplay(s.argv)}</code>
                  <span>{s.stop ? `Cleanup: ${argvDisplay(s.stop)}` : "Missing stop argv"}</span>
                </li>
              ))}
            </ol>
          </details>
        )}
        {busy && <p className="muted">Preparing runtime…</p>}
        {error && (
          <p role="alert" className="launch-error">
            {error}
          </p>
        )}
      </section>
      <section aria-label="Owned worktree runtimes">
        <h3>Worktree runtimes</h3>
        <p className="muted">{RUNTIME_PANEL_TEXT.runtimesNote}</p>
        {runtimes.length === 0 && <p>{RUNTIME_PANEL_TEXT.empty}</p>}
        {runtimes.map((r) => (
          <RuntimeRow key={`${r.id}:${r.generation}`} view={r} onTeardown={() => void teardown(r)} />
        ))}
      </section>
    </FeatureDialog>
  );
}

const idle: RunSnapshot = { status: "idle", steps: [] };

function RuntimeRow({ view, onTeardown }: { view: RuntimeView; onTeardown(): void }) {
  const runner: RecipeRunner | undefined = view.runner;
  const subscribe = useCallback((l: () => void) => (runner ? runner.subscribe(l) : () => {}), [runner]);
  const run = useSyncExternalStore(subscribe, () => (runner ? runner.getSnapshot() : idle));
  const ports = rangePorts(view.range);
  return (
    <div className="runtime-row" data-runtime={view.id} data-status={view.status}>
      <p className="launch-place">{view.root}</p>
      <p>
        {view.status} · ports {ports[0]}–{ports[ports.length - 1]}
      </p>
      <dl>
        <dt>Compose project</dt>
        <dd>{view.overlay.COMPOSE_PROJECT_NAME}</dd>
        <dt>Database name</dt>
        <dd>{view.overlay.DB_NAME}</dd>
      </dl>
      <details>
        <summary>Captured environment overlay</summary>
        <pre className="launch-log">{JSON.stringify(view.overlay, null, 2)}</pre>
      </details>
      <details>
        <summary>Recipe: {run.status}</summary>
        <ul>
          {run.steps.map((s) => (
            <li key={s.id}>
              {s.id}: {s.status}
              {s.error && <p className="launch-error">{s.error}</p>}
              <pre className="launch-log">{s.log || "No output yet."}</pre>
            </li>
          ))}
        </ul>
      </details>
      {view.error && <p className="launch-error">{view.error}</p>}
      <button type="button" className="btn" disabled={view.status === "stopped" || view.status === "stopping"} onClick={onTeardown}>
        {view.status === "cleanup-failed" ? "Retry teardown" : "Tear down runtime"}
      </button>
    </div>
  );
}

// The project launch dialog: load the active project's launch recipe,
// review its commands, trust the project, launch the stack, follow each
// step, stop it and retry its cleanup. It stays mounted for the session, so
// a run survives closing and reopening the dialog.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import type { HostRecord, Location } from "../bridge/backend";
import type { Files } from "../bridge/files";
import { apiEnvironmentIds } from "../api/model";
import { projectTargetKey, type Project } from "../projects/model";
import { FeatureDialog } from "../shell/FeatureDialog";
import { profileStoreFor, resetProfiles, type OpenedProfiles } from "./appProfiles";
import type { TargetCatalog } from "./profiles";
import { ProfilesSection } from "./ProfilesSection";
import { argvDisplay, readLaunchRecipe, readyDisplay, RECIPE_FILE, stopDisplay, type LaunchRecipe } from "./recipe";
import { createRecipeRunner, errorText, isSettled, prepareLaunchTarget, withinScope, type RecipeRunner, type RunSnapshot } from "./runner";
import { appTargetServices } from "./services";
import "../styles/launch.css";

export const LAUNCH_PANEL_TEXT = {
  unlockRead: "Unlock the vault to read the SSH recipe.",
  sshTimeout: "SSH authentication timed out.",
  changed: "Project changed. Load its recipe again.",
  sshAuth: "SSH authentication is required.",
  readTimeout: "Recipe read timed out.",
  stopNote:
    "Stop cancels owned commands and runs their cleanup in reverse order. Detached children need resource-specific cleanup. Over SSH, closing the channel may leave remote processes running; verify cleanup on that host.",
} as const;

export interface LaunchPanelProps {
  open: boolean;
  project: Project | null;
  projects: readonly Project[];
  hosts: readonly HostRecord[];
  files: Files;
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  sshBlocked: boolean;
  onTrust(projectId: string): Promise<void>;
  onClose(): void;
}

interface CurrentRun {
  runner: RecipeRunner;
  projectName: string;
  recipe: LaunchRecipe;
}

const placeText = (location: Location, root: string) => `${location.kind === "ssh" ? `SSH: ${location.hostId}` : "Local"} · ${root}`;
const idleSnapshot: RunSnapshot = { status: "idle", steps: [] };

export function LaunchPanel(props: LaunchPanelProps) {
  const { open, project } = props;
  const key = project ? projectTargetKey(project) : null;
  const latest = useRef(props);
  latest.current = props;
  const [loaded, setLoaded] = useState<{ token: string; recipe: LaunchRecipe } | null>(null);
  const [run, setRun] = useState<CurrentRun | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const pending = useRef<AbortController | null>(null);
  const alive = useRef(true);
  const runRef = useRef<CurrentRun | null>(null);
  runRef.current = run;

  const getProject = useCallback((id: string) => latest.current.projects.find((p) => p.id === id) ?? null, []);
  const sshBlocked = useCallback(() => latest.current.sshBlocked, []);
  const resolveLocationHost = useCallback((l: Location) => latest.current.resolveLocationHost(l), []);

  const snapshot = useSyncExternalStore(
    useCallback((l: () => void) => (run ? run.runner.subscribe(l) : () => {}), [run]),
    () => (run ? run.runner.getSnapshot() : idleSnapshot),
  );

  // Another place for the active project: a pending preparation is dropped.
  useEffect(() => {
    pending.current?.abort();
    pending.current = null;
    setError("");
  }, [key]);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      pending.current?.abort();
      void runRef.current?.runner.stop();
    };
  }, []);

  const [profilesVersion, setProfilesVersion] = useState(0);
  const profiles: OpenedProfiles | null = useMemo(
    () => (project ? profileStoreFor(project.id) : null),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [project?.id, profilesVersion],
  );
  const catalog: TargetCatalog = useMemo(
    () => ({
      sshHostIds: props.hosts.map((h) => h.id).filter((id): id is string => !!id),
      apiEnvironmentIds: project ? apiEnvironmentIds(project.id) : [],
      dockerContexts: {},
      kubernetesContexts: {},
    }),
    // The API environments are read again whenever the dialog is drawn open.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [props.hosts, project?.id, open],
  );

  const begin = () => {
    const c = new AbortController();
    pending.current = c;
    setBusy(true);
    setError("");
    return c;
  };
  const end = (c: AbortController, failure?: unknown) => {
    if (pending.current === c) {
      pending.current = null;
      setBusy(false);
    }
    if (failure !== undefined && !c.signal.aborted && alive.current) setError(errorText(failure));
  };
  const stillSame = (p: Project, c: AbortController) => {
    const live = latest.current.project;
    return alive.current && !c.signal.aborted && !!live && projectTargetKey(live) === projectTargetKey(p);
  };

  const load = async () => {
    if (!project || busy) return;
    const c = begin();
    const copy: Project = structuredClone(project);
    try {
      if (copy.location.kind === "ssh") {
        if (latest.current.sshBlocked) throw new Error(LAUNCH_PANEL_TEXT.unlockRead);
        const host = await withinScope(60000, c.signal, LAUNCH_PANEL_TEXT.sshTimeout, () => resolveLocationHost(copy.location));
        if (!stillSame(copy, c)) throw new Error(LAUNCH_PANEL_TEXT.changed);
        if (!host || host.id !== copy.location.hostId) throw new Error(LAUNCH_PANEL_TEXT.sshAuth);
      }
      const recipe = await withinScope(30000, c.signal, LAUNCH_PANEL_TEXT.readTimeout, () => readLaunchRecipe(latest.current.files, copy));
      if (!stillSame(copy, c)) throw new Error(LAUNCH_PANEL_TEXT.changed);
      setLoaded({ token: projectTargetKey(copy), recipe });
      end(c);
    } catch (e) {
      if (!c.signal.aborted && alive.current) setLoaded(null);
      end(c, e);
    }
  };

  const current = loaded && loaded.token === key ? loaded : null;
  const settled = !run || isSettled(snapshot, run.runner.cleanupComplete());
  const remote = project?.location.kind === "ssh";
  const trusted = project?.trust === "trusted";
  const canLaunch = !busy && settled && !!current && trusted && !(remote && props.sshBlocked);

  const launch = async () => {
    if (!project || !current || !canLaunch) return;
    const c = begin();
    const copy: Project = structuredClone(project);
    try {
      const target = await prepareLaunchTarget(
        { project: copy, getProject, resolveLocationHost, sshBlocked, signal: c.signal },
        appTargetServices,
      );
      if (!stillSame(copy, c)) throw new Error(LAUNCH_PANEL_TEXT.changed);
      const runner = createRecipeRunner(copy, current.recipe, target);
      setRun({ runner, projectName: copy.name, recipe: current.recipe });
      end(c);
      void runner.start();
    } catch (e) {
      end(c, e);
    }
  };

  const stop = () => {
    pending.current?.abort();
    void run?.runner.stop();
  };
  const retry = () => {
    if (busy || !run) return;
    setError("");
    run.runner.retryCleanup().catch((e) => alive.current && setError(errorText(e)));
  };
  const trust = () => {
    if (!project) return;
    props.onTrust(project.id).catch((e) => setError(errorText(e)));
  };

  if (!open) return null;
  const cleanupDone = run ? run.runner.cleanupComplete() : true;
  return (
    <FeatureDialog title="Project launch" description="Launch an ordered stack and keep tool targets together." className="launch-panel" onClose={props.onClose}>
      <section className="launch-recipe" aria-label="Launch recipe">
        {!project ? (
          <>
            <h3>No project selected</h3>
            <p className="muted">Open a project from Projects to load a recipe.</p>
          </>
        ) : (
          <>
            <h3>{project.name}</h3>
            <p className="launch-place">{placeText(project.location, project.root)}</p>
            <p className="muted">
              Read <code>{RECIPE_FILE}</code> from the project root. Review its commands before trusting the project.
            </p>
            {!trusted && (
              <div className="launch-trust">
                <p>This recipe is project code. Trust is required before launch.</p>
                <button type="button" className="btn" onClick={trust}>
                  Trust this project
                </button>
              </div>
            )}
            <div className="launch-actions">
              <button type="button" className="btn" disabled={busy} onClick={() => void load()}>
                {current ? "Reload recipe" : "Load recipe"}
              </button>
              <button type="button" className="btn-accent" disabled={!canLaunch} onClick={() => void launch()}>
                Launch stack
              </button>
              {busy && (
                <button type="button" className="btn" onClick={() => pending.current?.abort()}>
                  Cancel preparation
                </button>
              )}
            </div>
            {busy && <p className="muted">Preparing…</p>}
            {error && (
              <p role="alert" className="launch-error">
                {error}
              </p>
            )}
            {current && (
              <div className="launch-steps">
                <h4>{current.recipe.name}</h4>
                <ol>
                  {current.recipe.steps.map((s) => (
                    <li key={s.id}>
                      <strong>{s.name}</strong>
                      <code>{argvDisplay(s.argv)}</code>
                      <span>{readyDisplay(s)}</span>
                      {s.stop && <span>{stopDisplay(s.stop)}</span>}
                    </li>
                  ))}
                </ol>
              </div>
            )}
          </>
        )}
      </section>
      {run && (
        <section className="launch-run" aria-label="Recipe run" data-status={snapshot.status}>
          <h3>
            {run.projectName} · {run.recipe.name}
          </h3>
          <button type="button" className="btn" disabled={["stopped", "failed", "stopping"].includes(snapshot.status)} onClick={stop}>
            Stop stack
          </button>
          <p>Captured target: {placeText(run.runner.target.location, run.runner.target.root)}</p>
          <p className="launch-status">Stack: {snapshot.status}</p>
          {snapshot.error && <p className="launch-error">{snapshot.error}</p>}
          <p className="muted">{LAUNCH_PANEL_TEXT.stopNote}</p>
          {snapshot.status === "failed" && !cleanupDone && (
            <p className="launch-warning">
              Cleanup is incomplete. Retry cleanup before launching another stack.{" "}
              <button type="button" className="btn" onClick={retry}>
                Retry cleanup
              </button>
            </p>
          )}
          {snapshot.status === "failed" && cleanupDone && <p>Cleanup complete. Review the launch failure before trying again.</p>}
          <ol className="launch-run-steps">
            {snapshot.steps.map((s, i) => (
              <li key={s.id} data-step={s.id} data-status={s.status}>
                <span>
                  {run.recipe.steps[i].name} · {s.status}
                </span>
                {s.error && <p className="launch-error">{s.error}</p>}
                <details>
                  <summary>Output (last 64,000 characters)</summary>
                  <pre className="launch-log">{s.log || "No output yet."}</pre>
                </details>
              </li>
            ))}
          </ol>
        </section>
      )}
      {project && profiles?.store && profiles.store.projectId === project.id ? (
        <ProfilesSection key={project.id} store={profiles.store} catalog={catalog} />
      ) : project && profiles?.error ? (
        <section className="launch-profiles" aria-label="Environment profiles">
          <h3>Environment profiles</h3>
          <p role="alert" className="launch-error">
            {profiles.error}
          </p>
          <p className="muted">Resetting keeps the refused value aside in this device's storage and starts with no profiles.</p>
          <button
            type="button"
            className="btn"
            onClick={() => {
              try {
                resetProfiles(project.id);
              } catch (e) {
                setError(errorText(e));
              }
              setProfilesVersion((v) => v + 1);
            }}
          >
            Reset saved profiles
          </button>
        </section>
      ) : project ? (
        <p role="alert">Provide the environment profile store for this project.</p>
      ) : null}
    </FeatureDialog>
  );
}

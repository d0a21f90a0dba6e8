// The Tasks panel: the tasks discovered in the active project, run with a
// click on the project's location (or in its dev container), with a live
// log per task. The runs belong to the application's one run list, so
// closing the panel leaves them running; the panel stays mounted while
// closed only to stop the runs of a project that was deleted.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import type { HostRecord, Location } from "../bridge/backend";
import type { Files } from "../bridge/files";
import { runCommand } from "../bridge/exec";
import { prepareProjectCommand } from "../projects/devcontainer";
import { projectTargetKey, type Project } from "../projects/model";
import { FeatureDialog } from "../shell/FeatureDialog";
import { PLATFORM } from "../shell/platform";
import { confirmDangerousArgv } from "../terminal/dangerGuard";
import { timeline } from "../timeline/store";
import { resolveFromVault } from "../vault/run";
import { resolveVaultRefs } from "../vault/references";
import { discoverTasks, TASK_SOURCES, type Discovered, type Task } from "./discovery";
import { LogBlocks, type BlockStore } from "./logBlocks";
import { createTaskRuns, formatArgv, isActive, LOG_LIMIT, runKey, statusLabel, statusTone, taskStillValid, type TaskRun } from "./runs";
import "../styles/tasks.css";

export const UNLOCK_TO_DISCOVER = "Unlock the vault to discover tasks on this remote project.";
export const AUTH_TO_DISCOVER = "Authentication is required to discover tasks on this remote project. Use Refresh to retry.";
export const NO_TASKS = "No tasks found. Looked for package.json, Makefile, justfile and Cargo.toml in the project root.";
export const SSH_STOP_NOTE = "Note: over SSH, stopping closes the channel but may not kill the remote process.";
export const KILLED_NOTE = "Terminated by a signal (not a stop you requested).";

// What the application's run list needs of whichever panel launched last;
// every panel gets the same services from the root.
const services: { files: Files | null; resolveLocationHost: ((l: Location) => Promise<HostRecord | null>) | null } = {
  files: null,
  resolveLocationHost: null,
};

// A flooding task's log is drawn at most every LOG_DRAW_MS: each draw lays
// out up to 200,000 characters again, and at every frame that kept the page
// too busy to take the output in. On a slow or loaded machine one draw (its
// render and layout) can take most of that
// time, so draws are also spaced DRAW_SHARE times their last cost apart (at
// most LOG_DRAW_MAX_MS): the page keeps most of its time for the output
// itself. A run's status still shows at once.
const LOG_DRAW_MS = 100;
const LOG_DRAW_MAX_MS = 1000;
const DRAW_SHARE = 5;
let lastDraw = 0;
let drawSpacing = LOG_DRAW_MS;
const nextFrame = (draw: () => void) =>
  typeof requestAnimationFrame === "function" ? void requestAnimationFrame(() => draw()) : void setTimeout(draw, 16);
const frame = (draw: () => void) => {
  const wait = lastDraw + drawSpacing - performance.now();
  const drawn = () => {
    const start = performance.now();
    lastDraw = start;
    draw();
    // The panel renders in a microtask of the draw and lays the log out in
    // its layout effect: both are done two microtasks later.
    void Promise.resolve()
      .then(() => undefined)
      .then(() => {
        drawSpacing = Math.min(LOG_DRAW_MAX_MS, Math.max(LOG_DRAW_MS, (performance.now() - start) * DRAW_SHARE));
      });
  };
  if (wait <= 0) nextFrame(drawn);
  else setTimeout(() => nextFrame(drawn), wait);
};

export const taskRuns = createTaskRuns({
  confirm: confirmDangerousArgv,
  resolveHost: async (location) => (services.resolveLocationHost ? services.resolveLocationHost(location) : null),
  resolveEnv: async (env, project) => {
    const platform = project.execution || project.location.kind === "ssh" ? "linux" : PLATFORM;
    return (await resolveVaultRefs({ argv: [], env }, resolveFromVault, platform)).env;
  },
  prepare: (project, argv, opts, host) => {
    if (!services.files) throw new Error("File access is not ready.");
    return prepareProjectCommand(project, argv, opts, services.files, host);
  },
  // The log takes text only and keeps its last LOG_LIMIT characters, which
  // at most three bytes each make: a flood runs at the command's own speed
  // and the page gets what it can show.
  start: (location, argv, opts, host) =>
    runCommand(location, argv, { ...opts, interactive: false, stdinOpen: false, text: true, keepLast: 3 * LOG_LIMIT }, host),
  timeline: { begin: (project) => timeline.begin(project), record: (token, fields, outcome) => timeline.record(token, fields, outcome) },
  now: () => Date.now(),
  frame,
});

export interface TasksPanelProps {
  open: boolean;
  project: Project | null;
  projectIds: readonly string[];
  files: Files;
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  sshBlocked: boolean;
  onClose(): void;
  onTrust(projectId: string): Promise<void>;
}

// A discovered list, with the project as it was discovered for: a run is
// refused once the project has changed since.
type Listed = Discovered & { token: string; project: Project };
const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e)).replace(/^Error: /, "");

export function TasksPanel(props: TasksPanelProps) {
  const { open, project, projectIds } = props;
  services.files = props.files;
  services.resolveLocationHost = props.resolveLocationHost;
  const runs = useSyncExternalStore(taskRuns.subscribe, taskRuns.getSnapshot);

  useEffect(() => taskRuns.keepProjects(projectIds), [projectIds]);

  const [listed, setListed] = useState<Listed | null>(null);
  const [discovering, setDiscovering] = useState(false);
  const [error, setError] = useState("");
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const lastKey = useRef<string | null>(null);
  const seq = useRef(0);
  const [attempt, setAttempt] = useState(0);
  // The latest of everything a launch re-checks between its steps.
  const latest = useRef({ project, listed, sshBlocked: props.sshBlocked });
  latest.current = { project, listed, sshBlocked: props.sshBlocked };

  const key = project ? projectTargetKey(project) : null;
  const remote = project?.location.kind === "ssh";
  const locked = remote && props.sshBlocked;

  useEffect(() => {
    if (!open || !project || key === lastKey.current) return;
    lastKey.current = key;
    const mine = ++seq.current;
    const token = key!;
    if (project.location.kind === "ssh" && props.sshBlocked) {
      setListed({ token, project, tasks: [], warnings: [] });
      setDiscovering(false);
      setError(UNLOCK_TO_DISCOVER);
      return;
    }
    setListed(null);
    setError("");
    setDiscovering(true);
    const settle = (found: Discovered, failure = "") => {
      if (mine !== seq.current) return;
      setListed({ token, project, ...found });
      setError(failure);
      setDiscovering(false);
      setSelectedId((id) => (id && found.tasks.some((t) => t.id === id) ? id : (found.tasks[0]?.id ?? null)));
    };
    void (async () => {
      try {
        if (project.location.kind === "ssh" && !(await props.resolveLocationHost(project.location))) {
          return settle({ tasks: [], warnings: [] }, AUTH_TO_DISCOVER);
        }
        settle(await discoverTasks(props.files, project.location, project.root));
      } catch (e) {
        settle({ tasks: [], warnings: [] }, errorText(e));
      }
    })();
    // Discovery depends on the project's place only; the vault state is read
    // when it starts.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, key, attempt]);

  const rediscover = () => {
    lastKey.current = null;
    setAttempt((a) => a + 1);
  };

  const run = useCallback(
    (task: Task) => {
      const panelProject = latest.current.listed?.project ?? null;
      if (!panelProject) return;
      void taskRuns.launch(panelProject, task, () =>
        taskStillValid({
          panelProject,
          latestProject: latest.current.project,
          task,
          discovered: latest.current.listed,
          sshBlocked: latest.current.sshBlocked,
        }),
      );
      setSelectedId(task.id);
    },
    [],
  );

  if (!open) return null;
  if (!project)
    return (
      <FeatureDialog title="Tasks" className="tasks-panel" onClose={props.onClose}>
        <p className="muted">Open a project to discover and run its tasks.</p>
      </FeatureDialog>
    );

  const current = listed && listed.token === key ? listed : null;
  const tasks = current?.tasks ?? [];
  const projectRuns = runs.filter((r) => r.projectId === project.id);
  const runOf = (taskId: string) => projectRuns.find((r) => r.task.id === taskId) ?? null;
  const others = projectRuns.filter((r) => !tasks.some((t) => t.id === r.task.id)).sort((a, b) => b.startedAt - a.startedAt);
  const groups = TASK_SOURCES.filter((s) => tasks.some((t) => t.source === s.source))
    .map((s) => ({ file: s.file, tasks: tasks.filter((t) => t.source === s.source) }))
    .sort((a, b) => tasks.indexOf(a.tasks[0]) - tasks.indexOf(b.tasks[0]));
  const selectedTask = tasks.find((t) => t.id === selectedId) ?? others.find((r) => r.task.id === selectedId)?.task ?? null;
  const selectedListed = !!selectedTask && tasks.includes(selectedTask);
  const selectedRun = selectedTask ? runOf(selectedTask.id) : null;
  const canRun = (task: Task, listedHere: boolean) => listedHere && !task.unavailable && !locked;
  const untrusted = project.trust !== "trusted";

  const rowButton = (task: Task, listedHere: boolean) => {
    const r = runOf(task.id);
    if (r && isActive(r.status))
      return (
        <button type="button" className="btn tasks-row-action" aria-label="Stop task" title="Stop task" onClick={() => taskRuns.stop(r.key)}>
          Stop
        </button>
      );
    const label = r ? "Restart task" : "Run task";
    return (
      <button
        type="button"
        className="btn tasks-row-action"
        aria-label={label}
        title={task.unavailable ?? label}
        disabled={!canRun(task, listedHere)}
        onClick={() => run(task)}
      >
        {r ? "Restart" : "Run"}
      </button>
    );
  };

  const row = (task: Task, listedHere: boolean, r: TaskRun | null) => (
    <li key={task.id} className={`tasks-row${task.id === selectedId ? " tasks-row-selected" : ""}`} data-task-id={task.id}>
      <span className={`tasks-dot tasks-tone-${r ? statusTone(r.status) : "none"}`} aria-hidden="true" />
      <button type="button" className="tasks-row-name" title={task.unavailable ?? task.detail} aria-pressed={task.id === selectedId} onClick={() => setSelectedId(task.id)}>
        {task.name}
      </button>
      {task.unavailable && <span className="tasks-badge">needs input</span>}
      {rowButton(task, listedHere)}
    </li>
  );

  return (
    <FeatureDialog title={`Tasks — ${project.name}`} className="tasks-panel" onClose={props.onClose}>
      {untrusted && (
        <p className="tasks-untrusted">
          This project is <strong>untrusted</strong>. Tasks are never run automatically — review a command before running it.{" "}
          <button type="button" className="btn" onClick={() => void props.onTrust(project.id)}>
            Trust this project
          </button>
        </p>
      )}
      <div className="tasks-body">
        <section className="tasks-list">
          <header className="tasks-list-head">
            <h3>Discovered tasks</h3>
            <button type="button" className="btn" title="Re-discover tasks" aria-label="Refresh tasks" onClick={rediscover}>
              Refresh
            </button>
          </header>
          {discovering || !current ? (
            <p className="muted tasks-discovering">Discovering tasks…</p>
          ) : (
            <>
              {error && (
                <p className="tasks-error" role="alert">
                  {error}{" "}
                  <button type="button" className="btn" aria-label="Retry discovery" onClick={rediscover}>
                    Retry
                  </button>
                </p>
              )}
              {current.warnings.map((w) => (
                <p key={w} className="tasks-warning">
                  {w}
                </p>
              ))}
              {!error && tasks.length === 0 && <p className="muted">{NO_TASKS}</p>}
              {groups.map((g) => (
                <div key={g.file} className="tasks-group">
                  <h4>{g.file}</h4>
                  <ul>{g.tasks.map((t) => row(t, true, runOf(t.id)))}</ul>
                </div>
              ))}
            </>
          )}
          {others.length > 0 && (
            <div className="tasks-group tasks-others">
              <h4>Other runs</h4>
              <ul>{others.map((r) => row(r.task, false, r))}</ul>
            </div>
          )}
        </section>
        <section className="tasks-detail">
          {selectedTask ? (
            <TaskDetail
              task={selectedTask}
              run={selectedRun}
              canRun={canRun(selectedTask, selectedListed)}
              untrusted={untrusted}
              onRun={() => run(selectedTask)}
            />
          ) : (
            <p className="muted">Select a task to run and view its output.</p>
          )}
        </section>
      </div>
      <div className="tasks-footer">
        <button type="button" className="btn" onClick={props.onClose}>
          Done
        </button>
      </div>
    </FeatureDialog>
  );
}

function TaskDetail({ task, run, canRun, untrusted, onRun }: { task: Task; run: TaskRun | null; canRun: boolean; untrusted: boolean; onRun(): void }) {
  const active = !!run && isActive(run.status);
  return (
    <>
      <h3 className="tasks-detail-name">{task.name}</h3>
      <code className="tasks-command">{formatArgv(task.argv)}</code>
      {task.detail && <p className="muted tasks-detail-text">{task.detail}</p>}
      {task.unavailable && <p className="tasks-warning">{task.unavailable}</p>}
      <div className="tasks-actions">
        {active ? (
          <button type="button" className="btn" onClick={() => taskStop(run)}>
            Stop
          </button>
        ) : (
          <button type="button" className="btn-accent" disabled={!canRun} title={task.unavailable} onClick={onRun}>
            {run ? "Restart" : "Run"}
          </button>
        )}
        {run && !active && (
          <button type="button" className="btn" onClick={() => taskRuns.clear(run.key)}>
            Clear log
          </button>
        )}
      </div>
      {run ? (
        <div className="tasks-run" data-task-id={task.id} data-status={run.status.kind}>
          <p className={`tasks-status tasks-tone-${statusTone(run.status)}`}>{statusLabel(run.status)}</p>
          {run.status.kind === "failed" && <p className="tasks-error">{run.status.error}</p>}
          {run.status.kind === "killed" && <p className="tasks-warning">{KILLED_NOTE}</p>}
          {run.status.kind === "stopped" && run.ssh && <p className="tasks-warning">{SSH_STOP_NOTE}</p>}
          {run.truncated && <p className="muted tasks-trimmed">… earlier output trimmed …</p>}
          <RunLog run={run} active={active} />
        </div>
      ) : task.unavailable ? (
        <p className="muted">{task.unavailable}</p>
      ) : (
        <p className="muted tasks-not-run">
          Not run yet. {untrusted ? "Review the command above, then " : ""}press Run.
        </p>
      )}
    </>
  );
}

// The log, scrolled to its end. Its text is drawn by LogBlocks, never by
// React: each draw adds what came since the last one.
function RunLog({ run, active }: { run: TaskRun; active: boolean }) {
  const log = useRef<HTMLPreElement>(null);
  const blocks = useRef<LogBlocks<HTMLElement> | null>(null);
  useLayoutEffect(() => {
    const pre = log.current;
    if (!pre) return;
    blocks.current ??= new LogBlocks(domBlocks(pre));
    if (run.log === "" && !active) blocks.current.show("", "(no output)", 0);
    else blocks.current.show(`${run.key}#${run.epoch}`, run.log, run.received);
    pre.scrollTop = pre.scrollHeight;
  }, [run.log, run.key, run.epoch, run.received, active]);
  return <pre ref={log} className="tasks-log" />;
}

const domBlocks = (pre: HTMLElement): BlockStore<HTMLElement> => ({
  add(text) {
    const block = document.createElement("span");
    block.className = "tasks-log-block";
    block.textContent = text;
    pre.append(block);
    return block;
  },
  set(block, text) {
    if (block.firstChild instanceof Text) block.firstChild.data = text;
    else block.textContent = text;
  },
  remove(block) {
    block.remove();
  },
});

const taskStop = (run: TaskRun) => taskRuns.stop(runKey(run.projectId, run.task.id));

// The worktree runtime manager: launches a worktree's recipe in its own
// block of ports, Compose project and (on request) disposable database, and
// tears it down in a fixed order. Anything that fails keeps the allocation,
// the lease and the flags, so "Retry teardown" resumes where it stopped.
import type { Project } from "../projects/model";
import type { Platform } from "../shell/platform";
import type { EnvironmentTargets } from "./profiles";
import type { LaunchRecipe } from "./recipe";
import { createRecipeRunner, errorText, type LaunchTarget, type RecipeRunner } from "./runner";
import {
  allocate,
  checkComposeIsolation,
  databaseArgv,
  disposableDatabaseName,
  free,
  HEX32,
  isComposeVector,
  isolateRuntimeRecipe,
  OwnershipConflictError,
  runRuntimeCommand,
  runtimeOverlay,
  RuntimeCommandError,
  worktreeRuntimeId,
  type Allocations,
  type PortRange,
} from "./runtime";

export const MANAGER_TEXT = {
  untrusted: "Trust the project before launching an isolated runtime.",
  local: "Runtime isolation currently requires a local worktree.",
  owned: "This worktree already owns a runtime.",
  token: "Invalid runtime ownership token.",
  cancelled: "Runtime launch cancelled.",
  trustChanged: "Project trust changed during runtime preparation.",
  dockerContext: "Cannot capture the Docker context.",
  replaced: "This runtime was replaced. Review the current runtime before tearing it down.",
  recipeIncomplete: "Recipe cleanup is incomplete.",
  dbUnknown: "Database creation outcome is unknown. Verify the named database before recovery; allocation retained.",
} as const;

export type RuntimeStatus = "preparing" | "running" | "stopping" | "stopped" | "cleanup-failed";

export interface RuntimeView {
  id: string;
  generation: number;
  projectId: string;
  root: string;
  range: PortRange;
  overlay: Record<string, string>;
  status: RuntimeStatus;
  runner?: RecipeRunner;
  error?: string;
}

export interface RuntimeRequest {
  project: Project;
  root: string;
  recipe: LaunchRecipe;
  targets: EnvironmentTargets;
  disposableDatabase: boolean;
}

export interface ManagerDeps {
  nonce(): string;
  prepare(request: RuntimeRequest, overlay: Record<string, string>, signal: AbortSignal): Promise<LaunchTarget>;
  reserve(target: LaunchTarget, id: string, token: string, range: PortRange): Promise<number[]>;
  release(target: LaunchTarget, id: string, token: string, range: PortRange): Promise<void>;
  platform: Platform;
  // The limit of each runtime command (30 s unless a test says otherwise).
  commandTimeoutMs?: number;
}

interface Private {
  view: RuntimeView;
  token: string;
  controller: AbortController;
  setup: Promise<void> | null;
  target: LaunchTarget | null;
  lease: boolean;
  databaseOwned: boolean;
  databaseUncertain: boolean;
  compose: boolean;
  // The create command's process has ended (its outcome may still be unknown).
  createEnded: boolean;
  database: string | null;
  teardown: Promise<void> | null;
}

export interface RuntimeManager {
  launch(request: RuntimeRequest): Promise<void>;
  teardown(id: string, generation?: number): Promise<void>;
  teardownAll(): Promise<void>;
  getSnapshot(): readonly RuntimeView[];
  subscribe(listener: () => void): () => void;
}

const CONTEXT_NAME = /^[a-zA-Z0-9][a-zA-Z0-9_.-]*$/;

export function createRuntimeManager(deps: ManagerDeps): RuntimeManager {
  const limit = deps.commandTimeoutMs ?? 30000;
  let allocations: Allocations = new Map();
  const runtimes = new Map<string, Private>();
  let generations = 0;
  let snapshot: readonly RuntimeView[] = [];
  const listeners = new Set<() => void>();
  const tell = () => {
    snapshot = Object.freeze([...runtimes.values()].map((r) => Object.freeze({ ...r.view, range: { ...r.view.range }, overlay: { ...r.view.overlay } })));
    for (const l of [...listeners]) l();
  };

  function teardownOf(rt: Private): Promise<void> {
    if (rt.teardown) return rt.teardown;
    rt.teardown = (async () => {
      rt.controller.abort(new Error(MANAGER_TEXT.cancelled));
      if (rt.view.status === "cleanup-failed") delete rt.view.error;
      rt.view.status = "stopping";
      tell();
      const runner = rt.view.runner;
      const stopping = runner?.stop();
      await rt.setup?.catch(() => {});
      await stopping;
      const problems: string[] = [];
      if (rt.view.runner) {
        await rt.view.runner.retryCleanup();
        if (!rt.view.runner.cleanupComplete()) problems.push(MANAGER_TEXT.recipeIncomplete);
      }
      const t = rt.target;
      const overlay = rt.view.overlay;
      if (rt.compose && t) {
        try {
          await runRuntimeCommand(t, ["docker", "compose", "--project-name", overlay.COMPOSE_PROJECT_NAME, "down", "--volumes", "--remove-orphans"], limit);
          rt.compose = false;
        } catch (e) {
          problems.push(errorText(e));
        }
      }
      if (rt.databaseOwned && t && rt.database) {
        try {
          await runRuntimeCommand(t, databaseArgv("drop", rt.database), limit);
          rt.databaseOwned = false;
        } catch (e) {
          problems.push(errorText(e));
        }
      }
      // Once the create run has ended, a drop that succeeds settles the
      // unknown outcome: whatever the create did is gone.
      if (rt.databaseUncertain && rt.createEnded && t && rt.database) {
        try {
          await runRuntimeCommand(t, databaseArgv("drop", rt.database), limit);
          rt.databaseUncertain = false;
        } catch {
          /* the warning below stays */
        }
      }
      if (rt.databaseUncertain) problems.push(MANAGER_TEXT.dbUnknown);
      if (problems.length === 0 && rt.lease && t) {
        try {
          await deps.release(t, rt.view.id, rt.token, rt.view.range);
          rt.lease = false;
        } catch (e) {
          problems.push(errorText(e));
        }
      }
      if (problems.length) {
        rt.view.status = "cleanup-failed";
        rt.view.error = problems.join(" ");
      } else {
        allocations = free(allocations, rt.view.id);
        rt.view.status = "stopped";
      }
      tell();
    })().finally(() => (rt.teardown = null));
    return rt.teardown;
  }

  async function setupOf(rt: Private, request: RuntimeRequest, avoid: Set<number>): Promise<void> {
    const signal = rt.controller.signal;
    const check = () => {
      if (signal.aborted) throw new Error(MANAGER_TEXT.cancelled);
      if (rt.target && !rt.target.isTrusted()) throw new Error(MANAGER_TEXT.trustChanged);
    };
    const local = request.project.location;
    const overlayFor = (range: PortRange, context?: string | null) =>
      runtimeOverlay(local, request.root, range, request.targets, deps.platform, rt.database, context);
    check();
    for (;;) {
      rt.target = null;
      rt.target = await deps.prepare(request, rt.view.overlay, signal);
      check();
      rt.lease = true;
      let busy: number[];
      try {
        busy = await deps.reserve(rt.target, rt.view.id, rt.token, rt.view.range);
      } catch (e) {
        if (e instanceof OwnershipConflictError) rt.lease = false;
        throw e;
      }
      check();
      if (busy.length === 0) break;
      rt.lease = false;
      for (const p of busy) avoid.add(p);
      allocations = free(allocations, rt.view.id);
      const next = allocate(allocations, rt.view.id, avoid);
      allocations = next.allocations;
      rt.view.range = next.range;
      rt.view.overlay = overlayFor(next.range, rt.view.overlay.DOCKER_CONTEXT);
      tell();
    }
    if (request.recipe.steps.some((s) => isComposeVector(s.argv) || (s.stop && isComposeVector(s.stop)))) {
      if (!rt.view.overlay.DOCKER_CONTEXT) {
        const context = (await runRuntimeCommand(rt.target, ["docker", "context", "show"], limit)).trim();
        check();
        if (!CONTEXT_NAME.test(context)) throw new Error(MANAGER_TEXT.dockerContext);
        rt.view.overlay = { ...rt.view.overlay, DOCKER_CONTEXT: context };
        tell();
        rt.target = await deps.prepare(request, rt.view.overlay, signal);
        check();
      }
      const config = await runRuntimeCommand(rt.target, ["docker", "compose", "--project-name", rt.view.overlay.COMPOSE_PROJECT_NAME, "config", "--format", "json"], limit);
      check();
      checkComposeIsolation(JSON.parse(config), rt.view.range, rt.view.overlay.COMPOSE_PROJECT_NAME);
    }
    if (rt.database) {
      rt.databaseUncertain = true;
      try {
        await runRuntimeCommand(rt.target, databaseArgv("create", rt.database), limit, (h) => {
          const ended = () => void (rt.createEnded = true);
          h.onExit.then(ended, ended);
        });
      } catch (e) {
        if (e instanceof RuntimeCommandError && e.definite) rt.databaseUncertain = false;
        throw e;
      }
      rt.databaseUncertain = false;
      rt.databaseOwned = true;
      check();
    }
    const base = rt.target;
    const wrapped: LaunchTarget = {
      location: base.location,
      root: base.root,
      isTrusted: () => base.isTrusted(),
      probe: (c, s) => base.probe(c, s),
      start: (argv) => {
        if (isComposeVector(argv)) rt.compose = true;
        return base.start(argv);
      },
    };
    const recipe = isolateRuntimeRecipe(request.recipe, rt.view.overlay);
    const runner = createRecipeRunner({ ...request.project, root: request.root }, recipe, wrapped);
    rt.view.runner = runner;
    runner.subscribe(() => {
      const s = runner.getSnapshot();
      if (s.status === "failed" && rt.view.status === "running") {
        if (s.error) rt.view.error = s.error;
        void teardownOf(rt);
      } else tell();
    });
    rt.view.status = "running";
    tell();
    void runner.start();
  }

  return {
    async launch(requestIn) {
      const request: RuntimeRequest = structuredClone({ ...requestIn, recipe: requestIn.recipe });
      if (request.project.trust !== "trusted") throw new Error(MANAGER_TEXT.untrusted);
      if (request.project.location.kind !== "local") throw new Error(MANAGER_TEXT.local);
      const ident = worktreeRuntimeId(request.project.location, request.root, deps.platform);
      const existing = runtimes.get(ident.id);
      if (existing && existing.view.status !== "stopped") throw new Error(MANAGER_TEXT.owned);
      const token = deps.nonce();
      if (!HEX32.test(token)) throw new Error(MANAGER_TEXT.token);
      const database = request.disposableDatabase ? disposableDatabaseName(ident.id, token) : null;
      const avoid = new Set<number>();
      const { allocations: next, range } = allocate(allocations, ident.id, avoid);
      const overlay = runtimeOverlay(request.project.location, request.root, range, request.targets, deps.platform, database);
      isolateRuntimeRecipe(request.recipe, overlay);
      allocations = next;
      const rt: Private = {
        view: { id: ident.id, generation: ++generations, projectId: request.project.id, root: request.root, range, overlay, status: "preparing" },
        token,
        controller: new AbortController(),
        setup: null,
        target: null,
        lease: false,
        databaseOwned: false,
        databaseUncertain: false,
        compose: false,
        createEnded: false,
        database,
        teardown: null,
      };
      runtimes.set(ident.id, rt);
      tell();
      const setup = setupOf(rt, request, avoid);
      rt.setup = setup;
      try {
        await setup;
      } catch (e) {
        rt.setup = null;
        rt.view.error = errorText(e);
        tell();
        await teardownOf(rt);
        throw e;
      }
      rt.setup = null;
    },
    teardown(id, generation) {
      const rt = runtimes.get(id);
      if (!rt || rt.view.status === "stopped") return Promise.resolve();
      if (generation !== undefined && generation !== rt.view.generation) return Promise.reject(new Error(MANAGER_TEXT.replaced));
      return teardownOf(rt);
    },
    async teardownAll() {
      await Promise.all([...runtimes.values()].filter((r) => r.view.status !== "stopped").map((r) => teardownOf(r)));
    },
    getSnapshot: () => snapshot,
    subscribe(l) {
      listeners.add(l);
      return () => listeners.delete(l);
    },
  };
}

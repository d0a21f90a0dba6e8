// The application's project store, one per window: the saved list, the
// active project and the one queue every change to the list goes through,
// so two panels changing projects at once never write over each other. The
// list changes only after a save succeeded.
import { useSyncExternalStore } from "react";
import {
  backendProjectDocs,
  loadProjectList,
  saveProjectList,
  updateProject,
  type Project,
  type ProjectDocs,
} from "./model";

export const STILL_LOADING = "Projects are still loading — try again in a moment.";

export type ProjectChange = (list: Project[]) => Project[];

export interface ProjectStoreState {
  loaded: boolean;
  projects: readonly Project[];
  projectIds: readonly string[];
  activeProjectId: string | null;
  project: Project | null;
}

export interface ProjectStoreDeps {
  docs?: ProjectDocs;
  notice(text: string): void;
}

const errorText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

export function createProjectStore(deps: ProjectStoreDeps) {
  const docs = deps.docs ?? backendProjectDocs;
  let state: ProjectStoreState = { loaded: false, projects: [], projectIds: [], activeProjectId: null, project: null };
  const listeners = new Set<() => void>();
  let queue: Promise<unknown> = Promise.resolve();
  let loading: Promise<void> | null = null;

  function set(projects: readonly Project[], activeProjectId: string | null, loaded = state.loaded) {
    const project = activeProjectId ? (projects.find((p) => p.id === activeProjectId) ?? null) : null;
    state = { loaded, projects, projectIds: projects.map((p) => p.id), activeProjectId: project ? project.id : null, project };
    for (const l of listeners) l();
  }

  // The initial load, once; a failure is shown and leaves the store unloaded.
  function load(): Promise<void> {
    loading ??= (async () => {
      try {
        const list = await loadProjectList(docs);
        set(list, state.activeProjectId, true);
      } catch (e) {
        deps.notice(errorText(e));
      }
    })();
    return loading;
  }

  function mutateProjects(change: ProjectChange): Promise<Project[]> {
    const run = queue.then(async () => {
      if (!state.loaded) throw new Error(STILL_LOADING);
      const saved = await saveProjectList(change([...state.projects]), docs);
      set(saved, state.activeProjectId);
      return saved;
    });
    // A failed request does not block the ones behind it.
    queue = run.catch(() => {});
    return run;
  }

  async function trustProject(id: string): Promise<void> {
    try {
      await mutateProjects((list) => updateProject(list, id, { trust: "trusted" }));
    } catch (e) {
      deps.notice(`Could not save project trust: ${errorText(e)}`);
    }
  }

  return {
    load,
    mutateProjects,
    trustProject,
    getState: () => state,
    setActiveProject: (id: string | null) => set(state.projects, id),
    subscribe(listener: () => void): () => void {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export type ProjectStore = ReturnType<typeof createProjectStore>;

export function useProjectStore(store: ProjectStore): ProjectStoreState {
  return useSyncExternalStore(store.subscribe, store.getState);
}

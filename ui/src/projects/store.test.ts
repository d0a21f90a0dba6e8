import { describe, expect, test } from "vitest";
import type { Project, ProjectDocs } from "./model";
import { removeProject, upsertProject } from "./model";
import { createProjectStore, STILL_LOADING } from "./store";

const p = (id: string, extra: Partial<Project> = {}): Project => ({ id, name: id, location: { kind: "local" }, root: `/w/${id}`, trust: "untrusted", ...extra });

function docsOf(initial: unknown, opts: { failLoad?: string; failSave?: () => string | null } = {}) {
  const saves: unknown[][] = [];
  let gate: Promise<void> = Promise.resolve();
  const docs: ProjectDocs & { saves: unknown[][]; hold(): () => void } = {
    saves,
    loadProjects: async () => {
      if (opts.failLoad) throw opts.failLoad;
      return initial;
    },
    saveProjects: async (list) => {
      await gate;
      const failure = opts.failSave?.();
      if (failure) throw failure;
      saves.push(list);
    },
    hold() {
      let release = () => {};
      gate = new Promise((r) => (release = r));
      return release;
    },
  };
  return docs;
}

describe("project store", () => {
  test("a change before the first load fails and saves nothing; after a failed load every change does", async () => {
    const notices: string[] = [];
    const docs = docsOf(null, { failLoad: "Invalid projects file." });
    const store = createProjectStore({ docs, notice: (t) => notices.push(t) });
    await expect(store.mutateProjects((l) => upsertProject(l, p("a")))).rejects.toThrow(STILL_LOADING);
    await store.load();
    expect(notices).toEqual(["Invalid projects file."]);
    await expect(store.mutateProjects((l) => upsertProject(l, p("a")))).rejects.toThrow(STILL_LOADING);
    expect(docs.saves).toEqual([]);
  });

  test("changes queue: each sees the list the previous one saved; a failed one blocks none", async () => {
    let failNext = false;
    const docs = docsOf([], { failSave: () => (failNext ? ((failNext = false), "disk full") : null) });
    const store = createProjectStore({ docs, notice: () => {} });
    await store.load();
    const release = docs.hold();
    const first = store.mutateProjects((l) => upsertProject(l, p("a")));
    const second = store.mutateProjects((l) => {
      failNext = true;
      return upsertProject(l, p("b"));
    });
    const third = store.mutateProjects((l) => upsertProject(l, p("c")));
    release();
    await first;
    await expect(second).rejects.toBe("disk full");
    expect((await third).map((x) => x.id)).toEqual(["a", "c"]);
    expect(store.getState().projectIds).toEqual(["a", "c"]);
  });

  test("a change that fails validation leaves the list and the document as they were", async () => {
    const docs = docsOf([p("a")]);
    const store = createProjectStore({ docs, notice: () => {} });
    await store.load();
    await expect(store.mutateProjects((l) => [...l, p("a")])).rejects.toThrow("Project ids must be unique.");
    expect(store.getState().projects).toHaveLength(1);
    expect(docs.saves).toEqual([]);
  });

  test("the active project follows mutations and is cleared when removed; trust is raised by request", async () => {
    const notices: string[] = [];
    const docs = docsOf([p("a"), p("b")]);
    const store = createProjectStore({ docs, notice: (t) => notices.push(t) });
    await store.load();
    store.setActiveProject("a");
    await store.trustProject("a");
    expect(store.getState().project).toMatchObject({ id: "a", trust: "trusted" });
    await store.mutateProjects((l) => removeProject(l, "a"));
    expect(store.getState().project).toBeNull();
    expect(store.getState().activeProjectId).toBeNull();
    const failing = createProjectStore({ docs: docsOf([p("a")], { failSave: () => "denied" }), notice: (t) => notices.push(t) });
    await failing.load();
    await failing.trustProject("a");
    expect(notices).toEqual(["Could not save project trust: denied"]);
  });
});

import { describe, expect, test } from "vitest";
import {
  loadProjectList,
  newProjectId,
  projectTargetKey,
  removeProject,
  requireUnchangedProject,
  saveProjectList,
  touchProject,
  updateProject,
  upsertProject,
  validateProjects,
  type Project,
} from "./model";

const base = { id: "p1", name: "App", location: { kind: "local" }, root: "/w/app", trust: "trusted" };
const one = (fields: Record<string, unknown>) => [{ ...base, ...fields }];
const nest = (depth: number): unknown =>
  depth === 0 ? { kind: "leaf", paneId: "x" } : { kind: "split", dir: "row", ratio: 0.5, a: nest(depth - 1), b: { kind: "leaf", paneId: "y" } };
const tab = (root: unknown) => ({ terminals: [{ root, activePane: "x" }] });

describe("validateProjects", () => {
  test.each<[string, unknown, string]>([
    ["not an array", { projects: [] }, "Invalid projects file."],
    ["501 entries", Array.from({ length: 501 }, (_, i) => ({ ...base, id: `p${i}` })), "Invalid projects file."],
    ["an entry that is not an object", [null], "Invalid projects file."],
    ["a blank id", one({ id: "  " }), "Invalid projects file."],
    ["no root", one({ root: undefined }), "Invalid projects file."],
    ["a name of 81 characters", one({ name: "n".repeat(81) }), "Invalid projects file."],
    ["a control character in the root", one({ root: "/w/\u0085x" }), "Invalid projects file."],
    ["a duplicate id", [base, { ...base }], "Project ids must be unique."],
    ["an execution of another kind", one({ execution: { kind: "vm" } }), "Invalid project execution target."],
    ["a config path outside the rule", one({ execution: { kind: "devcontainer", configPath: ".devcontainer/.x/devcontainer.json" } }), "Invalid project execution target."],
    ["terminals not a list", one({ terminals: {} }), "Invalid project terminals."],
    ["a tab without an active pane", one({ terminals: [{ root: nest(0), activePane: "" }] }), "Invalid project terminal tab."],
    ["a split at depth 33", one(tab(nest(33))), "Invalid project terminal layout."],
    ["ratio 0", one(tab({ kind: "split", dir: "col", ratio: 0, a: nest(0), b: nest(0) })), "Invalid project terminal layout."],
    ["ratio 1", one(tab({ kind: "split", dir: "col", ratio: 1, a: nest(0), b: nest(0) })), "Invalid project terminal layout."],
    ["a leaf without a pane id", one(tab({ kind: "leaf" })), "Invalid project terminal pane."],
    ["openFiles with a number", one({ openFiles: ["a", 1] }), "Invalid project openFiles."],
    ["lastBranch a number", one({ lastBranch: 3 }), "Invalid project lastBranch."],
    ["an ssh location without host", one({ location: { kind: "ssh", hostId: " " } }), "Invalid project location."],
    ["env an array", one({ env: [] }), "Invalid project env."],
    ["env value a number", one({ env: { A: 1 } }), "Invalid project env value."],
    ["createdAt infinite", one({ createdAt: Infinity }), "Invalid project createdAt."],
    ["lastOpenedAt text", one({ lastOpenedAt: "1" }), "Invalid project lastOpenedAt."],
    // The first failure in table order wins within an entry.
    ["bad execution and bad location", one({ execution: 1, location: null }), "Invalid project execution target."],
    ["bad env and bad createdAt", one({ env: null, createdAt: "x" }), "Invalid project env."],
  ])("%s", (_name, list, message) => {
    expect(() => validateProjects(list)).toThrow(message);
  });

  test("accepted entries are normalised", () => {
    const [p] = validateProjects([
      {
        extra: 1,
        lastBranch: "",
        id: "p1",
        name: `  ${"n".repeat(80)}  `,
        location: { kind: "ssh", hostId: "h1", label: "dropped" },
        root: "/w",
        env: {},
        trust: "TRUSTED",
        execution: { kind: "devcontainer", configPath: ".devcontainer/my env/devcontainer.json", x: 1 },
        terminals: [{ root: nest(32), activePane: "x", title: "" }],
        createdAt: 5,
      },
    ]);
    expect(p.name).toBe("n".repeat(80));
    expect(p.trust).toBe("untrusted");
    expect(p.env).toEqual({});
    expect(p.location).toEqual({ kind: "ssh", hostId: "h1" });
    expect(p.execution).toEqual({ kind: "devcontainer", configPath: ".devcontainer/my env/devcontainer.json" });
    expect(p.terminals?.[0]).not.toHaveProperty("title");
    expect(p).not.toHaveProperty("lastBranch");
    expect(p).not.toHaveProperty("extra");
    expect(Object.keys(p)).toEqual(["id", "name", "location", "root", "env", "trust", "execution", "terminals", "createdAt"]);
  });

  test("500 entries load", () => {
    expect(validateProjects(Array.from({ length: 500 }, (_, i) => ({ ...base, id: `p${i}` })))).toHaveLength(500);
  });
});

const p1 = validateProjects([base])[0];
const p2: Project = { ...p1, id: "p2", name: "Other" };

describe("list operations", () => {
  test("upsert appends or replaces in place; update keeps the id; remove and touch", () => {
    expect(upsertProject([p1], p2).map((p) => p.id)).toEqual(["p1", "p2"]);
    expect(upsertProject([p1, p2], { ...p1, name: "New" }).map((p) => p.name)).toEqual(["New", "Other"]);
    expect(updateProject([p1, p2], "p2", { id: "zz", name: "X" } as Partial<Project>)[1]).toMatchObject({ id: "p2", name: "X" });
    expect(updateProject([p1], "none", { name: "X" })).toEqual([p1]);
    expect(removeProject([p1, p2], "p1")).toEqual([p2]);
    expect(touchProject([p1], "p1", 42)[0].lastOpenedAt).toBe(42);
  });

  test.each<[string, Partial<Project>, string | null]>([
    ["nothing changed but the name", { name: "Renamed" }, null],
    ["root", { root: "/w/other" }, "Project execution settings changed. Open the project again."],
    ["trust", { trust: "untrusted" }, "Project execution settings changed. Open the project again."],
    ["location", { location: { kind: "ssh", hostId: "h" } }, "Project execution settings changed. Open the project again."],
    ["execution", { execution: { kind: "devcontainer" } }, "Project execution settings changed. Open the project again."],
  ])("requireUnchangedProject: %s", (_n, fields, message) => {
    const stored = { ...p1, ...fields } as Project;
    if (message) expect(() => requireUnchangedProject([stored], p1)).toThrow(message);
    else expect(requireUnchangedProject([stored], p1)).toBe(stored);
  });

  test("requireUnchangedProject of a removed project", () => {
    expect(() => requireUnchangedProject([], p1)).toThrow("This project is no longer available.");
  });

  test("projectTargetKey", () => {
    expect(projectTargetKey(p1)).toBe("p1\0local\0\0/w/app");
    expect(projectTargetKey({ ...p1, location: { kind: "ssh", hostId: "h1" }, execution: { kind: "devcontainer" } })).toBe(
      "p1\0ssh\0h1\0/w/app\0devcontainer\0",
    );
  });

  test("new ids carry the time and a counter", () => {
    const a = newProjectId(36);
    const b = newProjectId(36);
    expect(a).toMatch(/^proj-10-[0-9a-z]+$/);
    expect(parseInt(b.split("-")[2], 36)).toBe(parseInt(a.split("-")[2], 36) + 1);
  });
});

describe("storage", () => {
  test("a missing document is an empty list; a save validates before writing", async () => {
    const saved: unknown[][] = [];
    const docs = { loadProjects: async () => null, saveProjects: async (l: unknown[]) => void saved.push(l) };
    expect(await loadProjectList(docs)).toEqual([]);
    await expect(saveProjectList([p1, { ...p1 }], docs)).rejects.toThrow("Project ids must be unique.");
    expect(saved).toEqual([]);
    await saveProjectList([p1], docs);
    expect(saved).toEqual([[p1]]);
  });
});

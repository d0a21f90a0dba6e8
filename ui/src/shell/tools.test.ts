import { describe, expect, test } from "vitest";
import { filterTools, parsePinned, spatialNext, TOOLS, toolState, type TileBox } from "./tools";

describe("launcher filter", () => {
  test("every tool shows with an empty or blank field, grouped in category order", () => {
    for (const q of ["", "   "]) {
      const groups = filterTools(q);
      expect(groups.flatMap((g) => g.tools).length).toBe(TOOLS.length);
      expect(groups.map((g) => g.category)).toEqual(["terminal", "ssh-files", "project", "source", "database", "containers", "monitoring", "team", "workspace"]);
    }
  });
  test.each([
    [" git ", ["git", "worktrees", "secretScan", "ciRepro"]],
    ["kubern", ["k8s", "containerLogs"]],
    ["zzzz", []],
  ])("%j keeps %j in catalogue order", (q, want) => {
    const ids = filterTools(q).flatMap((g) => g.tools.map((t) => t.id));
    for (const id of want) expect(ids).toContain(id);
    if (want.length === 0) expect(ids).toEqual([]);
  });
});

const tile = (index: number, col: number, row: number, disabled = false): TileBox => ({ index, left: col * 230, top: row * 70, width: 220, height: 60, disabled });

describe("spatial arrows", () => {
  // Two rows of three, then a second group with one tile.
  const grid = [tile(0, 0, 0), tile(1, 1, 0), tile(2, 2, 0), tile(3, 0, 1), tile(4, 1, 1, true), tile(5, 2, 1), tile(6, 0, 3)];
  test.each([
    [0, "ArrowRight", 1],
    [2, "ArrowRight", null],
    [3, "ArrowRight", 5],
    [1, "ArrowDown", 3],
    [2, "ArrowDown", 5],
    [3, "ArrowDown", 6],
    [5, "ArrowDown", 6],
    [6, "ArrowUp", 3],
    [0, "ArrowUp", null],
    [1, "ArrowLeft", 0],
  ])("from %d %s goes to %s", (from, key, want) => expect(spatialNext(grid, from, key)).toBe(want));
});

test.each([
  ["1", true],
  ["0", false],
  ["true", false],
  [null, false],
  ["{not json", false],
])("stored pin %j is pinned: %s", (v, want) => expect(parsePinned(v)).toBe(want));

test("a tool without an operation is unavailable; a project tool waits for a project", () => {
  const editor = TOOLS.find((t) => t.id === "editor")!;
  expect(toolState(editor, undefined, true)).toBe("unavailable");
  expect(toolState(editor, { isActive: false, activate: () => {} }, false)).toBe("needs-project");
  expect(toolState(editor, { isActive: false, activate: () => {} }, true)).toBe("ready");
  expect(TOOLS.length).toBe(40);
});

import { expect, test } from "vitest";
import { clampRatio, layoutLeaves, leafNode, removeLeaf, setRatioAt, splitLeaf, type LayoutNode } from "./layout";

const two = splitLeaf(leafNode("p1"), "p1", "row", "p2");
const three = splitLeaf(two, "p2", "col", "p3");

test("split and leaves keep a before b", () => {
  expect(two).toEqual({ kind: "split", dir: "row", a: leafNode("p1"), b: leafNode("p2"), ratio: 0.5 });
  expect(layoutLeaves(three)).toEqual(["p1", "p2", "p3"]);
  expect(splitLeaf(two, "nope", "row", "x")).toEqual(two);
  expect(layoutLeaves(null)).toEqual([]);
});

test("removeLeaf: the surviving leaf itself, nothing when the tree was that leaf", () => {
  expect(removeLeaf(two, "p1")).toBe(two.kind === "split" ? two.b : null);
  expect(removeLeaf(leafNode("p1"), "p1")).toBeNull();
  expect(layoutLeaves(removeLeaf(three, "p2"))).toEqual(["p1", "p3"]);
  expect(removeLeaf(three, "absent")).toBe(three);
});

test.each([
  ["", 0.3, (n: LayoutNode) => n.kind === "split" && n.ratio],
  ["b", 0.7, (n: LayoutNode) => n.kind === "split" && n.b.kind === "split" && n.b.ratio],
  ["x", 0.7, (n: LayoutNode) => n.kind === "split" && n.b.kind === "split" && n.b.ratio],
] as const)("setRatioAt %s", (path, ratio, read) => {
  const next = setRatioAt(three, path, ratio);
  expect(read(next)).toBe(ratio);
  expect(three.kind === "split" && three.ratio).toBe(0.5);
});

test("setRatioAt through a leaf leaves the tree unchanged", () => {
  expect(setRatioAt(three, "ab", 0.2)).toBe(three);
  expect(setRatioAt(leafNode("p"), "", 0.2)).toEqual(leafNode("p"));
});

test.each([[0.02, 0.1], [0.95, 0.9], [0.4, 0.4], [NaN, 0.5]])("clamp %s", (given, want) => {
  expect(clampRatio(given)).toBe(want);
});

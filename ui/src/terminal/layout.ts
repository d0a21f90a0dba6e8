// The layout tree of a terminal tab: leaves are panes, splits divide their
// space between two children. Every operation is pure and returns a new tree.
export type SplitDir = "row" | "col";

export type LayoutNode =
  | { kind: "leaf"; paneId: string }
  | { kind: "split"; dir: SplitDir; a: LayoutNode; b: LayoutNode; ratio: number };

export const RATIO_MIN = 0.1;
export const RATIO_MAX = 0.9;

export function leafNode(paneId: string): LayoutNode {
  return { kind: "leaf", paneId };
}

// Every leaf of `paneId` becomes a split: the old leaf as `a`, the new pane as `b`.
export function splitLeaf(node: LayoutNode, paneId: string, dir: SplitDir, newPaneId: string): LayoutNode {
  if (node.kind === "leaf") {
    return node.paneId === paneId ? { kind: "split", dir, a: node, b: leafNode(newPaneId), ratio: 0.5 } : node;
  }
  return { ...node, a: splitLeaf(node.a, paneId, dir, newPaneId), b: splitLeaf(node.b, paneId, dir, newPaneId) };
}

// The tree without that leaf; a split left with one child becomes that child,
// and nothing is left when the tree was only that leaf.
export function removeLeaf(node: LayoutNode, paneId: string): LayoutNode | null {
  if (node.kind === "leaf") return node.paneId === paneId ? null : node;
  const a = removeLeaf(node.a, paneId);
  const b = removeLeaf(node.b, paneId);
  if (!a) return b;
  if (!b) return a;
  return a === node.a && b === node.b ? node : { ...node, a, b };
}

// Sets the ratio of the split the path of "a"/"b" steps names ("" is the
// root); a path that runs into a leaf changes nothing.
export function setRatioAt(node: LayoutNode, path: string, ratio: number): LayoutNode {
  if (node.kind === "leaf") return node;
  if (path === "") return { ...node, ratio };
  const [step, rest] = [path[0], path.slice(1)];
  if (step === "a") {
    const a = setRatioAt(node.a, rest, ratio);
    return a === node.a ? node : { ...node, a };
  }
  const b = setRatioAt(node.b, rest, ratio);
  return b === node.b ? node : { ...node, b };
}

// Pane ids in order: all of `a` before all of `b`.
export function layoutLeaves(node: LayoutNode | null | undefined): string[] {
  if (!node) return [];
  return node.kind === "leaf" ? [node.paneId] : [...layoutLeaves(node.a), ...layoutLeaves(node.b)];
}

export function clampRatio(ratio: number): number {
  if (!Number.isFinite(ratio)) return 0.5;
  return Math.min(RATIO_MAX, Math.max(RATIO_MIN, ratio));
}

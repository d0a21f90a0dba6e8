// Draws a tab's layout tree. Each pane lives in a slot element of its own
// that is moved into its place in the tree, never re-created, so re-arranging
// the layout keeps every widget and its session. Gutters drag the ratio of
// their split; focus mode hides every branch that does not hold the focused pane.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { focusChip } from "./focusChip";
import { clampRatio, layoutLeaves, type LayoutNode } from "./layout";
import type { TabRecord, TerminalPane } from "./workspace";

export interface SplitLayoutProps {
  node: LayoutNode;
  path?: string;
  focusedPaneId?: string | null;
  renderLeaf(paneId: string): ReactNode;
  onRatio(path: string, ratio: number): void;
}

function holds(node: LayoutNode, paneId: string): boolean {
  return layoutLeaves(node).includes(paneId);
}

interface Drag {
  path: string;
  dir: string;
  el: HTMLElement;
}

export function SplitLayout({ node, focusedPaneId = null, renderLeaf, onRatio }: SplitLayoutProps) {
  const slots = useRef(new Map<string, HTMLDivElement>());
  const hosts = useRef(new Map<string, HTMLDivElement>());
  const [drag, setDrag] = useState<Drag | null>(null);
  const onRatioRef = useRef(onRatio);
  onRatioRef.current = onRatio;
  const leaves = layoutLeaves(node);

  for (const id of leaves) {
    if (!slots.current.has(id)) {
      const slot = document.createElement("div");
      slot.className = "split-terminal-slot";
      slots.current.set(id, slot);
    }
  }

  useLayoutEffect(() => {
    const focused = document.activeElement;
    let restore: Element | null = null;
    for (const id of leaves) {
      const slot = slots.current.get(id)!;
      const host = hosts.current.get(id);
      if (!host || slot.parentElement === host) continue;
      if (focused && slot.contains(focused)) restore = focused;
      host.appendChild(slot);
    }
    for (const [id, slot] of slots.current) {
      if (leaves.includes(id)) continue;
      slot.remove();
      slots.current.delete(id);
    }
    if (restore instanceof HTMLElement && restore.isConnected && !restore.closest("[inert]")) {
      const box = restore.getBoundingClientRect();
      const nothingFocused = !document.activeElement || document.activeElement === document.body;
      if (box.width > 0 && box.height > 0 && nothingFocused) restore.focus({ preventScroll: true });
    }
  });

  // A drag follows the pointer until the button is released, or until the
  // split it started on changes.
  useEffect(() => {
    if (!drag) return;
    const move = (e: MouseEvent) => {
      const box = drag.el.getBoundingClientRect();
      const raw = drag.dir === "row" ? (e.clientX - box.left) / box.width : (e.clientY - box.top) / box.height;
      onRatioRef.current(drag.path, clampRatio(raw));
    };
    const up = () => setDrag(null);
    const cursor = document.body.style.cursor;
    document.body.style.cursor = drag.dir === "row" ? "col-resize" : "row-resize";
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
    return () => {
      document.body.style.cursor = cursor;
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
    };
  }, [drag]);

  useEffect(() => {
    setDrag(null);
  }, [focusedPaneId]);

  const draw = (n: LayoutNode, path: string): ReactNode => {
    if (n.kind === "leaf") {
      return (
        <div
          key={n.paneId}
          className="split-terminal-slot split-host"
          ref={(el) => {
            if (el) hosts.current.set(n.paneId, el);
            else if (hosts.current.get(n.paneId)?.isConnected === false) hosts.current.delete(n.paneId);
          }}
        />
      );
    }
    const hidden = (child: LayoutNode) => !!focusedPaneId && !holds(child, focusedPaneId);
    const child = (c: LayoutNode, step: "a" | "b", basis: number) => {
      const off = hidden(c);
      return (
        <div
          className={off ? "split-child split-focus-hidden" : "split-child"}
          style={{ flexBasis: `${basis * 100}%`, display: off ? "none" : undefined }}
          inert={off || undefined}
          aria-hidden={off ? "true" : undefined}
        >
          {draw(c, path + step)}
        </div>
      );
    };
    const classes = ["split", `split-${n.dir}`];
    if (focusedPaneId) classes.push("split-focus-branch");
    return (
      <div className={classes.join(" ")} data-split-path={path}>
        {child(n.a, "a", n.ratio)}
        <div
          className={focusedPaneId ? `gutter gutter-${n.dir} split-focus-hidden` : `gutter gutter-${n.dir}`}
          role="separator"
          aria-orientation={n.dir === "row" ? "vertical" : "horizontal"}
          style={focusedPaneId ? { display: "none" } : undefined}
          onMouseDown={(e) => {
            e.preventDefault();
            setDrag({ path, dir: n.dir, el: e.currentTarget.parentElement as HTMLElement });
          }}
        />
        {child(n.b, "b", 1 - n.ratio)}
      </div>
    );
  };

  return (
    <div className="split-layout">
      {draw(node, "")}
      {leaves.map((id) => createPortal(renderLeaf(id), slots.current.get(id)!, id))}
    </div>
  );
}

// The list of a focus-mode tab's panes above its one visible pane.
export function FocusSessionStrip({
  tab,
  panes,
  onSelect,
}: {
  tab: TabRecord;
  panes: Record<string, TerminalPane>;
  onSelect(paneId: string): void;
}) {
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => {
    list.current?.querySelector(".focus-session-selected")?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }, [tab.activePane]);
  return (
    <div className="focus-sessions" role="list" aria-label="Workspace sessions" ref={list}>
      {layoutLeaves(tab.root).map((id, i) => {
        const p = panes[id];
        if (!p) return null;
        const chip = focusChip(p, i);
        return (
          <button
            key={id}
            className={id === tab.activePane ? "focus-session-button focus-session-selected" : "focus-session-button"}
            aria-label={`Focus terminal ${chip.number}: ${chip.title}`}
            title={chip.tooltip}
            onClick={() => onSelect(id)}
          >
            <span className={`focus-session-status focus-session-${p.status}`} />
            <span className="focus-session-number">{chip.number}</span>
            <span className="focus-session-icon" aria-hidden="true">{p.kind === "local" ? "▸" : "⇆"}</span>
            <span className="focus-session-title">{chip.title}</span>
            {chip.detail && <span className="focus-session-detail">{chip.detail}</span>}
          </button>
        );
      })}
    </div>
  );
}

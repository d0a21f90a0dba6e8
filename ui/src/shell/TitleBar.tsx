// The page's own title bar: the window has no native frame on any platform,
// so the brand, the tab strip, the workspace buttons and the window buttons
// are all drawn here. The bar keeps only the maximised flag; everything else
// is the root's.
import { useEffect, useLayoutEffect, useRef, useState, type RefObject, type WheelEvent } from "react";
import { listen } from "../platform/event";
import { getCurrentWindow } from "../platform/window";
import { dragRegion } from "./dragRegion";
import { PLATFORM, shortcutPrefix, type Platform } from "./platform";
import { layoutLeaves } from "../terminal/layout";
import { focusActivePaneIfLost, keepKeyboardWhereItIs } from "../terminal/paneFocus";
import { tabTitle, type PaneRecord, type TabRecord } from "./tabs";

export interface TitleBarProps {
  tabs: TabRecord[];
  activeTabId: string | null;
  panes: Record<string, PaneRecord>;
  renamingTabId: string | null;
  canReopen: boolean;
  broadcast: boolean;
  activeProject?: { name: string; trust: "trusted" | "untrusted" } | null;
  platform?: Platform;
  onSelectTab(id: string): void;
  onCloseTab(id: string): void;
  onNewTab(): void;
  onReopen(): void;
  onToggleFocus(): void;
  onToggleBroadcast(): void;
  onStartRename(id: string): void;
  onRename(id: string, text: string | null): void;
  onOpenSettings(): void;
  onOpenTasks?(): void;
}

const svg = { fill: "none", stroke: "currentColor", strokeLinecap: "round", strokeLinejoin: "round" } as const;

function BrandIcon() {
  return (
    <svg className="brand-icon" width="15" height="15" viewBox="0 0 24 24" strokeWidth="2.25" {...svg}>
      <rect x="3" y="3" width="18" height="18" rx="3" />
      <path d="M7 9l3 3-3 3M12 15h5" />
    </svg>
  );
}

function Tab({ tab, index, active, title, renaming, props }: {
  tab: TabRecord;
  index: number;
  active: boolean;
  title: string;
  renaming: boolean;
  props: TitleBarProps;
}) {
  const input = useRef<HTMLInputElement>(null);
  const finished = useRef(false);
  useEffect(() => {
    if (renaming) {
      finished.current = false;
      input.current?.focus();
      input.current?.select();
    }
  }, [renaming]);
  const finish = (text: string | null) => {
    if (finished.current) return;
    finished.current = true;
    props.onRename(tab.id, text);
  };
  return (
    <div
      className={active ? "tab tab-active" : "tab"}
      role="tab"
      aria-selected={active}
      onMouseDown={(e) => {
        e.preventDefault();
        props.onSelectTab(tab.id);
      }}
    >
      <span className="tab-index">{index + 1}</span>
      {renaming ? (
        <input
          ref={input}
          className="tab-rename"
          defaultValue={tab.title ?? title}
          onMouseDown={(e) => e.stopPropagation()}
          onDoubleClick={(e) => e.stopPropagation()}
          onKeyDown={(e) => {
            if (e.key === "Enter") finish(e.currentTarget.value);
            if (e.key === "Escape") {
              e.preventDefault();
              finish(null);
            }
          }}
          onBlur={(e) => finish(e.currentTarget.value)}
        />
      ) : (
        <span className="tab-title" onDoubleClick={() => props.onStartRename(tab.id)}>
          {title}
        </span>
      )}
      <button
        className="tab-close"
        aria-label={`Close tab ${title}`}
        onMouseDown={(e) => e.stopPropagation()}
        onClick={() => props.onCloseTab(tab.id)}
      >
        ✕
      </button>
    </div>
  );
}

// The window's minimise, maximise or restore and close buttons; the lock
// screen shows them too.
export function WindowControls() {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let gone = false;
    let off: (() => void) | undefined;
    const read = () =>
      getCurrentWindow()
        .isMaximized()
        .then((m) => !gone && setMaximized(m), () => {});
    read();
    getCurrentWindow()
      .onResized(read)
      .then((u) => (gone ? u() : (off = u)), () => {});
    // A window restored from its minimised state, or given back the focus by
    // the window manager, types into the terminal again.
    window.addEventListener("focus", focusActivePaneIfLost);
    return () => {
      gone = true;
      off?.();
      window.removeEventListener("focus", focusActivePaneIfLost);
    };
  }, []);
  const act = (op: "minimize" | "toggleMaximize" | "close") => () => {
    getCurrentWindow()[op]().catch(() => {});
    focusActivePaneIfLost();
  };
  const maxLabel = maximized ? "Restore" : "Maximize";
  return (
    <div className="win-controls">
      <button onMouseDown={keepKeyboardWhereItIs} className="win-ctrl" aria-label="Minimize" title="Minimize" onClick={act("minimize")}>
        <svg width="10" height="10" viewBox="0 0 10 10">
          <rect x="0" y="4.5" width="10" height="1" fill="currentColor" />
        </svg>
      </button>
      <button onMouseDown={keepKeyboardWhereItIs} className="win-ctrl" aria-label={maxLabel} title={maxLabel} onClick={act("toggleMaximize")}>
        <svg width="10" height="10" viewBox="0 0 10 10" fill="none" stroke="currentColor" strokeWidth="1">
          {maximized ? (
            <>
              <rect x="0.5" y="2.5" width="6" height="6" />
              <path d="M2.5 2.5 V0.5 H8.5 V6.5 H6.5" />
            </>
          ) : (
            <rect x="0.5" y="0.5" width="9" height="9" />
          )}
        </svg>
      </button>
      <button onMouseDown={keepKeyboardWhereItIs} className="win-ctrl win-ctrl-close" aria-label="Close" title="Close" onClick={act("close")}>
        <svg width="10" height="10" viewBox="0 0 10 10" fill="none" stroke="currentColor" strokeWidth="1">
          <path d="M0.5 0.5 L9.5 9.5 M9.5 0.5 L0.5 9.5" />
        </svg>
      </button>
    </div>
  );
}

// Keeps the active tab inside the strip's visible part, left of the new-tab
// button that stays pinned at the strip's right end: after every change of
// the active tab or of the number of tabs, and whenever the strip is resized.
// Tells whether the tabs overflow the strip.
function useActiveTabInView(strip: RefObject<HTMLDivElement | null>, activeTabId: string | null, count: number): boolean {
  const [overflow, setOverflow] = useState(false);
  useLayoutEffect(() => {
    const el = strip.current;
    if (!el) return;
    const reveal = () => {
      setOverflow(el.scrollWidth > el.clientWidth);
      const tab = el.querySelector<HTMLElement>(".tab-active");
      if (!tab) return;
      const style = getComputedStyle(el);
      const box = el.getBoundingClientRect();
      const start = box.left + (parseFloat(style.paddingLeft) || 0);
      const gap = parseFloat(style.columnGap) || 0;
      const end = (el.querySelector<HTMLElement>(".tab-new")?.getBoundingClientRect().left ?? box.right) - gap;
      const t = tab.getBoundingClientRect();
      // Whole pixels, rounded away from the tab: the scroll offset is whole.
      if (t.left < start) el.scrollLeft -= Math.ceil(start - t.left);
      else if (t.right > end) el.scrollLeft += Math.ceil(t.right - end);
    };
    reveal();
    const observer = new ResizeObserver(reveal);
    observer.observe(el);
    return () => observer.disconnect();
  }, [strip, activeTabId, count]);
  return overflow;
}

// A title-bar button's action, after which the keyboard is back in the
// terminal if it was nowhere.
function after(action: () => void): void {
  action();
  focusActivePaneIfLost();
}

// A plain mouse wheel scrolls the strip sideways.
function wheelSideways(e: WheelEvent<HTMLDivElement>) {
  if (e.deltaX !== 0 || e.deltaY === 0) return;
  e.currentTarget.scrollLeft += e.deltaY;
}

export function TitleBar(props: TitleBarProps) {
  const platform = props.platform ?? PLATFORM;
  const prefix = shortcutPrefix(platform);
  const activeTab = props.tabs.find((t) => t.id === props.activeTabId);
  const terminalPanes = activeTab && !activeTab.panel && !activeTab.fileHost ? layoutLeaves(activeTab.root) : [];
  const canFocus = terminalPanes.length >= 2 && terminalPanes.every((id) => props.panes[id]);
  const focusOn = !!activeTab?.focusMode;
  const focusLabel = focusOn ? "Show split layout" : "Focus active terminal";
  const strip = useRef<HTMLDivElement>(null);
  const overflow = useActiveTabInView(strip, props.activeTabId, props.tabs.length);

  return (
    <header className="titlebar" {...dragRegion}>
      {platform !== "windows" && (
        <div className={platform === "macos" ? "titlebar-spacer titlebar-spacer-mac" : "titlebar-spacer"} {...dragRegion} />
      )}
      <div className="brand titlebar-brand" {...dragRegion}>
        <BrandIcon />
        pelko
      </div>
      <div className={overflow ? "tabbar tabbar-overflow" : "tabbar"} role="tablist" ref={strip} onWheel={wheelSideways} {...dragRegion}>
        {props.tabs.map((tab, i) => (
          <Tab
            key={tab.id}
            tab={tab}
            index={i}
            active={tab.id === props.activeTabId}
            title={tabTitle(tab, props.panes) ?? "…"}
            renaming={props.renamingTabId === tab.id}
            props={props}
          />
        ))}
        <button
          className="tab-new"
          aria-label="New local terminal tab"
          title={`New tab (${prefix}T)`}
          onMouseDown={keepKeyboardWhereItIs}
          onClick={() => after(props.onNewTab)}
        >
          +
        </button>
      </div>
      <button
        className="titlebar-btn"
        aria-label="Reopen closed terminal tab"
        title={`Reopen closed terminal tab (${prefix}R)`}
        disabled={!props.canReopen}
        onMouseDown={keepKeyboardWhereItIs}
        onClick={() => after(props.onReopen)}
      >
        <svg width="17" height="17" viewBox="0 0 24 24" strokeWidth="2" {...svg}>
          <path d="M9 14L4 9l5-5" />
          <path d="M4 9h10.5a5.5 5.5 0 010 11H11" />
        </svg>
      </button>
      <button
        className={focusOn ? "titlebar-btn titlebar-btn-active" : "titlebar-btn"}
        aria-label={focusLabel}
        aria-pressed={focusOn}
        title={`${focusLabel} (${prefix}Enter)`}
        disabled={!canFocus}
        onMouseDown={keepKeyboardWhereItIs}
        onClick={() => after(props.onToggleFocus)}
      >
        <svg width="17" height="17" viewBox="0 0 24 24" strokeWidth="2" {...svg}>
          {focusOn ? <path d="M4 14h6v6M20 10h-6V4M14 10l7-7M3 21l7-7" /> : <path d="M15 3h6v6M9 21H3v-6M21 3l-7 7M3 21l7-7" />}
        </svg>
      </button>
      <button
        className={props.broadcast ? "titlebar-btn titlebar-btn-active" : "titlebar-btn"}
        aria-label="Broadcast input to all panes in this tab"
        aria-pressed={props.broadcast}
        title="Broadcast typing to all panes in this tab"
        onMouseDown={keepKeyboardWhereItIs}
        onClick={() => after(props.onToggleBroadcast)}
      >
        ⇄
      </button>
      {props.activeProject && (
        <button
          className="active-project-chip"
          title={`Active project: ${props.activeProject.name} — open tasks`}
          aria-label={`Active project ${props.activeProject.name}, open task runner`}
          onClick={props.onOpenTasks}
        >
          <span className={`chip-dot chip-dot-${props.activeProject.trust}`} />
          <span className="chip-name">{props.activeProject.name}</span>
          <svg width="14" height="14" viewBox="0 0 24 24" strokeWidth="2" {...svg}>
            <path d="M9 6h11M9 12h11M9 18h11M4 6l1 1 2-2M4 12l1 1 2-2M4 18l1 1 2-2" />
          </svg>
        </button>
      )}
      <button className="titlebar-btn" aria-label="Open settings" title={`Settings (${prefix},)`} onClick={props.onOpenSettings}>
        ⚙
      </button>
      <WindowControls />
    </header>
  );
}

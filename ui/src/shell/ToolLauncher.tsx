// The searchable grid of every tool, as a dialog or pinned beside the content.
// It only shows which tools are on and asks the root to activate them.
import { useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { FeatureDialog } from "./FeatureDialog";
import { Icon } from "./icons";
import { isComposing } from "./listNavigation";
import { shortcutPrefix } from "./platform";
import { disabledTooltip, filterTools, spatialNext, toolState, type Tool, type ToolActions, type TileBox } from "./tools";

export interface ToolLauncherProps {
  actions: ToolActions;
  projectActive: boolean;
  pinned: boolean;
  onTogglePin: () => void;
  onClose: () => void;
}

export function ToolLauncher({ actions, projectActive, pinned, onTogglePin, onClose }: ToolLauncherProps) {
  const [query, setQuery] = useState("");
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const scroll = useRef<HTMLDivElement>(null);
  const groups = useMemo(() => filterTools(query), [query]);
  const flat = groups.flatMap((g) => g.tools);
  const ready = (tool: Tool) => toolState(tool, actions[tool.id], projectActive) === "ready";
  let selected = flat.findIndex((tool) => tool.id === selectedId && ready(tool));
  if (selected < 0) selected = Math.max(flat.findIndex(ready), 0);

  useLayoutEffect(() => {
    scroll.current?.querySelector<HTMLElement>(`[data-idx="${selected}"]`)?.scrollIntoView({ block: "nearest" });
  }, [selected, query]);

  const activate = (tool: Tool | undefined) => {
    const action = tool && actions[tool.id];
    if (!tool || !action?.activate || !ready(tool)) return;
    action.activate();
    if (!pinned) onClose();
  };

  const onFieldKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (isComposing(e)) return;
    if (e.key === "Enter") {
      e.preventDefault();
      activate(flat[selected]);
      return;
    }
    if (!e.key.startsWith("Arrow")) return;
    e.preventDefault();
    const tiles: TileBox[] = [...(scroll.current?.querySelectorAll<HTMLButtonElement>(".tool-tile") ?? [])].map((el) => {
      const r = el.getBoundingClientRect();
      return { index: Number(el.dataset.idx), left: r.left, top: r.top, width: r.width, height: r.height, disabled: el.disabled };
    });
    const next = spatialNext(tiles, selected, e.key);
    if (next !== null && flat[next]) setSelectedId(flat[next].id);
  };

  const pinButton = (
    <button
      type="button"
      className={`tools-pin${pinned ? " tools-pin-on" : ""}`}
      aria-pressed={pinned}
      title={pinned ? "Unpin — return to overlay" : "Pin as a side panel"}
      onClick={onTogglePin}
    >
      <Icon name={pinned ? "unpin" : "pin"} size={14} /> {pinned ? "Unpin" : "Pin"}
    </button>
  );

  let idx = 0;
  const body = (
    <div className="tools-launcher" onKeyDown={(e) => pinned && e.key === "Escape" && (e.preventDefault(), onClose())}>
      {!pinned && <div className="tools-bar">{pinButton}</div>}
      <input
        className="tools-search"
        autoFocus
        placeholder="Search tools…"
        aria-label="Search tools"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
        onKeyDown={onFieldKey}
      />
      <div className="tools-scroll" ref={scroll}>
        {groups.length === 0 && <div className="tools-empty">No matching tools</div>}
        {groups.map((g) => (
          <section key={g.category} className="tools-group">
            <div className="tools-group-label">{g.label.toUpperCase()}</div>
            <div className="tools-grid">
              {g.tools.map((tool) => {
                const i = idx++;
                const action = actions[tool.id];
                const state = toolState(tool, action, projectActive);
                const on = !!action?.isActive && state === "ready";
                return (
                  <button
                    key={tool.id}
                    type="button"
                    data-idx={i}
                    className={`tool-tile${i === selected ? " tool-tile-active" : ""}${on ? " tool-tile-on" : ""}`}
                    aria-pressed={on}
                    disabled={state !== "ready"}
                    title={disabledTooltip(tool, state) ?? tool.description}
                    onMouseMove={() => state === "ready" && tool.id !== selectedId && setSelectedId(tool.id)}
                    onFocus={() => setSelectedId(tool.id)}
                    onClick={() => activate(tool)}
                  >
                    <span className="tool-tile-icon">
                      <Icon name={tool.icon} size={20} />
                    </span>
                    <span className="tool-tile-label">{tool.label}</span>
                    <span className="tool-tile-desc">{tool.description}</span>
                    {tool.shortcut && <kbd className="tool-tile-kbd">{shortcutPrefix() + tool.shortcut}</kbd>}
                  </button>
                );
              })}
            </div>
          </section>
        ))}
      </div>
    </div>
  );

  if (!pinned) {
    return (
      <FeatureDialog title="Tools" className="tools-dialog" onClose={onClose}>
        {body}
      </FeatureDialog>
    );
  }
  return (
    <aside className="tools-side-panel" aria-label="Tools">
      <div className="tools-side-head">
        <Icon name="grid" size={16} />
        <span>Tools</span>
        <span className="tools-side-actions">
          {pinButton}
          <button type="button" aria-label="Close Tools" title="Close" onClick={onClose}>
            ×
          </button>
        </span>
      </div>
      {body}
    </aside>
  );
}

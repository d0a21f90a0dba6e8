// The rail of tool buttons down the left edge of the window body.
import { Icon } from "./icons";
import { shortcutPrefix } from "./platform";
import { RAIL_GROUPS, railTooltip, TOOLS, toolState, type ToolActions } from "./tools";

export interface ActivityBarProps {
  actions: ToolActions;
  projectActive: boolean;
  launcherOpen: boolean;
  onOpenLauncher: () => void;
}

const TOOL_BY_ID = new Map(TOOLS.map((t) => [t.id, t]));

export function ActivityBar({ actions, projectActive, launcherOpen, onOpenLauncher }: ActivityBarProps) {
  const mod = shortcutPrefix();
  return (
    <nav className="activity-bar" aria-label="Workspace panels">
      <div className="rail-traffic-pad" />
      <button
        type="button"
        className={`rail-tools${launcherOpen ? " rail-tools-active" : ""}`}
        aria-label="Open Tools launcher"
        aria-pressed={launcherOpen}
        title={`Tools — all tools (${mod}.)`}
        onClick={onOpenLauncher}
      >
        <Icon name="grid" size={18} />
        <span className="rail-tools-label">Tools</span>
      </button>
      {RAIL_GROUPS.map((group, g) => (
        <div key={g} className="rail-group-wrap">
          <div className="rail-divider" />
          <div className="rail-group">
            {group.map(([id, label, tip]) => {
              const tool = TOOL_BY_ID.get(id)!;
              const action = actions[id];
              const state = toolState(tool, action, projectActive);
              const pressed = state === "ready" && !!action?.isActive;
              const base = railTooltip(id, tip, mod);
              const title =
                state === "needs-project"
                  ? `${base} — Open or create a project to use this`
                  : state === "unavailable"
                    ? `${base} — Not available yet`
                    : base;
              return (
                <button
                  key={id}
                  type="button"
                  className={`rail-btn${pressed ? " rail-btn-active" : ""}`}
                  aria-label={label}
                  aria-pressed={pressed}
                  disabled={state !== "ready"}
                  title={title}
                  onClick={() => action?.activate?.()}
                >
                  <Icon name={tool.icon} size={18} />
                </button>
              );
            })}
          </div>
        </div>
      ))}
    </nav>
  );
}

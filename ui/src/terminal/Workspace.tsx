// The content area: every tab's box stays mounted (hidden tabs keep their
// panes and sessions running); only the active one is displayed. A terminal
// tab draws its split layout with one pane view per leaf.
import type { ReactNode } from "react";
import type { Settings } from "../settings/defaults";
import { layoutLeaves } from "./layout";
import { FocusSessionStrip, SplitLayout } from "./SplitLayout";
import { TerminalPaneView, type TerminalPaneProps } from "./TerminalPaneView";
import { isTerminalTab, type TabRecord, type TerminalPane, type WorkspaceState } from "./workspace";

export type PaneHandlers = Omit<TerminalPaneProps, "pane" | "gen" | "settings" | "active" | "visible" | "tint">;

export function Workspace({
  ws,
  settings,
  handlers,
  onRatio,
  onSelectFocused,
  renderPanel,
  renderCommandPane,
}: {
  ws: WorkspaceState;
  settings: Settings;
  handlers: PaneHandlers;
  onRatio(tabId: string, path: string, ratio: number): void;
  onSelectFocused(paneId: string): void;
  // The content of a tool's or a file manager's tab (a tab with a `panel` or a `fileHost`).
  renderPanel?(tab: TabRecord): ReactNode;
  // A command pane a tool draws instead of a terminal (a log pane), or null.
  renderCommandPane?(pane: TerminalPane, active: boolean, handlers: PaneHandlers): ReactNode | null;
}) {
  return (
    <>
      {ws.tabs.map((tab) => {
        const shown = tab.id === ws.activeTabId;
        const focusing = !!tab.focusMode && isTerminalTab(tab) && layoutLeaves(tab.root).length >= 2;
        return (
          <div
            key={tab.id}
            className={focusing ? "tab-content tab-focus-mode" : "tab-content"}
            style={{ display: shown ? undefined : "none" }}
            data-tab-id={tab.id}
          >
            {(tab.panel || tab.fileHost) && renderPanel?.(tab)}
            {isTerminalTab(tab) && (
              <>
                {focusing && <FocusSessionStrip tab={tab} panes={ws.panes} onSelect={onSelectFocused} />}
                <SplitLayout
                  node={tab.root}
                  focusedPaneId={focusing ? tab.activePane : null}
                  onRatio={(path, ratio) => onRatio(tab.id, path, ratio)}
                  renderLeaf={(paneId) => {
                    const pane = ws.panes[paneId];
                    if (!pane) return null;
                    const drawn = pane.command && renderCommandPane?.(pane, shown && tab.activePane === paneId, handlers);
                    if (drawn) return drawn;
                    return (
                      <TerminalPaneView
                        {...handlers}
                        pane={pane}
                        gen={ws.gens[paneId] ?? 0}
                        settings={settings}
                        active={shown && tab.activePane === paneId}
                        visible={shown}
                        tint={pane.host?.tint ?? null}
                      />
                    );
                  }}
                />
              </>
            )}
          </div>
        );
      })}
    </>
  );
}

// Presses on an element marked as a drag region move the window (a double
// press toggles maximised). Only a press on the marked element itself counts:
// tabs, buttons and inputs inside keep their own behaviour.
import type { MouseEvent } from "react";
import { getCurrentWindow } from "../platform/window";

export const dragRegion = {
  "data-pelko-drag-region": "true",
  onMouseDown(e: MouseEvent<HTMLElement>) {
    if (e.button !== 0 || e.target !== e.currentTarget) return;
    const win = getCurrentWindow();
    const done = e.detail === 2 ? win.internalToggleMaximize() : e.detail === 1 ? win.startDragging() : undefined;
    done?.catch(() => {});
  },
};

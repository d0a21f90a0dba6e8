import { invoke } from "./core";
import { listen, type UnlistenFn } from "./event";

export interface DropPosition {
  x: number;
  y: number;
}

// Files and links dragged onto the window from other programs, as the shell
// reports them: local files as paths, other addresses as they came, the
// position in physical pixels of the page. Drags of the page's own elements
// are HTML drag and drop and never come here.
export type DragDropEvent =
  | { type: "enter"; paths: string[]; urls: string[]; position: DropPosition }
  | { type: "over"; position: DropPosition }
  | { type: "drop"; paths: string[]; urls: string[]; position: DropPosition }
  | { type: "leave" };

const DRAG_EVENTS = ["enter", "over", "drop", "leave"] as const;

// The page's own window ("main"), through the shell's window commands.
export class PelkoWindow {
  readonly label = "main";
  isMaximized(): Promise<boolean> {
    return invoke<boolean>("plugin:window|is_maximized", { label: this.label });
  }
  minimize(): Promise<void> {
    return invoke("plugin:window|minimize", { label: this.label }) as Promise<void>;
  }
  toggleMaximize(): Promise<void> {
    return invoke("plugin:window|toggle_maximize", { label: this.label }) as Promise<void>;
  }
  close(): Promise<void> {
    return invoke("plugin:window|close", { label: this.label }) as Promise<void>;
  }
  setTitle(title: string): Promise<void> {
    return invoke("plugin:window|set_title", { label: this.label, value: title }) as Promise<void>;
  }
  startDragging(): Promise<void> {
    return invoke("plugin:window|start_dragging", { label: this.label }) as Promise<void>;
  }
  // The toggle a double press on a drag region asks for.
  internalToggleMaximize(): Promise<void> {
    return invoke("plugin:window|internal_toggle_maximize", { label: this.label }) as Promise<void>;
  }
  onResized(handler: () => void): Promise<UnlistenFn> {
    return listen("pelko://resize", handler);
  }
  async onDragDropEvent(handler: (event: DragDropEvent) => void): Promise<UnlistenFn> {
    const offs = await Promise.all(
      DRAG_EVENTS.map((type) =>
        listen<Record<string, unknown> | null>(`pelko://drag-${type}`, (e) => handler({ ...e.payload, type } as DragDropEvent)),
      ),
    );
    return () => offs.forEach((off) => off());
  }
}

let current: PelkoWindow | undefined;
export function getCurrentWindow(): PelkoWindow {
  return (current ??= new PelkoWindow());
}

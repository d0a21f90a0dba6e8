import { invoke } from "./core";
import { listen, type UnlistenFn } from "./event";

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
}

let current: PelkoWindow | undefined;
export function getCurrentWindow(): PelkoWindow {
  return (current ??= new PelkoWindow());
}

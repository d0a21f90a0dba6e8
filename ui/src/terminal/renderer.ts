// Which renderer draws the panes. Without a GPU (no DRM render node) WebGL
// runs on a software GL: measured here it is no faster than the DOM renderer
// in floods, far slower to echo a key during one, and costs its context's
// memory and shader compiles at start. There the panes draw with the DOM
// renderer although `webgl` is on; wherever a GPU draws, the setting keeps
// its meaning.
import { internals } from "../platform/internals";

export type PaneRenderer = "webgl" | "dom";

export function paneRenderer(webglSetting: boolean | undefined, gpu: boolean): PaneRenderer {
  return webglSetting !== false && gpu ? "webgl" : "dom";
}

// Whether a GPU draws the page, as the shell found at start; a shell that
// does not say is taken to have one (the setting then decides alone).
export function gpuDraws(): boolean {
  try {
    return internals().gpu !== false;
  } catch {
    return true;
  }
}

// The renderer the panes draw with under these settings on this machine.
export const renderer = (settings: { webgl?: boolean }): PaneRenderer => paneRenderer(settings.webgl, gpuDraws());

// The settings dialog's line under the `webgl` flag.
export function rendererNote(webglSetting: boolean | undefined, gpu: boolean): string {
  if (paneRenderer(webglSetting, gpu) === "webgl") return "Renderer in use: WebGL.";
  if (webglSetting === false) return "Renderer in use: DOM.";
  return "Renderer in use: DOM. No GPU was found, and WebGL on the software renderer is slower here.";
}

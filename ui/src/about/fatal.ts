// The last-resort screens. They need nothing but the document, so they work
// when everything else has failed.
const SCREEN_STYLE =
  "position:fixed;inset:0;z-index:2147483647;margin:0;padding:24px;background:#1a1a1a;color:#eee;" +
  "font:12px/1.5 ui-monospace,SFMono-Regular,Menlo,monospace;white-space:pre-wrap;overflow:auto;";

export function showFatalStart(text: string): void {
  const root = document.getElementById("root");
  // Once the interface has drawn, failures are the views' and the boundary's.
  if (root && root.children.length > 0) return;
  const host = root ?? document.body;
  if (!host || host.querySelector("#pelko-fatal")) return;
  const screen = document.createElement("div");
  screen.id = "pelko-fatal";
  screen.setAttribute("style", SCREEN_STYLE);
  screen.textContent = `pelko failed to start.\n\nPlease send this to support:\n\n${text}`;
  host.appendChild(screen);
}

export function errorEventDetail(e: { message?: string; filename?: string; lineno?: number; colno?: number; error?: unknown }): string {
  const stack = (e.error as { stack?: string } | undefined)?.stack ?? "";
  return `${e.message ?? ""}\n@ ${e.filename ?? ""}:${e.lineno ?? 0}:${e.colno ?? 0}\n${stack}`;
}

export function rejectionDetail(reason: unknown): string {
  const r = reason as { stack?: string; message?: string } | null | undefined;
  return `Unhandled rejection:\n${r?.stack || r?.message || String(reason)}`;
}

export function installFatalListeners(target: Window = window): void {
  target.addEventListener("error", (e) => showFatalStart(errorEventDetail(e)));
  target.addEventListener("unhandledrejection", (e) => showFatalStart(rejectionDetail(e.reason)));
}

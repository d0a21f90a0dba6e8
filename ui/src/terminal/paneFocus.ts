// Fitting and focusing a pane's widget, shared by the pane, the root and the
// split view. Both skip panes that the user cannot see.
import { terminalByPane } from "./paneMaps";

const BLOCKING = "[data-feature-dialog], .modal-backdrop, .lockscreen, .fm-preview, .palette";

export function isVisible(el: Element | null | undefined): boolean {
  if (!el || !el.isConnected) return false;
  if (el.closest("[inert], [aria-hidden='true']")) return false;
  const box = el.getBoundingClientRect();
  if (box.width <= 0 || box.height <= 0) return false;
  return getComputedStyle(el).visibility !== "hidden";
}

export function fitPane(paneId: string): void {
  const entry = terminalByPane.get(paneId);
  if (!entry || !isVisible(entry.term.element?.parentElement)) return;
  try {
    entry.fit.fit();
  } catch {
    // A pane that cannot be measured keeps its size.
  }
}

export function focusPane(paneId: string): void {
  for (const el of document.querySelectorAll(BLOCKING)) if (isVisible(el)) return;
  const pane = document.querySelector(`.pane[data-pane-id="${CSS.escape(paneId)}"]`);
  if (!pane || !pane.classList.contains("pane-active") || !isVisible(pane)) return;
  const field = pane.querySelector<HTMLElement>(".pane-recall input, .pane-search input");
  if (field) field.focus({ preventScroll: true });
  else terminalByPane.get(paneId)?.term.focus();
}

// Focuses the active pane of the tab on screen, if nothing blocks it.
export function focusActivePane(): void {
  for (const pane of document.querySelectorAll<HTMLElement>(".pane.pane-active")) {
    const id = pane.dataset.paneId;
    if (id && isVisible(pane)) return focusPane(id);
  }
}

// Controls that act on the window or the workspace but are no place to type
// (the title bar's buttons) take this as their mouse-down handler: the press
// leaves the keyboard where it was, in the terminal, instead of on the button.
export function keepKeyboardWhereItIs(e: { preventDefault(): void }): void {
  e.preventDefault();
}

// After such a control has acted, or the window got the focus back: the
// active pane takes the keyboard unless something else already holds it.
export function focusActivePaneIfLost(): void {
  const active = document.activeElement;
  if (!active || active === document.body) focusActivePane();
}

// The tmux session name of a persistent local pane.
export function tmuxNameFor(paneId: string): string {
  const body = paneId.slice(0, 64).replace(/[^A-Za-z0-9_-]/g, "_");
  return `pelko_local_${body || "x"}`;
}

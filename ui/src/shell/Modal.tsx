// The shared modal frame. Escape closes only the topmost modal, and only when
// no earlier handler has taken the key. While it is open the keyboard stays
// inside it; when it goes, the keyboard goes back to the modal below it, or
// to the active terminal pane, so typing never lands nowhere.
import { useEffect, useRef, type ReactNode } from "react";
import { focusActivePane } from "../terminal/paneFocus";

export interface ModalProps {
  label: string;
  className?: string;
  onEscape?: () => void;
  onBackdrop?: () => void;
  children: ReactNode;
}

const FOCUSABLE = 'button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), a[href], [tabindex]:not([tabindex="-1"])';

function topmostDialog(): HTMLElement | null {
  const all = document.querySelectorAll<HTMLElement>(".modal-backdrop > [role='dialog']");
  return all[all.length - 1] ?? null;
}

// Gives the keyboard back once a modal has gone: to the modal now on top, else
// to the active pane. Tried as soon as the modal has left the page, so keys
// typed right after closing arrive, and once more a frame later, for a dialog
// that closed while another was still being drawn.
export function returnFocus(closing: HTMLElement | null): void {
  const attempt = () => {
    if (closing?.isConnected) return;
    const active = document.activeElement;
    if (active && active !== document.body) return;
    const below = topmostDialog();
    if (below) below.focus({ preventScroll: true });
    else focusActivePane();
  };
  queueMicrotask(attempt);
  requestAnimationFrame(attempt);
}

// Tab and Shift+Tab go round the box's controls instead of leaving it.
export function keepTabInside(e: KeyboardEvent, box: HTMLElement): void {
  const items = [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
  if (items.length === 0) return;
  const first = items[0];
  const last = items[items.length - 1];
  const inside = box.contains(document.activeElement);
  if (e.shiftKey && (!inside || document.activeElement === first || document.activeElement === box)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (!inside || document.activeElement === last)) {
    e.preventDefault();
    first.focus();
  }
}

export function Modal({ label, className, onEscape, onBackdrop, children }: ModalProps) {
  const backdrop = useRef<HTMLDivElement>(null);
  const dialog = useRef<HTMLDivElement>(null);
  const escape = useRef(onEscape);
  escape.current = onEscape;

  useEffect(() => {
    const box = dialog.current;
    // A field that asked for the focus keeps it; otherwise the dialog takes
    // it, so keys no longer reach the terminal behind.
    if (box && !box.contains(document.activeElement)) box.focus({ preventScroll: true });
    const onKey = (e: KeyboardEvent) => {
      const all = document.querySelectorAll(".modal-backdrop");
      if (all[all.length - 1] !== backdrop.current) return;
      if (e.key === "Tab" && box) return keepTabInside(e, box);
      if (e.key !== "Escape" || e.defaultPrevented || !escape.current) return;
      e.preventDefault();
      escape.current();
    };
    document.addEventListener("keydown", onKey);
    const closing = backdrop.current;
    return () => {
      document.removeEventListener("keydown", onKey);
      returnFocus(closing);
    };
  }, []);

  return (
    <div
      ref={backdrop}
      className="modal-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onBackdrop?.();
      }}
    >
      <div
        ref={dialog}
        className={`modal ${className ?? ""}`.trim()}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
      >
        {children}
      </div>
    </div>
  );
}

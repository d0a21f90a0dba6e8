// The frame of the tool dialogs: an overlay and a centred panel with a title
// row, a close button and a description. Escape or a press outside closes
// it; Tab stays inside; when it goes, the keyboard returns to what lies below.
import { useEffect, useRef, type ReactNode } from "react";
import { keepTabInside, returnFocus } from "./Modal";

export interface FeatureDialogProps {
  title: string;
  description?: string;
  className?: string;
  onClose: () => void;
  children: ReactNode;
}

export function FeatureDialog({ title, description, className, onClose, children }: FeatureDialogProps) {
  const box = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    const el = box.current;
    if (el && !el.contains(document.activeElement)) el.focus({ preventScroll: true });
    const onKey = (e: KeyboardEvent) => {
      const all = document.querySelectorAll("[data-feature-dialog]");
      if (all[all.length - 1] !== el || !el) return;
      if (e.key === "Tab") return keepTabInside(e, el);
      if (e.key !== "Escape" || e.defaultPrevented) return;
      e.preventDefault();
      close.current();
    };
    document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("keydown", onKey);
      returnFocus(el);
    };
  }, []);

  return (
    <>
      <div className="feature-overlay" onMouseDown={() => close.current()} />
      <div
        ref={box}
        className={`feature-dialog ${className ?? ""}`.trim()}
        data-feature-dialog=""
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
      >
        <div className="feature-heading">
          <h2>{title}</h2>
          <button type="button" className="feature-icon" aria-label="Close" title="Close" onClick={() => close.current()}>
            ×
          </button>
        </div>
        {description && <p className="feature-description">{description}</p>}
        {children}
      </div>
    </>
  );
}

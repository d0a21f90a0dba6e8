// The shared modal frame. Escape closes only the topmost modal, and only when
// no earlier handler has taken the key.
import { useEffect, useRef, type ReactNode } from "react";

export interface ModalProps {
  label: string;
  className?: string;
  onEscape?: () => void;
  onBackdrop?: () => void;
  children: ReactNode;
}

export function Modal({ label, className, onEscape, onBackdrop, children }: ModalProps) {
  const backdrop = useRef<HTMLDivElement>(null);
  const escape = useRef(onEscape);
  escape.current = onEscape;

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented || !escape.current) return;
      const all = document.querySelectorAll(".modal-backdrop");
      if (all[all.length - 1] !== backdrop.current) return;
      e.preventDefault();
      escape.current();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, []);

  return (
    <div
      ref={backdrop}
      className="modal-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onBackdrop?.();
      }}
    >
      <div className={`modal ${className ?? ""}`.trim()} role="dialog" aria-modal="true" aria-label={label}>
        {children}
      </div>
    </div>
  );
}

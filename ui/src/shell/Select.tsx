// A drop-down list drawn by the page. The webview's own select opens a
// toolkit menu that ignores the page's colours (white on every theme), so
// choices the theme must colour use this instead. It behaves as a select:
// the arrow keys, Home and End move, Enter or Space picks, Escape and Tab
// close, a letter jumps to the next choice that begins with it.
import { useEffect, useId, useLayoutEffect, useRef, useState, type CSSProperties, type KeyboardEvent } from "react";
import { createPortal } from "react-dom";

export interface SelectOption<T extends string> {
  value: T;
  label: string;
}

export interface SelectProps<T extends string> {
  value: T;
  options: readonly SelectOption<T>[];
  onChange(value: T): void;
  disabled?: boolean;
  "aria-label"?: string;
}

const GAP_PX = 2;
const MAX_LIST_PX = 240;

export function Select<T extends string>({ value, options, onChange, disabled, ...rest }: SelectProps<T>) {
  const id = useId();
  const button = useRef<HTMLButtonElement>(null);
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const [place, setPlace] = useState<CSSProperties>({});
  const chosen = Math.max(0, options.findIndex((o) => o.value === value));

  const show = () => {
    if (disabled) return;
    setActive(chosen);
    setOpen(true);
  };
  const pick = (index: number) => {
    setOpen(false);
    const option = options[index];
    if (option && option.value !== value) onChange(option.value);
  };

  // The list sits under the button (above it when there is no room below),
  // fixed to the window, so a scrolling dialog cannot cut it off.
  useLayoutEffect(() => {
    if (!open || !button.current) return;
    const box = button.current.getBoundingClientRect();
    const below = window.innerHeight - box.bottom - GAP_PX;
    const above = box.top - GAP_PX;
    const height = Math.min(MAX_LIST_PX, options.length * 28 + 8);
    const up = below < height && above > below;
    setPlace({
      left: box.left,
      minWidth: box.width,
      maxHeight: Math.min(MAX_LIST_PX, up ? above : below),
      ...(up ? { bottom: window.innerHeight - box.top + GAP_PX } : { top: box.bottom + GAP_PX }),
    });
  }, [open, options.length]);

  // A press elsewhere, a scroll or a resize closes the list, as a select's does.
  useEffect(() => {
    if (!open) return;
    const close = (e: Event) => {
      const list = document.getElementById(`${id}-list`);
      if (e.target instanceof Node && (list?.contains(e.target) || button.current?.contains(e.target))) return;
      setOpen(false);
    };
    const closeNow = () => setOpen(false);
    document.addEventListener("mousedown", close, true);
    document.addEventListener("scroll", close, true);
    window.addEventListener("resize", closeNow);
    window.addEventListener("blur", closeNow);
    return () => {
      document.removeEventListener("mousedown", close, true);
      document.removeEventListener("scroll", close, true);
      window.removeEventListener("resize", closeNow);
      window.removeEventListener("blur", closeNow);
    };
  }, [open, id]);

  useEffect(() => {
    if (open) document.getElementById(`${id}-opt-${active}`)?.scrollIntoView?.({ block: "nearest" });
  }, [open, active, id]);

  const onKeyDown = (e: KeyboardEvent<HTMLButtonElement>) => {
    const last = options.length - 1;
    const move = (to: number) => {
      e.preventDefault();
      if (open) setActive(Math.max(0, Math.min(last, to)));
      else if (!disabled) pick(Math.max(0, Math.min(last, to)));
    };
    switch (e.key) {
      case "ArrowDown":
        return e.altKey ? (e.preventDefault(), show()) : move((open ? active : chosen) + 1);
      case "ArrowUp":
        return move((open ? active : chosen) - 1);
      case "Home":
        return move(0);
      case "End":
        return move(last);
      case "Enter":
      case " ":
        e.preventDefault();
        return open ? pick(active) : show();
      case "Escape":
        if (!open) return;
        // Closes only the list, never the dialog around it.
        e.preventDefault();
        e.stopPropagation();
        return setOpen(false);
      case "Tab":
        if (open) setOpen(false);
        return;
    }
    if (e.key.length === 1 && !e.ctrlKey && !e.metaKey && !e.altKey) {
      const from = open ? active : chosen;
      const letter = e.key.toLowerCase();
      for (let step = 1; step <= options.length; step++) {
        const i = (from + step) % options.length;
        if (options[i].label.toLowerCase().startsWith(letter)) return move(i);
      }
    }
  };

  const host = button.current?.closest<HTMLElement>(".app") ?? document.body;
  return (
    <>
      <button
        ref={button}
        type="button"
        className={open ? "select select-open" : "select"}
        role="combobox"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? `${id}-list` : undefined}
        aria-activedescendant={open ? `${id}-opt-${active}` : undefined}
        aria-label={rest["aria-label"]}
        disabled={disabled}
        onClick={() => (open ? setOpen(false) : show())}
        onKeyDown={onKeyDown}
        onBlur={() => setOpen(false)}
      >
        <span className="select-value">{options[chosen]?.label ?? ""}</span>
      </button>
      {open &&
        createPortal(
          <ul id={`${id}-list`} className="select-list" role="listbox" style={place}>
            {options.map((o, i) => (
              <li
                key={o.value}
                id={`${id}-opt-${i}`}
                role="option"
                aria-selected={i === chosen}
                className={["select-option", i === active && "select-option-active", i === chosen && "select-option-chosen"]
                  .filter(Boolean)
                  .join(" ")}
                onMouseDown={(e) => e.preventDefault()}
                onMouseEnter={() => setActive(i)}
                onClick={() => pick(i)}
              >
                {o.label}
              </li>
            ))}
          </ul>,
          host,
        )}
    </>
  );
}

// The small pieces drawn over a pane's widget: the find bar, the recall list,
// the paste confirmation and the suggestion chip. Keys typed in them never
// reach the page, and pressing a mouse button on them leaves the pane focus
// where it is.
import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type MouseEvent as ReactMouseEvent } from "react";
import { PLATFORM } from "../shell/platform";
import { rankRecall } from "./history";

const keepFocus = (e: ReactMouseEvent) => e.stopPropagation();

export interface FindResults {
  index: number;
  count: number;
}

export function FindBar(props: {
  query: string;
  results: FindResults | null;
  onQuery(query: string): void;
  onNext(): void;
  onPrevious(): void;
  onClose(): void;
}) {
  const { results } = props;
  return (
    <div className="pane-search" onMouseDown={keepFocus}>
      <input
        className="pane-search-input"
        placeholder="Find"
        aria-label="Find"
        value={props.query}
        onChange={(e) => props.onQuery(e.target.value)}
        onKeyDown={(e) => {
          e.stopPropagation();
          if (e.key === "Enter") {
            e.preventDefault();
            if (e.shiftKey) props.onPrevious();
            else props.onNext();
          } else if (e.key === "Escape") {
            e.preventDefault();
            props.onClose();
          }
        }}
      />
      {props.query && results && (
        <span className="pane-search-count" aria-live="polite">
          {results.count === 0 ? "No matches" : results.index >= 0 ? `${results.index + 1} of ${results.count}` : `${results.count} matches`}
        </span>
      )}
      <button type="button" aria-label="Previous match" title="Previous (⇧⏎)" onClick={props.onPrevious}>
        ↑
      </button>
      <button type="button" aria-label="Next match" title="Next (⏎)" onClick={props.onNext}>
        ↓
      </button>
      <button type="button" aria-label="Close search" title="Close (Esc)" onClick={props.onClose}>
        ✕
      </button>
    </div>
  );
}

export function RecallList(props: { items: string[]; onInsert(command: string): void; onClose(): void }) {
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState(0);
  const list = useRef<HTMLUListElement>(null);
  const rows = rankRecall(props.items, query);
  const at = Math.min(selected, Math.max(0, rows.length - 1));
  useEffect(() => {
    list.current?.querySelector(".is-selected")?.scrollIntoView({ block: "nearest" });
  }, [at]);
  const shortcut = `${PLATFORM === "macos" ? "⌘" : "Ctrl+Shift+"}${PLATFORM === "macos" ? "R" : "G"}`;
  const onKey = (e: ReactKeyboardEvent) => {
    e.stopPropagation();
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      setSelected(Math.min(rows.length - 1, Math.max(0, at + (e.key === "ArrowDown" ? 1 : -1))));
    } else if (e.key === "Enter") {
      e.preventDefault();
      if (rows[at] !== undefined) props.onInsert(rows[at]);
    } else if (e.key === "Escape") {
      e.preventDefault();
      props.onClose();
    }
  };
  return (
    <div className="pane-recall" onMouseDown={keepFocus}>
      <input
        className="pane-search-input pane-recall-input"
        placeholder="Recall command…"
        title={`Command history (${shortcut})`}
        aria-label="Recall command"
        value={query}
        onChange={(e) => {
          setQuery(e.target.value);
          setSelected(0);
        }}
        onKeyDown={onKey}
      />
      <ul className="pane-recall-list" ref={list}>
        {rows.map((item, i) => (
          <li
            key={`${i}:${item}`}
            className={i === at ? "pane-recall-item is-selected" : "pane-recall-item"}
            onMouseMove={() => i !== at && setSelected(i)}
            onMouseDown={(e) => {
              e.preventDefault();
              props.onInsert(item);
            }}
          >
            {item}
          </li>
        ))}
      </ul>
      {rows.length === 0 && <div className="pane-recall-empty">{props.items.length === 0 ? "No history yet" : "No matches"}</div>}
      <div className="pane-recall-hint">↑↓ move · ⏎ insert · Esc close</div>
    </div>
  );
}

export function PasteConfirm({ text, onPaste, onCancel }: { text: string; onPaste(): void; onCancel(): void }) {
  const cancel = useRef<HTMLButtonElement>(null);
  const paste = useRef<HTMLButtonElement>(null);
  const lines = text.split("\n").length;
  useEffect(() => {
    const frame = requestAnimationFrame(() => cancel.current?.focus({ preventScroll: true }));
    return () => cancelAnimationFrame(frame);
  }, [text]);
  const title = `Paste ${lines} lines?`;
  return (
    <div
      className="paste-confirm"
      role="alertdialog"
      aria-label={title}
      onMouseDown={keepFocus}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === "Escape") {
          e.preventDefault();
          onCancel();
        } else if (e.key === "Tab") {
          e.preventDefault();
          (document.activeElement === cancel.current ? paste : cancel).current?.focus();
        }
      }}
    >
      <span className="paste-confirm-text">{title}</span>
      <button type="button" ref={cancel} onClick={onCancel}>
        Cancel
      </button>
      <button type="button" ref={paste} className="btn-accent" onClick={onPaste}>
        Paste
      </button>
    </div>
  );
}

export function SuggestChip({ full }: { full: string }) {
  return (
    <div
      className="pane-suggest"
      onMouseDown={(e) => {
        e.preventDefault();
        e.stopPropagation();
      }}
    >
      <kbd title="Press Shift+Tab to accept (Tab runs shell completion)">⇧↹</kbd>
      <span className="pane-suggest-text">{full}</span>
    </div>
  );
}

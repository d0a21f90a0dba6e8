// The command palette: every action the root can perform right now, filtered
// and ranked as the user types. Picking closes the palette first, then runs
// the action, so an action that opens a dialog finds the palette gone.
import { useEffect, useMemo, useRef, useState } from "react";
import { WithWordmark } from "../settings/Wordmark";
import { useListNavigation } from "./listNavigation";
import { returnFocus } from "./Modal";
import { highlightRuns, rankPalette, type PaletteItem } from "./ranking";

export interface CommandPaletteProps {
  items: readonly PaletteItem[];
  onClose: () => void;
}

export function CommandPalette({ items, onClose }: CommandPaletteProps) {
  const [query, setQuery] = useState("");
  const results = useMemo(() => rankPalette(items, query), [items, query]);
  const backdrop = useRef<HTMLDivElement>(null);
  const pick = (item: PaletteItem) => {
    onClose();
    item.action();
  };
  const nav = useListNavigation(results, pick, onClose);

  useEffect(() => {
    const closing = backdrop.current;
    return () => returnFocus(closing);
  }, []);

  return (
    <div
      ref={backdrop}
      className="modal-backdrop palette-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className="palette" role="dialog" aria-label="Command palette">
        <input
          className="palette-input"
          autoFocus
          placeholder="Type a command or host…"
          aria-label="Type a command or host"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={nav.onKeyDown}
        />
        <div className="palette-list" role="listbox" ref={(el) => void (nav.listRef.current = el)}>
          {results.length === 0 && <div className="palette-empty">No matches</div>}
          {results.map((item, i) => (
            <div
              key={item.id}
              {...nav.rowProps(i)}
            >
              <span className="palette-label">
                {item.group === "Theme" ? (
                  <WithWordmark text={item.label} />
                ) : (
                  highlightRuns(item.label, query).map((r, k) =>
                    r.match ? (
                      <span key={k} className="palette-match">
                        {r.text}
                      </span>
                    ) : (
                      r.text
                    ),
                  )
                )}
              </span>
              {item.hint && <span className="palette-hint">{item.hint}</span>}
              {item.group && <span className="palette-group">{item.group.toUpperCase()}</span>}
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}

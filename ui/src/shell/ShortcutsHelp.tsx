// The searchable list of every shortcut, grouped by category.
import { useMemo, useState } from "react";
import { FeatureDialog } from "./FeatureDialog";
import { PLATFORM } from "./platform";
import { filterShortcutRows, shortcutRows, type ShortcutRow } from "./shortcuts";

export function ShortcutsHelp({ onClose }: { onClose: () => void }) {
  const [filter, setFilter] = useState("");
  const all = useMemo(() => shortcutRows(PLATFORM), []);
  const rows = useMemo(() => filterShortcutRows(all, filter), [all, filter]);
  const sections = new Map<string, ShortcutRow[]>();
  for (const row of rows) sections.set(row.category, [...(sections.get(row.category) ?? []), row]);
  return (
    <FeatureDialog
      title="Keyboard shortcuts"
      className="shortcuts-dialog"
      description="Find a shortcut by action, category or key. Shortcuts apply in the view described. Press Escape to close."
      onClose={onClose}
    >
      <input
        className="shortcuts-search"
        type="search"
        autoFocus
        aria-label="Filter keyboard shortcuts"
        placeholder="Search shortcuts…"
        value={filter}
        onChange={(e) => setFilter(e.target.value)}
      />
      <div className="shortcuts-count" role="status">
        {rows.length} shortcuts
      </div>
      {rows.length === 0 ? (
        <div className="shortcuts-empty">
          No matching shortcuts.{" "}
          <button type="button" className="btn" onClick={() => setFilter("")}>
            Clear search
          </button>
        </div>
      ) : (
        [...sections].map(([category, list]) => (
          <section key={category} className="shortcuts-section">
            <h3>{category}</h3>
            {list.map((row, i) => (
              <div key={i} className="shortcuts-row">
                <span>{row.description}</span>
                <span className="shortcuts-keys">
                  {row.keys.map((k, j) => (
                    <kbd key={j}>{k}</kbd>
                  ))}
                </span>
              </div>
            ))}
          </section>
        ))
      )}
    </FeatureDialog>
  );
}

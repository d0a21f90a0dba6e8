// The global search dialog: reads its sources when it opens, ranks only the
// settled query, and hands a picked result to the root.
import { useCallback, useEffect, useMemo, useState } from "react";
import { FeatureDialog } from "./FeatureDialog";
import { Icon } from "./icons";
import { useListNavigation } from "./listNavigation";
import { GROUP_ICONS, GROUP_LABELS, rankSearch, searchIndex, type SearchItem } from "./search";

// One source of results. `failure` names it in the load-error line; a source
// without one fails silently into no results.
export interface SearchSource {
  key: string;
  failure?: string;
  load: () => SearchItem[] | Promise<SearchItem[]>;
}

export interface GlobalSearchProps {
  sources: readonly SearchSource[];
  onSelect: (item: SearchItem, command: string | undefined) => void;
  onClose: () => void;
}

export const SETTLE_MS = 150;
export const LIMIT_STEP = 5;
const NO_ROWS: SearchItem[] = [];

export function GlobalSearch({ sources, onSelect, onClose }: GlobalSearchProps) {
  const [query, setQuery] = useState("");
  const [settled, setSettled] = useState("");
  const [limit, setLimit] = useState(LIMIT_STEP);
  const [loaded, setLoaded] = useState<Record<string, SearchItem[]>>({});
  const [failed, setFailed] = useState<string[]>([]);
  const [loading, setLoading] = useState(true);

  const load = useCallback(async () => {
    setLoading(true);
    const outcomes = await Promise.all(
      sources.map(async (s) => {
        try {
          return { s, items: await s.load() };
        } catch {
          return { s, items: null };
        }
      }),
    );
    // A failing source keeps what it had; the others take their new items.
    setLoaded((prev) => {
      const next = { ...prev };
      for (const o of outcomes) if (o.items) next[o.s.key] = o.items;
      return next;
    });
    setFailed(outcomes.filter((o) => !o.items && o.s.failure).map((o) => o.s.failure!));
    setLoading(false);
  }, [sources]);

  useEffect(() => {
    void load();
  }, [load]);

  useEffect(() => {
    if (settled === query) return;
    const timer = setTimeout(() => setSettled(query), SETTLE_MS);
    return () => clearTimeout(timer);
  }, [query, settled]);

  const index = useMemo(() => searchIndex(sources.flatMap((s) => loaded[s.key] ?? [])), [loaded, sources]);
  const settling = settled !== query;
  const ranked = useMemo(() => (settling ? null : rankSearch(index, settled, limit)), [index, settled, limit, settling]);
  const rows = ranked?.rows ?? NO_ROWS;
  const more = !!ranked?.more;

  const pick = (item: SearchItem) => {
    onClose();
    onSelect(item, item.type === "history" ? item.command : undefined);
  };
  const nav = useListNavigation(rows, pick, onClose);
  const activeId = rows.length > 0 ? `global-search-option-${nav.selected}` : undefined;

  let status = "";
  if (loading) status = "Loading local content…";
  else if (settling) status = "Searching…";
  else if (rows.length > 0) status = `${rows.length} results · up to ${limit} per group`;

  let empty = "No matches. Try a different name or keyword.";
  if (query.trim() === "") empty = "Type to search your Pelko data.";
  else if (loading || settling) empty = "Searching…";

  return (
    <FeatureDialog
      title="Global search"
      className="global-search-dialog"
      description="Search hosts, snippets, notes, runbooks, saved queries, projects and command history on this device."
      onClose={onClose}
    >
      <input
        className="palette-input"
        type="search"
        role="combobox"
        autoFocus
        aria-label="Search all Pelko content"
        aria-controls="global-search-list"
        aria-expanded={rows.length > 0}
        aria-activedescendant={activeId}
        spellCheck={false}
        autoCorrect="off"
        autoCapitalize="off"
        placeholder="Search your Pelko data…"
        value={query}
        onChange={(e) => {
          setQuery(e.target.value);
          setLimit(LIMIT_STEP);
        }}
        onKeyDown={nav.onKeyDown}
      />
      {failed.length > 0 && (
        <div className="feature-error">
          Could not load {failed.join(" and ")}. Other results are available.{" "}
          <button type="button" className="btn" disabled={loading} onClick={() => void load()}>
            Retry
          </button>
        </div>
      )}
      <div className="global-search-status" role="status" aria-live="polite">
        {status}
      </div>
      <div
        id="global-search-list"
        className="palette-list"
        role="listbox"
        aria-label="Global search results"
        aria-busy={loading || settling}
        ref={(el) => void (nav.listRef.current = el)}
      >
        {rows.length === 0 && <div className="palette-empty">{empty}</div>}
        {rows.map((item, i) => (
          <div key={`${item.type}:${item.id}`} className="global-search-row">
            {(i === 0 || rows[i - 1].type !== item.type) && <div className="global-search-heading">{GROUP_LABELS[item.type]}</div>}
            <div
              id={`global-search-option-${i}`}
              {...nav.rowProps(i)}
              aria-label={`${GROUP_LABELS[item.type]}: ${item.title}. ${item.subtitle}`}
            >
              <Icon name={GROUP_ICONS[item.type]} size={16} />
              <span className="global-search-texts">
                <span className="palette-label">{item.title}</span>
                <span className="global-search-context">{item.subtitle}</span>
              </span>
            </div>
          </div>
        ))}
      </div>
      {more && (
        <button type="button" className="btn global-search-more" onClick={() => setLimit((l) => l + LIMIT_STEP)}>
          Show more results per group
        </button>
      )}
    </FeatureDialog>
  );
}

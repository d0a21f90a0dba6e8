// The snippets panel: the saved list with search and favourites, the editor,
// and the variable form that renders a template before it runs in the
// active terminal. The list is loaded and saved whole.
import { useEffect, useMemo, useRef, useState } from "react";
import { Icon } from "../shell/icons";
import { backend } from "../bridge/backend";
import { writeText } from "../platform/clipboard";
import { ask } from "../platform/dialog";
import { Modal } from "../shell/Modal";
import {
  canSave,
  duplicateSnippet,
  groupSnippets,
  hasUnsavedChanges,
  matchesSearch,
  renderTemplate,
  runPlan,
  storedForm,
  templateCheck,
  upsertSnippet,
  validateSnippets,
  type Snippet,
} from "./snippets";

const errorText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
const COPIED_MS = 2000;

type Mode =
  | { kind: "library" }
  | { kind: "editor"; draft: Snippet; stored: Snippet | null }
  | { kind: "fill"; snippet: Snippet; variables: string[]; values: Record<string, string> };

export interface SnippetsPanelProps {
  // Opened for one snippet (from global search).
  snippetId?: string | null;
  run(command: string): void;
  onClose(): void;
}

export function SnippetsPanel({ snippetId, run, onClose }: SnippetsPanelProps) {
  const [list, setList] = useState<Snippet[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [attempt, setAttempt] = useState(0);
  const [query, setQuery] = useState("");
  const [favoritesOnly, setFavoritesOnly] = useState(false);
  const [mode, setMode] = useState<Mode>({ kind: "library" });
  const [saving, setSaving] = useState(false);
  const [alert, setAlert] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const savingRef = useRef(false);
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);

  const openRun = (s: Snippet) => {
    const plan = runPlan(s);
    if (plan.kind === "edit") setMode({ kind: "editor", draft: { ...s }, stored: s });
    else if (plan.kind === "run") run(plan.command);
    else setMode({ kind: "fill", snippet: s, variables: plan.variables, values: {} });
  };

  useEffect(() => {
    setList(null);
    setLoadError(null);
    backend.loadSnippets().then(
      (value) => {
        if (!alive.current) return;
        try {
          const loaded = validateSnippets(value);
          setList(loaded);
          const wanted = snippetId ? loaded.find((s) => s.id === snippetId) : undefined;
          if (!wanted || attempt > 0) return;
          const plan = runPlan(wanted);
          if (plan.kind === "edit") setMode({ kind: "editor", draft: { ...wanted }, stored: wanted });
          else if (plan.kind === "fill") setMode({ kind: "fill", snippet: wanted, variables: plan.variables, values: {} });
          else setQuery(wanted.title);
        } catch (e) {
          setLoadError(errorText(e));
        }
      },
      (e) => alive.current && setLoadError(errorText(e)),
    );
  }, [attempt]);

  // Stores the whole list; only one save at a time, none before loading.
  const save = async (next: Snippet[]): Promise<boolean> => {
    if (!list || savingRef.current) return false;
    savingRef.current = true;
    setSaving(true);
    try {
      await backend.saveSnippets(next);
      if (alive.current) setList(next);
      return true;
    } catch (e) {
      if (alive.current) setAlert(`Could not save snippets: ${errorText(e)}`);
      return false;
    } finally {
      savingRef.current = false;
      if (alive.current) setSaving(false);
    }
  };

  // Leaves the editor, asking first when something would be lost.
  const leaveEditor = async (then: () => void) => {
    if (mode.kind === "editor" && hasUnsavedChanges(mode.draft, mode.stored)) {
      try {
        const discard = await ask("Discard unsaved snippet changes?", { title: "Unsaved snippet", kind: "warning" });
        if (!discard) return;
      } catch (e) {
        setAlert(`Could not confirm discard: ${errorText(e)}`);
        return;
      }
    }
    if (alive.current) then();
  };
  const close = () => void leaveEditor(onClose);

  const remove = async (s: Snippet) => {
    if (!list) return;
    let yes: boolean;
    try {
      yes = await ask(`Delete snippet "${s.title}"?`, { title: "Delete snippet", kind: "warning" });
    } catch (e) {
      setAlert(`Could not delete snippet: ${errorText(e)}`);
      return;
    }
    if (!yes || !list) return;
    try {
      if (savingRef.current) return;
      savingRef.current = true;
      const next = list.filter((x) => x.id !== s.id);
      await backend.saveSnippets(next);
      if (alive.current) setList(next);
    } catch (e) {
      if (alive.current) setAlert(`Could not delete snippet: ${errorText(e)}`);
    } finally {
      savingRef.current = false;
    }
  };

  const shown = useMemo(() => (list ?? []).filter((s) => matchesSearch(s, query, favoritesOnly)), [list, query, favoritesOnly]);
  const heading =
    mode.kind === "editor" ? (mode.stored ? "Edit snippet" : "New snippet") : mode.kind === "fill" ? mode.snippet.title : "Snippets";

  let body;
  if (mode.kind === "editor") {
    const { draft, stored } = mode;
    const check = draft.parameterized === true ? templateCheck(draft.command) : null;
    const set = (patch: Partial<Snippet>) => setMode({ kind: "editor", draft: { ...draft, ...patch }, stored });
    body = (
      <form
        className="snippet-editor"
        onSubmit={(e) => {
          e.preventDefault();
          if (!canSave(draft) || saving || !list) return;
          const isNew = !list.some((x) => x.id === draft.id);
          void save(upsertSnippet(list, storedForm(draft))).then((ok) => {
            if (!ok || !alive.current) return;
            setMode({ kind: "library" });
            if (isNew) {
              setQuery("");
              setFavoritesOnly(false);
            }
          });
        }}
      >
        <label>
          Title
          <input autoFocus required value={draft.title} onChange={(e) => set({ title: e.target.value })} />
        </label>
        <label>
          Group
          <input value={draft.group ?? ""} onChange={(e) => set({ group: e.target.value })} />
        </label>
        <label>
          Command
          <textarea rows={4} spellCheck={false} value={draft.command} onChange={(e) => set({ command: e.target.value })} />
        </label>
        <label className="label-inline">
          <input type="checkbox" checked={draft.parameterized === true} onChange={(e) => set({ parameterized: e.target.checked })} />
          Command variables
        </label>
        {check && ("error" in check ? <p className="feature-error">{check.error}</p> : <p className="form-note">Variables: {check.variables.join(", ")}</p>)}
        <div className="modal-actions">
          <button type="button" onClick={() => void leaveEditor(() => setMode({ kind: "library" }))}>
            Cancel
          </button>
          <button type="submit" className="btn-primary" disabled={!canSave(draft) || saving || !list}>
            {saving ? "Saving..." : "Save snippet"}
          </button>
        </div>
      </form>
    );
  } else if (mode.kind === "fill") {
    const { snippet, variables, values } = mode;
    const complete = variables.every((v) => (values[v] ?? "") !== "");
    let rendered: string | null = null;
    let failure: string | null = null;
    try {
      rendered = renderTemplate(snippet.command, values);
    } catch (e) {
      if (complete) failure = errorText(e);
    }
    body = (
      <form
        className="snippet-fill"
        onSubmit={(e) => {
          e.preventDefault();
          if (rendered === null) return;
          run(rendered);
          setMode({ kind: "library" });
        }}
      >
        {variables.map((v, i) => (
          <label key={v}>
            {v}
            <input
              autoFocus={i === 0}
              required
              value={values[v] ?? ""}
              onChange={(e) => setMode({ ...mode, values: { ...values, [v]: e.target.value } })}
            />
          </label>
        ))}
        <p className="form-note">Command preview</p>
        <pre className="snippet-preview">{rendered ?? snippet.command}</pre>
        {failure && <p className="feature-error">{failure}</p>}
        <div className="modal-actions">
          <button type="button" onClick={() => setMode({ kind: "library" })}>
            Back
          </button>
          <button
            type="button"
            disabled={rendered === null}
            onClick={() =>
              rendered !== null &&
              writeText(rendered).then(
                () => {
                  if (!alive.current) return;
                  setCopied(true);
                  setTimeout(() => alive.current && setCopied(false), COPIED_MS);
                },
                (e) => alive.current && setAlert(`Could not copy command: ${errorText(e)}`),
              )
            }
          >
            {copied ? "Copied" : "Copy command"}
          </button>
          <button type="submit" className="btn-primary" disabled={rendered === null}>
            Run command
          </button>
        </div>
      </form>
    );
  } else if (loadError) {
    body = (
      <div>
        <p className="feature-error">Could not load snippets: {loadError}</p>
        <button type="button" onClick={() => setAttempt((n) => n + 1)}>
          Retry
        </button>
      </div>
    );
  } else if (!list) {
    body = <p className="snippets-loading">Loading snippets</p>;
  } else {
    body = (
      <>
        <div className="snippets-toolbar">
          <input autoFocus aria-label="Search snippets" placeholder="Search snippets" value={query} onChange={(e) => setQuery(e.target.value)} />
          {query && (
            <button type="button" onClick={() => setQuery("")}>
              Clear search
            </button>
          )}
          <label className="label-inline">
            <input type="checkbox" checked={favoritesOnly} onChange={(e) => setFavoritesOnly(e.target.checked)} />
            Favorites only
          </label>
          <span className="snippets-count">{saving ? "Saving..." : `${shown.length} of ${list.length} snippets`}</span>
          <button
            type="button"
            onClick={() => setMode({ kind: "editor", draft: { id: crypto.randomUUID(), title: "", command: "", parameterized: true }, stored: null })}
          >
            New snippet
          </button>
        </div>
        {list.length === 0 ? (
          <p className="snippets-empty">No saved snippets.</p>
        ) : shown.length === 0 ? (
          <div className="snippets-empty">
            <p>No matching snippets.</p>
            <button
              type="button"
              onClick={() => {
                setQuery("");
                setFavoritesOnly(false);
              }}
            >
              Clear filters
            </button>
          </div>
        ) : (
          groupSnippets(shown).map((g) => (
            <section key={g.group} className="snippets-group">
              <h3>{g.group}</h3>
              <ul>
                {g.items.map((s) => (
                  <li key={s.id} className="snippet-row" data-snippet-id={s.id}>
                    <button
                      type="button"
                      aria-label={`Favorite ${s.title}`}
                      aria-pressed={s.favorite === true}
                      title={s.favorite ? "Remove from favorites" : "Add to favorites"}
                      onClick={() => void save(list.map((x) => (x.id === s.id ? { ...x, favorite: !x.favorite } : x)))}
                    >
                      {s.favorite ? "★" : "☆"}
                    </button>
                    <button type="button" className="snippet-run" aria-label="Run in active terminal" title={`${s.title}\n${s.command}`} onClick={() => openRun(s)}>
                      <span className="snippet-title">{s.title}</span>
                      <code className="snippet-command">{s.command}</code>
                    </button>
                    <button type="button" aria-label="Duplicate snippet" title="Duplicate snippet" onClick={() => setMode({ kind: "editor", draft: duplicateSnippet(s, list), stored: null })}>
                      <Icon name="copy" size={14} />
                    </button>
                    <button type="button" aria-label="Edit snippet" title="Edit snippet" onClick={() => setMode({ kind: "editor", draft: { ...s }, stored: s })}>
                      ✎
                    </button>
                    <button type="button" aria-label="Delete snippet" title="Delete snippet" onClick={() => void remove(s)}>
                      <Icon name="trash" size={14} />
                    </button>
                  </li>
                ))}
              </ul>
            </section>
          ))
        )}
      </>
    );
  }

  return (
    <Modal label={heading} className="modal-wide snippets-panel" onEscape={close} onBackdrop={close}>
      <h2>{heading}</h2>
      {alert && (
        <p className="feature-error" role="alert">
          {alert}
        </p>
      )}
      {body}
    </Modal>
  );
}

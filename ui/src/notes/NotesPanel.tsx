// Notes: the list with its scopes and filter beside the selected note's
// editor or preview. Every edit saves 400 ms after the last one, and the
// panel saves at once before anything that changes what is shown. When the
// stored collection could not be read completely, the panel is read only.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { confirm } from "../platform/dialog";
import { FeatureDialog } from "../shell/FeatureDialog";
import { renderNoteMarkdown } from "./markdown";
import { byRecency, displayTitle, matchesFilter, newNoteId, relativeTime, type Note } from "./model";
import { loadNotes, saveNotes } from "./store";
import "../styles/devtools.css";

const AUTOSAVE_MS = 400;
const CLOCK_MS = 30_000;

export interface NotesProject {
  id: string;
  name: string;
}

export interface NotesPanelProps {
  project: NotesProject | null;
  initialNoteId?: string | null;
  onClose(): void;
}

interface Loaded {
  notes: Note[];
  error: string | null;
}

function loadOnce(): Loaded {
  let error: string | null = null;
  const notes = loadNotes((e) => (error = e));
  return { notes, error };
}

export function NotesPanel({ project, initialNoteId, onClose }: NotesPanelProps) {
  const [loaded] = useState(loadOnce);
  const readOnly = loaded.error !== null;
  const [notes, setNotesState] = useState<Note[]>(loaded.notes);
  const working = useRef(loaded.notes);
  const lastSaved = useRef<Note[]>(loaded.notes);
  const unsaved = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [pending, setPending] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [selectedId, setSelectedId] = useState<string | null>(() => {
    const sorted = [...loaded.notes].sort(byRecency);
    return sorted.find((n) => n.id === initialNoteId)?.id ?? sorted[0]?.id ?? null;
  });
  const [scope, setScope] = useState<"all" | "project">("all");
  const [filter, setFilter] = useState("");
  const [preview, setPreview] = useState(false);
  const [now, setNow] = useState(() => Date.now());

  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), CLOCK_MS);
    return () => clearInterval(t);
  }, []);

  const setNotes = (next: Note[]) => {
    working.current = next;
    setNotesState(next);
  };

  // Saves the working list against what this panel last loaded or saved;
  // true when nothing is left unsaved.
  const flush = useCallback((): boolean => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    setPending(false);
    if (!unsaved.current || readOnly) return !unsaved.current;
    const list = working.current;
    const result = saveNotes(list, lastSaved.current);
    if (result.ok) {
      lastSaved.current = list;
      unsaved.current = false;
      setSaveError(null);
      setFailed(false);
      return true;
    }
    setSaveError(result.error);
    setFailed(true);
    return false;
  }, [readOnly]);

  useEffect(() => () => void flush(), [flush]);

  const changed = (next: Note[]) => {
    setNotes(next);
    unsaved.current = true;
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(flush, AUTOSAVE_MS);
    setPending(true);
  };

  const edit = (id: string, patch: Partial<Note>) => {
    if (readOnly) return;
    changed(working.current.map((n) => (n.id === id ? { ...n, ...patch, updatedAt: Date.now() } : n)));
  };

  const activeScope = project ? scope : "all";
  const shown = useMemo(
    () =>
      notes
        .filter((n) => (activeScope === "all" || n.projectId === project?.id) && matchesFilter(n, filter))
        .sort(byRecency),
    [notes, activeScope, project?.id, filter],
  );
  const selected = notes.find((n) => n.id === selectedId) ?? null;

  const select = (id: string) => {
    flush();
    setSelectedId(id);
  };

  const create = () => {
    if (readOnly) return;
    flush();
    const at = Date.now();
    const note: Note = { id: newNoteId(at), title: "", body: "", updatedAt: at };
    if (activeScope === "project" && project) note.projectId = project.id;
    working.current = [note, ...working.current];
    setNotesState(working.current);
    unsaved.current = true;
    setSelectedId(note.id);
    setPreview(false);
    flush();
  };

  const remove = async (note: Note) => {
    if (readOnly) return;
    setNotice(null);
    let yes: boolean;
    try {
      yes = await confirm(`Delete "${displayTitle(note)}"? This cannot be undone.`, { title: "Delete note", kind: "warning" });
    } catch {
      setNotice("Could not open delete confirmation. Please try again.");
      return;
    }
    if (!yes) return;
    const rest = working.current.filter((n) => n.id !== note.id);
    working.current = rest;
    setNotesState(rest);
    unsaved.current = true;
    if (selectedId === note.id) setSelectedId([...rest].sort(byRecency)[0]?.id ?? null);
    flush();
  };

  const close = async () => {
    if (flush()) return onClose();
    let yes: boolean;
    try {
      yes = await confirm("Your notes could not be saved. Close and lose unsaved changes?", { title: "Unsaved notes", kind: "warning" });
    } catch {
      setNotice("Could not open close confirmation. Your unsaved notes remain here.");
      return;
    }
    if (yes) {
      // Closing loses the edits on purpose: nothing is saved on the way out.
      unsaved.current = false;
      onClose();
    }
  };

  const status = readOnly ? "Read only" : pending ? "Saving…" : failed ? "Not saved" : "Saved";

  return (
    <FeatureDialog
      title="Notes"
      description="Freeform developer notes, saved locally and offline. Plain text — nothing sensitive is stored."
      className="notes-panel"
      onClose={() => void close()}
    >
      {loaded.error && (
        <p className="feature-error" role="alert">
          {loaded.error}
        </p>
      )}
      {saveError && (
        <div className="feature-error notes-save-error" role="alert">
          <span>{saveError}</span>{" "}
          <button type="button" className="btn" onClick={() => flush()}>
            Retry save
          </button>
        </div>
      )}
      {notice && (
        <p className="feature-error" role="alert">
          {notice}
        </p>
      )}
      <div className="notes-body">
        <div className="notes-list-side">
          {!readOnly && (
            <button type="button" className="btn notes-new" onClick={create}>
              {" New note"}
            </button>
          )}
          {project && (
            <div className="notes-scope" role="group">
              <button type="button" className="btn" aria-pressed={activeScope === "all"} onClick={() => setScope("all")}>
                All notes
              </button>
              <button type="button" className="btn" aria-pressed={activeScope === "project"} onClick={() => setScope("project")}>
                This project
              </button>
            </div>
          )}
          <input className="notes-filter" placeholder="Filter notes…" aria-label="Filter notes…" value={filter} onChange={(e) => setFilter(e.target.value)} />
          {shown.length === 0 ? (
            <p className="muted notes-empty">{notes.length === 0 ? "No notes yet. Create one." : "No notes match."}</p>
          ) : (
            <ul className="notes-list">
              {shown.map((n) => (
                <li key={n.id} className={n.id === selectedId ? "notes-item is-selected" : "notes-item"} data-note-id={n.id}>
                  <button type="button" className="notes-item-main" onClick={() => select(n.id)}>
                    <span className="notes-item-title">{displayTitle(n)}</span>
                    {n.projectId && (
                      <span className="notes-attached" title="Attached to a project">
                        ●
                      </span>
                    )}
                    <span className="muted notes-item-time">{relativeTime(n.updatedAt, now)}</span>
                  </button>
                  {!readOnly && (
                    <button type="button" className="notes-delete" aria-label="Delete note" title="Delete note" onClick={() => void remove(n)}>
                      ×
                    </button>
                  )}
                </li>
              ))}
            </ul>
          )}
        </div>
        <div className="notes-editor-side">
          {selected ? (
            <>
              <div className="notes-editor-head">
                <input
                  className="notes-title"
                  aria-label="Title"
                  placeholder="Title"
                  value={selected.title}
                  readOnly={readOnly}
                  onChange={(e) => edit(selected.id, { title: e.target.value })}
                />
                <span className="muted notes-status" role="status">
                  {status}
                </span>
                <button type="button" className="btn notes-preview-toggle" onClick={() => setPreview((p) => !p)}>
                  {preview ? "Edit" : "Preview"}
                </button>
              </div>
              {project && (
                <label className="label-inline">
                  <input
                    type="checkbox"
                    checked={selected.projectId === project.id}
                    disabled={readOnly}
                    onChange={(e) => edit(selected.id, { projectId: e.target.checked ? project.id : undefined })}
                  />
                  Attach to {project.name}
                </label>
              )}
              {preview ? (
                <div
                  className="notes-preview markdown-body"
                  aria-label="Markdown preview"
                  dangerouslySetInnerHTML={{ __html: renderNoteMarkdown(selected.body) }}
                />
              ) : (
                <textarea
                  className="notes-text"
                  aria-label="Note"
                  placeholder="Write your note in Markdown…"
                  value={selected.body}
                  readOnly={readOnly}
                  onChange={(e) => edit(selected.id, { body: e.target.value })}
                />
              )}
            </>
          ) : (
            <p className="muted notes-none">Select a note, or create a new one.</p>
          )}
        </div>
      </div>
    </FeatureDialog>
  );
}

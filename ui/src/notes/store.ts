// The notes collection in local storage. It refuses to overwrite what it
// could not read completely, or what changed since this panel last loaded
// or saved it, so a damaged or concurrently edited collection is never
// silently replaced.
import { cleanNote, type Note } from "./model";

export const NOTES_KEY = "pelko.notes.v1";
const TEXT_LIMIT = 8_388_608;

export const LOAD_ERROR =
  "Could not load all saved notes. Editing is disabled to protect stored data; restore storage access or repair the saved data, then reopen Notes.";
export const SAVE_CHANGED =
  "Could not save notes: saved data changed outside this panel or is unreadable. Copy your unsaved edits, then reopen Notes to load the latest data.";
export const SAVE_INVALID = "Could not save notes: a note is invalid or exceeds the 1,000,000-character body limit.";
export const SAVE_TOO_LARGE = "Could not save notes: the collection exceeds the storage size limit.";
export const SAVE_FAILED =
  "Could not save notes. Storage may be full or unavailable. Your edits are still in this panel; copy them before closing or retry saving.";

export interface NotesStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}
const pageStorage = (): NotesStorage => globalThis.localStorage;

export type SaveResult = { ok: true } | { ok: false; error: string };

// The valid notes; anything that could not be read is reported once.
export function loadNotes(onError: (message: string) => void, storage: () => NotesStorage = pageStorage): Note[] {
  let value: unknown;
  try {
    const text = storage().getItem(NOTES_KEY);
    if (text === null) return [];
    if (text.length > TEXT_LIMIT) throw new Error("too long");
    value = JSON.parse(text);
  } catch {
    onError(LOAD_ERROR);
    return [];
  }
  if (!Array.isArray(value)) {
    onError(LOAD_ERROR);
    return [];
  }
  const seen = new Set<string>();
  const notes: Note[] = [];
  let damaged = false;
  for (const raw of value) {
    const note = cleanNote(raw);
    if (!note || seen.has(note.id)) damaged = true;
    else {
      seen.add(note.id);
      notes.push(note);
    }
  }
  if (damaged) onError(LOAD_ERROR);
  return notes;
}

// The notes as they would be stored; null when one is invalid or repeated.
function cleanList(list: readonly Note[]): Note[] | null {
  const seen = new Set<string>();
  const out: Note[] = [];
  for (const raw of list) {
    const note = cleanNote(raw);
    if (!note || seen.has(note.id)) return null;
    seen.add(note.id);
    out.push(note);
  }
  return out;
}

export function saveNotes(list: readonly Note[], lastSaved?: readonly Note[], storage: () => NotesStorage = pageStorage): SaveResult {
  if (lastSaved) {
    let unreadable = false;
    const stored = loadNotes(() => (unreadable = true), storage);
    const expected = cleanList(lastSaved);
    if (unreadable || !expected || JSON.stringify(stored) !== JSON.stringify(expected)) return { ok: false, error: SAVE_CHANGED };
  }
  const notes = cleanList(list);
  if (!notes) return { ok: false, error: SAVE_INVALID };
  const text = JSON.stringify(notes);
  if (text.length > TEXT_LIMIT) return { ok: false, error: SAVE_TOO_LARGE };
  try {
    storage().setItem(NOTES_KEY, text);
  } catch {
    return { ok: false, error: SAVE_FAILED };
  }
  return { ok: true };
}

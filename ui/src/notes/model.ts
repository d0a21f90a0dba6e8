// Notes: the note's form, how a note is named and ordered in the list, and
// the relative times beside it.

export interface Note {
  id: string;
  title: string;
  body: string;
  updatedAt: number;
  projectId?: string;
}

export const BODY_LIMIT = 1_000_000;

// The note as it is kept; null when it is not one. An empty or non-text
// project is no project.
export function cleanNote(raw: unknown): Note | null {
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.id !== "string" || !r.id || typeof r.title !== "string" || typeof r.body !== "string") return null;
  if (r.body.length > BODY_LIMIT || typeof r.updatedAt !== "number" || !Number.isFinite(r.updatedAt)) return null;
  const note: Note = { id: r.id, title: r.title, body: r.body, updatedAt: r.updatedAt };
  if (typeof r.projectId === "string" && r.projectId) note.projectId = r.projectId;
  return note;
}

export function displayTitle(note: Pick<Note, "title" | "body">): string {
  const title = note.title.trim();
  if (title) return title;
  const line = note.body.split(/\r\n|\n|\r/).find((l) => l.trim());
  return line ? line.trim() : "Untitled note";
}

export const byRecency = (a: Note, b: Note): number =>
  b.updatedAt - a.updatedAt || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0);

// Case-insensitive, over the shown title and the body.
export function matchesFilter(note: Note, filter: string): boolean {
  const f = filter.toLowerCase();
  return !f || displayTitle(note).toLowerCase().includes(f) || note.body.toLowerCase().includes(f);
}

export function newNoteId(now: number, random: () => number = Math.random): string {
  try {
    if (typeof crypto?.randomUUID === "function") return crypto.randomUUID();
  } catch {
    // falls through to the time-based form
  }
  let tail = "";
  for (let i = 0; i < 8; i++) tail += Math.floor(random() * 36).toString(36);
  return `note-${now.toString(36)}-${tail}`;
}

const SEC = 1000;
const MIN = 60 * SEC;
const HOUR = 60 * MIN;
const DAY = 24 * HOUR;

export function relativeTime(then: number, now: number): string {
  const age = Math.max(0, now - then);
  const unit = (n: number, word: string) => `${n} ${word}${n === 1 ? "" : "s"} ago`;
  if (age < 10 * SEC) return "just now";
  if (age < MIN) return `${Math.floor(age / SEC)} sec ago`;
  if (age < HOUR) return `${Math.floor(age / MIN)} min ago`;
  if (age < DAY) return unit(Math.floor(age / HOUR), "hour");
  if (age < 30 * DAY) return unit(Math.floor(age / DAY), "day");
  if (age < 365 * DAY) return unit(Math.floor(age / (30 * DAY)), "month");
  return unit(Math.floor(age / (365 * DAY)), "year");
}

// The page's one debugging timeline: opt-in, kept in local storage on this
// device only. Tools capture an action in two steps: `begin` when it starts
// (the revision lookup starts then) and `record` when it ends. A token
// records once, and only into the generation it was issued in: clearing or
// switching capture on or off drops recordings still waiting.
import { isEntryId, normalizeEntries, normalizeEntry, usableRevision, type TimelineEntry, type TimelineFields, type TimelineOutcome } from "./model";

export const TIMELINE_KEY = "pelko.timeline.v1";
const STORED_LIMIT = 2_097_152;
export const REVISION_WAIT_MS = 3000;

// The part of a project the timeline uses.
export interface TimelineProject {
  id: string;
  location: { kind: string; hostId?: string };
}

export interface TimelineProvision {
  project: TimelineProject | null;
  // The Git revision of HEAD at the project, null when there is none.
  revision(project: TimelineProject): Promise<string | null>;
}
export type TimelineProvider = () => TimelineProvision;

export interface TimelineSnapshot {
  readonly enabled: boolean;
  readonly entries: readonly TimelineEntry[];
  // The key could not be read or the last write failed: the state lives in
  // memory for this session.
  readonly storageError: boolean;
}

export interface CaptureToken {
  readonly generation: number;
  readonly startedAt: number;
  readonly projectId: string | null;
  readonly revision: Promise<string | null>;
}

export interface TimelineStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export interface TimelineDeps {
  storage(): TimelineStorage;
  now(): number;
  uuid(): string;
}

const browserDeps: TimelineDeps = {
  storage: () => globalThis.localStorage,
  now: () => Date.now(),
  uuid: () => crypto.randomUUID(),
};

export type TimelineStore = ReturnType<typeof createTimelineStore>;

export function createTimelineStore(deps: TimelineDeps = browserDeps) {
  let opened = false;
  let state: TimelineSnapshot = Object.freeze({ enabled: false, entries: Object.freeze([]), storageError: false });
  let generation = 0;
  let provider: TimelineProvider | null = null;
  const used = new WeakSet<CaptureToken>();
  const listeners = new Set<() => void>();

  const set = (next: Partial<TimelineSnapshot>) => {
    state = Object.freeze({ ...state, ...next });
  };

  // Read once, on first use (the page's start).
  const open = () => {
    if (opened) return;
    opened = true;
    let text: string | null;
    try {
      text = deps.storage().getItem(TIMELINE_KEY);
    } catch {
      return set({ storageError: true });
    }
    if (text === null) return;
    let value: unknown;
    try {
      if (text.length > STORED_LIMIT) throw new Error("too long");
      value = JSON.parse(text);
    } catch {
      return set({ storageError: true });
    }
    const v = value as { enabled?: unknown; entries?: unknown } | null;
    if (!v || typeof v !== "object" || typeof v.enabled !== "boolean" || !Array.isArray(v.entries))
      return set({ storageError: true });
    set({ enabled: v.enabled, entries: Object.freeze(normalizeEntries(v.entries).map((e) => Object.freeze(e))) });
  };

  const save = () => {
    let failed = false;
    try {
      deps.storage().setItem(TIMELINE_KEY, JSON.stringify({ enabled: state.enabled, entries: state.entries }));
    } catch {
      failed = true;
    }
    set({ storageError: failed });
    for (const l of [...listeners]) l();
  };

  const setEntries = (entries: TimelineEntry[]) => set({ entries: Object.freeze(entries.map((e) => Object.freeze(e))) });

  // Never rejects: a failure, a late answer or an unusable one is null.
  const lookUpRevision = (lookup: TimelineProvision["revision"] | undefined, project: TimelineProject | null) => {
    if (!project || !lookup) return Promise.resolve(null);
    return new Promise<string | null>((resolve) => {
      const timer = setTimeout(() => resolve(null), REVISION_WAIT_MS);
      const done = (v: string | null) => {
        clearTimeout(timer);
        resolve(v);
      };
      try {
        lookup(project).then((v) => done(usableRevision(v)), () => done(null));
      } catch {
        done(null);
      }
    });
  };

  return {
    getSnapshot(): TimelineSnapshot {
      open();
      return state;
    },
    subscribe(listener: () => void): () => void {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    configure(next: TimelineProvider | null): void {
      provider = next;
    },
    setEnabled(enabled: boolean): void {
      open();
      if (state.enabled !== enabled) generation++;
      set({ enabled });
      save();
    },
    clear(): void {
      open();
      generation++;
      setEntries([]);
      save();
    },
    retryStorage(): void {
      open();
      save();
    },
    pin(id: string, pinned: boolean): void {
      open();
      const i = state.entries.findIndex((e) => e.id === id);
      if (i < 0 || state.entries[i].pinned === pinned) return;
      const entries = [...state.entries];
      entries[i] = { ...entries[i], pinned };
      setEntries(entries);
      save();
    },
    // Null while capture is off. Without a project given, the active one.
    begin(project?: TimelineProject | null): CaptureToken | null {
      open();
      if (!state.enabled) return null;
      let provision: TimelineProvision | null = null;
      try {
        provision = provider?.() ?? null;
      } catch {
        provision = null;
      }
      const p = project === undefined ? (provision?.project ?? null) : project;
      return Object.freeze({
        generation,
        startedAt: deps.now(),
        projectId: p && isEntryId(p.id) ? p.id : null,
        revision: lookUpRevision(provision?.revision, p),
      });
    },
    // True when the entry was added; never throws.
    async record(
      token: CaptureToken | null,
      fields: TimelineFields,
      outcome: TimelineOutcome,
      durationMs?: number,
    ): Promise<boolean> {
      try {
        open();
        if (!token || !state.enabled || token.generation !== generation || used.has(token)) return false;
        used.add(token);
        const at = Math.max(token.startedAt, deps.now());
        const draft = normalizeEntry({
          ...fields,
          id: deps.uuid(),
          at,
          startedAt: token.startedAt,
          durationMs: durationMs ?? at - token.startedAt,
          projectId: token.projectId,
          revision: null,
          outcome,
          pinned: fields.tool === "log",
        });
        if (!draft) return false;
        const revision = await token.revision;
        if (!state.enabled || token.generation !== generation) return false;
        setEntries(normalizeEntries([...state.entries, { ...draft, revision }]));
        save();
        return true;
      } catch {
        return false;
      }
    },
  };
}

export const timeline = createTimelineStore();

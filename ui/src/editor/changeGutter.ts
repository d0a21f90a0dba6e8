// Keeps each tab's change marks and line blame: computed for saved (clean)
// buffers only, the latest run per tab counting, recomputed after loads,
// saves, showing a tab and a pause in typing.
import type { EditorView } from "@codemirror/view";
import type { HostRecord } from "../bridge/backend";
import type { EditorDocuments, EditorTab } from "./documents";
import { setChangeMarks } from "./extrasView";
import {
  blameLine, blameText, changedLines, GUTTER_BUFFER_LIMIT_BYTES, UNSAVED_BLAME_TEXT, type BlameRecord, type LineMarks, type Starter,
} from "./gitGutter";
import { utf8Length } from "./textRules";

export const GUTTER_WAIT_MS = 600;

export interface GutterDeps {
  docs: EditorDocuments;
  sshBlocked(): boolean;
  // The view when it shows this tab.
  viewFor(id: string): EditorView | null;
  start?: Starter;
}

export class ChangeGutterController {
  blameEnabled = false;
  private readonly marks = new Map<string, LineMarks | null>();
  private readonly generations = new Map<string, number>();
  private readonly aborts = new Map<string, AbortController>();
  private readonly timers = new Map<string, ReturnType<typeof setTimeout>>();
  private readonly blames = new Map<string, Map<number, Promise<BlameRecord | null>>>();

  constructor(private readonly deps: GutterDeps) {}

  // Undefined: no profile can be had now (so nothing runs).
  private profileFor(tab: EditorTab): HostRecord | null | undefined {
    if (tab.location.kind !== "ssh") return null;
    if (this.deps.sshBlocked()) return undefined;
    return this.deps.docs.knownHost(tab.location.hostId) ?? undefined;
  }

  private show(id: string, marks: LineMarks | null): void {
    this.deps.viewFor(id)?.dispatch({ effects: setChangeMarks.of(marks) });
  }

  private stop(id: string): void {
    this.aborts.get(id)?.abort();
    this.aborts.delete(id);
    const t = this.timers.get(id);
    if (t !== undefined) clearTimeout(t);
    this.timers.delete(id);
  }

  async compute(id: string): Promise<void> {
    const tab = this.deps.docs.tab(id);
    if (!tab || tab.status !== "ready") return;
    const generation = (this.generations.get(id) ?? 0) + 1;
    this.generations.set(id, generation);
    this.stop(id);
    if (tab.dirty) return;
    const profile = this.profileFor(tab);
    if (this.overLimit(id) || profile === undefined) {
      this.marks.set(id, null);
      this.show(id, null);
      return;
    }
    const abort = new AbortController();
    this.aborts.set(id, abort);
    const marks = await changedLines(tab.location, tab.path, profile, abort.signal, this.deps.start);
    if (abort.signal.aborted || this.generations.get(id) !== generation || !this.deps.docs.tab(id)) return;
    this.aborts.delete(id);
    this.marks.set(id, marks ?? new Map());
    this.show(id, marks ?? new Map());
  }

  // A text's UTF-8 size is at least its length in UTF-16 units, so a longer
  // buffer is over the limit without being joined and encoded.
  private overLimit(id: string): boolean {
    const state = this.deps.docs.stateOf(id);
    if (!state || state.doc.length > GUTTER_BUFFER_LIMIT_BYTES) return true;
    const text = this.deps.docs.bufferText(id);
    return text === null || utf8Length(text) > GUTTER_BUFFER_LIMIT_BYTES;
  }

  // After a load or a save: what was known of the file is gone.
  reset(id: string): void {
    this.marks.delete(id);
    this.blames.delete(id);
    void this.compute(id);
  }

  shown(id: string): void {
    const tab = this.deps.docs.tab(id);
    if (!tab) return;
    if (!tab.dirty) this.show(id, this.marks.get(id) ?? null);
    void this.compute(id);
  }

  changed(id: string): void {
    this.stop(id);
    this.timers.set(id, setTimeout(() => {
      this.timers.delete(id);
      void this.compute(id);
    }, GUTTER_WAIT_MS));
  }

  storedMarks(id: string): LineMarks | null {
    return this.marks.get(id) ?? null;
  }

  // The blame tooltip's lines for a 1-based line of the shown tab; none for no tooltip.
  async blame(id: string, line: number): Promise<string[] | null> {
    const tab = this.deps.docs.tab(id);
    if (!this.blameEnabled || !tab || tab.status !== "ready" || !this.deps.viewFor(id)) return null;
    if (tab.dirty) return [UNSAVED_BLAME_TEXT];
    const profile = this.profileFor(tab);
    if (profile === undefined) return null;
    let cache = this.blames.get(id);
    if (!cache) this.blames.set(id, (cache = new Map()));
    let pending = cache.get(line);
    if (!pending) {
      pending = blameLine(tab.location, tab.path, line, profile, undefined, this.deps.start);
      cache.set(line, pending);
    }
    const record = await pending;
    return record ? blameText(record, Date.now() / 1000) : null;
  }

  closeTab(id: string): void {
    this.stop(id);
    for (const m of [this.marks, this.generations, this.blames]) m.delete(id);
  }

  // The panel closed: every run and wait ends.
  stopAll(): void {
    for (const id of [...this.aborts.keys(), ...this.timers.keys()]) this.stop(id);
  }
}

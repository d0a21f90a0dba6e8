// The live side of output triggers, one for the page: the current matcher,
// a line splitter per pane, the notification throttle and the highlights.
// Output routing feeds it after each chunk a pane's widget has parsed; it
// applies the answers only while matcher, session and pane are unchanged.
import type { IDecoration, IDecorationOptions, IMarker, Terminal } from "@xterm/xterm";
import { TriggerLineSplitter } from "./lineSplitter";
import { TriggerMatcher, type MatchWorker, type TriggerHit } from "./matcher";
import { FALLBACK_HIGHLIGHT, loadTriggers, STORAGE_FAILED, storeTriggers, type Trigger } from "./triggers";

export const NOTIFY_INTERVAL_MS = 5000;
export const MAX_THROTTLE_KEYS = 1000;
export const HIGHLIGHT_MS = 10_000;
export const MAX_HIGHLIGHTS = 100;
export const HIGHLIGHT_SEARCH_LINES = 100;

// The DOM renderer paints a decoration's background only into the cells it
// draws, and a row is drawn only up to its last cell with a character or a
// background of its own; the WebGL renderer paints every cell. So under the
// DOM renderer the decoration's own element fills the rest of the row, and
// leaves the drawn cells (and their text) as they are.
export function rowEndFill(drawn: number, cols: number, color: string, domRenderer: boolean): string {
  if (!domRenderer || drawn >= cols) return "";
  const at = `${((drawn / cols) * 100).toFixed(4)}%`;
  return `linear-gradient(to right, transparent ${at}, ${color} ${at})`;
}

type Cells = { length: number; getCell(x: number): { getChars(): string; isBgDefault(): boolean } | undefined };

// The cells of a row the DOM renderer draws (those up to the last one with
// a character or a background).
export function drawnCells(line: Cells | undefined, cols: number): number {
  if (!line) return 0;
  for (let x = Math.min(cols, line.length) - 1; x >= 0; x--) {
    const cell = line.getCell(x);
    if (cell && (cell.getChars() !== "" || !cell.isBgDefault())) return x + 1;
  }
  return 0;
}

// What highlighting needs of a pane's widget.
export type TriggerTerminal = Pick<Terminal, "buffer" | "cols" | "registerMarker"> & {
  registerDecoration(options: IDecorationOptions): IDecoration | undefined;
};

export interface TriggerHost {
  paneOfSession(sessionId: number): string | undefined;
  terminalOf(paneId: string): TriggerTerminal | undefined;
  notify(title: string, body: string): void;
  now?(): number;
  storage?: Pick<Storage, "getItem" | "setItem">;
  makeWorker?: () => MatchWorker;
}

interface Highlight {
  marker: IMarker;
  decoration: IDecoration | undefined;
  timer: ReturnType<typeof setTimeout>;
}

export class TriggerRuntime {
  private list: Trigger[] = [];
  private matcher: TriggerMatcher | null = null;
  private readonly splitters = new Map<string, { sessionId: number; splitter: TriggerLineSplitter }>();
  private readonly throttle = new Map<string, number>();
  private readonly highlights: Highlight[] = [];
  private error: string | null = null;
  private readonly listeners = new Set<() => void>();
  private revision = 0;

  constructor(private readonly host: TriggerHost) {}

  // Loads the stored list and starts on it.
  start(): void {
    this.setTriggers(loadTriggers(this.storage()));
  }

  triggers(): readonly Trigger[] {
    return this.list;
  }

  runtimeError(): string | null {
    return this.error;
  }

  // Changes on every change listeners should redraw for.
  version(): number {
    return this.revision;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  setTriggers(list: Trigger[]): void {
    this.list = list;
    this.error = null;
    if (!storeTriggers(list, this.storage())) this.error = STORAGE_FAILED;
    this.matcher?.dispose();
    this.clearHighlights();
    this.matcher = null;
    if (list.some((t) => t.enabled)) this.matcher = new TriggerMatcher(list, (text) => this.reportError(text), undefined, this.host.makeWorker);
    this.splitters.clear();
    this.throttle.clear();
    this.changed();
  }

  // Whether output is matched at all (a matcher exists and has not failed).
  get matching(): boolean {
    return !!this.matcher && !this.matcher.isDisposed;
  }

  scanOutput(paneId: string, sessionId: number, data: Uint8Array): void {
    if (!this.matcher || this.host.paneOfSession(sessionId) !== paneId) return;
    let entry = this.splitters.get(paneId);
    if (!entry || entry.sessionId !== sessionId) {
      entry = { sessionId, splitter: new TriggerLineSplitter() };
      this.splitters.set(paneId, entry);
    }
    const lines = entry.splitter.push(data);
    if (lines.length) this.run(paneId, sessionId, lines);
  }

  // At the end of a session, after its end line was written: the last line
  // without a newline is matched too, and the splitter goes.
  sessionEnded(paneId: string, sessionId: number, stillShown: boolean): void {
    const entry = this.splitters.get(paneId);
    if (!entry || entry.sessionId !== sessionId) return;
    this.splitters.delete(paneId);
    if (!stillShown || !this.matcher || this.host.paneOfSession(sessionId) !== paneId) return;
    const lines = entry.splitter.flush();
    if (lines.length) this.run(paneId, sessionId, lines);
  }

  forgetPane(paneId: string): void {
    this.splitters.delete(paneId);
  }

  dispose(): void {
    this.matcher?.dispose();
    this.matcher = null;
    this.clearHighlights();
    this.splitters.clear();
  }

  private run(paneId: string, sessionId: number, lines: string[]): void {
    const matcher = this.matcher!;
    void matcher.matchAll(lines).then((hits) => {
      if (matcher !== this.matcher || this.host.paneOfSession(sessionId) !== paneId) return;
      this.apply(paneId, sessionId, lines, hits);
    });
  }

  private apply(paneId: string, sessionId: number, lines: string[], hits: TriggerHit[]): void {
    for (const hit of hits) {
      const t = this.list.find((x) => x.id === hit.triggerId);
      const line = lines[hit.index];
      if (!t || !t.enabled || line === undefined) continue;
      if (t.action !== "highlight") this.notifyOnce(sessionId, t, line);
      if (t.action !== "notify") this.highlight(paneId, line, t.color ?? FALLBACK_HIGHLIGHT);
    }
  }

  private notifyOnce(sessionId: number, t: Trigger, line: string): void {
    const key = `${sessionId}:${t.id}`;
    const now = (this.host.now ?? Date.now)();
    const last = this.throttle.get(key);
    if (last !== undefined && now - last < NOTIFY_INTERVAL_MS) return;
    this.throttle.delete(key);
    this.throttle.set(key, now);
    if (this.throttle.size > MAX_THROTTLE_KEYS) this.throttle.delete(this.throttle.keys().next().value as string);
    try {
      this.host.notify(t.name, line);
    } catch {
      // A notice that cannot be shown is not an error of the trigger.
    }
  }

  private highlight(paneId: string, line: string, color: string): void {
    const term = this.host.terminalOf(paneId);
    if (!term) return;
    const buffer = term.buffer.active;
    const cursor = buffer.baseY + buffer.cursorY;
    const wanted = line.trimEnd();
    for (let y = cursor; y >= Math.max(0, cursor - HIGHLIGHT_SEARCH_LINES); y--) {
      if ((buffer.getLine(y)?.translateToString(true) ?? "").trimEnd() !== wanted) continue;
      const marker = term.registerMarker(y - cursor);
      if (!marker) return;
      const decoration = term.registerDecoration({ marker, width: term.cols, backgroundColor: color, layer: "bottom" });
      decoration?.onRender((element) => {
        const dom = element.closest(".xterm")?.querySelector(".xterm-rows") != null;
        element.style.background = rowEndFill(drawnCells(buffer.getLine(marker.line), term.cols), term.cols, color, dom);
      });
      const h: Highlight = { marker, decoration, timer: setTimeout(() => this.removeHighlight(h), HIGHLIGHT_MS) };
      this.highlights.push(h);
      while (this.highlights.length > MAX_HIGHLIGHTS) this.removeHighlight(this.highlights[0]);
      return;
    }
  }

  private removeHighlight(h: Highlight): void {
    const at = this.highlights.indexOf(h);
    if (at >= 0) this.highlights.splice(at, 1);
    clearTimeout(h.timer);
    h.decoration?.dispose();
    h.marker.dispose();
  }

  private clearHighlights(): void {
    for (const h of [...this.highlights]) this.removeHighlight(h);
  }

  private reportError(text: string): void {
    this.error = text;
    this.changed();
  }

  private changed(): void {
    this.revision++;
    for (const l of [...this.listeners]) l();
  }

  private storage(): Pick<Storage, "getItem" | "setItem"> {
    return this.host.storage ?? localStorage;
  }
}

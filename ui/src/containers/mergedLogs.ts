// Several container or pod log followers written into one bounded ring in
// order of arrival, each record tagged with its source. At most eight
// sources are occupied at once; a deselected source stays occupied until
// its run has really ended, so a ninth cannot slip in beside a run that is
// still closing.
import type { CommandHandle } from "../bridge/exec";
import { LineRing, LineSplitter, type LineFilter } from "../monitoring/logBuffer";
import { dockerLogsArgv } from "./dockerCommand";
import { kubeLogsArgv } from "./kubeCommand";

export const MERGED_CAPACITY = 5_000;
export const MAX_SOURCES = 8;
export const MERGED_LINE_CHARS = 2_000;
export const LIMIT_TEXT = "At most 8 sources can be selected. Deselect a source and wait for it to stop.";

export type LogSource =
  | { kind: "docker"; id: string; name: string }
  | { kind: "k8s"; context: string; namespace: string; pod: string; container?: string };

export type SourceStatus = "starting" | "live" | "ended" | "error" | "stopping";

export interface MergedLogRecord {
  sequence: number;
  source: string;
  label: string;
  color: string;
  text: string;
  stream: "stdout" | "stderr" | "status";
  // "[{label}] {text}", what the filter reads: made once, not every frame.
  line: string;
  // The filter the record was last tested with and its answer (see
  // `filterRecords`).
  testedWith: LineFilter | null;
  matched: boolean;
}

// The records the filter lets through. A record never changes, so its answer
// is kept with it: while the filter stays, each frame tests only the records
// that arrived since the last, not the whole ring again.
export function filterRecords(records: readonly MergedLogRecord[], filter: LineFilter): MergedLogRecord[] {
  const out: MergedLogRecord[] = [];
  for (const r of records) {
    if (r.testedWith !== filter) {
      r.testedWith = filter;
      r.matched = filter.test(r.line);
    }
    if (r.matched) out.push(r);
  }
  return out;
}

export interface SourceEntry {
  source: LogSource;
  key: string;
  label: string;
  color: string;
  selected: boolean;
  status: SourceStatus;
  detail: string;
  abort: AbortController;
  run: CommandHandle | null;
  out: LineSplitter;
  err: LineSplitter;
}

export const sourceKey = (s: LogSource): string =>
  JSON.stringify(s.kind === "docker" ? ["docker", s.id] : ["k8s", s.context, s.namespace, s.pod, s.container ?? ""]);

// eslint-disable-next-line no-control-regex
const UNSAFE_LABEL_CHARS = /[\u0000-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069]/g;

export function sourceLabel(s: LogSource): string {
  if (s.kind === "docker") return `docker/${(s.name || s.id).replace(UNSAFE_LABEL_CHARS, "").slice(0, 128)}`;
  return `k8s/${s.context}/${s.namespace}/${s.pod}${s.container ? `/${s.container}` : ""}`;
}

const PALETTE = ["var(--accent)", "var(--task-ok)", "var(--task-warn)", "var(--danger)", "var(--text)"];

export function sourceColour(key: string): string {
  let hash = 0;
  for (let i = 0; i < key.length; i += 1) hash = (Math.imul(hash, 31) + key.charCodeAt(i)) >>> 0;
  return PALETTE[hash % PALETTE.length];
}

// The class that gives a row's tag its source's colour (logs.css has one per
// colour): thousands of rows sharing a class cost the page's style less than
// each carrying the colour in its own style attribute.
export function sourceColourClass(color: string): string | null {
  const i = PALETTE.indexOf(color);
  return i < 0 ? null : `mlogs-tag-${i}`;
}

export function sourceTailArgv(s: LogSource, tail: number = 200): string[] {
  const count = Number.isInteger(tail) && tail >= 0 ? Math.min(tail, 5_000) : 200;
  return s.kind === "docker" ? dockerLogsArgv(s.id, count) : kubeLogsArgv(s.context, s.namespace, s.pod, s.container ?? null, count);
}

export type LaunchFn = (source: LogSource, argv: string[], signal: AbortSignal) => Promise<CommandHandle>;

export class MergedLogSession {
  readonly ring = new LineRing<MergedLogRecord>(MERGED_CAPACITY);
  readonly entries = new Map<string, SourceEntry>();
  private sequence = 0;
  private disposed = false;

  constructor(
    private readonly launch: LaunchFn,
    private readonly changed: (outputOnly: boolean) => void,
  ) {}

  get occupied(): number {
    let n = 0;
    for (const e of this.entries.values()) if (e.selected || e.status === "stopping") n += 1;
    return n;
  }

  // Throws the refusal (the limit, an unsafe name) and changes nothing then.
  select(source: LogSource): void {
    const key = sourceKey(source);
    if (this.disposed || this.entries.has(key)) return;
    if (this.occupied >= MAX_SOURCES) throw new Error(LIMIT_TEXT);
    const argv = sourceTailArgv(source, 200);
    const entry: SourceEntry = {
      source,
      key,
      label: sourceLabel(source),
      color: sourceColour(key),
      selected: true,
      status: "starting",
      detail: "Starting…",
      abort: new AbortController(),
      run: null,
      out: new LineSplitter(MERGED_LINE_CHARS),
      err: new LineSplitter(MERGED_LINE_CHARS),
    };
    this.entries.set(key, entry);
    this.changed(false);
    void this.follow(entry, argv);
  }

  private push(entry: SourceEntry, text: string, stream: MergedLogRecord["stream"]): void {
    this.sequence += 1;
    this.ring.push({ sequence: this.sequence, source: entry.key, label: entry.label, color: entry.color, text, stream, line: `[${entry.label}] ${text}`, testedWith: null, matched: false });
  }

  private live(entry: SourceEntry): boolean {
    return !this.disposed && entry.selected && !entry.abort.signal.aborted;
  }

  private flush(entry: SourceEntry): void {
    for (const line of entry.out.flush()) this.push(entry, line, "stdout");
    for (const line of entry.err.flush()) this.push(entry, line, "stderr");
  }

  private async follow(entry: SourceEntry, argv: string[]): Promise<void> {
    let endDetail: string;
    let ended: SourceStatus;
    try {
      const run = await this.launch(entry.source, argv, entry.abort.signal);
      entry.run = run;
      const take = (splitter: LineSplitter, stream: "stdout" | "stderr") => (text: string) => {
        if (!this.live(entry)) return;
        for (const line of splitter.split(text)) this.push(entry, line, stream);
        this.changed(true);
      };
      run.onStdoutText(take(entry.out, "stdout"));
      run.onStderrText(take(entry.err, "stderr"));
      if (!entry.selected || entry.abort.signal.aborted) run.cancel();
      else {
        entry.status = "live";
        entry.detail = "Following";
        this.changed(false);
      }
      const result = await run.onExit;
      if (result.code === 0) {
        ended = "ended";
        endDetail = "Stream ended (the source may have stopped).";
      } else {
        ended = "error";
        endDetail = `Stream exited with code ${result.code ?? "unknown"}${result.signal ? ` (${result.signal})` : ""}. See source output above.`;
      }
    } catch (e) {
      ended = "error";
      endDetail = `Stream failed: ${String(e instanceof Error ? e.message : e).replace(/^Error: /, "")}`.slice(0, 2_000);
    }
    if (this.disposed) return;
    if (entry.selected) {
      entry.status = ended;
      entry.detail = endDetail;
      this.flush(entry);
      this.push(entry, endDetail, "status");
    } else {
      this.entries.delete(entry.key);
    }
    this.changed(false);
  }

  deselect(key: string): void {
    const entry = this.entries.get(key);
    if (!entry || !entry.selected) return;
    this.flush(entry);
    this.push(entry, "Stopped following.", "status");
    entry.selected = false;
    entry.abort.abort();
    if (entry.status === "ended" || entry.status === "error") this.entries.delete(key);
    else {
      entry.status = "stopping";
      entry.detail = "Stopping…";
      entry.run?.cancel();
    }
    this.changed(false);
  }

  retry(key: string): void {
    const entry = this.entries.get(key);
    if (!entry || (entry.status !== "ended" && entry.status !== "error")) return;
    this.deselect(key);
    this.select(entry.source);
  }

  clear(): void {
    this.ring.clear();
    for (const e of this.entries.values()) {
      e.out.remainder = "";
      e.err.remainder = "";
    }
    this.changed(false);
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    for (const e of this.entries.values()) {
      e.abort.abort();
      e.run?.cancel();
    }
    this.entries.clear();
    this.ring.clear();
  }
}

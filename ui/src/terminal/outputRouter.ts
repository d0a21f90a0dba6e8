// Turns the core's `session-output` and `session-exit` events into writes to
// the right pane's widget. Output of a session whose pane does not know it
// yet waits in a bounded buffer; an end that arrives that early waits with it,
// so the pane still shows it once it learns the session. Nothing written to a
// widget is ever dropped: the core stops reading a session while too much of
// its output is unacknowledged, and the page acknowledges output once the
// widget has parsed it (or where it throws it away: a pane without a widget,
// a session no pane will show, the early buffer's overflow).
import { base64Length, decodeBase64Joined } from "../bridge/base64";
import { outputAcks } from "../bridge/outputAcks";
import { echoFirst, type EchoFirst } from "./echoFirst";

// One piece of a session's output as it came: Base64.
export type OutputChunk = string;

const chunkBytes = base64Length;

// At least what the core sends a session without an acknowledgement (its
// high mark, at most 1 MiB, and one read past it): the early output of a
// session whose pane learns of it late (a busy page gets the session's
// first output before the answer that names it) is then kept whole, as
// the core waits for the pane before it sends more.
export const PENDING_LIMIT_BYTES = 1024 * 1024 + 64 * 1024;
// Sessions held at once without a pane; the one held longest goes first.
export const PENDING_MAX_SESSIONS = 64;
export const MAX_AUTO_ATTEMPTS = 5;
// A session must stay up this long before its pane's automatic attempts
// count again from zero; a host that accepts and drops at once keeps counting.
export const STABLE_SESSION_MS = 10_000;

const GREY = "\x1b[90m";
const RESET = "\x1b[0m";
// Shown where the early buffer had to drop what came after its limit.
export const TRUNCATED_LINE = `\r\n${GREY}[output truncated]${RESET}\r\n`;

export function endLine(message: string | null | undefined): string {
  return `\r\n${GREY}[session ended${message ? `: ${message}` : ""}]${RESET}\r\n`;
}

export function reconnectDelayMs(attempt: number): number {
  return Math.min(15_000, 1000 * 2 ** attempt);
}

export function reconnectLine(attempt: number): string {
  const seconds = Math.round(reconnectDelayMs(attempt) / 1000);
  return `${GREY}[auto-reconnecting in ${seconds}s — attempt ${attempt + 1}/${MAX_AUTO_ATTEMPTS}]${RESET}\r\n`;
}

interface PendingEntry {
  bytes: number;
  chunks: OutputChunk[];
  poisoned: boolean;
  exit?: { message: string | null };
}

// Early output by session id, bounded per session and in sessions. What it
// has to drop is reported to `dropped` (session id, bytes), so the page can
// still acknowledge it.
export class PendingOutputBuffer {
  private readonly entries = new Map<number, PendingEntry>();

  constructor(
    private readonly dropped: (id: number, bytes: number) => void = () => {},
    private readonly limitBytes = PENDING_LIMIT_BYTES,
    private readonly maxSessions = PENDING_MAX_SESSIONS,
  ) {}

  push(id: number, chunk: OutputChunk, bytes: number): void {
    const e = this.entry(id);
    if (e.poisoned || e.bytes + bytes > this.limitBytes) {
      e.poisoned = true;
      this.dropped(id, bytes);
      return;
    }
    e.chunks.push(chunk);
    e.bytes += bytes;
  }

  end(id: number, message: string | null): void {
    this.entry(id).exit = { message };
  }

  take(id: number): PendingEntry | undefined {
    const e = this.entries.get(id);
    this.entries.delete(id);
    return e;
  }

  drop(id: number): void {
    const e = this.entries.get(id);
    this.entries.delete(id);
    if (e?.bytes) this.dropped(id, e.bytes);
  }

  clear(): void {
    this.entries.clear();
  }

  get size(): number {
    return this.entries.size;
  }

  private entry(id: number): PendingEntry {
    let e = this.entries.get(id);
    if (!e) {
      if (this.entries.size >= this.maxSessions) this.drop(this.entries.keys().next().value as number);
      e = { bytes: 0, chunks: [], poisoned: false };
      this.entries.set(id, e);
    }
    return e;
  }
}

export interface WritableTerminal {
  write(data: string | Uint8Array, callback?: () => void): void;
}

// Output of one delivery waiting for its widget, or a line of our own.
interface Queued {
  data: Uint8Array | string;
  // How much of `data` has been handed to the widget.
  at: number;
  sessionId: number;
  scan?: (data: Uint8Array) => void;
  parsed?: () => void;
}

// One widget's writes. The session's chunks that arrive together (one
// delivery from the core) are decoded into one buffer and given to the
// widget in writes of up to WRITE_PIECE_BYTES, no more than
// WRITE_AHEAD_BYTES ahead of its parsing: the widget parses a write whole
// before it yields, and parses what it holds in one go until its time slice
// ends, so larger writes or more of them would hold up keystrokes, their
// echo and drawing; and what it does not hold yet can wait while another
// pane's echo goes first. The widget's callback acknowledges each write, so
// what waits here is within the core's flow window. Lines of our own (end of
// session, reconnect notices) keep their place after the output before them.
export const WRITE_PIECE_BYTES = 16 * 1024;
export const WRITE_AHEAD_BYTES = 2 * WRITE_PIECE_BYTES;

export class PaneWriter {
  private chunks: OutputChunk[] = [];
  private sessionId = -1;
  private tap: ((bytes: Uint8Array) => void) | undefined;
  private scan: ((data: Uint8Array) => void) | undefined;
  private queued = false;
  private readonly waiting: Queued[] = [];
  // Session output given to the widget and not yet parsed by it.
  private handed = 0;
  private readonly resume = () => this.pump();
  // Bytes received for the widget and not yet parsed by it.
  unparsed = 0;
  // Bytes of session output the widget has parsed since it was made.
  parsed = 0;

  constructor(
    private readonly term: WritableTerminal,
    private readonly acknowledge: (sessionId: number, bytes: number) => void,
    private readonly defer: (fn: () => void) => void,
    private readonly gate: EchoFirst = echoFirst,
  ) {}

  // `scan` gets each piece once the widget has parsed it.
  write(sessionId: number, chunk: OutputChunk, tap?: (bytes: Uint8Array) => void, scan?: (data: Uint8Array) => void): void {
    if (this.chunks.length && sessionId !== this.sessionId) this.flush();
    this.sessionId = sessionId;
    this.tap = tap;
    this.scan = scan;
    this.chunks.push(chunk);
    if (this.queued) return;
    this.queued = true;
    this.defer(() => this.flush());
  }

  writeNotice(text: string, parsed?: () => void): void {
    this.flush();
    this.waiting.push({ data: text, at: 0, sessionId: this.sessionId, parsed });
    this.pump();
  }

  flush(): void {
    this.queued = false;
    const chunks = this.chunks;
    this.chunks = [];
    if (!chunks.length) return;
    const bytes = decodeBase64Joined(chunks);
    if (!bytes.length) return;
    this.tap?.(bytes);
    this.unparsed += bytes.length;
    this.waiting.push({ data: bytes, at: 0, sessionId: this.sessionId, scan: this.scan });
    this.pump();
  }

  // Hands the widget what waits, up to the limit ahead of its parsing. A
  // widget may parse inside a write and the gate may let this writer go on
  // while it is asked: a call made meanwhile is left to the loop running.
  private pumping = false;

  private pump(): void {
    if (this.pumping) return;
    this.pumping = true;
    try {
      this.pumpNow();
    } finally {
      this.pumping = false;
    }
  }

  private pumpNow(): void {
    while (this.waiting.length && this.handed < WRITE_AHEAD_BYTES) {
      if (this.gate.holds(this.term, this.resume)) return;
      const q = this.waiting[0];
      if (typeof q.data === "string") {
        this.waiting.shift();
        this.term.write(q.data, q.parsed);
        continue;
      }
      const end = Math.min(q.data.length, q.at + WRITE_PIECE_BYTES);
      const piece = q.data.subarray(q.at, end);
      q.at = end;
      if (end === q.data.length) this.waiting.shift();
      this.writePiece(piece, q.sessionId, q.scan);
    }
  }

  private writePiece(data: Uint8Array, sessionId: number, scan: ((data: Uint8Array) => void) | undefined): void {
    const size = data.length;
    this.handed += size;
    this.term.write(data, () => {
      this.handed -= size;
      this.unparsed -= size;
      this.parsed += size;
      this.acknowledge(sessionId, size);
      scan?.(data);
      this.gate.parsed(this.term);
      this.pump();
    });
  }
}

export interface RouterPane {
  kind: string;
  command?: unknown;
  status: string;
}

// What the router needs of the root; everything is read at the moment of use.
export interface RouterHost {
  paneOfSession(id: number): string | undefined;
  terminalOf(paneId: string): WritableTerminal | undefined;
  pane(paneId: string): RouterPane | undefined;
  generation(paneId: string): number | undefined;
  autoReconnect(): boolean;
  // Record updates the root applies to its pane table.
  opened(paneId: string, sessionId: number): void;
  ended(paneId: string, message: string | null): void;
  // The root's reconnect, run when an automatic attempt's timer fires.
  reconnect(paneId: string): void;
  tap?(paneId: string, bytes: Uint8Array): void;
  stopRecording?(paneId: string): void;
  // Output the pane's widget has parsed, for trigger matching.
  scan?(paneId: string, sessionId: number, data: Uint8Array): void;
  // The session's end line has been parsed (shown: the pane had a widget).
  scanEnded?(paneId: string, sessionId: number, shown: boolean): void;
  now?(): number;
  setTimer?(fn: () => void, ms: number): unknown;
  clearTimer?(handle: unknown): void;
  // The page's acknowledgement of consumed output (default: to the core).
  acknowledge?(sessionId: number, bytes: number): void;
  // When the chunks of one delivery are joined into one write (default:
  // once the delivery's events have all been handed out).
  defer?(fn: () => void): void;
  // Whose output waits while a key's echo is awaited (default: the page's).
  echoFirst?: EchoFirst;
}

export class SessionEventRouter {
  readonly pending: PendingOutputBuffer;
  private readonly attempts = new Map<string, number>();
  private readonly timers = new Map<string, unknown>();
  private readonly openedAt = new Map<string, number>();
  // Sessions whose pane was gone before it learnt them: their later events are dropped.
  private readonly abandoned = new Set<number>();
  private readonly writers = new WeakMap<WritableTerminal, PaneWriter>();
  private readonly acknowledge: (sessionId: number, bytes: number) => void;
  private active = true;

  constructor(private readonly host: RouterHost) {
    this.acknowledge = host.acknowledge?.bind(host) ?? ((id, bytes) => outputAcks.session(id, bytes));
    this.pending = new PendingOutputBuffer(this.acknowledge);
  }

  output(id: number, data: OutputChunk): void {
    if (!this.active) return;
    const bytes = chunkBytes(data);
    if (bytes < 0) return;
    if (this.abandoned.has(id)) return this.acknowledge(id, bytes);
    const paneId = this.host.paneOfSession(id);
    if (paneId === undefined) this.pending.push(id, data, bytes);
    else this.writeChunk(paneId, id, data, bytes);
  }

  // Output given to a pane's widget and not yet parsed by it.
  unparsedBytes(paneId: string): number {
    const term = this.host.terminalOf(paneId);
    return term ? (this.writers.get(term)?.unparsed ?? 0) : 0;
  }

  // Output a pane's widget has parsed, all sessions together.
  parsedBytes(paneId: string): number {
    const term = this.host.terminalOf(paneId);
    return term ? (this.writers.get(term)?.parsed ?? 0) : 0;
  }

  exit(id: number, message: string | null | undefined): void {
    if (!this.active) return;
    const text = typeof message === "string" && message !== "" ? message : null;
    if (this.abandoned.delete(id)) return;
    const paneId = this.host.paneOfSession(id);
    if (paneId === undefined) {
      this.pending.end(id, text);
      return;
    }
    this.pending.drop(id);
    this.ended(paneId, id, text);
  }

  // The pane knows its session: what waited is written in arrival order
  // before any later chunk, then the record opens.
  ready(paneId: string, sessionId: number): void {
    this.cancelReconnect(paneId);
    this.openedAt.set(paneId, this.now());
    const held = this.pending.take(sessionId);
    if (held) {
      for (const chunk of held.chunks) this.writeChunk(paneId, sessionId, chunk, chunkBytes(chunk));
      if (held.poisoned) this.notice(paneId, TRUNCATED_LINE);
    }
    this.host.opened(paneId, sessionId);
    if (held?.exit) this.ended(paneId, sessionId, held.exit.message);
  }

  // A session the page will never show (its pane went away first).
  abandon(sessionId: number): void {
    this.pending.drop(sessionId);
    this.abandoned.add(sessionId);
    if (this.abandoned.size > PENDING_MAX_SESSIONS) this.abandoned.delete(this.abandoned.values().next().value as number);
  }

  cancelReconnect(paneId: string): void {
    const t = this.timers.get(paneId);
    if (t !== undefined) (this.host.clearTimer ?? clearTimeout)(t as never);
    this.timers.delete(paneId);
  }

  // A reconnect the user asked for starts the automatic count again.
  resetAttempts(paneId: string): void {
    this.attempts.delete(paneId);
  }

  attemptsOf(paneId: string): number {
    return this.attempts.get(paneId) ?? 0;
  }

  forgetPane(paneId: string): void {
    this.cancelReconnect(paneId);
    this.attempts.delete(paneId);
    this.openedAt.delete(paneId);
  }

  dispose(): void {
    this.active = false;
    for (const paneId of [...this.timers.keys()]) this.cancelReconnect(paneId);
    this.pending.clear();
  }

  private now(): number {
    return (this.host.now ?? Date.now)();
  }

  private writerFor(term: WritableTerminal): PaneWriter {
    let w = this.writers.get(term);
    if (!w) {
      w = new PaneWriter(term, this.acknowledge, this.host.defer?.bind(this.host) ?? ((fn) => queueMicrotask(fn)), this.host.echoFirst);
      this.writers.set(term, w);
    }
    return w;
  }

  private writeChunk(paneId: string, sessionId: number, data: OutputChunk, bytes: number): void {
    const term = this.host.terminalOf(paneId);
    if (!term) return this.acknowledge(sessionId, bytes); // no widget: the chunk is dropped
    const tap = this.host.tap;
    const scan = this.host.scan;
    this.writerFor(term).write(
      sessionId,
      data,
      tap && ((b) => tap.call(this.host, paneId, b)),
      scan && ((d) => this.active && scan.call(this.host, paneId, sessionId, d)),
    );
  }

  // False when the pane has no widget to show the text.
  private notice(paneId: string, text: string, parsed?: () => void): boolean {
    const term = this.host.terminalOf(paneId);
    if (term) this.writerFor(term).writeNotice(text, parsed);
    return !!term;
  }

  private ended(paneId: string, sessionId: number, message: string | null): void {
    try {
      this.host.stopRecording?.(paneId);
    } catch {
      // A recording that cannot stop does not keep the end from showing.
    }
    const shown = this.notice(paneId, endLine(message), () => this.host.scanEnded?.(paneId, sessionId, this.active));
    if (!shown) this.host.scanEnded?.(paneId, sessionId, false);
    this.scheduleReconnect(paneId);
    this.host.ended(paneId, message);
  }

  private scheduleReconnect(paneId: string): void {
    const pane = this.host.pane(paneId);
    if (!pane || !this.host.autoReconnect() || pane.kind !== "ssh" || pane.command) return;
    const opened = this.openedAt.get(paneId);
    if (opened !== undefined && this.now() - opened >= STABLE_SESSION_MS) this.attempts.delete(paneId);
    const n = this.attemptsOf(paneId);
    if (n >= MAX_AUTO_ATTEMPTS) return;
    this.attempts.set(paneId, n + 1);
    this.notice(paneId, reconnectLine(n));
    this.cancelReconnect(paneId);
    const gen = this.host.generation(paneId);
    const timer = (this.host.setTimer ?? setTimeout)(() => {
      this.timers.delete(paneId);
      if (!this.active) return;
      const now = this.host.pane(paneId);
      if (!now || this.host.generation(paneId) !== gen) return;
      if (now.status !== "closed" && now.status !== "error") return;
      this.host.reconnect(paneId);
    }, reconnectDelayMs(n));
    this.timers.set(paneId, timer);
  }
}

// Turns the core's `session-output` and `session-exit` events into writes to
// the right pane's widget. Output of a session whose pane does not know it
// yet waits in a bounded buffer; an end that arrives that early waits with it,
// so the pane still shows it once it learns the session. Writes go through a
// per-widget writer that counts the bytes the widget has not yet processed:
// past a limit further chunks are dropped and a visible line says so, so a
// flood never grows the page's memory without bound.
import { base64ToBytes } from "../bridge/backend";

export const PENDING_LIMIT_BYTES = 262_144;
// Sessions held at once without a pane; the one held longest goes first.
export const PENDING_MAX_SESSIONS = 64;
// Bytes a widget may have queued but not yet parsed.
export const WRITE_LIMIT_BYTES = 8 * 1024 * 1024;
export const WRITE_RESUME_BYTES = 2 * 1024 * 1024;
// The newest output kept while a widget catches up.
export const WRITE_TAIL_BYTES = 512 * 1024;
export const MAX_AUTO_ATTEMPTS = 5;
// A session must stay up this long before its pane's automatic attempts
// count again from zero; a host that accepts and drops at once keeps counting.
export const STABLE_SESSION_MS = 10_000;

const GREY = "\x1b[90m";
const RESET = "\x1b[0m";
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
  chunks: Uint8Array[];
  poisoned: boolean;
  exit?: { message: string | null };
}

export class PendingOutputBuffer {
  private readonly entries = new Map<number, PendingEntry>();

  constructor(
    private readonly limitBytes = PENDING_LIMIT_BYTES,
    private readonly maxSessions = PENDING_MAX_SESSIONS,
  ) {}

  push(id: number, chunk: Uint8Array): void {
    const e = this.entry(id);
    if (e.poisoned || e.bytes + chunk.length > this.limitBytes) {
      e.poisoned = true;
      return;
    }
    e.chunks.push(chunk);
    e.bytes += chunk.length;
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
    this.entries.delete(id);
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
      if (this.entries.size >= this.maxSessions) this.entries.delete(this.entries.keys().next().value as number);
      e = { bytes: 0, chunks: [], poisoned: false };
      this.entries.set(id, e);
    }
    return e;
  }
}

export interface WritableTerminal {
  write(data: string | Uint8Array, callback?: () => void): void;
}

// One widget's writes, counted until the widget reports them parsed. While
// the widget is too far behind, the newest output waits in a bounded tail
// and older waiting output is dropped; once the widget has caught up, a
// truncation line and then the tail are written. So the end of a flood
// (the prompt that follows it) always shows, and memory stays bounded.
interface Held {
  data: string | Uint8Array;
  keep: boolean;
}

export class FlowControlledWriter {
  private inFlight = 0;
  private behind = false;
  private held: Held[] = [];
  private heldBytes = 0;
  private droppedSinceLine = 0;
  dropped = 0;

  constructor(
    private readonly term: WritableTerminal,
    private readonly limit = WRITE_LIMIT_BYTES,
    private readonly resume = WRITE_RESUME_BYTES,
    private readonly tail = WRITE_TAIL_BYTES,
  ) {}

  // Answers whether the chunk went to the widget at once.
  write(data: string | Uint8Array): boolean {
    if (!this.behind && this.inFlight + data.length <= this.limit) {
      this.send(data);
      return true;
    }
    this.behind = true;
    this.hold({ data, keep: false });
    return false;
  }

  // Lines of our own (end of session, reconnect notices) are never dropped
  // and keep their place after the output before them.
  writeNotice(text: string): void {
    if (this.behind) this.hold({ data: text, keep: true });
    else this.send(text);
  }

  get pendingBytes(): number {
    return this.inFlight;
  }

  private hold(item: Held): void {
    this.held.push(item);
    this.heldBytes += item.data.length;
    while (this.heldBytes > this.tail) {
      const i = this.held.findIndex((h) => !h.keep);
      if (i < 0 || i === this.held.length - 1) break;
      const [gone] = this.held.splice(i, 1);
      this.heldBytes -= gone.data.length;
      this.dropped += gone.data.length;
      this.droppedSinceLine += gone.data.length;
    }
  }

  private send(data: string | Uint8Array): void {
    const size = data.length;
    this.inFlight += size;
    this.term.write(data, () => {
      this.inFlight -= size;
      if (this.behind && this.inFlight <= this.resume) this.catchUp();
    });
  }

  private catchUp(): void {
    this.behind = false;
    const held = this.held;
    this.held = [];
    this.heldBytes = 0;
    if (this.droppedSinceLine > 0) this.send(TRUNCATED_LINE);
    this.droppedSinceLine = 0;
    for (const h of held) this.send(h.data);
  }
}

const writers = new WeakMap<WritableTerminal, FlowControlledWriter>();

export function writerFor(term: WritableTerminal): FlowControlledWriter {
  let w = writers.get(term);
  if (!w) writers.set(term, (w = new FlowControlledWriter(term)));
  return w;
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
  now?(): number;
  setTimer?(fn: () => void, ms: number): unknown;
  clearTimer?(handle: unknown): void;
}

export class SessionEventRouter {
  readonly pending = new PendingOutputBuffer();
  private readonly attempts = new Map<string, number>();
  private readonly timers = new Map<string, unknown>();
  private readonly openedAt = new Map<string, number>();
  // Sessions whose pane was gone before it learnt them: their later events are dropped.
  private readonly abandoned = new Set<number>();
  private active = true;

  constructor(private readonly host: RouterHost) {}

  output(id: number, data: string): void {
    if (!this.active || this.abandoned.has(id)) return;
    let bytes: Uint8Array;
    try {
      bytes = base64ToBytes(data);
    } catch {
      return;
    }
    const paneId = this.host.paneOfSession(id);
    if (paneId === undefined) this.pending.push(id, bytes);
    else this.writeChunk(paneId, bytes);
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
    this.ended(paneId, text);
  }

  // The pane knows its session: what waited is written in arrival order
  // before any later chunk, then the record opens.
  ready(paneId: string, sessionId: number): void {
    this.cancelReconnect(paneId);
    this.openedAt.set(paneId, this.now());
    const held = this.pending.take(sessionId);
    if (held) {
      for (const chunk of held.chunks) this.writeChunk(paneId, chunk);
      if (held.poisoned) this.notice(paneId, TRUNCATED_LINE);
    }
    this.host.opened(paneId, sessionId);
    if (held?.exit) this.ended(paneId, held.exit.message);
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

  private writeChunk(paneId: string, bytes: Uint8Array): void {
    const term = this.host.terminalOf(paneId);
    if (!term) return;
    this.host.tap?.(paneId, bytes);
    writerFor(term).write(bytes);
  }

  private notice(paneId: string, text: string): void {
    const term = this.host.terminalOf(paneId);
    if (term) writerFor(term).writeNotice(text);
  }

  private ended(paneId: string, message: string | null): void {
    try {
      this.host.stopRecording?.(paneId);
    } catch {
      // A recording that cannot stop does not keep the end from showing.
    }
    this.notice(paneId, endLine(message));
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

// One command run as an object: start, stream (bytes or decoded text per
// stream), write to standard input, cancel, and the end as a promise. The
// core may emit output and even the exit before `exec_run` has answered with
// the id; the module-wide router holds those events until the run attaches.
import {
  backend,
  base64ToBytes,
  onExecExit,
  onExecOutput,
  type ExecExit,
  type ExecOptions,
  type HostRecord,
  type Location,
} from "./backend";
import { base64Length, decodeBase64Into, joinBytes } from "./base64";
import { outputAcks } from "./outputAcks";
import { takeOutputPiece } from "./outputPieces";
import { EarlyEventRouter, sharedSubscription } from "./routing";
import { Utf8Stream } from "./textStream";

export type StreamName = "stdout" | "stderr";

export interface ExitResult {
  code: number | null;
  signal: string | null;
}

export interface CommandHandle {
  readonly execId: string;
  onStdout(listener: (chunk: Uint8Array) => void): void;
  onStderr(listener: (chunk: Uint8Array) => void): void;
  onStdoutText(listener: (text: string) => void): void;
  onStderrText(listener: (text: string) => void): void;
  // A run started with `keepLast`: output the core dropped while the page
  // was behind (what comes next does not continue what came before).
  onDropped?(listener: (stream: StreamName, bytes: number) => void): void;
  readonly onExit: Promise<ExitResult>;
  write(text: string): Promise<void>;
  cancel(): void;
}

// One output event as it came: its bytes still in Base64 (`data`), decoded
// once it is known who takes them; or, for a run started with `text`, the
// text the core made of them (`data` null) and their count.
// A piece of text sent apart that could not be had is `lost` (why), its
// bytes still counted.
interface Chunk {
  stream: StreamName;
  data: string | null;
  text: string;
  bytes: number;
  dropped?: number;
  lost?: string;
}

// The piece's text is taken as its event arrives, so that the web process
// holds it no longer than the delivery that names it.
function pieceChunk(stream: StreamName, token: string, bytes: number): Chunk {
  try {
    return { stream, data: null, text: takeOutputPiece(token), bytes };
  } catch (e) {
    return { stream, data: null, text: "", bytes, lost: String((e as Error)?.message ?? e) };
  }
}

const chunkBytes = (c: Chunk) => (c.data === null ? c.bytes : Math.max(base64Length(c.data), 0));
const utf8 = new TextEncoder();

// Output held for a stream that has no listener yet is bounded like the
// router's: a run nobody reads must not fill the page's memory. Such output
// is acknowledged at once, so a stream nobody listens to never stops the run.
export const MAX_HELD_STREAM_BYTES = 16 * 1024 * 1024;

const router = new EarlyEventRouter<string, Chunk, ExecExit>(chunkBytes);

const subscribe = sharedSubscription(() => [
  onExecOutput((p) =>
    router.item(
      p.execId,
      typeof p.dropped === "number"
        ? { stream: p.stream, data: null, text: "", bytes: 0, dropped: p.dropped }
        : typeof p.bulk === "string"
          ? pieceChunk(p.stream, p.bulk, Number(p.bytes) || 0)
          : typeof p.text === "string"
          ? { stream: p.stream, data: null, text: p.text, bytes: Number(p.bytes) || 0 }
          : { stream: p.stream, data: p.data ?? "", text: "", bytes: 0 },
    ),
  ),
  onExecExit((p) => router.final(p.execId, p)),
]);
// Once the subscription stands (it is never undone), a run goes to the core
// in the turn that asked for it: waiting a turn for a settled promise would
// put the start behind whatever that turn queued (a panel's redraw).
let subscribed = false;
async function ensureSubscribed(): Promise<void> {
  await subscribe();
  subscribed = true;
}

// Where a stream that only text listeners read has its bytes decoded: they
// become text before any listener runs and are never handed out, so one
// buffer serves every such chunk of every run.
let scratch = new Uint8Array(64 * 1024);

function scratchBytes(data: string, size: number): Uint8Array {
  if (size > scratch.length) scratch = new Uint8Array(size);
  const bytes = scratch.subarray(0, size);
  if (decodeBase64Into(data, bytes, 0) < 0) throw new Error("invalid Base64 text");
  return bytes;
}

// One output stream of a run. What reaches its listeners is acknowledged
// to the core once they have run: the core reads a run's pipes only while
// the page keeps up with them.
class Stream {
  private readonly byteListeners: ((chunk: Uint8Array) => void)[] = [];
  private readonly textListeners: ((text: string) => void)[] = [];
  // Held for a listener still to come: bytes, or text as the core sent it.
  private held: (Uint8Array | string)[] = [];
  private heldBytes = 0;
  private readonly text = new Utf8Stream();
  private listened = false;
  private textBegun = false;

  constructor(private readonly acknowledge: (bytes: number) => void) {}

  deliver(c: Chunk): void {
    if (c.data === null) this.deliverText(c.text, c.bytes);
    else this.deliverBase64(c.data);
  }

  // Text as the core made it: what a decoder of the bytes would have made,
  // but for the byte order mark that starts a stream, which a decoder
  // drops and so is dropped here.
  private deliverText(text: string, size: number): void {
    try {
      if (!this.textBegun && text) {
        this.textBegun = true;
        if (text.charCodeAt(0) === 0xfeff) text = text.slice(1);
      }
      if (!this.listened) this.hold(text);
      if (this.byteListeners.length) {
        const bytes = utf8.encode(text);
        for (const l of this.byteListeners) l(bytes);
      }
      this.emitText(text);
    } finally {
      this.acknowledge(size);
    }
  }

  private deliverBase64(data: string): void {
    const size = base64Length(data);
    if (size < 0) return; // the core sends Base64 only
    try {
      // Bytes of their own only where they are kept: by a byte listener,
      // or here for a listener still to come.
      if (!this.listened || this.byteListeners.length) {
        const bytes = base64ToBytes(data);
        if (!this.listened) this.hold(bytes);
        for (const l of this.byteListeners) l(bytes);
        if (this.textListeners.length) this.emitText(this.text.decode(bytes));
      } else {
        this.emitText(this.text.decode(scratchBytes(data, size)));
      }
    } finally {
      this.acknowledge(size);
    }
  }

  private hold(chunk: Uint8Array | string): void {
    this.held.push(chunk);
    this.heldBytes += chunk.length;
    while (this.heldBytes > MAX_HELD_STREAM_BYTES && this.held.length > 1) {
      this.heldBytes -= (this.held.shift() as Uint8Array | string).length;
    }
  }

  private emitText(text: string): void {
    if (text) for (const l of this.textListeners) l(text);
  }

  addBytes(listener: (chunk: Uint8Array) => void): void {
    this.byteListeners.push(listener);
    for (const chunk of this.takeHeld()) listener(typeof chunk === "string" ? utf8.encode(chunk) : chunk);
  }

  addText(listener: (text: string) => void): void {
    this.textListeners.push(listener);
    const held = this.takeHeld();
    const text = held.some((c) => typeof c === "string")
      ? held.map((c) => (typeof c === "string" ? c : this.text.decode(c))).join("")
      : this.text.decode(joinBytes(held as Uint8Array[]));
    if (text) listener(text);
  }

  flush(): void {
    if (!this.textListeners.length) return;
    this.emitText(this.text.end());
  }

  private takeHeld(): (Uint8Array | string)[] {
    this.listened = true;
    const held = this.held;
    this.held = [];
    this.heldBytes = 0;
    return held;
  }
}


class Run implements CommandHandle {
  execId = "";
  private cancelRequested = false;
  private lost = false;
  private readonly streams = {
    stdout: new Stream((n) => outputAcks.run(this.execId, n)),
    stderr: new Stream((n) => outputAcks.run(this.execId, n)),
  };
  private readonly dropListeners: ((stream: StreamName, bytes: number) => void)[] = [];
  private readonly started: Promise<void>;
  readonly onExit: Promise<ExitResult>;
  private settleExit!: { resolve(r: ExitResult): void; reject(e: unknown): void };

  constructor(
    location: Location,
    argv: string[],
    private readonly options: ExecOptions,
    host?: HostRecord | null,
  ) {
    this.onExit = new Promise<ExitResult>((resolve, reject) => (this.settleExit = { resolve, reject }));
    this.started = this.start(location, argv, host);
    // A start failure reaches whoever waits on the exit or a write; unobserved
    // it must not surface as an unhandled rejection.
    this.started.catch(() => {});
  }

  private async start(location: Location, argv: string[], host?: HostRecord | null): Promise<void> {
    try {
      if (!subscribed) await ensureSubscribed();
      this.execId = await backend.execRun(location, argv, this.options, host);
    } catch (e) {
      this.settleExit.reject(e);
      throw e;
    }
    router.attach(this.execId, {
      item: (c) => {
        if (this.lost) outputAcks.run(this.execId, c.bytes);
        else if (c.lost !== undefined) this.lose(c);
        else if (c.dropped !== undefined) for (const l of this.dropListeners) l(c.stream, c.dropped);
        else this.streams[c.stream].deliver(c);
      },
      final: (p) => this.finish(p),
    });
    if (this.cancelRequested) this.sendCancel();
  }

  // Output that could not be had ends the run with the reason: what its
  // listeners would see next would not continue what they saw.
  private lose(c: Chunk): void {
    this.lost = true;
    outputAcks.run(this.execId, c.bytes);
    this.settleExit.reject(new Error(`Part of the output of the command was lost: ${c.lost}`));
    this.cancel();
  }

  private finish(payload: ExecExit): void {
    router.detach(this.execId);
    if (this.lost) return;
    this.streams.stdout.flush();
    this.streams.stderr.flush();
    if (payload.error === null || payload.error === undefined) {
      this.settleExit.resolve({ code: payload.code, signal: payload.signal });
    } else {
      this.settleExit.reject(new Error(payload.error));
    }
  }

  onStdout(listener: (chunk: Uint8Array) => void): void {
    this.streams.stdout.addBytes(listener);
  }
  onStderr(listener: (chunk: Uint8Array) => void): void {
    this.streams.stderr.addBytes(listener);
  }
  onStdoutText(listener: (text: string) => void): void {
    this.streams.stdout.addText(listener);
  }
  onStderrText(listener: (text: string) => void): void {
    this.streams.stderr.addText(listener);
  }

  onDropped(listener: (stream: StreamName, bytes: number) => void): void {
    this.dropListeners.push(listener);
  }

  async write(text: string): Promise<void> {
    if (this.options.stdinOpen !== true) throw new Error("Exec stdin is closed.");
    await this.started;
    if (this.cancelRequested) throw new Error("Exec cancelled.");
    await backend.execWrite(this.execId, text);
  }

  cancel(): void {
    this.cancelRequested = true;
    if (this.execId) this.sendCancel();
  }

  private sendCancel(): void {
    backend.execCancel(this.execId).catch(() => {});
  }
}

export function runCommand(
  location: Location,
  argv: string[],
  options: ExecOptions = {},
  host?: HostRecord | null,
): CommandHandle {
  return new Run(location, argv, options, host);
}

export interface BytesResult {
  stdout: Uint8Array;
  stderr: Uint8Array;
  result: ExitResult;
}

export interface TextResult {
  stdout: string;
  stderr: string;
  result: ExitResult;
}

export async function runCommandBytes(
  location: Location,
  argv: string[],
  options: ExecOptions = {},
  host?: HostRecord | null,
): Promise<BytesResult> {
  const run = runCommand(location, argv, options, host);
  const out: Uint8Array[] = [];
  const err: Uint8Array[] = [];
  run.onStdout((c) => out.push(c));
  run.onStderr((c) => err.push(c));
  const result = await run.onExit;
  return { stdout: joinBytes(out), stderr: joinBytes(err), result };
}

// The text of each stream: the core sends it as text, which is what
// decoding the joined bytes once would give.
export async function runCommandText(
  location: Location,
  argv: string[],
  options: ExecOptions = {},
  host?: HostRecord | null,
): Promise<TextResult> {
  const run = runCommand(location, argv, { ...options, text: true }, host);
  const out: string[] = [];
  const err: string[] = [];
  run.onStdoutText((t) => out.push(t));
  run.onStderrText((t) => err.push(t));
  const result = await run.onExit;
  return { stdout: out.join(""), stderr: err.join(""), result };
}

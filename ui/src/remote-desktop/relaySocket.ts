// A WebSocket-like object over the core's remote-desktop relay, so that the
// VNC client can use it in place of a WebSocket: `remote_desktop_open` makes
// the relay, `rd-data` events are its messages, `rd-status` "closed" its
// end, and `send` goes through `remote_desktop_send`, one after the other so
// that input reaches the host in order. Every byte of `rd-data` is
// acknowledged to the core once it has been handed on (or dropped on
// purpose), as the core stops reading while too much is unacknowledged.
import { backend, onRdData, onRdStatus, type HostRecord, type RdData, type RdStatus, type UnlistenFn } from "../bridge/backend";
import { base64ToBytes } from "../bridge/base64";
import { outputAcks } from "../bridge/outputAcks";

export interface RelayPort {
  open(profile: HostRecord, remoteHost: string, remotePort: number): Promise<number>;
  send(id: number, data: Uint8Array): Promise<unknown>;
  close(id: number): Promise<unknown>;
  onData(handler: (e: RdData) => void): Promise<UnlistenFn>;
  onStatus(handler: (e: RdStatus) => void): Promise<UnlistenFn>;
  acknowledge(id: number, bytes: number): void;
}

export const nativeRelay: RelayPort = {
  open: (profile, host, port) => backend.remoteDesktopOpen(profile, host, port) as Promise<number>,
  send: (id, data) => backend.remoteDesktopSend(id, data),
  close: (id) => backend.remoteDesktopClose(id),
  onData: onRdData,
  onStatus: onRdStatus,
  acknowledge: (id, bytes) => outputAcks.desktop(id, bytes),
};

type Handler<E> = ((e: E) => void) | null;

export class RemoteDesktopRelaySocket {
  binaryType = "arraybuffer";
  protocol = "";
  readyState = 0;
  onopen: Handler<Event> = null;
  onclose: Handler<CloseEvent | { code: number; reason: string; wasClean: boolean }> = null;
  onerror: Handler<unknown> = null;
  closeReason = "";
  private relayId: number | null = null;
  private handler: Handler<{ data: ArrayBuffer }> = null;
  private queued: ArrayBuffer[] = [];
  private early: { id: number; bytes: Uint8Array }[] = [];
  private unlisten: UnlistenFn[] = [];
  private closed = false;
  private chain: Promise<unknown> = Promise.resolve();

  constructor(
    profile: HostRecord,
    remoteHost: string,
    remotePort: number,
    private readonly relay: RelayPort = nativeRelay,
  ) {
    void this.start(profile, remoteHost, remotePort);
  }

  get id(): number | null {
    return this.relayId;
  }

  get onmessage(): Handler<{ data: ArrayBuffer }> {
    return this.handler;
  }

  // Setting a handler first hands it what arrived while there was none.
  set onmessage(fn: Handler<{ data: ArrayBuffer }>) {
    this.handler = fn;
    while (fn && this.handler === fn && this.queued.length) this.deliver(this.queued.shift()!);
  }

  send(data: ArrayBuffer | ArrayBufferView | string): void {
    if (this.readyState !== 1 || this.relayId === null) return;
    const bytes =
      typeof data === "string"
        ? new TextEncoder().encode(data)
        : data instanceof ArrayBuffer
          ? new Uint8Array(data.slice(0))
          : new Uint8Array(data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength));
    const id = this.relayId;
    // The VNC client reuses its buffer: the copy above is what is sent.
    this.chain = this.chain.then(() => this.relay.send(id, bytes)).catch(() => {});
  }

  // A closed relay's unread output no longer holds the core back: closing
  // ends its flow control. As a WebSocket does, the close is reported once,
  // after this call.
  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.readyState = 3;
    if (this.relayId !== null) this.relay.close(this.relayId).catch(() => {});
    this.stopListening();
    queueMicrotask(() => this.onclose?.({ code: 1000, reason: "", wasClean: true }));
  }

  private async start(profile: HostRecord, remoteHost: string, remotePort: number): Promise<void> {
    try {
      this.unlisten.push(await this.relay.onData((e) => this.data(e)));
      this.unlisten.push(await this.relay.onStatus((e) => this.status(e)));
    } catch (e) {
      return this.failOpen(e);
    }
    if (this.closed) return this.stopListening();
    let id: number;
    try {
      id = await this.relay.open(profile, remoteHost, remotePort);
    } catch (e) {
      return this.failOpen(e);
    }
    if (this.closed) {
      this.relay.close(id).catch(() => {});
      return;
    }
    this.relayId = id;
    const early = this.early;
    this.early = [];
    this.readyState = 1;
    this.onopen?.(new Event("open"));
    for (const e of early) {
      if (e.id === id) this.message(e.bytes);
    }
  }

  private failOpen(error: unknown): void {
    if (this.closed) return;
    this.readyState = 3;
    this.closed = true;
    this.onerror?.(error);
    this.stopListening();
    this.onclose?.({ code: 1006, reason: String(error), wasClean: false });
  }

  private data(e: RdData): void {
    const bytes = base64ToBytes(e.data);
    if (this.relayId === null) {
      if (this.closed) return;
      this.early.push({ id: e.id, bytes });
      return;
    }
    if (e.id === this.relayId && !this.closed) this.message(bytes);
  }

  private message(bytes: Uint8Array): void {
    const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;
    if (this.handler) this.deliver(buffer);
    else this.queued.push(buffer);
  }

  private deliver(buffer: ArrayBuffer): void {
    try {
      this.handler?.({ data: buffer });
    } finally {
      if (this.relayId !== null) this.relay.acknowledge(this.relayId, buffer.byteLength);
    }
  }

  private status(e: RdStatus): void {
    if (this.relayId === null || e.id !== this.relayId || e.state !== "closed" || this.closed) return;
    this.readyState = 3;
    this.closeReason = e.message || "closed";
    this.closed = true;
    this.stopListening();
    this.onclose?.({ code: 1000, reason: this.closeReason, wasClean: false });
  }

  private stopListening(): void {
    for (const u of this.unlisten.splice(0)) u();
  }
}

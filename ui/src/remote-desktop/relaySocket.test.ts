import { expect, test } from "vitest";
import type { RdData, RdStatus } from "../bridge/backend";
import { bytesToBase64 } from "../bridge/base64";
import { RemoteDesktopRelaySocket, type RelayPort } from "./relaySocket";

const host = { id: "h", host: "example.test", port: 22, username: "me", auth: "agent" as const };

// A relay whose open answers when the test says so.
function fakeRelay() {
  const data: ((e: RdData) => void)[] = [];
  const status: ((e: RdStatus) => void)[] = [];
  const calls: string[] = [];
  const sent: number[][] = [];
  const acks: [number, number][] = [];
  let answer!: (id: number) => void;
  let refuse!: (why: string) => void;
  const relay: RelayPort = {
    open: () =>
      new Promise<number>((resolve, reject) => {
        calls.push("open");
        answer = resolve;
        refuse = reject;
      }),
    send: async (_id, bytes) => {
      await new Promise((r) => setTimeout(r, 5 - sent.length));
      sent.push([...bytes]);
    },
    close: async (id) => void calls.push(`close ${id}`),
    onData: async (h) => (data.push(h), () => void data.splice(data.indexOf(h), 1)),
    onStatus: async (h) => (status.push(h), () => void status.splice(status.indexOf(h), 1)),
    acknowledge: (id, bytes) => void acks.push([id, bytes]),
  };
  const tick = () => new Promise((r) => setTimeout(r, 0));
  return {
    relay,
    calls,
    sent,
    acks,
    listeners: () => data.length + status.length,
    emit: (id: number, bytes: number[]) => data.forEach((h) => h({ id, data: bytesToBase64(new Uint8Array(bytes)) })),
    closed: (id: number, message: string) => status.forEach((h) => h({ id, state: "closed", message })),
    answer: async (id: number) => (answer(id), tick()),
    refuse: async (why: string) => (refuse(why), tick()),
    tick,
  };
}

const received = (socket: RemoteDesktopRelaySocket) => {
  const got: number[][] = [];
  socket.onmessage = (e) => got.push([...new Uint8Array(e.data)]);
  return got;
};

test("data that arrives before the id is delivered in order once open, other relays' data is not", async () => {
  const f = fakeRelay();
  const s = new RemoteDesktopRelaySocket(host, "127.0.0.1", 5900, f.relay);
  let opened = false;
  s.onopen = () => (opened = true);
  await f.tick();
  f.emit(7, [1]);
  f.emit(8, [9]);
  f.emit(7, [2, 3]);
  expect(s.readyState).toBe(0);
  await f.answer(7);
  expect(opened).toBe(true);
  expect(s.readyState).toBe(1);
  const got = received(s);
  f.emit(8, [9]);
  f.emit(7, [4]);
  expect(got).toEqual([[1], [2, 3], [4]]);
  expect(f.acks).toEqual([[7, 1], [7, 2], [7, 1]]);
});

test("sends go one after the other in order, only while open", async () => {
  const f = fakeRelay();
  const s = new RemoteDesktopRelaySocket(host, "127.0.0.1", 5900, f.relay);
  s.send(new Uint8Array([0]));
  await f.tick();
  await f.answer(1);
  const buffer = new Uint8Array([1, 2, 3, 4]);
  s.send(buffer.subarray(1, 3));
  buffer[1] = 99; // the client reuses its buffer
  s.send(buffer.buffer);
  s.send(new Uint8Array([5]));
  // Waits for the three sends, however late a loaded machine runs the timers.
  await expect.poll(() => f.sent.length, { timeout: 30000 }).toBe(3);
  expect(f.sent).toEqual([[2, 3], [1, 99, 3, 4], [5]]);
});

test("a relay the server closes reports its reason; the user's close asks the core once", async () => {
  const f = fakeRelay();
  const s = new RemoteDesktopRelaySocket(host, "127.0.0.1", 5900, f.relay);
  const closes: { reason: string; wasClean: boolean }[] = [];
  s.onclose = (e) => void closes.push({ reason: e.reason, wasClean: e.wasClean });
  await f.tick();
  await f.answer(3);
  f.closed(4, "not mine");
  f.closed(3, "server closed the connection");
  expect(s.readyState).toBe(3);
  expect(s.closeReason).toBe("server closed the connection");
  expect(closes).toEqual([{ reason: "server closed the connection", wasClean: false }]);
  expect(f.listeners()).toBe(0);

  const g = fakeRelay();
  const t = new RemoteDesktopRelaySocket(host, "127.0.0.1", 5900, g.relay);
  await g.tick();
  await g.answer(5);
  t.close();
  t.close();
  await g.tick();
  expect(g.calls).toEqual(["open", "close 5"]);
  expect(g.listeners()).toBe(0);
});

test("closing while the relay opens closes it when the open returns, and reports nothing", async () => {
  const f = fakeRelay();
  const s = new RemoteDesktopRelaySocket(host, "127.0.0.1", 5900, f.relay);
  let events = 0;
  s.onopen = () => events++;
  s.onerror = () => events++;
  await f.tick();
  s.close();
  await f.answer(9);
  expect(f.calls).toEqual(["open", "close 9"]);
  expect(events).toBe(0);
  expect(f.listeners()).toBe(0);
});

test("a failed open is an error, then a close", async () => {
  const f = fakeRelay();
  const s = new RemoteDesktopRelaySocket(host, "127.0.0.1", 5900, f.relay);
  const seen: string[] = [];
  s.onerror = (e) => seen.push(`error ${e}`);
  s.onclose = () => seen.push("close");
  await f.tick();
  await f.refuse("open VNC channel to 127.0.0.1:5900: refused");
  expect(seen).toEqual(["error open VNC channel to 127.0.0.1:5900: refused", "close"]);
  expect(s.readyState).toBe(3);
  expect(f.listeners()).toBe(0);
});

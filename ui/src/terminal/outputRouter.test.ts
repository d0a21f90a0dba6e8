import { expect, test } from "vitest";
import { bytesToBase64 } from "../bridge/backend";
import {
  PENDING_LIMIT_BYTES,
  SessionEventRouter,
  STABLE_SESSION_MS,
  TRUNCATED_LINE,
  WRITE_AHEAD_BYTES,
  WRITE_PIECE_BYTES,
  endLine,
  type RouterHost,
} from "./outputRouter";
import { FakeTerm } from "./fakeTerm.testkit";

const dec = new TextDecoder();
const b64 = (s: string | Uint8Array) => bytesToBase64(typeof s === "string" ? new TextEncoder().encode(s) : s);

function world(opts: { kind?: string; command?: unknown; auto?: boolean; joined?: boolean } = {}) {
  const term = new FakeTerm();
  const acks: [number, number][] = [];
  // Chunks of one delivery are joined once it has been handed out; tests
  // that look at joining end the delivery themselves.
  const deferred: (() => void)[] = [];
  const endDelivery = () => {
    while (deferred.length) deferred.shift()!();
  };
  const sessions = new Map<number, string>();
  const panes: Record<string, { kind: string; command?: unknown; status: string; sessionId?: number; error?: string | null }> = {
    p: { kind: opts.kind ?? "ssh", command: opts.command, status: "connecting" },
  };
  let gen = 0;
  let clock = 0;
  const timers: { fn: () => void; ms: number; cleared: boolean }[] = [];
  const reconnects: string[] = [];
  const events: string[] = [];
  const host: RouterHost = {
    paneOfSession: (id) => sessions.get(id),
    terminalOf: (id) => (id === "p" ? term : undefined),
    pane: (id) => panes[id],
    generation: () => gen,
    autoReconnect: () => opts.auto ?? false,
    opened: (id, sessionId) => Object.assign(panes[id], { status: "open", sessionId }),
    ended: (id, message) => Object.assign(panes[id], { status: "closed", error: message }),
    reconnect: (id) => {
      reconnects.push(id);
      gen++;
      panes[id].status = "connecting";
    },
    now: () => clock,
    setTimer: (fn, ms) => {
      const t = { fn, ms, cleared: false };
      timers.push(t);
      return t;
    },
    clearTimer: (t) => {
      (t as { cleared: boolean }).cleared = true;
    },
    acknowledge: (id, bytes) => acks.push([id, bytes]),
    defer: (fn) => (opts.joined ? deferred.push(fn) : fn()),
    tap: (id, bytes) => events.push(`tap ${id} ${dec.decode(bytes)}`),
    stopRecording: (id) => events.push(`stop ${id}`),
    scan: (id, sessionId, data) => events.push(`scan ${id} ${sessionId} ${dec.decode(data)}`),
    scanEnded: (id, sessionId, shown) => events.push(`ended ${id} ${sessionId} ${shown}`),
  };
  const router = new SessionEventRouter(host);
  const attach = (id: number) => {
    sessions.set(id, "p");
    router.ready("p", id);
  };
  const acked = (id: number) => acks.filter(([s]) => s === id).reduce((n, [, b]) => n + b, 0);
  return { term, router, panes, timers, reconnects, attach, sessions, acks, acked, endDelivery, events, tick: (ms: number) => (clock += ms) };
}

test("output before the pane knows its session comes first, in order", () => {
  const w = world();
  w.router.output(7, b64("one "));
  w.router.output(7, b64("two "));
  w.attach(7);
  w.router.output(7, b64("three"));
  expect(w.term.text).toBe("one two three");
  expect(w.panes.p).toMatchObject({ status: "open", sessionId: 7 });
});

// Early output past the limit in 1,000-byte chunks.
const PAST_LIMIT_CHUNKS = Math.ceil(PENDING_LIMIT_BYTES / 1000) + 40;

test("early bytes past the limit: those within it show, then a visible truncation line", () => {
  const w = world();
  const chunk = new Uint8Array(1000).fill(0x61);
  for (let i = 0; i < PAST_LIMIT_CHUNKS; i++) w.router.output(7, b64(chunk));
  w.attach(7);
  w.router.output(7, b64("later"));
  w.term.parseAll();
  const text = w.term.text;
  expect(text.indexOf(TRUNCATED_LINE)).toBe(Math.floor(PENDING_LIMIT_BYTES / 1000) * 1000);
  expect(text.endsWith(`${TRUNCATED_LINE}later`)).toBe(true);
});

test("a session that floods before its pane knows it loses nothing the core sends unacknowledged", () => {
  // The core stops at its high mark (at most 1 MiB) after one read (8 KiB) past it.
  const w = world();
  const read = new Uint8Array(8192).fill(0x62);
  const reads = (1024 * 1024) / 8192 + 1;
  for (let i = 0; i < reads; i++) w.router.output(7, b64(read));
  expect(w.acked(7)).toBe(0);
  w.attach(7);
  w.term.parseAll();
  expect(w.term.text).toBe("b".repeat(reads * 8192));
});

test.each([
  ["with a message", "Connection reset", "\r\n\x1b[90m[session ended: Connection reset]\x1b[0m\r\n"],
  ["without one", null, "\r\n\x1b[90m[session ended]\x1b[0m\r\n"],
  ["with an empty one", "", "\r\n\x1b[90m[session ended]\x1b[0m\r\n"],
])("the end line %s", (_name, message, line) => {
  const w = world({ kind: "local" });
  w.attach(3);
  w.router.exit(3, message);
  expect(w.term.text).toBe(line);
  expect(endLine(message)).toBe(line);
  expect(w.panes.p).toMatchObject({ status: "closed", error: message || null });
});

test("a session that ends before its pane knows it still shows its output and its end", () => {
  const w = world({ kind: "local" });
  w.router.output(4, b64("bash: bad folder\r\n"));
  w.router.exit(4, "exited with code 1");
  w.attach(4);
  expect(w.term.text).toBe(`bash: bad folder\r\n${endLine("exited with code 1")}`);
  expect(w.panes.p.status).toBe("closed");
});

test("events of an abandoned session and of a session that never gets a pane change nothing", () => {
  const w = world();
  w.router.abandon(9);
  w.router.output(9, b64("x"));
  w.router.exit(9, null);
  w.router.output(10, "not base64 at all!");
  for (let id = 100; id < 200; id++) w.router.output(id, b64("y"));
  expect(w.router.pending.size).toBeLessThanOrEqual(64);
  expect(w.term.written).toEqual([]);
});

test("a host that keeps closing at once: 1, 2, 4, 8 and 15 seconds, then no sixth attempt", () => {
  const w = world({ auto: true });
  const seen: number[] = [];
  for (let round = 0; round < 6; round++) {
    w.attach(round + 1);
    w.tick(200);
    w.router.exit(round + 1, "closed by peer");
    const t = w.timers.at(-1);
    if (w.timers.length === seen.length) break;
    seen.push(t!.ms);
    t!.fn();
  }
  expect(seen).toEqual([1000, 2000, 4000, 8000, 15000]);
  expect(w.reconnects).toHaveLength(5);
  expect(w.term.text).toContain("[auto-reconnecting in 1s — attempt 1/5]");
  expect(w.term.text).toContain("[auto-reconnecting in 15s — attempt 5/5]");
  expect(w.term.text).not.toContain("attempt 6/5");
});

test("a session that stayed up counts attempts from zero again", () => {
  const w = world({ auto: true });
  for (let i = 1; i <= 3; i++) {
    w.attach(i);
    w.router.exit(i, null);
    w.timers.at(-1)!.fn();
  }
  expect(w.router.attemptsOf("p")).toBe(3);
  w.attach(10);
  w.tick(STABLE_SESSION_MS);
  w.router.exit(10, null);
  expect(w.timers.at(-1)!.ms).toBe(1000);
});

test.each([
  ["a local pane", { kind: "local", auto: true }],
  ["a command pane", { command: { argv: ["top"] }, auto: true }],
  ["the setting off", { auto: false }],
])("no automatic reconnect for %s", (_n, opts) => {
  const w = world(opts);
  w.attach(1);
  w.router.exit(1, null);
  expect(w.timers).toHaveLength(0);
  expect(w.term.text).not.toContain("auto-reconnecting");
});

test("a timer is dropped when the pane reconnected first or went away", () => {
  const w = world({ auto: true });
  w.attach(1);
  w.router.exit(1, null);
  w.router.cancelReconnect("p");
  expect(w.timers[0].cleared).toBe(true);
  w.attach(2);
  w.router.exit(2, null);
  w.panes.p.status = "open";
  w.timers.at(-1)!.fn();
  expect(w.reconnects).toEqual([]);
});

test("chunks of one delivery reach the widget as one write, acknowledged once the widget has parsed it", () => {
  const w = world({ joined: true });
  w.attach(5);
  for (const part of ["ab", "cde", "", "f"]) w.router.output(5, b64(part));
  expect(w.term.written).toEqual([]);
  w.endDelivery();
  expect(w.term.written).toEqual(["abcdef"]);
  expect(w.router.unparsedBytes("p")).toBe(6);
  expect(w.router.parsedBytes("p")).toBe(0);
  expect(w.acks).toEqual([]);
  w.term.parseAll();
  expect(w.acks).toEqual([[5, 6]]);
  expect(w.router.unparsedBytes("p")).toBe(0);
  expect(w.router.parsedBytes("p")).toBe(6);
});

test("Base64 chunks of one delivery join into one write, a character cut between reads whole", () => {
  const w = world({ joined: true });
  w.attach(5);
  const euro = new TextEncoder().encode("€");
  for (const c of ["ä ", euro.subarray(0, 1), euro.subarray(1), " c"]) w.router.output(5, b64(c));
  w.endDelivery();
  expect(w.term.written).toEqual(["ä € c"]);
  w.term.parseAll();
  expect(w.acked(5)).toBe(3 + 3 + 2);
});

test("a large delivery reaches the widget in pieces, never more than the limit ahead of its parsing, each acknowledged as it is parsed", () => {
  const w = world({ joined: true });
  w.attach(5);
  const big = new Uint8Array(WRITE_AHEAD_BYTES + WRITE_PIECE_BYTES + 10).fill(0x62);
  w.router.output(5, b64(big.subarray(0, 1000)));
  w.router.output(5, b64(big.subarray(1000)));
  w.endDelivery();
  const sizes = () => w.term.written.map((p) => p.length);
  expect(sizes().reduce((a, b) => a + b, 0)).toBe(WRITE_AHEAD_BYTES);
  expect(sizes().every((n) => n <= WRITE_PIECE_BYTES)).toBe(true);
  expect(w.router.unparsedBytes("p")).toBe(big.length);
  w.term.queue.shift()!();
  expect(w.acks).toEqual([[5, WRITE_PIECE_BYTES]]);
  expect(sizes().at(-1)).toBe(WRITE_PIECE_BYTES);
  w.term.parseAll();
  expect(sizes().at(-1)).toBe(10);
  expect(w.acked(5)).toBe(big.length);
  expect(w.router.unparsedBytes("p")).toBe(0);
});

test("a widget far behind a flood still gets every byte, in order, and the end line after it", () => {
  const w = world({ kind: "local", joined: true });
  w.attach(2);
  let expected = "";
  for (let i = 0; i < 2000; i++) {
    const line = `${String(i).padStart(6, "0")} ${"x".repeat(90)}\r\n`;
    expected += line;
    w.router.output(2, b64(line));
    if (i % 7 === 0) w.endDelivery();
  }
  w.router.exit(2, null);
  w.endDelivery();
  w.term.parseAll();
  expect(w.term.text).toBe(expected + endLine(null));
  expect(w.acked(2)).toBe(expected.length);
});

test.each([
  ["a session no pane will show", (w: ReturnType<typeof world>) => w.router.abandon(8)],
  ["a pane without a widget", (w: ReturnType<typeof world>) => w.sessions.set(8, "gone")],
])("output for %s is acknowledged as it is dropped", (_name, setUp) => {
  const w = world();
  setUp(w);
  w.router.output(8, b64("12345"));
  expect(w.acked(8)).toBe(5);
  expect(w.term.written).toEqual([]);
});

test("early output is acknowledged when the widget has parsed it, and what its limit dropped at once", () => {
  const w = world();
  const chunk = new Uint8Array(1000).fill(0x61);
  for (let i = 0; i < PAST_LIMIT_CHUNKS; i++) w.router.output(7, b64(chunk));
  const kept = Math.floor(PENDING_LIMIT_BYTES / 1000) * 1000;
  expect(w.acked(7)).toBe(PAST_LIMIT_CHUNKS * 1000 - kept);
  w.attach(7);
  w.term.parseAll();
  expect(w.acked(7)).toBe(PAST_LIMIT_CHUNKS * 1000);
  // Early output of a session that ends before its pane, or is given up, is acknowledged too.
  w.router.output(9, b64("abc"));
  w.router.abandon(9);
  expect(w.acked(9)).toBe(3);
});

test("recording sees a chunk before the widget, triggers after it has parsed it; the end line's parse ends the scan", () => {
  const w = world({ kind: "local" });
  w.attach(5);
  w.router.output(5, b64("line one\r\n"));
  expect(w.events).toEqual(["tap p line one\r\n"]);
  w.term.parseAll();
  expect(w.events).toEqual(["tap p line one\r\n", "scan p 5 line one\r\n"]);
  w.router.exit(5, null);
  expect(w.events.slice(2)).toEqual(["stop p"]);
  w.term.parseAll();
  expect(w.events.slice(2)).toEqual(["stop p", "ended p 5 true"]);
});

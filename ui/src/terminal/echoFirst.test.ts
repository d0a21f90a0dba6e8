import { expect, test } from "vitest";
import { ECHO_WAIT_MS, EchoFirst } from "./echoFirst";
import { PaneWriter, WRITE_AHEAD_BYTES } from "./outputRouter";
import { bytesToBase64 } from "../bridge/backend";
import { FakeTerm } from "./fakeTerm.testkit";

function world() {
  let clock = 0;
  const frames: (() => void)[] = [];
  const timers: { at: number; fn: () => void }[] = [];
  const gate = new EchoFirst({
    now: () => clock,
    afterFrame: (fn) => frames.push(fn),
    timer: (fn, ms) => timers.push({ at: clock + ms, fn }),
  });
  const acks: [string, number][] = [];
  const pane = (name: string) => {
    const term = new FakeTerm();
    const writer = new PaneWriter(term, (_id, bytes) => acks.push([name, bytes]), (fn) => fn(), gate);
    return { term, writer, out: (text: string) => writer.write(1, bytesToBase64(new TextEncoder().encode(text))) };
  };
  return {
    gate,
    acks,
    pane,
    acked: (name: string) => acks.filter(([n]) => n === name).reduce((a, [, b]) => a + b, 0),
    frame: () => frames.splice(0).forEach((f) => f()),
    // The clock moves on before its timers have run.
    jump: (ms: number) => (clock += ms),
    advance: (ms: number) => {
      clock += ms;
      const due = timers.filter((t) => t.at <= clock);
      timers.splice(0, timers.length, ...timers.filter((t) => t.at > clock));
      for (const t of due) t.fn();
    },
  };
}

const flood = "0123456789abcdef".repeat((WRITE_AHEAD_BYTES * 3) / 16);

test.each([
  ["its echo is parsed and the frame after it drawn", "echo"],
  ["the program does not echo and the wait runs out", "timeout"],
])("a flooding pane's output waits while another pane's echo is awaited, until %s; then all of it follows, in order, acknowledged once", (_n, how) => {
  const w = world();
  const flooding = w.pane("flood");
  const typing = w.pane("typing");
  flooding.out(flood);
  flooding.term.parseOne();
  w.gate.typed(typing.term);
  const handed = flooding.term.written.length;
  // What the widget already held is parsed; nothing more is handed to it.
  flooding.term.parseAll();
  expect(flooding.term.written.length).toBe(handed);
  if (how === "echo") {
    typing.out("k");
    expect(typing.term.text).toBe("k");
    typing.term.parseAll();
    expect(flooding.term.written.length).toBe(handed);
    w.frame();
  } else {
    w.advance(ECHO_WAIT_MS - 1);
    expect(flooding.term.written.length).toBe(handed);
    w.advance(1);
  }
  expect(w.gate.awaiting).toBe(false);
  flooding.term.parseAll();
  expect(flooding.term.text).toBe(flood);
  expect(w.acked("flood")).toBe(flood.length);
});

test("a key typed before the last one's echo frame: the others wait for its echo too", () => {
  const w = world();
  const flooding = w.pane("flood");
  const typing = w.pane("typing");
  w.gate.typed(typing.term);
  typing.out("a");
  typing.term.parseAll();
  w.gate.typed(typing.term);
  w.frame();
  expect(w.gate.awaiting).toBe(true);
  flooding.out("late");
  expect(flooding.term.written).toEqual([]);
  typing.out("b");
  typing.term.parseAll();
  w.frame();
  expect(flooding.term.text).toBe("late");
});

test("the typed pane itself is never held, and a notice keeps its place after the output before it", () => {
  const w = world();
  const typing = w.pane("typing");
  const other = w.pane("other");
  other.out("before ");
  w.gate.typed(typing.term);
  other.term.parseAll();
  other.writer.writeNotice("[ended]");
  typing.out(flood);
  expect(typing.term.written.join("").length).toBe(WRITE_AHEAD_BYTES);
  typing.term.parseAll();
  expect(typing.term.text).toBe(flood);
  expect(other.term.text).toBe("before ");
  w.frame();
  expect(other.term.text).toBe("before [ended]");
});

test("keys held down in a program that does not echo: the other panes are handed output at least half the time", () => {
  const w = world();
  const flooding = w.pane("flood");
  const typing = w.pane("typing");
  const big = "x".repeat(WRITE_AHEAD_BYTES * 200);
  flooding.out(big);
  let handedWhileTyping = 0;
  const steps = 600;
  for (let step = 0; step < steps; step++) {
    // A key every 33 ms, the widget parsing a write every millisecond.
    const before = flooding.term.written.length;
    if (step % 33 === 0) w.gate.typed(typing.term);
    flooding.term.parseOne();
    w.advance(1);
    if (flooding.term.written.length > before) handedWhileTyping++;
  }
  expect(handedWhileTyping).toBeGreaterThanOrEqual(steps / 2 - ECHO_WAIT_MS);
  expect(flooding.term.text).toBe(big.slice(0, flooding.term.text.length));
});

test("a wait that has run out before its timer fires lets the writer that asks go on, and the others with it", () => {
  const w = world();
  const a = w.pane("a");
  const b = w.pane("b");
  const typing = w.pane("typing");
  const first = "y".repeat(WRITE_AHEAD_BYTES + 5);
  a.out(first);
  b.out(flood);
  w.gate.typed(typing.term);
  a.term.parseAll();
  b.term.parseAll();
  w.jump(ECHO_WAIT_MS);
  // a's next output asks the gate, which ends the wait and lets both go on.
  a.out("!");
  a.term.parseAll();
  b.term.parseAll();
  expect(a.term.text).toBe(`${first}!`);
  expect(b.term.text).toBe(flood);
  expect(w.acked("a") + w.acked("b")).toBe(first.length + 1 + flood.length);
});

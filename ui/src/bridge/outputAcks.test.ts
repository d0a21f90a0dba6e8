import { expect, test } from "vitest";
import { ACK_BATCH_BYTES, OutputAcks, type AckScheduler } from "./outputAcks";

function world() {
  const sent: { sessions: [number, number][]; runs: [string, number][]; desktops?: [number, number][] }[] = [];
  const soon: (() => void)[] = [];
  const frames: (() => void)[] = [];
  const scheduler: AckScheduler = { soon: (fn) => soon.push(fn), frame: (fn) => frames.push(fn) };
  const acks = new OutputAcks(
    async (sessions, runs, desktops) => sent.push(desktops.length ? { sessions, runs, desktops } : { sessions, runs }),
    scheduler,
  );
  const run = (queue: (() => void)[]) => {
    while (queue.length) queue.shift()!();
  };
  return { acks, sent, soon: () => run(soon), frame: () => run(frames) };
}

test("small counts of every stream go together once a frame", () => {
  const w = world();
  w.acks.session(1, 100);
  w.acks.session(1, 50);
  w.acks.session(2, 7);
  w.acks.run("r", 9);
  w.soon();
  expect(w.sent).toEqual([]);
  w.frame();
  expect(w.sent).toEqual([{ sessions: [[1, 150], [2, 7]], runs: [["r", 9]] }]);
  w.frame();
  expect(w.sent).toHaveLength(1);
});

test("remote desktops are counted beside the other streams", () => {
  const w = world();
  w.acks.desktop(0, 10);
  w.acks.desktop(0, 5);
  w.acks.run("r", 1);
  w.frame();
  w.acks.desktop(3, ACK_BATCH_BYTES);
  w.soon();
  expect(w.sent).toEqual([
    { sessions: [], runs: [["r", 1]], desktops: [[0, 15]] },
    { sessions: [], runs: [], desktops: [[3, ACK_BATCH_BYTES]] },
  ]);
});

test("a stream that gathers a batch goes at once, with whatever else waits", () => {
  const w = world();
  w.acks.session(2, 5);
  w.acks.session(1, ACK_BATCH_BYTES - 1);
  w.acks.session(1, 1);
  w.soon();
  expect(w.sent).toEqual([{ sessions: [[2, 5], [1, ACK_BATCH_BYTES]], runs: [] }]);
  w.frame();
  expect(w.sent).toHaveLength(1);
});

test("nothing, zero and negative counts send nothing", () => {
  const w = world();
  w.acks.session(1, 0);
  w.acks.run("r", -4);
  w.frame();
  w.soon();
  expect(w.sent).toEqual([]);
});

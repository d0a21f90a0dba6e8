import { describe, expect, it } from "vitest";
import { LogBlocks, type BlockStore } from "./logBlocks";
import { LogTail } from "./runs";

// Blocks as plain records, with the characters each draw writes counted.
function memoryStore() {
  const live = new Set<{ text: string }>();
  const store: BlockStore<{ text: string }> & { written: number; live: typeof live } = {
    written: 0,
    live,
    add(text) {
      const b = { text };
      live.add(b);
      store.written += text.length;
      return b;
    },
    set(b, text) {
      expect(live.has(b)).toBe(true);
      b.text = text;
      store.written += text.length;
    },
    remove(b) {
      expect(live.delete(b)).toBe(true);
    },
  };
  return store;
}

// Every block but the first starts a line; the blocks are what is shown.
function expectWhole(view: LogBlocks<{ text: string }>, store: ReturnType<typeof memoryStore>, log: string) {
  expect(view.text()).toBe(log);
  const texts = [...store.live].map((b) => b.text);
  expect(texts.join("")).toBe(log);
  for (let i = 1; i < texts.length; i++) expect(texts[i - 1].endsWith("\n")).toBe(true);
  for (const t of texts) expect(t.length).toBeGreaterThan(0);
}

describe("LogBlocks", () => {
  it.each([
    ["lines in one draw", ["a\nb\nc\n"], 8],
    ["an unfinished line finished later", ["ab", "cd\nef", "\n"], 8],
    ["a line longer than a block", ["x".repeat(30) + "\ny\n"], 8],
    ["a window that drops lines", ["1234567\n", "abcdefg\n", "ABCDEFG\n"], 8],
  ])("%s", (_name, chunks, blockChars) => {
    const store = memoryStore();
    const view = new LogBlocks(store, blockChars);
    const tail = new LogTail(20);
    for (const c of chunks) {
      tail.push(c);
      const log = tail.text();
      view.show("run#1", log, tail.received);
      expectWhole(view, store, log);
    }
  });

  it("draws anew for another run, a smaller count or an empty log", () => {
    const store = memoryStore();
    const view = new LogBlocks(store, 8);
    view.show("a#1", "one\ntwo\n", 8);
    view.show("a#2", "x\n", 2);
    expectWhole(view, store, "x\n");
    view.show("a#2", "", 0);
    expectWhole(view, store, "");
    view.show("", "(no output)", 0);
    expectWhole(view, store, "(no output)");
  });

  it("writes only what came since the last draw, whatever the chunking", () => {
    let seed = 7;
    const random = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2 ** 31), seed % n);
    for (let round = 0; round < 50; round++) {
      const store = memoryStore();
      const view = new LogBlocks(store, 64);
      const tail = new LogTail(500);
      let pushed = 0;
      for (let draw = 0; draw < 40; draw++) {
        for (let k = random(4); k >= 0; k--) {
          const line = "é".repeat(random(90)) + (random(5) ? "\n" : "");
          tail.push(line);
          pushed += line.length;
        }
        const log = tail.text();
        const before = store.written;
        view.show("r#1", log, tail.received);
        expectWhole(view, store, log);
        // New text, plus at most the last block and the first one rewritten
        // (a block holds up to 64 characters and one more line).
        expect(store.written - before).toBeLessThanOrEqual(Math.min(pushed, log.length) + 2 * (64 + 90));
        pushed = 0;
      }
    }
  });
});

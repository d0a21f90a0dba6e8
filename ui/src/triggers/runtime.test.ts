import { Terminal } from "@xterm/headless";
import { describe, expect, test } from "vitest";
import { matchLines } from "./matchLines";
import { WORKER_TIMEOUT, type MatchWorker } from "./matcher";
import { drawnCells, rowEndFill, TriggerRuntime } from "./runtime";
import type { Trigger } from "./triggers";

const enc = new TextEncoder();
const errors: Trigger = { id: "e", name: "Errors", pattern: "error", flags: "i", action: "both", enabled: true };

// Node has no page workers: this one answers as the worker script does,
// on a later turn, or never (`stuck`).
function workers() {
  const made: MatchWorker[] = [];
  const state = { stuck: false };
  const make = (): MatchWorker => {
    const w: MatchWorker = {
      onmessage: null,
      onerror: null,
      onmessageerror: null,
      terminate() {},
      postMessage(data) {
        const { lines, triggers } = data as { lines: string[]; triggers: Trigger[] };
        if (!state.stuck) setTimeout(() => w.onmessage?.({ data: matchLines(lines, triggers) } as MessageEvent), 0);
      },
    };
    setTimeout(() => w.onmessage?.({ data: { ready: true } } as MessageEvent), 0);
    made.push(w);
    return w;
  };
  return { made, make, state };
}

function setup(list: Trigger[]) {
  const term = new Terminal({ cols: 40, rows: 10, scrollback: 1000, allowProposedApi: true });
  const decorations: { line: number; color?: string }[] = [];
  const widget = Object.assign(term, {
    registerDecoration: (o: { marker: { line: number }; backgroundColor?: string }) => {
      decorations.push({ line: o.marker.line, color: o.backgroundColor });
      return { dispose() {}, onRender: () => ({ dispose() {} }) } as never;
    },
  });
  const notices: [string, string][] = [];
  const w = workers();
  let now = 0;
  const storage = new Map<string, string>();
  const rt = new TriggerRuntime({
    paneOfSession: (id) => (id === 7 ? "p1" : undefined),
    terminalOf: () => widget as never,
    notify: (title, body) => notices.push([title, body]),
    now: () => now,
    storage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v) },
    makeWorker: w.make,
  });
  rt.setTriggers(list);
  // Output as the router gives it: written to the widget, then scanned.
  const output = async (text: string) => {
    await new Promise<void>((r) => term.write(text, r));
    rt.scanOutput("p1", 7, enc.encode(text));
    await new Promise((r) => setTimeout(r, 20));
  };
  return { rt, term, decorations, notices, w, output, storage, tick: (ms: number) => (now += ms) };
}

describe("trigger runtime", () => {
  test("with no trigger enabled nothing is matched and no worker is made", async () => {
    const s = setup([{ ...errors, enabled: false }]);
    await s.output("error\r\n");
    expect(s.w.made).toHaveLength(0);
    expect(JSON.parse(s.storage.get("pelko.triggers")!)).toEqual([{ ...errors, enabled: false }]);
  });

  test("a split line is matched once when it ends; two lines notify once and both highlight; the last line at session end", async () => {
    const s = setup([errors]);
    await s.output("first err");
    expect(s.notices).toEqual([]);
    await s.output("or\r\nsecond error\r\n");
    expect(s.notices).toEqual([["Errors", "first error"]]);
    expect(s.decorations.map((d) => d.line)).toEqual([0, 1]);
    expect(s.decorations[0].color).toBe("#e06c75");
    s.tick(5000);
    await s.output("tail error");
    expect(s.notices).toHaveLength(1);
    s.rt.sessionEnded("p1", 7, true);
    await new Promise((r) => setTimeout(r, 20));
    expect(s.notices).toEqual([["Errors", "first error"], ["Errors", "tail error"]]);
  });

  test("a line that scrolled more than 100 lines above the cursor is not highlighted", async () => {
    const s = setup([{ ...errors, action: "highlight" }]);
    const text = "old error\r\n" + Array.from({ length: 101 }, (_, i) => `l${i}`).join("\r\n") + "\r\n";
    await new Promise<void>((r) => s.term.write(text, r));
    s.rt.scanOutput("p1", 7, enc.encode(text));
    await new Promise((r) => setTimeout(r, 20));
    expect(s.decorations).toEqual([]);
  });

  test("a batch that never answers turns matching off until the list changes", async () => {
    const s = setup([errors]);
    s.w.state.stuck = true;
    await s.output("error one\r\n");
    await new Promise((r) => setTimeout(r, 300));
    expect(s.rt.runtimeError()).toBe(WORKER_TIMEOUT);
    expect(s.rt.matching).toBe(false);
    s.w.state.stuck = false;
    s.rt.setTriggers([{ ...errors, name: "Renamed" }]);
    expect(s.rt.runtimeError()).toBeNull();
    await s.output("error two\r\n");
    expect(s.notices).toEqual([["Renamed", "error two"]]);
  });
});

describe("highlight across the whole row", () => {
  test("the cells the DOM renderer draws end with the last written cell (spaces too) or a background of the row's own", async () => {
    const term = new Terminal({ cols: 20, rows: 4, allowProposedApi: true });
    await new Promise<void>((r) => term.write("build error   \r\n\x1b[41m  \x1b[0m\r\n\r\n界x", r));
    const line = (y: number) => term.buffer.active.getLine(y);
    expect([0, 1, 2, 3].map((y) => drawnCells(line(y), 20))).toEqual([14, 2, 0, 3]);
    expect(drawnCells(undefined, 20)).toBe(0);
  });

  test.each([
    // drawn cells, DOM renderer, fill of the decoration's own element
    [11, true, "linear-gradient(to right, transparent 55.0000%, #e06c75 55.0000%)"],
    [0, true, "linear-gradient(to right, transparent 0.0000%, #e06c75 0.0000%)"],
    [20, true, ""],
    [11, false, ""],
  ])("%i cells drawn, DOM renderer %s", (drawn, dom, want) => {
    expect(rowEndFill(drawn, 20, "#e06c75", dom)).toBe(want);
  });
});

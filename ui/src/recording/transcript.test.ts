import { describe, expect, test } from "vitest";
import type { Cast } from "./cast";
import { buildTranscript, formatReplayTime, framesAt, searchTranscript } from "./transcript";

const b64 = (s: string) => Buffer.from(s, "utf8").toString("base64");
const cast = (...frames: [number, string][]): Cast => ({
  version: 1, id: "r", source: "local", startedAt: 0, cols: 80, rows: 24, truncated: false,
  durationMs: frames.length ? frames[frames.length - 1][0] : 0,
  frames: frames.map(([t, s]) => ({ tOffsetMs: t, bytes: b64(s) })),
});

describe("replay time and frames", () => {
  test.each([[0, "0:00.0"], [65_300, "1:05.3"], [NaN, "0:00.0"], [-5, "0:00.0"], [59_960, "1:00.0"]])("%d ms", (ms, want) =>
    expect(formatReplayTime(ms)).toBe(want),
  );
  test("frames at a time", () => {
    const c = cast([0, "a"], [10, "b"], [10, "c"], [20, "d"]);
    expect([-1, 0, 9, 10, 19, 20, 99].map((t) => framesAt(c, t))).toEqual([0, 1, 1, 3, 3, 4, 4]);
  });
});

describe("transcript", () => {
  test("escape sequences go, CR LF is one newline, frames get spans", () => {
    const t = buildTranscript(cast([0, "\x1b[31mred\x1b[0m\r\n"], [5, "\x1b]0;title\x07"], [9, "b\x9b1mc\rd\ne\x1bPx\x1b\\f"]));
    expect(t.text).toBe("red\nbc\nd\nef");
    expect(t.spans).toEqual([{ end: 4, frameIndex: 0 }, { end: 11, frameIndex: 2 }]);
  });

  test("commands from OSC 133 marks: labels from B, numbered without, exit codes from D", () => {
    const osc = (m: string) => `\x1b]133;${m}\x07`;
    const t = buildTranscript(
      cast(
        [0, `${osc("A")}$ ${osc("B")}ls -la\r\n${osc("C")}files\r\n${osc("D;0")}`],
        [4, `${osc("A")}$ ${osc("B")}false\r\n`],
        [6, `${osc("C")}${osc("D;1")}${osc("A")}$ ${osc("C")}${osc("D")}`],
      ),
    );
    expect(t.commands).toEqual([
      { label: "ls -la", frameIndex: 0, tOffsetMs: 0, exitCode: 0 },
      { label: "false", frameIndex: 2, tOffsetMs: 6, exitCode: 1 },
      { label: "Command 3", frameIndex: 2, tOffsetMs: 6 },
    ]);
  });

  test("search is literal and case-blind; a hit across two frames jumps to the later one", () => {
    const c = cast([0, "one ERR"], [3, "or (x)\r\n"], [8, "error again"]);
    const t = buildTranscript(c);
    const hits = searchTranscript(c, t, "error");
    expect(hits.map((h) => [h.index, h.frameIndex, h.tOffsetMs])).toEqual([[4, 1, 3], [14, 2, 8]]);
    expect(hits[0].preview).toBe("one ERRor (x)\nerror again");
    expect(searchTranscript(c, t, "(x)")).toHaveLength(1);
    expect(searchTranscript(c, t, "")).toEqual([]);
    expect(searchTranscript(c, buildTranscript(cast([0, "a".repeat(600)])), "a")).toHaveLength(500);
  });
});

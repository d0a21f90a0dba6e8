import { describe, expect, test } from "vitest";
import { BAD_BYTES, BAD_FORMAT, BAD_FRAME, BAD_METADATA, CastBuilder, cutHost, NONCANONICAL_BYTES, parseCast, TOO_LARGE, type Cast } from "./cast";

const cast = (over: Partial<Cast> & Record<string, unknown> = {}): Cast =>
  ({ version: 1, id: "rec-1", source: "local", startedAt: 1, cols: 80, rows: 24, durationMs: 100, truncated: false, frames: [], ...over }) as Cast;
const text = (v: unknown) => JSON.stringify(v);

describe("recording validation", () => {
  test.each([
    ["decreasing offset", cast({ frames: [{ tOffsetMs: 5, bytes: "" }, { tOffsetMs: 4, bytes: "" }] }), BAD_FRAME],
    ["offset past the duration", cast({ frames: [{ tOffsetMs: 101, bytes: "" }] }), BAD_FRAME],
    ["half a size", cast({ frames: [{ tOffsetMs: 0, bytes: "", cols: 80 }] }), BAD_FRAME],
    ["Base64 without padding", cast({ frames: [{ tOffsetMs: 0, bytes: "YWI" }] }), BAD_BYTES],
    ["Base64 with a bad letter", cast({ frames: [{ tOffsetMs: 0, bytes: "YW*=" }] }), BAD_BYTES],
    ["non-canonical Base64", cast({ frames: [{ tOffsetMs: 0, bytes: "YWJ=" }] }), NONCANONICAL_BYTES],
    ["non-canonical double padding", cast({ frames: [{ tOffsetMs: 0, bytes: "YR==" }] }), NONCANONICAL_BYTES],
    ["1 column", cast({ cols: 1 }), BAD_METADATA],
    ["a bad id", cast({ id: "a/b" }), BAD_METADATA],
    ["unsafe integer", cast({ startedAt: 2 ** 53 }), BAD_METADATA],
    ["version 2", cast({ version: 2 as 1 }), BAD_METADATA],
  ])("%s", (_name, value, error) => expect(parseCast(text(value))).toEqual({ ok: false, error }));

  test("too much text, too many bytes, not JSON", () => {
    expect(parseCast(" ".repeat(4_194_305))).toEqual({ ok: false, error: TOO_LARGE });
    const big = Buffer.alloc(1_048_577).toString("base64");
    expect(parseCast(text(cast({ frames: [{ tOffsetMs: 0, bytes: big }, { tOffsetMs: 0, bytes: big }] })))).toEqual({ ok: false, error: TOO_LARGE });
    expect(parseCast("{").ok).toBe(false);
  });

  test("a good recording reads back as written; unknown keys are refused, as the core refuses them", () => {
    const good = cast({ host: "h", frames: [{ tOffsetMs: 0, bytes: "YWI=" }, { tOffsetMs: 3, bytes: "", cols: 10, rows: 5 }] });
    expect(parseCast(text(good))).toEqual({ ok: true, value: good });
    expect(parseCast(text({ ...good, extra: 1 }))).toEqual({ ok: false, error: BAD_FORMAT });
    expect(parseCast(text(cast({ frames: [{ tOffsetMs: 0, bytes: "YWI=", junk: true } as never] })))).toEqual({ ok: false, error: BAD_FORMAT });
  });

  test("a host is cut to 512 characters, never inside a pair of surrogates", () => {
    const long = "a" + "\u{1F600}".repeat(600);
    const cut = cutHost(long);
    expect([...cut].length).toBe(512);
    expect(cut.endsWith("\u{1F600}")).toBe(true);
    expect(parseCast(text(cast({ host: cut }))).ok).toBe(true);
    expect(cutHost("db1")).toBe("db1");
  });
});

describe("builder", () => {
  const start = { id: "rec-1", source: "local" as const, startedAt: 1, cols: 80, rows: 24 };
  const make = () => {
    const made = CastBuilder.create(start, 1000);
    if (!made.ok) throw new Error(made.error);
    return made.value;
  };

  test("a start at 1 column is refused", () => {
    expect(CastBuilder.create({ ...start, cols: 1 }, 0)).toEqual({ ok: false, error: BAD_METADATA });
  });

  test("offsets never go backwards; a resize frame carries the size; a 1-column resize truncates", () => {
    const b = make();
    expect(b.append(new Uint8Array([104, 105]), 1010)).toBe(true);
    expect(b.append(new Uint8Array(), 1005, { cols: 100, rows: 30 })).toBe(true);
    expect(b.snapshot(1020).frames).toEqual([{ tOffsetMs: 10, bytes: "aGk=" }, { tOffsetMs: 10, bytes: "", cols: 100, rows: 30 }]);
    expect(b.snapshot(1020).durationMs).toBe(20);
    expect(b.append(new Uint8Array(), 1030, { cols: 1, rows: 30 })).toBe(false);
    expect(b.truncated).toBe(true);
    expect(b.append(new Uint8Array([1]), 1040)).toBe(false);
  });

  test("exactly 2,097,152 bytes are accepted; one more byte truncates", () => {
    const b = make();
    expect(b.append(new Uint8Array(2_097_151), 1001)).toBe(true);
    expect(b.append(new Uint8Array(1), 1002)).toBe(true);
    expect(b.append(new Uint8Array(1), 1003)).toBe(false);
    expect(b.snapshot(1003)).toMatchObject({ truncated: true, durationMs: 3 });
    expect(parseCast(JSON.stringify(b.snapshot(1003))).ok).toBe(true);
  });
});

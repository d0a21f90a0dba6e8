// The page's reader against the table of documents the core's reader is run
// on too (tests/test_recordings.cpp): both give every document the same
// verdict, so whatever the core saves plays here and nothing plays here that
// the core would refuse.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, test } from "vitest";
import { BAD_BYTES, NONCANONICAL_BYTES, parseCast } from "./cast";

interface Fixture {
  name: string;
  text: string;
  verdict: string;
}

const table: Fixture[] = JSON.parse(readFileSync(resolve(__dirname, "../../../tests/fixtures/cast_grammar.json"), "utf8"));

describe("one grammar with the core", () => {
  test("the table is there", () => expect(table.length).toBeGreaterThan(50));

  test.each(table.map((f) => [f.name, f] as const))("%s", (_name, f) => {
    const parsed = parseCast(f.text);
    if (f.verdict === "ok") {
      expect(parsed).toMatchObject({ ok: true });
      return;
    }
    expect(parsed.ok).toBe(false);
    const error = parsed.ok ? "" : parsed.error;
    // The page names a non-canonical Base64 text apart; it is refused all the same.
    expect(error === NONCANONICAL_BYTES && f.verdict === BAD_BYTES ? BAD_BYTES : error).toBe(f.verdict);
  });

  test("the array form and null values read as the object form", () => {
    const parsed = parseCast('[1,"rec-1","local",null,1,80,24,100,false,[[0,"aGk=",null,null],[3,"",10,5]]]');
    expect(parsed).toEqual({
      ok: true,
      value: {
        version: 1,
        id: "rec-1",
        source: "local",
        startedAt: 1,
        cols: 80,
        rows: 24,
        durationMs: 100,
        truncated: false,
        frames: [
          { tOffsetMs: 0, bytes: "aGk=" },
          { tOffsetMs: 3, bytes: "", cols: 10, rows: 5 },
        ],
      },
    });
  });
});

import { expect, test } from "vitest";
import { compareResultSets, type ComparisonResult } from "./dataCompare";
import { comparisonWarnings, keyModeFor, splitKeyColumns } from "./DataComparisonView";

const result = (input: Parameters<typeof compareResultSets>[0]): ComparisonResult => {
  const out = compareResultSets(input);
  if (!out.ok) throw new Error(out.error);
  return out.result;
};

test("key text and mode: split at commas, detection only counts with keys", () => {
  expect(splitKeyColumns(" id, ,tenant ,")).toEqual(["id", "tenant"]);
  expect([keyModeFor([], true), keyModeFor(["id"], true), keyModeFor(["id"], false)]).toEqual(["row-hash", "primary-key", "columns"]);
});

test("each warning when it applies, side warnings in between, six duplicate samples shown as five and an ellipsis", () => {
  const rows = Array.from({ length: 7 }, (_, i) => [String(i), "1.0"]).flatMap((r) => [r, r]);
  const r = result({
    left: { columns: ["k", "v", "a"], rows: rows.map((x) => [...x, "x"]) },
    right: { columns: ["k", "v", "d"], rows: [["0", "1", "y"]] },
    keyColumns: ["k"],
    maxRows: 12,
    rightOutputTruncated: true,
  });
  expect(comparisonWarnings(r, ["side says"])).toEqual([
    "Column sets differ — compared on the shared columns only. Left-only: a. Right-only: d.",
    "side says",
    '1 cell matched only after numeric normalization — their stored text differs (e.g. "007" vs "7", "1.0" vs "1"). Rows shown as "same" may not be byte-identical; changed cells display both stored values.',
    "Non-unique key: some key values appear more than once (0; 1; 2; 3; 4; …). Duplicates are paired in row order; extras show as only-left/only-right.",
    'A side hit the output cap, so its result is partial — rows beyond the cap are unknown and this diff is provisional (a row shown as "only left" may exist on the right past the cut-off). Add a LIMIT / narrower query.',
    `Compared the first ${(5000).toLocaleString()} rows of each side (left had ${(14).toLocaleString()}, right 1); rows past that were not compared.`,
  ]);
  const whole = result({ left: { columns: ["a"], rows: [["1"]] }, right: { columns: ["a"], rows: [["2"]] } });
  expect(comparisonWarnings(whole, [])).toEqual([
    'No key columns chosen: rows are matched on their full contents, so a modified row shows as one "only left" and one "only right" (not a single "changed"). Set a key column for per-cell change detection.',
  ]);
});

// The CSV reader of psql and sqlite3 output over 16 Mi characters (the
// query cap) against Python's csv module reading the same text, in the same
// run. Goal: no slower than Python's csv.
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, bench, describe } from "vitest";
import { NULL_SENTINEL, parseCsvTable } from "./client";

const LIMIT = 16777216;
const columns = Array.from({ length: 10 }, (_, i) => `c${i}`);
const row = (i: number) =>
  [i, `name ${i}`, `"quoted, ${i}"`, NULL_SENTINEL, "", i * 3.25, "2026-01-02 03:04:05", `"multi\nline ${i}"`, "x".repeat(i % 40), -i].join(",");
const lines = [columns.join(",")];
let size = lines[0].length + 1;
for (let i = 0; size < LIMIT; i++) {
  const l = row(i);
  lines.push(l);
  size += l.length + 1;
}
const text = lines.join("\n").slice(0, LIMIT);
const dir = mkdtempSync(join(tmpdir(), "pelko-bench-csv-"));
const file = join(dir, "out.csv");
writeFileSync(file, text);
afterAll(() => rmSync(dir, { recursive: true, force: true }));

// Python reads the file and parses it with csv; only the parse is timed
// (it prints its own seconds, to compare with the reader here, which gets
// the text in memory); the benchmark times its whole run.
const PY = `
import csv, io, sys, time
data = open(sys.argv[1], encoding="utf-8", newline="").read()
t = time.perf_counter()
rows = list(csv.reader(io.StringIO(data, newline="")))
print(time.perf_counter() - t, len(rows))
`;

describe(`CSV of ${text.length} characters`, () => {
  bench("parseCsvTable", () => {
    const t = parseCsvTable(text, { nullToken: NULL_SENTINEL, completeRecordsOnly: true });
    if (t.columns.length !== 10 || t.rows.length < 1000) throw new Error("unexpected table");
  }, { iterations: 5, warmupIterations: 1, time: 0 });
  bench("peer: python3 csv.reader (whole run; its parse-only seconds are printed)", () => {
    const out = spawnSync("python3", ["-c", PY, file], { encoding: "utf8" });
    if (out.status !== 0) throw new Error(out.stderr);
    console.log(`python csv parse: ${out.stdout.trim()}`);
  }, { iterations: 3, warmupIterations: 0, time: 0 });
});

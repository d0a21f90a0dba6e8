// CSV export of 100,000 rows × 10 columns against psql writing the same
// rows as CSV into a file, in the same run, taking turns. Goal: within 1.5×
// of psql.
import { spawnSync } from "node:child_process";
import { mkdtempSync, openSync, closeSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll } from "vitest";
import { benchAlternating } from "../alternating.benchkit";
// @ts-expect-error: the end-to-end tests' server helper is plain JavaScript.
import { startPostgres } from "../../../tests/e2e/db_support.mjs";
import { resultToCsv } from "./resultExport";

const ROWS = 100000;
const SQL = `SELECT g AS c0, 'name ' || g AS c1, '=x' || g AS c2, NULL::text AS c3, '' AS c4, g * 3.25 AS c5,
  '2026-01-02 03:04:05' AS c6, 'a,b "q" ' || g AS c7, repeat('x', g % 40) AS c8, -g AS c9 FROM generate_series(1, ${ROWS}) g`;

let pg: { port: number; password: string; stop(): Promise<void> };
const dir = mkdtempSync(join(tmpdir(), "pelko-bench-export-"));
const result = {
  columns: Array.from({ length: 10 }, (_, i) => `c${i}`),
  rows: Array.from({ length: ROWS }, (_, i) => {
    const g = i + 1;
    return [String(g), `name ${g}`, `=x${g}`, null, "", String(g * 3.25), "2026-01-02 03:04:05", `a,b "q" ${g}`, "x".repeat(g % 40), String(-g)];
  }),
  rowCount: ROWS, elapsedMs: 0, truncated: false, warnings: [],
};

beforeAll(async () => {
  pg = await startPostgres();
}, 180000);
afterAll(async () => {
  await pg?.stop();
  rmSync(dir, { recursive: true, force: true });
});

benchAlternating(
  `CSV export of ${ROWS} rows × 10 columns`,
  {
    name: "resultToCsv",
    run: () => {
      if (resultToCsv(result).length < ROWS) throw new Error("short export");
    },
  },
  {
    name: "peer: psql --csv -c … > file (whole run)",
    run: () => {
      const fd = openSync(join(dir, "out.csv"), "w");
      try {
        const out = spawnSync("psql", ["-X", "--csv", "-h", "127.0.0.1", "-p", String(pg.port), "-U", "postgres", "-d", "postgres", "-c", SQL], {
          stdio: ["ignore", fd, "pipe"],
          env: { ...process.env, PGPASSFILE: "/dev/null", PGPASSWORD: pg.password, LC_ALL: "C" },
        });
        if (out.status !== 0) throw new Error(String(out.stderr));
      } finally {
        closeSync(fd);
      }
    },
  },
  { rounds: 7, warmup: 1 },
);

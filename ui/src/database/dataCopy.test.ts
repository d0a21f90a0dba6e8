import { describe, expect, test, vi } from "vitest";
import type { CommandHandle } from "../bridge/exec";
import type { DbConnection } from "./client";
import {
  assertSameEngineCopyPair,
  bindLiterals,
  copyBatches,
  copyBatchSize,
  matchCopyColumns,
  inPair,
  openCopyPair,
  openKeptAliveCopySession,
  planCopyScope,
  runTable,
  quoteCopyIdentifier,
} from "./dataCopy";
import type { SchemaSnapshot, SnapshotColumn, SnapshotTable } from "./schemaSnapshot";

const col = (name: string, type: string, over: Partial<SnapshotColumn> = {}): SnapshotColumn => ({
  name, type, nullable: true, default: null, generation: "", generationExpression: null, ...over,
});
const table = (name: string, columns: SnapshotColumn[]): SnapshotTable => ({ name, columns, primaryKey: [], foreignKeys: [], indexes: [] });
const local = { kind: "local" } as const;
const pgc = (id: string, over: Partial<DbConnection> = {}): DbConnection => ({ id, name: id, engine: "postgres", location: local, host: "h", port: 5432, database: "d", ...over });

describe("names, pairs and scopes", () => {
  test("identifiers and pairs", () => {
    expect(quoteCopyIdentifier("mysql", "a`b")).toBe("`a``b`");
    expect(() => quoteCopyIdentifier("postgres", "")).toThrow("Invalid copy identifier.");
    expect(() => quoteCopyIdentifier("mysql", "a%sb")).toThrow("MySQL identifiers containing %s are unsupported by the prepared driver.");
    expect(assertSameEngineCopyPair(pgc("a"), pgc("b", { database: "e" }))).toBe("postgres");
    expect(() => assertSameEngineCopyPair(pgc("a"), pgc("b"))).toThrow("Source and target must be different databases, not aliases of the same database.");
    expect(() => assertSameEngineCopyPair(pgc("a"), pgc("b", { engine: "mysql" }))).toThrow("Copy requires the SAME database engine; cross-engine copy is out of scope.");
  });

  test("scopes", () => {
    const snap: SchemaSnapshot = { version: 1, engine: "mysql", warnings: ["w"], schemas: [{ name: "a", tables: [table("t", [col("x", "int")])] }, { name: "b", tables: [table("t", [col("x", "int")])] }] };
    expect(planCopyScope(snap, { kind: "database" }).objects.map((o) => o.schema)).toEqual(["a", "b"]);
    expect(planCopyScope(snap, { kind: "table", schema: "b", table: "t" })).toMatchObject({ objects: [{ schema: "b", table: "t", estRows: null }], totalEstRows: null });
    expect(planCopyScope(snap, { kind: "schema", schema: "a" }).warnings.at(-1)).toBe("MySQL replace is refused: TRUNCATE implicitly commits and cannot be rolled back.");
    expect(() => planCopyScope(snap, { kind: "table", table: "t" })).toThrow("Source table is missing or ambiguous; specify its schema.");
    expect(() => planCopyScope(snap, { kind: "schema", schema: "c" })).toThrow("Source schema does not exist.");
    expect(() => planCopyScope(snap, { kind: "everything" } as never)).toThrow("Invalid copy scope.");
  });

  test.each([
    ["postgres", "SELECT a FROM t WHERE n = 'it''s' AND \"x%y\" LIKE 'a%' AND m % 2 = 0", "SELECT a FROM t WHERE n = %s AND \"x%y\" LIKE %s AND m %% 2 = 0", ["it's", "a%"]],
    ["mysql", "SELECT `a'b` FROM t WHERE s = 'x'", "SELECT `a'b` FROM t WHERE s = ?", ["x"]],
  ] as const)("bindLiterals on %s", (engine, sql, out, params) => expect(bindLiterals(engine, sql)).toEqual({ sql: out, params }));

  test("an unterminated literal is refused", () => expect(() => bindLiterals("sqlite", "SELECT 'x")).toThrow("Malformed schema SQL."));
});

describe("column contract and batches", () => {
  test.each<[string, SnapshotColumn[], SnapshotColumn[], string]>([
    ["a missing column", [col("a", "int")], [], "Target is missing source column a; no data was copied."],
    ["a wider varchar", [col("s", "varchar(40)")], [col("s", "varchar(50)")], "Column type mismatch for s: varchar(40) / varchar(50)."],
    ["a generated column", [col("g", "int", { generationExpression: "a + 1", generation: "s" })], [col("g", "int")], "Generated column g is unsupported; no data was copied."],
    ["a NOT NULL column without default", [col("a", "int")], [col("a", "int"), col("b", "int", { nullable: false })], "Required target column b has no source or default."],
  ])("%s fails the table", (_w, source, target, message) => expect(() => matchCopyColumns(table("s", source), table("t", target))).toThrow(message));

  test("extra target columns with defaults or generators may stay out; batches fit 60,000 cells", () => {
    const target = [col("a", "int"), col("made", "timestamptz", { nullable: false, default: "now()" }), col("id", "int", { nullable: false, generation: "a" })];
    expect(matchCopyColumns(table("s", [col("a", "int")]), table("t", target))).toEqual(["a"]);
    const cols = (n: number) => Array.from({ length: n }, (_, i) => `c${i}`);
    expect([copyBatchSize("postgres", { table: "t" }, cols(200)), copyBatchSize("postgres", { table: "t" }, cols(5), 10000), copyBatchSize("postgres", { table: "t" }, cols(2000), 1)])
      .toEqual([300, 10000, 1]);
    for (const n of [0, 10001, 1.5]) expect(() => copyBatchSize("postgres", { table: "t" }, cols(2), n)).toThrow("batchRows must be an integer from 1 to 10000.");
    expect(() => copyBatchSize("postgres", { table: "t" }, cols(2001))).toThrow('"t" has more than 2000 columns; copy refused.');
  });
});

describe("the kept-alive session", () => {
  test("identity is sent after the idle time, and a request waits for it", async () => {
    vi.useFakeTimers();
    try {
      const ops: string[] = [];
      let emit: (t: string) => void = () => {};
      const handle: CommandHandle = {
        execId: "k", onStdout() {}, onStderr() {}, onStderrText() {}, onStdoutText: (l) => void (emit = l), onExit: new Promise(() => {}),
        write: async (text) => {
          const op = JSON.parse(text).op as string;
          ops.push(op);
          queueMicrotask(() => emit(JSON.stringify({ ok: true, value: op }) + "\n"));
        },
        cancel() {},
      };
      const conn: DbConnection = { id: "l", name: "l", engine: "sqlite", location: local, filePath: "/x.db" };
      const s = await openKeptAliveCopySession(conn, true, false, false, { session: { run: () => handle }, keepAliveMs: 20000 });
      await vi.advanceTimersByTimeAsync(19999);
      expect(ops).toEqual(["open"]);
      await vi.advanceTimersByTimeAsync(1);
      expect(ops).toEqual(["open", "identity"]);
      await vi.advanceTimersByTimeAsync(20000);
      expect(ops).toEqual(["open", "identity", "identity"]);
      expect(await s.request({ op: "estimate" })).toBe("estimate");
      await vi.advanceTimersByTimeAsync(10000);
      expect(ops.length).toBe(4);
      await s.close();
      await vi.advanceTimersByTimeAsync(60000);
      expect(ops).toEqual(["open", "identity", "identity", "estimate", "close"]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("a table's two sessions", () => {
  const session = (name: string, closed: string[]) => ({ request: async () => null, close: async () => (closed.push(name), true) });

  test("both open at once; whichever opened is closed when the other fails or the copy is cancelled", async () => {
    const cases: [string, boolean, boolean, boolean, string, string[]][] = [
      ["source fails", false, true, false, "no source", ["target"]],
      ["target fails", true, false, false, "no target", ["source"]],
      ["both fail: the source's error", false, false, false, "no source", []],
      ["cancelled while opening", true, true, true, "Copy cancelled.", ["target", "source"]],
    ];
    for (const [what, sourceOpens, targetOpens, cancel, error, closedOrder] of cases) {
      const closed: string[] = [];
      const controller = new AbortController();
      const started: string[] = [];
      const seenAtEnd: number[] = [];
      const open = (name: string, opens: boolean) => async () => {
        started.push(name);
        await new Promise((r) => setTimeout(r, 0));
        seenAtEnd.push(started.length);
        if (cancel) controller.abort();
        if (!opens) throw new Error(`no ${name}`);
        return session(name, closed);
      };
      const result = await runTable(
        "t",
        async (run, hold) => {
          await openCopyPair(run, hold, open("source", sourceOpens), open("target", targetOpens));
          return { object: "t", status: "ok", rowsCopied: 0 };
        },
        controller.signal,
      );
      expect(result, what).toEqual({ object: "t", status: "failed", rowsCopied: 0, error });
      expect(closed, what).toEqual(closedOrder);
      expect(seenAtEnd, what).toEqual([2, 2]);
    }
  });

  test("two steps at once wait for each other and report the source's failure first", async () => {
    const order: string[] = [];
    const step = (name: string, fails: boolean) => async () => {
      await new Promise((r) => setTimeout(r, name === "source" ? 5 : 0));
      order.push(name);
      if (fails) throw new Error(name);
      return name;
    };
    expect(await inPair(step("source", false), step("target", false))).toEqual(["source", "target"]);
    await expect(inPair(step("source", true), step("target", true))).rejects.toThrow("source");
    order.length = 0;
    await expect(inPair(step("source", false), step("target", true))).rejects.toThrow("target");
    expect(order).toEqual(["target", "source"]);
  });
});

describe("the batch loop", () => {
  // Sessions that, like the real one, refuse a second request while one is
  // outstanding; every answer comes a few turns of the event loop later, so
  // the next batch is read while an insert is still running.
  const later = async <T>(v: () => T): Promise<T> => {
    for (let i = 0; i < 3; i++) await new Promise((r) => setImmediate(r));
    return v();
  };
  function sessions(batches: number[], fail: { fetch?: number; insert?: number }) {
    const log: string[] = [];
    const busy = { source: false, target: false };
    let fetched = 0;
    let inserted = 0;
    let next = 1;
    const session = (which: "source" | "target") => ({
      request(m: { op: string; rows?: unknown[][] }): Promise<unknown> {
        if (busy[which]) return Promise.reject(new Error(`${which}: one request at a time`));
        busy[which] = true;
        const done = <T>(v: T) => ((busy[which] = false), v);
        if (which === "source") {
          const k = ++fetched;
          log.push(`fetch ${k}`);
          return later(() => {
            done(0);
            if (fail.fetch === k) throw new Error(`fetch ${k} failed`);
            const n = batches[k - 1] ?? 0;
            return Array.from({ length: n }, () => [String(next++)]);
          });
        }
        const k = ++inserted;
        log.push(`insert ${k}: ${m.rows?.map((r) => r[0]).join(",")}`);
        return later(() => {
          done(0);
          if (fail.insert === k) throw new Error(`insert ${k} failed`);
          log.push(`inserted ${k}`);
          return m.rows?.length;
        });
      },
    });
    return { log, busy, src: session("source"), dst: session("target") };
  }
  const run = { checked: <T>(p: () => Promise<T>) => p(), commitSent: false };

  test("every row once, in order, each batch transformed while the one before is inserted; failures in the order of the steps", async () => {
    const cases: { what: string; fail: { fetch?: number; insert?: number }; badAt?: number; error: string | null; inserted: string[] }[] = [
      { what: "no failure", fail: {}, error: null, inserted: ["inserted 1", "inserted 2", "inserted 3"] },
      { what: "the second insert fails", fail: { insert: 2 }, error: "insert 2 failed", inserted: ["inserted 1"] },
      { what: "the third batch's transform fails", fail: {}, badAt: 3, error: "bad value 21", inserted: ["inserted 1", "inserted 2"] },
      { what: "the second fetch fails", fail: { fetch: 2 }, error: "fetch 2 failed", inserted: ["inserted 1"] },
    ];
    for (const c of cases) {
      const s = sessions([10, 10, 5], c.fail);
      let batchNo = 0;
      const transform = (rows: unknown[][]) => {
        if (++batchNo === c.badAt) throw new Error(`bad value ${rows[0][0]}`);
        return rows.map((r) => [`v${r[0]}`]);
      };
      const progress: number[] = [];
      const result = copyBatches(run, s.src as never, s.dst as never, "t", ["id"], 10, [], transform, 25, (p) => progress.push(p.copied)).then(
        (n) => ({ n, error: null }),
        (e: Error) => ({ n: null, error: e.message }),
      );
      const { n, error } = await result;
      expect(error, c.what).toBe(c.error);
      expect(s.busy, `${c.what}: nothing outstanding at the end`).toEqual({ source: false, target: false });
      expect(s.log.filter((l) => l.startsWith("inserted")), c.what).toEqual(c.inserted);
      expect(progress, c.what).toEqual([10, 20, 25].slice(0, c.inserted.length));
      if (c.error === null) {
        expect(n).toBe(25);
        const rows = s.log.filter((l) => l.startsWith("insert ")).map((l) => l.split(": ")[1]).join(",");
        expect(rows).toBe(Array.from({ length: 25 }, (_, i) => `v${i + 1}`).join(","));
        // The second batch was asked for before the first insert ended.
        expect(s.log.indexOf("fetch 2")).toBeLessThan(s.log.indexOf("inserted 1"));
      }
    }
  });
});

import { expect, test } from "vitest";
import type { CommandHandle } from "../bridge/exec";
import type { DbConnection } from "./client";
import { createStatementRunner, QUERY_OUTPUT_LIMIT } from "./runner";

// The migration tools' capture: every statement a read-only client run, and
// for MySQL the connection's own database only.
test("captureSnapshot runs read-only and limits MySQL to the connection's database", async () => {
  const argvs: string[][] = [];
  const answers: Record<string, string> = {
    "SELECT VERSION();": "VERSION()\n8.0.36\n",
    "SELECT DATABASE() AS schema_name": "schema_name\napp\n",
  };
  const runner = createStatementRunner({
    savedHosts: () => [],
    sshBlocked: () => false,
    resolveLocationHost: async () => null,
    password: async () => "pw",
    timelineEntry: () => () => {},
    run: (_location, argv) => {
      argvs.push(argv);
      const sql = argv[argv.indexOf("-e") + 1];
      const out = answers[sql] ?? (sql.includes("information_schema.tables") ? "table_name\nt\n" : sql.includes("information_schema.columns") ? "column_name\tdata_type\tis_nullable\tcolumn_default\tdefault_is_null\tgeneration\tgeneration_expression\nid\tint\tNO\tNULL\tYES\t\tNULL\n" : "");
      let emit: (t: string) => void = () => {};
      const handle: CommandHandle = {
        execId: "x",
        onStdout() {},
        onStderr() {},
        onStdoutText: (l) => void (emit = l),
        onStderrText() {},
        onExit: Promise.resolve().then(() => (emit(out), { code: 0, signal: null })) as CommandHandle["onExit"],
        write: async () => {},
        cancel() {},
      };
      return handle;
    },
  });
  const my: DbConnection = { id: "m", name: "m", engine: "mysql", location: { kind: "local" }, host: "h", port: 3306, user: "u", database: "app" };
  const snap = await runner.captureSnapshot(my, new AbortController().signal);
  expect(snap.schemas.map((s) => [s.name, s.tables.map((t) => t.name)])).toEqual([["app", ["t"]]]);
  expect(argvs.every((a) => a.some((x) => x.startsWith("--init-command=") && x.includes("READ ONLY")))).toBe(true);
  expect(argvs.some((a) => a.join(" ").includes("information_schema.schemata"))).toBe(false);
});

// A capture's hundreds of statements share one keyring read and one SSH
// profile; the next operation reads both again, and a failed read is not kept.
test("the password and the SSH profile are looked up once per operation", async () => {
  let passwords = 0;
  let hosts = 0;
  let failNext = false;
  const host = { id: "h1", label: "h", host: "127.0.0.1", port: 22, username: "u" } as never;
  const runner = createStatementRunner({
    savedHosts: () => [host],
    sshBlocked: () => false,
    resolveLocationHost: async () => (hosts++, host),
    password: async () => {
      passwords++;
      if (failNext) {
        failNext = false;
        throw new Error("keyring is away");
      }
      return "pw";
    },
    timelineEntry: () => () => {},
    run: () => ({
      execId: "x",
      onStdout() {},
      onStderr() {},
      onStdoutText() {},
      onStderrText() {},
      onExit: Promise.resolve({ code: 0, signal: null }) as CommandHandle["onExit"],
      write: async () => {},
      cancel() {},
    }),
  });
  const pg: DbConnection = { id: "p", name: "p", engine: "postgres", location: { kind: "ssh", hostId: "h1" }, host: "db", port: 5432, user: "u", database: "app" };
  const one = new AbortController().signal;
  for (let i = 0; i < 5; i++) await runner.runSchemaQuery(pg, "SELECT 1", one);
  expect([passwords, hosts]).toEqual([1, 1]);
  const two = new AbortController().signal;
  failNext = true;
  await expect(runner.runSchemaQuery(pg, "SELECT 1", two)).rejects.toThrow("keyring is away");
  await runner.runSchemaQuery(pg, "SELECT 1", two);
  expect([passwords, hosts]).toEqual([3, 2]);
});

// A table reader given the output as it comes sees exactly what is kept:
// every piece in order, and of the piece that passes the cap only what fits.
test("the observer of a run's output gets the kept pieces; the output text is theirs joined", async () => {
  const pieces = ["a,b\n", "1,2\n".repeat(4), "x".repeat(QUERY_OUTPUT_LIMIT)];
  let cancelled = 0;
  const runner = createStatementRunner({
    savedHosts: () => [],
    sshBlocked: () => false,
    resolveLocationHost: async () => null,
    password: async () => "pw",
    timelineEntry: () => () => {},
    run: () => {
      let emit: (t: string) => void = () => {};
      return {
        execId: "x",
        onStdout() {},
        onStderr() {},
        onStdoutText: (l) => void (emit = l),
        onStderrText() {},
        onExit: Promise.resolve().then(() => (pieces.forEach((p) => emit(p)), { code: null, signal: "SIGTERM" })) as CommandHandle["onExit"],
        write: async () => {},
        cancel: () => void cancelled++,
      };
    },
  });
  const pg: DbConnection = { id: "p", name: "p", engine: "postgres", location: { kind: "local" }, host: "db", port: 5432, user: "u", database: "app" };
  const seen: string[] = [];
  const outcome = await runner.runStatement(pg, "SELECT 1", new AbortController().signal, {}, false, false, (t) => seen.push(t));
  const kept = pieces.join("").slice(0, QUERY_OUTPUT_LIMIT);
  expect(seen.slice(0, 2)).toEqual(pieces.slice(0, 2));
  expect(seen.join("")).toBe(kept);
  expect(cancelled).toBe(1);
  expect("stdout" in outcome && outcome.truncated).toBe(true);
  expect("stdout" in outcome && outcome.stdout === kept).toBe(true);
});

import { describe, expect, test } from "vitest";
import type { CommandHandle } from "../bridge/exec";
import { NULL_SENTINEL, type Cell, type DbConnection } from "./client";
import {
  ABSOLUTE_FOLDER,
  ARGV_SHAPE,
  BAD_DISPOSABLE,
  CLONE_DIFFERS,
  DATABASE_LOCAL_ONLY,
  disposableDatabaseName,
  assertDisposableName,
  EXPLICIT_TARGET,
  FOREIGN_REFUSED,
  NO_EXPLICIT_TARGETS,
  NO_SHELL,
  nextRehearsalState,
  PASTE_FIRST,
  PASTE_TOO_LONG,
  PLACEHOLDER_NEEDED,
  planRehearsal,
  POSTGRES_ONLY,
  PREFLIGHT_REFUSED,
  readBooleanFlags,
  rehearsalEnv,
  runRehearsal,
  SELECTOR_PLACEHOLDER,
  TRUST_FIRST,
  UUID_REQUIRED,
  type MigrationRequest,
  type RehearsalCommand,
} from "./rehearsal";
import { createStatementRunner } from "./runner";

const UUID = "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";
const NAME = "pelko_rehearsal_0f1e2d3c4b5a49788a6b5c4d3e2f1a0b";
const src: DbConnection = { id: "s", name: "app", engine: "postgres", location: { kind: "local" }, host: "db", port: 5432, user: "u", database: "app" };
const sql = (text: string): MigrationRequest => ({ kind: "sql", sql: text });
const cmd = (argv: string[], over: Partial<Extract<MigrationRequest, { kind: "command" }>> = {}): MigrationRequest => ({
  kind: "command", argv, cwd: "/repo", trusted: true, ...over,
});
const sqlOf = (step: RehearsalCommand) => step.argv[step.argv.indexOf("-c") + 1];

describe("names and states", () => {
  test("a disposable name comes from a v4 UUID only and never equals the source", () => {
    expect(disposableDatabaseName(UUID.toUpperCase())).toBe(NAME);
    for (const bad of ["0f1e2d3c-4b5a-1978-8a6b-5c4d3e2f1a0b", "0f1e2d3c-4b5a-4978-7a6b-5c4d3e2f1a0b", "nope", ""])
      expect(() => disposableDatabaseName(bad)).toThrow(UUID_REQUIRED);
    expect(assertDisposableName(NAME, "app")).toBe(NAME);
    expect(() => assertDisposableName(NAME, NAME)).toThrow(BAD_DISPOSABLE);
    expect(() => assertDisposableName("pelko_rehearsal_x", "app")).toThrow(BAD_DISPOSABLE);
  });

  test("transitions: the run's road and the early stop; anything else refused", () => {
    const road = ["idle", "capture", "create", "verify", "apply", "diff", "drop", "succeeded"] as const;
    for (let i = 1; i < road.length; i++) expect(nextRehearsalState(road[i - 1], road[i])).toBe(road[i]);
    expect(nextRehearsalState("capture", "failed")).toBe("failed");
    expect(nextRehearsalState("verify", "drop")).toBe("drop");
    expect(() => nextRehearsalState("idle", "drop")).toThrow("Invalid rehearsal transition: idle → drop");
    expect(() => nextRehearsalState("apply", "failed")).toThrow("Invalid rehearsal transition: apply → failed");
  });

  test("the environment names every target and empties the service file", () => {
    expect(rehearsalEnv(src, true)).toEqual({
      PGHOST: "db", PGPORT: "5432", PGUSER: "u", PGDATABASE: "app", PGSERVICEFILE: "/dev/null", PGHOSTADDR: "",
      PGCONNECT_TIMEOUT: "10", PGAPPNAME: "pelko-migration-rehearsal",
      PGOPTIONS: "-c statement_timeout=300000 -c lock_timeout=10000 -c default_transaction_read_only=on",
    });
    expect(rehearsalEnv(src, false).PGOPTIONS).toBe("-c statement_timeout=300000 -c lock_timeout=10000");
  });

  test.each([
    ["t", true],
    ["f", false],
  ])("flags read %s", (v, want) => {
    expect(readBooleanFlags({ stdout: `a,b\n${v},t\n`, truncated: false }, ["a", "b"])).toBe(want);
  });
  test("flags fail closed on a cut output, two rows or a missing column", () => {
    expect(readBooleanFlags({ stdout: "a\nt\n", truncated: true }, ["a"])).toBe(false);
    expect(readBooleanFlags({ stdout: "a\nt\nt\n", truncated: false }, ["a"])).toBe(false);
    expect(readBooleanFlags({ stdout: "a\nt\n", truncated: false }, ["a", "b"])).toBe(false);
  });
});

describe("planning", () => {
  test("clone from the source, create and drop from the maintenance database", () => {
    const plan = planRehearsal(src, NAME, sql("ALTER TABLE t ADD COLUMN database_id int"));
    expect(plan.disposable).toMatchObject({ database: NAME, name: `Rehearsal ${NAME}` });
    expect(plan.maintenance.database).toBe("postgres");
    expect(sqlOf(plan.create)).toBe(`CREATE DATABASE "${NAME}" WITH TEMPLATE "app";`);
    expect(sqlOf(plan.drop)).toBe(`DROP DATABASE IF EXISTS "${NAME}" WITH (FORCE);`);
    expect(plan.create.argv.at(-1)).toBe("-w");
    expect(plan.create.env.PGDATABASE).toBe("postgres");
    expect(sqlOf(plan.apply)).toBe("ALTER TABLE t ADD COLUMN database_id int");
    expect(plan.apply.env.PGDATABASE).toBe(NAME);
    expect(plan.absentSql).toBe(`SELECT NOT EXISTS (SELECT 1 FROM pg_catalog.pg_database WHERE datname = '${NAME}') AS absent;`);
    expect(planRehearsal({ ...src, database: "postgres" }, NAME, sql("SELECT 1")).maintenance.database).toBe("template1");
  });

  test("a command gets the clone's name and address, and DATABASE_URL", () => {
    const plan = planRehearsal(src, NAME, cmd(["/usr/bin/migrate", "--url", "{databaseUrl}", "up", "{database}"]));
    const url = `postgresql:///${NAME}?host=db&port=5432&user=u`;
    expect(plan.apply.argv).toEqual(["/usr/bin/migrate", "--url", url, "up", NAME]);
    expect(plan.apply.cwd).toBe("/repo");
    expect(plan.apply.env.DATABASE_URL).toBe(url);
    expect(plan.apply.env.PGDATABASE).toBe(NAME);
  });

  test.each<[string, DbConnection, MigrationRequest, string]>([
    ["a MySQL source", { ...src, engine: "mysql" }, sql("SELECT 1"), POSTGRES_ONLY],
    ["no host", { ...src, host: " " }, sql("SELECT 1"), EXPLICIT_TARGET],
    ["port 0", { ...src, port: 0 }, sql("SELECT 1"), EXPLICIT_TARGET],
    ["empty SQL", src, sql("  "), PASTE_FIRST],
    ["a NUL", src, sql("SELECT 1\u0000"), PASTE_FIRST],
    ["64 KiB + 1", src, sql("-".repeat(65537)), PASTE_TOO_LONG],
    ["CREATE ROLE", src, sql("CREATE ROLE x"), DATABASE_LOCAL_ONLY],
    ["ALTER SYSTEM", src, sql("alter system set work_mem = '1MB'"), DATABASE_LOCAL_ONLY],
    ["\\i", src, sql("\\i f"), DATABASE_LOCAL_ONLY],
    ["dblink", src, sql("SELECT dblink_exec('x')"), DATABASE_LOCAL_ONLY],
    ["DROP DATABASE", src, sql("DROP DATABASE app"), DATABASE_LOCAL_ONLY],
    ["untrusted", src, cmd(["migrate", "{database}"], { trusted: false }), TRUST_FIRST],
    ["empty argv", src, cmd([]), ARGV_SHAPE],
    ["blank program", src, cmd([" ", "{database}"]), ARGV_SHAPE],
    ["relative folder", src, cmd(["migrate", "{database}"], { cwd: "repo" }), ABSOLUTE_FOLDER],
    ["no placeholder", src, cmd(["migrate", "up"]), PLACEHOLDER_NEEDED],
    ["the source's name", src, cmd(["migrate", "{database}", "app"]), NO_EXPLICIT_TARGETS],
    ["an address", src, cmd(["migrate", "{database}", "--x=PostgreSQL://h/db"]), NO_EXPLICIT_TARGETS],
    ["dbname=", src, cmd(["migrate", "{database}", "host=x dbname=y"]), NO_EXPLICIT_TARGETS],
    ["--url joined", src, cmd(["migrate", "{database}", "--url={databaseUrl}"]), SELECTOR_PLACEHOLDER],
    ["-d other", src, cmd(["migrate", "{database}", "-d", "other"]), SELECTOR_PLACEHOLDER],
    ["/bin/bash", src, cmd(["/bin/bash", "migrate.sh", "{database}"]), NO_SHELL],
    ["bash -c", src, cmd(["bash", "-c", "migrate {databaseUrl}"]), PLACEHOLDER_NEEDED],
  ])("refused: %s", (_, source, migration, message) => {
    expect(() => planRehearsal(source, NAME, migration)).toThrow(message);
  });

  test("database_id is not the word DATABASE; a Windows folder is absolute on Windows only", () => {
    expect(() => planRehearsal(src, NAME, sql("ALTER TABLE t ADD COLUMN database_id int"))).not.toThrow();
    const win = cmd(["migrate.exe", "{database}"], { cwd: "C:\\repo" });
    expect(() => planRehearsal(src, NAME, win, "windows")).not.toThrow();
    expect(() => planRehearsal(src, NAME, win, "linux")).toThrow(ABSOLUTE_FOLDER);
    expect(() => planRehearsal({ ...src, location: { kind: "ssh", hostId: "h" } }, NAME, win, "windows")).toThrow(ABSOLUTE_FOLDER);
  });
});

// A PostgreSQL server in a table: databases of tables of columns, answering
// the rehearsal's and the capture's SQL as psql --csv would.
function fakeServer(options: { dropTimes?: number; failApply?: string; foreign?: boolean; version?: number; driftOnCreate?: boolean } = {}) {
  const dbs = new Map<string, Map<string, string[]>>([["app", new Map([["t", ["id"]]])], ["postgres", new Map()]]);
  const log: string[] = [];
  let drops = 0;
  const csv = (columns: string[], rows: Cell[][] = []) =>
    [columns, ...rows].map((r) => r.map((c) => (c === null ? NULL_SENTINEL : `"${c}"`)).join(",")).join("\n") + "\n";
  const run = async (step: RehearsalCommand) => {
    const db = step.env.PGDATABASE;
    const text = sqlOf(step);
    log.push(`${db}: ${text.split("\n")[0]}`);
    const tables = dbs.get(db);
    if (!tables) throw new Error(`database "${db}" does not exist`);
    let m: RegExpExecArray | null;
    if ((m = /^CREATE DATABASE "(\w+)" WITH TEMPLATE "(\w+)"/.exec(text))) {
      const copy = new Map([...dbs.get(m[2])!].map(([k, v]) => [k, [...v]]));
      if (options.driftOnCreate) copy.set("late", ["x"]);
      dbs.set(m[1], copy);
      return { stdout: "", truncated: false };
    }
    if ((m = /^DROP DATABASE IF EXISTS "(\w+)"/.exec(text))) {
      drops++;
      if (drops > (options.dropTimes ?? 0)) dbs.delete(m[1]);
      return { stdout: "", truncated: false };
    }
    if (text.includes("server_version_num"))
      return { stdout: csv(["supported", "absent"], [[(options.version ?? 150000) >= 130000 ? "t" : "f", "t"]]), truncated: false };
    if (text.includes("AS absent")) {
      const name = /datname = '(\w+)'/.exec(text)![1];
      return { stdout: csv(["absent"], [[dbs.has(name) ? "f" : "t"]]), truncated: false };
    }
    if (text.includes("pg_foreign_table")) return { stdout: csv(["no_foreign_tables", "no_foreign_servers"], [[options.foreign ? "f" : "t", "t"]]), truncated: false };
    if (text.includes("information_schema.schemata")) return { stdout: csv(["schema_name"], [["public"]]), truncated: false };
    if (text.includes("information_schema.tables")) return { stdout: csv(["table_name"], [...tables.keys()].map((t) => [t])), truncated: false };
    if (text.includes("pg_attribute a\n") || text.startsWith("SELECT a.attname")) {
      const t = /c\.relname = '(\w+)'/.exec(text)![1];
      return {
        stdout: csv(["column_name", "data_type", "is_nullable", "column_default", "generation_expression", "generation"], tables.get(t)!.map((c) => [c, "integer", "YES", null, null, ""])),
        truncated: false,
      };
    }
    if (text.includes("pg_constraint")) return { stdout: csv(["name", "kind", "column_name", "ordinal_position", "target_schema", "target_table", "target_column", "definition", "on_update", "on_delete"]), truncated: false };
    if (text.includes("pg_index")) return { stdout: csv(["name", "is_unique", "definition"]), truncated: false };
    // The migration: one or more statements, the first failure ends it.
    for (const statement of text.split(";").map((s) => s.trim()).filter(Boolean)) {
      if (options.failApply && statement.includes(options.failApply)) throw new Error(`ERROR:  ${options.failApply}`);
      if ((m = /^ALTER TABLE (\w+) ADD COLUMN (\w+)/.exec(statement))) tables.get(m[1])!.push(m[2]);
      else if ((m = /^CREATE TABLE (\w+)/.exec(statement))) tables.set(m[1], ["id"]);
      else throw new Error(`unexpected SQL: ${statement}`);
    }
    return { stdout: "", truncated: false };
  };
  return { run, log, dbs };
}

describe("running", () => {
  test("success: every state in order, the added column in the diff, the clone dropped and checked", async () => {
    const server = fakeServer();
    const phases: string[] = [];
    const plan = planRehearsal(src, NAME, sql("ALTER TABLE t ADD COLUMN database_id int"));
    const r = await runRehearsal(plan, server.run, (s) => {
      phases.push(s);
      throw new Error("a view's own failure");
    });
    expect(r.state).toBe("succeeded");
    expect(r.history).toEqual(["idle", "capture", "create", "verify", "apply", "diff", "drop", "succeeded"]);
    expect(phases).toEqual(r.history.slice(1));
    expect(r.errors).toEqual([]);
    expect(r.cleanup).toBe("dropped");
    expect(r.diff!.changedTables.map((t) => t.columns.added.map((c) => c.name))).toEqual([["database_id"]]);
    expect(server.dbs.has(NAME)).toBe(false);
    expect(server.dbs.get("app")!.get("t")).toEqual(["id"]);
    expect(server.log.filter((l) => l.startsWith("postgres: ")).map((l) => l.slice(10, 30))).toEqual([
      "SELECT current_setti", "CREATE DATABASE \"pel", "DROP DATABASE IF EXI", "SELECT NOT EXISTS (S",
    ]);
  });

  test("a migration that fails half-way: the partial change in the diff, the error, the clone dropped", async () => {
    const server = fakeServer({ failApply: "broken" });
    const r = await runRehearsal(planRehearsal(src, NAME, sql("CREATE TABLE extra; ALTER TABLE t ADD COLUMN broken int")), server.run);
    expect(r.state).toBe("failed");
    expect(r.errors).toEqual(["apply: ERROR:  broken"]);
    expect(r.diff!.addedTables.map((t) => t.table)).toEqual(["extra"]);
    expect(r.cleanup).toBe("dropped");
  });

  test.each([
    ["an old server", { version: 120000 }, `capture: ${PREFLIGHT_REFUSED}`],
    ["foreign tables", { foreign: true }, `capture: ${FOREIGN_REFUSED}`],
  ])("%s is refused before anything is created", async (_, options, error) => {
    const server = fakeServer(options);
    const r = await runRehearsal(planRehearsal(src, NAME, sql("ALTER TABLE t ADD COLUMN x int")), server.run);
    expect([r.state, r.history, r.errors, r.cleanup]).toEqual(["failed", ["idle", "capture", "failed"], [error], "not-needed"]);
    expect(server.log.some((l) => l.includes("CREATE DATABASE") || l.includes("DROP DATABASE"))).toBe(false);
  });

  test("a clone that differs stops before apply and is dropped", async () => {
    const server = fakeServer({ driftOnCreate: true });
    const r = await runRehearsal(planRehearsal(src, NAME, sql("ALTER TABLE t ADD COLUMN x int")), server.run);
    expect(r.errors).toEqual([`verify: ${CLONE_DIFFERS}`]);
    expect(r.history).toEqual(["idle", "capture", "create", "verify", "drop", "failed"]);
    expect(server.log.some((l) => l.includes("ADD COLUMN"))).toBe(false);
    expect(r.cleanup).toBe("dropped");
  });

  test("a drop that leaves the database is tried again; two such drops fail the cleanup", async () => {
    const once = fakeServer({ dropTimes: 1 });
    const r = await runRehearsal(planRehearsal(src, NAME, sql("ALTER TABLE t ADD COLUMN x int")), once.run);
    expect([r.state, r.cleanup]).toEqual(["succeeded", "dropped"]);
    expect(once.log.filter((l) => l.includes("DROP DATABASE"))).toHaveLength(2);
    const twice = fakeServer({ dropTimes: 2 });
    const f = await runRehearsal(planRehearsal(src, NAME, sql("ALTER TABLE t ADD COLUMN x int")), twice.run);
    expect([f.state, f.cleanup, f.errors]).toEqual(["failed", "failed", []]);
    expect(f.cleanupError).toBe(`Cleanup failed for ${NAME}: Disposable database removal could not be verified.`);
  });
});

describe("the step runner", () => {
  const handle = (stderr: string, code: number): CommandHandle => {
    let err: (t: string) => void = () => {};
    return {
      execId: "x",
      onStdout() {},
      onStderr() {},
      onStdoutText() {},
      onStderrText: (l) => void (err = l),
      onExit: Promise.resolve().then(() => (err(stderr), { code, signal: null })) as CommandHandle["onExit"],
      write: async () => {},
      cancel() {},
    };
  };
  const runnerWith = (stderr: string, code: number, seen: { env?: Record<string, string> | null; cwd?: string } = {}) =>
    createStatementRunner({
      savedHosts: () => [],
      sshBlocked: () => true,
      resolveLocationHost: async () => null,
      password: async () => "s3cret!",
      timelineEntry: () => () => {},
      run: (_l, _argv, options) => (Object.assign(seen, options), handle(stderr, code)),
    });

  test("the password reaches the step as PGPASSWORD and never a failure's text", async () => {
    const seen: { env?: Record<string, string> | null; cwd?: string } = {};
    const plan = planRehearsal(src, NAME, sql("SELECT 1"));
    const step = await runnerWith('psql: FATAL: password "s3cret!" wrong; s3cret! again', 2, seen).makeRehearsalRunner(plan);
    await expect(step(plan.create)).rejects.toThrow('psql: FATAL: password "[redacted]" wrong; [redacted] again');
    expect(seen.env).toMatchObject({ PGPASSWORD: "s3cret!", PGDATABASE: "postgres" });
    expect(seen.cwd).toBe("/");
    await expect((await runnerWith("", 3).makeRehearsalRunner(plan))(plan.create)).rejects.toThrow("Command exited with 3.");
  });

  test("an SSH source needs an unlocked vault and a saved host", async () => {
    const plan = planRehearsal({ ...src, location: { kind: "ssh", hostId: "h" } }, NAME, sql("SELECT 1"));
    await expect(runnerWith("", 0).makeRehearsalRunner(plan)).rejects.toThrow("Unlock the vault to reach this host.");
  });
});

import { describe, expect, test } from "vitest";
import type { DbConnection } from "./client";
import { RequestCoordinator } from "./requests";
import type { RunOutcome } from "./runner";
import { SchemaTree, schemaNodeKey, tableNodeKey } from "./schemaTree";

const pg: DbConnection = {
  id: "c1", name: "pg", engine: "postgres", location: { kind: "local" }, host: "127.0.0.1", port: 5432, user: "u", database: "d", hasStoredPassword: false,
} as DbConnection;

// A listing runner whose answers the test releases one by one.
function harness(connections: DbConnection[] = [pg]) {
  const calls: { sql: string; resolve(o: RunOutcome): void; signal: AbortSignal }[] = [];
  const list = [...connections];
  const tree = new SchemaTree(
    (_c, sql, signal) => new Promise<RunOutcome>((resolve) => calls.push({ sql, resolve, signal })),
    new RequestCoordinator(),
    (id) => list.find((c) => c.id === id),
  );
  return { tree, calls, list };
}
const ok = (stdout: string): RunOutcome => ({ stdout, truncated: false });

describe("schema tree", () => {
  test("schemas, then tables, then columns; one load per node however often it is asked", async () => {
    const { tree, calls } = harness();
    const first = tree.toggleRoot("c1");
    void tree.toggleRoot("c1");
    expect(calls).toHaveLength(1);
    expect(calls[0].sql).toContain("information_schema.schemata");
    calls[0].resolve(ok("schema_name\npublic\nsales\n"));
    await first;
    expect(tree.root("c1")).toMatchObject({ loaded: true, expanded: true, children: [schemaNodeKey("c1", "public"), schemaNodeKey("c1", "sales")] });

    const tables = tree.toggleNode(schemaNodeKey("c1", "public"));
    expect(calls[1].sql).toContain("table_schema = 'public'");
    calls[1].resolve(ok("table_name\nt\n"));
    await tables;
    const tkey = tableNodeKey("c1", "public", "t");
    expect(tree.get().nodes[tkey]).toMatchObject({ kind: "table", schema: "public", table: "t" });

    const cols = tree.toggleNode(tkey);
    calls[2].resolve(ok("column_name,data_type,is_nullable\nid,integer,NO\nnote,text\n"));
    await cols;
    expect(tree.get().nodes[tkey].columns).toEqual([
      { name: "id", type: "integer", nullable: "NO" },
      { name: "note", type: "text", nullable: "" },
    ]);
    // A loaded node only flips.
    void tree.toggleNode(tkey);
    expect(tree.get().nodes[tkey].expanded).toBe(false);
    expect(calls).toHaveLength(3);
  });

  test("a failure stays on its node; refresh drops every node and reloads collapsed", async () => {
    const { tree, calls } = harness();
    const root = tree.loadRoot("c1");
    calls[0].resolve(ok("schema_name\npublic\nsales\n"));
    await root;
    const bad = tree.toggleNode(schemaNodeKey("c1", "sales"));
    calls[1].resolve({ failure: { kind: "unknown", message: "permission denied for schema sales" } });
    await bad;
    expect(tree.get().nodes[schemaNodeKey("c1", "sales")].error).toBe("permission denied for schema sales");
    expect(tree.root("c1").error).toBeNull();
    expect(tree.get().nodes[schemaNodeKey("c1", "public")].error).toBeNull();

    const again = tree.refresh("c1");
    expect(Object.keys(tree.get().nodes)).toEqual([]);
    calls[2].resolve(ok("schema_name\npublic\nsales\n"));
    await again;
    expect(tree.get().nodes[schemaNodeKey("c1", "sales")]).toMatchObject({ expanded: false, loaded: false, error: null });
  });

  test("a connection deleted while its tree loads leaves no nodes behind", async () => {
    const { tree, calls, list } = harness();
    const root = tree.loadRoot("c1");
    list.length = 0;
    calls[0].resolve(ok("schema_name\npublic\n"));
    await root;
    expect(tree.get()).toEqual({ roots: {}, nodes: {} });
  });

  test("sqlite lists its tables directly", async () => {
    const lite = { id: "s", name: "lite", engine: "sqlite", location: { kind: "local" }, filePath: "/a.db" } as DbConnection;
    const { tree, calls } = harness([lite]);
    const root = tree.loadRoot("s");
    expect(calls[0].sql).toContain("sqlite_master");
    calls[0].resolve(ok("name\nt\n"));
    await root;
    expect(tree.root("s").children).toEqual([tableNodeKey("s", null, "t")]);
  });
});

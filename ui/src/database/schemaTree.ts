// The explorer's tree of connections, schemas, tables and columns. Each
// node loads once through the request coordinator; a failure stays on the
// node that failed, and results of cancelled or replaced loads are dropped.
import { columnsQuery, failureText, parseSchemaListing, schemasQuery, tablesQuery, type DbConnection } from "./client";
import { RequestCoordinator, rootRequestKey } from "./requests";
import type { RunOutcome } from "./runner";

export interface RootState {
  expanded: boolean;
  loading: boolean;
  loaded: boolean;
  error: string | null;
  children: string[];
}

export interface ColumnInfo {
  name: string;
  type: string;
  nullable: string;
}

export interface SchemaTreeNode extends RootState {
  key: string;
  kind: "schema" | "table";
  connId: string;
  schema: string | null;
  table: string | null;
  label: string;
  columns: ColumnInfo[];
}

export const schemaNodeKey = (connId: string, schema: string) => JSON.stringify(["s", connId, schema]);
export const tableNodeKey = (connId: string, schema: string | null, table: string) => JSON.stringify(["t", connId, schema, table]);

export interface TreeState {
  roots: Record<string, RootState>;
  nodes: Record<string, SchemaTreeNode>;
}

// The first cell of every row, empty and null values dropped.
const firstCells = (rows: (string | null)[][]) => rows.map((r) => r[0]).filter((v): v is string => typeof v === "string" && v !== "");

const emptyRoot = (): RootState => ({ expanded: false, loading: false, loaded: false, error: null, children: [] });

export type ListingRunner = (c: DbConnection, sql: string, signal: AbortSignal) => Promise<RunOutcome>;

export class SchemaTree {
  private state: TreeState = { roots: {}, nodes: {} };
  private readonly listeners = new Set<() => void>();

  constructor(
    private readonly run: ListingRunner,
    private readonly requests: RequestCoordinator,
    // The connection as it is now, or undefined once it is gone.
    private readonly connection: (id: string) => DbConnection | undefined,
  ) {}

  get = (): TreeState => this.state;
  subscribe = (l: () => void) => {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  };
  private emit(next: TreeState) {
    this.state = next;
    for (const l of this.listeners) l();
  }
  root = (id: string): RootState => this.state.roots[id] ?? emptyRoot();

  private patchRoot(id: string, patch: Partial<RootState>) {
    this.emit({ ...this.state, roots: { ...this.state.roots, [id]: { ...this.root(id), ...patch } } });
  }
  private patchNode(key: string, patch: Partial<SchemaTreeNode>) {
    const node = this.state.nodes[key];
    if (node) this.emit({ ...this.state, nodes: { ...this.state.nodes, [key]: { ...node, ...patch } } });
  }
  // Creates the nodes that do not exist yet; existing nodes keep their state.
  private addNodes(made: SchemaTreeNode[]) {
    const nodes = { ...this.state.nodes };
    for (const n of made) if (!nodes[n.key]) nodes[n.key] = n;
    this.state = { ...this.state, nodes };
  }

  private newNode(c: DbConnection, kind: "schema" | "table", schema: string | null, name: string): SchemaTreeNode {
    const key = kind === "schema" ? schemaNodeKey(c.id, name) : tableNodeKey(c.id, schema, name);
    return {
      key, kind, connId: c.id, schema: kind === "schema" ? name : schema, table: kind === "table" ? name : null, label: name,
      columns: [], ...emptyRoot(),
    };
  }

  async loadRoot(id: string): Promise<void> {
    const c = this.connection(id);
    if (!c) return;
    const key = rootRequestKey(id);
    const schemas = schemasQuery(c.engine);
    const pending = this.listingRows(c, key, schemas ?? tablesQuery(c.engine));
    this.patchRoot(id, { expanded: true, loading: true });
    const got = await pending;
    if (got === null) {
      // A connection deleted meanwhile leaves nothing behind.
      if (!this.connection(id)) this.forget(id);
      return;
    }
    if ("error" in got) return this.patchRoot(id, { loading: false, error: got.error });
    const made = firstCells(got.rows).map((n) => this.newNode(c, schemas ? "schema" : "table", null, n));
    this.addNodes(made);
    this.patchRoot(id, { loading: false, loaded: true, expanded: true, error: null, children: made.map((n) => n.key) });
  }

  async loadNode(key: string): Promise<void> {
    const node = this.state.nodes[key];
    const c = node && this.connection(node.connId);
    if (!node || !c) return;
    const sql =
      node.kind === "schema" ? tablesQuery(c.engine, node.schema ?? undefined) : columnsQuery(c.engine, node.schema ?? undefined, node.table!);
    const pending = this.listingRows(c, key, sql);
    this.patchNode(key, { expanded: true, loading: true, error: null });
    const got = await pending;
    if (got === null) return;
    if ("error" in got) return this.patchNode(key, { loading: false, error: got.error });
    if (node.kind === "schema") {
      const made = firstCells(got.rows).map((t) => this.newNode(c, "table", node.schema, t));
      this.addNodes(made);
      this.patchNode(key, { loading: false, loaded: true, children: made.map((n) => n.key) });
    } else {
      const columns = got.rows.map((r) => ({ name: r[0] ?? "", type: r[1] ?? "", nullable: r[2] ?? "" }));
      this.patchNode(key, { loading: false, loaded: true, columns });
    }
  }

  private async listingRows(c: DbConnection, key: string, sql: string): Promise<{ rows: (string | null)[][] } | { error: string } | null> {
    const token = this.requests.begin(key, c.id);
    if (!token) return null;
    const outcome = await this.run(c, sql, token.controller.signal);
    if (!this.requests.finish(token) || !this.connection(c.id)) return null;
    if ("failure" in outcome) return { error: failureText(outcome.failure) };
    try {
      return { rows: parseSchemaListing(c.engine, outcome.stdout).rows };
    } catch (e) {
      return { error: e instanceof Error ? e.message : String(e) };
    }
  }

  toggleRoot(id: string): Promise<void> | void {
    const r = this.root(id);
    if (!r.loaded) return this.loadRoot(id);
    this.patchRoot(id, { expanded: !r.expanded });
  }

  toggleNode(key: string): Promise<void> | void {
    const n = this.state.nodes[key];
    if (!n) return;
    if (!n.loaded) return this.loadNode(key);
    this.patchNode(key, { expanded: !n.expanded });
  }

  // Drops every node of the connection; its pending loads are cancelled.
  forget(id: string) {
    this.requests.cancelOwner(id);
    const nodes = Object.fromEntries(Object.entries(this.state.nodes).filter(([, n]) => n.connId !== id));
    const roots = { ...this.state.roots };
    delete roots[id];
    this.emit({ roots, nodes });
  }

  refresh(id: string): Promise<void> {
    this.forget(id);
    return this.loadRoot(id);
  }
}

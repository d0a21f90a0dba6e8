// The "Database" tab: the saved connections with their schema trees, the
// connection form, and for the selected connection its views. The panel
// owns the statement runner, its request coordinator and the query library.
import type { CopyScope } from "./dataCopy";
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import type { HostRecord, Location } from "../bridge/backend";
import { confirm as confirmDialog } from "../platform/dialog";
import { ENGINE_BADGES, mysqlNullWarnings, previewQuery, queryOutputReader, readQueryOutput, type DbConnection } from "./client";
import { ConnectionFormView } from "./ConnectionFormView";
import { ConnectionStore } from "./connectionStore";
import { emptyConnectionForm, formFromConnection, type ConnectionForm } from "./connections";
import { RequestCoordinator } from "./requests";
import { createStatementRunner, type StatementRunner } from "./runner";
import { QueryLibrary } from "./queryLibrary";
import { QueryView, type QueryViewHandle } from "./QueryView";
import { SchemaTree } from "./schemaTree";
import { SchemaTreeView } from "./SchemaTreeView";
import { DiscoveryDialog } from "./DiscoveryDialog";
import { SchemaOverview } from "./SchemaOverview";
import { SchemaComparisonView } from "./SchemaComparisonView";
import { captureSchemaSnapshot } from "./schemaSnapshot";
import { DataComparisonView } from "./DataComparisonView";
import { RehearsalPanel } from "./RehearsalPanel";
import { MigrateDialog } from "./MigrateDialog";
import { compareResultSets } from "./dataCompare";
import { disposableDatabaseName, planRehearsal } from "./rehearsal";
import "../styles/database.css";

export interface DatabaseExplorerProps {
  hosts: readonly HostRecord[];
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  sshBlocked: boolean;
  onClose(): void;
  // A saved query chosen elsewhere (global search): loaded, never run.
  queryRequest?: { connectionId: string; sql: string } | null;
  onQueryRequestHandled?(): void;
}

type ViewId = "query" | "overview" | "schema" | "compare" | "migrate";
const VIEWS: [ViewId, string][] = [
  ["query", "Query"],
  ["overview", "Schema overview"],
  ["schema", "Schema diff"],
  ["compare", "Compare data"],
  ["migrate", "Migrate / sync"],
];
const HANDOVER_BUSY = "Finish the current query or connection edit, then select the saved query in Global search again.";
const HANDOVER_MISSING = "This saved query's connection is unavailable. Select or add a connection in Database Explorer.";

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

// What a script driving the real program (the end-to-end tests) reaches
// while the panel is open: a statement run through the panel's own runner.
function useDriverHandle(store: ConnectionStore, runner: StatementRunner, requests: RequestCoordinator) {
  useEffect(() => {
    const handle = {
      async run(connectionId: string, sql: string, options: { readOnly?: boolean; strict?: boolean } = {}) {
        const c = store.get().connections.find((x) => x.id === connectionId);
        if (!c) return { error: "no such connection" };
        const token = requests.begin("query", c.id);
        if (!token) return { error: "busy" };
        try {
          const reader = queryOutputReader(c.engine, sql);
          const outcome = await runner.runStatement(c, sql, token.controller.signal, {}, options.readOnly ?? false, options.strict ?? false,
            reader ? (piece) => reader.push(piece) : undefined);
          requests.finish(token);
          if ("failure" in outcome) return { outcome };
          try {
            const result = readQueryOutput(c.engine, outcome, sql, reader);
            // The rows as arrays only when the script reads them (or the
            // table is handed back whole); `rowCount` and `cell`, left out
            // of what is handed back, read without making every cell.
            const table = Object.defineProperties(
              {
                columns: result.columns,
                get rows() {
                  return result.rows();
                },
              },
              {
                rowCount: { value: result.length },
                cell: { value: (row: number, column: number) => result.cell(row, column) },
              },
            );
            return { outcome, table, warnings: mysqlNullWarnings(c.engine, result) };
          } catch (e) {
            return { outcome, tableError: errorText(e) };
          }
        } catch (e) {
          requests.finish(token);
          return { error: errorText(e) };
        }
      },
      // A schema change's SQL with the time guards of the server it reaches.
      guardedWriteSql(connectionId: string, ddl: string) {
        const c = store.get().connections.find((x) => x.id === connectionId);
        return c ? runner.guardedWriteSql(c, ddl, new AbortController().signal) : Promise.reject(new Error("no such connection"));
      },
      cancel: () => requests.cancel("query"),
      // Both sides of a data comparison through the view's own road, and
      // their alignment.
      async compare(leftId: string, rightId: string, sql: string, keyColumns: string[] = []) {
        const find = (id: string) => store.get().connections.find((x) => x.id === id);
        const l = find(leftId);
        const r = find(rightId);
        if (!l || !r) return { error: "no such connection" };
        const signal = new AbortController().signal;
        try {
          const [left, right] = await Promise.all([runner.runCompareQuery(l, sql, signal), runner.runCompareQuery(r, sql, signal)]);
          const out = compareResultSets({ left, right, keyColumns, leftOutputTruncated: left.truncated, rightOutputTruncated: right.truncated });
          return out.ok ? { summary: out.result.summary, rows: out.result.rows.length } : { error: out.error };
        } catch (e) {
          return { error: errorText(e) };
        }
      },
      // A rehearsal of pasted SQL on a clone of the connection's database.
      async rehearse(connectionId: string, sql: string) {
        const c = store.get().connections.find((x) => x.id === connectionId);
        if (!c) return { error: "no such connection" };
        try {
          const plan = planRehearsal(c, disposableDatabaseName(crypto.randomUUID()), { kind: "sql", sql });
          const r = await runner.rehearse(plan, () => {});
          return { state: r.state, errors: r.errors, cleanup: r.cleanup, history: r.history };
        } catch (e) {
          return { error: errorText(e) };
        }
      },
      // A schema snapshot through the views' read-only query, with every SQL
      // text it sent, in order.
      async capture(connectionId: string) {
        const c = store.get().connections.find((x) => x.id === connectionId);
        if (!c) return { error: "no such connection" };
        const log: string[] = [];
        const signal = new AbortController().signal;
        try {
          const snapshot = await captureSchemaSnapshot(c.engine, (sql) => (log.push(sql), runner.runSchemaQuery(c, sql, signal)), signal);
          return { snapshot, log };
        } catch (e) {
          return { error: errorText(e), log };
        }
      },
      // A data copy through the copy workers: the plan, then the copy.
      async copy(sourceId: string, targetId: string, scope: CopyScope, mode: "append" | "replace", options: { dryRun?: boolean; batchRows?: number } = {}) {
        try {
          const { planDataCopy, executeDataCopy } = await import("./dataCopy");
          const plan = await planDataCopy(sourceId, targetId, scope);
          const results = await executeDataCopy(sourceId, targetId, plan, mode, { dryRun: false, ...options });
          return { plan, results };
        } catch (e) {
          return { error: errorText(e) };
        }
      },
    };
    (window as unknown as { pelkoDatabase?: typeof handle }).pelkoDatabase = handle;
    return () => {
      delete (window as unknown as { pelkoDatabase?: typeof handle }).pelkoDatabase;
    };
  }, [store, runner, requests]);
}

export function DatabaseExplorer({ hosts, resolveLocationHost, sshBlocked, queryRequest, onQueryRequestHandled }: DatabaseExplorerProps) {
  const inputs = useRef({ hosts, resolveLocationHost, sshBlocked });
  inputs.current = { hosts, resolveLocationHost, sshBlocked };
  const requests = useMemo(() => new RequestCoordinator(), []);
  const runner = useMemo(
    () =>
      createStatementRunner({
        savedHosts: () => inputs.current.hosts,
        sshBlocked: () => inputs.current.sshBlocked,
        resolveLocationHost: (l) => inputs.current.resolveLocationHost(l),
      }),
    [],
  );
  const store = useMemo(() => new ConnectionStore({ cancelConnectionWork: (id) => requests.cancelOwner(id) }), [requests]);
  const { connections, storageNotice, canKeepAside } = useSyncExternalStore(store.subscribe, store.get);
  const library = useMemo(() => new QueryLibrary(), []);
  const tree = useMemo(
    () => new SchemaTree((c, sql, signal) => runner.runSchemaListing(c, sql, signal), requests, (id) => store.get().connections.find((c) => c.id === id)),
    [runner, requests, store],
  );
  // The connection rows show their tree's state (the caret), so they redraw with it.
  useSyncExternalStore(tree.subscribe, tree.get);
  const queryView = useRef<QueryViewHandle>(null);
  const [view, setView] = useState<ViewId>("query");
  const [handover, setHandover] = useState<string | null>(null);
  const [discovering, setDiscovering] = useState(false);
  // Text for the editor, handed over once the Query view of the selection exists.
  const [pendingLoad, setPendingLoad] = useState<{ sql: string; onlyIfUntouched: boolean } | null>(null);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  // The form: closed, "new", or the id of the edited connection.
  const [formMode, setFormMode] = useState<null | "new" | string>(null);
  const [form, setForm] = useState<ConnectionForm>(() => emptyConnectionForm(hosts));
  const [formMessage, setFormMessage] = useState<string | null>(null);
  const [panelError, setPanelError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      requests.cancelAll();
    };
  }, [requests]);
  useDriverHandle(store, runner, requests);
  useEffect(() => {
    if (!pendingLoad || !queryView.current) return;
    queryView.current.load(pendingLoad.sql, pendingLoad.onlyIfUntouched);
    setPendingLoad(null);
  }, [pendingLoad, selectedId, formMode]);


  // One save, forget or delete at a time; after the panel is gone it
  // finishes without touching the panel's state.
  const exclusive = async (work: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      await work();
    } finally {
      busyRef.current = false;
      if (mounted.current) setBusy(false);
    }
  };
  const editing = formMode !== null && formMode !== "new" ? (connections.find((c) => c.id === formMode) ?? null) : null;

  const openNew = () => {
    if (busyRef.current) return;
    setForm(emptyConnectionForm(hosts));
    setFormMessage(null);
    setFormMode("new");
  };
  const openEdit = (c: DbConnection) => {
    if (busyRef.current) return;
    setForm(formFromConnection(c, hosts));
    setFormMessage(null);
    setFormMode(c.id);
  };
  const closeForm = () => {
    if (!busyRef.current) setFormMode(null);
  };
  const submit = () =>
    formMode !== null &&
    void exclusive(async () => {
      try {
        const record = await store.saveForm(form, formMode === "new" ? null : formMode);
        if (!mounted.current) return;
        setSelectedId(record.id);
        setFormMode(null);
      } catch (e) {
        if (mounted.current) setFormMessage(errorText(e));
      }
    });
  const forget = () =>
    editing &&
    void exclusive(async () => {
      try {
        await store.forgetPassword(editing.id);
      } catch (e) {
        if (mounted.current) setFormMessage(errorText(e));
      }
    });
  const remove = (c: DbConnection) =>
    void exclusive(async () => {
      const yes = await confirmDialog(
        `Delete connection "${c.name}"? This removes the saved connection and its system keyring password. The database itself is untouched.`,
        { title: "Delete connection", kind: "warning" },
      );
      if (!yes) return;
      try {
        await store.deleteConnection(c.id);
        tree.forget(c.id);
      } catch (e) {
        if (mounted.current) setPanelError(errorText(e));
        return;
      }
      if (!mounted.current) return;
      setPanelError(null);
      setSelectedId((sel) => (sel === c.id ? null : sel));
      setFormMode((mode) => (mode === c.id ? null : mode));
    });

  const selected = connections.find((c) => c.id === selectedId) ?? null;
  const select = (id: string) => {
    if (id !== selectedId) requests.cancel("query");
    setSelectedId(id);
  };

  useEffect(() => {
    if (!queryRequest) return;
    const c = store.get().connections.find((x) => x.id === queryRequest.connectionId);
    if (!c) setHandover(HANDOVER_MISSING);
    else if (formMode !== null || queryView.current?.running()) setHandover(HANDOVER_BUSY);
    else {
      setHandover(null);
      setSelectedId(c.id);
      setView("query");
      setPendingLoad({ sql: queryRequest.sql, onlyIfUntouched: false });
    }
    onQueryRequestHandled?.();
    // Only a new request is handled.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [queryRequest]);

  const savedHostLabel = (id: string) => {
    const h = hosts.find((x) => x.id === id);
    return h ? h.label || h.host : "(missing host)";
  };
  const hostLabel = (c: DbConnection) => (c.location.kind !== "ssh" ? "local" : savedHostLabel(c.location.hostId));
  const target = (c: DbConnection) =>
    c.engine === "sqlite" ? (c.filePath ?? "") : `${c.user ?? ""}@${c.host ?? ""}:${c.port ?? ""}/${c.database ?? ""}`;

  return (
    <div className="db-panel" data-testid="database-explorer">
      {handover && (
        <p className="db-notice" role="status">
          {handover}
        </p>
      )}
      {panelError && (
        <p className="db-error" role="alert">
          {panelError}
        </p>
      )}
      {discovering && (
        <DiscoveryDialog
          hosts={hosts}
          sshBlocked={sshBlocked}
          resolveLocationHost={resolveLocationHost}
          onClose={() => setDiscovering(false)}
          onAdd={(prefilled) => {
            setDiscovering(false);
            if (busyRef.current) return;
            setForm(prefilled);
            setFormMessage(null);
            setFormMode("new");
          }}
        />
      )}
      <div className="db-body">
        <div className="db-side">
          <div className="db-side-head">
            <h3>Connections</h3>
            <button type="button" title="Discover databases on a host…" aria-label="Discover databases on a host…" onClick={() => setDiscovering(true)}>
              ⌕
            </button>
            <button type="button" className="btn-accent" disabled={busy} onClick={openNew}>
              New connection
            </button>
          </div>
          {connections.length === 0 && <p className="muted">No connections yet. Add one to get started.</p>}
          <ul className="db-list" aria-label="Connections">
            {connections.map((c) => {
              const root = tree.root(c.id);
              return (
                <li key={c.id}>
                  <div className="db-conn-row">
                    <button
                      type="button"
                      className={c.id === selectedId ? "db-selected" : undefined}
                      data-connection-id={c.id}
                      aria-expanded={root.expanded}
                      onClick={() => {
                        select(c.id);
                        void tree.toggleRoot(c.id);
                      }}
                    >
                      <span className="db-caret" aria-hidden="true">{root.loading ? "…" : root.expanded ? "▾" : "▸"}</span>
                      <span className="db-badge">{ENGINE_BADGES[c.engine]}</span>
                      {c.name}
                    </button>
                    <button
                      type="button"
                      title="Refresh schema"
                      aria-label="Refresh schema"
                      onClick={() => {
                        if (c.id === selectedId) requests.cancel("query");
                        void tree.refresh(c.id);
                      }}
                    >
                      ↻
                    </button>
                    <button type="button" title="Edit connection" aria-label="Edit connection" disabled={busy} onClick={() => openEdit(c)}>
                      ✎
                    </button>
                    <button type="button" title="Delete connection" aria-label="Delete connection" disabled={busy} onClick={() => remove(c)}>
                      ✕
                    </button>
                  </div>
                  <SchemaTreeView
                    tree={tree}
                    connection={c}
                    onPreview={(node) => {
                      select(c.id);
                      setView("query");
                      setPendingLoad({ sql: previewQuery(c.engine, node.schema ?? undefined, node.table!), onlyIfUntouched: true });
                    }}
                  />
                </li>
              );
            })}
          </ul>
          {storageNotice && (
            <p className="db-notice" role="status">
              {storageNotice}{" "}
              {canKeepAside && (
                <button type="button" onClick={() => store.keepAside()}>
                  Keep the old value aside
                </button>
              )}
            </p>
          )}
        </div>
        <div className="db-detail">
          {formMode !== null ? (
            <ConnectionFormView
              form={form}
              editing={editing}
              hosts={hosts}
              busy={busy}
              message={formMessage}
              onChange={setForm}
              onSubmit={submit}
              onCancel={closeForm}
              onForgetPassword={forget}
            />
          ) : selected ? (
            <>
              <div className="db-header">
                <h3>{selected.name}</h3>
                <span className="muted">
                  {target(selected)}
                  {selected.location.kind === "ssh" ? ` · ${hostLabel(selected)}` : " · local"}
                </span>
              </div>
              <div className="db-views" role="tablist">
                {VIEWS.map(([id, label]) => (
                  <button key={id} type="button" role="tab" aria-selected={view === id} onClick={() => setView(id)}>
                    {label}
                  </button>
                ))}
              </div>
              <div hidden={view !== "query"}>
                <QueryView ref={queryView} connection={selected} runner={runner} requests={requests} library={library} />
              </div>
              {view === "overview" && <SchemaOverview key={JSON.stringify(selected)} connection={selected} query={runner.runSchemaQuery} />}
              <div hidden={view !== "schema"}>
                <RehearsalPanel selected={selected} rehearse={runner.rehearse} cleanup={runner.cleanup} />
                <SchemaComparisonView connections={connections} selected={selected} query={runner.runSchemaQuery} />
              </div>
              {view === "compare" &&
                (connections.length < 2 ? (
                  <p className="muted">Add a second connection to compare data across environments (e.g. staging vs prod).</p>
                ) : (
                  <DataComparisonView connections={connections} hostLabel={savedHostLabel} runOn={runner.runCompareQuery} />
                ))}
              {view === "migrate" &&
                (connections.length < 2 ? (
                  <p className="muted">Add a second connection to migrate schema/data between two environments (e.g. staging → prod).</p>
                ) : (
                  <MigrateDialog
                    connections={connections}
                    hostLabel={savedHostLabel}
                    applyDdl={runner.applyDdl}
                    rehearse={runner.rehearse}
                    cleanup={runner.cleanup}
                  />
                ))}
            </>
          ) : (
            <p className="muted">Select a connection, or add a new one, to browse its schema and run SQL.</p>
          )}
        </div>
      </div>
    </div>
  );
}

// The "Database" tab: the saved connections and the connection form. The
// panel owns the statement runner and its request coordinator; its views
// (schema tree, query editor) come with their own modules.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import type { HostRecord, Location } from "../bridge/backend";
import { confirm as confirmDialog } from "../platform/dialog";
import { ENGINE_BADGES, mysqlNullWarnings, parseQueryOutput, type DbConnection } from "./client";
import { ConnectionFormView } from "./ConnectionFormView";
import { ConnectionStore } from "./connectionStore";
import { emptyConnectionForm, formFromConnection, type ConnectionForm } from "./connections";
import { RequestCoordinator } from "./requests";
import { createStatementRunner, type StatementRunner } from "./runner";
import "../styles/database.css";

export interface DatabaseExplorerProps {
  hosts: readonly HostRecord[];
  resolveLocationHost(location: Location): Promise<HostRecord | null>;
  sshBlocked: boolean;
  onClose(): void;
}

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
          const outcome = await runner.runStatement(c, sql, token.controller.signal, {}, options.readOnly ?? false, options.strict ?? false);
          requests.finish(token);
          if ("failure" in outcome) return { outcome };
          try {
            const table = parseQueryOutput(c.engine, outcome.stdout, outcome.truncated, sql);
            return { outcome, table, warnings: mysqlNullWarnings(c.engine, table) };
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
    };
    (window as unknown as { pelkoDatabase?: typeof handle }).pelkoDatabase = handle;
    return () => {
      delete (window as unknown as { pelkoDatabase?: typeof handle }).pelkoDatabase;
    };
  }, [store, runner, requests]);
}

export function DatabaseExplorer({ hosts, resolveLocationHost, sshBlocked }: DatabaseExplorerProps) {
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
  const [selectedId, setSelectedId] = useState<string | null>(() => store.get().connections[0]?.id ?? null);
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
      } catch (e) {
        if (mounted.current) setPanelError(errorText(e));
        return;
      }
      if (!mounted.current) return;
      setPanelError(null);
      setSelectedId((sel) => (sel === c.id ? (store.get().connections[0]?.id ?? null) : sel));
      setFormMode((mode) => (mode === c.id ? null : mode));
    });

  const selected = connections.find((c) => c.id === selectedId) ?? null;
  return (
    <div className="db-panel" data-testid="database-explorer">
      <div className="db-side">
        <button type="button" className="btn-accent" disabled={busy} onClick={openNew}>
          New connection
        </button>
        <ul className="db-list" aria-label="Connections">
          {connections.map((c) => (
            <li key={c.id}>
              <button type="button" className={c.id === selectedId ? "db-selected" : undefined} data-connection-id={c.id} onClick={() => setSelectedId(c.id)}>
                <span className="db-badge">{ENGINE_BADGES[c.engine]}</span>
                {c.name}
              </button>
            </li>
          ))}
        </ul>
        {selected && (
          <div className="modal-actions">
            <button type="button" disabled={busy} onClick={() => openEdit(selected)}>
              Edit
            </button>
            <button type="button" disabled={busy} onClick={() => remove(selected)}>
              Delete
            </button>
          </div>
        )}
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
        {panelError && (
          <p className="db-error" role="alert">
            {panelError}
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
        ) : (
          <p className="muted">
            {connections.length ? "Edit a connection, or add a new one." : "Add a connection to PostgreSQL, MySQL or SQLite."} The schema tree
            and the query editor are not available yet.
          </p>
        )}
      </div>
    </div>
  );
}

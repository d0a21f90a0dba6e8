// The API client of the active project: one request edited, sent from the
// project's location through curl, its response, environments with public
// and secret variables, saved and recent requests, collections, GraphQL and
// cURL import and copy. One operation runs at a time; closing the panel
// cancels it (the root draws the panel afresh when the vault locks, which
// cancels an SSH request in flight).
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import type { HostRecord } from "../bridge/backend";
import { writeText } from "../platform/clipboard";
import type { Project } from "../projects/model";
import { FeatureDialog } from "../shell/FeatureDialog";
import { CollectionsSection } from "./CollectionsSection";
import { buildCurlCommandText, importCurlCommand } from "./curlImport";
import {
  classifyGraphqlResponse,
  formatTypeRef,
  introspectSchema,
  newGraphqlOperation,
  type GraphqlClassification,
  type IntrospectionSchema,
  type SchemaMember,
} from "./graphql";
import {
  API_METHODS,
  ApiClientStore,
  apiDeps,
  isCredentialVariableName,
  isSecretVariable,
  isVariableName,
  loadRequestPayload,
  MAX_ENVIRONMENTS,
  MAX_NAME,
  MAX_ROWS,
  MAX_SAVED,
  MAX_VARIABLES,
  newApiRequest,
  prepareApiRequest,
  readEnvironmentValues,
  redactHeaderValues,
  secretVariableNames,
  TEXT,
  type ApiClientState,
  type ApiPair,
  type ApiRequest,
  type ApiRequestEntry,
  type BodyMode,
  type ResolvedApiRequest,
  type Variables,
} from "./model";
import { isApiError, sendApiRequest, ApiError, type ApiResponse } from "./transport";
import "../styles/api.css";

export interface ApiClientPanelProps {
  project: Project | null;
  resolveLocationHost(location: Project["location"]): Promise<HostRecord | null>;
  sshBlocked: boolean;
  onClose(): void;
}

export const PANEL_TEXT = {
  loadFailed: "Could not load the API configuration. Existing storage has been left untouched.",
  keyring: "System keyring operation failed. Check access and try again.",
  unlockSend: "Unlock the vault before sending over SSH.",
  resolveFailed: "Could not resolve the SSH host.",
  noHost: "SSH host unavailable or authentication cancelled.",
  historyFailed: "Response received; request history could not be saved.",
  saved: "Request saved. Payload is protected by system keyring.",
  removed: "Saved request removed from system keyring and storage.",
  removeMeta: "Request secret deleted, but saved metadata could not be removed. Try removing it again.",
  metadata: "Could not save request metadata.",
  environment: "Could not save the environment.",
  selection: "Could not save the environment selection.",
  variable: "Could not save the variable.",
  variableSaved: "Variable saved.",
  copied: "Copied as cURL. Variables are kept as placeholders; literal sensitive headers are redacted.",
  copyFailed: "Could not copy cURL to the clipboard. Try again.",
  imported: "cURL imported. Review the request, then select Send.",
  operationFailed: "Operation failed.",
  schemaFailed: "Schema introspection failed.",
} as const;

const message = (e: unknown) => (e instanceof Error ? e.message : typeof e === "string" ? e : "").replace(/^Error: /, "");

// The panel's own secret-store calls: any failure reads the same.
async function keyring<T>(call: () => Promise<T>): Promise<T> {
  try {
    return await call();
  } catch {
    throw new Error(PANEL_TEXT.keyring);
  }
}

// A save refused because the state could not be read says so.
const saveError = (e: unknown, text: string) => new Error(message(e) === TEXT.readOnly ? TEXT.readOnly : text);

export function ApiClientPanel({ project, resolveLocationHost, sshBlocked, onClose }: ApiClientPanelProps) {
  const ssh = project?.location.kind === "ssh";
  return (
    <FeatureDialog
      title={project ? `API client — ${project.name}` : "API client"}
      description={`Send HTTP requests from ${ssh ? "the SSH host" : "this machine"}. Responses are limited to 2 MiB and 30 seconds.`}
      className="api-client-panel"
      onClose={onClose}
    >
      {project ? (
        <ApiClientView project={project} resolveLocationHost={resolveLocationHost} sshBlocked={sshBlocked} />
      ) : (
        <p className="muted">Open a project first — the API client sends requests from the active project's location.</p>
      )}
    </FeatureDialog>
  );
}

type Section = "Params" | "Headers" | "Body" | "Auth";

export interface Operations {
  busy: boolean;
  run(operation: (signal: AbortSignal) => Promise<void>): void;
}

function ApiClientView({ project, resolveLocationHost, sshBlocked }: Omit<ApiClientPanelProps, "onClose"> & { project: Project }) {
  const store = useMemo(() => new ApiClientStore(project.id), [project.id]);
  const ssh = project.location.kind === "ssh";
  const blocked = ssh && sshBlocked;
  const [state, setState] = useState<ApiClientState>(store.state);
  const [request, setRequest] = useState<ApiRequest>(newApiRequest);
  const [section, setSection] = useState<Section>("Params");
  const [response, setResponse] = useState<ApiResponse | null>(null);
  const [classified, setClassified] = useState<GraphqlClassification | null>(null);
  const [raw, setRaw] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(store.loadError !== null ? PANEL_TEXT.loadFailed : null);
  const [notice, setNotice] = useState<string | null>(null);
  const [paste, setPaste] = useState("");
  const [pasteError, setPasteError] = useState<string | null>(null);
  const [name, setName] = useState("");
  const [newEnv, setNewEnv] = useState("");
  const [varName, setVarName] = useState("");
  const [varValue, setVarValue] = useState("");
  const [varSecret, setVarSecret] = useState(true);
  const [schema, setSchema] = useState<IntrospectionSchema | null>(null);
  const [schemaNotice, setSchemaNotice] = useState<string | null>(null);
  const [schemaError, setSchemaError] = useState<string | null>(null);
  const running = useRef<AbortController | null>(null);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      running.current?.abort();
    };
  }, []);

  const sync = () => setState(store.state);
  const environment = state.environments.find((e) => e.id === state.selectedEnvironment) ?? null;

  const run = useCallback((operation: (signal: AbortSignal) => Promise<void>) => {
    if (running.current) return;
    const ctl = new AbortController();
    running.current = ctl;
    setBusy(true);
    setError(null);
    setNotice(null);
    void (async () => {
      try {
        await operation(ctl.signal);
      } catch (e) {
        if (!alive.current) return;
        if ((ctl.signal.aborted && !isApiError(e, "cleanup")) || isApiError(e, "cancelled")) setNotice("Request cancelled.");
        else setError(message(e) || PANEL_TEXT.operationFailed);
      } finally {
        running.current = null;
        if (alive.current) setBusy(false);
      }
    })();
  }, []);
  const ops: Operations = { busy, run };

  // The selected environment's values and secret names, read at the time of use.
  const environmentValues = async (): Promise<{ values: Variables; secrets: Set<string> }> => {
    const env = store.selectedEnvironment();
    return { values: await keyring(() => readEnvironmentValues(env)), secrets: secretVariableNames(env) };
  };

  const prepare = async (r: ApiRequest): Promise<ResolvedApiRequest> => {
    if (blocked) throw new Error(PANEL_TEXT.unlockSend);
    const { values, secrets } = await environmentValues();
    return prepareApiRequest(r, values, secrets);
  };

  // The project's SSH host, resolved (null for this machine).
  const resolveHost = async (signal: AbortSignal): Promise<HostRecord | null> => {
    if (signal.aborted) throw ApiError.cancelled();
    if (project.location.kind !== "ssh") return null;
    let host: HostRecord | null;
    try {
      host = await resolveLocationHost(project.location);
    } catch {
      throw new Error(PANEL_TEXT.resolveFailed);
    }
    if (signal.aborted) throw ApiError.cancelled();
    if (!host) throw new Error(PANEL_TEXT.noHost);
    return host;
  };

  const sendWith = (host: HostRecord | null) => (prepared: ResolvedApiRequest, signal: AbortSignal) =>
    sendApiRequest(prepared, project.location, host, { cwd: project.root, signal, timelineProject: project });

  const sendPrepared = async (prepared: ResolvedApiRequest, signal: AbortSignal): Promise<ApiResponse> =>
    sendWith(await resolveHost(signal))(prepared, signal);

  const canSend = request.url.trim() !== "" && !blocked && !busy;

  const send = () => {
    if (!canSend) return;
    const sent = request;
    const sentName = name.trim();
    run(async (signal) => {
      setResponse(null);
      setClassified(null);
      const r = await sendPrepared(await prepare(sent), signal);
      if (signal.aborted || !alive.current) return;
      setResponse(r);
      if (sent.mode === "graphql") setClassified(classifyGraphqlResponse(r));
      try {
        await store.recordSent(sent, sentName || "Request", r.status);
        sync();
      } catch {
        setNotice(PANEL_TEXT.historyFailed);
      }
    });
  };

  const onRequestKey = (e: KeyboardEvent) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey) && !e.nativeEvent.isComposing) {
      e.preventDefault();
      send();
    }
  };

  const edit = (fields: Partial<ApiRequest>) => setRequest((r) => ({ ...r, ...fields }));

  const setMode = (mode: "rest" | "graphql") => {
    if (mode === "graphql") {
      setRequest((r) => ({ ...r, mode, method: "POST", graphql: r.graphql ?? newGraphqlOperation() }));
      setResponse(null);
      setClassified(null);
      setSection("Body");
    } else setRequest((r) => ({ ...r, mode: "rest" }));
  };

  const loadEntry = (entry: ApiRequestEntry) =>
    run(async () => {
      const r = await keyring(() => loadRequestPayload(entry));
      setRequest(r);
      setName(entry.name);
      setResponse(null);
      setClassified(null);
    });

  const saveRequest = () =>
    run(async () => {
      if (store.loadError !== null) throw new Error(TEXT.readOnly);
      await store.saveRequest(request, name.trim() || "Request", PANEL_TEXT.metadata);
      sync();
      setNotice(PANEL_TEXT.saved);
    });

  const removeEntry = (entry: ApiRequestEntry) =>
    run(async () => {
      await keyring(() => apiDeps.secrets.delete(entry.secretId));
      try {
        store.write({ ...store.state, saved: store.state.saved.filter((e) => e.id !== entry.id) });
      } catch {
        throw new Error(PANEL_TEXT.removeMeta);
      }
      sync();
      setNotice(PANEL_TEXT.removed);
    });

  const addEnvironment = () => {
    setError(null);
    try {
      const env = { id: apiDeps.uuid(), name: newEnv.trim(), variables: [] };
      store.write({ ...store.state, environments: [...store.state.environments, env], selectedEnvironment: env.id });
      setNewEnv("");
      sync();
    } catch (e) {
      setError(saveError(e, PANEL_TEXT.environment).message);
    }
  };

  const selectEnvironment = (id: string) => {
    setError(null);
    try {
      store.write({ ...store.state, selectedEnvironment: id });
      sync();
    } catch (e) {
      setError(saveError(e, PANEL_TEXT.selection).message);
    }
  };

  const credentialName = isCredentialVariableName(varName);
  const secretOn = varSecret || credentialName;
  const canSetVariable =
    environment !== null &&
    isVariableName(varName) &&
    (environment.variables.length < MAX_VARIABLES || environment.variables.some((v) => v.name === varName));

  const setVariable = () => {
    if (!environment) return;
    const [envId, n, v, s] = [environment.id, varName, varValue, secretOn];
    run(async () => {
      try {
        await store.setVariable(envId, n, v, s, PANEL_TEXT.variable);
      } catch (e) {
        const m = message(e);
        if (m === PANEL_TEXT.variable || m === TEXT.readOnly || m.startsWith(TEXT.credentials)) throw e;
        throw new Error(PANEL_TEXT.keyring);
      }
      sync();
      setVarValue("");
      setNotice(PANEL_TEXT.variableSaved);
    });
  };

  const copyAsCurl = () =>
    run(async () => {
      const text = buildCurlCommandText(
        { ...request, headers: redactHeaderValues(request.headers) },
        { mode: request.mode, graphql: request.graphql, authVariable: request.authVariable, bodyMode: request.bodyMode },
      );
      try {
        await writeText(text);
      } catch {
        throw new Error(PANEL_TEXT.copyFailed);
      }
      setNotice(PANEL_TEXT.copied);
    });

  const importCurl = () => {
    const r = importCurlCommand(paste);
    if (!r.ok) return setPasteError(r.error);
    setRequest({ ...r.request, authVariable: "", mode: "rest" });
    setResponse(null);
    setClassified(null);
    setName("");
    setError(null);
    setPaste("");
    setPasteError(null);
    setNotice(PANEL_TEXT.imported);
  };

  // A loaded schema belongs to the request it was loaded with.
  const schemaKey = JSON.stringify([project.id, request.url, request.query, request.headers, request.authVariable, state.selectedEnvironment, environment?.variables]);
  useEffect(() => {
    setSchema(null);
    setSchemaNotice(null);
    setSchemaError(null);
  }, [schemaKey]);

  const loadSchema = (refresh: boolean) => {
    setSchemaError(null);
    setSchemaNotice(null);
    const current = request;
    run(async (signal) => {
      try {
        if (blocked) throw new Error(PANEL_TEXT.unlockSend);
        const { values, secrets } = await environmentValues();
        const r = await introspectSchema({ projectId: project.id, request: current, variables: values, secretNames: secrets, refresh, signal, send: sendPrepared });
        if (!alive.current) return;
        setSchema(r.schema);
        setSchemaNotice(r.notice);
      } catch (e) {
        if (isApiError(e) || signal.aborted) throw e;
        setSchemaError(message(e) || PANEL_TEXT.schemaFailed);
      }
    });
  };

  const loadIntoEditor = (r: ApiRequest, stepName: string) => {
    setRequest(structuredClone(r));
    setName(stepName);
    setResponse(null);
    setClassified(null);
  };

  const graphql = request.mode === "graphql";
  const secretVariables = (environment?.variables ?? []).filter(isSecretVariable);

  return (
    <div className="api-client">
      {ssh && <p className="muted api-ssh-note">SSH cancellation closes the channel; the remote request may keep running. Cancelling does not undo server changes.</p>}
      {blocked && <p className="api-blocked" role="status">Unlock the vault to send requests over SSH.</p>}

      <form
        className="api-request"
        onSubmit={(e) => {
          e.preventDefault();
          send();
        }}
        onKeyDown={onRequestKey}
      >
        <fieldset disabled={busy}>
          <div className="api-row">
            <label>
              Environment
              <select className="api-environment" value={state.selectedEnvironment} onChange={(e) => selectEnvironment(e.target.value)}>
                <option value="">No environment</option>
                {state.environments.map((e) => (
                  <option key={e.id} value={e.id}>
                    {e.name}
                  </option>
                ))}
              </select>
            </label>
            <label>
              Request name
              <input className="api-request-name" value={name} maxLength={MAX_NAME} onChange={(e) => setName(e.target.value)} />
            </label>
            <button type="button" className="btn" disabled={request.url.trim() === "" || state.saved.length >= MAX_SAVED} onClick={saveRequest}>
              Save request
            </button>
          </div>
          <div className="api-row">
            <label>
              Request mode
              <select className="api-mode" value={graphql ? "graphql" : "rest"} onChange={(e) => setMode(e.target.value as "rest" | "graphql")}>
                <option value="rest">REST</option>
                <option value="graphql">GraphQL</option>
              </select>
            </label>
            <label>
              Method
              <select className="api-method" value={graphql ? "POST" : request.method} disabled={graphql} onChange={(e) => edit({ method: e.target.value })}>
                {API_METHODS.map((m) => (
                  <option key={m}>{m}</option>
                ))}
              </select>
            </label>
            <label className="api-url-field">
              URL
              <input className="api-url" required value={request.url} spellCheck={false} onChange={(e) => edit({ url: e.target.value })} />
            </label>
            <button type="submit" className="btn btn-accent api-send" title="Send request (⌘Enter / Ctrl+Enter)" disabled={request.url.trim() === "" || blocked}>
              Send
            </button>
          </div>
          <div className="api-row">
            <button type="button" className="btn" disabled={request.url.trim() === ""} onClick={copyAsCurl}>
              Copy as cURL
            </button>
            <span className="muted">
              Exports keep {"{{variables}}"} as placeholders and redact literal sensitive headers. System keyring variables are never read. Query rows use cURL 7.87+.
            </span>
          </div>
          <details className="api-paste">
            <summary>Paste cURL</summary>
            <label>
              cURL command
              <textarea
                className="api-curl-paste"
                rows={4}
                spellCheck={false}
                value={paste}
                onChange={(e) => {
                  setPaste(e.target.value);
                  setPasteError(null);
                }}
              />
            </label>
            <p className="muted">Import replaces the current request. Transport options are ignored; file inputs and shell commands are unsupported. Use an absolute HTTP or HTTPS URL.</p>
            <button type="button" className="btn" disabled={paste.trim() === ""} onClick={importCurl}>
              Import cURL
            </button>
            {pasteError && (
              <p className="field-error api-paste-error" role="alert">
                {pasteError}
              </p>
            )}
          </details>

          <div className="api-sections" role="tablist" aria-label="Request section">
            {(["Params", "Headers", "Body", "Auth"] as const).map((s) => (
              <button key={s} type="button" role="tab" aria-selected={section === s} className="btn" onClick={() => setSection(s)}>
                {s === "Body" && graphql ? "GraphQL" : s}
              </button>
            ))}
          </div>
          {section === "Params" && <PairsEditor label="Parameter" rows={request.query} onChange={(query) => edit({ query })} />}
          {section === "Headers" && <PairsEditor label="Header" secretToggle rows={request.headers} onChange={(headers) => edit({ headers })} />}
          {section === "Body" && !graphql && (
            <div className="api-body">
              <label>
                Body format
                <select className="api-body-mode" value={request.bodyMode} onChange={(e) => edit({ bodyMode: e.target.value as BodyMode })}>
                  <option value="none">None</option>
                  <option value="text">Raw text</option>
                  <option value="json">JSON</option>
                </select>
              </label>
              {request.method === "HEAD" && <p className="muted">HEAD sends no request body.</p>}
              {request.bodyMode !== "none" && (
                <label>
                  Request body
                  <textarea className="api-body-text" rows={7} spellCheck={false} value={request.body ?? ""} onChange={(e) => edit({ body: e.target.value })} />
                </label>
              )}
            </div>
          )}
          {section === "Body" && graphql && (
            <GraphqlEditor
              request={request}
              onChange={(op) => edit({ graphql: op })}
              canLoad={request.url.trim() !== "" && !blocked}
              onLoad={loadSchema}
              schema={schema}
              notice={schemaNotice}
              error={schemaError}
            />
          )}
          {section === "Auth" && (
            <div className="api-auth">
              <label>
                Bearer token variable
                <select className="api-bearer" value={request.authVariable} onChange={(e) => edit({ authVariable: e.target.value })}>
                  <option value="">No bearer auth</option>
                  {secretVariables.map((v) => (
                    <option key={v.name} value={v.name}>{`${v.name} (secret)`}</option>
                  ))}
                </select>
              </label>
              <p className="muted">Add a secret variable below, then select it here. Custom authentication can use {"{{variables}}"} in Headers.</p>
            </div>
          )}
        </fieldset>
      </form>

      <details className="api-environments">
        <summary>Environments &amp; secrets</summary>
        <p className="muted">
          Use {"{{name}}"} in URLs, parameters, headers, or bodies. Values are substituted once. Keep credentials marked Secret; public values are stored in localStorage.
        </p>
        <div className="api-row">
          <label>
            New environment
            <input className="api-new-environment" value={newEnv} maxLength={MAX_NAME} onChange={(e) => setNewEnv(e.target.value)} />
          </label>
          <button type="button" className="btn" disabled={busy || newEnv.trim() === "" || state.environments.length >= MAX_ENVIRONMENTS} onClick={addEnvironment}>
            Add environment
          </button>
        </div>
        {environment && (
          <>
            <ul className="api-variables">
              {environment.variables.map((v) => (
                <li key={v.name} data-name={v.name}>
                  <code>{v.name}</code> {isSecretVariable(v) ? "•••••••• (system keyring)" : v.value}
                </li>
              ))}
            </ul>
            <div className="api-row">
              <label>
                Variable name
                <input className="api-var-name" value={varName} spellCheck={false} onChange={(e) => setVarName(e.target.value)} />
              </label>
              <label>
                Value
                <input className="api-var-value" type={secretOn ? "password" : "text"} value={varValue} spellCheck={false} onChange={(e) => setVarValue(e.target.value)} />
              </label>
              <label className="label-inline">
                <input className="api-var-secret" type="checkbox" checked={secretOn} disabled={credentialName} onChange={(e) => setVarSecret(e.target.checked)} />
                Secret
              </label>
              <button type="button" className="btn" disabled={busy || !canSetVariable} onClick={setVariable}>
                Set variable
              </button>
            </div>
          </>
        )}
      </details>

      {busy && (
        <div className="api-busy" role="status">
          {"Working… "}
          <button type="button" className="btn" onClick={() => running.current?.abort()}>
            Cancel
          </button>
        </div>
      )}
      {error && (
        <p className="api-error" role="alert">
          {error}
        </p>
      )}
      {notice && (
        <p className="api-notice" role="status">
          {notice}
        </p>
      )}

      <ResponseView response={response} classified={classified} raw={raw} onRaw={setRaw} />

      <CollectionsSection
        projectId={project.id}
        ssh={ssh}
        blocked={blocked}
        request={request}
        requestName={name}
        saved={state.saved}
        ops={ops}
        environmentValues={environmentValues}
        resolveHost={resolveHost}
        sendWith={sendWith}
        loadSaved={(entry) => keyring(() => loadRequestPayload(entry)).catch(() => Promise.reject(new Error("Could not read saved request from system keyring.")))}
        loadIntoEditor={loadIntoEditor}
      />

      <EntryList
        title="Saved requests"
        empty="Name a request and select Save request."
        entries={state.saved}
        busy={busy}
        onOpen={loadEntry}
        onRemove={removeEntry}
      />
      <EntryList title="Recent requests" empty="Sent requests appear here for replay." entries={state.history} busy={busy} onOpen={loadEntry} />
    </div>
  );
}

// ---- pieces ------------------------------------------------------------------

function PairsEditor({ label, rows, onChange, secretToggle }: { label: string; rows: ApiPair[]; onChange(rows: ApiPair[]): void; secretToggle?: boolean }) {
  const set = (i: number, fields: Partial<ApiPair>) => onChange(rows.map((r, j) => (j === i ? { ...r, ...fields } : r)));
  return (
    <div className="api-pairs" data-label={label}>
      {rows.map((row, i) => {
        const credential = isCredentialVariableName(row.name);
        const hidden = secretToggle && (credential || row.sensitive === true);
        return (
          <div key={i} className="api-pair">
            <input aria-label={`${label} name ${i + 1}`} spellCheck={false} value={row.name} onChange={(e) => set(i, { name: e.target.value })} />
            <input aria-label={`Value ${i + 1}`} spellCheck={false} type={hidden ? "password" : "text"} value={row.value} onChange={(e) => set(i, { value: e.target.value })} />
            {secretToggle && (
              <label className="label-inline">
                <input
                  type="checkbox"
                  checked={credential || row.sensitive === true}
                  disabled={credential}
                  onChange={(e) => set(i, e.target.checked ? { sensitive: true } : { sensitive: undefined })}
                />
                Secret
              </label>
            )}
            <button type="button" className="btn" onClick={() => onChange(rows.filter((_, j) => j !== i))}>
              Remove
            </button>
          </div>
        );
      })}
      <button type="button" className="btn" disabled={rows.length >= MAX_ROWS} onClick={() => onChange([...rows, { name: "", value: "" }])}>
        {`Add ${label.toLowerCase()}`}
      </button>
    </div>
  );
}

function GraphqlEditor(p: {
  request: ApiRequest;
  onChange(op: NonNullable<ApiRequest["graphql"]>): void;
  canLoad: boolean;
  onLoad(refresh: boolean): void;
  schema: IntrospectionSchema | null;
  notice: string | null;
  error: string | null;
}) {
  const op = p.request.graphql ?? newGraphqlOperation();
  const [filter, setFilter] = useState("");
  const types = (p.schema?.types ?? []).filter((t) => !t.name.startsWith("__") && t.name.toLowerCase().includes(filter.toLowerCase()));
  const off = { spellCheck: false, autoComplete: "off", autoCorrect: "off", autoCapitalize: "off" } as const;
  return (
    <div className="api-graphql">
      <label>
        Query / mutation
        <textarea className="api-gql-query" rows={9} {...off} value={op.query} onChange={(e) => p.onChange({ ...op, query: e.target.value })} />
      </label>
      <label>
        Variables (JSON object)
        <textarea className="api-gql-variables" rows={5} {...off} value={op.variables} onChange={(e) => p.onChange({ ...op, variables: e.target.value })} />
      </label>
      <label>
        Operation name (optional)
        <input className="api-gql-operation" {...off} value={op.operationName ?? ""} onChange={(e) => p.onChange({ ...op, operationName: e.target.value })} />
      </label>
      <p className="muted">GraphQL sends JSON by POST. Use $name in the operation and provide its value in Variables. Environment {"{{name}}"} placeholders work in both editors.</p>
      <div className="api-row">
        <button type="button" className="btn" disabled={!p.canLoad} onClick={() => p.onLoad(false)}>
          Load schema
        </button>
        <button type="button" className="btn" disabled={!p.canLoad} onClick={() => p.onLoad(true)}>
          Refresh schema
        </button>
      </div>
      <p className="muted">Load uses the endpoint’s system keyring cache when available. Refresh runs introspection with this request’s parameters and authentication.</p>
      {p.error && (
        <p className="field-error api-schema-error" role="alert">
          {p.error}
        </p>
      )}
      {p.notice && (
        <p className="api-schema-notice" role="status">
          {p.notice}
        </p>
      )}
      {p.schema && (
        <section className="api-schema" aria-label="GraphQL schema">
          <h4>GraphQL schema</h4>
          <input className="api-type-filter" aria-label="Filter types" placeholder="Filter types" value={filter} onChange={(e) => setFilter(e.target.value)} />
          <p className="muted api-type-count">{`${types.length} types`}</p>
          {types.map((t) => (
            <details key={t.name} className="api-type">
              <summary>{`${t.name} · ${t.kind}`}</summary>
              {t.description && <p className="muted">{t.description}</p>}
              {[...(t.fields ?? []), ...(t.inputFields ?? [])].map((f) => (
                <div key={f.name} className="api-field">
                  {memberLine(f)}
                </div>
              ))}
              {(t.enumValues ?? []).map((v) => (
                <div key={v.name} className="api-enum">
                  {v.name}
                </div>
              ))}
              {t.possibleTypes && t.possibleTypes.length > 0 && <div>{`Possible types: ${t.possibleTypes.map((x) => formatTypeRef(x)).join(", ")}`}</div>}
            </details>
          ))}
        </section>
      )}
    </div>
  );
}

const memberLine = (f: SchemaMember) =>
  `${f.name}${f.args && f.args.length ? `(${f.args.map((a) => `${a.name}: ${formatTypeRef(a.type)}`).join(", ")})` : ""}: ${formatTypeRef(f.type)}${f.isDeprecated ? " (deprecated)" : ""}`;

function prettyBody(body: string, raw: boolean): string {
  if (raw) return body;
  try {
    return JSON.stringify(JSON.parse(body), null, 2);
  } catch {
    return body;
  }
}

function ResponseView({ response, classified, raw, onRaw }: { response: ApiResponse | null; classified: GraphqlClassification | null; raw: boolean; onRaw(raw: boolean): void }) {
  let content: ReactNode;
  if (!response) content = <p className="muted">Enter a URL and select Send to view a response.</p>;
  else {
    const ok = response.status >= 200 && response.status < 300;
    content = (
      <>
        <p className={`api-status${ok ? " api-status-ok" : ""}`} data-success={ok || undefined}>{`${response.status} ${response.statusText}`.trim()}</p>
        <p className="muted api-size">{`${response.sizeBytes.toLocaleString()} bytes (headers + body) · ${Math.round(response.timingMs)} ms`}</p>
        <label className="label-inline">
          <input type="checkbox" checked={raw} onChange={(e) => onRaw(e.target.checked)} />
          Raw body
        </label>
        {classified?.message && <p className="api-graphql-message">{classified.message}</p>}
        {classified?.kind === "graphql" && (
          <div className="api-graphql-errors">
            <p>{`GraphQL errors (${classified.errors.length})`}</p>
            <pre>{JSON.stringify(classified.errors, null, 2)}</pre>
          </div>
        )}
        <details className="api-response-headers">
          <summary>{`Response headers (${response.headers.length})`}</summary>
          {response.headers.map((h, i) => (
            <div key={i}>{`${h.name}: ${h.value}`}</div>
          ))}
        </details>
        {response.body === "" ? <p className="muted">No response body.</p> : <pre className="api-response-body">{prettyBody(response.body, raw)}</pre>}
      </>
    );
  }
  return (
    <section className="api-response" aria-label="Response">
      <h3>Response</h3>
      {content}
    </section>
  );
}

function EntryList({ title, empty, entries, busy, onOpen, onRemove }: { title: string; empty: string; entries: ApiRequestEntry[]; busy: boolean; onOpen(e: ApiRequestEntry): void; onRemove?(e: ApiRequestEntry): void }) {
  return (
    <details className="api-entries" data-list={title}>
      <summary>{`${title} (${entries.length})`}</summary>
      {entries.length === 0 ? (
        <p className="muted">{empty}</p>
      ) : (
        <ul>
          {entries.map((e) => (
            <li key={e.id}>
              <button type="button" className="btn api-entry" disabled={busy} onClick={() => onOpen(e)}>
                {`${e.method} · ${e.name}${e.status !== undefined ? ` · ${e.status}` : ""} · ${new Date(e.at).toLocaleString()}`}
              </button>
              {onRemove && (
                <button type="button" className="btn" disabled={busy} onClick={() => onRemove(e)}>
                  Remove
                </button>
              )}
            </li>
          ))}
        </ul>
      )}
    </details>
  );
}

// The collections part of the API client panel: the saved collections of
// the project, a draft being edited, import and export of its JSON, and a
// run of its steps with the selected environment.
import { useState } from "react";
import type { HostRecord } from "../bridge/backend";
import { writeText } from "../platform/clipboard";
import {
  exportCollection,
  loadCollection,
  loadCollectionIndex,
  runCollection,
  saveCollection,
  validateCollection,
  type ApiCollection,
  type AssertionRule,
  type CaptureRule,
  type CollectionIndexEntry,
  type CollectionRun,
  type CollectionStep,
  type RuleSource,
} from "./collections";
import { apiDeps, MAX_NAME, type ApiRequest, type ApiRequestEntry, type ResolvedApiRequest, type Variables } from "./model";
import type { ApiResponse } from "./transport";
import type { Operations } from "./ApiClientPanel";

const TEXT = {
  indexFailed: "Could not load collections. Existing storage has been left untouched; saving is disabled.",
  unsaved: "Unsaved collection changes.",
  loaded: "Collection loaded.",
  saved: "Collection saved. Requests and rules are protected by system keyring.",
  copied: "Collection JSON copied. Literal sensitive headers were redacted.",
  copyFailed: "Could not copy collection JSON to the clipboard.",
  imported: "Imported as an unsaved collection. Review the steps, then save or run.",
  invalidJson: "Invalid collection JSON.",
  unlock: "Unlock the vault before running over SSH.",
  environment: "Could not read environment variables from system keyring.",
  failed: "Collection operation failed.",
} as const;

const MAX_STEPS = 100;
const MAX_RULES = 100;
const newDraft = (): ApiCollection => ({ version: 1, name: "New collection", steps: [] });
const message = (e: unknown) => (e instanceof Error ? e.message : "");

export interface CollectionsSectionProps {
  projectId: string;
  ssh: boolean;
  blocked: boolean;
  request: ApiRequest;
  requestName: string;
  saved: ApiRequestEntry[];
  ops: Operations;
  environmentValues(): Promise<{ values: Variables; secrets: Set<string> }>;
  resolveHost(signal: AbortSignal): Promise<HostRecord | null>;
  sendWith(host: HostRecord | null): (request: ResolvedApiRequest, signal: AbortSignal) => Promise<ApiResponse>;
  loadSaved(entry: ApiRequestEntry): Promise<ApiRequest>;
  loadIntoEditor(request: ApiRequest, name: string): void;
}

export function CollectionsSection(p: CollectionsSectionProps) {
  const [index, setIndex] = useState<CollectionIndexEntry[] | null>(() => {
    try {
      return loadCollectionIndex(p.projectId);
    } catch {
      return null;
    }
  });
  const [selected, setSelected] = useState<string>("");
  const [draft, setDraftRaw] = useState<ApiCollection>(newDraft);
  const [json, setJson] = useState("");
  const [error, setError] = useState<string | null>(index === null ? TEXT.indexFailed : null);
  const [notice, setNotice] = useState<string | null>(null);
  const [run, setRun] = useState<CollectionRun | null>(null);
  const [savedChoice, setSavedChoice] = useState("");
  const busy = p.ops.busy;

  const setDraft = (next: ApiCollection) => {
    setDraftRaw(next);
    setNotice(TEXT.unsaved);
  };
  const editStep = (i: number, fields: Partial<CollectionStep>) => setDraft({ ...draft, steps: draft.steps.map((s, j) => (j === i ? { ...s, ...fields } : s)) });
  const move = (i: number, by: number) => {
    const steps = [...draft.steps];
    const [s] = steps.splice(i, 1);
    steps.splice(i + by, 0, s);
    setDraft({ ...draft, steps });
  };
  const addStep = (request: ApiRequest, name: string) =>
    setDraft({ ...draft, steps: [...draft.steps, { id: apiDeps.uuid(), name: name.trim() || "Request", request: structuredClone(request), captures: [], assertions: [] }] });

  // One operation of the section, through the panel's runner.
  const operate = (op: (signal: AbortSignal) => Promise<void>) => {
    setError(null);
    p.ops.run(async (signal) => {
      try {
        await op(signal);
      } catch (e) {
        setError(message(e) || TEXT.failed);
      }
    });
  };

  const choose = (id: string) => {
    if (!id) {
      setSelected("");
      return;
    }
    const entry = index?.find((e) => e.id === id);
    if (!entry) return;
    operate(async () => {
      const c = await loadCollection(p.projectId, entry);
      setDraftRaw(c);
      setSelected(id);
      setRun(null);
      setNotice(TEXT.loaded);
    });
  };

  const save = () =>
    operate(async () => {
      const next = await saveCollection(p.projectId, draft, selected || null);
      setIndex(next);
      setSelected(selected || next[next.length - 1].id);
      setNotice(TEXT.saved);
    });

  const start = () =>
    operate(async (signal) => {
      validateCollection(JSON.stringify(draft));
      if (p.blocked) throw new Error(TEXT.unlock);
      let env;
      try {
        env = await p.environmentValues();
      } catch {
        throw new Error(TEXT.environment);
      }
      const host = await p.resolveHost(signal);
      setRun(null);
      const result = await runCollection(draft, {
        variables: env.values,
        secretNames: env.secrets,
        signal,
        send: p.sendWith(host),
        onProgress: setRun,
      });
      setRun(result);
    });

  const copy = () =>
    operate(async () => {
      const text = exportCollection(draft);
      try {
        await writeText(text);
      } catch {
        throw new Error(TEXT.copyFailed);
      }
      setNotice(TEXT.copied);
    });

  const importJson = () => {
    setError(null);
    try {
      setDraftRaw(validateCollection(json));
      setSelected("");
      setRun(null);
      setNotice(TEXT.imported);
    } catch (e) {
      setError(message(e) || TEXT.invalidJson);
    }
  };

  const addSaved = () => {
    const entry = p.saved.find((e) => e.id === savedChoice);
    if (!entry) return;
    operate(async () => addStep(await p.loadSaved(entry), entry.name));
  };

  const hasUrl = p.request.url.trim() !== "";
  return (
    <section className="api-collections" aria-label="Collections">
      <h3>Collections</h3>
      <p className="muted">
        Run requests in order using the selected environment. Captures override variables for this run only. Assertion failures continue; request or capture failures stop the run.
      </p>
      <fieldset disabled={busy}>
        <div className="api-row">
          <label>
            Saved collection
            <select className="api-collection-select" value={selected} onChange={(e) => choose(e.target.value)}>
              <option value="">Unsaved collection</option>
              {(index ?? []).map((e) => (
                <option key={e.id} value={e.id}>
                  {e.name}
                </option>
              ))}
            </select>
          </label>
          <button
            type="button"
            className="btn"
            onClick={() => {
              setSelected("");
              setDraftRaw(newDraft());
              setRun(null);
              setNotice(null);
            }}
          >
            New collection
          </button>
          <label>
            Collection name
            <input className="api-collection-name" maxLength={MAX_NAME} value={draft.name} onChange={(e) => setDraft({ ...draft, name: e.target.value })} />
          </label>
          <button type="button" className="btn" disabled={index === null || draft.name.trim() === ""} onClick={save}>
            Save collection
          </button>
          <button type="button" className="btn btn-accent" disabled={draft.steps.length === 0 || p.blocked} onClick={start}>
            Run collection
          </button>
        </div>
        <div className="api-row">
          <button type="button" className="btn" disabled={!hasUrl || draft.steps.length >= MAX_STEPS} onClick={() => addStep(p.request, p.requestName)}>
            Add current request
          </button>
          <label>
            Saved request
            <select className="api-collection-saved" value={savedChoice} onChange={(e) => setSavedChoice(e.target.value)}>
              <option value="">Select a request</option>
              {p.saved.map((e) => (
                <option key={e.id} value={e.id}>{`${e.method} · ${e.name}`}</option>
              ))}
            </select>
          </label>
          <button type="button" className="btn" disabled={!savedChoice || draft.steps.length >= MAX_STEPS} onClick={addSaved}>
            Add saved request
          </button>
        </div>
        {draft.steps.length === 0 ? (
          <p className="muted">Add the current request to start this collection.</p>
        ) : (
          <>
            <p className="muted">
              Steps are independent copies. Load a step into the request editor, edit it, then replace that step with the current request. Save collection to keep changes.
            </p>
            <ol className="api-steps">
              {draft.steps.map((s, i) => (
                <li key={s.id} className="api-step">
                  <details>
                    <summary>{`${i + 1}. ${s.name} · ${s.request.mode === "graphql" ? "POST" : s.request.method}`}</summary>
                    <label>
                      Step name
                      <input maxLength={MAX_NAME} value={s.name} onChange={(e) => editStep(i, { name: e.target.value })} />
                    </label>
                    <div className="api-row">
                      <button type="button" className="btn" disabled={i === 0} onClick={() => move(i, -1)}>
                        Move up
                      </button>
                      <button type="button" className="btn" disabled={i === draft.steps.length - 1} onClick={() => move(i, 1)}>
                        Move down
                      </button>
                      <button type="button" className="btn" onClick={() => p.loadIntoEditor(s.request, s.name)}>
                        Load into editor
                      </button>
                      <button type="button" className="btn" disabled={!hasUrl} onClick={() => editStep(i, { request: structuredClone(p.request) })}>
                        Replace with current request
                      </button>
                      <button type="button" className="btn" onClick={() => setDraft({ ...draft, steps: draft.steps.filter((_, j) => j !== i) })}>
                        Remove step from draft
                      </button>
                    </div>
                    <CaptureEditor rules={s.captures} onChange={(captures) => editStep(i, { captures })} />
                    <AssertionEditor rules={s.assertions} onChange={(assertions) => editStep(i, { assertions })} />
                  </details>
                </li>
              ))}
            </ol>
          </>
        )}
        <details className="api-collection-json">
          <summary>Import / export collection JSON</summary>
          <p className="muted">
            Export copies templates and rules as JSON. Literal sensitive headers are redacted; URLs, query values, bodies and assertion expectations remain literal. Review before sharing.
            Captured values and environments are never exported.
          </p>
          <button type="button" className="btn" onClick={copy}>
            Copy collection JSON
          </button>
          <label>
            Collection JSON
            <textarea className="api-collection-text" rows={6} spellCheck={false} value={json} onChange={(e) => setJson(e.target.value)} />
          </label>
          <button type="button" className="btn" disabled={json.trim() === ""} onClick={importJson}>
            Import JSON as draft
          </button>
        </details>
      </fieldset>
      {error && (
        <p className="api-collection-error" role="alert">
          {error}
        </p>
      )}
      {notice && (
        <p className="api-collection-notice" role="status">
          {notice}
        </p>
      )}
      {run && <RunView run={run} />}
    </section>
  );
}

function RunView({ run }: { run: CollectionRun }) {
  const count = (state: string) => run.steps.filter((s) => s.state === state).length;
  return (
    <div className="api-run">
      <p className="api-run-summary">{`Run ${run.state} · ${count("passed")}/${run.steps.length} steps passed · ${count("failed")} failed · ${count("skipped")} skipped · ${run.timingMs} ms`}</p>
      {run.steps.map((s) => (
        <div key={s.id} className="api-run-step" data-state={s.state}>
          <p>{`${s.name}: ${s.state}${s.status !== undefined ? ` · HTTP ${s.status}` : ""}${s.timingMs !== undefined ? ` · ${s.timingMs} ms` : ""}`}</p>
          {s.error && <p className="api-run-error">{s.error}</p>}
          {s.captures.map((c, i) => (
            <p key={`c${i}`}>{`Capture ${i + 1}: ${c.passed ? "Pass" : "Fail"} — ${c.message}`}</p>
          ))}
          {s.assertions.map((a, i) => (
            <p key={`a${i}`}>{`Assertion ${i + 1}: ${a.passed ? "Pass" : "Fail"} — ${a.message}`}</p>
          ))}
        </div>
      ))}
    </div>
  );
}

const SOURCE_LABELS: [RuleSource, string][] = [
  ["status", "Status code"],
  ["header", "Header"],
  ["body", "JSON body"],
];

function CaptureEditor({ rules, onChange }: { rules: CaptureRule[]; onChange(rules: CaptureRule[]): void }) {
  const set = (i: number, fields: Partial<CaptureRule>) => onChange(rules.map((r, j) => (j === i ? { ...r, ...fields } : r)));
  return (
    <div className="api-captures">
      <h5>Captures</h5>
      <p className="muted">Body paths: $.data[0].id or $["key"]. No wildcards, filters or scripts. Non-string values become JSON text. Duplicate headers use the first value.</p>
      {rules.map((r, i) => (
        <div key={i} className="api-row api-capture">
          <label>
            {`Variable ${i + 1}`}
            <input spellCheck={false} value={r.name} onChange={(e) => set(i, { name: e.target.value })} />
          </label>
          <label>
            Capture from
            <select value={r.source} onChange={(e) => set(i, { source: e.target.value as RuleSource, selector: e.target.value === "body" ? "$" : "" })}>
              {SOURCE_LABELS.map(([v, l]) => (
                <option key={v} value={v}>
                  {l}
                </option>
              ))}
            </select>
          </label>
          {r.source !== "status" && (
            <label>
              {r.source === "body" ? "Body path" : "Header name"}
              <input spellCheck={false} value={r.selector} onChange={(e) => set(i, { selector: e.target.value })} />
            </label>
          )}
          <button type="button" className="btn" onClick={() => onChange(rules.filter((_, j) => j !== i))}>
            Remove capture
          </button>
        </div>
      ))}
      <button type="button" className="btn" disabled={rules.length >= MAX_RULES} onClick={() => onChange([...rules, { name: "", source: "body", selector: "$" }])}>
        Add capture
      </button>
    </div>
  );
}

function AssertionEditor({ rules, onChange }: { rules: AssertionRule[]; onChange(rules: AssertionRule[]): void }) {
  const set = (i: number, fields: Partial<AssertionRule>) => onChange(rules.map((r, j) => (j === i ? { ...r, ...fields } : r)));
  const reset = (source: RuleSource): Partial<AssertionRule> => ({
    source,
    selector: source === "body" ? "$" : "",
    operator: "equals",
    expected: source === "status" ? "200" : source === "body" ? '""' : "",
  });
  return (
    <div className="api-assertions">
      <h5>Assertions</h5>
      <p className="muted">Body expectations are JSON: use "ready" for a string, 42 for a number. Equals compares JSON structurally; contains checks a substring or an array member.</p>
      {rules.map((r, i) => (
        <div key={i} className="api-row api-assertion">
          <label>
            Assert on
            <select value={r.source} onChange={(e) => set(i, reset(e.target.value as RuleSource))}>
              {SOURCE_LABELS.map(([v, l]) => (
                <option key={v} value={v}>
                  {l}
                </option>
              ))}
            </select>
          </label>
          {r.source !== "status" && (
            <label>
              {r.source === "body" ? "Body path" : "Header name"}
              <input spellCheck={false} value={r.selector} onChange={(e) => set(i, { selector: e.target.value })} />
            </label>
          )}
          <label>
            Check
            <select value={r.operator} onChange={(e) => set(i, { operator: e.target.value as AssertionRule["operator"] })}>
              <option value="equals">Equals</option>
              {r.source === "header" && <option value="present">Present</option>}
              {r.source === "body" && <option value="contains">Contains</option>}
            </select>
          </label>
          {r.operator !== "present" && (
            <label>
              {`Expected ${r.source === "body" ? "JSON" : "value"}`}
              <input spellCheck={false} value={r.expected} onChange={(e) => set(i, { expected: e.target.value })} />
            </label>
          )}
          <button type="button" className="btn" onClick={() => onChange(rules.filter((_, j) => j !== i))}>
            Remove assertion
          </button>
        </div>
      ))}
      <button
        type="button"
        className="btn"
        disabled={rules.length >= MAX_RULES}
        onClick={() => onChange([...rules, { source: "status", operator: "equals", selector: "", expected: "200" }])}
      >
        Add assertion
      </button>
    </div>
  );
}

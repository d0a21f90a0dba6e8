// The "Triggers" dialog: the list with enable boxes, edit and delete, and an
// editor that tests the pattern against a sample line in a matcher of its
// own, with the same limits as live matching.
import { useEffect, useState, useSyncExternalStore } from "react";
import { confirm } from "../platform/dialog";
import { FeatureDialog } from "../shell/FeatureDialog";
import { triggerRuntime } from "./live";
import { TriggerMatcher } from "./matcher";
import {
  canSaveTrigger,
  DEFAULT_HIGHLIGHT,
  MAX_LINE_CHARS,
  MAX_NAME_CHARS,
  MAX_PATTERN_CHARS,
  MAX_TRIGGERS,
  newTrigger,
  saveTrigger,
  validateTriggerPattern,
  type Trigger,
  type TriggerAction,
} from "./triggers";
import "../styles/triggers.css";

const ACTIONS: [TriggerAction, string][] = [
  ["highlight", "Highlight line"],
  ["notify", "Notify"],
  ["both", "Highlight + notify"],
];

type TestState = { kind: "idle" } | { kind: "testing" } | { kind: "done"; matched: boolean } | { kind: "error"; text: string };

// Runs the sample through a matcher holding only this trigger, enabled.
function useSampleTest(trigger: Trigger, sample: string): TestState {
  const [state, setState] = useState<TestState>({ kind: "idle" });
  const { pattern, flags } = trigger;
  useEffect(() => {
    if (!sample || validateTriggerPattern(pattern, flags) !== undefined) {
      setState({ kind: "idle" });
      return;
    }
    let error: string | null = null;
    const matcher = new TriggerMatcher([{ ...trigger, enabled: true }], (text) => (error ??= text));
    setState({ kind: "testing" });
    let live = true;
    void matcher.match([sample]).then((hits) => {
      if (!live) return;
      setState(error ? { kind: "error", text: error } : { kind: "done", matched: hits.length > 0 });
    });
    return () => {
      live = false;
      matcher.dispose();
    };
    // The test follows what can change its answer.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pattern, flags, sample]);
  return state;
}

function TriggerEditor({ initial, onSave, onCancel }: { initial: Trigger; onSave(t: Trigger): void; onCancel(): void }) {
  const [t, setT] = useState(initial);
  const [sample, setSample] = useState("");
  const check = validateTriggerPattern(t.pattern, t.flags);
  const test = useSampleTest(t, sample);
  const set = (patch: Partial<Trigger>) => setT((x) => ({ ...x, ...patch }));
  return (
    <div className="trigger-editor">
      <div className="form-grid">
        <label>
          Name
          <input value={t.name} maxLength={MAX_NAME_CHARS} onChange={(e) => set({ name: e.target.value })} />
        </label>
        <label>
          Action
          <select value={t.action} onChange={(e) => set({ action: e.target.value as TriggerAction })}>
            {ACTIONS.map(([v, label]) => (
              <option key={v} value={v}>
                {label}
              </option>
            ))}
          </select>
        </label>
        <label className="span-2">
          Pattern (regular expression)
          <input className="trigger-pattern" value={t.pattern} maxLength={MAX_PATTERN_CHARS} spellCheck={false} onChange={(e) => set({ pattern: e.target.value })} />
        </label>
        <label>
          Flags
          <input value={t.flags ?? ""} maxLength={16} spellCheck={false} onChange={(e) => set({ flags: e.target.value })} />
        </label>
        {t.action !== "notify" && (
          <label>
            Highlight color
            <input type="color" value={t.color ?? DEFAULT_HIGHLIGHT} onChange={(e) => set({ color: e.target.value })} />
          </label>
        )}
        <label className="span-2">
          Test against sample text
          <input value={sample} maxLength={MAX_LINE_CHARS} placeholder="paste a line to test" onChange={(e) => setSample(e.target.value)} />
        </label>
      </div>
      {check !== undefined ? (
        <div className="feature-error" role="alert">
          {check}
        </div>
      ) : test.kind === "error" ? (
        <div className="feature-error" role="alert">
          {test.text}
        </div>
      ) : sample ? (
        <div className="trigger-test" role="status">
          {test.kind === "done" ? (test.matched ? "✓ matches" : "no match") : "Testing…"}
        </div>
      ) : null}
      <div className="modal-actions">
        <button type="button" className="btn" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="btn btn-accent" disabled={!canSaveTrigger(t)} onClick={() => onSave(t)}>
          Save trigger
        </button>
      </div>
    </div>
  );
}

export function TriggersDialog({ onClose }: { onClose(): void }) {
  useSyncExternalStore(
    (l) => triggerRuntime.subscribe(l),
    () => triggerRuntime.version(),
  );
  const list = triggerRuntime.triggers();
  const error = triggerRuntime.runtimeError();
  const [editing, setEditing] = useState<Trigger | null>(null);
  const change = (next: Trigger[]) => triggerRuntime.setTriggers(next);
  const remove = async (t: Trigger) => {
    const name = t.name || "(unnamed)";
    if (!(await confirm(`Delete the "${name}" trigger?`, { title: "Delete trigger", kind: "warning" }))) return;
    change(triggerRuntime.triggers().filter((x) => x.id !== t.id));
  };
  return (
    <FeatureDialog title="Triggers" className="triggers-dialog" onClose={onClose}>
      {error && (
        <div className="trigger-error-note" role="alert">
          {error}
        </div>
      )}
      {list.length === 0 && !editing && (
        <p className="feature-description">
          Fire an action when terminal output matches a regular expression — highlight the line, send a desktop notification, or both.
        </p>
      )}
      <ul className="trigger-list">
        {list.map((t) => {
          const name = t.name || "(unnamed)";
          const problem = validateTriggerPattern(t.pattern, t.flags);
          return (
            <li key={t.id} className="trigger-row">
              <input
                type="checkbox"
                aria-label={`Enable ${name}`}
                checked={t.enabled}
                onChange={(e) => change(triggerRuntime.triggers().map((x) => (x.id === t.id ? { ...x, enabled: e.target.checked } : x)))}
              />
              <span className="trigger-name">{name}</span>
              <code className="trigger-pattern-text">
                /{t.pattern}/{t.flags ?? ""}
              </code>
              {t.action !== "notify" && <span className="trigger-swatch" style={{ background: t.color ?? DEFAULT_HIGHLIGHT }} />}
              <span className="trigger-badge">{t.action}</span>
              {problem !== undefined && (
                <span className="trigger-warning" title={problem}>
                  ⚠
                </span>
              )}
              <button type="button" className="feature-icon" aria-label={`Edit ${name}`} title={`Edit ${name}`} onClick={() => setEditing(t)}>
                ✎
              </button>
              <button type="button" className="feature-icon" aria-label={`Delete ${name}`} title={`Delete ${name}`} onClick={() => void remove(t)}>
                ✕
              </button>
            </li>
          );
        })}
      </ul>
      {editing && (
        <TriggerEditor
          key={editing.id}
          initial={editing}
          onCancel={() => setEditing(null)}
          onSave={(t) => {
            change(saveTrigger(triggerRuntime.triggers(), t));
            setEditing(null);
          }}
        />
      )}
      <div className="modal-actions">
        <button type="button" className="btn" disabled={list.length >= MAX_TRIGGERS} onClick={() => setEditing(newTrigger())}>
          + New trigger
        </button>
        <button type="button" className="btn btn-accent" onClick={onClose}>
          Done
        </button>
      </div>
    </FeatureDialog>
  );
}

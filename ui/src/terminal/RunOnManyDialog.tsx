// "Run on many hosts": one command (or a saved snippet) typed into the open
// sessions the user ticks. It reports delivery only: a terminal cannot say
// whether the command did what it should.
import { useEffect, useRef, useState } from "react";
import { backend } from "../bridge/backend";
import { ask } from "../platform/dialog";
import { Modal } from "../shell/Modal";
import { confirmDangerousCommand } from "./dangerGuard";
import {
  deliverToMany,
  manyCommandText,
  manyConfirmText,
  manySummary,
  onePerSession,
  renderTemplate,
  templateCheck,
  validateSnippets,
  type RunTarget,
  type Snippet,
} from "./snippets";

const errorText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
const keyOf = (t: RunTarget) => `${t.paneId}:${t.sessionId}`;

export interface RunOnManyProps {
  targets: RunTarget[];
  stillOpen(t: RunTarget): boolean;
  onClose(): void;
}

// Sends to the ticked targets: checks the text, takes each session once and
// asks the danger guard about all of them. Nothing is sent on a refusal.
export async function runOnManySessions(
  command: string,
  ticked: readonly RunTarget[],
  stillOpen: (t: RunTarget) => boolean,
  dialogOpen: () => boolean,
) {
  const text = manyCommandText(command);
  const targets = onePerSession(ticked);
  if (targets.length === 0 || !dialogOpen()) return null;
  const allowed = await confirmDangerousCommand(
    text,
    targets.map((t) => ({ label: t.title, subLabel: t.subtitle })),
  );
  if (!allowed || !dialogOpen()) return null;
  return deliverToMany(text, targets, (t) => dialogOpen() && stillOpen(t), (id, data) => backend.write(id, data));
}

export function RunOnManyDialog({ targets, stillOpen, onClose }: RunOnManyProps) {
  const [command, setCommand] = useState("");
  const [parameterized, setParameterized] = useState(false);
  const [values, setValues] = useState<Record<string, string>>({});
  const [ticked, setTicked] = useState(() => new Set(targets.map(keyOf)));
  const [snippets, setSnippets] = useState<Snippet[]>([]);
  const [running, setRunning] = useState(false);
  const [alert, setAlert] = useState<string | null>(null);
  const [report, setReport] = useState<{ summary: string; failures: string[] } | null>(null);
  const open = useRef(true);
  useEffect(() => {
    backend.loadSnippets().then(
      (v) => {
        try {
          if (open.current) setSnippets(validateSnippets(v));
        } catch {
          // A list that does not load offers no snippets here.
        }
      },
      () => {},
    );
    return () => void (open.current = false);
  }, []);

  const check = parameterized ? templateCheck(command) : { variables: [] as string[] };
  const chosen = targets.filter((t) => ticked.has(keyOf(t)));
  const k = chosen.length;
  const ready = !running && !("error" in check) && command.trim() !== "" && k > 0;

  const submit = async () => {
    if (!ready) return;
    setAlert(null);
    let text = command;
    try {
      if (parameterized) text = renderTemplate(command, values);
      manyCommandText(text);
    } catch (e) {
      setAlert(errorText(e));
      return;
    }
    setRunning(true);
    try {
      const yes = await ask(manyConfirmText(k, text), { title: "Run on many hosts", kind: "warning" });
      if (!yes || !open.current) return;
      const results = await runOnManySessions(text, chosen, stillOpen, () => open.current);
      if (results && open.current) setReport(manySummary(results));
    } catch (e) {
      if (open.current) setAlert(errorText(e));
    } finally {
      if (open.current) setRunning(false);
    }
  };

  return (
    <Modal label="Run on many hosts" className="modal-wide run-many" onEscape={onClose} onBackdrop={onClose}>
      <h2>Run on many hosts</h2>
      <p className="form-note">
        Types into live interactive terminals. Check that every selected terminal is at a shell prompt. Delivery does not confirm command success.
      </p>
      {alert && (
        <p className="feature-error" role="alert">
          {alert}
        </p>
      )}
      {targets.length === 0 ? (
        <p className="run-many-empty">No open terminal sessions to run on.</p>
      ) : (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void submit();
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
              e.preventDefault();
              void submit();
            }
          }}
        >
          <label>
            Command
            <textarea autoFocus rows={3} spellCheck={false} value={command} onChange={(e) => setCommand(e.target.value)} />
          </label>
          <label>
            Or pick a snippet
            <select
              value=""
              onChange={(e) => {
                const s = snippets.find((x) => x.id === e.target.value);
                if (!s) return;
                setCommand(s.command);
                setParameterized(s.parameterized === true);
                setValues({});
              }}
            >
              <option value="">Insert a saved snippet…</option>
              {snippets.map((s) => (
                <option key={s.id} value={s.id}>
                  {s.title}
                </option>
              ))}
            </select>
          </label>
          {"error" in check ? (
            <p className="feature-error">{check.error}</p>
          ) : (
            check.variables.map((v) => (
              <label key={v}>
                {v}
                <input required value={values[v] ?? ""} onChange={(e) => setValues({ ...values, [v]: e.target.value })} />
              </label>
            ))
          )}
          <label className="label-inline">
            <input
              type="checkbox"
              checked={k === targets.length}
              onChange={(e) => setTicked(new Set(e.target.checked ? targets.map(keyOf) : []))}
            />
            Select all sessions
            <span className="run-many-count">
              {k} of {targets.length} selected
            </span>
          </label>
          <ul className="run-many-targets">
            {targets.map((t) => (
              <li key={keyOf(t)}>
                <label className="label-inline">
                  <input
                    type="checkbox"
                    checked={ticked.has(keyOf(t))}
                    onChange={(e) => {
                      const next = new Set(ticked);
                      if (e.target.checked) next.add(keyOf(t));
                      else next.delete(keyOf(t));
                      setTicked(next);
                    }}
                  />
                  <span className="run-many-title">{t.title}</span>
                  <span className="run-many-subtitle">{t.subtitle}</span>
                </label>
              </li>
            ))}
          </ul>
          {report && (
            <div className="run-many-report" role="status">
              <p>{report.summary}</p>
              {report.failures.map((f, i) => (
                <p key={i} className="feature-error">
                  {f}
                </p>
              ))}
            </div>
          )}
          <div className="modal-actions">
            <button type="button" onClick={onClose}>
              {report ? "Close" : "Cancel"}
            </button>
            <button type="submit" className="btn-primary" disabled={!ready}>
              {running ? "Sending…" : `Run on ${k}`}
            </button>
          </div>
        </form>
      )}
    </Modal>
  );
}

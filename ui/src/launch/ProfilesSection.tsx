// The environment profiles section of the launch dialog: the active
// profile, a preview of what applying one changes, and the JSON editor.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { ask } from "../platform/dialog";
import { targetsDiff, type EnvironmentProfileStore, type TargetCatalog } from "./profiles";
import { errorText } from "./runner";

export const PROFILES_NOTE =
  "Profiles select targets for new tool operations. Recipes keep their project's location, environment, and trust. No commands run when applying a profile.";
export const EDITOR_NOTE =
  "Each profile has id, name, and targets: sshHostId, apiEnvironmentId, dockerContext, kubernetes (context and namespace). Use null to clear a target. Store references only.";

const fileText = (store: EnvironmentProfileStore) => JSON.stringify(store.getFile(), null, 2);

export function ProfilesSection({ store, catalog }: { store: EnvironmentProfileStore; catalog: TargetCatalog }) {
  const selection = useSyncExternalStore(store.subscribe, store.getSnapshot);
  const profiles = store.getProfiles();
  const active = profiles.find((p) => p.id === selection.activeProfileId);
  const [chosen, setChosen] = useState("");
  // The revision the preview was shown for: an apply after the selection
  // changed elsewhere is refused, so the user reviews the new diff.
  const [previewRevision, setPreviewRevision] = useState(0);
  const [message, setMessage] = useState("");
  const [error, setError] = useState("");
  const loadedFrom = useRef(fileText(store));
  const [text, setText] = useState(loadedFrom.current);
  const edited = text !== loadedFrom.current;
  const stored = fileText(store);

  // An unedited editor follows the stored file.
  useEffect(() => {
    if (!edited && stored !== loadedFrom.current) {
      loadedFrom.current = stored;
      setText(stored);
    }
  }, [stored, edited]);

  const profile = profiles.find((p) => p.id === chosen);
  const apply = () => {
    if (!profile) return;
    setError("");
    setMessage("");
    try {
      const { selection: next } = store.apply(profile.id, previewRevision, catalog);
      setPreviewRevision(next.revision);
      setMessage(`Applied ${profile.name}. Running operations retain their captured targets.`);
    } catch (e) {
      setError(errorText(e));
    }
  };
  const save = () => {
    setError("");
    setMessage("");
    try {
      if (loadedFrom.current !== fileText(store)) throw new Error("Profiles changed elsewhere. Reload JSON and review the latest profiles before saving.");
      store.setProfiles(JSON.parse(text));
      loadedFrom.current = fileText(store);
      setText(loadedFrom.current);
      setMessage("Profiles saved. Choose a profile to preview and apply it.");
    } catch (e) {
      setError(errorText(e));
    }
  };
  const reload = async () => {
    if (edited && !(await ask("Discard unsaved profile JSON changes?", { title: "Reload profiles", kind: "warning" }))) return;
    loadedFrom.current = fileText(store);
    setText(loadedFrom.current);
    setError("");
    setMessage("Loaded saved profiles.");
  };

  return (
    <section className="launch-profiles" aria-label="Environment profiles">
      <h3>Environment profiles</h3>
      <p>Active: {active ? active.name : "Custom selections"}</p>
      <p className="muted">{PROFILES_NOTE}</p>
      <label>
        Profile{" "}
        <select value={chosen} onChange={(e) => (setChosen(e.target.value), setPreviewRevision(store.getSnapshot().revision), setMessage(""), setError(""))}>
          <option value="">Choose a profile</option>
          {profiles.map((p) => (
            <option key={p.id} value={p.id}>
              {p.name}
            </option>
          ))}
        </select>
      </label>
      {profile && (
        <>
          <table className="launch-diff">
            <caption>Before → after</caption>
            <thead>
              <tr>
                <th>Tool</th>
                <th>Before</th>
                <th>After</th>
              </tr>
            </thead>
            <tbody>
              {targetsDiff(selection.targets, profile.targets).map((r) => (
                <tr key={r.tool}>
                  <td>{r.tool}</td>
                  <td>{r.before}</td>
                  <td>{r.after}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <button type="button" className="btn" onClick={apply}>
            Apply profile
          </button>
        </>
      )}
      {message && <p role="status">{message}</p>}
      {error && (
        <p role="alert" className="launch-error">
          {error}
        </p>
      )}
      <details>
        <summary>{profiles.length ? "Edit profiles JSON" : "Add profiles with JSON"}</summary>
        <label className="launch-json">
          Version 1 profiles
          <textarea rows={12} value={text} spellCheck={false} onChange={(e) => setText(e.target.value)} />
        </label>
        <p className="muted">{EDITOR_NOTE}</p>
        <div className="launch-actions">
          <button type="button" className="btn" onClick={save}>
            Save profiles
          </button>
          <button type="button" className="btn" onClick={() => void reload()}>
            Reload profiles JSON
          </button>
        </div>
      </details>
    </section>
  );
}

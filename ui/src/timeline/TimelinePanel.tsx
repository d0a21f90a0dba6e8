// The debugging timeline: capture on or off, the entries with their filters
// and pins, clearing, and the redacted export of what is shown. It never
// edits an entry other than its pin.
import { useMemo, useRef, useState, useSyncExternalStore } from "react";
import { backend } from "../bridge/backend";
import { confirm, save } from "../platform/dialog";
import { FeatureDialog } from "../shell/FeatureDialog";
import { ENTRY_LIMIT, INVESTIGATION_FILE, investigationJson, TIMELINE_OUTCOMES, type TimelineEntry } from "./model";
import { timeline } from "./store";
import { ALL_ENTRIES, entryProjects, entrySummary, shownEntries, type TimelineFilter } from "./view";
import "../styles/devtools.css";

const TOOL_OPTIONS: [TimelineFilter["tool"], string][] = [
  ["all", "All tools"],
  ["task", "Task"],
  ["api", "API"],
  ["sql", "SQL"],
  ["log", "Log"],
];
const NO_PROJECT = "\u0000none";
const REVISION_HINT = "Unavailable (non-repository, unborn, offline or locked)";

function EntryRow({ entry }: { entry: TimelineEntry }) {
  return (
    <li className="timeline-entry" data-entry-id={entry.id}>
      <div className="timeline-entry-head">
        <span className="timeline-time">{new Date(entry.at).toLocaleString()}</span>
        <span className="timeline-kind">
          {entry.tool.toUpperCase()} · {entry.outcome}
        </span>
        <span className="muted">{entry.durationMs} ms</span>
        <button type="button" className="btn timeline-pin" onClick={() => timeline.pin(entry.id, !entry.pinned)}>
          {entry.pinned ? "Unpin" : "Pin"}
        </button>
      </div>
      <div className="timeline-summary">{entrySummary(entry)}</div>
      <div className="timeline-meta muted">
        Project: {entry.projectId ?? "none"} · Revision:{" "}
        {entry.revision ? entry.revision.slice(0, 12) : <span title={REVISION_HINT}>unavailable</span>}
      </div>
    </li>
  );
}

export function TimelinePanel({ onClose }: { onClose(): void }) {
  const snap = useSyncExternalStore(timeline.subscribe, timeline.getSnapshot);
  const [filter, setFilter] = useState<TimelineFilter>(ALL_ENTRIES);
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const [notice, setNotice] = useState<{ text: string; error: boolean } | null>(null);

  const projects = useMemo(() => entryProjects(snap.entries), [snap.entries]);
  const shown = useMemo(() => shownEntries(snap.entries, filter), [snap.entries, filter]);
  const change = (next: Partial<TimelineFilter>) => setFilter((f) => ({ ...f, ...next }));

  // Export and clear run one at a time; a second request meanwhile is ignored.
  const exclusive = async (work: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    try {
      await work();
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  const exportShown = () =>
    exclusive(async () => {
      const entries = shown;
      let path: string | null;
      try {
        path = await save({ title: "Export redacted investigation", defaultPath: INVESTIGATION_FILE, filters: [{ name: "JSON", extensions: ["json"] }] });
      } catch {
        setNotice({ text: "Could not save the investigation. Choose a writable location and retry.", error: true });
        return;
      }
      if (!path) return;
      try {
        await backend.localWriteText(path, investigationJson(entries));
        setNotice({ text: `Exported ${entries.length} redacted entries.`, error: false });
      } catch {
        setNotice({ text: "Could not save the investigation. Choose a writable location and retry.", error: true });
      }
    });

  const clearAll = () =>
    exclusive(async () => {
      let yes: boolean;
      try {
        yes = await confirm("Delete all local timeline entries, including pins? This cannot be undone.", { title: "Clear timeline", kind: "warning" });
      } catch {
        setNotice({ text: "Could not open the confirmation dialog.", error: true });
        return;
      }
      if (yes) timeline.clear();
    });

  const projectValue = filter.project === null ? NO_PROJECT : filter.project;
  const empty = snap.entries.length
    ? "Change the filters to see recorded entries."
    : snap.enabled
      ? "Run a task, request or query, or pin an excerpt in the Log Viewer."
      : "Enable capture, then run a task, request or query.";

  return (
    <FeatureDialog
      title="Debugging timeline"
      description="Reconstruct failures across tasks, API requests, SQL and explicitly pinned logs. Stored only on this device."
      className="timeline-panel"
      onClose={onClose}
    >
      <label className="label-inline">
        <input type="checkbox" checked={snap.enabled} onChange={(e) => timeline.setEnabled(e.target.checked)} />
        Enable local timeline capture
      </label>
      <p className="muted timeline-note">
        Keeps the latest {ENTRY_LIMIT} entries, including pins. Disabling stops capture and keeps existing entries. Pin related entries, then
        filter to pins to export an investigation.
      </p>
      <details className="timeline-details">
        <summary>What is captured and redacted</summary>
        <p>
          Tasks retain a command vocabulary, exit code and duration; arguments and vault references are withheld. API entries retain method,
          original URL origin, status and timing. URL paths, parameters, credentials, headers and bodies are withheld. SQL retains only its
          leading statement kind and timing.
        </p>
        <p>
          Log capture requires “Pin last 10 shown lines” in the Log Viewer. Excerpts retain a small diagnostic vocabulary; other text and values
          are masked. Git revision is read at action start (pin time for logs); unavailable revisions are marked explicitly. Project IDs,
          endpoint origins and times remain in exports. Review those identifiers before sharing.
        </p>
      </details>
      {snap.storageError && (
        <div className="feature-error timeline-storage" role="alert">
          Local timeline storage could not be read or saved. Changes are kept in memory for this session.{" "}
          <button type="button" className="btn" onClick={() => timeline.retryStorage()}>
            Retry saving
          </button>
        </div>
      )}
      <div className="timeline-filters">
        <label>
          Tool
          <select value={filter.tool} onChange={(e) => change({ tool: e.target.value as TimelineFilter["tool"] })}>
            {TOOL_OPTIONS.map(([v, l]) => (
              <option key={v} value={v}>
                {l}
              </option>
            ))}
          </select>
        </label>
        <label>
          Type
          <select value={filter.outcome} onChange={(e) => change({ outcome: e.target.value as TimelineFilter["outcome"] })}>
            <option value="all">All outcomes</option>
            {TIMELINE_OUTCOMES.map((o) => (
              <option key={o} value={o}>
                {o}
              </option>
            ))}
          </select>
        </label>
        <label>
          Project
          <select value={projectValue} onChange={(e) => change({ project: e.target.value === NO_PROJECT ? null : e.target.value })}>
            <option value="all">All projects</option>
            {projects.map((p) => (
              <option key={p} value={p}>
                {p}
              </option>
            ))}
            <option value={NO_PROJECT}>No project</option>
          </select>
        </label>
        <label className="label-inline">
          <input type="checkbox" checked={filter.pinnedOnly} onChange={(e) => change({ pinnedOnly: e.target.checked })} />
          Pinned only
        </label>
      </div>
      <div className="timeline-actions">
        <button type="button" className="btn" disabled={busy || shown.length === 0} onClick={() => void exportShown()}>
          Export shown entries (redacted JSON)
        </button>
        <button type="button" className="btn btn-danger" disabled={busy || snap.entries.length === 0} onClick={() => void clearAll()}>
          Clear timeline
        </button>
      </div>
      {notice && (
        <p className={notice.error ? "feature-error" : "muted"} role={notice.error ? "alert" : "status"}>
          {notice.text}
        </p>
      )}
      <p className="muted timeline-count">
        {shown.length} of {snap.entries.length} entries · oldest first
      </p>
      {shown.length ? (
        <ul className="timeline-list">
          {shown.map((e) => (
            <EntryRow key={e.id} entry={e} />
          ))}
        </ul>
      ) : (
        <p className="muted timeline-empty">{empty}</p>
      )}
    </FeatureDialog>
  );
}

// The record button of a terminal pane, with its status and error lines.
import { useState, useSyncExternalStore } from "react";
import type { Terminal } from "@xterm/xterm";
import type { TerminalPane } from "../terminal/workspace";
import { cutHost } from "./cast";
import { recordingEngine } from "./engine";
// Its own styles come with it: every pane draws it from the start, long
// before the Replay panel (whose styles these share) may first open.
import "../styles/triggers.css";

const TOOLTIP = "Records output from now. Saved locally as plaintext; may contain secrets. Delete in Replay.";

export function useRecordingEngine() {
  return useSyncExternalStore(
    (l) => recordingEngine.subscribe(l),
    () => recordingEngine.revision,
  );
}

export function RecordControl({ pane, term }: { pane: TerminalPane; term(): Terminal | null }) {
  useRecordingEngine();
  const [refused, setRefused] = useState<string | null>(null);
  const s = recordingEngine.status(pane.paneId);
  const open = pane.status === "open";
  const label = s.active ? "Stop recording" : s.saving ? "Saving…" : s.error ? "Retry save" : "Record";
  const disabled = (s.saving && !s.active) || (!s.error && !s.active && !open);
  const press = () => {
    if (s.active) return void recordingEngine.stop(pane.paneId).catch(() => {});
    if (s.error) return void recordingEngine.retry(pane.paneId).catch(() => {});
    const t = term();
    if (!open || !t) return;
    const local = pane.kind === "local";
    const host = local ? undefined : cutHost(pane.host?.host || pane.title);
    setRefused(
      recordingEngine.start(pane.paneId, {
        id: crypto.randomUUID(),
        source: local ? "local" : "host",
        host,
        startedAt: Date.now(),
        cols: t.cols,
        rows: t.rows,
      }),
    );
  };
  const alert = s.error ?? refused;
  return (
    <div className="record-control" onMouseDown={(e) => e.stopPropagation()}>
      <button type="button" className="btn" aria-pressed={s.active} title={TOOLTIP} disabled={disabled} onClick={press}>
        {label}
      </button>
      <span className="record-status">{s.active ? "Recording · local plaintext" : s.notice}</span>
      {alert && (
        <span className="record-error" role="alert">
          {alert}
        </span>
      )}
    </div>
  );
}

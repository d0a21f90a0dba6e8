// The "Replay" panel: the recordings kept on this machine, their deletion,
// retries of failed saves, and the player with its transcript search and
// command index.
import { Terminal, type ITheme } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { useEffect, useMemo, useRef, useState } from "react";
import { invoke } from "../platform/core";
import { confirm } from "../platform/dialog";
import type { Settings } from "../settings/defaults";
import { terminalFontFamily } from "../settings/fonts";
import { themeByName } from "../settings/themes";
import { FeatureDialog } from "../shell/FeatureDialog";
import { parseCast, type Cast } from "./cast";
import { recordingEngine } from "./engine";
import { ReplayPlayer } from "./player";
import { useRecordingEngine } from "./RecordControl";
import { buildTranscript, formatReplayTime, framesAt, searchTranscript } from "./transcript";
import "../styles/triggers.css";

export interface ListedRecording {
  id: string;
  startedAt: number;
  source: string;
  host?: string;
  durationMs: number;
  truncated: boolean;
}

const TICK_MS = 50;
const SPEEDS = [0.5, 1, 2, 4, 8];
const COMMANDS_PER_PAGE = 100;
const errorText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

export function ReplayPlayerView({ cast, settings }: { cast: Cast; settings?: Settings | null }) {
  const el = useRef<HTMLDivElement>(null);
  const player = useRef<ReplayPlayer | null>(null);
  const [time, setTimeState] = useState(0);
  const timeRef = useRef(0);
  const setTime = (t: number) => {
    timeRef.current = t;
    setTimeState(t);
  };
  const [count, setCount] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [speed, setSpeed] = useState(1);
  const [failed, setFailed] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const [page, setPage] = useState(0);
  const total = cast.frames.length;
  const theme = settings?.theme ? (themeByName(settings.theme).term as ITheme) : { background: "#111111", foreground: "#eeeeee" };
  const fontFamily = settings?.fontFamily ? terminalFontFamily(settings.fontFamily) : "monospace";
  const fontSize = settings?.fontSize ?? 13;
  const themeKey = JSON.stringify(theme);

  useEffect(() => {
    const term = new Terminal({
      cols: cast.cols,
      rows: cast.rows,
      disableStdin: true,
      cursorBlink: false,
      scrollback: 20_000,
      fontFamily,
      fontSize,
      theme,
      linkHandler: { activate: () => {} },
    });
    term.open(el.current!);
    const p = new ReplayPlayer(cast, term, (text) => {
      setFailed(text);
      setPlaying(false);
    });
    player.current = p;
    p.seek(count);
    (window as unknown as { pelkoReplay?: unknown }).pelkoReplay = { term, player: p };
    return () => {
      p.dispose();
      player.current = null;
      term.dispose();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [cast, themeKey, fontFamily, fontSize]);

  useEffect(() => player.current?.seek(count), [count]);

  useEffect(() => {
    if (!playing) return;
    let last = performance.now();
    const timer = setInterval(() => {
      const now = performance.now();
      const elapsed = now - last;
      last = now;
      const next = Math.min(cast.durationMs, timeRef.current + elapsed * speed);
      timeRef.current = next;
      setTime(next);
      setCount(framesAt(cast, next));
      if (next >= cast.durationMs) setPlaying(false);
    }, TICK_MS);
    const onHidden = () => document.hidden && setPlaying(false);
    document.addEventListener("visibilitychange", onHidden);
    return () => {
      clearInterval(timer);
      document.removeEventListener("visibilitychange", onHidden);
    };
  }, [playing, speed, cast]);

  const transcript = useMemo(() => buildTranscript(cast), [cast]);
  const hits = useMemo(() => searchTranscript(cast, transcript, query), [cast, transcript, query]);
  const pages = Math.max(1, Math.ceil(transcript.commands.length / COMMANDS_PER_PAGE));

  const jump = (k: number) => {
    setPlaying(false);
    setCount(k);
    setTime(k === 0 ? 0 : cast.frames[k - 1].tOffsetMs);
  };
  const playPause = () => {
    if (cast.durationMs === 0) return jump(total);
    if (playing) return setPlaying(false);
    if (time >= cast.durationMs) {
      setTime(0);
      setCount(framesAt(cast, 0));
    }
    setPlaying(true);
  };
  const noFrames = total === 0;

  return (
    <section className="replay-player" aria-label="Recording playback">
      <div className="replay-terminal" ref={el} aria-label="Read-only recorded terminal" />
      {failed && (
        <div className="feature-error" role="alert">
          {failed}
        </div>
      )}
      <div className="replay-controls">
        <button type="button" className="btn" disabled={noFrames || !!failed} onClick={playPause}>
          {playing ? "Pause" : "Play"}
        </button>
        <button type="button" className="btn" onClick={() => jump(0)}>
          Restart
        </button>
        <button type="button" className="btn" disabled={count === 0} onClick={() => jump(count - 1)}>
          Previous frame
        </button>
        <button type="button" className="btn" disabled={count >= total} onClick={() => jump(count + 1)}>
          Next frame
        </button>
        <label>
          Speed{" "}
          <select value={speed} onChange={(e) => setSpeed(Number(e.target.value))}>
            {SPEEDS.map((s) => (
              <option key={s} value={s}>
                {s}×
              </option>
            ))}
          </select>
        </label>
        <span className="replay-readout">
          {formatReplayTime(time)} / {formatReplayTime(cast.durationMs)} · Frame {count} of {total}
        </span>
      </div>
      <input
        type="range"
        className="replay-scrub"
        aria-label="Position"
        min={0}
        max={cast.durationMs || 1}
        step={1}
        value={time}
        disabled={noFrames}
        onChange={(e) => {
          const t = Number(e.target.value);
          setPlaying(false);
          setTime(t);
          setCount(framesAt(cast, t));
        }}
      />
      {cast.truncated && <p className="feature-description">Recording stopped at its size, frame, or duration limit.</p>}
      <div className="replay-indexes">
        <div>
          <label>
            Transcript search
            <input type="search" aria-label="Search transcript" placeholder="Find output…" value={query} onChange={(e) => setQuery(e.target.value)} />
          </label>
          {query && (
            <>
              <p className="feature-description">
                {hits.length}
                {hits.length === 500 ? "+" : ""} matches (first 500 shown)
              </p>
              <div className="replay-hits">
                {hits.map((h) => (
                  <button key={h.index} type="button" onClick={() => jump(h.frameIndex + 1)}>
                    {formatReplayTime(h.tOffsetMs)} {h.preview}
                  </button>
                ))}
              </div>
            </>
          )}
        </div>
        <div>
          <h3>Commands</h3>
          {transcript.commands.length === 0 ? (
            <p className="feature-description">No OSC-133 command markers in this recording.</p>
          ) : (
            <>
              <div className="replay-commands">
                {transcript.commands.slice(page * COMMANDS_PER_PAGE, (page + 1) * COMMANDS_PER_PAGE).map((c, i) => (
                  <button key={page * COMMANDS_PER_PAGE + i} type="button" onClick={() => jump(c.frameIndex + 1)}>
                    {formatReplayTime(c.tOffsetMs)} {c.label}
                    {c.exitCode !== undefined ? ` · exit ${c.exitCode}` : ""}
                  </button>
                ))}
              </div>
              {pages > 1 && (
                <div className="replay-controls">
                  <button type="button" className="btn" disabled={page === 0} onClick={() => setPage(page - 1)}>
                    Earlier commands
                  </button>
                  <span>
                    Page {page + 1} of {pages}
                  </span>
                  <button type="button" className="btn" disabled={page >= pages - 1} onClick={() => setPage(page + 1)}>
                    Later commands
                  </button>
                </div>
              )}
            </>
          )}
        </div>
      </div>
    </section>
  );
}

export function ReplayPanel({ settings, onClose }: { settings?: Settings | null; onClose(): void }) {
  const revision = useRecordingEngine();
  const [items, setItems] = useState<ListedRecording[]>([]);
  const [loading, setLoading] = useState(true);
  const [listError, setListError] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [working, setWorking] = useState(false);
  const [open, setOpen] = useState<Cast | null>(null);
  const loadSeq = useRef(0);
  const openSeq = useRef(0);

  const reload = () => {
    const seq = ++loadSeq.current;
    setLoading(true);
    invoke<ListedRecording[]>("recording_list", {}).then(
      (list) => {
        if (seq !== loadSeq.current) return;
        setItems(Array.isArray(list) ? list : []);
        setListError(null);
        setLoading(false);
      },
      (e) => {
        if (seq !== loadSeq.current) return;
        setListError(`Could not load recordings: ${errorText(e)}`);
        setLoading(false);
      },
    );
  };
  useEffect(reload, [revision]);

  const act = async (run: () => Promise<void>) => {
    setWorking(true);
    setActionError(null);
    try {
      await run();
    } finally {
      setWorking(false);
    }
  };

  const replay = (id: string) =>
    act(async () => {
      const seq = ++openSeq.current;
      setOpen(null);
      try {
        const text = await invoke<string>("recording_load", { id });
        const parsed = parseCast(text);
        if (!parsed.ok) throw parsed.error;
        if (seq === openSeq.current) setOpen(parsed.value);
      } catch (e) {
        if (seq === openSeq.current) setActionError(`Could not open recording: ${errorText(e)}`);
      }
    });

  const remove = (id: string) =>
    act(async () => {
      const ok = await confirm("Delete this local recording? Its terminal output cannot be recovered. Active recording will stop.", {
        title: "Delete recording",
        kind: "warning",
        okLabel: "Delete",
        cancelLabel: "Cancel",
      });
      if (!ok) return;
      try {
        await recordingEngine.delete(id);
        setOpen((o) => (o?.id === id ? null : o));
      } catch (e) {
        setActionError(`Could not delete recording: ${errorText(e)}`);
      }
      reload();
    });

  const retry = (paneId: string) =>
    act(async () => {
      try {
        await recordingEngine.retry(paneId);
      } catch (e) {
        setActionError(`Could not save recording: ${errorText(e)}`);
      }
      reload();
    });

  const busy = loading || working;
  return (
    <FeatureDialog
      title="Replay"
      className="replay-panel"
      description="Private, local recordings. Terminal output may contain secrets and is stored as plaintext on this device. Delete recordings here. Nothing is uploaded."
      onClose={onClose}
    >
      <div className="replay-toolbar">
        <button type="button" className="btn" disabled={busy} onClick={reload}>
          Refresh
        </button>
        <span>20 recordings · 32 MiB total · oldest evicted</span>
        {working && <span>Working…</span>}
      </div>
      {recordingEngine.failures().map((f) => (
        <div key={f.paneId} className="feature-error" role="alert">
          {f.error}{" "}
          <button type="button" className="btn" disabled={working} onClick={() => void retry(f.paneId)}>
            Retry save
          </button>{" "}
          <button type="button" className="btn" disabled={working} onClick={() => void remove(f.id)}>
            Delete recording
          </button>
        </div>
      ))}
      {actionError && (
        <div className="feature-error" role="alert">
          {actionError}
        </div>
      )}
      {loading ? (
        <p className="feature-description">Loading recordings…</p>
      ) : listError ? (
        <div className="feature-error" role="alert">
          {listError}
        </div>
      ) : items.length === 0 ? (
        <p className="feature-description">No recordings yet. Use Record in an open terminal to start.</p>
      ) : (
        <table className="replay-table">
          <thead>
            <tr>
              <th>Started</th>
              <th>Source</th>
              <th>Duration</th>
              <th>Actions</th>
            </tr>
          </thead>
          <tbody>
            {items.map((r) => (
              <tr key={r.id} aria-selected={open?.id === r.id}>
                <td>{new Date(r.startedAt).toLocaleString()}</td>
                <td>{r.source === "local" ? "Local" : r.host || "Host"}</td>
                <td>
                  {formatReplayTime(r.durationMs)}
                  {r.truncated ? " · limited" : ""}
                </td>
                <td>
                  <button type="button" className="btn" disabled={working} onClick={() => void replay(r.id)}>
                    Replay
                  </button>{" "}
                  <button type="button" className="btn" disabled={working} onClick={() => void remove(r.id)}>
                    Delete
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {open && <ReplayPlayerView key={open.id} cast={open} settings={settings} />}
    </FeatureDialog>
  );
}

// The scrolling list of a live log: stuck to the newest line until the user
// scrolls away, a "Jump to bottom" to follow again, and a pause that freezes
// what is shown while output keeps arriving. New output renders at most once
// per animation frame.
import { memo, useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState, type ReactNode } from "react";

import { HIT_CLASS, highlightMatches, type LineFilter } from "./logBuffer";

const STICK_PX = 32;

// A line's text with the filter's matches marked.
export function Highlighted({ text, filter }: { text: string; filter: LineFilter | null }) {
  return (
    <>
      {highlightMatches(text, filter).map((piece, i) =>
        piece.hit ? (
          <mark key={i} className={HIT_CLASS}>
            {piece.text}
          </mark>
        ) : (
          <span key={i}>{piece.text}</span>
        ),
      )}
    </>
  );
}

export interface LogViewportProps<T> {
  lines: readonly T[];
  renderLine(line: T): ReactNode;
  lineKey?(line: T, index: number): string | number;
  dropped: number;
  capacity: number;
  label: string;
  empty: string;
}

// A row is redrawn only when its line (or how lines are drawn) changes.
const Row = memo(function Row({ line, render }: { line: unknown; render(line: unknown): ReactNode }) {
  return <div className="logtail-row">{render(line)}</div>;
});

export function LogViewport<T>({ lines, renderLine, lineKey, dropped, capacity, label, empty }: LogViewportProps<T>) {
  const box = useRef<HTMLDivElement>(null);
  const stuck = useRef(true);
  const [following, setFollowing] = useState(true);

  const toBottom = useCallback(() => {
    const el = box.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, []);

  useLayoutEffect(() => {
    if (!stuck.current) return;
    toBottom();
    const frame = requestAnimationFrame(() => stuck.current && toBottom());
    return () => cancelAnimationFrame(frame);
  });

  const onScroll = () => {
    const el = box.current;
    if (!el) return;
    const near = el.scrollHeight - el.scrollTop - el.clientHeight < STICK_PX;
    stuck.current = near;
    setFollowing(near);
  };

  const jump = () => {
    stuck.current = true;
    setFollowing(true);
    toBottom();
  };

  return (
    <div className="logtail-viewport-wrap">
      <div ref={box} className="logtail-viewport" role="log" aria-live="off" aria-label={label} onScroll={onScroll}>
        {dropped > 0 && (
          <div className="logtail-row logtail-trimmed muted">{`${dropped} earlier lines trimmed (keeping last ${capacity})`}</div>
        )}
        {lines.length === 0 ? (
          <div className="logtail-empty muted">{empty}</div>
        ) : (
          lines.map((line, i) => <Row key={lineKey ? lineKey(line, i) : i} line={line} render={renderLine as (line: unknown) => ReactNode} />)
        )}
      </div>
      {!following && (
        <button type="button" className="btn logtail-jump" onClick={jump}>
          Jump to bottom
        </button>
      )}
    </div>
  );
}

export interface PauseController<T> {
  paused: boolean;
  frozenLines: readonly T[] | null;
  togglePause(): void;
  resume(): void;
  clear(): void;
  scheduleRender(force?: boolean): void;
}

// Frame-coalesced renders and the frozen view of a paused log.
export function usePauseController<T>(snapshot: () => T[], reset: () => void): PauseController<T> {
  const [, render] = useReducer((n: number) => n + 1, 0);
  const [frozen, setFrozen] = useState<readonly T[] | null>(null);
  const paused = frozen !== null;
  const pausedRef = useRef(false);
  pausedRef.current = paused;
  const frame = useRef<number | null>(null);
  const closed = useRef(false);

  useEffect(() => {
    closed.current = false;
    return () => {
      closed.current = true;
      if (frame.current !== null) cancelAnimationFrame(frame.current);
      frame.current = null;
    };
  }, []);

  const scheduleRender = useCallback((force = false) => {
    if (closed.current || frame.current !== null) return;
    if (pausedRef.current && !force) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = null;
      if (!closed.current) render();
    });
  }, []);

  const snap = useRef(snapshot);
  snap.current = snapshot;
  const resetRef = useRef(reset);
  resetRef.current = reset;

  return {
    paused,
    frozenLines: frozen,
    togglePause: () => setFrozen((f) => (f === null ? snap.current() : null)),
    resume: () => setFrozen(null),
    clear: () => {
      resetRef.current();
      if (pausedRef.current) setFrozen([]);
      scheduleRender(true);
    },
    scheduleRender,
  };
}

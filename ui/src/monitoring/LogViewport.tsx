// The scrolling list of a live log: stuck to the newest line until the user
// scrolls away, a "Jump to bottom" to follow again, and a pause that freezes
// what is shown while output keeps arriving. New output renders at most once
// per animation frame.
//
// Only the rows on screen, a few past each edge and the rows a selection
// starts and ends in are in the page; spacers above and below stand for the
// rest, so a frame lays out tens of rows rather than the whole ring. A row's
// height is worked out from its text: the rows are monospaced and wrap at any
// character (pre-wrap, break-all), so a line takes one line height per
// `columns` characters, a space at a wrap hanging past the edge, and an empty
// line one, as a blank line of the log shows. Rows drawn are measured as well, and a height that differs
// (a tab, a wide character, a font that came late) is kept for that line.
import { memo, useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState, type ReactNode } from "react";

import { HIT_CLASS, highlightMatches, type LineFilter } from "./logBuffer";

const STICK_PX = 32;
// Rows drawn past each edge of the view, so that a scroll shows drawn rows
// before the next frame has drawn the new ones.
const OVERSCAN_ROWS = 8;
// Before the view has been laid out (or where nothing is laid out at all) it
// is taken to be this tall and wide, in rows of this height.
const FALLBACK = { lineHeight: 16, columns: 120, height: 640 };
// Measured heights kept beyond the lines shown before they are pruned.
const KEPT_SPARE = 1_024;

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

// How many line heights a row of this text takes when `columns` characters
// fit on a line: filled a character at a time, the spaces met at a full line
// hanging past its end (as pre-wrap lets them), an empty row one.
export function wrappedLines(text: string, columns: number): number {
  const n = text.length;
  if (n <= columns) return 1;
  let lines = 1;
  let column = 0;
  for (let i = 0; i < n; i += 1) {
    if (column >= columns) {
      if (text.charCodeAt(i) === 32) continue;
      lines += 1;
      column = 0;
    }
    column += 1;
  }
  return lines;
}

// The first row at or below `y` in the running heights `tops` (tops[i] is
// row i's top, tops[n] the total).
function rowAt(tops: Float64Array, n: number, y: number): number {
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (tops[mid + 1] <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The rows [start, end) to draw: those overlapping the view, from `scrollTop`
// (measured from the first row) or, when `stuck`, the bottom, with
// `overscan` more past each edge.
export function visibleRows(tops: Float64Array, n: number, scrollTop: number, height: number, stuck: boolean, overscan = OVERSCAN_ROWS): [number, number] {
  if (n === 0) return [0, 0];
  const top = stuck ? Math.max(0, tops[n] - height) : Math.max(0, Math.min(scrollTop, tops[n] - height));
  const first = rowAt(tops, n, top);
  const last = stuck ? n - 1 : rowAt(tops, n, top + height);
  return [Math.max(0, first - overscan), Math.min(n, last + 1 + overscan)];
}

// Merged, ordered [start, end) ranges of row indexes.
function mergeRanges(ranges: [number, number][]): [number, number][] {
  const sorted = ranges.filter(([s, e]) => e > s).sort((a, b) => a[0] - b[0]);
  const out: [number, number][] = [];
  for (const [s, e] of sorted) {
    const last = out[out.length - 1];
    if (last && s <= last[1]) last[1] = Math.max(last[1], e);
    else out.push([s, e]);
  }
  return out;
}

export interface LogViewportProps<T> {
  lines: readonly T[];
  renderLine(line: T): ReactNode;
  // The text a row shows (what its height is worked out from and what a
  // copy takes); a line's own string when not given.
  lineText?(line: T): string;
  lineKey?(line: T, index: number): string | number;
  dropped: number;
  capacity: number;
  label: string;
  empty: string;
}

// A row is redrawn only when its line (or how lines are drawn) changes.
const Row = memo(function Row({ line, index, render }: { line: unknown; index: number; render(line: unknown): ReactNode }) {
  return (
    <div className="logtail-row" data-row={index}>
      {render(line)}
    </div>
  );
});

interface Metrics {
  lineHeight: number;
  columns: number;
  height: number;
}

const plainText = (line: unknown) => String(line);

// The drawn row a node of the view is in; null outside the rows.
function rowOf(box: HTMLElement, node: Node | null): HTMLElement | null {
  const el = node instanceof Element ? node : (node?.parentElement ?? null);
  const row = el?.closest<HTMLElement>("[data-row]") ?? null;
  return row && box.contains(row) ? row : null;
}

export function LogViewport<T>({ lines, renderLine, lineText, lineKey, dropped, capacity, label, empty }: LogViewportProps<T>) {
  const box = useRef<HTMLDivElement>(null);
  const stuck = useRef(true);
  const [following, setFollowing] = useState(true);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const [metrics, setMetrics] = useState<Metrics | null>(null);
  const textOf = (lineText ?? plainText) as (line: T) => string;
  // Heights that differ from one line height, by line.
  const heights = useRef(new Map<T, number>());
  const scrollTop = useRef(0);
  // Where the rows begin inside the scrolled box (below the trimmed note).
  const rowsTop = useRef(0);
  const drawn = useRef<[number, number]>([0, 0]);
  // The rows the selection starts and ends in stay drawn, so the selection
  // lives while the view scrolls.
  const pinned = useRef<[number, number]>([-1, -1]);

  const m = metrics ?? FALLBACK;
  const n = lines.length;
  // Drop what is kept for lines that have left the view's list.
  if (heights.current.size > n + KEPT_SPARE) {
    const keep = new Map<T, number>();
    for (const line of lines) {
      const h = heights.current.get(line);
      if (h !== undefined) keep.set(line, h);
    }
    heights.current = keep;
  }
  const kept = heights.current;
  const tops = new Float64Array(n + 1);
  for (let i = 0; i < n; i += 1) {
    const line = lines[i];
    let h = kept.size > 0 ? kept.get(line) : undefined;
    if (h === undefined) {
      const text = textOf(line);
      h = text.length === 0 ? 0 : text.length <= m.columns ? m.lineHeight : wrappedLines(text, m.columns) * m.lineHeight;
      if (text.length > m.columns) kept.set(line, h);
    }
    tops[i + 1] = tops[i] + h;
  }
  const [start, end] = visibleRows(tops, n, scrollTop.current - rowsTop.current, m.height, stuck.current);
  drawn.current = [start, end];
  const [pa, pf] = pinned.current;
  const ranges = mergeRanges([
    [start, end],
    [pa, pa >= 0 && pa < n ? pa + 1 : pa],
    [pf, pf >= 0 && pf < n ? pf + 1 : pf],
  ]);

  // The font, the row height and how many characters fit a line.
  const measure = useCallback(() => {
    const el = box.current;
    if (!el) return;
    const probe = document.createElement("div");
    probe.className = "logtail-row";
    probe.setAttribute("aria-hidden", "true");
    probe.style.cssText = "position:absolute;visibility:hidden;white-space:pre;left:0;top:0";
    probe.textContent = "0".repeat(100);
    el.appendChild(probe);
    const r = probe.getBoundingClientRect();
    probe.remove();
    // Nothing laid out (a hidden view): keep what there is.
    if (!(r.width > 0 && r.height > 0)) return;
    const next = { lineHeight: r.height, columns: Math.max(1, Math.floor((el.clientWidth + 0.01) / (r.width / 100))), height: el.clientHeight || FALLBACK.height };
    setMetrics((prev) => {
      if (prev && prev.lineHeight === next.lineHeight && prev.columns === next.columns && prev.height === next.height) return prev;
      if (!prev || prev.lineHeight !== next.lineHeight || prev.columns !== next.columns) heights.current = new Map();
      return next;
    });
  }, []);

  useLayoutEffect(() => {
    measure();
    const el = box.current;
    if (!el) return;
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    observer?.observe(el);
    // The log font may arrive after the first layout.
    void document.fonts?.ready.then(measure);
    return () => observer?.disconnect();
  }, [measure]);

  const toBottom = useCallback(() => {
    const el = box.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, []);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    // Rows drawn at another height than worked out keep their own: drawn
    // again with it, the rows below move to where they are laid out.
    if (metrics) {
      let changed = false;
      for (const child of el.children) {
        const at = (child as HTMLElement).dataset.row;
        if (at === undefined) continue;
        const line = lines[Number(at)];
        const h = child.getBoundingClientRect().height;
        if (line !== undefined && Math.abs(h - (tops[Number(at) + 1] - tops[Number(at)])) > 0.5) {
          heights.current.set(line, h);
          changed = true;
        }
      }
      const first = el.querySelector<HTMLElement>(":scope > .logtail-gap, :scope > [data-row]");
      if (first) rowsTop.current = first.offsetTop;
      if (changed) {
        redraw();
        return;
      }
    }
    if (!stuck.current) return;
    toBottom();
    const frame = requestAnimationFrame(() => stuck.current && toBottom());
    return () => cancelAnimationFrame(frame);
  });

  // The selection's end rows stay drawn; a copy within the rows takes their
  // text from the lines, drawn or not.
  const linesRef = useRef(lines);
  linesRef.current = lines;
  const textRef = useRef(textOf);
  textRef.current = textOf;
  useEffect(() => {
    const onSelection = () => {
      const el = box.current;
      const s = document.getSelection();
      let next: [number, number] = [-1, -1];
      if (el && s && !s.isCollapsed) {
        const a = rowOf(el, s.anchorNode);
        const f = rowOf(el, s.focusNode);
        next = [a ? Number(a.dataset.row) : -1, f ? Number(f.dataset.row) : -1];
      }
      const [a, f] = pinned.current;
      if (next[0] !== a || next[1] !== f) {
        pinned.current = next;
        redraw();
      }
    };
    const onCopy = (e: ClipboardEvent) => {
      const el = box.current;
      const s = document.getSelection();
      if (!el || !s || s.isCollapsed || s.rangeCount === 0 || !e.clipboardData) return;
      const range = s.getRangeAt(0);
      const from = rowOf(el, range.startContainer);
      const to = rowOf(el, range.endContainer);
      if (!from || !to) return;
      // Characters of the row before the point.
      const offset = (row: HTMLElement, node: Node, at: number) => {
        const r = document.createRange();
        r.setStart(row, 0);
        r.setEnd(node, at);
        return r.toString().length;
      };
      const i = Number(from.dataset.row);
      const j = Number(to.dataset.row);
      const all = linesRef.current;
      const parts: string[] = [];
      for (let k = i; k <= j && k < all.length; k += 1) parts.push(textRef.current(all[k]));
      if (parts.length === 0) return;
      const startAt = offset(from, range.startContainer, range.startOffset);
      const endAt = offset(to, range.endContainer, range.endOffset);
      parts[parts.length - 1] = parts[parts.length - 1].slice(0, endAt);
      parts[0] = parts[0].slice(startAt);
      e.clipboardData.setData("text/plain", parts.join("\n"));
      e.preventDefault();
    };
    document.addEventListener("selectionchange", onSelection);
    document.addEventListener("copy", onCopy);
    return () => {
      document.removeEventListener("selectionchange", onSelection);
      document.removeEventListener("copy", onCopy);
    };
  }, []);

  const onScroll = () => {
    const el = box.current;
    if (!el) return;
    scrollTop.current = el.scrollTop;
    const near = el.scrollHeight - el.scrollTop - el.clientHeight < STICK_PX;
    stuck.current = near;
    setFollowing(near);
    if (near) return;
    const [s, e] = visibleRows(tops, n, el.scrollTop - rowsTop.current, m.height, false);
    if (s !== drawn.current[0] || e !== drawn.current[1]) redraw();
  };

  const jump = () => {
    stuck.current = true;
    setFollowing(true);
    toBottom();
  };

  const render = renderLine as (line: unknown) => ReactNode;
  const body: ReactNode[] = [];
  let at = 0;
  for (const [s, e] of ranges) {
    if (s > at) body.push(<div key={`gap-${body.length}`} className="logtail-gap" aria-hidden="true" style={{ height: tops[s] - tops[at] }} />);
    for (let i = s; i < e; i += 1) body.push(<Row key={lineKey ? lineKey(lines[i], i) : i} line={lines[i]} index={i} render={render} />);
    at = e;
  }
  if (at < n) body.push(<div key="gap-end" className="logtail-gap" aria-hidden="true" style={{ height: tops[n] - tops[at] }} />);

  return (
    <div className="logtail-viewport-wrap">
      <div ref={box} className="logtail-viewport" role="log" aria-live="off" aria-label={label} onScroll={onScroll}>
        {dropped > 0 && (
          <div className="logtail-row logtail-trimmed muted">{`${dropped} earlier lines trimmed (keeping last ${capacity})`}</div>
        )}
        {n === 0 ? <div className="logtail-empty muted">{empty}</div> : body}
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

// One terminal pane: the widget, the session behind it, keystrokes to the
// session, size changes both ways and the pane's status overlay. Output does
// not come through here: the root's router writes it to the widget it finds
// in `terminalByPane`. Each generation of the pane is one cycle of widget and
// session; a cycle that is overtaken by disposal closes what it opened.
import { FitAddon } from "@xterm/addon-fit";
import { SearchAddon } from "@xterm/addon-search";
import { Unicode11Addon } from "@xterm/addon-unicode11";
import { WebLinksAddon } from "@xterm/addon-web-links";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import "../styles/terminal-tools.css";
import { useCallback, useEffect, useRef, useState } from "react";
import { backend } from "../bridge/backend";
import type { Settings } from "../settings/defaults";
import { themeByName } from "../settings/themes";
import { PLATFORM } from "../shell/platform";
import { copyableSelection, copyChain, installPageCopyHandlers, osc52Text, readClipboardText, setPaneInsert, writeClipboardText } from "./clipboard";
import { recordCommand, updateCommandExitCode } from "./commandIndex";
import { echoFirst } from "./echoFirst";
import { findInlineSuggestion, trackTypedInput, wasEchoed, type Suggestion } from "./history";
import { isTerminalReply, pasteNeedsConfirm, routeKey } from "./input";
import { FindBar, PasteConfirm, RecallList, SuggestChip, type FindResults } from "./PaneBars";
import { claimFirstLocalSession, handOverFirstScreen, withdrawFirstScreen } from "./firstSession";
import { fitPane, focusPane, tmuxNameFor } from "./paneFocus";
import { paneBySession, setPaneTerminal } from "./paneMaps";
import { startPostConnect } from "./postConnect";
import { renderer } from "./renderer";
import { recordingEngine } from "../recording/engine";
import { RecordControl } from "../recording/RecordControl";
import { CommandTimer, formatCompletionNotice, parseCommandMark, parseDirectoryUri, shouldNotifyCompletion, takeArmed } from "./shellIntegration";
import type { TerminalPane } from "./workspace";
import { FIXED_WIDGET_OPTIONS, fontFeatures, widgetOptions } from "./widgetOptions";

export interface TerminalPaneProps {
  pane: TerminalPane;
  gen: number;
  settings: Settings;
  active: boolean;
  // Whether the pane's tab is the one displayed.
  visible?: boolean;
  tint?: string | null;
  broadcast(text: string, paneId: string): boolean;
  onReady(paneId: string, sessionId: number): void;
  onError(paneId: string, message: string): void;
  onTitle(paneId: string, title: string): void;
  onDirectory(paneId: string, path: string, sessionId: number): void;
  onFocus(paneId: string): void;
  onClose(paneId: string): void;
  onReconnect(paneId: string): void;
  onOpenHome(paneId: string): void;
  // A pane drawn by a tool instead of a terminal reports its state.
  onPaneStatus?(paneId: string, status: "open" | "error" | "closed"): void;
  // A session this view opened but will never show: its late events can go.
  onDiscard?(sessionId: number): void;
}

const COPY_ON_SELECT_MS = 80;

const text = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

// The name a completion notice gives the pane's machine.
const noticeHost = (pane: TerminalPane) => pane.host?.label || pane.host?.host || "Local";

// `claimed` runs when the pane takes the start's first session.
function createSession(pane: TerminalPane, settings: Settings, cols: number, rows: number, claimed: () => void): Promise<number> {
  const c = pane.command;
  switch (pane.kind) {
    case "local": {
      const persistent = !c && settings.localPersistent === true && PLATFORM !== "windows";
      const cwd = c?.cwd || pane.startDirectory || null;
      const create = () =>
        backend.createLocalSession(cols, rows, cwd, c?.argv ?? null, persistent, persistent ? pane.localTmuxName || tmuxNameFor(pane.paneId) : null);
      // The start's first session, made before this view, when it was made for a pane like this one.
      const first = !c && !persistent ? claimFirstLocalSession(cwd) : null;
      if (first) claimed();
      return first ? first.then((id) => id ?? create()) : create();
    }
    case "ssh":
      if (!pane.host) return Promise.reject("This pane has no host to connect to.");
      return backend.createSshSession(pane.host, cols, rows, c?.argv ?? null, c?.cwd ?? null);
    case "telnet":
      return backend.createTelnetSession(pane.host?.host ?? "", pane.host?.port ?? 23, cols, rows);
    case "serial":
      return backend.createSerialSession(pane.host?.serialPort ?? "", pane.host?.baud ?? 115200, cols, rows);
  }
}

// The host under which the command index files a pane's commands.
export function paneHostKey(pane: TerminalPane): string {
  if (pane.kind === "local") return "local";
  return pane.host?.label || pane.host?.host || pane.kind;
}

// Without a GPU this webview paints the page itself, and there the last
// frame the WebGL renderer draws before output stops can be drawn and never
// shown: the pane would stay on an earlier frame of a flood until it drew
// again (the next output, or a blink of the cursor, which a window without
// focus or with blinking off never does). So once the output has settled for
// this long the screen is drawn once more, and once again a little later: on a
// loaded machine the first of those frames can be lost the same way. (Keeping
// the drawing buffer between frames shows it too, but made every frame dearer
// and a flood slower.)
const SETTLED_REDRAW_MS = 100;
const SETTLED_REDRAW_AGAIN_MS = 900;

// Match highlights of the find bar (the add-on reports counts only with them).
const SEARCH_DECORATIONS = {
  matchBackground: "#5c4d1a",
  matchOverviewRuler: "#d7ba7d",
  activeMatchBackground: "#a8741a",
  activeMatchColorOverviewRuler: "#ffcc66",
};

// What a live cycle offers the pane's bars and chip.
interface PaneControls {
  term: Terminal;
  search: SearchAddon;
  paste(text: string): void;
  clearSuggestion(): void;
}

export function TerminalPaneView(props: TerminalPaneProps) {
  const { pane, gen, settings, active } = props;
  const termEl = useRef<HTMLDivElement>(null);
  const termRef = useRef<Terminal | null>(null);
  const webglWanted = useRef(false);  // the renderer chosen when the widget was made
  const latest = useRef(props);
  latest.current = props;
  const [badge, setBadge] = useState<string | null>(null);
  const [bell, setBell] = useState(false);
  const [suggestion, setSuggestion] = useState<Suggestion | null>(null);
  const [findOpen, setFindOpen] = useState(false);
  const [findQuery, setFindQuery] = useState("");
  const [findResults, setFindResults] = useState<FindResults | null>(null);
  // The recall list's items; each opening starts it afresh (its `opened` key).
  const [recall, setRecall] = useState<{ items: string[]; opened: number } | null>(null);
  const [pendingPaste, setPendingPaste] = useState<string | null>(null);
  const controls = useRef<PaneControls | null>(null);

  // A pane armed for a completion notice forgets it when its view goes.
  useEffect(() => {
    const paneId = pane.paneId;
    return () => void takeArmed(paneId);
  }, [pane.paneId]);

  // One cycle per generation, none while the pane waits for its credentials.
  useEffect(() => {
    if (pane.deferred) return;
    const el = termEl.current;
    if (!el) return;
    const paneId = pane.paneId;
    const start = latest.current;
    const s = start.settings;
    let disposed = false;
    let sessionId: number | null = null;
    const subs: { dispose(): void }[] = [];

    const term = new Terminal({ ...widgetOptions(s), ...FIXED_WIDGET_OPTIONS });
    const fit = new FitAddon();
    term.loadAddon(fit);
    const search = new SearchAddon();
    term.loadAddon(search);
    // Emoji and East Asian characters take two cells, as programs expect.
    term.loadAddon(new Unicode11Addon());
    term.unicode.activeVersion = "11";
    term.loadAddon(
      new WebLinksAddon((event, uri) => {
        event.preventDefault();
        backend.openExternal(uri).catch(() => {});
      }),
    );
    term.open(el);
    el.style.fontFeatureSettings = fontFeatures(s);
    webglWanted.current = renderer(s) === "webgl";
    termRef.current = term;
    setPaneTerminal(paneId, { term, fit });
    installPageCopyHandlers(() => latest.current.settings.copyOnSelect !== false);
    fitPane(paneId);
    const createdAt = Date.now();

    // Typed-line tracking and the inline suggestion of this widget's life.
    let typed = "";
    let remembered: string[] = [];
    let shown: Suggestion | null = null;
    const showSuggestion = (next: Suggestion | null) => {
      // Nothing shown and nothing to show (every key while suggestions are
      // off): no state update, so no render is scheduled behind the key.
      if (next === null && shown === null) return;
      shown = next;
      setSuggestion(next);
    };
    const clearTyped = () => {
      typed = "";
      showSuggestion(null);
    };
    const cursorLine = (upToCursor: boolean) => {
      const buffer = term.buffer.active;
      const line = buffer.getLine(buffer.baseY + buffer.cursorY)?.translateToString(!upToCursor) ?? "";
      return upToCursor ? line.slice(0, buffer.cursorX) : line;
    };
    // The last submitted line and its command-index entry, and those of the
    // command that the shell said is running (OSC 133 C).
    const timer = new CommandTimer();
    let lastLine: string | null = null;
    let lastEntry: string | null = null;
    let runningLabel: string | null = null;
    let runningEntry: string | null = null;
    const onCommandMark = (payload: string) => {
      const mark = parseCommandMark(payload);
      if (mark?.kind === "C") {
        runningLabel = lastLine;
        runningEntry = lastEntry;
      }
      const result = timer.onMarker(mark);
      if (!result) return true;
      if (result.exitCode !== null && runningEntry) updateCommandExitCode(runningEntry, result.exitCode);
      runningEntry = null;
      const armed = takeArmed(paneId);
      const now = latest.current;
      if ((armed || now.settings.completionNotifications === true) && shouldNotifyCompletion(result, armed)) {
        const notice = formatCompletionNotice(runningLabel, noticeHost(now.pane), result.exitCode, result.durationMs);
        void backend.notify(notice.title, notice.body);
      }
      runningLabel = null;
      return true;
    };
    const submitted = (raw: string) => {
      const line = raw.trim();
      if (!line) return;
      lastLine = line;
      lastEntry = null;
      // The echo may have arrived and not yet been parsed by the widget:
      // the check runs once everything written so far has been.
      term.write("", () => {
        if (!wasEchoed(line, cursorLine(false))) return;
        const p = latest.current.pane;
        backend.historyAppend(line).catch(() => {});
        const entry = recordCommand({ command: line, host: paneHostKey(p), cwd: p.currentDirectory || p.startDirectory || null });
        if (lastLine === line) lastEntry = entry?.id ?? null;
        remembered = [line, ...remembered];
      });
    };

    let badgeTimer: ReturnType<typeof setTimeout> | undefined;
    let bellTimer: ReturnType<typeof setTimeout> | undefined;
    let selectTimer: ReturnType<typeof setTimeout> | undefined;
    const copy = copyChain();
    subs.push(
      term.onResize(({ cols, rows }) => {
        if (Date.now() - createdAt <= 500) return;
        setBadge(`${cols} × ${rows}`);
        clearTimeout(badgeTimer);
        badgeTimer = setTimeout(() => setBadge(null), 900);
      }),
      term.onBell(() => {
        if (latest.current.settings.visualBell === false) return;
        setBell(true);
        clearTimeout(bellTimer);
        bellTimer = setTimeout(() => setBell(false), 140);
      }),
      term.onTitleChange((title) => latest.current.onTitle(paneId, title)),
      term.onSelectionChange(() => {
        clearTimeout(selectTimer);
        if (latest.current.settings.copyOnSelect === false) return;
        selectTimer = setTimeout(() => {
          const text = term.hasSelection() ? term.getSelection() : "";
          if (copyableSelection(text)) void copy(text);
        }, COPY_ON_SELECT_MS);
      }),
      search.onDidChangeResults(({ resultIndex, resultCount }) => setFindResults({ index: resultIndex, count: resultCount })),
      term.parser.registerOscHandler(7, (data) => {
        const p = latest.current.pane;
        const path = parseDirectoryUri(data, p.kind === "local" && PLATFORM === "windows");
        if (path && sessionId !== null) latest.current.onDirectory(paneId, path, sessionId);
        return true;
      }),
      term.parser.registerOscHandler(133, onCommandMark),
      term.parser.registerOscHandler(52, (data) => {
        const text = osc52Text(data);
        if (text) void writeClipboardText(text);
        return true;
      }),
    );
    // Only what the user typed goes through the broadcast; the widget's own
    // answers to the program's queries go straight to this pane's session.
    let typedKey: string | null = null;
    const send = (data: string) => {
      if (sessionId !== null) backend.write(sessionId, data).catch(() => {});
    };
    // The keys go to the session first: the typed-line tracking and the
    // suggestion's history scan follow, off the way to the echo.
    const input = (data: string) => {
      if (!latest.current.broadcast(data, paneId)) send(data);
      const r = trackTypedInput(typed, data);
      typed = r.buffer;
      for (const line of r.submitted) submitted(line);
      if (latest.current.settings.inlineSuggestions === false || data.startsWith("\x1b")) showSuggestion(null);
      else showSuggestion(findInlineSuggestion(remembered, typed));
    };
    const acceptSuggestion = () => {
      const s = shown;
      showSuggestion(null);
      if (!s || !s.suffix || !cursorLine(true).endsWith(typed)) return false;
      input(s.suffix);
      return true;
    };
    const paste = (text: string) => {
      term.paste(text);
      clearTyped();
    };
    // A paste that should be confirmed waits; any other goes to the widget.
    const guardedPaste = (text: string) => {
      if (latest.current.settings.pasteGuard !== false && pasteNeedsConfirm(text) !== null) setPendingPaste(text);
      else if (text) paste(text);
    };
    controls.current = { term, search, paste, clearSuggestion: () => showSuggestion(null) };
    setPaneInsert(paneId, (text) => {
      paste(text);
      focusPane(paneId);
    });

    term.attachCustomKeyEventHandler((e) => {
      if (e.type !== "keydown") return true;
      const suggesting = latest.current.settings.inlineSuggestions !== false && shown !== null;
      switch (routeKey(e, PLATFORM, term.hasSelection(), suggesting)) {
        case "find":
          e.preventDefault();
          setFindOpen(true);
          queueMicrotask(() => focusPane(paneId));
          return false;
        case "recall":
          e.preventDefault();
          backend.historyLoad().then(
            (items) => !disposed && setRecall({ items: items.filter((x): x is string => typeof x === "string"), opened: Date.now() }),
            () => !disposed && setRecall({ items: [], opened: Date.now() }),
          );
          return false;
        case "accept":
          return !acceptSuggestion();
        case "accept-tab":
          e.preventDefault();
          acceptSuggestion();
          return false;
        case "copy":
          e.preventDefault();
          void copy(term.getSelection());
          return false;
        case "paste":
          e.preventDefault();
          void readClipboardText().then((text) => !disposed && guardedPaste(text));
          return false;
        case "app":
          return false;
        case "widget":
          return true;
      }
    });

    const onPaste = (e: ClipboardEvent) => {
      const text = e.clipboardData?.getData("text/plain") ?? "";
      if (latest.current.settings.pasteGuard === false || pasteNeedsConfirm(text) === null) return;
      e.preventDefault();
      e.stopPropagation();
      setPendingPaste(text);
    };
    // The middle button pastes the clipboard, unguarded, as terminals do.
    const onMouseDown = (e: MouseEvent) => {
      if (e.button !== 1) return;
      e.preventDefault();
      void readClipboardText().then((text) => {
        if (text && !disposed) paste(text);
      });
    };
    const onAuxClick = (e: MouseEvent) => {
      if (e.button === 1) e.preventDefault();
    };
    el.addEventListener("paste", onPaste, true);
    el.addEventListener("mousedown", onMouseDown);
    el.addEventListener("auxclick", onAuxClick);
    const listenInput = () => {
      subs.push(
        term.onKey(({ key }) => {
          typedKey = key;
          queueMicrotask(() => (typedKey = null));
        }),
        term.onData((data) => {
          if (data !== typedKey && isTerminalReply(data)) return send(data);
          // Its echo goes ahead of what other panes stream.
          echoFirst.typed(term);
          input(data);
        }),
        term.onResize(({ cols, rows }) => {
          recordingEngine.tap(paneId, new Uint8Array(), { cols, rows });
          if (sessionId !== null && cols > 0 && rows > 0) backend.resize(sessionId, cols, rows).catch(() => {});
        }),
      );
    };

    const observer = new ResizeObserver(() => fitPane(paneId));
    observer.observe(el);
    let stopPostConnect = () => {};

    // Whether this cycle took the start's first session: its first screen
    // goes with the cycle if it has not gone before.
    let claimedFirst = false;
    (async () => {
      let id: number;
      try {
        id = await createSession(pane, s, Math.max(1, term.cols), Math.max(1, term.rows), () => (claimedFirst = true));
      } catch (e) {
        if (!disposed) latest.current.onError(paneId, text(e));
        return;
      }
      if (disposed) {
        latest.current.onDiscard?.(id);
        backend.close(id).catch(() => {});
        return;
      }
      sessionId = id;
      paneBySession.set(id, paneId);
      // Subscribed before the held output is written, so its parse is seen.
      subs.push(handOverFirstScreen(id, term));
      latest.current.onReady(paneId, id);
      if (pane.command) {
        try {
          await backend.startSession(id);
        } catch (e) {
          if (!disposed) latest.current.onError(paneId, text(e));
          backend.close(id).catch(() => {});
        }
        if (disposed) return;
      }
      backend.historyLoad().then(
        (items) => {
          if (!disposed) remembered = items.filter((x): x is string => typeof x === "string");
        },
        () => {},
      );
      listenInput();
      if (term.cols > 0 && term.rows > 0) backend.resize(id, term.cols, term.rows).catch(() => {});
      if (latest.current.active) focusPane(paneId);
      stopPostConnect = startPostConnect(latest.current.pane, latest.current.settings, id, {
        disposed: () => disposed,
        onError: (message) => latest.current.onError(paneId, message),
      });
    })();

    return () => {
      disposed = true;
      recordingEngine.stop(paneId).catch(() => {});
      stopPostConnect();
      observer.disconnect();
      clearTimeout(badgeTimer);
      clearTimeout(bellTimer);
      clearTimeout(selectTimer);
      setBadge(null);
      setSuggestion(null);
      setPendingPaste(null);
      setRecall(null);
      setFindResults(null);
      setPaneInsert(paneId, null);
      el.removeEventListener("paste", onPaste, true);
      el.removeEventListener("mousedown", onMouseDown);
      el.removeEventListener("auxclick", onAuxClick);
      controls.current = null;
      for (const sub of subs) sub.dispose();
      if (claimedFirst) withdrawFirstScreen();
      if (sessionId !== null) {
        if (paneBySession.get(sessionId) === paneId) paneBySession.delete(sessionId);
        latest.current.onDiscard?.(sessionId);
        backend.close(sessionId).catch(() => {});
      }
      setPaneTerminal(paneId, null);
      termRef.current = null;
      term.dispose();
    };
    // A new cycle only for a new generation or a change of the deferred flag.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pane.paneId, gen, !!pane.deferred]);

  // The WebGL renderer only while the pane can be seen: a hidden tab's pane
  // gives its drawing context back and the default renderer keeps its
  // screen, and a shown one takes one again. The renderer's code is loaded
  // the first time a pane needs it.
  const visible = props.visible !== false;
  useEffect(() => {
    const term = termRef.current;
    if (!visible || !term || !webglWanted.current) return;
    let gone = false;
    let gl: { dispose(): void } | null = null;
    let canvases: HTMLCanvasElement[] = [];
    let settled: { dispose(): void } | null = null;
    let settleTimer: ReturnType<typeof setTimeout> | undefined;
    const screenCanvases = () => Array.from(termEl.current?.querySelectorAll<HTMLCanvasElement>(".xterm-screen > canvas") ?? []);
    import("@xterm/addon-webgl").then(
      ({ WebglAddon }) => {
        if (gone || termRef.current !== term) return;
        try {
          const before = screenCanvases();
          const addon = new WebglAddon();
          addon.onContextLoss(() => addon.dispose());
          term.loadAddon(addon);
          gl = addon;
          settled = term.onWriteParsed(() => {
            // One timer a parsed write (this runs all through a flood); the
            // second drawing is armed only once the first has happened.
            clearTimeout(settleTimer);
            settleTimer = setTimeout(() => {
              term.refresh(0, term.rows - 1);
              settleTimer = setTimeout(() => term.refresh(0, term.rows - 1), SETTLED_REDRAW_AGAIN_MS);
            }, SETTLED_REDRAW_MS);
          });
          canvases = screenCanvases().filter((c) => !before.includes(c));
        } catch {
          // The default renderer draws instead.
        }
      },
      () => {},
    );
    return () => {
      gone = true;
      clearTimeout(settleTimer);
      settled?.dispose();
      // The widget may be gone already, and its add-ons with it.
      if (termRef.current === term) {
        try {
          gl?.dispose();
        } catch {
          // Already given back (a lost context disposes itself).
        }
      }
      // The renderer leaves its context to the garbage collector, which may
      // keep it for long: it is given back now.
      for (const c of canvases) c.getContext("webgl2")?.getExtension("WEBGL_lose_context")?.loseContext();
    };
  }, [visible, gen, pane.paneId, !!pane.deferred]);

  // Settings on the live widget; the renderer stays as it was made.
  const { fontFamily, fontSize, lineHeight, cursorStyle, cursorBlink, scrollback, theme, ligatures } = settings;
  useEffect(() => {
    const term = termRef.current;
    if (!term) return;
    Object.assign(term.options, widgetOptions(latest.current.settings));
    if (termEl.current) termEl.current.style.fontFeatureSettings = fontFeatures(latest.current.settings);
    fitPane(pane.paneId);
  }, [fontFamily, fontSize, lineHeight, cursorStyle, cursorBlink, scrollback, theme, ligatures, pane.paneId]);

  const inlineOff = settings.inlineSuggestions === false;
  useEffect(() => {
    if (inlineOff) controls.current?.clearSuggestion();
  }, [inlineOff]);

  const recallOpen = recall !== null;
  useEffect(() => {
    if (active) focusPane(pane.paneId);
  }, [active, gen, pane.paneId, findOpen, recallOpen]);

  const find = useCallback(
    (direction: "next" | "previous", query: string) => {
      const c = controls.current;
      if (!c || !query) return;
      const options = { decorations: SEARCH_DECORATIONS };
      if (direction === "next") c.search.findNext(query, options);
      else c.search.findPrevious(query, options);
    },
    [],
  );
  const closeFind = () => {
    setFindOpen(false);
    controls.current?.search.clearDecorations();
    controls.current?.term.focus();
  };
  const closeRecall = () => {
    setRecall(null);
    controls.current?.term.focus();
  };

  const colors = themeByName(settings.theme);
  const accent = props.tint || colors.ui.accent;
  const local = pane.kind === "local";
  return (
    <div
      className={active ? "pane pane-active" : "pane"}
      data-pane-id={pane.paneId}
      style={{ background: colors.term.background, boxShadow: active ? `inset 0 2px 0 ${accent}` : undefined }}
      onMouseDown={() => props.onFocus(pane.paneId)}
    >
      {props.tint && <div className="pane-tint" style={{ background: props.tint }} />}
      {bell && <div className="pane-bell" />}
      <div className={props.tint ? "pane-term" : "pane-term pane-term-clear"} ref={termEl} />
      {badge && <div className="pane-size-badge">{badge}</div>}
      <RecordControl pane={pane} term={() => termRef.current} />
      {active && suggestion && !inlineOff && <SuggestChip full={suggestion.full} />}
      {findOpen && (
        <FindBar
          query={findQuery}
          results={findResults}
          onQuery={(q) => {
            setFindQuery(q);
            if (!q) {
              controls.current?.search.clearDecorations();
              setFindResults(null);
            }
            find("next", q);
          }}
          onNext={() => find("next", findQuery)}
          onPrevious={() => find("previous", findQuery)}
          onClose={closeFind}
        />
      )}
      {recall && (
        <RecallList
          key={recall.opened}
          items={recall.items}
          onClose={closeRecall}
          onInsert={(command) => {
            controls.current?.paste(command);
            closeRecall();
          }}
        />
      )}
      {pendingPaste !== null && (
        <PasteConfirm
          text={pendingPaste}
          onPaste={() => {
            controls.current?.paste(pendingPaste);
            setPendingPaste(null);
            controls.current?.term.focus();
          }}
          onCancel={() => {
            setPendingPaste(null);
            controls.current?.term.focus();
          }}
        />
      )}
      {pane.status !== "open" && (
        <div className="pane-overlay" data-status={pane.status}>
          {pane.status === "connecting" && <span>Connecting to {pane.title}…</span>}
          {pane.status === "error" && (
            <>
              <span className="pane-overlay-text">{pane.error}</span>
              <div className="pane-overlay-actions">
                <button className="btn" onClick={() => props.onReconnect(pane.paneId)}>
                  Retry
                </button>
                {local && (pane.startDirectory || pane.currentDirectory) && (
                  <button className="btn" onClick={() => props.onOpenHome(pane.paneId)}>
                    Open home folder
                  </button>
                )}
                <button className="btn" onClick={() => props.onClose(pane.paneId)}>
                  Close pane
                </button>
              </div>
            </>
          )}
          {pane.status === "closed" && (
            <>
              <span className="pane-overlay-text">Session ended</span>
              <div className="pane-overlay-actions">
                <button className="btn" onClick={() => props.onReconnect(pane.paneId)}>
                  Reconnect
                </button>
                <button className="btn" onClick={() => props.onClose(pane.paneId)}>
                  Close pane
                </button>
              </div>
            </>
          )}
        </div>
      )}
    </div>
  );
}

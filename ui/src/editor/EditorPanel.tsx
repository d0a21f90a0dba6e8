// The file editor's window: the project's file tree, the tab strip, the code
// editor with its banners and prompt, quick open, go to line and the status
// bar. The component lives for the whole session, so tabs, buffers and undo
// histories survive closing the panel; only the code editor view is made
// when the panel opens and destroyed when it closes.
import { useCallback, useDeferredValue, useEffect, useMemo, useRef, useState, useSyncExternalStore, type KeyboardEvent as ReactKeyboardEvent, type RefObject } from "react";
import { EditorState, type Extension } from "@codemirror/state";
import { closeHoverTooltips, EditorView, keymap } from "@codemirror/view";
import { basicSetup } from "codemirror";
import { indentWithTab } from "@codemirror/commands";
import { searchKeymap } from "@codemirror/search";
import "../styles/editor.css";
import { backend, type HostRecord } from "../bridge/backend";
import { renderNoteMarkdown } from "../notes/markdown";
import { confirm } from "../platform/dialog";
import { Modal } from "../shell/Modal";
import { PLATFORM } from "../shell/platform";
import { shortcutIntent } from "../shell/shortcuts";
import type { ToolPanelProps } from "../shell/toolRegistry";
import { EditorDocuments, messageOf, relativeEditorPath, type EditorTab } from "./documents";
import { changesSeparator, createTextState, readOut } from "./editorState";
import { FileTree } from "./FileTree";
import { languageSupportFor } from "./languages";
import type { Project } from "../projects/model";
import { filterIndex, INDEX_BOUNDS, indexProjectFiles, listingEntries, type ListingEntry, matchSummary, parseGoToLine, SKIPPED_DIRS } from "./navigation";
import { provideEditorOperations } from "./operations";
import { EditorLanguageServers } from "./lsp/editorLsp";
import { RenameDialog } from "./lsp/RenameDialog";
import { isMarkdownPath, languageForPath, looksBinary, snapshotIncomplete } from "./textRules";
import { ChangeGutterController } from "./changeGutter";
import { resolveAll, resolveConflicts, type ConflictChoice, type ConflictRegion } from "./conflicts";
import { blameHover, changeGutter, conflictField, conflictRegionsOf } from "./extrasView";
import { ConflictResolver, DiffView, type DiffViewState } from "./ExtrasPanels";
import {
  diffAgainstSaved, DIFF_BINARY_TEXT, DIFF_BYTES_TEXT, DIFF_LINES_TEXT, DIFF_TOO_LARGE_FILE_TEXT,
} from "./savedDiff";

export interface EditorPanelProps extends ToolPanelProps {
  open: boolean;
  onActivate(): void;
}

const MAC = PLATFORM === "macos";
const OPEN_KEY = MAC ? "⌘O" : "Ctrl+O";
const CLOSE_KEY = MAC ? "⌘W" : "Ctrl+W";
const mod = (e: KeyboardEvent) => e.ctrlKey || e.metaKey;

export function moveCursorTo(view: EditorView, line: number, column: number): void {
  const doc = view.state.doc;
  const l = doc.line(Math.min(Math.max(1, line), doc.lines));
  const col = Math.min(Math.max(1, column), l.length + 1);
  const pos = l.from + col - 1;
  view.dispatch({ selection: { anchor: pos }, effects: EditorView.scrollIntoView(pos, { y: "center" }) });
}

const darkTheme = EditorView.theme({ "&": { height: "100%" }, ".cm-scroller": { overflow: "auto" } }, { dark: true });

export function EditorPanel(props: EditorPanelProps) {
  const { open, project, files, sshBlocked, onClose, onActivate } = props;
  const live = useRef(props);
  live.current = props;
  const viewRef = useRef<EditorView | null>(null);
  const shownRef = useRef<string | null>(null);
  const hostEl = useRef<HTMLDivElement | null>(null);
  const [markdownText, setMarkdownText] = useState<{ tab: string; doc: string } | null>(null);
  const [quickOpen, setQuickOpen] = useState(false);
  const [goToLine, setGoToLine] = useState(false);
  const [diff, setDiff] = useState<DiffViewState | null>(null);
  const diffSeq = useRef(0);
  const [conflicts, setConflicts] = useState<{ tab: string; regions: ConflictRegion[] } | null>(null);
  const [resolverHidden, setResolverHidden] = useState(false);
  const [blameOn, setBlameOn] = useState(false);

  // The documents store and its language servers, made once for the session.
  const docsRef = useRef<EditorDocuments | null>(null);
  const lspRef = useRef<EditorLanguageServers | null>(null);
  const gutterRef = useRef<ChangeGutterController | null>(null);
  if (!docsRef.current) {
    const makeState = (tab: EditorTab, text: string | null, readOnly: boolean): EditorState =>
      createTextState(text ?? "", stateExtensions(tab, text === null || readOnly));
    const stateExtensions = (tab: EditorTab, readOnly: boolean): Extension => [
      basicSetup,
      keymap.of([indentWithTab, ...searchKeymap]),
      darkTheme,
      languageSupportFor(languageForPath(tab.path)),
      EditorState.readOnly.of(readOnly),
      EditorView.editable.of(!readOnly),
      EditorState.transactionFilter.of((tr) => {
        const t = docsRef.current?.tab(tab.id);
        return tr.docChanged && (!t || t.readOnly || t.status !== "ready") ? [] : tr;
      }),
      lspRef.current!.extensions(tab),
      conflictField,
      changeGutter,
      blameHover((line) => gutterRef.current!.blame(tab.id, line)),
      EditorView.updateListener.of((u) => {
        const docs = docsRef.current!;
        if (u.docChanged) {
          lspRef.current!.changed(tab.id);
          gutterRef.current!.changed(tab.id);
          // The regions are the same object while an edit leaves them be: no redraw of the panel per key.
          const regions = conflictRegionsOf(u.state);
          if (shownRef.current === tab.id && regions !== conflictRegionsOf(u.startState)) setConflicts({ tab: tab.id, regions });
        }
        if (u.docChanged || u.transactions.some(changesSeparator)) {
          docs.updateDirty(tab.id, u.state);
          if (u.docChanged && isMarkdownPath(tab.path)) setMarkdownText({ tab: tab.id, doc: readOut(u.state) });
        }
      }),
    ];
    docsRef.current = new EditorDocuments({
      files,
      remote: backend,
      resolveLocationHost: (l) => live.current.resolveLocationHost(l),
      sshBlocked: () => live.current.sshBlocked,
      project: () => live.current.project,
      confirm: (m) => confirm(m),
      makeState,
      formatOnSave: () => live.current.formatOnSave,
      windows: PLATFORM === "windows",
      localFileExists: async (path) => {
        try {
          const st = (await backend.localStat(path)) as { isDir?: unknown } | null;
          return !!st && st.isDir !== true;
        } catch {
          return false;
        }
      },
    });
    const documents = docsRef.current;
    gutterRef.current = new ChangeGutterController({
      docs: documents,
      sshBlocked: () => live.current.sshBlocked,
      viewFor: (id) => (viewRef.current && shownRef.current === id ? viewRef.current : null),
    });
    const gutter = gutterRef.current;
    lspRef.current = new EditorLanguageServers({
      docs: documents,
      files,
      project: () => live.current.project,
      lspEnabled: () => live.current.lspEnabled,
      sshBlocked: () => live.current.sshBlocked,
      resolveLocationHost: (l) => live.current.resolveLocationHost(l),
      view: () => (viewRef.current ? { view: viewRef.current, tabId: shownRef.current } : null),
      openFile: (path, line) => {
        live.current.onActivate();
        documents.openProjectFile(path, line);
      },
      bringForward: () => live.current.onActivate(),
    });
    const servers = lspRef.current;
    documents.onLoaded = (id) => {
      servers.loaded(id);
      gutter.reset(id);
    };
    documents.onSaved = (id, text) => servers.saved(id, text);
    documents.onSaveFinished = (id) => gutter.reset(id);
    documents.onHiddenTextReplaced = (id) => servers.changed(id);
    documents.onClosed = (id) => {
      servers.tabClosed(id);
      gutter.closeTab(id);
    };
    documents.dispatchShown = (id, spec) => {
      const view = viewRef.current;
      if (!view || shownRef.current !== id) return false;
      view.dispatch(spec);
      return true;
    };
  }
  const docs = docsRef.current;
  const lsp = lspRef.current!;
  const gutter = gutterRef.current!;
  gutter.blameEnabled = blameOn;
  // Turning blame off takes down a tooltip it showed.
  useEffect(() => {
    if (!blameOn) viewRef.current?.dispatch({ effects: closeHoverTooltips });
  }, [blameOn]);
  useSyncExternalStore(useCallback((fn) => lsp.subscribe(fn), [lsp]), () => lsp.rename);
  const rename = lsp.rename;
  useSyncExternalStore(useCallback((fn) => docs.subscribe(fn), [docs]), () => docs.tabs);
  useSyncExternalStore(useCallback((fn) => docs.subscribe(fn), [docs]), () => docs.prompt);
  useSyncExternalStore(useCallback((fn) => docs.subscribe(fn), [docs]), () => docs.activeId);
  useSyncExternalStore(useCallback((fn) => docs.subscribe(fn), [docs]), () => docs.savingTabs);
  const active = docs.activeId ? docs.tab(docs.activeId) : undefined;

  // Puts a tab's stored state into the view (keeping the shown one's first).
  const showTab = useCallback(
    (id: string | null) => {
      const view = viewRef.current;
      if (!view) return;
      if (shownRef.current && shownRef.current !== id && docs.tab(shownRef.current)) docs.states.set(shownRef.current, view.state);
      const state = id ? docs.states.get(id) : undefined;
      if (!id || !state) {
        shownRef.current = null;
        view.setState(EditorState.create({ extensions: [EditorState.readOnly.of(true), EditorView.editable.of(false), darkTheme] }));
        setConflicts(null);
        return;
      }
      if (shownRef.current !== id || view.state !== state) view.setState(state);
      shownRef.current = id;
      setConflicts({ tab: id, regions: conflictRegionsOf(view.state) });
      gutterRef.current!.shown(id);
      const tab = docs.tab(id);
      if (tab && isMarkdownPath(tab.path)) setMarkdownText({ tab: id, doc: readOut(state) });
      const line = docs.pendingLines.get(id);
      if (line !== undefined && tab?.status === "ready") {
        docs.pendingLines.delete(id);
        moveCursorTo(view, line, 1);
      }
      if (tab?.status === "ready") {
        view.focus();
        // A tab whose load just ended is shown before its editor is unhidden:
        // focus again once that has been drawn.
        requestAnimationFrame(() => {
          if (viewRef.current === view && shownRef.current === id && !view.hasFocus) view.focus();
        });
      }
      lspRef.current!.shown(id);
    },
    [docs],
  );

  useEffect(() => {
    docs.liveState = (id) => (shownRef.current === id && viewRef.current ? viewRef.current.state : undefined);
    docs.onStateReplaced = (id) => {
      const view = viewRef.current;
      if (docs.activeId !== id || !view) return;
      // The tab shown until now keeps what the view holds of it.
      const before = shownRef.current;
      if (before && before !== id && docs.tab(before)) docs.states.set(before, view.state);
      shownRef.current = null;
      showTab(id);
    };
    docs.onShow = () => live.current.onActivate();
  }, [docs, showTab]);

  // The operations the rest of the application calls.
  useEffect(
    () =>
      provideEditorOperations({
        openFile: (path, line) => {
          live.current.onActivate();
          docs.openProjectFile(path, line);
        },
        openRemoteFile: (sourceId: number, host: HostRecord, path: string) => docs.openRemoteFile(sourceId, host, path),
        formatDocument: () => {
          live.current.onActivate();
          if (docs.activeId) void docs.saveTab(docs.activeId, true);
        },
        renameSymbol: () => {
          if (live.current.open) lsp.renameShown();
        },
      }),
    [docs, lsp],
  );
  useEffect(() => {
    docs.attach();
    return () => {
      docs.dispose();
      lsp.dispose();
    };
  }, [docs, lsp]);

  // Language servers follow the project (its id, place and trust) and the setting.
  const projectKey = lsp.projectKey(project);
  const lastProject = useRef<Project | null>(project);
  useEffect(() => {
    const previous = lastProject.current;
    lastProject.current = live.current.project;
    if (previous === live.current.project || lsp.projectKey(previous) === lsp.projectKey(live.current.project)) return;
    lsp.projectChanged(previous, live.current.project);
  }, [lsp, projectKey]);
  const lspEnabled = props.lspEnabled;
  const lastSetting = useRef(lspEnabled);
  useEffect(() => {
    if (lastSetting.current === lspEnabled) return;
    lastSetting.current = lspEnabled;
    lsp.settingChanged(lspEnabled);
  }, [lsp, lspEnabled]);
  useEffect(() => lsp.activeChanged(docs.activeId), [lsp, docs.activeId]);

  // The view exists only while the panel is open.
  useEffect(() => {
    if (!open || !hostEl.current) return;
    const view = new EditorView({ parent: hostEl.current });
    viewRef.current = view;
    shownRef.current = null;
    showTab(docs.activeId);
    const frame = requestAnimationFrame(() => {
      if (docs.activeId && docs.tab(docs.activeId)?.status === "ready") view.focus();
    });
    return () => {
      cancelAnimationFrame(frame);
      if (shownRef.current && docs.tab(shownRef.current)) docs.states.set(shownRef.current, view.state);
      shownRef.current = null;
      view.destroy();
      viewRef.current = null;
      gutterRef.current!.stopAll();
      diffSeq.current++;
      setDiff(null);
      setQuickOpen(false);
      setGoToLine(false);
    };
  }, [open, docs, showTab]);

  useEffect(() => {
    if (open && docs.activeId !== shownRef.current) showTab(docs.activeId);
    setGoToLine(false);
  }, [open, docs, showTab, docs.activeId]);

  // Another tab closes the diff and shows the resolver again.
  useEffect(() => {
    diffSeq.current++;
    setDiff(null);
    setResolverHidden(false);
  }, [docs.activeId]);

  // A change of project closes the prompt and quick open.
  const projectId = project?.id ?? null;
  useEffect(() => {
    setQuickOpen(false);
    if (docs.prompt) docs.cancelPrompt();
  }, [docs, projectId]);

  const boxOpen = quickOpen || goToLine || !!rename;
  const keyState = useRef({ active, boxOpen, open });
  keyState.current = { active, boxOpen, open };
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      const s = keyState.current;
      if (e.isComposing || e.defaultPrevented || s.boxOpen) return;
      const key = e.key.toLowerCase();
      let taken = true;
      const intent = mod(e) ? shortcutIntent(e, PLATFORM, { paletteOpen: false, inField: false, inTerminal: false }) : null;
      if (intent?.kind === "editor") onClose();
      else if (mod(e) && !e.shiftKey && key === "s") {
        if (s.active) void docs.saveTab(s.active.id);
      } else if (mod(e) && !e.shiftKey && key === "w") {
        if (s.active) void docs.closeTab(s.active.id);
      } else if (mod(e) && !e.shiftKey && key === "g") {
        if (s.active?.status === "ready") setGoToLine(true);
      } else if (mod(e) && (key === "o" || key === "p")) {
        if (live.current.project) setQuickOpen(true);
      } else taken = false;
      if (!taken) return;
      e.preventDefault();
      e.stopPropagation();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [open, docs, onClose]);

  const diffOpen = !!diff && diff.tabId === active?.id;
  const previewOn = !diffOpen && !!active && active.preview === true && active.status === "ready" && markdownText?.tab === active.id;
  const regions = active && conflicts?.tab === active.id && active.status === "ready" ? conflicts.regions : [];
  const resolverOn = regions.length > 0 && !resolverHidden && !diffOpen;

  const computeDiff = async (id: string) => {
    const seq = ++diffSeq.current;
    const buffer = docs.bufferText(id);
    setDiff({ tabId: id, status: "loading" });
    const land = (s: DiffViewState) => {
      if (seq === diffSeq.current && docs.activeId === id) setDiff(s);
    };
    try {
      const disk = await docs.readDiskText(id);
      if (disk.truncated) return land({ tabId: id, status: "error", refusal: DIFF_TOO_LARGE_FILE_TEXT });
      if (looksBinary(disk.contents)) return land({ tabId: id, status: "error", refusal: DIFF_BINARY_TEXT });
      const result = diffAgainstSaved(disk.contents, buffer ?? "");
      if (result.bounded) return land({ tabId: id, status: "error", refusal: result.bounded === "bytes" ? DIFF_BYTES_TEXT : DIFF_LINES_TEXT });
      land({ tabId: id, status: "ready", result });
    } catch (e) {
      land({ tabId: id, status: "error", error: messageOf(e) });
    }
  };
  const toggleDiff = () => {
    if (!active) return;
    if (diffOpen) {
      diffSeq.current++;
      setDiff(null);
    } else void computeDiff(active.id);
  };

  // Only the buffer changes; the user saves as usual.
  const applyResolution = (resolve: (text: string) => string) => {
    const view = viewRef.current;
    const id = shownRef.current;
    const tab = id ? docs.tab(id) : undefined;
    if (!view || !tab || tab.status !== "ready" || tab.readOnly) return;
    const text = readOut(view.state);
    const next = resolve(text);
    if (next !== text) view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: next }, userEvent: "input.resolve" });
    view.focus();
  };
  const previewDoc = useDeferredValue(previewOn ? markdownText!.doc : "");
  const previewHtml = useMemo(() => (previewOn ? renderNoteMarkdown(previewDoc) : ""), [previewOn, previewDoc]);

  const list = useCallback(
    async (folder: string) => {
      const p = live.current.project;
      if (!p) throw new Error("No project is selected.");
      await docs.ensureHostAccess(p.location);
      return listingEntries(await live.current.files.list(p.location, folder));
    },
    [docs],
  );

  const saving = active ? docs.isSaving(active.id) : false;
  const prompt = docs.prompt && docs.prompt.tabId === active?.id ? docs.prompt : null;
  const stateText = !active ? "Not loaded" : active.status === "loading" ? "Loading…"
    : active.status !== "ready" ? "Not loaded" : active.readOnly ? "Read-only" : active.dirty ? "Modified" : "Saved";

  const reload = async () => {
    if (!active) return;
    if (active.dirty && !(await confirm(`Discard unsaved changes to ${active.rel} and reload?`))) return;
    void docs.loadTab(active.id);
  };

  const onTabKey = (e: ReactKeyboardEvent<HTMLButtonElement>, index: number) => {
    const tabs = docs.tabs;
    let next = -1;
    if (e.key === "ArrowRight") next = (index + 1) % tabs.length;
    else if (e.key === "ArrowLeft") next = (index - 1 + tabs.length) % tabs.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = tabs.length - 1;
    else if (e.key === "Escape") {
      e.preventDefault();
      onClose();
      return;
    } else return;
    e.preventDefault();
    docs.activate(tabs[next].id);
    document.getElementById(`editor-tab-${tabs[next].id}`)?.focus();
  };

  return (
    <div hidden={!open} className="editor-session">
      {open && (
        <Modal
          label="Project editor"
          className="editor-panel"
          onEscape={() => {
            if (document.activeElement?.closest(".cm-editor")) return;
            onClose();
          }}
          onBackdrop={onClose}
        >
          <header className="editor-header">
            <span className="editor-title" title={project?.root}>
              {project ? project.name : "Editor"}
              {project && <span className="editor-root"> {project.root}</span>}
            </span>
            <button type="button" title={`Quick open (⌘O / Ctrl+O)`} aria-label="Quick open file" disabled={!project} onClick={() => setQuickOpen(true)}>
              Quick open
            </button>
            <button type="button" title="Close editor (Esc)" aria-label="Close editor" onClick={onClose}>
              ×
            </button>
          </header>
          <div className="editor-body">
            <aside className="editor-sidebar" aria-label="File tree">
              {project ? (
                <FileTree
                  key={`${project.id}\0${project.location.kind}\0${project.location.kind === "ssh" ? project.location.hostId : ""}\0${project.root}`}
                  root={project.root}
                  list={list}
                  onOpenFile={(path) => docs.openProjectFile(path)}
                  activePath={active && !active.remote ? active.path : null}
                />
              ) : (
                <p className="editor-hint">Open a project to browse local files, or open a remote file from SFTP.</p>
              )}
            </aside>
            <main className="editor-main">
              <div role="tablist" className="editor-tabs">
                {docs.tabs.length === 0 && <span className="editor-hint">No open files — click one in the tree or press {OPEN_KEY}.</span>}
                {docs.tabs.map((t, i) => (
                  <span key={t.id} className={`editor-tab${t.id === active?.id ? " editor-tab-active" : ""}`}>
                    <button
                      type="button"
                      role="tab"
                      id={`editor-tab-${t.id}`}
                      aria-selected={t.id === active?.id}
                      title={t.remote ? t.rel : t.path}
                      onClick={() => docs.activate(t.id)}
                      onKeyDown={(e) => onTabKey(e, i)}
                    >
                      {t.readOnly && <span title="Read-only">◌ </span>}
                      {t.rel}
                      {t.dirty && <span className="editor-dirty" aria-label="unsaved changes" title="Unsaved changes"> ●</span>}
                    </button>
                    <button type="button" aria-label={`Close ${t.rel}`} title={`Close (${CLOSE_KEY})`} disabled={docs.isSaving(t.id)} onClick={() => void docs.closeTab(t.id)}>
                      ×
                    </button>
                  </span>
                ))}
              </div>
              {active && (
                <div className="editor-toggles">
                  {regions.length > 0 && (
                    <button type="button" title="Resolve git merge conflicts in this file" aria-pressed={resolverOn} onClick={() => setResolverHidden((h) => !h)}>
                      Conflicts ({regions.length})
                    </button>
                  )}
                  <button type="button" title="Diff against the file saved on disk" aria-pressed={diffOpen} disabled={active.status !== "ready"} onClick={toggleDiff}>
                    Diff
                  </button>
                  <button type="button" title="Show git blame (author + commit) when hovering a line" aria-pressed={blameOn} onClick={() => setBlameOn((b) => !b)}>
                    Blame
                  </button>
                  {isMarkdownPath(active.path) && (
                    <button type="button" title="Toggle Markdown preview" aria-pressed={!!active.preview} disabled={active.status !== "ready"} onClick={() => docs.togglePreview(active.id)}>
                      Preview
                    </button>
                  )}
                </div>
              )}
              {active?.remote && (
                <div className="editor-banner">
                  SSH · {active.rel} · Modified:{" "}
                  {active.remote.baseline?.mtime !== undefined ? new Date(active.remote.baseline.mtime * 1000).toLocaleString() : "unknown"}
                  {active.remote.baseline && snapshotIncomplete(active.remote.baseline) && " · Metadata incomplete; save requires confirmation"}
                  {active.status === "error" && <button type="button" onClick={() => void docs.loadTab(active.id)}>Retry open</button>}
                </div>
              )}
              {active?.banner && (
                <div className="editor-banner">
                  {active.banner}
                  {active.readOnly && <button type="button" title="Reload from disk" onClick={() => void docs.loadTab(active.id)}>Reload</button>}
                </div>
              )}
              {active?.error && <div role="alert" className="editor-error">{active.error}</div>}
              {prompt && active && (
                <div role="alertdialog" aria-label={active.remote ? "Remote file conflict" : "File changed on disk"} className="editor-prompt">
                  <strong>{active.remote ? "Remote file conflict" : "File changed on disk"}</strong>
                  <p>The saved file changed or could not be verified. Reload discards this buffer; Overwrite replaces the saved file with this buffer.</p>
                  <button type="button" onClick={() => void docs.answerSavePrompt("reload")}>Reload</button>
                  <button type="button" className="danger" onClick={() => void docs.answerSavePrompt("overwrite")}>Overwrite</button>
                  <button type="button" onClick={() => docs.cancelPrompt()}>Cancel</button>
                </div>
              )}
              <div className="editor-area">
                <div ref={hostEl} className="editor-code" hidden={!active || active.status !== "ready"} />
                {active?.status === "loading" && <div className="editor-overlay">Loading…</div>}
                {active?.status === "error" && (
                  <div className="editor-overlay">
                    Could not open this file.{" "}
                    <button type="button" onClick={() => void docs.loadTab(active.id)}>Retry open</button>
                  </div>
                )}
                {!active && <div className="editor-overlay">Select a file, or press {OPEN_KEY} to search.</div>}
                {diffOpen && diff && (
                  <DiffView
                    state={diff}
                    onRefresh={() => void computeDiff(diff.tabId)}
                    onClose={() => {
                      diffSeq.current++;
                      setDiff(null);
                    }}
                  />
                )}
                {resolverOn && active && (
                  <ConflictResolver
                    regions={regions}
                    readOnly={active.readOnly}
                    onChoose={(index: number, choice: ConflictChoice) => applyResolution((t) => resolveConflicts(t, { [index]: choice }))}
                    onResolveAll={(choice: ConflictChoice) => applyResolution((t) => resolveAll(t, choice))}
                    onEdit={(line: number) => {
                      setResolverHidden(true);
                      const view = viewRef.current;
                      if (!view) return;
                      moveCursorTo(view, line + 1, 1);
                      view.focus();
                    }}
                    onClose={() => setResolverHidden(true)}
                  />
                )}
                {previewOn && (
                  <div className="editor-preview" role="region" aria-label="Markdown preview" tabIndex={0} dangerouslySetInnerHTML={{ __html: previewHtml }} />
                )}
              </div>
              <footer className="editor-status">
                <span>{stateText}</span>
                {active?.formatStatus && <span role="status">{active.formatStatus}</span>}
                <button type="button" title="Go to line (⌘G / Ctrl+G)" disabled={active?.status !== "ready"} onClick={() => setGoToLine(true)}>Go to line</button>
                <button type="button" title="Reload the saved file" disabled={!active || active.status !== "ready" || saving} onClick={() => void reload()}>Reload</button>
                {active && <span>{languageForPath(active.path)}</span>}
                {active && !active.readOnly && (
                  <>
                    <button type="button" title="Save and format document (requires a trusted project)" disabled={active.status !== "ready" || saving} onClick={() => void docs.saveTab(active.id, true)}>
                      Format document
                    </button>
                    <button type="button" disabled={active.status !== "ready" || !active.dirty || saving} onClick={() => void docs.saveTab(active.id)}>
                      {saving ? "Saving…" : "Save"}
                    </button>
                  </>
                )}
              </footer>
            </main>
          </div>
          {rename && (
            <RenameDialog
              state={rename}
              onText={(t) => lsp.setRenameText(t)}
              onSubmit={() => void lsp.submitRename()}
              onApply={() => void lsp.applyRename()}
              onCancel={() => lsp.cancelRename()}
            />
          )}
          {quickOpen && project && <QuickOpen project={project} docs={docs} list={list} onClose={() => setQuickOpen(false)} />}
          {goToLine && active && (
            <GoToLineBox
              onClose={() => setGoToLine(false)}
              lines={() => viewRef.current?.state.doc.lines ?? 1}
              go={(line, col) => {
                const view = viewRef.current;
                if (!view) return;
                moveCursorTo(view, line, col);
                view.focus();
              }}
            />
          )}
        </Modal>
      )}
    </div>
  );
}

// ---- quick open --------------------------------------------------------------

interface QuickIndex {
  projectKey: string;
  files: string[];
  capped: boolean;
}
let lastIndex: QuickIndex | null = null;

interface QuickOpenProps {
  project: Project;
  docs: EditorDocuments;
  list(folder: string): Promise<ListingEntry[]>;
  onClose(): void;
}

// A floating box of the panel closes when a press lands outside it.
function useDismissOnOutsidePress(box: RefObject<HTMLElement | null>, onClose: () => void): void {
  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) onClose();
    };
    document.addEventListener("mousedown", onDown, true);
    return () => document.removeEventListener("mousedown", onDown, true);
  }, [box, onClose]);
}

function QuickOpen({ project, docs, list, onClose }: QuickOpenProps) {
  const key = `${project.id}\0${project.root}`;
  const [index, setIndex] = useState<QuickIndex | null>(lastIndex?.projectKey === key ? lastIndex : null);
  const [error, setError] = useState<string | null>(null);
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState(0);
  const [round, setRound] = useState(0);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (index) return;
    const abort = new AbortController();
    setError(null);
    indexProjectFiles(list, project.root, { ...INDEX_BOUNDS, skipDir: (n) => SKIPPED_DIRS.has(n), signal: abort.signal }).then(
      (r) => {
        if (abort.signal.aborted) return;
        lastIndex = { projectKey: key, ...r };
        setIndex(lastIndex);
      },
      (e) => !abort.signal.aborted && setError(messageOf(e)),
    );
    return () => abort.abort();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [round]);

  useDismissOnOutsidePress(box, onClose);

  const results = useMemo(() => (index ? filterIndex(index.files, query) : []), [index, query]);
  const choose = (path: string) => {
    onClose();
    docs.openProjectFile(path);
  };
  const meta = error ?? (!index ? "indexing…" : matchSummary(results.length, index.files.length, index.capped));
  return (
    <div ref={box} className="editor-quick-open" role="dialog" aria-label="Quick open">
      <input
        autoFocus
        aria-label="Go to file"
        placeholder={index ? "Go to file…" : "Indexing files…"}
        value={query}
        onChange={(e) => {
          setQuery(e.target.value);
          setSelected(0);
        }}
        onKeyDown={(e) => {
          if (e.key === "ArrowDown") setSelected((s) => Math.min(s + 1, results.length - 1));
          else if (e.key === "ArrowUp") setSelected((s) => Math.max(s - 1, 0));
          else if (e.key === "Enter" && results[selected]) choose(results[selected]);
          else if (e.key === "Escape") onClose();
          else return;
          e.preventDefault();
          e.stopPropagation();
        }}
      />
      <div className="editor-quick-meta">
        {meta}
        <button type="button" title="Re-index" aria-label="Re-index files" onClick={() => {
          lastIndex = null;
          setIndex(null);
          setRound((r) => r + 1);
        }}>↻</button>
      </div>
      <ul role="listbox">
        {index && results.length === 0 && <li>{query.trim() ? "No matching files." : "No files found in this project."}</li>}
        {results.map((path, i) => (
          <li key={path} role="option" aria-selected={i === selected} onMouseEnter={() => setSelected(i)} onClick={() => choose(path)}>
            {relativeEditorPath(project.root, path)}
          </li>
        ))}
      </ul>
    </div>
  );
}

function GoToLineBox({ lines, go, onClose }: { lines(): number; go(line: number, col: number): void; onClose(): void }) {
  const [input, setInput] = useState("");
  const [error, setError] = useState<string | null>(null);
  const box = useRef<HTMLDivElement>(null);
  useDismissOnOutsidePress(box, onClose);
  return (
    <div ref={box} className="editor-goto" role="dialog" aria-label="Go to line">
      <input
        autoFocus
        aria-label="Line"
        placeholder="Go to line, or line:column…"
        value={input}
        onChange={(e) => {
          setInput(e.target.value);
          setError(null);
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            const r = parseGoToLine(input, lines());
            if (r.ok) {
              onClose();
              go(r.line, r.col);
            } else setError(r.error);
          } else if (e.key === "Escape") onClose();
          else return;
          e.preventDefault();
          e.stopPropagation();
        }}
      />
      {error && <div role="alert">{error}</div>}
    </div>
  );
}

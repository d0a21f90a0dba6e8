// The keyboard surfaces of the root: the global shortcut handler, the command
// palette, the shortcuts help, the tool launcher with the activity bar, and
// global search. The root passes its operations in; this hook keeps the open
// flags and draws the surfaces where the root places them.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { backend, isNotAvailable, type HostRecord } from "../bridge/backend";
import { ActivityBar } from "./ActivityBar";
import { CommandPalette } from "./CommandPalette";
import { GlobalSearch, type SearchSource } from "./GlobalSearch";
import { buildPaletteItems, type PaletteContext, type PaletteOps } from "./paletteActions";
import { PLATFORM, shortcutPrefix } from "./platform";
import { excludedHosts, readCommandIndex } from "../terminal/commandIndex";
import { hostItems, indexItems, noteItems, projectItems, queryItems, recallItems, runbookItems, snippetItems, type SearchItem } from "./search";
import { loadNotes } from "../notes/store";
import { loadSavedQueries } from "../database/queryLibrary";
import { hasShortcutModifier, shortcutIntent, type ShortcutIntent } from "./shortcuts";
import { ShortcutsHelp } from "./ShortcutsHelp";
import { readStorage, writeStorage } from "./storage";
import { ToolLauncher } from "./ToolLauncher";
import { shellDialogs } from "../update/ShellDialogs";
import { parsePinned, PIN_KEY, type ToolActions } from "./tools";

const DIALOG_OPEN = "[data-feature-dialog], .modal-backdrop, .lockscreen";

export interface SurfaceOps
  extends Omit<PaletteOps, "openTools" | "openSettings" | "openGlobalSearch" | "openShortcuts" | "openAbout"> {
  // Whether start-up is done and the vault, if any, is unlocked.
  ready(): boolean;
  // Runs a shortcut the root owns; false leaves the key unconsumed.
  runShortcut(intent: ShortcutIntent): boolean;
  toggleSettings(): void;
  openSearchResult(item: SearchItem, command: string | undefined): void;
}

export interface SurfaceInputs {
  context: Omit<PaletteContext, "mod" | "mac">;
  projects?: readonly unknown[];
  // Whether a project is active: the tools that need one are ready.
  projectActive?: boolean;
  // The registered tools' launcher tiles and rail buttons, by tool id.
  tools?: ToolActions;
}

// Reads that fail because the document's command is not in this build are
// no results rather than a load error.
async function listOrEmpty(read: () => Promise<unknown[]>): Promise<unknown[]> {
  try {
    return await read();
  } catch (e) {
    if (isNotAvailable(e)) return [];
    throw e;
  }
}

export function useCommandSurfaces(ops: SurfaceOps, inputs: SurfaceInputs) {
  const [paletteOpen, setPaletteOpen] = useState(false);
  const [shortcutsOpen, setShortcutsOpen] = useState(false);
  const [launcherOpen, setLauncherOpen] = useState(false);
  const [searchOpen, setSearchOpen] = useState(false);
  const [pinned, setPinned] = useState(() => parsePinned(readStorage(PIN_KEY)));
  const opsRef = useRef(ops);
  opsRef.current = ops;

  const togglePin = useCallback(() => {
    setPinned((p) => {
      writeStorage(PIN_KEY, p ? "0" : "1");
      return !p;
    });
  }, []);

  const mod = shortcutPrefix();
  const { hosts } = inputs.context;
  const items = useMemo(
    () =>
      buildPaletteItems(
        { ...inputs.context, mod, mac: PLATFORM === "macos" },
        {
          ...ops,
          openTools: () => setLauncherOpen(true),
          openSettings: () => ops.toggleSettings(),
          openGlobalSearch: () => setSearchOpen(true),
          openShortcuts: () => setShortcutsOpen(true),
          openAbout: () => shellDialogs.openAbout(),
        },
      ),
    // Rebuilt when what the list shows changes; the operations are the root's stable callbacks.
    [inputs.context.hosts, inputs.context.panes, inputs.context.focusMode, inputs.context.canReopen, inputs.context.filesHere, inputs.context.projectName, mod],
  );

  const toolActions: ToolActions = {
    ...inputs.tools,
    globalSearch: { isActive: searchOpen, activate: () => setSearchOpen((o) => !o) },
  };

  const sources = useMemo<SearchSource[]>(
    () => [
      { key: "hosts", load: () => hostItems(hosts as HostRecord[]) },
      { key: "snippets", failure: "snippets", load: async () => snippetItems(await listOrEmpty(backend.loadSnippets)) },
      { key: "notes", load: () => noteItems(loadNotes(() => {})) },
      // The runbook model brings the Markdown tokeniser: it loads with the first search.
      { key: "runbooks", load: async () => runbookItems((await import("../runbooks/model")).loadRunbooks()) },
      { key: "queries", load: () => queryItems(loadSavedQueries().list) },
      {
        key: "projects",
        load: async () => projectItems(inputs.projects ?? (await listOrEmpty(backend.loadProjects))),
      },
      { key: "index", load: () => indexItems(readCommandIndex(), excludedHosts()) },
      // The older recall holds every host's commands unlabelled: it is left out while any host is excluded.
      {
        key: "recall",
        failure: "local command recall",
        load: async () => {
          const excluded = excludedHosts();
          const taken = new Set(indexItems(readCommandIndex(), excluded).map((i) => i.command!));
          return recallItems(await listOrEmpty(backend.historyLoad), taken, excluded.length > 0);
        },
      },
    ],
    [hosts, inputs.projects],
  );

  // Keyboard chords, on the window before any other handler. Keys the
  // terminal answers itself never match, so they still reach it.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const o = opsRef.current;
      if (!o.ready() || !hasShortcutModifier(e, PLATFORM)) return;
      if (document.querySelector(DIALOG_OPEN)) return;
      const target = e.target instanceof HTMLElement ? e.target : null;
      const inTerminal = !!target?.closest(".xterm");
      const inField = !!target && (target.matches("input, textarea") || target.isContentEditable);
      const intent = shortcutIntent(e, PLATFORM, { paletteOpen: !!document.querySelector(".palette"), inField, inTerminal });
      if (!intent) return;
      let handled = true;
      if (intent.kind === "palette") setPaletteOpen((v) => !v);
      else if (intent.kind === "shortcuts") setShortcutsOpen(true);
      // Only the pinned launcher lets this key through; the dialog form blocks shortcuts.
      else if (intent.kind === "launcher") setLauncherOpen((v) => !v);
      else if (intent.kind === "settings") o.toggleSettings();
      else handled = o.runShortcut(intent);
      if (!handled) return;
      e.preventDefault();
      e.stopPropagation();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);

  const rail: ReactNode = (
    <ActivityBar actions={toolActions} projectActive={inputs.projectActive === true} launcherOpen={launcherOpen} onOpenLauncher={() => setLauncherOpen(true)} />
  );
  const launcher = launcherOpen && (
    <ToolLauncher actions={toolActions} projectActive={inputs.projectActive === true} pinned={pinned} onTogglePin={togglePin} onClose={() => setLauncherOpen(false)} />
  );
  const overlays: ReactNode = (
    <>
      {!pinned && launcher}
      {paletteOpen && <CommandPalette items={items} onClose={() => setPaletteOpen(false)} />}
      {shortcutsOpen && <ShortcutsHelp onClose={() => setShortcutsOpen(false)} />}
      {searchOpen && ops.ready() && (
        <GlobalSearch sources={sources} onSelect={(item, command) => opsRef.current.openSearchResult(item, command)} onClose={() => setSearchOpen(false)} />
      )}
    </>
  );
  return { rail, sidePanel: pinned ? launcher : null, overlays };
}

// What the page starts before its application code is fetched: the reads
// the first screen waits for (settings, the vault's state, the hosts
// document and the stored layout), the session event subscriptions, and the
// shell of the first local pane. The page's first script runs this and only
// then loads the rest, so the shell starts while the workspace's code is
// still on its way; the root's start-up takes what was begun here.
//
// Only small modules may be imported here: whatever this module imports is
// fetched and evaluated before the shell can be asked for.
import { decodeBase64Joined } from "../bridge/base64";
import { backend, isNotAvailable, onSessionExit, onSessionOutput, type HostRecord, type VaultStatus } from "../bridge/backend";
import { terminalFontFamily } from "../settings/fonts";
import { SETTINGS_DEFAULTS, type Settings } from "../settings/defaults";
import { sanitizeSettings } from "../settings/model";
import { estimatedGrid, firstLocalFolder, firstLocalPaneFills, offerFirstLocalSession, showFirstScreen } from "../terminal/firstSession";
import type { SessionEventRouter } from "../terminal/outputRouter";
import { storedLayoutRead } from "../terminal/storedLayout";
import { PLATFORM } from "./platform";
import { parsePinned, PIN_KEY } from "./toolsPin";

export const NO_VAULT: VaultStatus = { enabled: false, unlocked: false };

// Settings come from the document the core keeps; a build without that
// module simply runs on the defaults.
async function loadStartupSettings(): Promise<Settings> {
  try {
    return await backend.loadSettings();
  } catch (e) {
    if (isNotAvailable(e)) return { ...SETTINGS_DEFAULTS };
    throw e;
  }
}

export const startupReads = (): Promise<[Settings, VaultStatus]> =>
  Promise.all([
    loadStartupSettings(),
    backend.vaultStatus().then(
      (v) => (v && typeof v === "object" ? { enabled: !!v.enabled, unlocked: !!v.unlocked } : NO_VAULT),
      () => NO_VAULT,
    ),
  ]);

let earlyReads: Promise<[Settings, VaultStatus]> | null = null;
let earlyHosts: Promise<HostRecord[]> | null = null;

// The settings and vault reads begun as the page started, once (later
// start-ups of the root read again).
export function takeEarlyReads(): Promise<[Settings, VaultStatus]> {
  const reads = earlyReads ?? startupReads();
  earlyReads = null;
  return reads;
}

// The hosts document as read at the start, once, or null.
export function takeEarlyHosts(): Promise<HostRecord[]> | null {
  const hosts = earlyHosts;
  earlyHosts = null;
  return hosts;
}

// Session events from the page's first moment: the first local session is
// made before the root's router exists, so what comes for it is held here in
// arrival order and handed to the router when it takes over. The core sends
// a session no more than its flow window without an acknowledgement, which
// bounds what waits here.
// Output on its way to the first screen as well (see drawFirstScreen).
let screenFeed: ((id: number, data: string) => void) | null = null;
type HeldSessionEvent = { id: number; data: string; exit?: undefined } | { id: number; exit: { message: string | null | undefined } };
const heldSessionEvents: HeldSessionEvent[] = [];
let sessionEventSink: SessionEventRouter | null = null;
let subscribed = false;

function subscribeSessionEvents(): void {
  if (subscribed) return;
  subscribed = true;
  const subs = [
    onSessionOutput((e) => {
      screenFeed?.(e.id, e.data ?? "");
      if (sessionEventSink) sessionEventSink.output(e.id, e.data ?? "");
      else heldSessionEvents.push({ id: e.id, data: e.data ?? "" });
    }),
    onSessionExit((e) => {
      if (sessionEventSink) sessionEventSink.exit(e.id, e.message);
      else heldSessionEvents.push({ id: e.id, exit: { message: e.message } });
    }),
  ];
  for (const sub of subs) sub.catch(() => {});
}

// The root's router takes the session events (null: they are held again).
export function routeSessionEvents(router: SessionEventRouter | null): void {
  subscribeSessionEvents();
  sessionEventSink = router;
  if (!router) return;
  for (const e of heldSessionEvents.splice(0)) {
    if (e.exit) router.exit(e.id, e.exit.message);
    else router.output(e.id, e.data);
  }
}

// The pane's widget sits this far inside the pane (its inset and the
// scroll bar), in CSS pixels.
const PANE_INSET_X = 6 + 14;
const PANE_INSET_Y = 4;
// Before the root has drawn, the content area is the window less the title
// bar above it, the status bar below it, the activity bar and the hosts
// sidebar (open at every start) to its left and, when the user pinned it,
// the tools' side panel to its right, as the page's style sheet sizes them.
const TITLE_BAR_HEIGHT = 40;
const STATUS_BAR_HEIGHT = 24;
const ACTIVITY_BAR_WIDTH = 48;
const HOST_SIDEBAR_WIDTH = 260;
const TOOLS_PANEL_WIDTH = 360;

function measuredCharWidth(fontSize: number, family: string): number {
  try {
    const ctx = document.createElement("canvas").getContext("2d");
    if (!ctx) return 0;
    ctx.font = `${fontSize}px ${family}`;
    return ctx.measureText("W".repeat(32)).width / 32;
  } catch {
    return 0;
  }
}

function toolsPanelPinned(): boolean {
  try {
    return parsePinned(localStorage.getItem(PIN_KEY));
  } catch {
    return false;
  }
}

function contentArea(): { left: number; top: number; width: number; height: number } {
  const area = document.querySelector("main.content")?.getBoundingClientRect();
  if (area) return { left: area.left, top: area.top, width: area.width, height: area.height };
  const left = ACTIVITY_BAR_WIDTH + HOST_SIDEBAR_WIDTH;
  const right = toolsPanelPinned() ? TOOLS_PANEL_WIDTH : 0;
  return {
    left,
    top: TITLE_BAR_HEIGHT,
    width: window.innerWidth - left - right,
    height: window.innerHeight - TITLE_BAR_HEIGHT - STATUS_BAR_HEIGHT,
  };
}

// How much output the first screen keeps while it waits for its session's
// id or its code, in Base64 characters: a prompt and then some.
const FIRST_SCREEN_HELD_CHARS = 256 * 1024;
// How long the application's code waits for the first screen's first output
// once that screen is open: a shell that prints nothing at first must not
// hold the rest of the page back.
const FIRST_OUTPUT_WAIT_MS = 250;

// The first session's terminal, drawn where its pane will be before the
// workspace's code has loaded (see terminal/earlyView): resolves once its
// first output is on screen, or once it is clear there is nothing to draw
// soon. Output is shown here as well as held for the pane; it is not
// acknowledged here, so the core's flow window still bounds it.
function drawFirstScreen(
  viewModule: Promise<typeof import("../terminal/earlyView")>,
  settings: Settings,
  grid: { cols: number; rows: number },
  sessionId: Promise<number | null>,
): Promise<void> {
  let settle!: () => void;
  const settled = new Promise<void>((r) => (settle = r));
  let id: number | null | undefined;
  let view: import("../terminal/earlyView").EarlyView | null = null;
  let gone = false;
  let wrote = false;
  let held: { id: number; data: string }[] = [];
  let heldChars = 0;
  const write = (data: string) => {
    const bytes = decodeBase64Joined([data]);
    if (bytes.length === 0 || !view) return;
    wrote = true;
    view.write(bytes, settle);
  };
  const flush = () => {
    if (gone || !view || id === undefined || id === null) return;
    for (const e of held) if (e.id === id) write(e.data);
    held = [];
  };
  const remove = () => {
    gone = true;
    if (screenFeed === feed) screenFeed = null;
    held = [];
    view?.remove();
    view = null;
    settle();
  };
  const feed = (sid: number, data: string) => {
    if (id === undefined || !view) {
      if (heldChars + data.length > FIRST_SCREEN_HELD_CHARS) return remove();
      held.push({ id: sid, data });
      heldChars += data.length;
    } else if (sid === id) write(data);
  };
  screenFeed = feed;
  showFirstScreen({ sessionId: () => id ?? null, drawn: () => wrote, remove });
  const area = contentArea();
  sessionId.then((n) => {
    id = n;
    if (n === null) remove();
    else flush();
  });
  viewModule
    .then(({ openEarlyView }) => (gone ? null : openEarlyView(settings, area, grid)))
    .then(
      (opened) => {
        if (!opened) return;
        if (gone) return opened.remove();
        view = opened;
        flush();
        setTimeout(settle, FIRST_OUTPUT_WAIT_MS);
      },
      () => remove(),
    );
  return settled;
}

// The local pane the start opens is given a session made now, while the
// workspace's code loads: the shell's first output is ready when the pane
// is. Where that pane is the whole first screen, its terminal is drawn
// before the workspace too. Resolves when the application's code may load.
function startFirstLocalSession(reads: Promise<[Settings, VaultStatus]>): Promise<void> {
  // The first screen's code (the terminal widget's, which the pane needs as
  // well) is fetched and evaluated while the reads are on their way.
  const viewModule = import("../terminal/earlyView");
  viewModule.catch(() => {});
  return Promise.all([reads, storedLayoutRead()]).then(
    ([[settings, vault], stored]) => {
      const first = firstLocalFolder(stored, settings, vault, PLATFORM === "windows");
      if (!first) return;
      const s = sanitizeSettings(settings);
      const area = contentArea();
      const grid = estimatedGrid(
        area.width - PANE_INSET_X,
        area.height - PANE_INSET_Y,
        s.fontSize,
        s.lineHeight,
        measuredCharWidth(s.fontSize, terminalFontFamily(s.fontFamily)),
      );
      const created = backend.createLocalSession(grid.cols, grid.rows, first.cwd, null, false, null);
      offerFirstLocalSession(first.cwd, created);
      // A terminal is the first thing shown: its code is fetched beside the
      // rest of the page's, once the first screen no longer needs the page's
      // turns (evaluated before it, it held back the first screen's own code).
      const workspaceCode = () => void import("../terminal/Workspace").catch(() => {});
      if (!firstLocalPaneFills(stored, settings)) return workspaceCode();
      const shown = drawFirstScreen(
        viewModule,
        s,
        grid,
        created.then((n) => (typeof n === "number" ? n : null), () => null),
      );
      void shown.then(workspaceCode);
      return shown;
    },
    () => {},
  );
}

let started = false;

// Called once by the page's first script; the application's code loads
// when the returned promise resolves (once the first screen is drawn).
export function startEarly(): Promise<void> {
  if (started) return Promise.resolve();
  started = true;
  subscribeSessionEvents();
  earlyReads = startupReads();
  earlyReads.catch(() => {});
  // The hosts document is read beside them: without a vault (as most devices
  // are) it comes next, so its answer no longer waits for theirs. A vault's
  // hosts are read from the vault instead, and this read is left unused.
  earlyHosts = backend.loadHosts();
  earlyHosts.catch(() => {});
  return startFirstLocalSession(earlyReads);
}

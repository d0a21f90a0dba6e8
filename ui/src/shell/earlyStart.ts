// What the page starts before its application code is fetched: the reads
// the first screen waits for (settings, the vault's state, the hosts
// document and the stored layout), the session event subscriptions, and the
// shell of the first local pane. The page's first script runs this and only
// then loads the rest, so the shell starts while the workspace's code is
// still on its way; the root's start-up takes what was begun here.
//
// Only small modules may be imported here: whatever this module imports is
// fetched and evaluated before the shell can be asked for.
import { backend, isNotAvailable, onSessionExit, onSessionOutput, type HostRecord, type VaultStatus } from "../bridge/backend";
import { terminalFontFamily } from "../settings/fonts";
import { SETTINGS_DEFAULTS, type Settings } from "../settings/defaults";
import { sanitizeSettings } from "../settings/model";
import { estimatedGrid, firstLocalFolder, offerFirstLocalSession } from "../terminal/firstSession";
import type { SessionEventRouter } from "../terminal/outputRouter";
import { storedLayoutRead } from "../terminal/storedLayout";
import { PLATFORM } from "./platform";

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
type HeldSessionEvent = { id: number; data: string; exit?: undefined } | { id: number; exit: { message: string | null | undefined } };
const heldSessionEvents: HeldSessionEvent[] = [];
let sessionEventSink: SessionEventRouter | null = null;
let subscribed = false;

function subscribeSessionEvents(): void {
  if (subscribed) return;
  subscribed = true;
  const subs = [
    onSessionOutput((e) => {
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
// bar above it and the activity bar beside it.
const TITLE_BAR_HEIGHT = 40;
const ACTIVITY_BAR_WIDTH = 48;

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

function contentArea(): { width: number; height: number } {
  const area = document.querySelector("main.content")?.getBoundingClientRect();
  if (area) return { width: area.width, height: area.height };
  return { width: window.innerWidth - ACTIVITY_BAR_WIDTH, height: window.innerHeight - TITLE_BAR_HEIGHT };
}

// The local pane the start opens is given a session made now, while the
// workspace's code loads: the shell's first output is ready when the pane is.
function startFirstLocalSession(reads: Promise<[Settings, VaultStatus]>): void {
  Promise.all([reads, storedLayoutRead()]).then(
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
      offerFirstLocalSession(first.cwd, backend.createLocalSession(grid.cols, grid.rows, first.cwd, null, false, null));
      // A terminal is the first thing shown: its code is fetched now, beside
      // the rest of the page's.
      void import("../terminal/Workspace").catch(() => {});
    },
    () => {},
  );
}

let started = false;

// Called once by the page's first script, before the application loads.
export function startEarly(): void {
  if (started) return;
  started = true;
  subscribeSessionEvents();
  earlyReads = startupReads();
  earlyReads.catch(() => {});
  // The hosts document is read beside them: without a vault (as most devices
  // are) it comes next, so its answer no longer waits for theirs. A vault's
  // hosts are read from the vault instead, and this read is left unused.
  earlyHosts = backend.loadHosts();
  earlyHosts.catch(() => {});
  startFirstLocalSession(earlyReads);
}

// The first local session of a start, made as soon as the page knows the
// settings and the vault's state rather than once the workspace's code has
// loaded and drawn its pane: the shell starts while the rest of the page
// loads. It is made only where the start opens a plain local pane anyway
// (never behind a locked vault, nor for persistent sessions, whose names
// come from the pane), in the folder that pane will ask for, and it is
// offered to the first pane that asks for a session in that folder. Until
// then its output waits in the router's early buffer, as any session's does
// whose pane does not know it yet. A session no pane takes is closed.
import type { VaultStatus } from "../bridge/backend";
import type { Settings } from "../settings/defaults";
import { sanitizeSettings } from "../settings/model";
import { layoutLeaves } from "./layout";
import { parseSessionSnapshot } from "./sessionSnapshot";
import type { TerminalPane } from "./workspace";

// The folder the first plain local pane of this start asks for (null: the
// home folder), or null when the start opens none or the session must wait.
export function firstLocalFolder(
  stored: unknown,
  settings: Settings,
  vault: VaultStatus,
  windows: boolean,
): { cwd: string | null } | null {
  if (vault.enabled && !vault.unlocked) return null;
  const s = sanitizeSettings(settings);
  if (s.localPersistent === true && !windows) return null;
  const snapshot = s.restoreSessions !== false ? parseSessionSnapshot(stored) : null;
  // The older stored form names SSH hosts only.
  if (s.restoreSessions !== false && Array.isArray(stored) && stored.length > 0) return null;
  if (!snapshot || (snapshot.tabs.length === 0 && !snapshot.fileTabs?.length)) return { cwd: null };
  const byId = new Map(snapshot.panes.map((p) => [p.paneId, p]));
  const active = snapshot.tabs[snapshot.activeTabIndex];
  // The active tab's active pane first, then the rest of that tab, then the other tabs in order.
  const order = [
    ...(active ? [active.activePane, ...layoutLeaves(active.root)] : []),
    ...snapshot.tabs.flatMap((t) => layoutLeaves(t.root)),
  ];
  for (const id of order) {
    const pane = byId.get(id);
    if (pane?.kind === "local") return { cwd: pane.directory || null };
  }
  return null;
}

// Whether the first screen of this start is that pane alone, filling the
// content area: a new local tab, or a restored active tab of one local
// pane. Only then can its terminal be drawn before the workspace is, in
// the place it will have.
export function firstLocalPaneFills(stored: unknown, settings: Settings): boolean {
  const s = sanitizeSettings(settings);
  const snapshot = s.restoreSessions !== false ? parseSessionSnapshot(stored) : null;
  if (!snapshot || (snapshot.tabs.length === 0 && !snapshot.fileTabs?.length)) return true;
  const active = snapshot.tabs[snapshot.activeTabIndex];
  if (!active || active.root.kind !== "leaf") return false;
  const leaf = active.root.paneId;
  return snapshot.panes.some((p) => p.paneId === leaf && p.kind === "local");
}

// The widget's grid for an area of the given size in CSS pixels, as near as
// can be told before the widget measures its font: the shell's first lines
// are laid out for it, and the pane sets the measured size when it attaches.
export function estimatedGrid(width: number, height: number, fontSize: number, lineHeight: number, charWidth: number): { cols: number; rows: number } {
  const cellWidth = charWidth > 0 ? charWidth : fontSize * 0.6;
  const cellHeight = Math.ceil(fontSize * 1.2) * Math.max(1, lineHeight);
  const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(hi, Math.floor(v)));
  return { cols: clamp(width / cellWidth, 20, 1000), rows: clamp(height / cellHeight, 5, 500) };
}

// ---- the offer -------------------------------------------------------------

interface Offer {
  cwd: string | null;
  // The session's id, or null when it could not be made.
  id: Promise<number | null>;
}

let offer: Offer | null = null;

export function offerFirstLocalSession(cwd: string | null, id: Promise<number>): void {
  offer = { cwd, id: id.then((n) => (typeof n === "number" ? n : null), () => null) };
}

// The offered session for a plain local pane asking for one in `cwd`, or
// null: the pane then makes its own.
export function claimFirstLocalSession(cwd: string | null): Promise<number | null> | null {
  if (!offer || offer.cwd !== cwd) return null;
  const taken = offer.id;
  offer = null;
  return taken;
}

const takes = (p: TerminalPane, cwd: string | null) =>
  p.kind === "local" && !p.command && !p.deferred && (p.startDirectory || null) === cwd;

// Gives up the offered session unless one of these panes (the workspace's,
// as the start has placed them) will still ask for it: `discard` gets its id.
export function settleFirstLocalSession(panes: Iterable<TerminalPane>, discard: (id: number) => void): void {
  const o = offer;
  if (!o) return;
  for (const p of panes) if (takes(p, o.cwd)) return;
  offer = null;
  dropFirstScreen();
  void o.id.then((id) => {
    if (id !== null) discard(id);
  });
}

// A session no pane will show: the router forgets what it holds of it and the core closes it.
export const discardInto =
  (router: { abandon(id: number): void }, close: (id: number) => Promise<unknown>) =>
  (id: number): void => {
    router.abandon(id);
    close(id).catch(() => {});
  };

// Whether a session is on offer (for tests).
export function firstLocalSessionOffered(): boolean {
  return offer !== null;
}

// ---- the first screen ------------------------------------------------------

// The picture of the offered session drawn before the workspace (see
// earlyView): it stays until the pane that took the session has drawn its
// output, or goes at once when no pane will show that session.
export interface FirstScreen {
  // The session it shows, once known.
  sessionId(): number | null;
  // Whether it has drawn any output.
  drawn(): boolean;
  remove(): void;
}

let screen: FirstScreen | null = null;

export function showFirstScreen(s: FirstScreen): void {
  screen?.remove();
  screen = s;
}

function dropFirstScreen(): void {
  const s = screen;
  screen = null;
  s?.remove();
}

// The pane that took the offered session is gone: so is its first screen.
export const withdrawFirstScreen = dropFirstScreen;

interface DrawingWidget {
  onWriteParsed(listener: () => void): { dispose(): void };
}

// The pane showing `sessionId` has its widget: the first screen of that
// session goes once the widget has drawn what it was given (at once when
// the first screen drew nothing). The returned handle, disposed with the
// pane, takes the first screen away too if the pane goes first.
export function handOverFirstScreen(sessionId: number, widget: DrawingWidget): { dispose(): void } {
  const s = screen;
  if (!s || s.sessionId() !== sessionId) return { dispose() {} };
  const done = () => {
    if (screen === s) dropFirstScreen();
  };
  if (!s.drawn()) {
    done();
    return { dispose() {} };
  }
  let frame = 0;
  const sub = widget.onWriteParsed(() => {
    sub.dispose();
    // The widget draws a parsed write in the next animation frame; this
    // frame callback is asked for after the widget's, so both land in one.
    frame = requestAnimationFrame(done);
  });
  return {
    dispose() {
      sub.dispose();
      cancelAnimationFrame(frame);
      done();
    },
  };
}

// Whether a first screen is shown (for tests).
export function firstScreenShown(): boolean {
  return screen !== null;
}

// The root's start-up: the first reads (settings, vault state, the hosts
// document) asked for as the page's script runs, and the first local session
// made as soon as the first two are answered; then, once the root is
// mounted, the session events routed, the settings applied, the vault's
// lock screen or the saved hosts loaded and the last session restored.
import { useEffect, useRef, type Dispatch, type MutableRefObject, type RefObject, type SetStateAction } from "react";
import { backend, isNotAvailable, onHostKeyRequest, onSessionExit, onSessionOutput, onSshPrompt, type HostKeyRequest, type HostRecord, type SshPromptRequest, type VaultStatus } from "../bridge/backend";
import { terminalFontFamily } from "../settings/fonts";
import { backendHostDeps, loadSavedHosts } from "../hosts/store";
import { SETTINGS_DEFAULTS, type Settings } from "../settings/defaults";
import { COLORIZE_MARKER_KEY, sanitizeSettings } from "../settings/model";
import { discardInto, estimatedGrid, firstLocalFolder, offerFirstLocalSession, settleFirstLocalSession } from "../terminal/firstSession";
import type { SessionEventRouter } from "../terminal/outputRouter";
import { storedLayoutRead } from "../terminal/storedLayout";
import type { TerminalPane } from "../terminal/workspace";
import { renderer } from "../terminal/renderer";
import { triggerRuntime } from "../triggers/live";
import { installInputGuard } from "./inputGuard";
import { PLATFORM } from "./platform";
import { readStorage, writeStorage } from "./storage";
import { installTooltipHush } from "./tooltipHush";

export type Phase = "pending" | "locked" | "ready";

const loadWebglRenderer = () => import("@xterm/addon-webgl");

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

const startupReads = (): Promise<[Settings, VaultStatus]> =>
  Promise.all([
    loadStartupSettings(),
    backend.vaultStatus().then(
      (v) => (v && typeof v === "object" ? { enabled: !!v.enabled, unlocked: !!v.unlocked } : NO_VAULT),
      () => NO_VAULT,
    ),
  ]);
// What the first screen waits for is asked for as the page's script runs,
// while the first frame is drawn; the first start-up of the root takes it.
let earlyReads: Promise<[Settings, VaultStatus]> | null = startupReads();
earlyReads.catch(() => {});
// The hosts document is read beside them: without a vault (as most devices
// are) it comes next, so its answer no longer waits for theirs. A vault's
// hosts are read from the vault instead, and this read is left unused.
let earlyHosts: Promise<HostRecord[]> | null = backend.loadHosts();
earlyHosts.catch(() => {});

// Session events from the page's first moment: the first local session is
// made before the root's router exists, so what comes for it is held here in
// arrival order and handed to the router when it takes over. The core sends
// a session no more than its flow window without an acknowledgement, which
// bounds what waits here.
type HeldSessionEvent = { id: number; data: string; exit?: undefined } | { id: number; exit: { message: string | null | undefined } };
const heldSessionEvents: HeldSessionEvent[] = [];
let sessionEventSink: SessionEventRouter | null = null;
const sessionEventSubs: Promise<() => void>[] = [
  onSessionOutput((e) => {
    if (sessionEventSink) sessionEventSink.output(e.id, e.data ?? "");
    else heldSessionEvents.push({ id: e.id, data: e.data ?? "" });
  }),
  onSessionExit((e) => {
    if (sessionEventSink) sessionEventSink.exit(e.id, e.message);
    else heldSessionEvents.push({ id: e.id, exit: { message: e.message } });
  }),
];
for (const sub of sessionEventSubs) sub.catch(() => {});

function routeSessionEvents(router: SessionEventRouter | null): void {
  sessionEventSink = router;
  if (!router) return;
  for (const e of heldSessionEvents.splice(0)) {
    if (e.exit) router.exit(e.id, e.exit.message);
    else router.output(e.id, e.data);
  }
}

// The local pane the start opens is given a session made now, while the
// workspace's code loads: the shell's first output is ready when the pane is.
function startFirstLocalSession(reads: Promise<[Settings, VaultStatus]>): void {
  Promise.all([reads, storedLayoutRead()]).then(
    ([[settings, vault], stored]) => {
      const first = firstLocalFolder(stored, settings, vault, PLATFORM === "windows");
      if (!first) return;
      const s = sanitizeSettings(settings);
      const area = document.querySelector("main.content")?.getBoundingClientRect();
      const grid = estimatedGrid(
        (area?.width ?? window.innerWidth) - PANE_INSET_X,
        (area?.height ?? window.innerHeight) - PANE_INSET_Y,
        s.fontSize,
        s.lineHeight,
        measuredCharWidth(s.fontSize, terminalFontFamily(s.fontFamily)),
      );
      offerFirstLocalSession(first.cwd, backend.createLocalSession(grid.cols, grid.rows, first.cwd, null, false, null));
      // A terminal is the first thing shown: its code is fetched now, while
      // the root draws its first frame, rather than once that frame is up.
      void import("../terminal/Workspace").catch(() => {});
    },
    () => {},
  );
}

// The pane's widget sits this far inside the pane (its inset and the
// scroll bar), in CSS pixels.
const PANE_INSET_X = 6 + 14;
const PANE_INSET_Y = 4;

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
startFirstLocalSession(earlyReads);

const errorText = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

export interface StartupDeps {
  rootRef: RefObject<HTMLDivElement | null>;
  router: SessionEventRouter;
  questions: { hostKeyAsked(r: HostKeyRequest): void; promptAsked(r: SshPromptRequest): void };
  current: MutableRefObject<{ settingsDoc: Settings }>;
  setSettingsDoc(s: Settings): void;
  setVault(v: VaultStatus): void;
  setPhase: Dispatch<SetStateAction<Phase>>;
  vaultFlows: MutableRefObject<{ showLocked(): void }>;
  // The text of a hosts document that could not be read, once known.
  hostsUnreadable: MutableRefObject<string | null>;
  setErrorBanner(text: string): void;
  setHosts(list: HostRecord[]): void;
  restoreAtStart(hosts: HostRecord[], settings: Settings): void;
  newLocalTerminal(): Promise<void> | void;
  // The workspace's panes as they are now.
  panes(): Iterable<TerminalPane>;
}

export function useStartup(deps: StartupDeps) {
  const { rootRef, router, questions, current, setSettingsDoc, setVault, setPhase, vaultFlows, hostsUnreadable, setErrorBanner, setHosts, restoreAtStart, newLocalTerminal } =
    deps;
  const panesRef = useRef(deps.panes);
  panesRef.current = deps.panes;
  useEffect(() => {
    let gone = false;
    const unguard = rootRef.current ? installInputGuard(document.body) : () => {};
    const unhush = installTooltipHush(document);
    triggerRuntime.start();
    // The router takes the session events before any pane can exist.
    routeSessionEvents(router);
    // A first session that no pane of the start will ask for is closed.
    const settleFirst = () => settleFirstLocalSession(panesRef.current(), discardInto(router, backend.close));
    const offs: Promise<() => void>[] = [
      onHostKeyRequest(questions.hostKeyAsked),
      onSshPrompt(questions.promptAsked),
    ];
    (async () => {
      try {
        const reads = earlyReads ?? startupReads();
        earlyReads = null;
        const plainHosts = earlyHosts;
        earlyHosts = null;
        // The stored layout is read before anything can restore it.
        const [[loaded, status]] = await Promise.all([reads, storedLayoutRead()]);
        if (gone) return;
        let next = loaded;
        if (readStorage(COLORIZE_MARKER_KEY) === null) {
          if (next.colorize === true) {
            next = { ...next, colorize: false };
            backend.saveSettings(next).then(() => writeStorage(COLORIZE_MARKER_KEY, "1"), () => {});
          } else {
            writeStorage(COLORIZE_MARKER_KEY, "1");
          }
        }
        current.current.settingsDoc = next;
        setSettingsDoc(next);
        // The first pane draws with WebGL when it is on and a GPU draws:
        // its code loads now, while the page waits for the hosts.
        if (renderer(sanitizeSettings(next)) === "webgl") void loadWebglRenderer().catch(() => {});
        setVault(status);
        if (status.enabled && !status.unlocked) {
          settleFirst();
          setPhase("locked");
          vaultFlows.current.showLocked();
          return;
        }
        let loadedHosts: HostRecord[] = [];
        try {
          const deps = plainHosts ? { ...backendHostDeps, loadHosts: () => plainHosts } : backendHostDeps;
          const loaded = await loadSavedHosts(deps, status, () => !gone);
          loadedHosts = loaded.hosts;
          if (loaded.notice) setErrorBanner(loaded.notice);
        } catch (e) {
          // The document stays as it is: nothing is saved over it this run.
          hostsUnreadable.current = `The saved hosts could not be read, so they are not overwritten: ${errorText(e)}`;
          setErrorBanner(`Could not load saved hosts: ${errorText(e)}`);
        }
        if (gone) return;
        setHosts(loadedHosts);
        setPhase("ready");
        restoreAtStart(loadedHosts, next);
        settleFirst();
      } catch (e) {
        if (gone) return;
        setErrorBanner(`Could not load startup configuration: ${typeof e === "string" ? e : (e as Error)?.message ?? e}`);
        void newLocalTerminal();
        settleFirst();
      }
    })();
    return () => {
      gone = true;
      unguard();
      unhush();
      routeSessionEvents(null);
      router.dispose();
      triggerRuntime.dispose();
      for (const off of offs) off.then((u) => u(), () => {});
    };
  }, [newLocalTerminal, restoreAtStart, router, setHosts, setVault]);
}

// The root's start-up: the first reads (settings, vault state, the hosts
// document) asked for as the page's script runs, then, once the root is
// mounted, the session events routed, the settings applied, the vault's
// lock screen or the saved hosts loaded and the last session restored.
import { useEffect, type Dispatch, type MutableRefObject, type RefObject, type SetStateAction } from "react";
import { backend, isNotAvailable, onHostKeyRequest, onSessionExit, onSessionOutput, onSshPrompt, type HostKeyRequest, type HostRecord, type SshPromptRequest, type VaultStatus } from "../bridge/backend";
import { backendHostDeps, loadSavedHosts } from "../hosts/store";
import { SETTINGS_DEFAULTS, type Settings } from "../settings/defaults";
import { COLORIZE_MARKER_KEY, sanitizeSettings } from "../settings/model";
import type { SessionEventRouter } from "../terminal/outputRouter";
import { renderer } from "../terminal/renderer";
import { triggerRuntime } from "../triggers/live";
import { installInputGuard } from "./inputGuard";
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
}

export function useStartup(deps: StartupDeps) {
  const { rootRef, router, questions, current, setSettingsDoc, setVault, setPhase, vaultFlows, hostsUnreadable, setErrorBanner, setHosts, restoreAtStart, newLocalTerminal } =
    deps;
  useEffect(() => {
    let gone = false;
    const unguard = rootRef.current ? installInputGuard(document.body) : () => {};
    const unhush = installTooltipHush(document);
    triggerRuntime.start();
    // The router listens before any pane can exist.
    const offs: Promise<() => void>[] = [
      onSessionOutput((e) => router.output(e.id, e.data ?? "")),
      onSessionExit((e) => router.exit(e.id, e.message)),
      onHostKeyRequest(questions.hostKeyAsked),
      onSshPrompt(questions.promptAsked),
    ];
    (async () => {
      try {
        const reads = earlyReads ?? startupReads();
        earlyReads = null;
        const plainHosts = earlyHosts;
        earlyHosts = null;
        const [loaded, status] = await reads;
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
      } catch (e) {
        if (gone) return;
        setErrorBanner(`Could not load startup configuration: ${typeof e === "string" ? e : (e as Error)?.message ?? e}`);
        void newLocalTerminal();
      }
    })();
    return () => {
      gone = true;
      unguard();
      unhush();
      router.dispose();
      triggerRuntime.dispose();
      for (const off of offs) off.then((u) => u(), () => {});
    };
  }, [newLocalTerminal, restoreAtStart, router, setHosts, setVault]);
}

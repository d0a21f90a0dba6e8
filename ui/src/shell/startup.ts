// The root's start-up, once it is mounted: the session events routed to its
// router, the settings applied, the vault's lock screen or the saved hosts
// loaded and the last session restored. The first reads and the first local
// session were begun before the application loaded (earlyStart).
import { useEffect, useRef, type Dispatch, type MutableRefObject, type RefObject, type SetStateAction } from "react";
import { backend, onHostKeyRequest, onSshPrompt, type HostKeyRequest, type HostRecord, type SshPromptRequest, type VaultStatus } from "../bridge/backend";
import { backendHostDeps, loadSavedHosts } from "../hosts/store";
import type { Settings } from "../settings/defaults";
import { COLORIZE_MARKER_KEY, sanitizeSettings } from "../settings/model";
import { discardInto, settleFirstLocalSession } from "../terminal/firstSession";
import type { SessionEventRouter } from "../terminal/outputRouter";
import { storedLayoutRead } from "../terminal/storedLayout";
import type { TerminalPane } from "../terminal/workspace";
import { renderer } from "../terminal/renderer";
import { triggerRuntime } from "../triggers/live";
import { NO_VAULT, routeSessionEvents, takeEarlyHosts, takeEarlyReads } from "./earlyStart";
import { installInputGuard } from "./inputGuard";
import { readStorage, writeStorage } from "./storage";
import { installTooltipHush } from "./tooltipHush";

export type Phase = "pending" | "locked" | "ready";

const loadWebglRenderer = () => import("@xterm/addon-webgl");

export { NO_VAULT };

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
        const reads = takeEarlyReads();
        const plainHosts = takeEarlyHosts();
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

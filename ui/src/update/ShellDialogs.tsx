// The dialogs every part of the interface can open: About, and the update
// dialog with its banner and notice. Opened through `shellDialogs`, so the
// settings dialog, the palette and the menu events reach them alike.
import { useEffect, useRef, useSyncExternalStore } from "react";
import { listen } from "../platform/event";
import { lazyComponent } from "../shell/lazyComponent";
import { PLATFORM } from "../shell/platform";
import { readStorage, writeStorage } from "../shell/storage";
import { copyActiveSelection } from "../terminal/clipboard";
import {
  AUTO_CHECK_DELAY_MS,
  checkForUpdate,
  hasInAppUpdates,
  linuxUpdateNotice,
  PROMPTED_VERSION_KEY,
  type UpdateOffer,
} from "./updates";

const loadUpdateViews = () => import("./UpdateDialog");
const AboutDialog = lazyComponent(() => import("../about/AboutDialog"), "AboutDialog");
const UpdateDialog = lazyComponent(loadUpdateViews, "UpdateDialog");
const UpdateBanner = lazyComponent(loadUpdateViews, "UpdateBanner");
const UpdateNotice = lazyComponent(loadUpdateViews, "UpdateNotice");

interface DialogState {
  about: boolean;
  // null: closed; otherwise open, with the offer it was opened with, if any.
  update: { offer: UpdateOffer | null } | null;
  banner: UpdateOffer | null;
  notice: string | null;
}

let state: DialogState = { about: false, update: null, banner: null, notice: null };
const watchers = new Set<() => void>();
function set(patch: Partial<DialogState>) {
  state = { ...state, ...patch };
  for (const w of watchers) w();
}

export const shellDialogs = {
  openAbout: () => set({ about: true }),
  // The manual check: on a build without in-app updates, the notice of how
  // this platform updates; elsewhere the dialog, starting with a check.
  checkUpdates: () => {
    if (!hasInAppUpdates(PLATFORM)) set({ notice: linuxUpdateNotice() });
    else set({ banner: null, update: { offer: null } });
  },
  isBlocking: () => state.about || state.update !== null,
};

function subscribe(w: () => void) {
  watchers.add(w);
  return () => {
    watchers.delete(w);
  };
}

// True while the About or update dialog is open, as a value that re-renders.
export function useShellDialogsBlocking(): boolean {
  return useSyncExternalStore(subscribe, shellDialogs.isBlocking);
}

// What the automatic check does with an offer: the dialog once per version,
// the banner after that.
export function offerOutcome(offer: UpdateOffer): "dialog" | "banner" {
  if (readStorage(PROMPTED_VERSION_KEY) === offer.version) return "banner";
  writeStorage(PROMPTED_VERSION_KEY, offer.version);
  return "dialog";
}

let autoCheckStarted = false;

export function ShellDialogs({ autoCheckUpdates }: { autoCheckUpdates: () => boolean }) {
  const s = useSyncExternalStore(subscribe, () => state);
  const autoCheck = useRef(autoCheckUpdates);
  autoCheck.current = autoCheckUpdates;

  useEffect(() => {
    const offs: Promise<() => void>[] = [
      listen("menu:about", () => shellDialogs.openAbout()),
      listen("menu:check-updates", () => shellDialogs.checkUpdates()),
      // The application menu's Copy: the focused terminal's or field's selection.
      listen("menu:copy", () => copyActiveSelection()),
    ];
    return () => offs.forEach((off) => off.then((f) => f(), () => {}));
  }, []);

  // At most once per page load, however often the root is set up.
  useEffect(() => {
    if (autoCheckStarted || !hasInAppUpdates(PLATFORM)) return;
    autoCheckStarted = true;
    let left = false;
    const timer = setTimeout(() => {
      if (!autoCheck.current()) return;
      checkForUpdate().then(
        (offer) => {
          if (left || !offer) return;
          if (offerOutcome(offer) === "banner") set({ banner: offer });
          else set({ update: { offer } });
        },
        () => {},
      );
    }, AUTO_CHECK_DELAY_MS);
    const leave = () => {
      left = true;
      clearTimeout(timer);
    };
    window.addEventListener("pagehide", leave);
    return () => window.removeEventListener("pagehide", leave);
  }, []);

  return (
    <>
      {s.about && (
        <AboutDialog onClose={() => set({ about: false })} onCheckUpdates={() => shellDialogs.checkUpdates()} />
      )}
      {s.update && (
        <UpdateDialog offer={s.update.offer} onClose={() => set({ update: null, banner: null })} />
      )}
      {!s.update && s.banner && (
        <UpdateBanner
          offer={s.banner}
          onUpdate={() => set({ update: { offer: s.banner }, banner: null })}
          onDismiss={() => set({ banner: null })}
        />
      )}
      {!s.update && s.notice && <UpdateNotice text={s.notice} onDismiss={() => set({ notice: null })} />}
    </>
  );
}

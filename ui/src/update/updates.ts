// The interface side of updating: asking the shell for a newer version,
// installing it with progress, and the texts shown for both.
import { relaunch } from "../platform/process";
import { checkUpdate, downloadAndInstall, type DownloadEvent } from "../platform/updater";
import type { Platform } from "../settings/themes";

export interface UpdateOffer {
  version: string;
  currentVersion: string;
  notes?: string;
  date?: string;
  rid: number;
}

export interface UpdateProgress {
  downloaded: number;
  total: number | null;
  percent?: number;
  done: boolean;
}

export const PROMPTED_VERSION_KEY = "pelko.update.promptedVersion";
export const AUTO_CHECK_DELAY_MS = 4000;
// The maker's web service; a build for another service sets its own.
export const SERVICE_ORIGIN: string =
  (typeof __PELKO_SERVICE_ORIGIN__ === "string" && __PELKO_SERVICE_ORIGIN__) || "https://pelko.app";

declare const __PELKO_SERVICE_ORIGIN__: string | undefined;

// Only the Windows and macOS builds replace themselves; on Linux the package
// manager owns the program's files.
export function hasInAppUpdates(platform: Platform): boolean {
  return platform !== "linux";
}

export function linuxUpdateNotice(origin: string = SERVICE_ORIGIN): string {
  return (
    "Updates for Pelko on Linux come through your package manager. " +
    `Update the package there, or download the latest version from ${origin.replace(/\/+$/, "")}/download.`
  );
}

export async function checkForUpdate(): Promise<UpdateOffer | null> {
  const found = await checkUpdate();
  if (!found) return null;
  const offer: UpdateOffer = { version: found.version, currentVersion: found.currentVersion, rid: found.rid };
  if (found.body) offer.notes = found.body;
  if (found.date) offer.date = found.date;
  return offer;
}

// Folds one download event into the running progress.
export function nextProgress(p: UpdateProgress, e: DownloadEvent): UpdateProgress {
  let { downloaded, total } = p;
  let done = p.done;
  if (e.event === "Started") {
    total = typeof e.data?.contentLength === "number" ? e.data.contentLength : null;
    downloaded = 0;
  } else if (e.event === "Progress") {
    downloaded += e.data?.chunkLength ?? 0;
  } else {
    done = true;
  }
  const out: UpdateProgress = { downloaded, total, done };
  if (total !== null && total > 0) out.percent = Math.min(100, Math.round((downloaded / total) * 100));
  return out;
}

export async function installUpdate(offer: UpdateOffer, onProgress: (p: UpdateProgress) => void): Promise<void> {
  let progress: UpdateProgress = { downloaded: 0, total: null, done: false };
  await downloadAndInstall(offer.rid, (e) => {
    progress = nextProgress(progress, e);
    onProgress(progress);
  });
  await relaunch();
}

const CONNECTION_WORDS = ["network", "timed out", "timeout", "dns", "connect", "request", "fetch"];

export function updateFailureText(failure: unknown): string {
  let message = "";
  if (failure instanceof Error) message = failure.message;
  else if (typeof failure === "string") message = failure;
  else if (failure != null) message = String((failure as { message?: unknown }).message ?? failure);
  const lower = message.toLowerCase();
  if (CONNECTION_WORDS.some((w) => lower.includes(w))) return "Update failed — check your connection and try again.";
  if (message) return `Update failed — ${message}`;
  return "Update failed — please try again.";
}

export function progressLabel(p: UpdateProgress): string {
  if (p.done) return "Restarting…";
  if (p.percent !== undefined) return `${p.percent}%`;
  const n = p.downloaded;
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${Math.round(n / 1024)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

// The first ten characters as a calendar date in the user's format; shown as
// they are when they are not one.
export function formatUpdateDate(date: string, locale?: string): string {
  const head = date.slice(0, 10);
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(head);
  if (m) {
    const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
    if (d.getFullYear() === Number(m[1]) && d.getMonth() === Number(m[2]) - 1 && d.getDate() === Number(m[3]))
      return d.toLocaleDateString(locale);
  }
  return head;
}

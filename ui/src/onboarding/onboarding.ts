// Which greeting a start shows: the welcome page on the very first start, the
// highlights of a new version on the first start after an upgrade. Decided
// once per start from two stored keys and the application version.
import { compareVersions, parseVersion } from "./versions";

export const SEEN_WELCOME_KEY = "pelko.onboarding.seenWelcome";
export const LAST_SEEN_VERSION_KEY = "pelko.onboarding.lastSeenVersion";

export interface ReleaseNotes {
  version: string;
  highlights: string[];
}

// Only earlier versions are listed here; an entry for the version being
// released makes its first start show the highlights.
export const RELEASE_NOTES: ReleaseNotes[] = [
  {
    version: "0.9.2",
    highlights: [
      "Split panes remember their sizes when a workspace is restored.",
      "The command palette ranks recent actions first.",
    ],
  },
  {
    version: "0.9.0",
    highlights: [
      "Port forwards: local, remote and dynamic, with live status.",
      "The vault keeps named secrets for startup commands and hosts.",
    ],
  },
  {
    version: "0.8.1",
    highlights: ["Host-key questions show the key's fingerprint in both common forms."],
  },
];

export interface Storage {
  read(key: string): string | null;
  write(key: string, value: string): void;
}

export interface Decision {
  welcome: boolean;
  release: ReleaseNotes | null;
}

// Reads and updates the keys. A failed read shows nothing; a failed write is
// of no consequence beyond showing the page again next time.
export function decideGreeting(version: string, storage: Storage, notes: ReleaseNotes[] = RELEASE_NOTES): Decision {
  let seen: string | null;
  let last: string | null;
  try {
    seen = storage.read(SEEN_WELCOME_KEY);
    last = storage.read(LAST_SEEN_VERSION_KEY);
  } catch {
    return { welcome: false, release: null };
  }
  const welcome = seen !== "true";
  const lastParses = last !== null && parseVersion(last) !== null;
  const newer = lastParses && compareVersions(version, last!) === 1;
  const release = !welcome && newer ? (notes.find((n) => compareVersions(n.version, version) === 0) ?? null) : null;

  let nextLast: string | null = null;
  if (parseVersion(version) && (!lastParses || newer)) nextLast = version;
  try {
    if (nextLast !== null) storage.write(LAST_SEEN_VERSION_KEY, nextLast);
    storage.write(SEEN_WELCOME_KEY, "true");
  } catch {
    // ignored
  }
  return { welcome, release };
}

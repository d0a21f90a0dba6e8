import { describe, expect, it } from "vitest";
import { decideGreeting, LAST_SEEN_VERSION_KEY, SEEN_WELCOME_KEY, type ReleaseNotes } from "./onboarding";
import { compareVersions, parseVersion } from "./versions";

describe("version precedence", () => {
  it.each([
    ["1.2.0-rc.1", "1.2.0", -1],
    ["1.2.0-alpha", "1.2.0-alpha.1", -1],
    ["v1.2", "1.2.0", 0],
    [" 1.2.0+build.7 ", "1.2.0", 0],
    ["1.10.0", "1.9.9", 1],
    ["1.0.0-alpha.beta", "1.0.0-alpha.1", 1],
    ["1.0.0-2", "1.0.0-11", -1],
    ["1.0.0-beta.11", "1.0.0-beta.2", 1],
    ["1.0.0-rc", "1.0.0-beta", 1],
    ["99999999999999999999.0", "99999999999999999998.9", 1],
  ])("%s against %s", (a, b, want) => {
    expect(compareVersions(a, b)).toBe(want);
    expect(compareVersions(b, a)).toBe(-want || 0);
  });

  it.each(["", "1", "1.", "1.2.3.4", "x1.2", "1.2-", "1.2.0-a..b", "1.2.0+", "V1.2", "1.2 .0"])(
    "%j is no version",
    (text) => {
      expect(parseVersion(text)).toBeNull();
      expect(compareVersions(text, "1.0.0")).toBeNull();
    },
  );
});

function memory(init: Record<string, string> = {}) {
  const data = new Map(Object.entries(init));
  return { data, read: (k: string) => data.get(k) ?? null, write: (k: string, v: string) => void data.set(k, v) };
}

const notes: ReleaseNotes[] = [{ version: "2.0.0", highlights: ["New things."] }];

describe("the greeting of a start", () => {
  it.each([
    // stored keys, app version -> welcome, release page, last seen afterwards
    [{}, "1.0.0", true, null, "1.0.0"],
    [{ [SEEN_WELCOME_KEY]: "yes" }, "1.0.0", true, null, "1.0.0"],
    [{ [SEEN_WELCOME_KEY]: "true", [LAST_SEEN_VERSION_KEY]: "1.0.0" }, "1.0.0", false, null, "1.0.0"],
    [{ [SEEN_WELCOME_KEY]: "true", [LAST_SEEN_VERSION_KEY]: "1.0.0" }, "2.0.0", false, "2.0.0", "2.0.0"],
    [{ [SEEN_WELCOME_KEY]: "true", [LAST_SEEN_VERSION_KEY]: "2.0.0" }, "2.1.0", false, null, "2.1.0"],
    [{ [SEEN_WELCOME_KEY]: "true", [LAST_SEEN_VERSION_KEY]: "3.0.0" }, "2.0.0", false, null, "3.0.0"],
    [{ [SEEN_WELCOME_KEY]: "true", [LAST_SEEN_VERSION_KEY]: "garbage" }, "2.0.0", false, null, "2.0.0"],
    // The welcome page wins over the highlights on the same start.
    [{ [LAST_SEEN_VERSION_KEY]: "1.0.0" }, "2.0.0", true, null, "2.0.0"],
    // An application version that is no version is never stored.
    [{ [SEEN_WELCOME_KEY]: "true" }, "dev", false, null, undefined],
  ] as const)("%j at %s", (init, version, welcome, release, last) => {
    const s = memory(init);
    const d = decideGreeting(version, s, notes);
    expect(d.welcome).toBe(welcome);
    expect(d.release?.version ?? null).toBe(release);
    expect(s.data.get(LAST_SEEN_VERSION_KEY)).toBe(last);
    expect(s.data.get(SEEN_WELCOME_KEY)).toBe("true");
    // Once decided, the same version's next start shows nothing.
    const again = decideGreeting(version, s, notes);
    expect(again).toEqual({ welcome: false, release: null });
  });

  it("shows nothing when the keys cannot be read, and survives a failing write", () => {
    const broken = { read: () => { throw new Error("denied"); }, write: () => {} };
    expect(decideGreeting("1.0.0", broken, notes)).toEqual({ welcome: false, release: null });
    const readOnly = { read: () => null, write: () => { throw new Error("full"); } };
    expect(decideGreeting("1.0.0", readOnly, notes).welcome).toBe(true);
  });
});

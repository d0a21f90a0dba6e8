// Whether the tools' launcher is pinned beside the content, as stored: read
// by the launcher, and by the page's first script to place the first screen.
export const PIN_KEY = "pelko.toolsLauncher.pinned";

export function parsePinned(stored: string | null): boolean {
  return stored === "1";
}

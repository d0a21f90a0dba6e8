// Guarded access to the page's local storage: a storage failure never stops
// the page.
export function readStorage(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStorage(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // ignored: the value is only a convenience
  }
}

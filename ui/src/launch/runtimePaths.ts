// The worktree folders whose isolated runtime is not stopped, as the runtime
// panel last reported them; the Git worktrees panel refuses to remove them.
let paths: readonly string[] = [];
const listeners = new Set<() => void>();

export const runtimePaths = {
  get: () => paths,
  set(next: readonly string[]) {
    if (next.length === paths.length && next.every((p, i) => p === paths[i])) return;
    paths = Object.freeze([...next]);
    for (const l of [...listeners]) l();
  },
  subscribe(listener: () => void) {
    listeners.add(listener);
    return () => listeners.delete(listener);
  },
};

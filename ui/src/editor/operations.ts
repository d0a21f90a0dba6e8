// What the rest of the application asks of the file editor. The panel
// provides these while it is mounted, which is from its first opening on:
// a caller that needs it before then has it mounted and waits for it.
import type { HostRecord } from "../bridge/backend";

export interface EditorOperations {
  openFile(path: string, line?: number): void;
  openRemoteFile(sourceId: number, host: HostRecord, path: string): Promise<void>;
  formatDocument(): void;
  renameSymbol(): void;
}

let current: EditorOperations | null = null;
const waiting: ((ops: EditorOperations) => void)[] = [];

export function provideEditorOperations(ops: EditorOperations): () => void {
  current = ops;
  for (const give of waiting.splice(0)) give(ops);
  return () => {
    if (current === ops) current = null;
  };
}

export const editorOperations = (): EditorOperations | null => current;

export const EDITOR_UNAVAILABLE_TEXT = "Editor unavailable.";

// The operations once the panel provides them. `loaded` is its code's
// loading, and `mount` (called only when they are not there yet, once the
// code is here) draws the panel: a panel whose code failed to load is never
// drawn, and the caller hears "Editor unavailable." instead of waiting for
// good.
export function editorReady(mount: () => void, loaded: () => Promise<unknown>): Promise<EditorOperations> {
  if (current) return Promise.resolve(current);
  return loaded().then(
    () =>
      new Promise<EditorOperations>((resolve) => {
        if (current) return resolve(current);
        waiting.push(resolve);
        mount();
      }),
    () => {
      throw new Error(EDITOR_UNAVAILABLE_TEXT);
    },
  );
}

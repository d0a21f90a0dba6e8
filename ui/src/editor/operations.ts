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

// The operations once the panel provides them; `mount` (called only when
// they are not there yet) draws the panel.
export function editorReady(mount: () => void): Promise<EditorOperations> {
  if (current) return Promise.resolve(current);
  const ready = new Promise<EditorOperations>((give) => waiting.push(give));
  mount();
  return ready;
}

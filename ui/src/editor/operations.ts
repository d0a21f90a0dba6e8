// What the rest of the application asks of the file editor. The panel
// provides these while it is mounted; without it a remote open fails.
import type { HostRecord } from "../bridge/backend";

export interface EditorOperations {
  openFile(path: string, line?: number): void;
  openRemoteFile(sourceId: number, host: HostRecord, path: string): Promise<void>;
  formatDocument(): void;
  renameSymbol(): void;
}

let current: EditorOperations | null = null;

export function provideEditorOperations(ops: EditorOperations): () => void {
  current = ops;
  return () => {
    if (current === ops) current = null;
  };
}

export const editorOperations = (): EditorOperations | null => current;

export const EDITOR_UNAVAILABLE_TEXT = "Editor unavailable.";

export function openRemoteFileInEditor(sourceId: number, host: HostRecord, path: string): Promise<void> {
  return current ? current.openRemoteFile(sourceId, host, path) : Promise.reject(new Error(EDITOR_UNAVAILABLE_TEXT));
}

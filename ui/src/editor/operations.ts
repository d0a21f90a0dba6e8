// What the rest of the application asks of the file editor. The panel
// provides these while it is mounted.
import type { HostRecord } from "../bridge/backend";

export interface EditorOperations {
  openFile(path: string, line?: number): void;
  openRemoteFile(sourceId: number, host: HostRecord, path: string): Promise<void>;
  formatDocument(): void;
  renameSymbol(): void;
}

let current: EditorOperations | null = null;
// Hand-offs waiting for the panel to mount. The panel's code (most of the
// page's) mounts once the first screen is drawn; a hand-off before that asks
// the root to mount it now (`wanted`) and waits for it.
const waiting: ((ops: EditorOperations) => void)[] = [];
let wanted: () => void = () => {};
export const EDITOR_WAIT_MS = 30_000;

export function provideEditorOperations(ops: EditorOperations): () => void {
  current = ops;
  for (const handOff of waiting.splice(0)) handOff(ops);
  return () => {
    if (current === ops) current = null;
  };
}

// The root: how to mount the panel when a hand-off needs it.
export function onEditorWanted(mount: () => void): () => void {
  wanted = mount;
  return () => {
    if (wanted === mount) wanted = () => {};
  };
}

export const editorOperations = (): EditorOperations | null => current;

export const EDITOR_UNAVAILABLE_TEXT = "Editor unavailable.";

// The panel's operations once it is mounted; fails with EDITOR_UNAVAILABLE_TEXT
// when it does not mount within EDITOR_WAIT_MS.
export function whenEditor(): Promise<EditorOperations> {
  if (current) return Promise.resolve(current);
  return new Promise((resolve, reject) => {
    const handOff = (ops: EditorOperations) => {
      clearTimeout(timer);
      resolve(ops);
    };
    const timer = setTimeout(() => {
      const i = waiting.indexOf(handOff);
      if (i >= 0) waiting.splice(i, 1);
      reject(new Error(EDITOR_UNAVAILABLE_TEXT));
    }, EDITOR_WAIT_MS);
    waiting.push(handOff);
    wanted();
  });
}

export function openRemoteFileInEditor(sourceId: number, host: HostRecord, path: string): Promise<void> {
  return whenEditor().then((ops) => ops.openRemoteFile(sourceId, host, path));
}

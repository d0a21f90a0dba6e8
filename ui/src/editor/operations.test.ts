import { afterEach, expect, test, vi } from "vitest";
import type { HostRecord } from "../bridge/backend";
import { EDITOR_UNAVAILABLE_TEXT, EDITOR_WAIT_MS, onEditorWanted, openRemoteFileInEditor, provideEditorOperations, type EditorOperations } from "./operations";

const host: HostRecord = { host: "h", port: 22, username: "u", auth: "agent" };

function panel(log: string[]): EditorOperations {
  return {
    openFile: (path) => log.push(`open ${path}`),
    openRemoteFile: async (id, _h, path) => void log.push(`remote ${id} ${path}`),
    formatDocument: () => {},
    renameSymbol: () => {},
  };
}

afterEach(() => vi.useRealTimers());

test("a hand-off before the editor has mounted asks the root to mount it and is served once it has", async () => {
  const log: string[] = [];
  const off = onEditorWanted(() => log.push("mount"));
  const opened = openRemoteFileInEditor(3, host, "/etc/hosts");
  expect(log).toEqual(["mount"]);
  const gone = provideEditorOperations(panel(log));
  await opened;
  expect(log).toEqual(["mount", "remote 3 /etc/hosts"]);
  // Mounted: served at once, nothing asked of the root.
  await openRemoteFileInEditor(4, host, "/a");
  expect(log.at(-1)).toBe("remote 4 /a");
  expect(log.filter((l) => l === "mount")).toHaveLength(1);
  gone();
  off();
});

test("an editor that never mounts fails the hand-off with its text, and a later mount does not run it", async () => {
  vi.useFakeTimers();
  const log: string[] = [];
  const opened = openRemoteFileInEditor(5, host, "/b");
  const failed = expect(opened).rejects.toThrow(EDITOR_UNAVAILABLE_TEXT);
  vi.advanceTimersByTime(EDITOR_WAIT_MS);
  await failed;
  const gone = provideEditorOperations(panel(log));
  expect(log).toEqual([]);
  gone();
});

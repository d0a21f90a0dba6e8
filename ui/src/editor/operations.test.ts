import { describe, expect, it, vi } from "vitest";
import { editorReady, provideEditorOperations, type EditorOperations } from "./operations";

const ops = (): EditorOperations => ({ openFile: vi.fn(), openRemoteFile: vi.fn(async () => {}), formatDocument: vi.fn(), renameSymbol: vi.fn() });

describe("editorReady", () => {
  it("mounts the panel once and gives its operations when it provides them, then at once", async () => {
    const mount = vi.fn();
    const ready = editorReady(mount, () => new Promise(() => {}));
    expect(mount).toHaveBeenCalledTimes(1);
    const given = ops();
    const withdraw = provideEditorOperations(given);
    await expect(ready).resolves.toBe(given);
    const again = vi.fn();
    await expect(editorReady(again, () => Promise.reject(new Error("x")))).resolves.toBe(given);
    expect(again).not.toHaveBeenCalled();
    withdraw();
  });

  it("fails with the application's text when the editor's code does not load, and a later panel answers only later callers", async () => {
    const failed = editorReady(() => {}, () => Promise.reject(new Error("network")));
    await expect(failed).rejects.toThrow("Editor unavailable.");
    const later = editorReady(() => {}, () => new Promise(() => {}));
    const given = ops();
    const withdraw = provideEditorOperations(given);
    await expect(later).resolves.toBe(given);
    withdraw();
  });
});

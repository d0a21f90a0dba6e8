import { describe, expect, it, vi } from "vitest";
import { editorReady, provideEditorOperations, type EditorOperations } from "./operations";

const ops = (): EditorOperations => ({ openFile: vi.fn(), openRemoteFile: vi.fn(async () => {}), formatDocument: vi.fn(), renameSymbol: vi.fn() });

describe("editorReady", () => {
  it("mounts the panel once and gives its operations when it provides them, then at once", async () => {
    const mount = vi.fn();
    const ready = editorReady(mount, () => Promise.resolve());
    await vi.waitFor(() => expect(mount).toHaveBeenCalledTimes(1));
    const given = ops();
    const withdraw = provideEditorOperations(given);
    await expect(ready).resolves.toBe(given);
    const again = vi.fn();
    await expect(editorReady(again, () => Promise.reject(new Error("x")))).resolves.toBe(given);
    expect(again).not.toHaveBeenCalled();
    withdraw();
  });

  it("fails with the application's text, drawing nothing, when the editor's code does not load; a later load and panel answer later callers", async () => {
    const mount = vi.fn();
    const failed = editorReady(mount, () => Promise.reject(new Error("network")));
    await expect(failed).rejects.toThrow("Editor unavailable.");
    expect(mount).not.toHaveBeenCalled();
    const later = editorReady(() => {}, () => Promise.resolve());
    const given = ops();
    const withdraw = provideEditorOperations(given);
    await expect(later).resolves.toBe(given);
    withdraw();
  });
});

import { afterEach, describe, expect, it } from "vitest";
import { ask, confirm, message, open, save } from "./dialog";

let calls: [string, unknown][] = [];
function fake(answer: unknown) {
  calls = [];
  (globalThis as Record<string, unknown>).__PELKO_INTERNALS__ = {
    invoke: (cmd: string, args: unknown) => {
      calls.push([cmd, args]);
      return Promise.resolve(answer);
    },
    listen: () => () => {},
  };
}
afterEach(() => delete (globalThis as Record<string, unknown>).__PELKO_INTERNALS__);

describe("dialogs", () => {
  it("questions use the button forms and compare the pressed label with ok", async () => {
    fake("Yes");
    expect(await ask("Delete?", { title: "Hosts", kind: "warning" })).toBe(true);
    expect(calls[0]).toEqual(["plugin:dialog|message", { message: "Delete?", title: "Hosts", kind: "warning", buttons: "YesNo" }]);
    fake("No");
    expect(await ask("Delete?", "Hosts")).toBe(false);
    fake("Delete");
    expect(await confirm("Delete recording?", { okLabel: "Delete", cancelLabel: "Cancel" })).toBe(true);
    expect((calls[0][1] as { buttons: unknown }).buttons).toEqual({ OkCancelCustom: ["Delete", "Cancel"] });
    fake("Cancel");
    expect(await confirm("Sure?")).toBe(false);
    expect((calls[0][1] as { buttons: unknown }).buttons).toBe("OkCancel");
    fake("Yes");
    // A custom ok label without a cancel label: the cancel side reads "No".
    expect(await ask("Run on 12 hosts?", { okLabel: "Run" })).toBe(false);
    expect((calls[0][1] as { buttons: unknown }).buttons).toEqual({ OkCancelCustom: ["Run", "No"] });
  });

  it("plain messages send the single button only when named; file dialogs drop unset keys", async () => {
    fake("Ok");
    await message("Save failed", { title: "Files", kind: "error" });
    expect(calls[0][1]).toEqual({ message: "Save failed", title: "Files", kind: "error" });
    await message("Done", { okLabel: "Close" });
    expect((calls[1][1] as { buttons: unknown }).buttons).toEqual({ OkCustom: "Close" });
    fake(null);
    expect(await open({ directory: true, multiple: false, title: "Choose project folder" })).toBeNull();
    expect(calls[0][1]).toEqual({ options: { directory: true, multiple: false, title: "Choose project folder" } });
    expect(await save({ defaultPath: "pelko-config.json", title: "Export pelko config" })).toBeNull();
    expect(calls[1][1]).toEqual({ options: { defaultPath: "pelko-config.json", title: "Export pelko config" } });
  });
});

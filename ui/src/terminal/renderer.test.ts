import { describe, expect, it } from "vitest";
import { paneRenderer, rendererNote } from "./renderer";

describe("paneRenderer", () => {
  it.each([
    [true, true, "webgl"],
    [undefined, true, "webgl"],
    [false, true, "dom"],
    [true, false, "dom"],
    [undefined, false, "dom"],
    [false, false, "dom"],
  ] as const)("webgl %s, gpu %s: %s", (setting, gpu, want) => {
    expect(paneRenderer(setting, gpu)).toBe(want);
  });
});

describe("rendererNote", () => {
  it("names the renderer in use and why it is not the one chosen", () => {
    expect(rendererNote(true, true)).toBe("Renderer in use: WebGL.");
    expect(rendererNote(false, true)).toBe("Renderer in use: DOM.");
    expect(rendererNote(false, false)).toBe("Renderer in use: DOM.");
    expect(rendererNote(true, false)).toMatch(/^Renderer in use: DOM\. No GPU was found/);
  });
});

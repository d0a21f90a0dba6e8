// Output triggers, the record control and the Replay panel in a real
// browser against a fake bridge: the worker's time limit, a live highlight
// and notice, recording a pane, and the player's seek, search and commands.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { callsOf, emit, startHarness, type PageHarness } from "../support/browser";

let h: PageHarness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const b64 = (s: string) => Buffer.from(s, "utf8").toString("base64");
const responses = {
  load_settings: { value: { webgl: false } },
  save_settings: { value: null },
  create_local_session: { value: 7 },
  write_session: { value: null },
  resize_session: { value: null },
  close_session: { value: null },
  history_load: { value: [] },
  recording_save: { value: null },
  recording_delete: { value: null },
  "plugin:dialog|message": { value: "Delete" },
  "plugin:notification|is_permission_granted": { value: true },
  "plugin:notification|notify": { value: null },
};

async function ready(page: Page) {
  await expect.poll(() => page.locator(".app").getAttribute("data-phase")).toBe("ready");
}

async function openPalette(page: Page, label: string) {
  await page.keyboard.press("Control+Shift+K");
  await page.locator(".palette-input").fill(label);
  await page.keyboard.press("Enter");
}

async function openPane(page: Page) {
  await page.getByRole("button", { name: "New local terminal tab" }).click();
  await page.locator(".pane .xterm").waitFor();
  await expect.poll(() => page.locator(".pane-overlay").count()).toBe(0);
}

describe("output triggers", () => {
  test("a catastrophic pattern times out in the worker while the page keeps drawing", async () => {
    const page = await h.open({ responses });
    await ready(page);
    await openPalette(page, "Output triggers");
    const dialog = page.getByRole("dialog", { name: "Triggers" });
    await dialog.waitFor();
    await dialog.getByRole("button", { name: "+ New trigger" }).click();
    await dialog.getByLabel("Name").fill("Slow");
    await dialog.getByLabel("Pattern (regular expression)").fill("^(a+)+$");
    await dialog.getByLabel("Flags").fill("");
    await page.evaluate(() => {
      const w = window as unknown as { frames_: number };
      w.frames_ = 0;
      const tick = () => {
        w.frames_++;
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    const started = Date.now();
    await dialog.getByLabel("Test against sample text").fill("a".repeat(40) + "!");
    await dialog.getByRole("alert").filter({ hasText: "Trigger matching timed out. Simplify the pattern and save to restart matching." }).waitFor();
    const elapsed = Date.now() - started;
    const frames = await page.evaluate(() => (window as unknown as { frames_: number }).frames_);
    expect(frames).toBeGreaterThan(3);
    expect(elapsed).toBeLessThan(5000);
    // A simple pattern answers.
    await dialog.getByLabel("Pattern (regular expression)").fill("a!");
    await expect.poll(() => dialog.getByRole("status").textContent()).toBe("✓ matches");
    await dialog.getByLabel("Flags").fill("ii");
    await dialog.getByRole("alert").filter({ hasText: "Use only i, m, s, u flags (g/y are ignored)." }).waitFor();
    expect(await dialog.getByRole("button", { name: "Save trigger" }).isDisabled()).toBe(true);
  });

  test("a saved trigger highlights the matching line and notifies once for two lines", async () => {
    const page = await h.open({ responses });
    await ready(page);
    await openPane(page);
    await openPalette(page, "Output triggers");
    const dialog = page.getByRole("dialog", { name: "Triggers" });
    await dialog.getByRole("checkbox", { name: "Enable Errors" }).check();
    await dialog.getByRole("button", { name: "Done" }).click();
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem("pelko.triggers")))!)[0].enabled).toBe(true);
    await emit(page, "session-output", { id: 7, data: b64("ok\r\n\x1b[31mbuild error\x1b[0m\r\nfatal: again\r\n$ ") });
    await expect.poll(() => page.locator(".pane .xterm-decoration-container .xterm-decoration").count()).toBe(2);
    await expect.poll(async () => (await callsOf(page, "plugin:notification|notify")).map((c) => c.args.options)).toEqual([
      { title: "Errors", body: "build error" },
    ]);
  });
});

// The far end of a highlighted row against the same cells of the plain row
// above it, as drawn on the screen, with either renderer.
describe("a highlight covers the whole matching row", () => {
  test.each([false, true])("WebGL renderer: %s", async (webgl) => {
    const page = await h.open({ responses: { ...responses, load_settings: { value: { webgl } } } });
    await ready(page);
    await openPane(page);
    if (webgl) await expect.poll(() => page.locator(".pane .xterm-screen canvas").count()).toBeGreaterThan(0);
    else expect(await page.locator(".pane .xterm-rows").count()).toBe(1);
    await openPalette(page, "Output triggers");
    const dialog = page.getByRole("dialog", { name: "Triggers" });
    await dialog.getByRole("checkbox", { name: "Enable Errors" }).check();
    await dialog.getByRole("button", { name: "Done" }).click();
    await emit(page, "session-output", { id: 7, data: b64("plain line\r\nbuild error\r\n$ ") });
    const decoration = page.locator(".pane .xterm-decoration-container .xterm-decoration");
    await expect.poll(() => decoration.count()).toBe(1);
    const screen = (await page.locator(".pane .xterm-screen").boundingBox())!;
    const row = (await decoration.boundingBox())!;
    expect(row.width).toBeGreaterThan(screen.width * 0.9);
    const farEnd = (top: number) => ({ x: row.x + row.width - 10, y: top + 2, width: 6, height: row.height - 4 });
    const shot = (top: number) => page.screenshot({ clip: farEnd(top) });
    // The row above is a plain one; the two differ once the highlight is drawn.
    await expect.poll(async () => (await shot(row.y)).equals(await shot(row.y - row.height))).toBe(false);
    await page.close();
  });
});

// Three commands with OSC 133 marks, then a resize and a last line.
const osc = (m: string) => `\x1b]133;${m}\x07`;
const frames = [
  [0, `${osc("A")}$ ${osc("B")}echo one\r\n${osc("C")}one\r\n${osc("D;0")}`],
  [400, `${osc("A")}$ ${osc("B")}false\r\n${osc("C")}${osc("D;1")}`],
  [800, `${osc("A")}$ ${osc("C")}needle here\r\n${osc("D")}`],
  [900, "", { cols: 50, rows: 10 }],
  [1200, "last line"],
] as const;
const cast = {
  version: 1, id: "0f6e1d2c-aaaa-4bbb-8ccc-123456789abc", source: "local", startedAt: 1_700_000_000_000, cols: 40, rows: 8, durationMs: 1500, truncated: true,
  frames: frames.map(([t, s, size]) => ({ tOffsetMs: t, bytes: b64(s), ...(size ?? {}) })),
};
const listed = { id: cast.id, startedAt: cast.startedAt, source: "local", durationMs: 1500, truncated: true, cols: 40, rows: 8, sizeBytes: 1, version: 1 };
const replayScreen = (page: Page) =>
  page.evaluate(() => {
    const t = (window as unknown as { pelkoReplay: { term: { buffer: { active: { length: number; getLine(i: number): { translateToString(b: boolean): string } } } } } }).pelkoReplay.term;
    const out: string[] = [];
    for (let i = 0; i < t.buffer.active.length; i++) out.push(t.buffer.active.getLine(i).translateToString(true).trimEnd());
    return out.join("\n").trimEnd();
  });

describe("replay", () => {
  test("list, open, seek to the end and back, search and the command index", async () => {
    const page = await h.open({ responses: { ...responses, recording_list: { value: [listed] }, recording_load: { value: JSON.stringify(cast) } } });
    await ready(page);
    await openPalette(page, "Session recordings");
    const panel = page.getByRole("dialog", { name: "Replay" });
    await panel.getByRole("cell", { name: "0:01.5 · limited" }).waitFor();
    await panel.getByRole("button", { name: "Replay", exact: true }).click();
    const player = panel.getByRole("region", { name: "Recording playback" });
    await player.waitFor();
    await player.getByText("Recording stopped at its size, frame, or duration limit.").waitFor();
    await expect.poll(() => player.locator(".replay-readout").textContent()).toBe("0:00.0 / 0:01.5 · Frame 0 of 5");

    await player.getByRole("slider", { name: "Position" }).fill("1500");
    await expect.poll(() => player.locator(".replay-readout").textContent()).toBe("0:01.5 / 0:01.5 · Frame 5 of 5");
    await expect.poll(() => replayScreen(page)).toBe("$ echo one\none\n$ false\n$ needle here\nlast line");
    await expect.poll(() => page.evaluate(() => (window as any).pelkoReplay.term.cols)).toBe(50);

    await player.getByRole("button", { name: "Previous frame" }).click();
    await expect.poll(() => replayScreen(page)).toBe("$ echo one\none\n$ false\n$ needle here");
    await expect.poll(() => page.evaluate(() => (window as any).pelkoReplay.term.cols)).toBe(50);

    await player.getByRole("searchbox", { name: "Search transcript" }).fill("NEEDLE");
    await player.getByText("1 matches (first 500 shown)").waitFor();
    await player.getByRole("button", { name: /^0:00\.8 .*needle here/ }).click();
    await expect.poll(() => player.locator(".replay-readout").textContent()).toBe("0:00.8 / 0:01.5 · Frame 3 of 5");

    const commands = player.locator(".replay-commands button");
    await expect.poll(() => commands.allTextContents()).toEqual(["0:00.0 echo one · exit 0", "0:00.4 false · exit 1", "0:00.8 Command 3"]);
    await commands.nth(1).click();
    await expect.poll(() => replayScreen(page)).toBe("$ echo one\none\n$ false");

    await panel.getByRole("button", { name: "Delete", exact: true }).click();
    await expect.poll(async () => (await callsOf(page, "recording_delete")).map((c) => c.args.id)).toEqual([cast.id]);
    await expect.poll(() => player.count()).toBe(0);
  });

  test("a recording of duration 0 plays all at once; 250 commands make three pages", async () => {
    const many = { ...cast, durationMs: 0, truncated: false, frames: [{ tOffsetMs: 0, bytes: b64(Array.from({ length: 250 }, (_, i) => `${osc("B")}cmd${i}${osc("C")}`).join("")) }] };
    const page = await h.open({ responses: { ...responses, recording_list: { value: [{ ...listed, durationMs: 0 }] }, recording_load: { value: JSON.stringify(many) } } });
    await ready(page);
    await openPalette(page, "Session recordings");
    const panel = page.getByRole("dialog", { name: "Replay" });
    await panel.getByRole("button", { name: "Replay", exact: true }).click();
    const player = panel.getByRole("region", { name: "Recording playback" });
    await player.getByText("Page 1 of 3").waitFor();
    expect(await player.locator(".replay-commands button").count()).toBe(100);
    await player.getByRole("button", { name: "Later commands" }).click();
    await player.getByText("Page 2 of 3").waitFor();
    expect(await player.locator(".replay-commands button").first().textContent()).toBe("0:00.0 cmd100");
    await player.getByRole("button", { name: "Play" }).click();
    await expect.poll(() => player.locator(".replay-readout").textContent()).toBe("0:00.0 / 0:00.0 · Frame 1 of 1");
  });

  test("a pane records what it shows and its resizes; stop saves a recording that loads", async () => {
    const page = await h.open({ responses });
    await ready(page);
    await openPane(page);
    const control = page.locator(".pane .record-control");
    await control.getByRole("button", { name: "Record" }).click();
    await control.getByText("Recording · local plaintext").waitFor();
    await emit(page, "session-output", { id: 7, data: b64("hello\r\n") });
    await expect.poll(() => page.evaluate(() => (window as any).pelkoWorkspace.paneText())).toContain("hello");
    await page.setViewportSize({ width: 900, height: 600 });
    await control.getByRole("button", { name: "Stop recording" }).click();
    await control.getByText("Recording saved locally.").waitFor();
    const saves = await callsOf(page, "recording_save");
    const last = JSON.parse(saves[saves.length - 1].args.raw as string);
    expect(last.frames[0]).toMatchObject({ bytes: b64("hello\r\n") });
    expect(last.frames.some((f: { cols?: number }) => f.cols !== undefined)).toBe(true);
  });
});

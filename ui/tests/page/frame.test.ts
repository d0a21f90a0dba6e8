// The page frame in a real browser: title bar, status bar, root start-up and
// the settings dialog, against a fake bridge.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { SETTINGS_DEFAULTS } from "../../src/settings/defaults";
import { callsOf, startHarness, WINDOWS_UA, type PageHarness } from "../support/browser";

let h: PageHarness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

describe("frame", () => {
  test("starts on a build without the optional modules and shows its own window buttons", async () => {
    const page = await h.open();
    await expect.poll(() => page.locator(".app").getAttribute("data-phase")).toBe("ready");
    expect(await page.locator(".broadcast-banner-danger").count()).toBe(0);
    expect(await page.locator(".win-controls .win-ctrl").evaluateAll((b) => b.map((x) => x.getAttribute("aria-label")))).toEqual([
      "Minimize", "Maximize", "Close",
    ]);
    expect(await page.locator(".status-id").textContent()).toBe("No session");
    expect(await page.locator(".empty-state p").textContent()).toBe("Your terminal, your rules.");
    await page.getByRole("button", { name: "Minimize" }).click();
    await expect.poll(async () => (await callsOf(page, "plugin:window|minimize")).length).toBe(1);
    expect(await page.title()).toBe("pelko");
    await page.close();
  });

  test("tabs drive the window title; renaming to blanks restores the automatic title", async () => {
    const page = await h.open();
    await page.getByRole("button", { name: "New local terminal tab" }).click();
    await expect.poll(() => page.title()).toBe("pelko — Local");
    await page.locator(".tab-title").dblclick();
    await page.locator(".tab-rename").fill("logs");
    await page.keyboard.press("Enter");
    await expect.poll(() => page.title()).toBe("pelko — logs");
    const titles = (await callsOf(page, "plugin:window|set_title")).map((c) => c.args.value);
    expect(titles).toContain("pelko — logs");
    await page.locator(".tab-title").dblclick();
    await page.locator(".tab-rename").fill("   ");
    await page.keyboard.press("Enter");
    await expect.poll(() => page.title()).toBe("pelko — Local");
    await page.locator(".tab-title").dblclick();
    await page.locator(".tab-rename").fill("ignored");
    await page.keyboard.press("Escape");
    expect(await page.locator(".tab-title").textContent()).toBe("Local");
    // Closing keeps the tab for reopening.
    await page.getByRole("button", { name: "Close tab Local" }).click();
    expect(await page.title()).toBe("pelko");
    await page.getByRole("button", { name: "Reopen closed terminal tab" }).click();
    await expect.poll(() => page.title()).toBe("pelko — Local");
    expect(await page.getByRole("button", { name: "Focus active terminal" }).isDisabled()).toBe(true);
    await page.close();
  });

  test("a failing start-up shows one banner and opens one local tab", async () => {
    const page = await h.open({ responses: { load_settings: { ok: false, error: "settings.json: permission denied" } }, startupTab: true });
    await expect
      .poll(() => page.getByRole("alert").textContent())
      .toBe("Could not load startup configuration: settings.json: permission denied");
    expect(await page.locator(".tab").count()).toBe(1);
    expect(await page.locator(".app").getAttribute("data-phase")).toBe("pending");
    await page.close();
  });

  test("a local pane shows as a local shell without a latency probe", async () => {
    const page = await h.open();
    await page.getByRole("button", { name: "New local terminal tab" }).click();
    expect(await page.locator(".status-id").textContent()).toBe("Local shell");
    expect(await page.locator(".status-latency").count()).toBe(0);
    await page.close();
  });
});

describe("settings", () => {
  const stored = { theme: "No Such Theme", fontSize: 400, scrollback: 5000, custom: "kept", colorize: false };

  test("bad stored values work as defaults and stay stored until changed; every change stores the whole document", async () => {
    const page = await h.open({ responses: { load_settings: { value: stored }, save_settings: { value: null } } });
    await expect.poll(() => page.locator(".app").getAttribute("data-phase")).toBe("ready");
    const bg = await page.locator(".app").evaluate((el) => (el as HTMLElement).style.getPropertyValue("--bg"));
    expect(bg).toBe("#101014");
    await page.getByRole("button", { name: "Open settings" }).click();
    const dialog = page.getByRole("dialog", { name: "Settings" });
    expect(await dialog.getByLabel(/^Font size/).inputValue()).toBe("13");

    // A change elsewhere leaves the values this page cannot use as they were.
    await dialog.getByLabel("Cursor blink").uncheck();
    await expect.poll(async () => (await callsOf(page, "save_settings")).length).toBe(1);
    expect((await callsOf(page, "save_settings"))[0].args.settings).toEqual({ ...SETTINGS_DEFAULTS, ...stored, cursorBlink: false });

    await dialog.getByRole("button", { name: "Nord" }).click();
    await expect.poll(async () => (await callsOf(page, "save_settings")).length).toBe(2);
    const saved = (await callsOf(page, "save_settings"))[1].args.settings as Record<string, unknown>;
    expect(saved).toMatchObject({ theme: "Nord", fontSize: 400, scrollback: 5000, custom: "kept", cursorBlink: false });
    expect(await page.locator(".app").evaluate((el) => (el as HTMLElement).style.getPropertyValue("--bg"))).toBe("#2e3440");

    // Typing in the scrollback field stores nothing until the field is left.
    const scrollback = dialog.getByLabel("Scrollback lines");
    await scrollback.fill("5");
    expect((await callsOf(page, "save_settings")).length).toBe(2);
    await scrollback.press("Tab");
    await expect.poll(async () => (await callsOf(page, "save_settings")).at(-1)?.args.settings).toMatchObject({ scrollback: 1000 });
    expect(await scrollback.inputValue()).toBe("1000");

    // Text fields get no autocorrect, capitals or autocomplete; checkboxes are left alone.
    const family = dialog.getByLabel("Font family");
    expect([await family.getAttribute("autocorrect"), await family.getAttribute("autocapitalize"), await family.getAttribute("autocomplete")]).toEqual(["off", "off", "off"]);
    expect(await dialog.getByLabel("Copy on select").getAttribute("autocorrect")).toBeNull();

    await dialog.getByLabel("Copy on select").uncheck();
    await expect.poll(async () => (await callsOf(page, "save_settings")).at(-1)?.args.settings).toMatchObject({ copyOnSelect: false });
    await page.keyboard.press("Escape");
    expect(await page.getByRole("dialog", { name: "Settings" }).count()).toBe(0);
    await page.close();
  });

  test("a hot key is stored as typed, registered trimmed, and a refusal is reported", async () => {
    const page = await h.open({
      responses: {
        load_settings: { value: {} },
        save_settings: { value: null },
        set_global_hotkey: { ok: false, error: "the key is taken" },
        "plugin:dialog|message": { value: "Ok" },
      },
    });
    await page.getByRole("button", { name: "Open settings" }).click();
    const field = page.getByPlaceholder("blank = off, press Enter to apply");
    await field.fill("  Ctrl+Alt+P ");
    await field.press("Enter");
    await expect.poll(async () => (await callsOf(page, "set_global_hotkey")).at(-1)?.args).toEqual({ accelerator: "Ctrl+Alt+P" });
    expect((await callsOf(page, "save_settings")).at(-1)?.args.settings).toMatchObject({ globalHotkey: "  Ctrl+Alt+P " });
    await expect
      .poll(async () => (await callsOf(page, "plugin:dialog|message")).at(-1)?.args)
      .toMatchObject({ title: "Global hotkey", kind: "error", message: 'Couldn\'t register the global hotkey "Ctrl+Alt+P": the key is taken' });
    await page.close();
  });

  test("the colour reset runs once and marks itself only after a successful save", async () => {
    const page = await h.open({ responses: { load_settings: { value: { colorize: true } }, save_settings: { ok: false, error: "disk full" } }, startupTab: true });
    await expect.poll(async () => (await callsOf(page, "save_settings")).length).toBe(1);
    expect((await callsOf(page, "save_settings"))[0].args.settings).toMatchObject({ colorize: false });
    expect(await page.evaluate(() => localStorage.getItem("pelko.colorizeOffV18"))).toBeNull();
    await page.close();
  });

  test("Windows: the window buttons and the font presets without SF Mono", async () => {
    const page = await h.open({ userAgent: WINDOWS_UA });
    expect(await page.locator(".titlebar-spacer").count()).toBe(0);
    expect(await page.locator(".win-controls .win-ctrl").count()).toBe(3);
    await page.getByRole("button", { name: "Open settings" }).click();
    const presets = await page.locator("#font-presets option").evaluateAll((o) => o.map((x) => (x as HTMLOptionElement).value));
    expect(presets).toHaveLength(5);
    expect(presets.some((p) => p.startsWith("SF Mono"))).toBe(false);
    expect(await page.getByText("Global hotkeys often can’t be registered under Wayland", { exact: false }).count()).toBe(0);
    await page.close();
  });
});

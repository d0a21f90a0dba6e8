// The settings dialog's presentation in a real browser: rows of features
// still to come, flags without effect, the themed controls in every theme,
// the page's drop-down and the shortcut that opens the dialog.
import { afterAll, beforeAll, expect, test } from "vitest";
import { THEMES } from "../../src/settings/themes";
import { callsOf, startHarness, type PageHarness } from "../support/browser";

let h: PageHarness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const rgb = (hex: string) => {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${n >> 16}, ${(n >> 8) & 255}, ${n & 255})`;
};

const settingsResponses = { load_settings: { value: {} }, save_settings: { value: null } };

test("every settings row leads somewhere, no button is dead, flags without effect say so", async () => {
  const page = await h.open({ responses: settingsResponses });
  await page.getByRole("button", { name: "Open settings" }).click();
  const dialog = page.getByRole("dialog", { name: "Settings" });
  for (const row of ["App lock & encrypted vault", "Audit log", "About, Help & Legal", "Check for updates", "Output triggers", "Show welcome"])
    expect(await dialog.locator(".settings-row", { hasText: row }).first().locator("button").count(), row).toBe(1);
  expect(await dialog.locator("button:disabled, input:disabled").count()).toBe(0);
  // Every flag of this build has its effect: none is badged.
  const badged = await dialog.locator("label:has(.settings-tag) > span:not(.settings-tag)").allTextContents();
  expect(badged).toEqual([]);
  for (const label of ["Format on save (trusted projects only)", "Language servers (diagnostics, hover, go-to-definition; trusted projects only)", "Copy on select", "Confirm large paste", "Warn before destructive commands", "Colorize remote output (SSH)", "Inline suggestions (from local history)", "Notify on command completion (needs shell integration)", "Restore sessions on launch", "WebGL renderer (faster)"])
    expect(await dialog.getByLabel(label).locator("xpath=..").textContent(), label).not.toContain("no effect yet");
  await dialog.locator(".settings-row", { hasText: "Output triggers" }).first().locator("button").click();
  await page.getByRole("dialog", { name: "Triggers" }).waitFor();
  expect(await dialog.count()).toBe(0);
  await page.close();
});

test("every theme colours the select, the checkboxes, the switch and the note", async () => {
  const page = await h.open({ responses: { ...settingsResponses, load_settings: { value: { localPersistent: false } } } });
  await page.getByRole("button", { name: "Open settings" }).click();
  const dialog = page.getByRole("dialog", { name: "Settings" });
  for (const theme of THEMES) {
    await dialog.locator(".theme-swatch").nth(THEMES.indexOf(theme)).click();
    await expect.poll(() => page.locator(".app").evaluate((el) => (el as HTMLElement).style.getPropertyValue("--panel"))).toBe(theme.ui.panel);
    const seen = await dialog.evaluate((m) => {
      const style = (sel: string) => getComputedStyle(m.querySelector(sel)!);
      return {
        select: [style(".select").backgroundColor, style(".select").color],
        checked: style(".form-grid input[type='checkbox']:checked").backgroundColor,
        unchecked: style("input[type='checkbox']:not(:checked):not([role])").backgroundColor,
        switchOn: style("input[role='switch']:checked").backgroundColor,
        note: style(".form-note").borderTopWidth,
      };
    });
    expect(seen, theme.name).toEqual({
      select: [rgb(theme.ui.panel), rgb(theme.ui.text)],
      checked: rgb(theme.ui.accent),
      unchecked: rgb(theme.ui.panel),
      switchOn: rgb(theme.ui.accent),
      note: "0px",
    });
  }
  await page.close();
});

test("the cursor-style list: keys and clicks pick, Escape closes only the list", async () => {
  const page = await h.open({ responses: settingsResponses });
  await page.getByRole("button", { name: "Open settings" }).click();
  const select = page.getByRole("combobox", { name: "Cursor style" });
  expect(await select.textContent()).toBe("Block");
  await select.focus();
  await page.keyboard.press("ArrowDown");
  await expect.poll(() => select.textContent()).toBe("Bar");
  await expect.poll(async () => (await callsOf(page, "save_settings")).at(-1)?.args.settings).toMatchObject({ cursorStyle: "bar" });
  await page.keyboard.press("Enter");
  expect(await page.getByRole("listbox").count()).toBe(1);
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  await expect.poll(() => select.textContent()).toBe("Underline");
  await select.click();
  await page.keyboard.press("Escape");
  expect(await page.getByRole("listbox").count()).toBe(0);
  expect(await page.getByRole("dialog", { name: "Settings" }).count()).toBe(1);
  await select.click();
  await page.getByRole("option", { name: "Block" }).click();
  await expect.poll(() => select.textContent()).toBe("Block");
  await page.keyboard.press("Escape");
  expect(await page.getByRole("dialog", { name: "Settings" }).count()).toBe(0);
  await page.close();
});

test("Ctrl+Shift+, opens the settings, as the gear's tooltip says", async () => {
  const page = await h.open({ responses: settingsResponses });
  await expect.poll(() => page.locator(".app").getAttribute("data-phase")).toBe("ready");
  expect(await page.getByRole("button", { name: "Open settings" }).getAttribute("title")).toBe("Settings (Ctrl+Shift+,)");
  await page.keyboard.press("Control+Shift+Comma");
  expect(await page.getByRole("dialog", { name: "Settings" }).count()).toBe(1);
  await page.close();
});

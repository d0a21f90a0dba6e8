// The settings dialog's sync section in a real browser: when "Enable sync"
// may be pressed, and a failed enable shown in the section with the code
// kept out of every stored document.
import { afterAll, beforeAll, expect, test } from "vitest";
import { callsOf, startHarness, type PageHarness } from "../support/browser";

let h: PageHarness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

test("Enable sync waits for a saved new code or a typed one; a failure stays in the section", async () => {
  const page = await h.open({
    responses: {
      load_settings: { value: {} },
      save_settings: { value: null },
      sync_status: { value: { enabled: false } },
      sync_enable: { ok: false, error: "Couldn't access platform secure storage: no bus" },
    },
  });
  await page.getByRole("button", { name: "Open settings" }).click();
  const dialog = page.getByRole("dialog", { name: "Settings" });
  const enable = dialog.getByRole("button", { name: "Enable sync" });

  await dialog.getByRole("button", { name: "Set up →" }).click();
  const code = await dialog.getByLabel("Your sync code").inputValue();
  expect(code).toMatch(/^([A-HJKMNP-TV-Z2-9]{5}-){5}[A-HJKMNP-TV-Z2-9]$/);
  expect(await enable.isDisabled()).toBe(true);
  await dialog.getByLabel("I've saved my sync code somewhere safe").check();
  expect(await enable.isDisabled()).toBe(false);
  await dialog.getByRole("button", { name: "Cancel" }).click();

  await dialog.getByRole("button", { name: "I have a code" }).click();
  const field = dialog.getByLabel("Sync code");
  await field.fill("   ");
  expect(await enable.isDisabled()).toBe(true);
  await field.fill("  ABCDE-FGHJK  ");
  await enable.click();
  await expect.poll(() => dialog.locator(".sync-error").textContent()).toBe("Couldn't access platform secure storage: no bus");
  expect((await callsOf(page, "sync_enable")).map((c) => c.args)).toEqual([{ passphrase: "ABCDE-FGHJK" }]);
  const saved = JSON.stringify(await callsOf(page, "save_settings"));
  expect(saved).not.toContain("ABCDE");
  expect(await page.evaluate(() => JSON.stringify(localStorage))).not.toContain("ABCDE");
  await page.close();
});

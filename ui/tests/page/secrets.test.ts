// The vault-secrets section of the settings dialog against a fake vault.
import { afterAll, beforeAll, expect, test } from "vitest";
import { callsOf, startHarness, type PageHarness } from "../support/browser";

let h: PageHarness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const openVault = {
  vault_status: { value: { enabled: true, unlocked: true } },
  vault_load_hosts: { value: [] },
  vault_list_secret_names: { value: ["TOKEN"] },
};

test("names are checked before anything is sent; an existing name is replaced", async () => {
  const page = await h.open({ responses: { ...openVault, vault_set_secret: { value: null } } });
  await page.getByRole("button", { name: "Open settings" }).click();
  await expect.poll(() => page.getByText("${vault:TOKEN}", { exact: true }).count()).toBe(1);
  const name = page.getByPlaceholder("NAME (letters, digits, _)");
  const value = page.getByPlaceholder("value (write-only)");
  await name.fill("1BAD");
  await value.fill("v");
  expect(await page.getByText("Name must be letters, digits and underscores", { exact: false }).count()).toBe(1);
  expect(await page.getByRole("button", { name: "Add", exact: true }).isDisabled()).toBe(true);
  await name.fill("A".repeat(129));
  expect(await page.getByRole("button", { name: "Add", exact: true }).isDisabled()).toBe(true);
  await name.fill(" TOKEN ");
  expect(await page.getByText("A secret named TOKEN already exists — saving replaces its value.").count()).toBe(1);
  await value.press("Enter");
  await expect.poll(async () => (await callsOf(page, "vault_set_secret")).map((c) => c.args)).toEqual([
    { name: "TOKEN", value: "v" },
  ]);
  expect(await name.inputValue()).toBe("");
  await page.close();
});

test("a failed save never shows the typed value; delete asks in place", async () => {
  const page = await h.open({
    responses: {
      ...openVault,
      vault_set_secret: { ok: false, error: "cannot store hunter2 now" },
      vault_delete_secret: { value: null },
    },
  });
  await page.getByRole("button", { name: "Open settings" }).click();
  await page.getByPlaceholder("NAME (letters, digits, _)").fill("NEW_1");
  await page.getByPlaceholder("value (write-only)").fill("hunter2");
  await page.getByRole("button", { name: "Add", exact: true }).click();
  await expect.poll(() => page.getByText("cannot store •••••••• now").count()).toBe(1);
  expect(await page.getByText("hunter2", { exact: false }).count()).toBe(0);
  await page.getByRole("button", { name: "Delete secret TOKEN" }).click();
  expect(await page.getByText("Delete TOKEN?").count()).toBe(1);
  await page.getByRole("button", { name: "Delete", exact: true }).click();
  await expect.poll(async () => (await callsOf(page, "vault_delete_secret")).map((c) => c.args)).toEqual([{ name: "TOKEN" }]);
  await page.close();
});

test("a locked vault shows only the locked row", async () => {
  // Settings cannot be opened under the lock screen: they are open when the vault locks.
  const page = await h.open({ responses: { ...openVault, vault_lock: { value: null } } });
  await page.getByRole("button", { name: "Open settings" }).click();
  await expect.poll(() => page.getByText("${vault:TOKEN}", { exact: true }).count()).toBe(1);
  const listed = (await callsOf(page, "vault_list_secret_names")).length;
  await page.getByRole("button", { name: "Lock now" }).click();
  await expect.poll(() => page.locator(".lockscreen[data-mode=unlock]").count()).toBe(1);
  expect(await page.getByPlaceholder("NAME (letters, digits, _)").count()).toBe(0);
  expect(await page.getByText("Unlock the vault to manage secrets", { exact: false }).count()).toBe(1);
  expect(await page.getByText("${vault:TOKEN}", { exact: true }).count()).toBe(0);
  expect((await callsOf(page, "vault_list_secret_names")).length).toBe(listed);
  // The keyboard stays on the lock screen; the dialog below keeps still.
  for (const key of ["Tab", "Tab", "Escape"]) {
    await page.keyboard.press(key);
    expect(await page.evaluate(() => !!document.activeElement?.closest(".lockscreen")), key).toBe(true);
  }
  expect(await page.getByRole("dialog", { name: "Settings" }).count()).toBe(1);
  await page.close();
});

test("the biometric unlock reads as unavailable on this platform, its switch off and disabled", async () => {
  const page = await h.open({
    responses: { ...openVault, biometric_available: { value: false }, biometric_has: { value: false } },
  });
  await page.getByRole("button", { name: "Open settings" }).click();
  const row = page.locator(".settings-row", { hasText: "Unlock with system keyring" });
  await expect.poll(() => row.textContent()).toContain("Unavailable");
  expect(await row.textContent()).toContain("Biometric unlock is not available on this platform.");
  const toggle = row.getByRole("switch");
  expect([await toggle.isChecked(), await toggle.isDisabled()]).toEqual([false, true]);
  await page.close();
});

// The vault's lock screen in a real browser against a fake core: its window
// buttons, "Enable & lock", the passcode rule, a refused passcode, and where
// the keyboard goes once the vault opens.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { callsOf, startHarness, type PageHarness } from "../support/browser";

let h: PageHarness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const respond = (page: Page, cmd: string, answer: unknown) =>
  page.evaluate(
    ([c, a]) => (window as unknown as { pelkoFake: { respond(c: string, a: unknown): void } }).pelkoFake.respond(c as string, a),
    [cmd, answer] as const,
  );
const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLInputElement | null;
    return {
      label: el?.getAttribute("aria-label") ?? null,
      inTerminal: !!el?.closest(".pane .xterm"),
      inSettings: !!el?.closest("[role=dialog][aria-label=Settings]"),
      selected: el && "selectionStart" in el ? el.value.slice(el.selectionStart ?? 0, el.selectionEnd ?? 0) : null,
    };
  });

test("Enable & lock locks; the window buttons stay; a refused passcode is selected; the keyboard comes back", async () => {
  const page = await h.open({
    responses: {
      load_settings: { value: { webgl: false } },
      save_settings: { value: null },
      load_hosts: { value: [] },
      create_local_session: { value: 7 },
      write_session: { value: null },
      resize_session: { value: null },
      history_load: { value: [] },
      vault_enable: { value: null },
      vault_lock: { value: null },
      vault_unlock: { value: false },
      vault_load_hosts: { value: [] },
      audit_append: { value: null },
      biometric_available: { value: false },
      biometric_has: { value: false },
      "plugin:window|is_maximized": { value: false },
      "plugin:window|minimize": { value: null },
    },
  });
  await expect.poll(() => page.locator(".app").getAttribute("data-phase")).toBe("ready");
  await page.getByRole("button", { name: "New local terminal tab" }).click();
  await page.locator(".pane .xterm").waitFor();
  await page.getByRole("button", { name: "Open settings" }).click();
  await page.getByRole("button", { name: /Enable →/ }).click();

  const lock = page.locator(".lockscreen");
  await page.locator(".lockscreen[data-mode=set]").waitFor();
  // The rule stands under the field before the first try.
  expect(await lock.locator(".lock-rule").textContent()).toBe("Use at least 8 characters.");
  expect(await lock.locator(".lock-error").count()).toBe(0);
  // The window can be minimised, maximised and closed while the screen is up.
  for (const name of ["Minimize", "Maximize", "Close"]) expect(await lock.getByRole("button", { name, exact: true }).count()).toBe(1);
  await lock.getByRole("button", { name: "Minimize" }).click();
  await expect.poll(async () => (await callsOf(page, "plugin:window|minimize")).length).toBe(1);

  await lock.getByLabel("Passcode", { exact: true }).fill("short");
  await lock.getByLabel("Confirm passcode").fill("short");
  await page.keyboard.press("Enter");
  await expect.poll(() => lock.locator(".lock-error").textContent()).toBe("Use at least 8 characters.");
  expect(await focused(page)).toMatchObject({ label: "Passcode", selected: "short" });
  await page.keyboard.type("pelko-pass-1");
  await lock.getByLabel("Confirm passcode").fill("pelko-pass-1");
  await page.keyboard.press("Enter");

  // Enabled, then locked at once: the passcode just set is asked for.
  await page.locator(".lockscreen[data-mode=unlock]").waitFor();
  expect((await callsOf(page, "vault_enable"))[0].args).toMatchObject({ passcode: "pelko-pass-1" });
  await expect.poll(async () => (await callsOf(page, "vault_lock")).length).toBe(1);
  expect(await lock.locator("h2").textContent()).toBe("Locked");

  const field = lock.getByLabel("Passcode", { exact: true });
  await field.fill("pelko-pass-2");
  await page.keyboard.press("Enter");
  await expect.poll(() => lock.locator(".lock-error").textContent()).toBe("Incorrect passcode");
  await expect.poll(() => focused(page)).toMatchObject({ label: "Passcode", selected: "pelko-pass-2" });
  await respond(page, "vault_unlock", { value: true });
  await page.keyboard.type("pelko-pass-1");
  expect(await field.inputValue()).toBe("pelko-pass-1");
  await page.keyboard.press("Enter");
  await lock.waitFor({ state: "detached" });
  expect((await callsOf(page, "vault_unlock")).map((c) => c.args.passcode)).toEqual(["pelko-pass-2", "pelko-pass-1"]);

  // The settings it was enabled from are on top again; once they close, the terminal has the keyboard.
  await expect.poll(async () => (await focused(page)).inSettings).toBe(true);
  await page.keyboard.press("Escape");
  await expect.poll(async () => (await focused(page)).inTerminal).toBe(true);
  await page.close();
});

test("a vault locked at start makes no session before the unlock; then the start's one tab gets one", async () => {
  const page = await h.open({
    responses: {
      load_settings: { value: { webgl: false } },
      save_settings: { value: null },
      vault_status: { value: { enabled: true, unlocked: false } },
      load_hosts: { value: [] },
      create_local_session: { value: 7 },
      write_session: { value: null },
      resize_session: { value: null },
      history_load: { value: [] },
      vault_unlock: { value: true },
      vault_load_hosts: { value: [] },
      biometric_available: { value: false },
      biometric_has: { value: false },
    },
    startupTab: true,
  });
  const lock = page.locator(".lockscreen[data-mode=unlock]");
  await lock.waitFor();
  // Whatever the start makes before its lock screen, it has asked for by now.
  expect(await callsOf(page, "create_local_session")).toEqual([]);
  expect(await page.locator(".tab").count()).toBe(0);

  await lock.getByLabel("Passcode", { exact: true }).fill("pelko-pass-1");
  await page.keyboard.press("Enter");
  await lock.waitFor({ state: "detached" });
  await page.locator(".pane .xterm").waitFor();
  await expect.poll(async () => (await callsOf(page, "create_local_session")).length).toBe(1);
  expect(await page.locator(".tab").count()).toBe(1);
  await page.close();
});

// The update dialog, banner and notice, and the About dialog, in a real
// browser over the fake bridge. A Windows page stands for a build with
// in-app updates; the default page is this platform's, which has none.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { callsOf, emit, startHarness, WINDOWS_UA, type PageHarness } from "../support/browser";

let h: PageHarness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

// The automatic check is off except where a test is about it.
const NO_AUTO = { load_settings: { value: { autoCheckUpdates: false } }, save_settings: { value: null } };
const OFFER = { rid: 7, version: "0.44.0", currentVersion: "0.43.16", body: "  Faster SFTP.\nNew themes.  ", date: "2026-12-01T00:00:00Z" };

async function openSettingsRow(page: Page, action: string) {
  await page.getByRole("button", { name: "Open settings" }).click();
  await page.getByRole("button", { name: action }).click();
}

// Holds the install call open and lets the test send its channel's messages.
async function holdInstall(page: Page) {
  await page.evaluate(() => {
    const w = window as unknown as Record<string, any>;
    const inner = w.__PELKO_INTERNALS__.invoke;
    w.__PELKO_INTERNALS__.invoke = (cmd: string, args: Record<string, unknown>) => {
      if (cmd !== "plugin:updater|download_and_install") return inner(cmd, args);
      w.pelkoFake.calls.push({ cmd, args });
      return new Promise((resolve, reject) => (w.pendingInstall = { resolve, reject }));
    };
  });
}

test("a manual check with no update says so; a found update shows its notes and date", async () => {
  const page = await h.open({ userAgent: WINDOWS_UA, responses: { ...NO_AUTO, "plugin:updater|check": { value: null } } });
  await openSettingsRow(page, "Check now →");
  const dialog = page.getByRole("dialog", { name: "Software update" });
  await expect.poll(() => dialog.textContent()).toContain("You're on the latest version.");
  await dialog.getByRole("button", { name: "OK" }).click();
  await expect.poll(() => dialog.count()).toBe(0);

  await page.evaluate((offer) => (window as any).pelkoFake.respond("plugin:updater|check", { value: offer }), OFFER);
  await openSettingsRow(page, "Check now →");
  await expect.poll(() => dialog.textContent()).toContain("Version 0.44.0 is available.");
  expect(await dialog.locator(".update-notes").textContent()).toBe("Faster SFTP.\nNew themes.");
  expect(await dialog.locator(".update-date").textContent()).toMatch(/ · .*2026/);
  await dialog.getByRole("button", { name: "Later" }).click();
  await expect.poll(() => dialog.count()).toBe(0);
  await page.close();
});

test("installing shows progress, cannot be closed meanwhile, and a failure can be tried again", async () => {
  const page = await h.open({ userAgent: WINDOWS_UA, responses: { ...NO_AUTO, "plugin:updater|check": { value: OFFER } } });
  await holdInstall(page);
  await openSettingsRow(page, "Check now →");
  const dialog = page.getByRole("dialog", { name: "Software update" });
  await dialog.getByRole("button", { name: "Update now" }).click();
  await expect.poll(async () => (await callsOf(page, "plugin:updater|download_and_install")).length).toBe(1);
  const [call] = await callsOf(page, "plugin:updater|download_and_install");
  expect(call.args.rid).toBe(7);
  const channel = `pelko://channel/${String(call.args.onEvent).split(":")[1]}`;
  await emit(page, channel, { event: "Started", data: { contentLength: 2000 } });
  await emit(page, channel, { event: "Progress", data: { chunkLength: 500 } });
  await expect.poll(() => dialog.locator(".update-progress-label").textContent()).toBe("25%");
  expect(await dialog.getByRole("button", { name: "Updating…" }).isDisabled()).toBe(true);
  await page.keyboard.press("Escape");
  expect(await dialog.count()).toBe(1);
  await page.evaluate(() => (window as any).pendingInstall.reject("error sending request"));
  await expect.poll(() => dialog.getByRole("alert").textContent()).toBe("Update failed — check your connection and try again.");

  // Again, now with an unknown length, to the end and the restart.
  await dialog.getByRole("button", { name: "Try again" }).click();
  await expect.poll(async () => (await callsOf(page, "plugin:updater|download_and_install")).length).toBe(2);
  const second = (await callsOf(page, "plugin:updater|download_and_install"))[1];
  const channel2 = `pelko://channel/${String(second.args.onEvent).split(":")[1]}`;
  await emit(page, channel2, { event: "Started", data: {} });
  await emit(page, channel2, { event: "Progress", data: { chunkLength: 1572864 } });
  await expect.poll(() => dialog.locator(".update-progress-label").textContent()).toBe("1.5 MB");
  expect(await dialog.locator(".progress-fill").getAttribute("style")).toContain("opacity: 0.4");
  await emit(page, channel2, { event: "Finished" });
  await expect.poll(() => dialog.textContent()).toContain("Update installed. The app will restart to finish.");
  await page.evaluate(() => (window as any).pendingInstall.resolve(null));
  await expect.poll(async () => (await callsOf(page, "plugin:process|restart")).length).toBe(1);
  await page.close();
});

test("the automatic check opens the dialog once per version, then only the banner", async () => {
  const page = await h.open({ userAgent: WINDOWS_UA, responses: { "plugin:updater|check": { value: OFFER } } });
  const dialog = page.getByRole("dialog", { name: "Software update" });
  await expect.poll(() => dialog.count()).toBe(1);
  expect(await page.evaluate(() => localStorage.getItem("pelko.update.promptedVersion"))).toBe("0.44.0");
  await dialog.getByRole("button", { name: "Later" }).click();
  await page.reload();
  const banner = page.getByRole("status").filter({ hasText: "Version 0.44.0 is available." });
  await expect.poll(() => banner.count()).toBe(1);
  expect(await dialog.count()).toBe(0);
  await banner.getByRole("button", { name: "Update now" }).click();
  await expect.poll(() => dialog.textContent()).toContain("Version 0.44.0 is available.");
  expect(await banner.count()).toBe(0);
  await page.close();
});

test("this platform's check shows the package-manager notice; About opens links through the desktop", async () => {
  const page = await h.open({
    responses: { "plugin:app|version": { value: "0.43.17" }, open_external: { value: null }, open_support_email: { value: null } },
  });
  await openSettingsRow(page, "Check now →");
  const notice = page.getByRole("status").filter({ hasText: "package manager" });
  await expect.poll(() => notice.textContent()).toContain("https://pelko.app/download");
  expect(await page.getByRole("dialog", { name: "Software update" }).count()).toBe(0);
  await notice.getByRole("button", { name: "Dismiss" }).click();
  await expect.poll(() => notice.count()).toBe(0);

  await page.getByRole("button", { name: "Open settings" }).click();
  await page.getByText("About, Help & Legal").locator("..").getByRole("button").click();
  const about = page.getByRole("dialog", { name: "About" });
  await expect.poll(() => about.locator(".about-facts").textContent()).toContain("0.43.17");
  expect(await page.getByRole("dialog", { name: "Settings" }).count()).toBe(0);
  await about.getByRole("link", { name: "pelko.app", exact: true }).click();
  await about.getByRole("link", { name: "support@pelko.app" }).click();
  expect((await callsOf(page, "open_external")).map((c) => c.args)).toEqual([{ url: "https://pelko.app" }]);
  expect((await callsOf(page, "open_support_email")).length).toBe(1);
  expect(page.url()).toBe(h.url);
  for (const tab of ["Help", "License", "Terms", "Privacy", "About"]) {
    await about.getByRole("tab", { name: tab }).click();
    expect(await about.getByRole("tab", { name: tab }).getAttribute("aria-selected")).toBe("true");
  }
  await about.getByRole("tab", { name: "Help" }).click();
  expect(await about.locator(".about-shortcuts tr").count()).toBeGreaterThan(10);
  // The About dialog's own check shows the notice and stays open.
  await about.getByRole("tab", { name: "About" }).click();
  await about.getByRole("button", { name: "Check for updates" }).click();
  await expect.poll(() => notice.count()).toBe(1);
  await page.keyboard.press("Escape");
  await expect.poll(() => about.count()).toBe(0);
  await page.close();
});

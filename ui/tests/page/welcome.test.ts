// The start's greeting in a real browser over the fake bridge: it waits for
// more urgent dialogs, shows once, and the release page follows a version.
import { afterAll, beforeAll, expect, test } from "vitest";
import { emit, startHarness, type PageHarness } from "../support/browser";

let h: PageHarness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

test("the welcome page gives way to a host-key question and comes back once it is answered", async () => {
  const page = await h.open({ welcome: true, responses: { respond_host_key: { value: null } } });
  const welcome = page.getByRole("dialog", { name: "Welcome to Pelko" });
  await expect.poll(() => welcome.count()).toBe(1);
  await emit(page, "host-key-request", {
    reqId: 1, host: "example.org", port: 22, fingerprint: "SHA256:abc", changed: false, unverifiable: false,
    keyType: "ssh-ed25519",
  });
  const question = page.getByRole("dialog").filter({ hasText: "example.org" });
  await expect.poll(() => question.count()).toBe(1);
  expect(await welcome.count()).toBe(0);
  await question.getByRole("button", { name: "Reject host key and abort" }).click();
  await expect.poll(() => welcome.count()).toBe(1);
  expect(await welcome.locator(".onboarding-points kbd").allTextContents()).toEqual(["Ctrl+Shift+K", "Ctrl+Shift+,"]);
  await welcome.getByRole("button", { name: "Get started" }).click();
  await expect.poll(() => welcome.count()).toBe(0);
  expect(
    await page.evaluate(() => [localStorage.getItem("pelko.onboarding.seenWelcome"), localStorage.getItem("pelko.onboarding.lastSeenVersion")]),
  ).toEqual(["true", "0.43.16"]);
  // A reload with the same version greets no more.
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.onboarding === "decided");
  expect(await page.locator(".onboarding-dialog").count()).toBe(0);
});

test("an upgrade to a version with highlights shows them once; Escape closes", async () => {
  const page = await h.open({ welcome: true, responses: { "plugin:app|version": { value: "0.9.2" } } });
  // The welcome page comes first on a fresh start; then pretend an older version was seen.
  await page.getByRole("dialog", { name: "Welcome to Pelko" }).getByRole("button", { name: "Get started" }).click();
  await page.evaluate(() => localStorage.setItem("pelko.onboarding.lastSeenVersion", "v0.9.0"));
  await page.reload();
  const notes = page.getByRole("dialog", { name: "What's new in v0.9.2" });
  await expect.poll(() => notes.count()).toBe(1);
  expect(await notes.locator(".onboarding-points li").count()).toBeGreaterThan(0);
  await page.keyboard.press("Escape");
  await expect.poll(() => notes.count()).toBe(0);
  expect(await page.evaluate(() => localStorage.getItem("pelko.onboarding.lastSeenVersion"))).toBe("0.9.2");
  await page.reload();
  await page.waitForFunction(() => document.documentElement.dataset.onboarding === "decided");
  expect(await notes.count()).toBe(0);
});

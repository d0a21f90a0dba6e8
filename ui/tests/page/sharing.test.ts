// The team sharing panel with sync off: the device identity still shows and
// copies; the roster, sharing and inbox say they wait for team sync; a
// failing identity read is shown with its retry.
import { afterAll, beforeAll, expect, test } from "vitest";
import { callsOf, startHarness, type PageHarness } from "../support/browser";

let h: PageHarness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const identity = { memberId: "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", publicKey: "AQ==", fingerprint: "0123 4567 89ab cdef 0123" };

test("with sync off the identity shows and copies; roster, share and inbox wait for sync", async () => {
  const page = await h.open({
    responses: { sharing_identity_public: { value: identity }, load_snippets: { value: [] }, "plugin:clipboard-manager|write_text": { value: null } },
  });
  await page.evaluate(() => (window as any).pelkoWorkspace.openSharing());
  const panel = page.getByRole("dialog", { name: "Team sealed sharing" });
  await expect.poll(() => panel.locator(".sharing-fingerprint").first().textContent()).toBe("0123 4567 89ab cdef 0123");
  const text = await panel.innerText();
  for (const line of [
    "Team cloud sync is not running. Enable sync (Settings → Sync) to load the roster, share, and receive grants. Your device identity is shown below and needs no sync.",
    "0123456789abcdef…",
    "Roster loads when team sync is running.",
    "Inbox loads when team sync is running.",
  ]) expect(text).toContain(line);
  expect(await panel.getByRole("button", { name: "Publish me to the team" }).isDisabled()).toBe(true);
  expect(await panel.getByRole("button", { name: "Seal & share" }).isDisabled()).toBe(true);
  await panel.getByRole("button", { name: "Copy my public key" }).click();
  await expect.poll(() => panel.locator(".sharing-message").textContent()).toBe("Public key copied — send it to a teammate to be added.");
  expect((await callsOf(page, "plugin:clipboard-manager|write_text")).map((c) => c.args)).toEqual([{ text: "AQ==" }]);
  await page.close();
});

test("an identity that cannot be read is said so, with a retry", async () => {
  const page = await h.open({ responses: { sharing_identity_public: { ok: false, error: "Couldn't access platform secure storage: no bus" } } });
  await page.evaluate(() => (window as any).pelkoWorkspace.openSharing());
  const panel = page.getByRole("dialog", { name: "Team sealed sharing" });
  await expect.poll(() => panel.locator(".sharing-local-error").textContent()).toBe(
    "Could not load device identity: Couldn't access platform secure storage: no bus Could not load local snippets: command load_snippets is not available in this build Retry local data",
  );
  expect(await panel.innerText()).toContain("Device identity unavailable. Retry local data above.");
  await page.close();
});

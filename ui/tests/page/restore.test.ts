// The page's side of the save handshake, against a fake bridge: every save
// request is answered with its id once the core has stored the layout, and
// the layout is written only once the start-up restore has run; a layout an
// older version left in the page's storage is restored and moved to the
// core; a restored file tab waits for its host.
import { afterAll, beforeAll, expect, test } from "vitest";
import { callsOf, emit, startHarness, type PageHarness } from "../support/browser";

let h: PageHarness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

// The texts the page gave the core to store, oldest first.
const saved = async (page: import("playwright-core").Page) =>
  (await callsOf(page, "save_session_snapshot")).map((c) => c.args.snapshot as string | null);
const legacy = (page: import("playwright-core").Page) => page.evaluate(() => localStorage.getItem("pelko.session.v1"));

test("a save request before the workspace is ready is answered and writes nothing", async () => {
  const page = await h.open({
    responses: { vault_status: { value: { enabled: true, unlocked: false } }, complete_session_save: { value: null } },
  });
  await expect.poll(() => page.locator(".app").getAttribute("data-phase")).toBe("locked");
  await emit(page, "session-save-request", { requestId: 3 });
  await expect.poll(async () => (await callsOf(page, "complete_session_save")).map((c) => c.args)).toEqual([{ requestId: 3 }]);
  expect(await saved(page)).toEqual([]);
  await page.close();
});

test("once ready, a save request writes the layout and then answers", async () => {
  const page = await h.open({ responses: { complete_session_save: { value: null } }, startupTab: true });
  await page.locator(".tab").waitFor();
  await emit(page, "session-save-request", { requestId: 1 });
  await expect.poll(async () => (await callsOf(page, "complete_session_save")).length).toBe(1);
  // The layout the core held when the request was answered.
  const calls = await page.evaluate(() =>
    (window as unknown as { pelkoFake: { calls: { cmd: string; args: { snapshot?: string } }[] } }).pelkoFake.calls,
  );
  const before = calls.slice(0, calls.findIndex((c) => c.cmd === "complete_session_save"));
  const snapshot = JSON.parse(before.filter((c) => c.cmd === "save_session_snapshot").at(-1)?.args.snapshot ?? "null");
  expect(snapshot).toMatchObject({ version: 1, activeTabIndex: 0, panes: [{ kind: "local" }] });
  expect(snapshot.tabs).toHaveLength(1);
  await page.close();
});

test("a restored file tab says it is reconnecting; when that fails it says why and Reconnect tries again", async () => {
  const host = { id: "h1", label: "box", host: "192.0.2.9", port: 22, username: "ann", auth: "password" };
  const page = await h.open({ responses: { load_hosts: { value: [host] }, secret_get: { value: null }, secret_set: { value: null } } });
  await page.addInitScript(() =>
    localStorage.setItem("pelko.session.v1", JSON.stringify({ version: 1, tabs: [], panes: [], activeTabIndex: -1, fileTabs: [{ hostId: "h1" }] })),
  );
  await page.reload();
  const waiting = page.locator(".files-waiting");
  const ask = page.getByRole("dialog", { name: "Connect to box" });
  await ask.waitFor();
  expect(await waiting.textContent()).toBe("Reconnecting to box…");
  await ask.getByRole("button", { name: "Cancel" }).click();
  await expect.poll(() => waiting.getByRole("alert").textContent()).toBe("Couldn’t reconnect to box: Connection cancelled");

  await waiting.getByRole("button", { name: "Reconnect" }).click();
  await ask.waitFor();
  expect(await waiting.textContent()).toBe("Reconnecting to box…");
  await ask.locator("input[type=password]").fill("right");
  await ask.getByRole("button", { name: "Connect" }).click();
  // Resolved: the file manager takes the tab's place.
  await expect.poll(() => waiting.count()).toBe(0);
  expect(await page.locator(".tab").count()).toBe(1);
  // The layout is the core's now; the page's older copy is gone.
  expect(JSON.parse((await saved(page)).at(-1) ?? "null")).toMatchObject({ fileTabs: [{ hostId: "h1" }] });
  expect(await legacy(page)).toBeNull();
  await page.close();
});

// The API client panel of an SSH project in a real browser against the fake
// bridge: while a request runs on the host, the vault locks; the run is
// cancelled through the core and Send stays disabled until the vault opens.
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

const host = { id: "fx", label: "fixture", host: "127.0.0.1", port: 2222, username: "dev", auth: "agent" };
const project = { id: "r1", name: "Shop", location: { kind: "ssh", hostId: "fx" }, root: "/srv/app", trust: "trusted" };

const openTool = (page: Page, id: string) =>
  page.evaluate((id) => (window as unknown as { pelkoWorkspace: { openTool(id: string): void } }).pelkoWorkspace.openTool(id), id);

test("locking the vault cancels the SSH request in flight and disables Send", async () => {
  const page = await h.open({
    responses: {
      load_settings: { value: { webgl: false } },
      save_settings: { value: null },
      vault_status: { value: { enabled: true, unlocked: true } },
      vault_load_hosts: { value: [host] },
      vault_lock: { value: null },
      load_projects: { value: [project] },
      audit_append: { value: null },
      biometric_available: { value: false },
      biometric_has: { value: false },
      exec_run: { value: "curl-1" },
      exec_cancel: { value: null },
    },
  });
  await page.waitForSelector(".app[data-phase='ready']");
  await openTool(page, "projects");
  await page.getByRole("button", { name: "Open Shop", exact: true }).click();
  await openTool(page, "apiClient");
  const panel = page.locator(".api-client-panel");
  await panel.locator(".api-url").fill("http://127.0.0.1:8080/slow");
  await panel.locator(".api-send").click();
  // curl runs on the host and never answers.
  await expect.poll(async () => (await callsOf(page, "exec_run")).length).toBe(1);
  const [run] = await callsOf(page, "exec_run");
  expect(run.args).toMatchObject({ location: { kind: "ssh", hostId: "fx" } });
  expect((run.args.argv as string[])[0]).toBe("curl");
  expect(await callsOf(page, "exec_cancel")).toEqual([]);

  // The settings' Lock now, pressed through the panel's overlay.
  await page.getByRole("button", { name: "Open settings" }).dispatchEvent("click");
  await page.getByRole("button", { name: "Lock now" }).dispatchEvent("click");
  await page.locator(".lockscreen[data-mode=unlock]").waitFor();
  await expect.poll(async () => (await callsOf(page, "exec_cancel")).map((c) => c.args.execId)).toEqual(["curl-1"]);
  // Under the lock screen the panel stays, drawn anew: Send is disabled and says why.
  await expect.poll(() => page.locator(".api-client-panel .api-blocked").textContent()).toBe("Unlock the vault to send requests over SSH.");
  expect(await page.locator(".api-client-panel .api-send").isDisabled()).toBe(true);
  expect((await callsOf(page, "exec_run")).length).toBe(1);
  await page.context().close();
});

// The title bar's window buttons and drag regions in a real browser.
import { afterAll, beforeAll, expect, test } from "vitest";
import { callsOf, emit, startHarness, type PageHarness } from "../support/browser";

let h: PageHarness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

test("the middle button follows the window's maximised state", async () => {
  const page = await h.open({ responses: { "plugin:window|is_maximized": { value: true } } });
  await expect.poll(() => page.locator(".win-ctrl").nth(1).getAttribute("aria-label")).toBe("Restore");
  expect(await page.locator(".win-ctrl").nth(1).locator("path").count()).toBe(1);
  await page.evaluate(() =>
    (window as unknown as { pelkoFake: { respond(c: string, a: unknown): void } }).pelkoFake.respond(
      "plugin:window|is_maximized",
      { value: false },
    ),
  );
  await emit(page, "pelko://resize", {});
  await expect.poll(() => page.locator(".win-ctrl").nth(1).getAttribute("aria-label")).toBe("Maximize");
  await page.getByRole("button", { name: "Maximize" }).click();
  await page.getByRole("button", { name: "Close", exact: true }).click();
  await expect.poll(async () => (await callsOf(page, "plugin:window|toggle_maximize")).length).toBe(1);
  expect((await callsOf(page, "plugin:window|close")).map((c) => c.args)).toEqual([{ label: "main" }]);
  await page.close();
});

test("presses on empty bar space move the window; presses on tabs and buttons do not", async () => {
  const page = await h.open();
  await page.getByRole("button", { name: "New local terminal tab" }).click();
  const strip = await page.locator(".tabbar").boundingBox();
  // Empty strip space right of the new-tab button.
  await page.mouse.click(strip!.x + strip!.width - 20, strip!.y + strip!.height / 2);
  await expect.poll(async () => (await callsOf(page, "plugin:window|start_dragging")).length).toBe(1);
  await page.locator(".tab").click();
  await page.getByRole("button", { name: "Open settings" }).click();
  await page.keyboard.press("Escape");
  expect((await callsOf(page, "plugin:window|start_dragging")).length).toBe(1);
  await page.locator(".titlebar-brand").dblclick();
  await expect.poll(async () => (await callsOf(page, "plugin:window|internal_toggle_maximize")).length).toBe(1);
  await page.close();
});

test("macOS: opacity and blur controls, translucent surfaces", async () => {
  const page = await h.open({
    userAgent: "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15",
    responses: { load_settings: { value: { opacity: 0.5 } }, save_settings: { value: null } },
  });
  await expect.poll(() => page.locator(".app").evaluate((el) => (el as HTMLElement).style.getPropertyValue("--bg"))).toBe(
    "rgba(16, 16, 20, 0.5)",
  );
  expect(await page.locator(".titlebar-spacer-mac").count()).toBe(1);
  await page.getByRole("button", { name: "Open settings" }).click();
  expect(await page.getByText("Background opacity — 50%").count()).toBe(1);
  await page.getByLabel("Window blur (off = faster)").uncheck();
  await expect.poll(() => page.locator(".app").evaluate((el) => (el as HTMLElement).style.getPropertyValue("--bg"))).toBe(
    "rgba(16, 16, 20, 1)",
  );
  await expect.poll(async () => (await callsOf(page, "set_blur")).at(-1)?.args).toEqual({ enabled: false });
  await page.close();
});

test("after Maximize, Minimize or the new-tab button the keyboard is in the terminal", async () => {
  const page = await h.open({
    responses: {
      load_settings: { value: { webgl: false } },
      create_local_session: { value: 7 },
      write_session: { value: null },
      resize_session: { value: null },
      history_load: { value: [] },
      "plugin:window|is_maximized": { value: false },
      "plugin:window|toggle_maximize": { value: null },
      "plugin:window|minimize": { value: null },
    },
  });
  const inActivePane = () => page.evaluate(() => !!document.activeElement?.closest(".pane.pane-active .xterm"));
  const written = async () => (await callsOf(page, "write_session")).map((c) => c.args.data).join("");
  await page.getByRole("button", { name: "New local terminal tab" }).click();
  await expect.poll(inActivePane).toBe(true);
  await page.getByRole("button", { name: "Maximize" }).click();
  expect(await inActivePane()).toBe(true);
  await page.keyboard.type("a");
  await page.getByRole("button", { name: "Minimize" }).click();
  expect(await inActivePane()).toBe(true);
  await page.keyboard.type("b");
  await expect.poll(written).toBe("ab");
  // The keyboard was nowhere: a title-bar button gives it back to the terminal.
  await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
  await page.getByRole("button", { name: "Broadcast input to all panes in this tab" }).click();
  expect(await inActivePane()).toBe(true);
  await page.getByRole("button", { name: "Broadcast input to all panes in this tab" }).click();
  const first = await page.evaluate(() => (window as any).pelkoWorkspace.activePaneId());
  await page.getByRole("button", { name: "New local terminal tab" }).click();
  await expect.poll(() => page.evaluate(() => (window as any).pelkoWorkspace.activePaneId())).not.toBe(first);
  await expect.poll(inActivePane).toBe(true);
  await page.close();
});

// The log viewer in a real browser against the fake bridge: refusals that
// start nothing, a typed command split into words (not given to a shell),
// its output through the splitter, the exit line, Stop without one, the
// filter with its literal fallback, and the pin with capture off.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Locator, Page } from "playwright-core";
import { callsOf, emit, startHarness, type PageHarness } from "../support/browser";

let h: PageHarness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const b64 = (s: string) => Buffer.from(s, "utf8").toString("base64");
const project = { id: "p1", name: "Demo", location: { kind: "local" }, root: "/srv/demo", trust: "trusted" };

async function openViewer(capture = false): Promise<{ page: Page; view: Locator }> {
  const page = await h.open({
    responses: {
      load_settings: { value: { webgl: false } },
      save_settings: { value: null },
      load_projects: { value: [project] },
      exec_run: { value: "run-1" },
      exec_cancel: { value: null },
    },
  });
  await page.waitForSelector(".app[data-phase='ready']");
  if (capture) await page.evaluate(() => localStorage.setItem("pelko.timeline.v1", JSON.stringify({ enabled: true, entries: [] })));
  const openTool = (id: string) =>
    page.evaluate((id) => (window as unknown as { pelkoWorkspace: { openTool(id: string): void } }).pelkoWorkspace.openTool(id), id);
  await openTool("projects");
  await page.getByRole("button", { name: "Open Demo" }).click();
  await openTool("logViewer");
  const view = page.getByRole("dialog", { name: "Log Viewer — Demo" });
  await view.waitFor();
  return { page, view };
}

const rows = (view: Locator) => view.locator(".logtail-row").allTextContents();

test("a blank path and an unclosed quote start nothing", async () => {
  const { page, view } = await openViewer();
  await view.getByRole("button", { name: "Start", exact: true }).click();
  await view.getByText("Enter a file path to tail.").waitFor();
  await view.getByLabel("Command", { exact: true }).check();
  await view.getByRole("textbox", { name: "Command" }).fill('echo "open');
  await view.getByRole("button", { name: "Start", exact: true }).click();
  await view.getByText("Close the quoted argument before starting the command.").waitFor();
  expect(await callsOf(page, "exec_run")).toEqual([]);
  await page.context().close();
});

test("a command's output becomes lines, its exit code a line; the filter and pin", async () => {
  const { page, view } = await openViewer();
  await view.getByLabel("Command", { exact: true }).check();
  await view.getByRole("textbox", { name: "Command" }).fill(`sh -c "printf 'a\\r\\nb'; exit 1"`);
  await view.getByRole("button", { name: "Start", exact: true }).click();
  await view.getByText("Running").waitFor();
  await expect.poll(async () => (await callsOf(page, "exec_run")).length).toBe(1);
  const [call] = await callsOf(page, "exec_run");
  expect(call.args.argv).toEqual(["sh", "-c", "printf 'a\\r\\nb'; exit 1"]);
  expect(call.args.cwd).toBe("/srv/demo");
  await view.getByText("Waiting for output…").waitFor();
  await emit(page, "exec-output", { execId: "run-1", stream: "stdout", data: b64("a\r\nb") });
  await expect.poll(() => rows(view)).toEqual(["a"]);
  await emit(page, "exec-exit", { execId: "run-1", code: 1, signal: null });
  await view.getByText("Process exited with code 1.").waitFor();
  await expect.poll(() => rows(view)).toEqual(["a", "b"]);
  await view.getByText("2 lines").waitFor();
  await view.getByText("Stopped").waitFor();

  await view.getByRole("textbox", { name: "Filter" }).fill("(a+)+");
  await view.getByText(/^Filters search the first 2,000 characters of each line\. Invalid or complex regex/).waitFor();
  await view.getByText("0 / 2 lines").waitFor();
  await view.getByText("No lines match the filter.").waitFor();
  await view.getByRole("textbox", { name: "Filter" }).fill("B|z");
  await view.getByText("1 / 2 lines").waitFor();
  expect(await view.locator("mark.logtail-hit").allTextContents()).toEqual(["b"]);
  // Capture is off: the pin is not offered.
  expect(await view.getByRole("button", { name: "Pin last 10 shown lines" }).isDisabled()).toBe(true);

  // A blank line of the output shows as a row as tall as any other.
  await view.getByRole("textbox", { name: "Filter" }).fill("");
  await view.getByRole("button", { name: "Start", exact: true }).click();
  await expect.poll(async () => (await callsOf(page, "exec_run")).length).toBe(2);
  await emit(page, "exec-output", { execId: "run-1", stream: "stdout", data: b64("c\n\nd\n") });
  await expect.poll(() => rows(view)).toEqual(["c", "", "d"]);
  const heights = await view.locator(".logtail-row").evaluateAll((els) => els.map((el) => (el as HTMLElement).offsetHeight));
  expect(heights[0]).toBeGreaterThan(0);
  expect(heights).toEqual([heights[0], heights[0], heights[0]]);
  await page.context().close();
});

test("Stop cancels the run and shows no exit line", async () => {
  const { page, view } = await openViewer();
  await view.getByRole("textbox", { name: "File path" }).fill("/var/log/app.log");
  await view.getByRole("button", { name: "Start", exact: true }).click();
  await expect.poll(async () => (await callsOf(page, "exec_run")).length).toBe(1);
  expect((await callsOf(page, "exec_run"))[0].args.argv).toEqual(["tail", "-n", "200", "-f", "--", "/var/log/app.log"]);
  await view.getByRole("button", { name: "Stop" }).click();
  await expect.poll(async () => (await callsOf(page, "exec_cancel")).length).toBe(1);
  await emit(page, "exec-exit", { execId: "run-1", code: null, signal: "TERM" });
  await view.getByText("Stopped").waitFor();
  expect(await view.getByRole("alert").count()).toBe(0);
  await page.context().close();
});

test("scrolling up stops following until Jump to bottom; pause freezes the view and Clear empties it", async () => {
  const { page, view } = await openViewer();
  await view.getByRole("textbox", { name: "File path" }).fill("/var/log/app.log");
  await view.getByRole("button", { name: "Start", exact: true }).click();
  await expect.poll(async () => (await callsOf(page, "exec_run")).length).toBe(1);
  const many = Array.from({ length: 300 }, (_, i) => `line ${i}`).join("\n") + "\n";
  await emit(page, "exec-output", { execId: "run-1", stream: "stdout", data: b64(many) });
  await view.getByText("300 lines").waitFor();
  const log = view.getByRole("log");
  await expect.poll(() => log.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 32)).toBe(true);
  await log.evaluate((el) => {
    el.scrollTop = 0;
    el.dispatchEvent(new Event("scroll"));
  });
  await view.getByRole("button", { name: "Jump to bottom" }).click();
  await view.getByRole("button", { name: "Jump to bottom" }).waitFor({ state: "detached" });
  await expect.poll(() => log.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 32)).toBe(true);

  await view.getByRole("button", { name: "Pause appending" }).click();
  await view.getByText("300 lines · paused").waitFor();
  await emit(page, "exec-output", { execId: "run-1", stream: "stdout", data: b64("late\n") });
  await view.getByRole("button", { name: "Clear buffered output" }).click();
  await view.getByText("0 lines · paused").waitFor();
  await view.getByRole("button", { name: "Resume appending" }).click();
  await emit(page, "exec-output", { execId: "run-1", stream: "stdout", data: b64("after\n") });
  await expect.poll(() => view.locator(".logtail-row").allTextContents()).toEqual(["after"]);
  await page.context().close();
});

test("with capture on, the pin sends the last ten shown lines, redacted, to the timeline", async () => {
  const { page, view } = await openViewer(true);
  await view.getByRole("textbox", { name: "File path" }).fill("/var/log/app.log");
  await view.getByRole("button", { name: "Start", exact: true }).click();
  await expect.poll(async () => (await callsOf(page, "exec_run")).length).toBe(1);
  const text = Array.from({ length: 12 }, (_, i) => `step ${i}`).join("\n") + "\n";
  await emit(page, "exec-output", { execId: "run-1", stream: "stdout", data: b64(text) });
  await view.getByText("12 lines").waitFor();
  await view.getByRole("button", { name: "Pin last 10 shown lines" }).click();
  await view.getByText("Redacted excerpt sent to the timeline. Only diagnostic words are retained.").waitFor();
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("pelko.timeline.v1") ?? "{}"));
  expect(stored.entries).toHaveLength(1);
  expect(stored.entries[0]).toMatchObject({ tool: "log", outcome: "pinned", durationMs: 0, projectId: "p1" });
  await page.context().close();
});

test("over SSH, locking the vault stops the run by itself", async () => {
  const host = { id: "h1", label: "box", host: "box.example", port: 22, username: "u", auth: "key", key_path: "/k" };
  const page = await h.open({
    responses: {
      load_settings: { value: { webgl: false } },
      save_settings: { value: null },
      vault_status: { value: { enabled: true, unlocked: true } },
      vault_load_hosts: { value: [host] },
      vault_list_secret_names: { value: [] },
      vault_lock: { value: null },
      load_projects: { value: [{ ...project, name: "Far", location: { kind: "ssh", hostId: "h1" } }] },
      exec_run: { value: "run-1" },
      exec_cancel: { value: null },
    },
  });
  await page.waitForSelector(".app[data-phase='ready']");
  const openTool = (id: string) =>
    page.evaluate((id) => (window as unknown as { pelkoWorkspace: { openTool(id: string): void } }).pelkoWorkspace.openTool(id), id);
  await openTool("projects");
  await page.getByRole("button", { name: "Open Far" }).click();
  await openTool("logViewer");
  const view = page.getByRole("dialog", { name: "Log Viewer — Far" });
  await view.waitFor();
  await view.getByText("Over SSH, Stop closes the channel but may not kill the remote process", { exact: false }).waitFor();
  await view.getByLabel("Command", { exact: true }).check();
  await view.getByRole("textbox", { name: "Command" }).fill("sleep 60");
  await view.getByRole("button", { name: "Start", exact: true }).click();
  await expect.poll(async () => (await callsOf(page, "exec_run")).length).toBe(1);
  expect((await callsOf(page, "exec_run"))[0].args.location).toEqual({ kind: "ssh", hostId: "h1" });
  await view.getByText("Running", { exact: true }).waitFor();
  expect(await callsOf(page, "exec_cancel")).toEqual([]);
  // The lock comes from the settings, open over the viewer.
  await page.getByRole("button", { name: "Open settings" }).dispatchEvent("click");
  await page.getByRole("button", { name: "Lock now" }).click();
  await expect.poll(() => page.locator(".lockscreen[data-mode=unlock]").count()).toBe(1);
  await expect.poll(async () => (await callsOf(page, "exec_cancel")).length).toBe(1);
  await emit(page, "exec-exit", { execId: "run-1", code: null, signal: "TERM" });
  expect(await page.getByText("Process exited", { exact: false }).count()).toBe(0);
  await page.context().close();
});

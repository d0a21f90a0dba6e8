// The developer utilities' views in a real browser against the fake bridge:
// the audit log from the settings row with a failing clear, the timeline's
// filters, export and clear, notes that could not be read, and the
// scratchpad forgetting its input.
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

const base = { load_settings: { value: { webgl: false } }, save_settings: { value: null } };

async function open(responses: Record<string, { ok?: boolean; value?: unknown; error?: string }> = {}): Promise<Page> {
  const page = await h.open({ responses: { ...base, ...responses } });
  await page.waitForSelector(".app[data-phase='ready']");
  return page;
}
const openTool = (page: Page, id: string) =>
  page.evaluate((id) => (window as unknown as { pelkoWorkspace: { openTool(id: string): void } }).pelkoWorkspace.openTool(id), id);
const respond = (page: Page, cmd: string, answer: { ok?: boolean; value?: unknown; error?: string }) =>
  page.evaluate(([c, a]) => (window as unknown as { pelkoFake: { respond(c: string, a: unknown): void } }).pelkoFake.respond(c as string, a), [cmd, answer] as const);

test("the settings row opens the audit log; a failed clear says why and keeps the confirmation closed", async () => {
  const page = await open({
    audit_read: { value: [{ ts: 1_700_000_000, type: "connect", host: "db1", label: "" , protocol: "telnet" }, { type: "vault-enabled" }] },
    audit_clear: { ok: false, error: "Error: permission denied (os error 13)" },
  });
  await page.getByRole("button", { name: "Open settings" }).click();
  await page.locator(".settings-row", { hasText: "Audit log" }).getByRole("button").click();
  const view = page.getByRole("dialog", { name: "Audit log" });
  await expect.poll(() => view.locator("tbody tr").count()).toBe(2);
  expect(await view.locator("tbody tr").first().locator("td").allTextContents()).toEqual([expect.stringMatching(/\d{2}:\d{2}:\d{2}/), "connect", "db1", "protocol=telnet"]);
  expect(await view.locator("tbody tr").nth(1).locator("td").allTextContents()).toEqual(["—", "vault-enabled", "—", ""]);
  await view.getByRole("button", { name: "Clear log" }).click();
  await view.getByText("Clear all entries?").waitFor();
  await view.getByRole("button", { name: "Clear log" }).click();
  await view.getByText("Could not clear the audit log: permission denied (os error 13)").waitFor();
  expect(await view.getByText("Clear all entries?").count()).toBe(0);
  expect(await view.getByRole("button", { name: "Retry" }).count()).toBe(1);
  await page.context().close();
});

const entry = (id: string, projectId: string | null, at: number) => ({
  tool: "sql", id, at, startedAt: at, durationMs: 3, projectId, revision: null, outcome: "success", pinned: false, statementKind: "SELECT",
});

test("timeline: the no-project filter, its export, a cancelled save and a confirmed clear", async () => {
  const page = await open({
    "plugin:dialog|save": { value: "/tmp/out/pelko-investigation.json" },
    local_write_text: { value: null },
    "plugin:dialog|message": { value: "Ok" },
  });
  await page.evaluate((entries) => localStorage.setItem("pelko.timeline.v1", JSON.stringify({ enabled: true, entries })), [
    entry("b", null, 20), entry("a", "p1", 10), entry("c", null, 5),
  ]);
  await openTool(page, "timeline");
  const panel = page.getByRole("dialog", { name: "Debugging timeline" });
  await panel.getByText("3 of 3 entries · oldest first").waitFor();
  await panel.getByLabel("Project").selectOption({ label: "No project" });
  await panel.getByText("2 of 3 entries · oldest first").waitFor();
  expect(await panel.locator(".timeline-meta").allTextContents()).toEqual(["Project: none · Revision: unavailable", "Project: none · Revision: unavailable"]);
  expect(await panel.locator(".timeline-meta span").first().getAttribute("title")).toBe("Unavailable (non-repository, unborn, offline or locked)");

  await panel.getByRole("button", { name: "Export shown entries (redacted JSON)" }).click();
  await panel.getByText("Exported 2 redacted entries.").waitFor();
  const [write] = await callsOf(page, "local_write_text");
  expect(write.args.path).toBe("/tmp/out/pelko-investigation.json");
  const out = JSON.parse(write.args.contents as string);
  expect(out).toMatchObject({ format: "pelko.investigation", version: 1, redacted: true });
  expect(out.entries.map((e: { id: string }) => e.id)).toEqual(["c", "b"]);
  const [dialog] = await callsOf(page, "plugin:dialog|save");
  expect(dialog.args.options).toEqual({ title: "Export redacted investigation", defaultPath: "pelko-investigation.json", filters: [{ name: "JSON", extensions: ["json"] }] });

  await respond(page, "plugin:dialog|save", { value: null });
  await panel.getByRole("button", { name: "Export shown entries (redacted JSON)" }).click();
  await expect.poll(async () => (await callsOf(page, "plugin:dialog|save")).length).toBe(2);
  expect(await callsOf(page, "local_write_text")).toHaveLength(1);

  await panel.getByRole("button", { name: "Clear timeline" }).click();
  await panel.getByText("0 of 0 entries · oldest first").waitFor();
  await panel.getByText("Run a task, request or query, or pin an excerpt in the Log Viewer.").waitFor();
  const [question] = await callsOf(page, "plugin:dialog|message");
  expect(question.args).toMatchObject({ message: "Delete all local timeline entries, including pins? This cannot be undone.", title: "Clear timeline", kind: "warning" });
  expect(JSON.parse((await page.evaluate(() => localStorage.getItem("pelko.timeline.v1")))!)).toEqual({ enabled: true, entries: [] });
  await page.context().close();
});

test("notes that could not all be read are shown read only and left as stored", async () => {
  const page = await open();
  const stored = JSON.stringify([{ id: "a", title: "Kept", body: "# Hi", updatedAt: 5 }, { id: "b", title: "No time", body: "" }]);
  await page.evaluate((s) => localStorage.setItem("pelko.notes.v1", s), stored);
  await openTool(page, "notes");
  const panel = page.getByRole("dialog", { name: "Notes" });
  await panel
    .getByText("Could not load all saved notes. Editing is disabled to protect stored data; restore storage access or repair the saved data, then reopen Notes.")
    .waitFor();
  expect(await panel.locator(".notes-item-title").allTextContents()).toEqual(["Kept"]);
  expect(await panel.locator(".notes-status").textContent()).toBe("Read only");
  expect(await panel.getByRole("button", { name: "New note" }).count()).toBe(0);
  expect(await panel.getByRole("button", { name: "Delete note" }).count()).toBe(0);
  expect(await panel.locator(".notes-text").getAttribute("readonly")).not.toBeNull();
  await panel.getByRole("button", { name: "Preview" }).click();
  expect(await panel.getByLabel("Markdown preview").innerHTML()).toBe("<h1>Hi</h1>");
  await panel.getByRole("button", { name: "Close" }).click();
  await panel.waitFor({ state: "detached" });
  expect(await page.evaluate(() => localStorage.getItem("pelko.notes.v1"))).toBe(stored);
  await page.context().close();
});

test("notes: autosave, the shown title, delete and the close question while unsaved", async () => {
  const page = await open({ "plugin:dialog|message": { value: "Ok" } });
  await openTool(page, "notes");
  const panel = page.getByRole("dialog", { name: "Notes" });
  await panel.getByText("No notes yet. Create one.").waitFor();
  await panel.getByRole("button", { name: "New note" }).click();
  await panel.getByPlaceholder("Write your note in Markdown…").fill("\n  \nPlan\nsteps");
  await expect.poll(() => panel.locator(".notes-item-title").allTextContents()).toEqual(["Plan"]);
  await expect.poll(() => page.evaluate(() => JSON.parse(localStorage.getItem("pelko.notes.v1") ?? "[]")[0]?.body)).toBe("\n  \nPlan\nsteps");
  expect(await panel.locator(".notes-status").textContent()).toBe("Saved");
  expect(await panel.locator(".notes-item-time").textContent()).toBe("just now");

  await panel.getByRole("button", { name: "Delete note" }).click();
  await panel.getByText("No notes yet. Create one.").waitFor();
  await panel.getByText("Select a note, or create a new one.").waitFor();
  const [question] = await callsOf(page, "plugin:dialog|message");
  expect(question.args).toMatchObject({ message: 'Delete "Plan"? This cannot be undone.', title: "Delete note", kind: "warning" });
  expect(await page.evaluate(() => localStorage.getItem("pelko.notes.v1"))).toBe("[]");

  await panel.getByRole("button", { name: "New note" }).click();
  await page.evaluate(() => localStorage.setItem("pelko.notes.v1", JSON.stringify([{ id: "x", title: "Elsewhere", body: "", updatedAt: 1 }])));
  await panel.getByLabel("Title").fill("Mine");
  await panel.getByText("Not saved").waitFor();
  await respond(page, "plugin:dialog|message", { value: "Cancel" });
  await panel.getByRole("button", { name: "Close" }).click();
  await expect.poll(async () => (await callsOf(page, "plugin:dialog|message")).length).toBe(2);
  const [, closing] = await callsOf(page, "plugin:dialog|message");
  expect(closing.args).toMatchObject({ message: "Your notes could not be saved. Close and lose unsaved changes?", title: "Unsaved notes" });
  expect(await panel.count()).toBe(1);
  await panel.getByRole("button", { name: "Retry save" }).waitFor();
  await page.context().close();
});

test("the scratchpad runs live, and switching tools clears input and output", async () => {
  const page = await open();
  await openTool(page, "scratchpad");
  const panel = page.getByRole("dialog", { name: "Developer Scratchpad" });
  await panel.getByLabel("Input").fill('{"b": 1.50, "a": true}');
  await panel.getByLabel("Sort keys recursively").check();
  await expect.poll(() => panel.getByLabel("Output").inputValue()).toBe('{\n  "a": true,\n  "b": 1.50\n}');
  await panel.getByLabel("Input").fill("[1,]");
  await panel.getByRole("alert").getByText(/^Invalid JSON at position 3 \(line 1, column 4\): /).waitFor();
  await panel.getByRole("toolbar", { name: "Scratchpad tools" }).getByRole("button", { name: "Base64" }).click();
  expect(await panel.getByLabel("Input").inputValue()).toBe("");
  expect(await panel.getByLabel("Output").inputValue()).toBe("");
  await panel.getByLabel("Input").fill("QR");
  await panel.getByLabel("Operation").selectOption("decode");
  await panel.getByText("Cannot decode Base64 as UTF-8: Invalid Base64 trailing bits.").waitFor();
  await panel.getByRole("toolbar", { name: "Scratchpad tools" }).getByRole("button", { name: "UUID" }).click();
  await expect.poll(() => panel.getByLabel("Output").inputValue()).toMatch(/^[0-9a-f-]{36}$/);
  await page.context().close();
});

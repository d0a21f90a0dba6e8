// The Database tab's connections and form against a fake core: the fields
// by engine and location, the form's own refusals, the password kept in the
// keyring or not, forget, and delete with its question.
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

const hosts = [{ id: "a", label: "alpha", host: "alpha.example", port: 22, username: "ann", auth: "agent" }];
const KEY = "pelko.dbExplorer.connections";

async function openExplorer(page: Page) {
  await page.evaluate(() => (window as unknown as { pelkoWorkspace: { openTool(id: string): void } }).pelkoWorkspace.openTool("dbExplorer"));
  const panel = page.getByTestId("database-explorer");
  await panel.waitFor();
  return panel;
}
const stored = (page: Page) => page.evaluate((k) => JSON.parse(localStorage.getItem(k) ?? "null"), KEY);

test("a new connection: the fields follow engine and location, refusals are the form's own, the password goes to the keyring", async () => {
  const page = await h.open({ responses: { load_hosts: { value: hosts }, secret_set: { value: null } } });
  const panel = await openExplorer(page);
  await panel.getByRole("button", { name: "New connection" }).click();
  const form = panel.getByRole("form", { name: "New connection" });
  await form.getByRole("button", { name: "Add connection" }).click();
  await expect.poll(() => form.getByRole("alert").textContent()).toBe("Give the connection a name.");
  await form.getByLabel("Name", { exact: true }).fill("Orders");
  expect(await form.getByLabel("Port", { exact: true }).getAttribute("placeholder")).toBe("5432");
  await form.locator("select").first().selectOption("mysql");
  expect(await form.getByLabel("Port", { exact: true }).getAttribute("placeholder")).toBe("3306");
  await form.getByRole("radio", { name: "SSH host" }).check();
  expect(await form.locator("select").nth(1).inputValue()).toBe("a");
  expect(await form.locator(".db-ssh-hint").textContent()).toBe(
    "Over SSH, Host/Port is the database as seen from the SSH host — usually 127.0.0.1 and the engine's port (3306), not the SSH host or port 22.",
  );
  await form.getByLabel("Host", { exact: true }).fill("127.0.0.1");
  await form.getByLabel("Port", { exact: true }).fill("70000");
  await form.getByLabel("User", { exact: true }).fill("app");
  await form.getByLabel("Database", { exact: true }).fill("orders");
  await form.locator("input[autocomplete=new-password]").fill("pw-1");
  await form.getByRole("button", { name: "Show password" }).click();
  expect(await form.locator("input[autocomplete=new-password]").getAttribute("type")).toBe("text");
  await form.getByRole("button", { name: "Add connection" }).click();
  await expect.poll(() => form.getByRole("alert").textContent()).toBe("Give a valid port (1-65535).");
  expect(await callsOf(page, "secret_set")).toEqual([]);
  await form.getByLabel("Port", { exact: true }).fill("3306");
  await form.getByRole("button", { name: "Add connection" }).click();
  await form.waitFor({ state: "detached" });
  const [saved] = await stored(page);
  expect(saved).toMatchObject({ name: "Orders", engine: "mysql", location: { kind: "ssh", hostId: "a" }, port: 3306, hasStoredPassword: true });
  expect(JSON.stringify(saved)).not.toContain("pw-1");
  expect((await callsOf(page, "secret_set")).map((c) => c.args)).toEqual([{ id: `db:${saved.id}`, secret: "pw-1" }]);
});

test("edit shows the stored password, forget removes it, delete asks first", async () => {
  const page = await h.open({
    responses: { load_hosts: { value: [] }, secret_delete: { value: null }, "plugin:dialog|message": { value: "Ok" } },
  });
  await page.evaluate((k) => localStorage.setItem(k, JSON.stringify([
    { id: "c1", name: "one", engine: "postgres", location: { kind: "local" }, host: "h", port: 5432, user: "u", database: "d", hasStoredPassword: true },
    { id: "c2", name: "two", engine: "sqlite", location: { kind: "local" }, filePath: "/a.db" },
  ])), KEY);
  const panel = await openExplorer(page);
  const row = (name: string) => panel.locator(".db-list > li", { hasText: name });
  await row("one").getByRole("button", { name: "Edit connection" }).click();
  const form = panel.getByRole("form", { name: "Edit connection" });
  expect(await form.getByRole("radio", { name: "SSH host" }).isDisabled()).toBe(true);
  expect(await form.getByText("(no saved hosts)").count()).toBe(1);
  expect(await form.locator("input[autocomplete=new-password]").getAttribute("placeholder")).toBe("•••••••• (leave blank to keep the saved one)");
  expect(await form.locator(".db-stored-password").textContent()).toBe(" A password is saved in the system keyring for this connection. Forget saved password");
  await form.getByRole("button", { name: "Forget saved password" }).click();
  await expect.poll(async () => (await stored(page))[0].hasStoredPassword).toBe(false);
  expect((await callsOf(page, "secret_delete")).map((c) => c.args)).toEqual([{ id: "db:c1" }]);
  await form.getByRole("button", { name: "Cancel" }).click();

  await row("one").getByRole("button", { name: "Delete connection" }).click();
  await expect.poll(async () => (await stored(page)).map((c: { id: string }) => c.id)).toEqual(["c2"]);
  const [question] = await callsOf(page, "plugin:dialog|message");
  expect(question.args).toMatchObject({
    title: "Delete connection",
    message: 'Delete connection "one"? This removes the saved connection and its system keyring password. The database itself is untouched.',
  });
  expect(await panel.locator(".db-list > li").allTextContents()).toEqual(["▸SQLitetwo↻✎✕"]);
});

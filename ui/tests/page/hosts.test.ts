// The host sidebar, the host editor and the SSH config import against a fake
// core: what is shown, and which commands a save, a delete or an import sends.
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

const host = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  label: id,
  host: `${id}.example`,
  port: 22,
  username: "ann",
  auth: "agent",
  ...extra,
});

const sidebar = (page: Page) => page.getByRole("complementary", { name: "Hosts" });
const savedLists = async (page: Page) => (await callsOf(page, "save_hosts")).map((c) => c.args.hosts as Record<string, unknown>[]);

test("groups, tag filter and text filter", async () => {
  const three = [host("web", { group: "Prod", tags: ["linux"] }), host("db", { port: 2222 }), host("cache", { group: "Prod" })];
  const page = await h.open({ responses: { load_hosts: { value: three } } });
  const side = sidebar(page);
  await expect.poll(() => side.locator(".host-group h3").allTextContents()).toEqual(["Prod", "Hosts"]);
  expect(await side.getByPlaceholder("Filter hosts…").count()).toBe(0);
  expect(await side.getByTitle("Connect to ann@db.example").innerText()).toContain("ann@db.example:2222");
  await side.getByTitle("Filter by tag linux").click();
  expect(await side.locator(".host-row").count()).toBe(1);
  expect(await side.locator(".host-tag-banner").innerText()).toContain("#linux");
  await side.getByRole("button", { name: "clear ✕" }).click();
  expect(await side.locator(".host-row").count()).toBe(3);
  await page.close();

  const page4 = await h.open({ responses: { load_hosts: { value: [...three, host("jump")] } } });
  const side4 = sidebar(page4);
  await side4.getByPlaceholder("Filter hosts…").fill("zz");
  expect(await side4.getByText("No hosts match “zz”.").count()).toBe(1);
  await side4.getByRole("button", { name: "Clear filter" }).click();
  expect(await side4.locator(".host-row").count()).toBe(4);
  await page4.close();
});

test("switching a password host to the agent deletes its stored secret; the saved host holds no secret", async () => {
  const page = await h.open({
    responses: {
      load_hosts: { value: [host("pw", { auth: "password" })] },
      secret_has: { value: true },
      secret_delete: { value: null },
      save_hosts: { value: null },
    },
  });
  await sidebar(page).getByTitle("Edit").click();
  const dialog = page.getByRole("dialog", { name: "Edit connection" });
  await expect.poll(() => dialog.getByPlaceholder("•••••••• saved in Keychain — leave blank to keep").count()).toBe(1);
  await dialog.getByLabel("Auth").selectOption("agent");
  expect(await dialog.getByText("saved credential will be removed from your Keychain", { exact: false }).count()).toBe(1);
  await dialog.getByRole("button", { name: "Save" }).click();
  await expect.poll(() => savedLists(page)).toEqual([[expect.objectContaining({ id: "pw", auth: "agent", label: "pw" })]]);
  expect((await callsOf(page, "secret_delete")).map((c) => c.args)).toEqual([{ id: "pw" }]);
  expect(await page.getByRole("dialog", { name: "Edit connection" }).count()).toBe(0);
  await page.close();
});

test("a new host: a typed password goes to the store, never into the document; a failed store keeps the dialog", async () => {
  const page = await h.open({
    responses: { load_hosts: { value: [] }, secret_set: { ok: false, error: "no keyring" }, save_hosts: { value: null } },
  });
  await sidebar(page).getByRole("button", { name: "+ Add your first host" }).click();
  const dialog = page.getByRole("dialog", { name: "New connection" });
  await dialog.getByRole("textbox", { name: /^Host\b/ }).fill("bad host");
  expect(await dialog.getByText("Enter only a hostname or IP address", { exact: false }).count()).toBe(1);
  expect(await dialog.getByRole("button", { name: "Save" }).isDisabled()).toBe(true);
  await dialog.getByRole("textbox", { name: /^Host\b/ }).fill("[fe80::1]");
  await dialog.getByLabel("Auth").selectOption("password");
  await dialog.getByLabel("Password", { exact: true }).fill("hunter2");
  await dialog.getByPlaceholder("add tag…").fill("Prod,");
  await dialog.getByRole("button", { name: "Save" }).click();
  await expect.poll(() => dialog.getByText("Could not save connection: no keyring").count()).toBe(1);
  expect(await savedLists(page)).toEqual([]);
  await page.evaluate(() =>
    (window as unknown as { pelkoFake: { respond(c: string, a: unknown): void } }).pelkoFake.respond("secret_set", { value: null }),
  );
  await dialog.getByRole("button", { name: "Save" }).click();
  await expect.poll(() => savedLists(page)).toHaveLength(1);
  const [saved] = (await savedLists(page))[0];
  expect(saved).toMatchObject({ host: "fe80::1", label: "fe80::1", auth: "password", tags: ["prod"], protocol: "ssh" });
  expect(JSON.stringify(saved)).not.toContain("hunter2");
  expect((await callsOf(page, "secret_set")).at(-1)?.args).toEqual({ id: saved.id, secret: "hunter2" });
  await page.close();
});

test("delete asks first, then removes the host and its secret", async () => {
  const page = await h.open({
    responses: {
      load_hosts: { value: [host("a"), host("b")] },
      "plugin:dialog|message": { value: "Ok" },
      secret_delete: { value: null },
      save_hosts: { value: null },
    },
  });
  await sidebar(page).locator('[data-host-id="a"]').getByTitle("Delete").click();
  await expect.poll(() => savedLists(page)).toEqual([[expect.objectContaining({ id: "b" })]]);
  expect((await callsOf(page, "plugin:dialog|message"))[0].args).toMatchObject({ message: 'Delete host "a"?' });
  expect((await callsOf(page, "secret_delete")).map((c) => c.args)).toEqual([{ id: "a" }]);
  await page.close();
});

const config = [
  "Host web db",
  "  HostName %h.example.com",
  "  IdentityFile ~/.ssh/id_ed25519",
  "Host c",
  "  ProxyJump web",
  "  Compression yes",
  'Host *',
  '  User "unclosed',
  "  User ops",
].join("\n");
const read = { root: "/h/.ssh/config", files: { "/h/.ssh/config": config }, includes: {}, localUser: "me", home: "/h", warnings: [] };

test("the import preview lists hosts and notes; importing again marks every row as a duplicate", async () => {
  const page = await h.open({ responses: { load_hosts: { value: [] }, read_ssh_config: { value: read }, save_hosts: { value: null } } });
  await sidebar(page).getByRole("button", { name: "Import from ~/.ssh/config" }).click();
  const dialog = page.getByRole("dialog", { name: "Import from ~/.ssh/config" });
  await expect.poll(() => dialog.locator(".ssh-import-row strong").allTextContents()).toEqual(["web", "db", "c"]);
  expect(await dialog.getByText("3 selected · 0 already exist or repeat an endpoint").count()).toBe(1);
  expect(await dialog.getByText("Configuration notes (1)").count()).toBe(1);
  expect(await dialog.getByText("ops@web.example.com:22").count()).toBe(1);
  expect(await dialog.getByText("ops@c:22 · via web").count()).toBe(1);
  expect(await dialog.getByText("Review settings for c (1)").count()).toBe(1);
  await dialog.getByRole("checkbox").nth(1).uncheck();
  await dialog.getByLabel("Tags (optional)").fill("Imported, ssh");
  await dialog.getByRole("button", { name: "Import 2 selected" }).click();
  await expect.poll(() => dialog.count()).toBe(0);
  const [saved] = await savedLists(page);
  expect(saved.map((x) => [x.label, x.group, x.tags])).toEqual([
    ["web", "Imported", ["imported", "ssh"]],
    ["c", "Imported", ["imported", "ssh"]],
  ]);
  expect(saved[1].jump).toMatchObject({ label: "web", host: "web.example.com", protocol: "ssh" });

  await sidebar(page).getByRole("button", { name: "Import from ~/.ssh/config" }).click();
  await expect.poll(() => dialog.getByText("1 selected · 2 already exist or repeat an endpoint").count()).toBe(1);
  expect(await dialog.getByText("· Already exists / duplicate").count()).toBe(2);
  await page.close();
});

test("editor: protocol switches move the default ports only; a serial host is labelled by its device; a jump to a deleted host shows as embedded", async () => {
  const page = await h.open({
    responses: {
      load_hosts: {
        value: [host("t", { protocol: "telnet", port: 2323 }), host("t23", { protocol: "telnet", port: 23 }), host("j", { jump: host("gone") })],
      },
      secret_has: { value: false },
      list_serial_ports: { value: [] },
      save_hosts: { value: null },
    },
  });
  const side = sidebar(page);
  const dialog = page.getByRole("dialog", { name: "Edit connection" });
  const port = () => dialog.getByRole("spinbutton", { name: /^Port/ }).inputValue();
  for (const [id, want] of [["t", "2323"], ["t23", "22"]]) {
    await side.locator(`[data-host-id="${id}"]`).getByTitle("Edit").click();
    await dialog.getByLabel("Protocol").selectOption("ssh");
    expect(await port()).toBe(want);
    await dialog.getByRole("button", { name: "Cancel" }).click();
  }
  await side.locator('[data-host-id="j"]').getByTitle("Edit").click();
  expect(await dialog.getByLabel("Jump host (ProxyJump)").locator("option:checked").innerText()).toBe("gone (embedded jump)");
  await dialog.getByRole("button", { name: "Cancel" }).click();

  await side.getByRole("button", { name: "+ Add host" }).click();
  const created = page.getByRole("dialog", { name: "New connection" });
  await created.getByLabel("Protocol").selectOption("serial");
  await created.getByRole("combobox", { name: /^Serial port/ }).fill("/dev/ttyUSB0");
  await created.getByRole("button", { name: "Save" }).click();
  await expect.poll(async () => (await savedLists(page)).at(-1)?.at(-1)).toMatchObject({ label: "/dev/ttyUSB0", protocol: "serial", baud: 115200 });
  await page.close();
});

test("the startup commands take the shell-integration line once, after what is there", async () => {
  const page = await h.open({ responses: { load_hosts: { value: [] } } });
  await sidebar(page).getByRole("button", { name: "+ Add your first host" }).click();
  const dialog = page.getByRole("dialog", { name: "New connection" });
  const field = dialog.getByPlaceholder("One command per line, run on connect");
  await field.fill("cd /srv  \n\n");
  await dialog.getByRole("button", { name: "+ Add command-completion notification integration" }).click();
  const [first, second, ...rest] = (await field.inputValue()).split("\n");
  expect(first).toBe("cd /srv");
  expect(second).toContain("__PELKO_OSC133");
  expect(rest).toEqual([]);
  expect(await dialog.getByRole("button", { name: "+ Add command-completion notification integration" }).count()).toBe(0);
  await page.close();
});

test("the editor at the default window size: Save stays in view, the auth kinds are all there, an empty host is blamed only once left", async () => {
  const page = await h.open({ responses: { load_hosts: { value: [] }, save_hosts: { value: null } } });
  await page.setViewportSize({ width: 1280, height: 820 });
  await sidebar(page).getByRole("button", { name: "+ Add your first host" }).click();
  const dialog = page.getByRole("dialog", { name: "New connection" });
  await dialog.waitFor();
  const auth = dialog.getByLabel("Auth");
  expect(await auth.locator("option").allTextContents()).toEqual(["SSH agent", "Private key file", "Password"]);
  // Key auth has the most fields: more than the window holds.
  await auth.selectOption("key");
  expect(await dialog.locator(".host-editor-body").evaluate((el) => el.scrollHeight > el.clientHeight)).toBe(true);
  // Save lies inside the window, and a press at its centre reaches it.
  const reachable = (el: Element) => {
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth && !!hit && el.contains(hit);
  };
  const save = dialog.getByRole("button", { name: "Save" });
  expect(await save.evaluate(reachable)).toBe(true);
  await dialog.locator(".host-editor-body").evaluate((el) => el.scrollTo(0, el.scrollHeight));
  expect(await save.evaluate(reachable)).toBe(true);
  expect(await dialog.getByRole("button", { name: "Cancel" }).evaluate(reachable)).toBe(true);

  // Nothing is blamed before the user got to it; leaving the host empty is.
  await auth.selectOption("agent");
  const host = dialog.getByRole("textbox", { name: /^Host\b/ });
  expect(await dialog.getByText("Enter a host address.").count()).toBe(0);
  await host.focus();
  await page.keyboard.press("Tab");
  await dialog.getByText("Enter a host address.").waitFor();
  expect(await save.isDisabled()).toBe(true);
  // The message goes as the host is typed, and what follows stays where it was.
  const portTop = () => dialog.getByRole("spinbutton", { name: /^Port/ }).evaluate((el) => el.getBoundingClientRect().top);
  const before = await portTop();
  await host.fill("db1");
  expect(await dialog.getByText("Enter a host address.").count()).toBe(0);
  expect(await portTop()).toBe(before);
  await dialog.getByRole("button", { name: "Cancel" }).click();

  // Save pressed on an untouched form shows why nothing was saved.
  await sidebar(page).getByRole("button", { name: "+ Add your first host" }).click();
  await dialog.getByRole("button", { name: "Save" }).click();
  await dialog.getByText("Enter a host address.").waitFor();
  expect(await savedLists(page)).toEqual([]);
  await page.close();
});

test("quick connect: the field's placeholder, and a refused address's message right below it until typing goes on", async () => {
  const page = await h.open({ responses: { load_hosts: { value: [] } } });
  const side = sidebar(page);
  const field = side.getByRole("textbox", { name: "Quick connect" });
  expect(await field.getAttribute("placeholder")).toBe("Quick connect — user@host");
  await field.fill("a@b@c");
  await field.press("Enter");
  const error = side.locator(".quick-connect-error");
  await expect.poll(() => error.textContent()).toBe("Use [user@]host[:port].");
  // Below the field, inside the same block.
  const [f, e] = await Promise.all([field.boundingBox(), error.boundingBox()]);
  expect(e!.y).toBeGreaterThanOrEqual(f!.y + f!.height);
  expect(await error.evaluate((el) => el.previousElementSibling?.getAttribute("aria-label"))).toBe("Quick connect");
  await field.press("x");
  await expect.poll(() => error.count()).toBe(0);
  await page.close();
});

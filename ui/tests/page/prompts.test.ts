// The SSH question dialogs in a real browser, fed by events from a fake core.
import { afterAll, beforeAll, expect, test } from "vitest";
import { callsOf, emit, startHarness, type PageHarness } from "../support/browser";

let h: PageHarness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const request = (reqId: number, extra: Record<string, unknown> = {}) => ({
  reqId, host: "example.org", port: 22, fingerprint: "SHA256:abc", changed: false, unverifiable: false,
  keyType: "ssh-ed25519", ...extra,
});

test("host-key questions queue up and each is answered once", async () => {
  const page = await h.open({ responses: { respond_host_key: { value: null } } });
  await emit(page, "host-key-request", request(1));
  await emit(page, "host-key-request", request(2, { host: "::1", port: 2222, changed: true, keyType: undefined }));
  const dialog = page.getByRole("dialog");
  await expect.poll(() => dialog.locator("h2").textContent()).toBe("Verify host key");
  expect(await dialog.locator("dd").first().textContent()).toBe("example.org:22");
  // Reject has the focus; Escape answers with a refusal.
  expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Reject host key and abort");
  await page.keyboard.press("Escape");
  await expect.poll(() => dialog.locator("h2").textContent()).toBe("Remote host key changed");
  expect(await dialog.locator(".hostkey-badge").textContent()).toBe("WARNING");
  expect(await dialog.locator("dd").first().textContent()).toBe("[::1]:2222");
  expect(await dialog.getByText("Key type").count()).toBe(0);
  // A press outside does not close it.
  await page.mouse.click(5, 400);
  expect(await dialog.count()).toBe(1);
  await dialog.getByRole("button", { name: "Trust host key and connect" }).click();
  await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
  expect((await callsOf(page, "respond_host_key")).map((c) => c.args)).toEqual([
    { reqId: 1, accept: false },
    { reqId: 2, accept: true },
  ]);
  await page.close();
});

test("an unverifiable key offers a single connection", async () => {
  const page = await h.open({ responses: { respond_host_key: { ok: false, error: "no such request" } } });
  await emit(page, "host-key-request", request(5, { unverifiable: true }));
  const dialog = page.getByRole("dialog");
  await expect.poll(() => dialog.locator("h2").textContent()).toBe("Host key cannot be verified");
  await dialog.getByRole("button", { name: "Accept host key for this connection only" }).click();
  // A failed answer is ignored and the question leaves the queue.
  await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
  await page.close();
});

test("a host listed only by a key that cannot be checked says which and why", async () => {
  const page = await h.open({ responses: { respond_host_key: { value: null } } });
  const note = "~/.ssh/known_hosts knows example.org by its ssh-rsa key, which cannot be checked here: the SSH library "
    + "checks RSA host keys only with SHA-1 signatures (ssh-rsa), which this server does not offer.";
  await emit(page, "host-key-request", request(6, { knownKeyNote: note }));
  const dialog = page.getByRole("dialog");
  await expect.poll(() => dialog.locator("h2").textContent()).toBe("Verify host key");
  expect(await dialog.locator(".hostkey-badge").textContent()).toBe("WARNING");
  expect(await dialog.locator(".hostkey-danger").textContent()).toContain(note);
  expect(await dialog.getByText("for the first time").count()).toBe(0);
  await dialog.getByRole("button", { name: "Trust host key and connect" }).click();
  await expect.poll(async () => (await callsOf(page, "respond_host_key")).map((c) => c.args)).toEqual([
    { reqId: 6, accept: true },
  ]);
  await page.close();
});

test("keyboard-interactive: hidden answer without echo, Cancel answers empty", async () => {
  const page = await h.open({ responses: { respond_ssh_prompt: { value: null } } });
  await emit(page, "ssh-prompt", { reqId: 9, name: "", instruction: "Use your token", prompt: "", echo: false });
  await emit(page, "ssh-prompt", { reqId: 10, name: "otp", instruction: "", prompt: "Code:", echo: true });
  const field = page.getByLabel("Response");
  expect(await field.getAttribute("type")).toBe("password");
  await field.fill("secret");
  await page.getByRole("button", { name: "Cancel" }).click();
  const code = page.getByLabel("Code:");
  expect(await code.getAttribute("type")).toBe("text");
  expect(await code.inputValue()).toBe("");
  await code.fill("123456");
  await code.press("Enter");
  await expect.poll(async () => (await callsOf(page, "respond_ssh_prompt")).map((c) => c.args)).toEqual([
    { reqId: 9, response: "" },
    { reqId: 10, response: "123456" },
  ]);
  await page.close();
});

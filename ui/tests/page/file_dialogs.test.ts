// The file preview, quick editor and permissions dialogs in a real browser
// against a fake bridge: the preview's note and retry, a cut file that opens
// read-only and is never written, a save that meets a changed file (on the
// host or on disk) and overwrites only when asked, closing with and without
// changes, and the permission bits given to chmod.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { callsOf, startHarness, type Answer, type PageHarness } from "../support/browser";

let h: PageHarness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const hosts = [{ id: "h1", label: "box", host: "10.0.0.1", port: 22, username: "me", auth: "agent" }];
const SNAP = { size: 4, mtime: 1_700_000_000, hash: "ab".repeat(32) };
const TRUNCATED =
  "This file is larger than 1000 KB and was truncated for preview. Editing is disabled to avoid data loss — open it in a full editor instead.";
const CONFLICT = "Remote file changed or its size/mtime is unavailable. Reload or explicitly overwrite.";

type Request = { kind: string; side: string; path: string; name: string; size?: number; perms?: string; hostId?: string };
async function open(request: Request, responses: Record<string, Answer>, label: string) {
  const page = await h.open({
    responses: {
      load_settings: { value: {} },
      load_hosts: { value: hosts },
      sftp_connect: { value: 5 },
      sftp_disconnect: { value: null },
      "plugin:dialog|message": { value: "Yes" },
      ...responses,
    },
  });
  await page.waitForSelector(".app[data-phase='ready']");
  await page.evaluate((r) => (window as any).pelkoWorkspace.openFileDialog(r), request);
  await page.waitForSelector(`[role=dialog][aria-label='${label}']`);
  return page;
}
const respond = (page: Page, cmd: string, answer: Answer) =>
  page.evaluate(([c, a]) => (window as any).pelkoFake.respond(c, a), [cmd, answer] as const);
const button = (page: Page, name: string) => page.getByRole("button", { name, exact: true });
const text = (page: Page, css: string) => page.locator(css).textContent();
const gone = (page: Page, label: string) => page.locator(`[role=dialog][aria-label='${label}']`).waitFor({ state: "detached" });

describe("file preview", () => {
  test.each([
    { what: "70,000", size: 70_000, body: "x".repeat(65_536), shown: "x".repeat(65_536), note: true },
    { what: "65,536", size: 65_536, body: "y".repeat(65_536), shown: "y".repeat(65_536), note: false },
    { what: "0", size: 0, body: "", shown: "(empty file)", note: false },
  ])("a local file listed at $what bytes", async ({ size, body, shown, note }) => {
    const page = await open({ kind: "preview", side: "local", path: "/w/a.txt", name: "a.txt", size }, { local_read_text: { value: body } }, "Preview: a.txt");
    await page.waitForSelector(".file-preview-text");
    expect(await text(page, ".file-preview-text")).toBe(shown);
    expect(await page.locator(".file-preview-note").count()).toBe(note ? 1 : 0);
    expect((await callsOf(page, "local_read_text"))[0].args).toEqual({ path: "/w/a.txt", maxBytes: 65_536 });
    expect(await page.locator(".file-dialog-path").textContent()).toBe("/w/a.txt");
    await page.context().close();
  });

  test("a remote read that fails shows the error and reads again on Retry preview", async () => {
    const page = await open(
      { kind: "preview", side: "remote", path: "/srv/b.log", name: "b.log", size: 10, hostId: "h1" },
      { sftp_read_text: { ok: false, error: "Permission denied" } },
      "Preview: b.log",
    );
    await expect.poll(() => page.locator("[role=alert]").textContent()).toBe("Permission denied");
    await respond(page, "sftp_read_text", { value: "hello" });
    await button(page, "Retry preview").click();
    await expect.poll(() => page.locator(".file-preview-text").textContent()).toBe("hello");
    expect((await callsOf(page, "sftp_read_text")).map((c) => c.args)).toEqual([
      { id: 5, path: "/srv/b.log", maxBytes: 65_536 },
      { id: 5, path: "/srv/b.log", maxBytes: 65_536 },
    ]);
    await page.keyboard.press("Escape");
    await gone(page, "Preview: b.log");
    await page.context().close();
  });

  test("a remote preview without a connection says the connection is closed", async () => {
    const page = await open({ kind: "preview", side: "remote", path: "/srv/c", name: "c", size: 1 }, {}, "Preview: c");
    await expect.poll(() => page.locator("[role=alert]").textContent()).toBe("Remote connection is closed.");
    await page.context().close();
  });
});

describe("quick editor", () => {
  test.each<{ what: string; request: Request; responses: Record<string, Answer>; read: string }>([
    {
      what: "a 2,000,000-byte remote file",
      request: { kind: "edit", side: "remote", path: "/srv/big.txt", name: "big.txt", hostId: "h1" },
      responses: { sftp_stat: { value: { isDir: false, size: 2_000_000, mtimeMs: 1 } }, sftp_read_text: { value: "a".repeat(1_000_000) } },
      read: "sftp_read_text",
    },
    {
      // Fewer than a million characters, but a million bytes of UTF-8.
      what: "a local file of multi-byte text",
      request: { kind: "edit", side: "local", path: "/w/wide.txt", name: "wide.txt" },
      responses: { local_stat: { value: { isDir: false, size: 1_500_000, mtimeMs: 1 } }, local_read_text: { value: "é".repeat(500_000) } },
      read: "local_read_text",
    },
  ])("$what opens read-only and is never written", async ({ request, responses, read }) => {
    const page = await open(request, responses, `✎ ${request.name}`);
    await expect.poll(() => text(page, ".quick-editor-status")).toBe("Read-only");
    expect(await text(page, ".quick-editor-notice")).toBe(TRUNCATED);
    expect((await callsOf(page, read))[0].args.maxBytes).toBe(1_000_000);
    const area = page.getByLabel("File contents");
    expect(await area.evaluate((el: HTMLTextAreaElement) => el.readOnly)).toBe(true);
    expect(await button(page, "Save").isDisabled()).toBe(true);
    expect(await button(page, "Save & Close").isDisabled()).toBe(true);
    await area.press("Control+s");
    await area.press("Tab");
    expect(await callsOf(page, "sftp_editor_read")).toEqual([]);
    expect([...(await callsOf(page, "sftp_editor_save")), ...(await callsOf(page, "local_write_text"))]).toEqual([]);
    await page.keyboard.press("Escape");
    await gone(page, `✎ ${request.name}`);
    expect(await callsOf(page, "plugin:dialog|message")).toEqual([]);
    await page.context().close();
  });

  test("a save that finds the host's copy changed writes nothing until Overwrite", async () => {
    const page = await open(
      { kind: "edit", side: "remote", path: "/srv/n.txt", name: "n.txt", hostId: "h1" },
      {
        sftp_stat: { value: { isDir: false, size: 4, mtimeMs: 1_700_000_000_000 } },
        sftp_editor_read: { value: { contents: "one\n", snapshot: SNAP } },
        sftp_editor_save: { ok: false, error: `REMOTE_EDITOR_CONFLICT: ${CONFLICT}` },
      },
      "✎ n.txt",
    );
    const area = page.getByLabel("File contents");
    await expect.poll(() => area.inputValue()).toBe("one\n");
    expect(await text(page, ".quick-editor-status")).toBe("Saved");
    await area.press("End");
    await area.press("Tab");
    await area.pressSequentially("two");
    expect(await area.inputValue()).toBe("one\n\ttwo");
    expect(await text(page, ".quick-editor-status")).toBe("Modified");
    await area.press("Control+s");
    await expect.poll(() => page.locator(".quick-editor-conflict p").textContent()).toBe(CONFLICT);
    expect(await text(page, ".quick-editor-status")).toBe("Modified");
    const fresh = { size: 8, mtime: 1_700_000_100, hash: "cd".repeat(32) };
    await respond(page, "sftp_editor_save", { value: { contents: "one\n\ttwo", snapshot: fresh } });
    await button(page, "Overwrite").click();
    await expect.poll(() => text(page, ".quick-editor-status")).toBe("Saved");
    expect(await page.locator(".quick-editor-conflict").count()).toBe(0);
    // The next save expects what the overwrite left.
    await area.pressSequentially("!");
    await button(page, "Save & Close").click();
    await gone(page, "✎ n.txt");
    expect((await callsOf(page, "sftp_editor_save")).map((c) => c.args)).toEqual([
      { id: 5, path: "/srv/n.txt", contents: "one\n\ttwo", expected: SNAP, overwrite: false },
      { id: 5, path: "/srv/n.txt", contents: "one\n\ttwo", expected: SNAP, overwrite: true },
      { id: 5, path: "/srv/n.txt", contents: "one\n\ttwo!", expected: fresh, overwrite: false },
    ]);
    expect(await callsOf(page, "plugin:dialog|message")).toEqual([]);
    await page.context().close();
  });

  test("a local file changed on disk since it was opened is not written over until Overwrite", async () => {
    const page = await open(
      { kind: "edit", side: "local", path: "/w/l.txt", name: "l.txt" },
      { local_stat: { value: { isDir: false, size: 3, mtimeMs: 10 } }, local_read_text: { value: "abc" }, local_write_text: { value: null } },
      "✎ l.txt",
    );
    const area = page.getByLabel("File contents");
    await expect.poll(() => area.inputValue()).toBe("abc");
    await area.pressSequentially("d");
    await respond(page, "local_stat", { value: { isDir: false, size: 3, mtimeMs: 11 } });
    await button(page, "Save").click();
    await expect.poll(() => page.locator(".quick-editor-conflict p").textContent()).toBe(
      "The file changed on disk since it was opened. Reload or explicitly overwrite.",
    );
    expect(await callsOf(page, "local_write_text")).toEqual([]);
    await button(page, "Overwrite").click();
    await expect.poll(() => text(page, ".quick-editor-status")).toBe("Saved");
    expect((await callsOf(page, "local_write_text")).map((c) => c.args)).toEqual([{ path: "/w/l.txt", contents: "abcd" }]);
    await page.context().close();
  });

  test("closing with changes asks first; a failed read is reported and offers no save", async () => {
    const page = await open(
      { kind: "edit", side: "local", path: "/w/c.txt", name: "c.txt" },
      { local_stat: { value: { isDir: false, size: 2, mtimeMs: 5 } }, local_read_text: { value: "hi" }, "plugin:dialog|message": { value: "No" } },
      "✎ c.txt",
    );
    const area = page.getByLabel("File contents");
    await expect.poll(() => area.inputValue()).toBe("hi");
    await area.pressSequentially("!");
    expect(await page.locator(".quick-editor-marker").count()).toBe(1);
    await page.keyboard.press("Escape");
    await expect.poll(async () => (await callsOf(page, "plugin:dialog|message")).length).toBe(1);
    const [asked] = await callsOf(page, "plugin:dialog|message");
    expect(asked.args.message).toBe("Discard unsaved changes?");
    expect(await page.locator("[role=dialog][aria-label='✎ c.txt']").count()).toBe(1);
    await respond(page, "plugin:dialog|message", { value: "Yes" });
    await button(page, "Close (Esc)").click();
    await gone(page, "✎ c.txt");
    expect(await callsOf(page, "local_write_text")).toEqual([]);

    await respond(page, "local_stat", { ok: false, error: "No such file or directory" });
    await page.evaluate(() => (window as any).pelkoWorkspace.openFileDialog({ kind: "edit", side: "local", path: "/w/x", name: "x" }));
    await expect.poll(() => page.locator(".quick-editor [role=alert]").textContent()).toBe("No such file or directory");
    const shown = (await callsOf(page, "plugin:dialog|message")).at(-1)!;
    expect([shown.args.title, shown.args.message]).toEqual(["Could not open file", "No such file or directory"]);
    expect(await button(page, "Save & Close").isDisabled()).toBe(true);
    await page.context().close();
  });
});

describe("permissions", () => {
  test("rw-r--r-- shows 644; unticking Group read applies 604 with chmod", async () => {
    const page = await open(
      { kind: "permissions", side: "remote", path: "/srv/s.sh", name: "s.sh", perms: "rw-r--r--", hostId: "h1" },
      { sftp_chmod: { value: null } },
      "🔐 s.sh",
    );
    expect(await text(page, ".permissions-octal")).toBe("Octal 644");
    const ticked = await page.locator(".permissions-grid input").evaluateAll((all) => all.map((el) => (el as HTMLInputElement).checked));
    expect(ticked).toEqual([true, true, false, true, false, false, true, false, false]);
    await page.getByLabel("Group read").click();
    await page.getByLabel("Other execute").click();
    await page.getByLabel("Other execute").click();
    expect(await text(page, ".permissions-octal")).toBe("Octal 604");
    await button(page, "Apply").click();
    await gone(page, "🔐 s.sh");
    expect((await callsOf(page, "sftp_chmod")).map((c) => c.args)).toEqual([{ id: 5, path: "/srv/s.sh", mode: 0o604 }]);
    await page.context().close();
  });

  test.each([
    { perms: "rwx", octal: "644" },
    { perms: "rwxr-x--x", octal: "751" },
  ])("$perms reads as $octal; Cancel applies nothing", async ({ perms, octal }) => {
    const page = await open({ kind: "permissions", side: "local", path: "/w/f", name: "f", perms }, {}, "🔐 f");
    expect(await text(page, ".permissions-octal")).toBe(`Octal ${octal}`);
    await button(page, "Cancel").click();
    await gone(page, "🔐 f");
    expect(await callsOf(page, "local_chmod")).toEqual([]);
    await page.context().close();
  });
});

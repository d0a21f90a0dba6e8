// The folder sync panel in a real browser against a fake bridge: connecting
// and browsing, the preview and the inputs that drop it, the delete question,
// the row states of an apply, paging, errors and stopping a watch.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { callsOf, startHarness, type PageHarness } from "../support/browser";

let h: PageHarness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const S = 1_700_000_000_000;
type Entry = { path: string; kind?: string; size: number; mtime: number };
const file = (path: string, size: number, mtime = S): Entry => ({ path, size, mtime });

const hosts = [
  { id: "h1", label: "build box", host: "10.0.0.1", port: 22, username: "me", auth: "agent" },
  { id: "t1", label: "router", host: "10.0.0.2", port: 23, username: "", auth: "password", protocol: "telnet" },
];

// Both trees are flat: the local one answers a listing without a connection.
async function open(local: Entry[], remote: Entry[], applyFailures: Record<string, string> = {}) {
  const page = await h.open({
    responses: {
      load_settings: { value: {} },
      save_settings: { value: null },
      load_hosts: { value: hosts },
      sftp_connect: { value: 5 },
      sftp_disconnect: { value: null },
      sftp_home: { value: "/home/me" },
      sftp_list: { value: [{ name: "site", path: "/home/me/site", is_dir: true }, { name: "notes.txt", path: "/home/me/notes.txt", is_dir: false }] },
      sftp_sync_roots: { value: { local: "/work/site", remote: "/home/me/site" } },
      "plugin:dialog|message": { value: "Cancel" },
    },
  });
  await page.waitForSelector(".app[data-phase='ready']");
  await page.evaluate(
    ([local, remote, failures]) => {
      const w = window as unknown as Record<string, any>;
      const inner = w.__PELKO_INTERNALS__.invoke;
      w.__PELKO_INTERNALS__.invoke = (cmd: string, args: Record<string, any>) => {
        if (cmd === "sftp_sync_list") {
          w.pelkoFake.calls.push({ cmd, args });
          return Promise.resolve(args.relative === "" ? (args.id === null ? local : remote) : []);
        }
        if (cmd === "sftp_sync_apply") {
          w.pelkoFake.calls.push({ cmd, args });
          const failure = (failures as Record<string, string>)[args.request.path];
          return failure ? Promise.reject(failure) : Promise.resolve(null);
        }
        return inner(cmd, args);
      };
      w.pelkoWorkspace.openFolderSync();
    },
    [local, remote, applyFailures] as const,
  );
  await page.waitForSelector("[role=dialog][aria-label='SFTP folder sync']");
  return page;
}

const button = (page: Page, name: string) => page.getByRole("button", { name, exact: true });
const status = (page: Page) => page.locator(".sync-status").textContent();

async function connectAndPreview(page: Page, options: { deletes?: boolean } = {}) {
  await button(page, "Connect").click();
  await expect.poll(() => status(page)).toBe("Choose folders, then preview the sync.");
  await button(page, "site/").click();
  await expect.poll(() => page.getByLabel("Remote folder").inputValue()).toBe("/home/me/site");
  await page.getByLabel("Local folder").fill("/work/site");
  if (options.deletes) await page.getByLabel("Delete destination files missing from the source (one-shot only)").check();
  await button(page, "Preview sync").click();
  await expect.poll(() => status(page)).toBe("Preview ready. Review the file list before applying.");
}

describe("folder sync panel", () => {
  test("offers SSH hosts only, connects and browses; the preview is dropped by a change of direction", async () => {
    const page = await open([file("a.txt", 1200), file("b.txt", 3)], [file("b.txt", 3, S + 1000)]);
    const options = await page.locator(".sync-options select").first().locator("option").allTextContents();
    expect(options).toEqual(["Select a host", "build box"]);
    expect(await status(page)).toBe("Idle");
    expect(await button(page, "Preview sync").isDisabled()).toBe(true);
    expect(await page.locator(".sync-empty").textContent()).toBe("Choose both folders, then select Preview sync to see which files will change.");
    await connectAndPreview(page);
    expect(await button(page, "Connected").isDisabled()).toBe(true);
    expect((await callsOf(page, "sftp_list")).map((c) => c.args.path)).toEqual(["/home/me", "/home/me/site"]);
    expect(await page.locator(".sync-plan-summary").textContent()).toBe("1 uploads · 0 downloads · 0 deletes · 1 conflicts · 1,200 bytes planned");
    expect(await page.locator(".sync-table tbody tr").allTextContents()).toEqual([
      "a.txtuploadpendingNew file",
      "b.txtconflictconflictDestination is newer; review both copies",
    ]);
    expect(await button(page, "Apply and watch").isDisabled()).toBe(false);
    await page.getByLabel("Direction").selectOption("pull");
    expect(await status(page)).toBe("Idle");
    expect(await button(page, "Apply sync").isDisabled()).toBe(true);
    await button(page, "Preview sync").click();
    await expect.poll(() => button(page, "Apply sync").isDisabled()).toBe(false);
    expect(await button(page, "Apply and watch").isDisabled()).toBe(true);
    await button(page, "Parent folder").click();
    await expect.poll(() => page.getByLabel("Remote folder").inputValue()).toBe("/home/me");
    await page.context().close();
  });

  test("three deletes are asked about; declining applies nothing, agreeing applies them", async () => {
    const page = await open([], [file("x", 1), file("y", 2), file("z", 3)]);
    await connectAndPreview(page, { deletes: true });
    expect(await button(page, "Apply and watch").isDisabled()).toBe(true);
    await button(page, "Apply sync").click();
    await expect.poll(() => status(page)).toBe("Preview ready; no changes applied.");
    const [asked] = await callsOf(page, "plugin:dialog|message");
    expect(asked.args).toEqual({
      message: "Delete 3 destination files from /home/me/site? Review the deletion rows first. This cannot be undone.",
      title: "Apply sync with deletes",
      kind: "warning",
      buttons: { OkCancelCustom: ["Apply and delete", "Cancel"] },
    });
    expect(await callsOf(page, "sftp_sync_apply")).toEqual([]);
    await page.evaluate(() => (window as any).pelkoFake.respond("plugin:dialog|message", { value: "Apply and delete" }));
    await button(page, "Apply sync").click();
    await expect.poll(() => status(page)).toBe("Sync finished. Conflicts and failures were left for review.");
    expect((await callsOf(page, "sftp_sync_apply")).map((c) => [(c.args.request as { path: string }).path, (c.args.request as { action: string }).action])).toEqual([
      ["x", "delete"], ["y", "delete"], ["z", "delete"],
    ]);
    expect(await button(page, "Apply sync").isDisabled()).toBe(true);
    await page.context().close();
  });

  test("an apply keeps each file's state; 250 rows show 3 pages", async () => {
    const local = Array.from({ length: 250 }, (_, i) => file(`f${String(i).padStart(3, "0")}`, 10));
    const page = await open(local, [], {
      f001: "SFTP_SYNC_CONFLICT:1700000009000:1700000000000:File changed since preview",
      f002: "Permission denied (os error 13)",
    });
    await connectAndPreview(page);
    await button(page, "Apply sync").click();
    await expect.poll(() => status(page)).toBe("Sync finished. Conflicts and failures were left for review.");
    expect(await page.locator(".sync-rows-summary").textContent()).toBe(
      "248 completed · 0 remaining · 0 skipped · 1 conflicts · 1 failed · 0 cancelled · 2,480 bytes transferred",
    );
    expect(await page.locator(".sync-table tbody tr").count()).toBe(100);
    expect((await page.locator(".sync-table tbody tr").nth(1).allTextContents())[0]).toBe("f001uploadconflictFile changed since preview");
    expect((await page.locator(".sync-table tbody tr").nth(2).allTextContents())[0]).toBe("f002uploadfailedPermission denied (os error 13)");
    expect(await page.locator(".sync-pages span").textContent()).toBe("Page 1 of 3");
    await button(page, "Next").click();
    await button(page, "Next").click();
    expect(await page.locator(".sync-pages span").textContent()).toBe("Page 3 of 3");
    expect(await page.locator(".sync-table tbody tr").count()).toBe(50);
    expect(await button(page, "Next").isDisabled()).toBe(true);
    await page.context().close();
  });

  test("a glob in the ignore list stops the preview with its text", async () => {
    const page = await open([file("a", 1)], []);
    await button(page, "Connect").click();
    await expect.poll(() => status(page)).toBe("Choose folders, then preview the sync.");
    await page.getByLabel("Local folder").fill("/work/site");
    await page.getByLabel("Ignore list").fill("node_modules\n*.log");
    await button(page, "Preview sync").click();
    await expect.poll(() => status(page)).toBe("Stopped with an error");
    expect(await page.locator(".sync-error").textContent()).toBe(
      "Ignore entries use literal names or relative paths, without glob patterns.",
    );
    expect(await callsOf(page, "sftp_sync_roots")).toEqual([]);
    await page.context().close();
  });

  test("a watch waits between passes; stopping it in the wait ends it at once", async () => {
    const page = await open([file("a", 1)], []);
    await connectAndPreview(page);
    await button(page, "Apply and watch").click();
    await expect.poll(() => status(page)).toBe("Watching local changes every 2 seconds. Deletes are off.");
    await button(page, "Stop watching").click();
    await expect.poll(() => status(page)).toBe("Stopped. Any in-flight file finished before stopping.");
    expect(await page.locator(".sync-actions .btn-danger").count()).toBe(0);
    await page.context().close();
  });

  test("closing the panel closes its connection", async () => {
    const page = await open([], []);
    await button(page, "Connect").click();
    await expect.poll(() => button(page, "Connected").count()).toBe(1);
    await page.keyboard.press("Escape");
    await page.locator("[aria-label='SFTP folder sync']").waitFor({ state: "detached" });
    await expect.poll(async () => (await callsOf(page, "sftp_disconnect")).map((c) => c.args.id)).toEqual([5]);
    await page.context().close();
  });
});

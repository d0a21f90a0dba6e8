// The file manager tab against a fake core: opening from a host row, the
// listings of both panes, transfers by double-click and drag with their
// progress, status and cancel, new folder, rename and delete with their refusals, a
// folder that vanished, and closing the tab during a transfer.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { callsOf, emit, startHarness, type PageHarness } from "../support/browser";

let h: PageHarness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const hosts = [{ id: "a", label: "alpha", host: "alpha.example", port: 22, username: "ann", auth: "agent" }];
const T = 1_700_000_000;
const ent = (dir: string, name: string, is_dir = false, size = 0) => ({ name, path: `${dir}/${name}`, is_dir, size, mtime: T, perms: "rw-r--r--" });
const trees: Record<string, unknown[]> = {
  "/home/me": [ent("/home/me", "notes.txt", false, 2048), ent("/home/me", ".bashrc", false, 10), ent("/home/me", "docs", true)],
  "/srv": [ent("/srv", "site", true), ent("/srv", "big.iso", false, 5 * 1024 * 1024)],
  "/srv/site": [],
};

// Opens a file tab on host "a". Listings answer from `trees` by path (a path
// not there fails as a vanished folder does); the commands named in `held`
// wait until the test settles them with `settle(cmd, error?)`.
async function openTab(held: string[] = [], dialogAnswer = "No"): Promise<Page> {
  const page = await h.open({
    responses: {
      load_hosts: { value: hosts },
      local_home: { value: "/home/me" },
      sftp_connect: { value: 5 },
      sftp_home: { value: "/srv" },
      sftp_disconnect: { value: null },
      sftp_cancel: { value: null },
      sftp_rename: { value: null },
      sftp_remove: { value: null },
      sftp_mkdir: { value: null },
      "plugin:dialog|message": { value: dialogAnswer },
    },
  });
  await page.evaluate(
    ([trees, held]) => {
      const w = window as unknown as Record<string, any>;
      const inner = w.__PELKO_INTERNALS__.invoke;
      const waiting: Record<string, (error?: string) => void> = {};
      w.settle = (cmd: string, error?: string) => waiting[cmd](error);
      w.__PELKO_INTERNALS__.invoke = (cmd: string, args: Record<string, any>) => {
        const listing = (path: string) => (trees[path] ? Promise.resolve(trees[path]) : Promise.reject(`No such file (${path})`));
        const answer = () => {
          if (cmd === "list_local_dir" || cmd === "sftp_list") return listing(args.path);
          if (cmd === "local_path_parent") return Promise.resolve(args.path === "/" ? null : args.path.replace(/\/[^/]*$/, "") || "/");
          if (cmd === "local_path_join") return Promise.resolve(`${args.directory}/${args.name}`);
          if ((held as string[]).includes(cmd))
            return new Promise((resolve, reject) => (waiting[cmd] = (error?: string) => (error ? reject(error) : resolve(3))));
          return null;
        };
        const own = answer();
        if (!own) return inner(cmd, args);
        w.pelkoFake.calls.push({ cmd, args });
        return own;
      };
    },
    [trees, held] as const,
  );
  await page.locator(".host-row[data-host-id='a']").getByRole("button", { name: "SFTP" }).click();
  await page.locator(".files-pane[data-side='remote'] .files-row").first().waitFor();
  return page;
}

const pane = (page: Page, side: string) => page.locator(`.files-pane[data-side='${side}']`);
const rows = (page: Page, side: string) =>
  pane(page, side).locator(".files-row").evaluateAll((els) => els.map((e) => [...(e as HTMLTableRowElement).cells].slice(0, 2).map((c) => c.textContent)));
const bar = (page: Page) => page.locator(".files-bar").textContent();
const messages = (page: Page) => callsOf(page, "plugin:dialog|message").then((c) => c.map((x) => [x.args.title, x.args.message]));

test("a double-clicked local file uploads with progress of its own connection only; Cancel stops it without a dialog", async () => {
  const page = await openTab(["sftp_upload"]);
  expect(await page.locator(".tab-active").textContent()).toContain("Files — alpha");
  expect(await rows(page, "local")).toEqual([["docs", "—"], ["notes.txt", "2.0 KB"]]);
  expect(await rows(page, "remote")).toEqual([["site", "—"], ["big.iso", "5.0 MB"]]);
  expect(await bar(page)).toBe("Drag between panes, double-click, or use Upload / Download. Folders transfer recursively.");
  await page.locator(".files-row[data-name='notes.txt']").dblclick();
  await expect.poll(() => bar(page)).toBe("↑ Uploading notes.txt…Cancel");
  expect((await callsOf(page, "sftp_upload")).map((c) => c.args)).toEqual([{ id: 5, local: "/home/me/notes.txt", remote: "/srv/notes.txt", token: 1 }]);
  expect(await pane(page, "local").getByRole("button", { name: "Upload →" }).isDisabled()).toBe(true);
  const progress = { path: "/home/me/notes.txt", name: "notes.txt", transferred: 1024, total: 2048, direction: "up" };
  await emit(page, "sftp-progress", { ...progress, connectionId: 9 });
  expect(await bar(page)).toBe("↑ Uploading notes.txt…Cancel");
  await emit(page, "sftp-progress", { ...progress, connectionId: 5 });
  await expect.poll(() => bar(page)).toBe("notes.txt — 50%↑ 0 B/s1.0 KB / 2.0 KBCancel");
  await page.getByRole("button", { name: "Cancel" }).click();
  expect((await callsOf(page, "sftp_cancel")).map((c) => c.args)).toEqual([{ id: 5, token: 1 }]);
  await page.evaluate(() => (window as any).settle("sftp_upload", "Transfer cancelled"));
  await expect.poll(() => bar(page)).toBe("Upload of notes.txt cancelled.");
  expect(await messages(page)).toEqual([]);
  await page.close();
});

test("a remote folder dragged onto the local pane downloads recursively and reports the count; a drop on its own pane does nothing", async () => {
  const page = await openTab(["sftp_download_dir"]);
  const site = page.locator(".files-row[data-name='site']");
  await site.dragTo(pane(page, "remote"));
  expect(await callsOf(page, "sftp_download_dir")).toEqual([]);
  await site.dragTo(pane(page, "local"));
  await expect.poll(() => callsOf(page, "sftp_download_dir").then((c) => c.map((x) => x.args))).toEqual([
    { id: 5, remote: "/srv/site", local: "/home/me/site", token: 1 },
  ]);
  expect(await pane(page, "remote").locator(".files-busy").textContent()).toBe("Transferring…");
  await page.evaluate(() => (window as any).settle("sftp_download_dir"));
  await expect.poll(() => bar(page)).toMatch(/^↓ Downloaded site\/ — 3 files in \d+\.\ds$/);
  // The line stands until another listing changes the panes.
  await site.dblclick();
  await expect.poll(() => bar(page)).toBe("Drag between panes, double-click, or use Upload / Download. Folders transfer recursively.");
  await page.close();
});

test("rename refuses a path and ignores the same name; delete asks first; a vanished folder keeps the listing and says why", async () => {
  const page = await openTab();
  const rename = async (name: string, typed: string, key = "Enter") => {
    await pane(page, "remote").getByRole("button", { name: `Rename ${name}` }).click();
    const field = page.getByLabel(`New name for ${name}`);
    await field.fill(typed);
    await field.press(key);
  };
  // The name is selected without its extension: typing keeps the kind.
  await pane(page, "remote").getByRole("button", { name: "Rename big.iso" }).click();
  await page.keyboard.type("small");
  expect(await page.getByLabel("New name for big.iso").inputValue()).toBe("small.iso");
  await page.keyboard.press("Escape");
  await rename("big.iso", "a/b");
  await expect.poll(() => messages(page)).toEqual([["Rename failed", "Enter a single file or folder name, without path separators, '.' or '..'."]]);
  await rename("big.iso", "  big.iso ");
  await rename("big.iso", "other", "Escape");
  expect(await callsOf(page, "sftp_rename")).toEqual([]);

  // New folder: a trimmed name under the folder; Cancel makes none.
  for (const [typed, button] of [["  made ", "Create"], ["never", "Cancel"]]) {
    await pane(page, "remote").getByRole("button", { name: "New folder" }).click();
    const prompt = page.getByRole("dialog", { name: "New folder" });
    await prompt.getByPlaceholder("folder name").fill(typed);
    await prompt.getByRole("button", { name: button }).click();
    await prompt.waitFor({ state: "detached" });
  }
  await expect.poll(() => callsOf(page, "sftp_mkdir").then((c) => c.map((x) => x.args))).toEqual([{ id: 5, path: "/srv/made" }]);

  await pane(page, "remote").getByRole("button", { name: "Delete site" }).click();
  await expect.poll(() => messages(page).then((m) => m.at(-1))).toEqual(["Delete", 'Delete directory "site" on alpha? This cannot be undone.']);
  expect(await callsOf(page, "sftp_remove")).toEqual([]);

  // The folder goes on the server after it was listed.
  await page.locator(".files-row[data-name='site']").dblclick();
  await expect.poll(() => pane(page, "remote").locator(".files-path").textContent()).toBe("/srv/site");
  expect(await pane(page, "remote").locator(".files-empty").textContent()).toBe("Empty directory.");
  await page.evaluate(() => {
    const w = window as unknown as Record<string, any>;
    const inner = w.__PELKO_INTERNALS__.invoke;
    w.__PELKO_INTERNALS__.invoke = (cmd: string, args: Record<string, any>) =>
      cmd === "sftp_list" && args.path === "/srv/site" ? Promise.reject("No such file (/srv/site)") : inner(cmd, args);
  });
  await pane(page, "remote").getByRole("button", { name: "Refresh" }).click();
  await expect.poll(() => pane(page, "remote").getByRole("alert").textContent()).toBe("No such file (/srv/site)");
  expect(await pane(page, "remote").locator(".files-path").textContent()).toBe("/srv/site");
  await pane(page, "remote").getByPlaceholder("Filter…").fill("zzz");
  expect(await pane(page, "remote").locator(".files-empty").textContent()).toBe("No files match the filter.");
  await page.close();
});

test("closing the tab during a transfer cancels it before disconnecting", async () => {
  const page = await openTab(["sftp_download"]);
  await page.locator(".files-row[data-name='big.iso']").dblclick();
  await expect.poll(() => callsOf(page, "sftp_download").then((c) => c.length)).toBe(1);
  await page.locator(".files-close").click();
  await expect.poll(() => page.evaluate(() => (window as any).pelkoFake.calls.map((c: { cmd: string }) => c.cmd).filter((c: string) => /^sftp_(cancel|disconnect)$/.test(c)))).toEqual(["sftp_cancel", "sftp_disconnect"]);
  expect((await callsOf(page, "sftp_cancel"))[0].args).toEqual({ id: 5, token: 1 });
  expect(await page.locator(".files-manager").count()).toBe(0);
  await page.close();
});

test("permissions of an entry are applied on its own side; a refused change says so; a remote preview reads over the tab's connection", async () => {
  const page = await openTab();
  await page.evaluate(() => {
    const fake = (window as any).pelkoFake;
    fake.respond("local_chmod", { value: null });
    fake.respond("sftp_chmod", { ok: false, error: "Error: Permission denied" });
    fake.respond("sftp_read_text", { value: "iso bytes" });
  });
  const perms = pane(page, "local").getByRole("button", { name: "Permissions of notes.txt" });
  expect(await perms.getAttribute("title")).toBe("Permissions (rw-r--r--)");
  await perms.click();
  const dialog = page.getByRole("dialog", { name: "🔐 notes.txt" });
  await dialog.getByRole("checkbox", { name: "Group read" }).click();
  await dialog.getByRole("button", { name: "Apply" }).click();
  await dialog.waitFor({ state: "detached" });
  expect((await callsOf(page, "local_chmod")).map((c) => c.args)).toEqual([{ path: "/home/me/notes.txt", mode: 0o604 }]);

  await pane(page, "remote").getByRole("button", { name: "Permissions of big.iso" }).click();
  await page.getByRole("dialog", { name: "🔐 big.iso" }).getByRole("button", { name: "Apply" }).click();
  await expect.poll(() => messages(page)).toEqual([["Change permissions failed", "Permission denied"]]);
  expect((await callsOf(page, "sftp_chmod")).map((c) => c.args)).toEqual([{ id: 5, path: "/srv/big.iso", mode: 0o644 }]);

  expect(await pane(page, "remote").getByRole("button", { name: "Preview site" }).count()).toBe(0);
  await pane(page, "remote").getByRole("button", { name: "Preview big.iso" }).click();
  await expect.poll(() => callsOf(page, "sftp_read_text").then((c) => c.map((x) => x.args))).toEqual([{ id: 5, path: "/srv/big.iso", maxBytes: 65536 }]);
  await page.close();
});

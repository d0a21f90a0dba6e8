// The file editor against a fake core: a remote file opened from the file
// manager with no project, typing, Ctrl+S into a conflict and Overwrite with
// the same snapshot, the CR LF ending kept, the Markdown preview, Escape
// inside the code editor left to it, the buffer kept while the panel is
// hidden, closing the tab dropping only the editor's own connection, and
// the conflict resolver with the diff against the file read again.
import { createHash } from "node:crypto";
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
const T = 1_700_000_000;
const ent = (dir: string, name: string) => ({ name, path: `${dir}/${name}`, is_dir: false, size: 20, mtime: T, perms: "rw-r--r--" });
const snapshot = { size: 17, mtime: T, hash: "h1" };

async function openEditorOnRemoteFile(): Promise<Page> {
  const page = await h.open({
    responses: {
      load_hosts: { value: hosts },
      local_home: { value: "/home/me" },
      list_local_dir: { value: [] },
      sftp_connect: { value: 5 },
      sftp_home: { value: "/srv" },
      sftp_list: { value: [ent("/srv", "notes.md")] },
      sftp_disconnect: { value: null },
      sftp_editor_retain: { value: 9 },
      sftp_editor_read: { value: { contents: "# Title\r\ntwo\r\n", snapshot } },
      sftp_editor_save: { ok: false, error: "REMOTE_EDITOR_CONFLICT: the file changed" },
      "plugin:dialog|message": { value: "Yes" },
    },
  });
  await page.locator(".host-row[data-host-id='a']").getByRole("button", { name: "SFTP" }).click();
  await page.getByRole("button", { name: "Open notes.md in editor" }).click();
  await page.getByRole("dialog", { name: "Project editor" }).waitFor();
  return page;
}

const respond = (page: Page, cmd: string, answer: { ok?: boolean; value?: unknown; error?: string }) =>
  page.evaluate(([c, a]) => (window as unknown as { pelkoFake: { respond(c: string, a: unknown): void } }).pelkoFake.respond(c as string, a), [cmd, answer] as const);

test("a remote file: conflict on save, Overwrite with the same snapshot, CR LF kept, preview, and the buffer kept while hidden", async () => {
  const page = await openEditorOnRemoteFile();
  const panel = page.getByRole("dialog", { name: "Project editor" });
  const tab = panel.getByRole("tab", { name: "ann@alpha.example:22:/srv/notes.md" });
  await tab.waitFor();
  await panel.getByText("Open a project to browse local files, or open a remote file from SFTP.").waitFor();
  await panel.locator(".editor-status", { hasText: "Saved" }).waitFor();
  expect(await panel.locator(".editor-status").textContent()).toContain("markdown");

  await panel.locator(".cm-content").click();
  await page.keyboard.press("Control+Home");
  await page.keyboard.type("X");
  await panel.locator(".editor-status", { hasText: "Modified" }).waitFor();
  await panel.getByLabel("unsaved changes").waitFor();

  await page.keyboard.press("Control+s");
  const prompt = panel.getByRole("alertdialog", { name: "Remote file conflict" });
  await prompt.waitFor();
  await respond(page, "sftp_editor_save", { value: { contents: "X# Title\r\ntwo\r\n", snapshot: { ...snapshot, mtime: T + 5, hash: "h2" } } });
  await prompt.getByRole("button", { name: "Overwrite" }).click();
  await panel.locator(".editor-status", { hasText: "Saved" }).waitFor();
  // The save's end is drawn by itself: Save no longer says "Saving…" and the tab can close.
  await expect.poll(() => panel.locator(".editor-status button").last().textContent()).toBe("Save");
  expect(await panel.getByRole("button", { name: "Close ann@alpha.example:22:/srv/notes.md" }).isEnabled()).toBe(true);
  const saves = (await callsOf(page, "sftp_editor_save")).map((c) => c.args);
  expect(saves).toEqual([
    { id: 9, path: "/srv/notes.md", contents: "X# Title\r\ntwo\r\n", expected: snapshot, overwrite: false },
    { id: 9, path: "/srv/notes.md", contents: "X# Title\r\ntwo\r\n", expected: snapshot, overwrite: true },
  ]);

  await panel.getByRole("button", { name: "Preview" }).click();
  await panel.getByRole("region", { name: "Markdown preview" }).getByText("X# Title").waitFor();

  // Escape inside the code editor is the code editor's; on the tab strip it hides the panel.
  await panel.locator(".cm-content").click();
  await page.keyboard.press("Escape");
  expect(await panel.isVisible()).toBe(true);
  await page.keyboard.type("Y");
  await tab.focus();
  await page.keyboard.press("Escape");
  await panel.waitFor({ state: "detached" });

  await page.keyboard.press("Control+Shift+E");
  await panel.waitFor();
  await panel.locator(".editor-status", { hasText: "Modified" }).waitFor();
  expect(await panel.locator(".cm-content").textContent()).toContain("Title");
  await page.keyboard.press("Control+z");
  await panel.locator(".editor-status", { hasText: "Saved" }).waitFor();

  await panel.getByRole("button", { name: "Close ann@alpha.example:22:/srv/notes.md" }).click();
  await panel.getByText("No open files — click one in the tree or press Ctrl+O.").waitFor();
  expect((await callsOf(page, "sftp_disconnect")).map((c) => c.args.id)).toEqual([9]);
  await page.context().close();
});

const dirEnt = (dir: string, name: string, is_dir: boolean) => ({ name, path: `${dir}/${name}`, is_dir, size: 1, mtime: T, perms: "rw-r--r--" });
const local: Record<string, unknown[]> = {
  "/w": [dirEnt("/w", "b.txt", false), dirEnt("/w", "node_modules", true), dirEnt("/w", "src", true), dirEnt("/w", "a.md", false)],
  "/w/src": [dirEnt("/w/src", "main.ts", false)],
  "/w/node_modules": [dirEnt("/w/node_modules", "dep.js", false)],
};
const lines = Array.from({ length: 20 }, (_, i) => `line ${i + 1}`).join("\n") + "\n";

test("a local project: the tree, go to line with its refusals, a read-back that differs asks, quick open skips node_modules", async () => {
  const page = await h.open({
    responses: {
      load_projects: { value: [{ id: "p1", name: "Web", location: { kind: "local" }, root: "/w", trust: "trusted" }] },
      local_home: { value: "/home/me" },
      local_stat: { value: { isDir: false, size: lines.length, mtimeMs: 1000 } },
      local_read_text: { value: lines },
      local_write_text: { value: null },
      local_file_digest: { value: { sha256: createHash("sha256").update(lines).digest("hex"), truncated: false, size: lines.length, mtimeMs: 1000 } },
    },
  });
  await page.evaluate((tree) => {
    const w = window as unknown as Record<string, any>;
    const inner = w.__PELKO_INTERNALS__.invoke;
    w.__PELKO_INTERNALS__.invoke = (cmd: string, args: Record<string, any>) => {
      if (cmd !== "list_local_dir") return inner(cmd, args);
      w.pelkoFake.calls.push({ cmd, args });
      return tree[args.path] ? Promise.resolve(tree[args.path]) : Promise.reject(`No such file (${args.path})`);
    };
  }, local);
  await page.waitForSelector(".app[data-phase='ready']");
  await page.evaluate(() => (window as unknown as { pelkoWorkspace: { openTool(id: string): void } }).pelkoWorkspace.openTool("projects"));
  await page.getByRole("button", { name: "Open Web" }).click();
  await page.evaluate(() => (window as unknown as { pelkoWorkspace: { openTool(id: string): void } }).pelkoWorkspace.openTool("editor"));
  const panel = page.getByRole("dialog", { name: "Project editor" });
  const tree = panel.getByRole("tree");
  await tree.getByText("b.txt").waitFor();
  expect(await tree.locator(".tree-name, .tree-file").allTextContents()).toEqual(["w", "node_modules", "src", "a.md", "b.txt"]);

  await tree.getByText("b.txt").click();
  await panel.getByRole("tab", { name: "b.txt" }).waitFor();
  await panel.locator(".editor-status", { hasText: "Saved" }).waitFor();
  await page.keyboard.press("Control+g");
  const goTo = panel.getByRole("dialog", { name: "Go to line" });
  for (const [input, error] of [["abc", "Use a line number, or line:column."], ["0", "Line must be 1 or greater."]]) {
    await goTo.getByRole("textbox").fill(input);
    await page.keyboard.press("Enter");
    await goTo.getByRole("alert").getByText(error).waitFor();
  }
  await goTo.getByRole("textbox").fill("12:5");
  await page.keyboard.press("Enter");
  await goTo.waitFor({ state: "detached" });
  await page.keyboard.type("X");
  await page.keyboard.press("Control+s");
  // The fake disk still answers the old text: the save is not verified, so it asks.
  await panel.getByRole("alertdialog", { name: "File changed on disk" }).waitFor();
  const written = (await callsOf(page, "local_write_text")).map((c) => c.args);
  expect(written).toEqual([{ path: "/w/b.txt", contents: lines.replace("line 12", "lineX 12") }]);
  await panel.getByRole("button", { name: "Cancel" }).click();
  await panel.locator(".editor-status", { hasText: "Modified" }).waitFor();

  await page.keyboard.press("Control+o");
  const quick = panel.getByRole("dialog", { name: "Quick open" });
  await quick.getByText("3 matches").waitFor();
  expect(await quick.getByRole("option").allTextContents()).toEqual(["b.txt", "a.md", "src/main.ts"]);
  expect((await callsOf(page, "list_local_dir")).some((c) => c.args.path === "/w/node_modules")).toBe(false);
  await quick.getByRole("textbox").fill("main");
  await quick.getByText("1 match").waitFor();
  await page.keyboard.press("Enter");
  await panel.getByRole("tab", { name: "src/main.ts" }).waitFor();
  await page.context().close();
});

const conflicted = [
  "top\r\n",
  "<<<<<<< HEAD\r\nours one\r\n||||||| base\r\nbase one\r\n=======\r\ntheirs one\r\n>>>>>>> topic\r\n",
  "middle\r\n",
  "<<<<<<< HEAD\r\nours two\r\n=======\r\ntheirs two\r\n>>>>>>> topic\r\n",
  "end",
].join("");

test("a remote file left in conflict: the resolver's Both and Edit, its toggle, and the diff hiding it", async () => {
  const page = await h.open({
    responses: {
      load_hosts: { value: hosts },
      local_home: { value: "/home/me" },
      list_local_dir: { value: [] },
      sftp_connect: { value: 5 },
      sftp_home: { value: "/srv" },
      sftp_list: { value: [ent("/srv", "notes.md")] },
      sftp_disconnect: { value: null },
      sftp_editor_retain: { value: 9 },
      sftp_editor_read: { value: { contents: conflicted, snapshot: { ...snapshot, size: conflicted.length } } },
    },
  });
  await page.locator(".host-row[data-host-id='a']").getByRole("button", { name: "SFTP" }).click();
  await page.getByRole("button", { name: "Open notes.md in editor" }).click();
  const panel = page.getByRole("dialog", { name: "Project editor" });
  const resolver = panel.getByRole("region", { name: "Merge conflict resolver" });
  await resolver.getByText("2 conflicts to resolve").waitFor();
  expect(await panel.locator(".cm-line.cm-conflict").count()).toBe(12);
  const first = resolver.getByRole("region", { name: "Conflict 1" });
  expect(await first.getByRole("button").allTextContents()).toEqual(["Ours", "Theirs", "Both", "Base", "Edit"]);
  expect(await resolver.getByRole("region", { name: "Conflict 2" }).getByRole("button").allTextContents()).toEqual(["Ours", "Theirs", "Both", "Edit"]);

  await first.getByRole("button", { name: "Both" }).click();
  await resolver.getByText("1 conflict to resolve").waitFor();
  await panel.locator(".editor-status", { hasText: "Modified" }).waitFor();
  expect(await panel.locator(".cm-line").allTextContents()).toEqual([
    "top", "ours one", "theirs one", "middle", "<<<<<<< HEAD", "ours two", "=======", "theirs two", ">>>>>>> topic", "end",
  ]);

  // The diff hides the resolver, and shows the buffer against the file as read again.
  await panel.getByRole("button", { name: "Diff", exact: true }).click();
  const diff = panel.getByRole("region", { name: "Diff against saved file" });
  await diff.getByLabel("0 added, 5 removed").waitFor();
  expect(await resolver.count()).toBe(0);
  expect((await callsOf(page, "sftp_editor_read")).length).toBe(2);
  await diff.getByRole("button", { name: "Close diff (hide)" }).click();
  await resolver.waitFor();

  await resolver.getByRole("region", { name: "Conflict 1" }).getByRole("button", { name: "Edit" }).click();
  await resolver.waitFor({ state: "detached" });
  await page.keyboard.type("#");
  expect(await panel.locator(".cm-line").nth(4).textContent()).toBe("#<<<<<<< HEAD");
  // "#<<<<<<<" is no marker: the region is gone, and so is the toggle.
  await panel.getByRole("button", { name: "Conflicts (1)" }).waitFor({ state: "detached" });
  await page.keyboard.press("Control+z");
  await panel.getByRole("button", { name: "Conflicts (1)" }).click();
  await resolver.waitFor();
  await page.context().close();
});

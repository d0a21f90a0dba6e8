// The launch dialog's environment profiles in a real browser against the
// fake bridge: profiles saved as JSON, a preview of what applying one
// changes, an apply refused once the selection moved on, a context the
// catalog lacks, and a stored value that cannot be opened, reset only after
// it was kept aside.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Locator, Page } from "playwright-core";
import { startHarness, type PageHarness } from "../support/browser";

let h: PageHarness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const project = { id: "p1", name: "Demo", location: { kind: "local" }, root: "/srv/demo", trust: "trusted" };
const KEY = "pelko.environment-profiles.v1.p1";
const openTool = (page: Page, id: string) =>
  page.evaluate((id) => (window as unknown as { pelkoWorkspace: { openTool(id: string): void } }).pelkoWorkspace.openTool(id), id);

async function start(stored?: string): Promise<{ page: Page; panel: Locator }> {
  const page = await h.open({
    responses: {
      load_settings: { value: { webgl: false } },
      save_settings: { value: null },
      load_projects: { value: [project] },
      load_hosts: { value: [{ id: "h1", label: "lab", host: "db.example", port: 22, username: "ops", auth: "agent" }] },
      "plugin:dialog|message": { value: "Cancel" },
    },
  });
  await page.waitForSelector(".app[data-phase='ready']");
  if (stored !== undefined) await page.evaluate(([k, v]) => localStorage.setItem(k, v), [KEY, stored]);
  await openTool(page, "projects");
  await page.getByRole("button", { name: "Open Demo" }).click();
  await openTool(page, "launchRecipes");
  const panel = page.getByRole("dialog", { name: "Project launch" });
  await panel.waitFor();
  return { page, panel };
}

const profiles = {
  version: 1,
  profiles: [
    { id: "lab", name: " Lab ", targets: { sshHostId: "h1", apiEnvironmentId: null, dockerContext: null, kubernetes: null } },
    { id: "ctx", name: "Docker", targets: { sshHostId: null, apiEnvironmentId: null, dockerContext: "default", kubernetes: null } },
  ],
};

test("save profiles, preview and apply one; a stale preview and an unknown context are refused", async () => {
  const { page, panel } = await start();
  const section = panel.getByRole("region", { name: "Environment profiles" });
  await section.getByText("Active: Custom selections").waitFor();
  await section.getByText("Add profiles with JSON").click();
  await section.getByLabel("Version 1 profiles").fill(JSON.stringify(profiles));
  await section.getByRole("button", { name: "Save profiles" }).click();
  await section.getByText("Profiles saved. Choose a profile to preview and apply it.").waitFor();
  expect(JSON.parse((await page.evaluate((k) => localStorage.getItem(k), KEY))!).file.profiles[0].name).toBe("Lab");

  await section.locator("select").selectOption("lab");
  const rows = () => section.locator(".launch-diff tbody tr").evaluateAll((trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
  expect(await rows()).toEqual([
    ["SSH", "Local", "h1"],
    ["API environment", "None", "None"],
    ["Docker context", "Default", "Default"],
    ["Kubernetes context", "None", "None"],
    ["Kubernetes namespace", "None", "None"],
  ]);
  // The selection moves on elsewhere (a save of the same profiles) while the preview is shown.
  await section.getByRole("button", { name: "Reload profiles JSON" }).click();
  await section.getByText("Loaded saved profiles.").waitFor();
  await section.getByRole("button", { name: "Save profiles" }).click();
  await section.getByText("Profiles saved. Choose a profile to preview and apply it.").waitFor();
  await section.getByRole("button", { name: "Apply profile" }).click();
  await section.getByText("Selections changed. Review the profile preview again.").waitFor();
  await section.locator("select").selectOption("");
  await section.locator("select").selectOption("lab");
  await section.getByRole("button", { name: "Apply profile" }).click();
  await section.getByText("Applied Lab. Running operations retain their captured targets.").waitFor();
  await section.getByText("Active: Lab").waitFor();

  const before = await page.evaluate((k) => localStorage.getItem(k), KEY);
  await section.locator("select").selectOption("ctx");
  await section.getByRole("button", { name: "Apply profile" }).click();
  await section.getByText("Profile Docker context is unavailable on this host.").waitFor();
  expect(await page.evaluate((k) => localStorage.getItem(k), KEY)).toBe(before);

  // Invalid JSON is refused with the parser's message and nothing changes.
  await section.getByLabel("Version 1 profiles").fill('{"version": 1, "profiles": [');
  await section.getByRole("button", { name: "Save profiles" }).click();
  await expect.poll(() => section.getByRole("alert").textContent()).toMatch(/JSON/);
  expect(await page.evaluate((k) => localStorage.getItem(k), KEY)).toBe(before);
});

test("a stored value that cannot be opened is shown and reset only after it was kept aside", async () => {
  const old = "x".repeat(262145);
  const { page, panel } = await start(old);
  const section = panel.getByRole("region", { name: "Environment profiles" });
  await section.getByText("Environment profiles exceed 256 KiB.").waitFor();
  // The rest of the dialog works.
  await panel.getByRole("button", { name: "Load recipe" }).waitFor();
  await section.getByRole("button", { name: "Reset saved profiles" }).click();
  await section.getByText("Active: Custom selections").waitFor();
  expect(await page.evaluate((k) => [localStorage.getItem(k), localStorage.getItem(`${k}.refused`)?.length], KEY)).toEqual([null, old.length]);
});

test("the worktree runtime panel holds back an SSH project and an untrusted one", async () => {
  const remote = { id: "s1", name: "Remote", location: { kind: "ssh", hostId: "h1" }, root: "/srv/remote", trust: "trusted" };
  const loose = { id: "u1", name: "Loose", location: { kind: "local" }, root: "/srv/loose", trust: "untrusted" };
  const page = await h.open({
    responses: {
      load_settings: { value: { webgl: false } },
      save_settings: { value: null },
      load_projects: { value: [remote, loose] },
      load_hosts: { value: [{ id: "h1", label: "lab", host: "db.example", port: 22, username: "ops", auth: "agent" }] },
    },
  });
  await page.waitForSelector(".app[data-phase='ready']");
  const runtimeFor = async (name: string, id: string, root: string) => {
    await openTool(page, "projects");
    await page.getByRole("button", { name: `Open ${name}`, exact: true }).click();
    await page.evaluate(([id, root]) => (window as unknown as { pelkoWorkspace: { openTool(id: string, r: unknown): void } }).pelkoWorkspace.openTool("worktreeRuntime", { projectId: id, root }), [id, root]);
    const panel = page.getByRole("dialog", { name: "Worktree runtime" });
    await panel.getByRole("heading", { name }).waitFor();
    return panel;
  };
  const ssh = await runtimeFor("Remote", "s1", "/srv/remote-feature");
  await ssh.getByText("Runtime isolation currently supports local worktrees. SSH process teardown cannot be guaranteed.").waitFor();
  expect(await ssh.getByRole("button", { name: "Load runtime recipe" }).isDisabled()).toBe(true);
  expect(await ssh.getByRole("button", { name: "Launch isolated runtime" }).isDisabled()).toBe(true);
  await ssh.getByLabel("Close").click();

  const untrusted = await runtimeFor("Loose", "u1", "/srv/loose-feature");
  await untrusted.getByText("Trust this project in Projects before launching its code.").waitFor();
  expect(await untrusted.getByText("Runtime isolation currently supports local worktrees.", { exact: false }).count()).toBe(0);
  expect(await untrusted.getByRole("button", { name: "Launch isolated runtime" }).isDisabled()).toBe(true);
  // Nothing was read or run for either.
  expect((await page.evaluate(() => (window as unknown as { pelkoFake: { calls: { cmd: string }[] } }).pelkoFake.calls.map((c) => c.cmd))).filter((c) => /exec_run|read_text|sftp/.test(c))).toEqual([]);
  await page.context().close();
});

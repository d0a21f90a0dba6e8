// The Docker panel in a real browser against the fake bridge: no project,
// the strict list at the project's location, a declined Stop that runs
// nothing, Logs opening a log pane that follows at once, and the daemon's
// failure text.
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
const ID = "a".repeat(64);
const psLine = JSON.stringify({ ID, Names: "web", Image: "nginx:1", Status: "Up 2 minutes", State: "running", Ports: "80/tcp", Command: '"nginx"', CreatedAt: "2026-01-01" });

const openTool = (page: Page, id: string) =>
  page.evaluate((id) => (window as unknown as { pelkoWorkspace: { openTool(id: string): void } }).pelkoWorkspace.openTool(id), id);
const respond = (page: Page, cmd: string, answer: { value?: unknown }) =>
  page.evaluate(([c, a]) => (window as unknown as { pelkoFake: { respond(c: string, a: unknown): void } }).pelkoFake.respond(c as string, a), [cmd, answer] as const);

async function start(withProject: boolean): Promise<Page> {
  const page = await h.open({
    responses: {
      load_settings: { value: { webgl: false } },
      save_settings: { value: null },
      load_projects: { value: withProject ? [project] : [] },
      exec_run: { value: "ps-1" },
      exec_cancel: { value: null },
      "plugin:dialog|message": { value: "Cancel" },
    },
  });
  await page.waitForSelector(".app[data-phase='ready']");
  if (withProject) {
    await openTool(page, "projects");
    await page.getByRole("button", { name: "Open Demo" }).click();
  }
  return page;
}

async function openDocker(page: Page): Promise<Locator> {
  await openTool(page, "docker");
  const view = page.getByRole("dialog", { name: "Docker — Demo" });
  await view.waitFor();
  await expect.poll(async () => (await callsOf(page, "exec_run")).filter((c) => (c.args.argv as string[])[1] === "ps").length).toBe(1);
  return view;
}

test("without a project the panel says what to do", async () => {
  const page = await start(false);
  await openTool(page, "docker");
  await page.getByText("Open a project first — Docker runs against the active project's location.").waitFor();
  expect(await callsOf(page, "exec_run")).toEqual([]);
  await page.context().close();
});

test("the list at the project's location; a declined Stop runs nothing; Logs opens a following log pane", async () => {
  const page = await start(true);
  const view = await openDocker(page);
  const ps = (await callsOf(page, "exec_run")).find((c) => (c.args.argv as string[])[1] === "ps")!;
  expect(ps.args).toMatchObject({ argv: ["docker", "ps", "-a", "--no-trunc", "--format", "{{json .}}"], cwd: "/", env: { LC_ALL: "C" } });
  await emit(page, "exec-output", { execId: "ps-1", stream: "stdout", data: b64(psLine + "\n") });
  await emit(page, "exec-exit", { execId: "ps-1", code: 0, signal: null });
  await view.getByRole("option", { name: /web/ }).waitFor();
  await view.getByText('"nginx"').waitFor();

  const runs = (await callsOf(page, "exec_run")).length;
  await view.getByRole("button", { name: "Stop" }).click();
  await expect.poll(async () => (await callsOf(page, "plugin:dialog|message")).length).toBe(1);
  const [question] = await callsOf(page, "plugin:dialog|message");
  expect(question.args).toMatchObject({ message: `Stop container "web (${ID.slice(0, 12)})" on this machine?`, title: "Stop container", kind: "warning" });
  await view.getByRole("button", { name: "Stop" }).and(page.locator(":enabled")).waitFor();
  expect((await callsOf(page, "exec_run")).length).toBe(runs);

  await respond(page, "exec_run", { value: "logs-1" });
  await view.getByRole("button", { name: "Logs" }).click();
  await page.getByRole("dialog", { name: "Docker — Demo" }).waitFor({ state: "detached" });
  const pane = page.locator(".logpane");
  await pane.getByText("web · Logs").waitFor();
  await expect.poll(async () => (await callsOf(page, "exec_run")).some((c) => (c.args.argv as string[])[1] === "logs")).toBe(true);
  const logs = (await callsOf(page, "exec_run")).find((c) => (c.args.argv as string[])[1] === "logs")!;
  expect(logs.args).toMatchObject({ argv: ["docker", "logs", "-f", "--tail", "200", ID], cwd: "/" });
  await emit(page, "exec-output", { execId: "logs-1", stream: "stderr", data: b64("started\n") });
  await expect.poll(() => pane.locator(".logtail-row").allTextContents()).toEqual(["started"]);
  await page.context().close();
});

test("a daemon that does not answer gets its title and Retry", async () => {
  const page = await start(true);
  const view = await openDocker(page);
  await emit(page, "exec-output", { execId: "ps-1", stream: "stderr", data: b64("Cannot connect to the Docker daemon at unix:///nowhere.sock. Is the docker daemon running?\n") });
  await emit(page, "exec-exit", { execId: "ps-1", code: 1, signal: null });
  await view.getByText("The Docker daemon isn't running").waitFor();
  await view.getByText("Docker is installed but its daemon is unreachable. Start Docker, then Refresh.").waitFor();
  await view.getByRole("button", { name: "Retry" }).click();
  await expect.poll(async () => (await callsOf(page, "exec_run")).length).toBe(2);
  await page.context().close();
});

// Container Logs in a real browser against the fake bridge: with the ring
// full, lines move through rows that stay in place, and every row's tag
// keeps the colour of the source it now shows.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { callsOf, emit, startHarness, type PageHarness } from "../support/browser";
import { sourceColour, sourceColourClass, sourceKey } from "../../src/containers/mergedLogs";

let h: PageHarness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const b64 = (s: string) => Buffer.from(s, "utf8").toString("base64");
const project = { id: "p1", name: "Demo", location: { kind: "local" }, root: "/srv/demo", trust: "trusted" };
const tagClass = (id: string) => sourceColourClass(sourceColour(sourceKey({ kind: "docker", id, name: "" })));
// Two containers whose tags are drawn in different colours.
const ids = Array.from({ length: 10 }, (_, i) => String(i + 1).repeat(64).slice(0, 64));
const first = ids[0];
const second = ids.find((id) => tagClass(id) !== tagClass(first)) as string;
const names = { [first]: "api", [second]: "db" };
const ps = [first, second]
  .map((ID) => JSON.stringify({ ID, Names: names[ID], Image: "app:1", Status: "Up 2 minutes", State: "running", Ports: "", Command: '"run"', CreatedAt: "2026-01-01" }))
  .join("\n");

const respond = (page: Page, cmd: string, answer: { value?: unknown }) =>
  page.evaluate(([c, a]) => (window as unknown as { pelkoFake: { respond(c: string, a: unknown): void } }).pelkoFake.respond(c as string, a), [cmd, answer] as const);
const logRuns = async (page: Page) => (await callsOf(page, "exec_run")).filter((c) => (c.args.argv as string[])[1] === "logs").length;
const lines = (name: string, from: number, count: number) => Array.from({ length: count }, (_, i) => `${name} line ${from + i}\n`).join("");

// Each row's tag text, the class its tag is drawn with, and its text.
const rowsOf = (page: Page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('[aria-label="Merged container logs"] .logtail-row:not(.logtail-trimmed)')].map((row) => {
      const tag = row.firstElementChild as HTMLElement;
      return [tag.textContent, tag.className, row.textContent];
    }),
  );

test("with the ring full, rows stay in place and every tag keeps its own source's colour", async () => {
  expect(second).toBeDefined();
  const page = await h.open({
    responses: {
      load_settings: { value: { webgl: false } },
      save_settings: { value: null },
      load_projects: { value: [project] },
      exec_run: { value: "ps-1" },
      exec_cancel: { value: null },
      ack_output: { value: null },
    },
  });
  await page.waitForSelector(".app[data-phase='ready']");
  const openTool = (id: string) => page.evaluate((id) => (window as unknown as { pelkoWorkspace: { openTool(id: string): void } }).pelkoWorkspace.openTool(id), id);
  await openTool("projects");
  await page.getByRole("button", { name: "Open Demo" }).click();
  await openTool("containerLogs");
  const view = page.getByRole("dialog", { name: "Container Logs — Demo" });
  await view.waitFor();
  await expect.poll(async () => (await callsOf(page, "exec_run")).length).toBe(1);
  await emit(page, "exec-output", { execId: "ps-1", stream: "stdout", data: b64(`${ps}\n`) });
  await emit(page, "exec-exit", { execId: "ps-1", code: 0, signal: null });
  for (const [i, id] of [first, second].entries()) {
    await respond(page, "exec_run", { value: `logs-${names[id]}` });
    // The box shows the selection once the view has drawn it (next frame).
    const box = view.getByRole("checkbox", { name: new RegExp(`^docker/${names[id]} `) });
    await box.click();
    await expect.poll(() => box.isChecked()).toBe(true);
    await expect.poll(() => logRuns(page)).toBe(i + 1);
  }

  await emit(page, "exec-output", { execId: "logs-api", stream: "stdout", data: b64(lines("api", 0, 3000)) });
  await emit(page, "exec-output", { execId: "logs-db", stream: "stdout", data: b64(lines("db", 0, 3000)) });
  await view.getByText("5000 / 5000 lines").waitFor();
  await view.getByText("1000 earlier lines trimmed (keeping last 5000)").waitFor();
  const check = async (expected: string[]) => {
    const rows = await rowsOf(page);
    expect(rows.map((r) => r[2])).toEqual(expected);
    for (const [tag, cls] of rows) expect(cls).toBe(tag === "[docker/api]" ? tagClass(first) : tagClass(second));
  };
  const api = (from: number, count: number) => Array.from({ length: count }, (_, i) => `[docker/api] api line ${from + i}`);
  const db = (from: number, count: number) => Array.from({ length: count }, (_, i) => `[docker/db] db line ${from + i}`);
  await check([...api(1000, 2000), ...db(0, 3000)]);
  await page.evaluate(() => document.querySelectorAll('[aria-label="Merged container logs"] .logtail-row').forEach((r) => ((r as unknown as { seen: boolean }).seen = true)));

  // New lines push the oldest out: the same rows now show other lines, each
  // tag in the colour of the source it now shows.
  await emit(page, "exec-output", { execId: "logs-api", stream: "stdout", data: b64(lines("api", 3000, 2500)) });
  await view.getByText("3500 earlier lines trimmed (keeping last 5000)").waitFor();
  await check([...db(500, 2500), ...api(3000, 2500)]);
  expect(
    await page.evaluate(() => [...document.querySelectorAll('[aria-label="Merged container logs"] .logtail-row')].filter((r) => !(r as unknown as { seen?: boolean }).seen).length),
  ).toBe(0);
  await page.context().close();
});

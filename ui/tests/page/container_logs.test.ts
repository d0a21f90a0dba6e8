// Container Logs in a real browser against the fake bridge: with the ring
// full only the rows in view are drawn, and they stay in place as lines move
// through them, every row's tag in the colour of the source it now shows;
// drawn rows sit where laying out every row would put them, at any scroll
// position; scrolling away stops following, and a copy takes the selected
// lines whether drawn or not.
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

// Each drawn row's index, its tag text, the class its tag is drawn with,
// and its text.
const rowsOf = (page: Page) =>
  page.evaluate(() =>
    [...document.querySelectorAll<HTMLElement>('[aria-label="Merged container logs"] .logtail-row:not(.logtail-trimmed)')].map((row) => {
      const tag = row.firstElementChild as HTMLElement;
      return [Number(row.dataset.row), tag.textContent, tag.className, row.textContent] as const;
    }),
  );
const scrollBox = (page: Page, to: number | "bottom") =>
  page.evaluate((to) => {
    const box = document.querySelector('[aria-label="Merged container logs"]') as HTMLElement;
    box.scrollTop = to === "bottom" ? box.scrollHeight : to;
    return box.scrollTop;
  }, to);
// Where each drawn row sits in the box's content, against where laying out
// all of `texts` as rows of the same box (after its trimmed note) puts them,
// and the two whole heights.
const placement = (page: Page, texts: string[]) =>
  page.evaluate((texts) => {
    const box = document.querySelector('[aria-label="Merged container logs"]') as HTMLElement;
    const full = document.createElement("div");
    full.className = "logtail-viewport";
    full.style.cssText = `position:absolute;visibility:hidden;max-height:none;overflow:visible;flex:none;width:${box.clientWidth}px`;
    const note = box.querySelector(".logtail-trimmed");
    if (note) full.appendChild(note.cloneNode(true));
    for (const t of texts) {
      const row = document.createElement("div");
      row.className = "logtail-row";
      row.textContent = t;
      full.appendChild(row);
    }
    box.parentElement!.appendChild(full);
    const at = [...full.children].slice(note ? 1 : 0).map((r) => (r as HTMLElement).offsetTop);
    const drawn = [...box.querySelectorAll<HTMLElement>("[data-row]")].map((r) => [Number(r.dataset.row), r.offsetTop, at[Number(r.dataset.row)]]);
    const wanted = full.scrollHeight;
    full.remove();
    return { drawn, height: box.scrollHeight, wanted, view: [box.scrollTop, box.clientHeight] };
  }, texts);

async function openWithTwoSources(page: Page) {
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
  return view;
}

const responses = {
  load_settings: { value: { webgl: false } },
  save_settings: { value: null },
  load_projects: { value: [project] },
  exec_run: { value: "ps-1" },
  exec_cancel: { value: null },
  ack_output: { value: null },
};

test("with the ring full, only the rows in view are drawn; they stay in place and every tag keeps its own source's colour", async () => {
  expect(second).toBeDefined();
  const page = await h.open({ responses });
  const view = await openWithTwoSources(page);

  await emit(page, "exec-output", { execId: "logs-api", stream: "stdout", data: b64(lines("api", 0, 3000)) });
  await emit(page, "exec-output", { execId: "logs-db", stream: "stdout", data: b64(lines("db", 0, 3000)) });
  await view.getByText("5000 / 5000 lines").waitFor();
  await view.getByText("1000 earlier lines trimmed (keeping last 5000)").waitFor();
  // The drawn rows are the last of `expected`, in order, the view at its end;
  // unfiltered, each tag is drawn with its source's colour class.
  const check = async (expected: string[], filtered = false) => {
    const rows = await rowsOf(page);
    expect(rows.length).toBeGreaterThan(10);
    expect(rows.length).toBeLessThan(200);
    expect(rows.map((r) => r[0])).toEqual(Array.from({ length: rows.length }, (_, i) => expected.length - rows.length + i));
    expect(rows.map((r) => r[3])).toEqual(expected.slice(-rows.length));
    if (!filtered) for (const [, tag, cls] of rows) expect(cls).toBe(tag === "[docker/api]" ? tagClass(first) : tagClass(second));
    const [top, height, all] = await page.evaluate(() => {
      const box = document.querySelector('[aria-label="Merged container logs"]') as HTMLElement;
      return [box.scrollTop, box.clientHeight, box.scrollHeight];
    });
    expect(all - top - height).toBeLessThan(2);
  };
  const api = (from: number, count: number) => Array.from({ length: count }, (_, i) => `[docker/api] api line ${from + i}`);
  const db = (from: number, count: number) => Array.from({ length: count }, (_, i) => `[docker/db] db line ${from + i}`);
  await expect.poll(async () => (await rowsOf(page)).at(-1)?.[3]).toBe("[docker/db] db line 2999");
  await check([...api(1000, 2000), ...db(0, 3000)]);
  await page.evaluate(() => document.querySelectorAll('[aria-label="Merged container logs"] .logtail-row').forEach((r) => ((r as unknown as { seen: boolean }).seen = true)));

  // New lines push the oldest out: the same rows now show other lines, each
  // tag in the colour of the source it now shows.
  await emit(page, "exec-output", { execId: "logs-api", stream: "stdout", data: b64(lines("api", 3000, 2500)) });
  await view.getByText("3500 earlier lines trimmed (keeping last 5000)").waitFor();
  await expect.poll(async () => (await rowsOf(page)).at(-1)?.[3]).toBe("[docker/api] api line 5499");
  await check([...db(500, 2500), ...api(3000, 2500)]);
  expect(
    await page.evaluate(() => [...document.querySelectorAll('[aria-label="Merged container logs"] .logtail-row')].filter((r) => !(r as unknown as { seen?: boolean }).seen).length),
  ).toBe(0);

  // The filter: the matching lines with their matches marked; lines that
  // arrive later are tested too.
  await view.getByRole("textbox", { name: "Filter" }).fill("db line 25");
  await view.getByText("100 / 5000 lines").waitFor();
  await expect.poll(async () => (await rowsOf(page)).at(-1)?.[3]).toBe("[docker/db] db line 2599");
  await check(db(2500, 100), true);
  expect(new Set(await view.locator("mark.logtail-hit").allTextContents())).toEqual(new Set(["db line 25"]));
  await emit(page, "exec-output", { execId: "logs-db", stream: "stdout", data: b64(lines("db", 2500, 10) + lines("db", 3000, 10)) });
  await view.getByText("110 / 5000 lines").waitFor();
  await expect.poll(async () => (await rowsOf(page)).at(-1)?.[3]).toBe("[docker/db] db line 2509");
  await check([...db(2500, 100), ...db(2500, 10)], true);
  await page.context().close();
});

test("drawn rows sit where laying out every row puts them; scrolling up stops following; a copy takes undrawn lines too", async () => {
  const page = await h.open({ responses });
  const view = await openWithTwoSources(page);
  // Lines of many lengths: most fit a row, some wrap over several, with
  // spaces where they wrap; one with nothing after its tag.
  const text = (i: number) => (i === 7 ? "" : `line ${i} ${"word ".repeat((i * 37) % 90)}${i % 11 === 0 ? "x".repeat(700) : ""}`);
  const body = Array.from({ length: 3000 }, (_, i) => `${text(i)}\n`).join("");
  await emit(page, "exec-output", { execId: "logs-api", stream: "stdout", data: b64(body) });
  await view.getByText("3000 / 3000 lines").waitFor();
  const expected = Array.from({ length: 3000 }, (_, i) => `[docker/api] ${text(i)}`);
  await expect.poll(async () => (await rowsOf(page)).at(-1)?.[0]).toBe(2999);

  const where = await placement(page, expected);
  expect(where.height).toBeCloseTo(where.wanted, 0);
  for (const [to, first] of [[0, 0], [Math.floor(where.wanted / 3), -1], [Math.floor((where.wanted * 2) / 3), -1], ["bottom", -1]] as const) {
    const top = await scrollBox(page, to);
    // The drawn rows reach past both edges of the view.
    await expect
      .poll(async () => {
        const p = await placement(page, expected);
        const [first, last] = [p.drawn[0], p.drawn.at(-1)!];
        return first[1] <= top && (last[0] === 2999 || last[1] >= top + p.view[1]);
      })
      .toBe(true);
    const p = await placement(page, expected);
    for (const [, drawnAt, laidAt] of p.drawn) expect(drawnAt).toBeCloseTo(laidAt, 0);
    if (first === 0) {
      expect(p.drawn[0][0]).toBe(0);
      expect(p.drawn.length).toBeLessThan(100);
      await view.getByRole("button", { name: "Jump to bottom" }).waitFor();
    }
  }

  // A selection from the first line to the last: the rows it starts and
  // ends in stay drawn, and a copy takes every line between.
  await scrollBox(page, 0);
  await expect.poll(async () => (await rowsOf(page))[0]?.[0]).toBe(0);
  await page.evaluate(
    () =>
      new Promise<void>((resolve) => {
        document.addEventListener("selectionchange", () => resolve(), { once: true });
        const row = document.querySelector('[aria-label="Merged container logs"] [data-row="0"]') as HTMLElement;
        const node = row.lastChild!;
        document.getSelection()!.setBaseAndExtent(node, 3, node, 5);
      }),
  );
  await scrollBox(page, "bottom");
  await expect.poll(async () => (await rowsOf(page)).at(-1)?.[0]).toBe(2999);
  expect((await rowsOf(page))[0][0]).toBe(0);
  await page.evaluate(() => {
    const row = document.querySelector('[aria-label="Merged container logs"] [data-row="2999"]') as HTMLElement;
    document.getSelection()!.extend(row.firstChild!.firstChild!, 4);
    window.addEventListener("copy", (e) => ((window as unknown as { copied: string }).copied = e.clipboardData!.getData("text/plain")), { once: true });
  });
  await page.keyboard.press("Control+C");
  await expect.poll(() => page.evaluate(() => (window as unknown as { copied?: string }).copied)).toBe([expected[0].slice("[docker/api]".length + 3), ...expected.slice(1, 2999), expected[2999].slice(0, 4)].join("\n"));
  await page.context().close();
});

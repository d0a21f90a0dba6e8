// The explorer's Schema overview and Schema diff tabs against a fake core
// whose client runs the test answers: the ER diagram's zoom, highlight and
// "View in table list", a failed refresh that keeps the overview, and in the
// comparison a cancelled capture and a side whose connection was deleted.
import { afterAll, beforeAll, expect, test } from "vitest";
import { callsOf, startHarness, type PageHarness } from "../support/browser";
import { answerRun, lite, numberRuns, openExplorer } from "../support/database_page";

let h: PageHarness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const N = "\u2400PELKO_NULL\u2400";
const COLS = "column_name,data_type,is_nullable,column_default,generation\n";
const KEYS = "name,kind,column_name,ordinal_position,target_schema,target_table,target_column,definition,on_update,on_delete\n";

test("overview: the empty diagram, zoom steps, highlight and dim, View in table list, and a failed refresh", async () => {
  const page = await h.open({ responses: { exec_cancel: { value: null } } });
  await numberRuns(page);
  const panel = await openExplorer(page, [lite("a", "alpha")]);
  await panel.locator("[data-connection-id=a]").click();
  await answerRun(page, 1, "");
  await panel.getByRole("tab", { name: "Schema overview" }).click();
  await panel.getByRole("button", { name: "ER diagram" }).click();
  await expect.poll(() => panel.getByText("No tables to diagram. Load the schema overview first.").count()).toBe(1);

  await panel.getByRole("button", { name: "Load schema overview" }).click();
  await answerRun(page, 2, "name\nchild\nlonely\nparent\n");
  await answerRun(page, 3, `${COLS}id,INTEGER,NO,${N},0\npid,INTEGER,YES,${N},0\n`);
  await answerRun(page, 4, `${KEYS}PRIMARY KEY,p,id,1,${N},${N},${N},${N},,\nfk_0,f,pid,1,main,parent,id,${N},NO ACTION,NO ACTION\n`);
  await answerRun(page, 5, `${COLS}x,,YES,${N},0\n`);
  await answerRun(page, 6, "");
  await answerRun(page, 7, `${COLS}id,INTEGER,NO,${N},0\n`);
  await answerRun(page, 8, `${KEYS}PRIMARY KEY,p,id,1,${N},${N},${N},${N},,\n`);
  await expect.poll(() => panel.locator(".db-overview-status").textContent()).toMatch(/^3 tables · /);
  expect((await callsOf(page, "exec_run")).every((c) => (c.args.argv as string[]).includes("-readonly"))).toBe(true);

  const svg = panel.locator("svg.db-er-svg");
  const width = Number(await svg.getAttribute("width"));
  const zoomIn = panel.getByRole("button", { name: "Zoom in" });
  await zoomIn.click();
  await zoomIn.click();
  expect(await panel.locator(".db-er-zoom").textContent()).toBe("150%");
  expect(await zoomIn.isDisabled()).toBe(true);
  expect(Number(await svg.getAttribute("width"))).toBeCloseTo(width * 1.5);

  const lonely = panel.getByRole("button", { name: "Table main.lonely, 1 columns" });
  await lonely.dispatchEvent("click");
  await expect.poll(() => panel.locator("g.db-er-node.db-er-dim").count()).toBe(2);
  expect(await panel.locator(".db-er-selection span").textContent()).toBe("main.lonely · 1 column · 0 relationship(s)");
  await lonely.dispatchEvent("click");
  await expect.poll(() => panel.locator("g.db-er-node.db-er-dim").count()).toBe(0);
  await panel.getByRole("button", { name: "Table main.child, 2 columns" }).dispatchEvent("click");
  await expect.poll(() => panel.locator("g.db-er-node.db-er-dim").count()).toBe(1);
  expect(await panel.locator("g.db-er-edge.db-er-active").count()).toBe(1);
  await panel.getByRole("button", { name: "View in table list" }).click();
  expect(await panel.getByLabel("Filter tables").inputValue()).toBe("main.child");
  expect(await panel.locator(".db-overview-list details").count()).toBe(1);

  await panel.getByRole("button", { name: "Refresh overview" }).click();
  await answerRun(page, 9, "", 1);
  await expect.poll(() => panel.getByRole("alert").textContent()).toBe("sqlite3 exited with a non-zero status. Previous overview retained.");
  expect(await panel.locator(".db-overview-status").textContent()).toMatch(/^3 tables · /);
});

test("comparison: a cancelled capture changes nothing; a side whose connection was deleted must be chosen again", async () => {
  const page = await h.open({ responses: { exec_cancel: { value: null }, "plugin:dialog|message": { value: "Ok" } } });
  await numberRuns(page);
  const panel = await openExplorer(page, [lite("a", "alpha"), lite("b", "beta")]);
  await panel.locator("[data-connection-id=a]").click();
  await answerRun(page, 1, "");
  await panel.getByRole("tab", { name: "Schema diff" }).click();
  expect(await panel.getByText("Capture both snapshots to see changes.").count()).toBe(1);
  const before = panel.getByLabel("Before connection");
  expect(await before.locator("option").allTextContents()).toEqual(["Selected: alpha", "beta"]);
  await before.selectOption("b");
  await panel.getByRole("button", { name: "Capture before" }).click();
  await answerRun(page, 2, "name\nt\n");
  await answerRun(page, 3, `${COLS}id,INTEGER,NO,${N},0\n`);
  await answerRun(page, 4, "");
  const status = (side: string) => panel.locator(`[data-side=${side}] .db-compare-status`).textContent();
  await expect.poll(() => status("before")).toMatch(/^beta · /);
  expect((await callsOf(page, "exec_run"))[1].args.argv).toContain("/data/b.db");

  await panel.getByRole("button", { name: "Capture after" }).click();
  await expect.poll(async () => (await callsOf(page, "exec_run")).length).toBe(5);
  await panel.getByRole("button", { name: "Cancel capture" }).click();
  await expect.poll(async () => (await callsOf(page, "exec_cancel")).map((c) => c.args)).toEqual([{ execId: "e5" }]);
  await answerRun(page, 5, "name\nt\n");
  expect(await status("after")).toBe("No snapshot captured");
  expect(await panel.getByRole("alert").count()).toBe(0);

  await panel.locator(".db-conn-row", { has: page.locator("[data-connection-id=b]") }).getByRole("button", { name: "Delete connection" }).click();
  await expect.poll(() => before.evaluate((s: HTMLSelectElement) => s.selectedOptions[0]?.textContent)).toBe("Unavailable connection — choose another");
  await panel.getByRole("button", { name: "Capture before" }).click();
  await expect.poll(() => panel.getByRole("alert").textContent()).toBe("Choose an available connection.");
  expect(await status("before")).toMatch(/^beta · /);
  expect((await callsOf(page, "exec_run")).length).toBe(5);
});

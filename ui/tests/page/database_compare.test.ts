// The explorer's Compare data and Migrate / sync views against a fake core
// whose client runs the test answers: a key change re-aligns fetched rows
// without a new run, a comparison saved in table mode comes back in query
// mode with its SQL, and the migrate view's first choices and its refusal of
// an unsupported pair.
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

const pg = (id: string) => ({ id, name: id, engine: "postgres", location: { kind: "local" }, host: "db", port: 5432, user: "u", database: id });

test("Compare data: keys re-align without a run; a table-mode comparison saved and loaded back in query mode", async () => {
  const page = await h.open({ responses: { exec_cancel: { value: null } } });
  await numberRuns(page);
  const panel = await openExplorer(page, [lite("a", "alpha"), lite("b", "beta")]);
  await panel.locator("[data-connection-id=a]").click();
  await answerRun(page, 1, "");
  await panel.getByRole("tab", { name: "Compare data" }).click();
  const view = panel.getByTestId("data-comparison");
  await view.getByRole("button", { name: "Table", exact: true }).click();
  await view.getByLabel("Table", { exact: true }).fill("t");
  await view.getByLabel("Key column(s)").fill("id");
  expect(await view.locator(".db-cmp-sql").allTextContents()).toEqual(['SELECT * FROM "t" ORDER BY "id" LIMIT 5001;']);
  await view.getByRole("button", { name: "Run comparison" }).click();
  await answerRun(page, 2, "id,v\n1,a\n2,x\n");
  await answerRun(page, 3, "id,v\n1,b\n");
  const chips = view.locator(".db-cmp-chips");
  await expect.poll(() => chips.textContent()).toBe("1 changed 1 only left 0 only right 0 same Aligned by key: id · 2 compared columns");
  const sides = (await callsOf(page, "exec_run")).slice(1).map((c) => (c.args.argv as string[]).slice(-2)[0]);
  expect(sides).toEqual(["/data/a.db", "/data/b.db"]);
  await view.getByLabel("Key column(s)").fill("");
  await expect.poll(() => chips.textContent()).toBe("0 changed 2 only left 1 only right 0 same Aligned by whole-row match · 2 compared columns");
  expect((await callsOf(page, "exec_run")).length).toBe(3);
  await view.getByRole("button", { name: "Only left (2)" }).click();
  expect(await view.locator(".db-cmp-grid tbody tr").count()).toBe(2);

  await view.getByLabel("Name this comparison").fill("nightly");
  await view.getByRole("button", { name: "Save", exact: true }).click();
  await expect.poll(() => view.locator(".db-cmp-saved-message").textContent()).toBe('Saved "nightly".');
  await view.getByRole("button", { name: "Query", exact: true }).click();
  await view.getByLabel("Comparison query").fill("SELECT 1");
  await view.getByLabel("Saved comparisons").selectOption({ label: "nightly" });
  expect(await view.getByLabel("Comparison query").inputValue()).toBe('SELECT * FROM "t" LIMIT 5001;');
  expect(await view.getByRole("button", { name: "Query", exact: true }).getAttribute("aria-pressed")).toBe("true");
  await page.close();
});

test("Migrate / sync: first and second connection, whole database, schema on and append remembered; Postgres to SQLite refused", async () => {
  const page = await h.open({ responses: { exec_cancel: { value: null } } });
  await page.evaluate(() => localStorage.removeItem("pelko.dbExplorer.migrate.v1"));
  const panel = await openExplorer(page, [pg("one"), pg("two"), lite("c", "gamma")]);
  await panel.locator("[data-connection-id=one]").click();
  await panel.getByRole("tab", { name: "Migrate / sync" }).click();
  const view = panel.getByTestId("migrate");
  expect(await view.getByLabel("Source (read-only)").inputValue()).toBe("one");
  expect(await view.getByLabel("Target (writes here)").inputValue()).toBe("two");
  expect(await view.getByRole("button", { name: "Whole database" }).getAttribute("aria-pressed")).toBe("true");
  const stored = () => page.evaluate(() => JSON.parse(localStorage.getItem("pelko.dbExplorer.migrate.v1") ?? "null"));
  await expect.poll(stored).toEqual({ sourceConnectionId: "one", targetConnectionId: "two", scope: { kind: "database" }, migrateSchema: true, mode: "append" });
  await view.getByLabel("Target (writes here)").selectOption("c");
  await expect.poll(() => view.getByRole("alert").textContent()).toBe(
    "Cross-engine migration Postgres → SQLite isn't supported. Copy into a Postgres or MySQL target from a Postgres, MySQL, or SQLite source (the engines must differ).",
  );
  expect(await view.getByRole("button", { name: "Preview (no writes)" }).isDisabled()).toBe(true);
  // An incomplete scope is not remembered.
  await view.getByLabel("Target (writes here)").selectOption("two");
  await view.getByRole("button", { name: "One table" }).click();
  await expect.poll(stored).toMatchObject({ targetConnectionId: "two", scope: { kind: "database" } });
  await view.getByLabel("Table", { exact: true }).fill("items");
  await expect.poll(stored).toMatchObject({ scope: { kind: "table", table: "items" } });
  await page.close();
});

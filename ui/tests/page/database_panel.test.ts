// The Database tab's tree, query editor and result view against a fake
// core whose client runs are answered by the test: the tree's preview into
// an untouched editor, the write confirmation and its refusal, the grid's
// NULL and empty text, export, the history, and the chart views.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { callsOf, startHarness, type PageHarness } from "../support/browser";
import { answerRun, numberRuns, openExplorer as openExplorerOn } from "../support/database_page";

let h: PageHarness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const conn = { id: "c1", name: "orders", engine: "postgres", location: { kind: "local" }, host: "127.0.0.1", port: 5432, user: "u", database: "d", hasStoredPassword: false };
const N = "\u2400PELKO_NULL\u2400";

const openExplorer = (page: Page) => openExplorerOn(page, [conn]);

test("tree, preview, write confirmation, grid, export and history", async () => {
  const page = await h.open({
    responses: { "plugin:dialog|message": { value: "Cancel" }, "plugin:clipboard-manager|write_text": { value: null }, exec_cancel: { value: null } },
  });
  await numberRuns(page);
  const panel = await openExplorer(page);
  expect(await panel.getByText("Select a connection, or add a new one, to browse its schema and run SQL.").count()).toBe(1);
  await panel.locator("[data-connection-id=c1]").click();
  await answerRun(page, 1, "schema_name\npublic\n");
  await panel.getByRole("button", { name: "public" }).click();
  await answerRun(page, 2, "table_name\nt\n");
  await panel.getByRole("button", { name: "t", exact: true }).click();
  const editor = panel.getByLabel("SQL", { exact: true });
  await expect.poll(() => editor.inputValue()).toBe('SELECT * FROM "public"."t" LIMIT 100;');
  await answerRun(page, 3, "column_name,data_type,is_nullable\nid,integer,NO\nnote,text,YES\n");
  await expect.poll(() => panel.locator(".db-columns li").allTextContents()).toEqual(["id integer NOT NULL", "note text"]);
  const runArgv = (await callsOf(page, "exec_run"))[0].args.argv as string[];
  expect(runArgv[0]).toBe("psql");

  // Typed text is never replaced by a preview.
  await editor.fill("DELETE FROM t");
  expect(await panel.locator(".db-chip").textContent()).toBe("⚠ Not read-only");
  await panel.getByRole("button", { name: "t", exact: true }).click();
  expect(await editor.inputValue()).toBe("DELETE FROM t");
  await editor.press("Control+Enter");
  await expect.poll(async () => (await callsOf(page, "plugin:dialog|message")).length).toBe(1);
  const [question] = await callsOf(page, "plugin:dialog|message");
  expect(question.args).toMatchObject({ title: "Run non-read-only SQL", message: 'This statement is not read-only and may modify data:\n\nDELETE FROM t\n\nRun it against "orders"?' });
  await expect.poll(() => panel.getByText("Run a query to see results here.").count()).toBe(1);
  expect((await callsOf(page, "exec_run")).length).toBe(3);
  expect(await page.evaluate(() => localStorage.getItem("pelko.dbExplorer.history.v1"))).toBeNull();

  await editor.fill("SELECT a, b FROM t");
  expect(await panel.locator(".db-chip").textContent()).toBe("Likely read-only");
  await panel.getByRole("button", { name: "Run (⌘/Ctrl+Enter)" }).click();
  await answerRun(page, 4, `a,b\n=1+1, -5\n${N},\n`);
  const grid = panel.getByRole("table", { name: "Query result" });
  await grid.waitFor();
  expect(await grid.locator("td").evaluateAll((tds) => tds.map((t) => [t.textContent, t.getAttribute("title")]))).toEqual([
    ["=1+1", "=1+1"],
    [" -5", " -5"],
    ["NULL", "SQL NULL"],
    ["", "Empty string"],
  ]);
  expect(await panel.locator(".db-status").textContent()).toMatch(/^2 fetched rows · \d+ ms$/);
  const history = JSON.parse((await page.evaluate(() => localStorage.getItem("pelko.dbExplorer.history.v1")))!);
  expect(history).toMatchObject([{ connectionId: "c1", sql: "SELECT a, b FROM t" }]);

  await panel.getByText("Export ▾").click();
  await panel.getByRole("button", { name: "Copy as CSV" }).click();
  await expect.poll(() => panel.getByText("Copied 2 fetched rows as CSV.").count()).toBe(1);
  await panel.getByRole("button", { name: "Copy as JSON" }).click();
  await expect.poll(() => panel.getByText("Copied 2 fetched rows as JSON.").count()).toBe(1);
  const copies = (await callsOf(page, "plugin:clipboard-manager|write_text")).map((c) => c.args.text);
  expect(copies[0]).toBe("a,b\r\n'=1+1,' -5\r\n,\r\n");
  expect(JSON.parse(copies[1] as string)).toEqual([{ a: "=1+1", b: " -5" }, { a: null, b: "" }]);

  // A saved query, then the pivot of the same result.
  await panel.getByLabel("Query name").fill(" Two columns ");
  await panel.getByRole("button", { name: "Save query" }).click();
  await expect.poll(() => panel.getByText("Query saved.").count()).toBe(1);
  const saved = JSON.parse((await page.evaluate(() => localStorage.getItem("pelko.dbExplorer.savedQueries.v1")))!);
  expect(saved).toMatchObject([{ connectionId: "c1", name: "Two columns", sql: "SELECT a, b FROM t" }]);

  await panel.getByLabel("Result view").selectOption("pivot");
  const pivot = panel.locator(".db-pivot");
  expect(await pivot.locator("caption").textContent()).toBe("Count (rows) by 1: a");
  expect(await pivot.locator("tbody tr").evaluateAll((trs) => trs.map((tr) => [...tr.children].map((c) => c.textContent)))).toEqual([
    ['"=1+1"', "1", "1"],
    ["NULL", "1", "1"],
  ]);
});

test("a chart of 150 categories shows the first 100 and says so; an overflowing sum is NULL", async () => {
  const page = await h.open({ responses: { exec_cancel: { value: null } } });
  await numberRuns(page);
  const panel = await openExplorer(page);
  await panel.locator("[data-connection-id=c1]").click();
  await answerRun(page, 1, "schema_name\npublic\n");
  const editor = panel.getByLabel("SQL", { exact: true });
  await editor.fill("SELECT k, v FROM t");
  // Ctrl+Enter that ends an input method's composition runs nothing.
  const runs = (await callsOf(page, "exec_run")).length;
  await editor.dispatchEvent("keydown", { key: "Enter", code: "Enter", ctrlKey: true, isComposing: true, bubbles: true });
  await panel.getByText("Run a query to see results here.").waitFor();
  expect((await callsOf(page, "exec_run")).length).toBe(runs);
  await editor.press("Control+Enter");
  const rows = Array.from({ length: 150 }, (_, i) => `c${i},${i < 2 ? "1e308" : "-1"}`).join("\n");
  await answerRun(page, 2, `k,v\n${rows}\nc0,1e308\n`);
  await panel.getByRole("table", { name: "Query result" }).waitFor();
  await panel.getByRole("button", { name: "Value counts" }).click();
  await expect.poll(() => panel.locator("svg.db-chart rect").count()).toBe(100);
  expect(await panel.locator(".db-chart-view .db-notice").allTextContents()).toEqual([
    "Showing the first 100 categories. 50 rows in other categories omitted; shown groups include all their fetched rows.",
  ]);
  await panel.getByLabel("Aggregate", { exact: true }).selectOption("sum");
  await panel.getByLabel("Numeric value", { exact: true }).selectOption("1");
  await expect.poll(() => panel.locator(".db-chart-view .db-notice").allTextContents()).toContain(
    "1 group totals exceeded the numeric range and are shown as NULL.",
  );
  expect(await panel.locator("svg.db-chart title").first().textContent()).toBe("Bar chart: SUM(2: v) by 1: k");
});

test("discovery of this machine lists a server's databases and Add opens the form prefilled", async () => {
  const page = await h.open({ responses: { exec_cancel: { value: null } } });
  await numberRuns(page);
  const panel = await openExplorer(page);
  await panel.getByRole("button", { name: "Discover databases on a host…" }).click();
  const dialog = page.getByRole("dialog", { name: "Discover databases on a host" });
  await dialog.getByRole("button", { name: "Scan" }).click();
  await answerRun(page, 1, 'LISTEN 0 200 127.0.0.1:45433 0.0.0.0:* users:(("postgres",pid=20111,fd=7))\nLISTEN 0 511 127.0.0.1:46379 0.0.0.0:* users:(("redis-server",pid=20400,fd=6))\n');
  await answerRun(page, 2, "  PID COMMAND COMMAND\n20111 postgres /usr/lib/postgresql/17/bin/postgres -p 45433\n");
  await answerRun(page, 3, "/usr/bin/psql\n");
  await answerRun(page, 4, "app\npostgres\n");
  const report = dialog.getByTestId("discovery-report");
  await report.waitFor();
  const argv = (await callsOf(page, "exec_run")).map((c) => c.args.argv);
  expect(argv[0]).toEqual(["ss", "-H", "-tlnp"]);
  expect(argv[3]).toEqual(["psql", "-X", "-w", "-q", "-P", "pager=off", "-t", "-A", "-h", "127.0.0.1", "-p", "45433", "-d", "postgres", "-c", "SELECT datname FROM pg_database WHERE NOT datistemplate ORDER BY 1"]);
  expect(await report.locator("[data-engine=redis]").textContent()).toContain("No built-in client — reported for reference (can't add a connection).");
  expect(await report.locator("[data-engine=redis] button").count()).toBe(0);
  await report.locator("[data-engine=postgres] li", { hasText: "app" }).getByRole("button", { name: "Add" }).click();
  const form = panel.getByRole("form", { name: "New connection" });
  expect(await form.getByLabel("Name", { exact: true }).inputValue()).toBe("app @ local:45433");
  expect(await form.getByLabel("Port", { exact: true }).inputValue()).toBe("45433");
  expect(await form.getByLabel("Database", { exact: true }).inputValue()).toBe("app");
  expect(await dialog.count()).toBe(0);
});

test("Cancel stops the run and says remote work may continue; a late result changes nothing", async () => {
  const page = await h.open({ responses: { exec_cancel: { value: null } } });
  await numberRuns(page);
  const panel = await openExplorer(page);
  await panel.locator("[data-connection-id=c1]").click();
  await answerRun(page, 1, "schema_name\npublic\n");
  const editor = panel.getByLabel("SQL", { exact: true });
  await editor.fill("SELECT pg_sleep(60)");
  await editor.press("Control+Enter");
  await expect.poll(async () => (await callsOf(page, "exec_run")).length).toBe(2);
  expect(await panel.locator(".db-status").textContent()).toBe("Running…");
  await panel.getByRole("button", { name: "Cancel", exact: true }).click();
  await expect.poll(() => panel.getByRole("alert").textContent()).toBe("Query cancelled. Remote queries may still be running on the server.");
  await expect.poll(async () => (await callsOf(page, "exec_cancel")).map((c) => c.args)).toEqual([{ execId: "e2" }]);
  await answerRun(page, 2, "pg_sleep\n\n");
  expect(await panel.getByRole("alert").textContent()).toBe("Query cancelled. Remote queries may still be running on the server.");
  expect(await panel.getByRole("table", { name: "Query result" }).count()).toBe(0);
});

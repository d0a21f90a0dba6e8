// The resource dashboard against a fake core whose runs answer from a table
// of argument vectors: the local row's statuses across polls, the interval
// Off, and hiding the window.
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

type Table = Record<string, { stdout: string; code: number }>;

// Runs inside the page: every exec_run gets its own id and its answer from
// the table (by argv joined with spaces), delivered as the core's events.
function installRuns(table: Table) {
  const w = window as unknown as {
    __PELKO_INTERNALS__: { invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> };
    pelkoFake: { emit(e: string, p: unknown): void };
    runTable: Table;
    runCount: number;
  };
  w.runTable = table;
  w.runCount = 0;
  const inner = w.__PELKO_INTERNALS__.invoke.bind(w.__PELKO_INTERNALS__);
  w.__PELKO_INTERNALS__.invoke = (cmd, args = {}) => {
    if (cmd === "ack_output" || cmd === "exec_cancel") return Promise.resolve(null);
    if (cmd !== "exec_run") return inner(cmd, args);
    void inner(cmd, args).catch(() => {});
    const id = `run-${++w.runCount}`;
    const answer = w.runTable[(args.argv as string[]).join(" ")] ?? { stdout: "", code: 127 };
    setTimeout(() => {
      const data = btoa(String.fromCharCode(...new TextEncoder().encode(answer.stdout)));
      if (answer.stdout) w.pelkoFake.emit("exec-output", { execId: id, stream: "stdout", data });
      w.pelkoFake.emit("exec-exit", { execId: id, code: answer.code, signal: null });
    }, 0);
    return Promise.resolve(id);
  };
}

const probes = (stat: string): Table => ({
  "env LC_ALL=C uname -s": { stdout: "Linux\n", code: 0 },
  "env LC_ALL=C head -n 1 /proc/stat": { stdout: stat, code: 0 },
  "env LC_ALL=C head -n 60 /proc/meminfo": { stdout: "MemTotal: 2048 kB\nMemAvailable: 1024 kB\n", code: 0 },
  "env LC_ALL=C df -Pk /": { stdout: "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/vda 4096 1024 3072 25% /\n", code: 0 },
  "env LC_ALL=C uptime": { stdout: " 10:00:00 up 13 min,  1 user,  load average: 0.50, 0.25, 0.10\n", code: 0 },
});

async function openDashboard(page: Page) {
  await page.evaluate(() => (window as unknown as { pelkoWorkspace: { openTool(id: string): void } }).pelkoWorkspace.openTool("resourceDashboard"));
  const dialog = page.getByRole("dialog", { name: "Resource dashboard" });
  await dialog.waitFor();
  return dialog;
}

const setStat = (page: Page, stat: string) =>
  page.evaluate((text) => {
    const w = window as unknown as { runTable: Record<string, { stdout: string; code: number }> };
    w.runTable["env LC_ALL=C head -n 1 /proc/stat"] = { stdout: text, code: 0 };
  }, stat);

const setHidden = (page: Page, hidden: boolean) =>
  page.evaluate((value) => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => value });
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);

test("the local row is Partial on the first poll, Live with a CPU figure on the second; Off gives Snapshot", async () => {
  const page = await h.open({ responses: { load_hosts: { value: [] } } });
  await page.evaluate(installRuns, probes("cpu  100 0 100 700 100 0 0 0\n"));
  const dialog = await openDashboard(page);
  const row = dialog.locator("tr[data-row=local]");
  await expect.poll(() => row.locator(".resdash-status").textContent()).toBe("Partial");
  expect(await row.locator("td").nth(1).textContent()).toBe("n/a");
  expect(await row.locator("td").nth(2).textContent()).toBe("1.0 MiB / 2.0 MiB");
  expect(await row.locator("td").nth(5).textContent()).toBe("0d 0h 13m");
  await setStat(page, "cpu  150 0 150 750 150 0 0 0\n");
  await dialog.getByRole("button", { name: "Refresh resources" }).click();
  await expect.poll(() => row.locator(".resdash-status").textContent(), { timeout: 20_000 }).toBe("Live");
  expect(await row.locator("td").nth(1).textContent()).toBe("50.0%");
  await dialog.getByLabel("Resource refresh interval").selectOption("0");
  await expect.poll(() => row.locator(".resdash-status").textContent()).toBe("Partial");
  await setStat(page, "cpu  200 0 200 800 200 0 0 0\n");
  await dialog.getByRole("button", { name: "Refresh resources" }).click();
  await expect.poll(() => row.locator(".resdash-status").textContent()).toBe("Snapshot");
  await page.close();
});

test("hiding the window pauses every row; showing it again polls afresh", async () => {
  const page = await h.open({ responses: { load_hosts: { value: [] } } });
  await page.evaluate(installRuns, probes("cpu  100 0 100 700 100 0 0 0\n"));
  const dialog = await openDashboard(page);
  const status = dialog.locator("tr[data-row=local] .resdash-status");
  await expect.poll(() => status.textContent()).toBe("Partial");
  await setHidden(page, true);
  await expect.poll(() => status.textContent()).toBe("Paused");
  expect(await dialog.getByRole("button", { name: "Refresh resources" }).isDisabled()).toBe(true);
  const before = (await callsOf(page, "exec_run")).length;
  await setHidden(page, false);
  await expect.poll(() => callsOf(page, "exec_run").then((c) => c.length)).toBeGreaterThan(before);
  await expect.poll(() => status.textContent()).toBe("Partial");
  await page.close();
});

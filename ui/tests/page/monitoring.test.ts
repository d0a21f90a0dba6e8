// The resource dashboard and the process monitor against a fake core whose
// runs answer from a table of argument vectors: the local row's statuses
// across polls, the interval Off and hiding the window; the process table's
// sort, filter and pid 1, and a kill refused for a pid that is gone.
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

const PS_HEADER = "  PID  PPID USER     %CPU %MEM   RSS COMMAND\n";

test("the process monitor sorts by CPU, filters, never offers pid 1, and runs no kill for a pid that is gone", async () => {
  const project = { id: "p1", name: "Shop", location: { kind: "local" }, root: "/srv/shop", trust: "trusted" };
  const page = await h.open({
    responses: { load_hosts: { value: [] }, load_projects: { value: [project] }, create_local_session: { value: 7 }, "plugin:dialog|message": { value: "Ok" } },
  });
  await page.evaluate(installRuns, {
    "ps -ww -Ao pid,ppid,user,pcpu,pmem,rss,args": {
      stdout: `${PS_HEADER}    1     0 root      0.1  0.0 18476 /sbin/init\n  200     1 www       7.5  1.2 20480 /opt/My App/bin/server --port 80\n  300     1 root      9.0  0.5  2048 sleep 600\n`,
      code: 0,
    },
    "ps -ww -o pid,ppid,user,pcpu,pmem,rss,args -p 300": { stdout: PS_HEADER, code: 1 },
  });
  await page.evaluate(() => (window as unknown as { pelkoWorkspace: { openTool(id: string): void } }).pelkoWorkspace.openTool("projects"));
  await page.getByRole("button", { name: "Open Shop" }).click();
  await page.evaluate(() => (window as unknown as { pelkoWorkspace: { openTool(id: string): void } }).pelkoWorkspace.openTool("procMon"));
  const dialog = page.getByRole("dialog", { name: "Process Monitor — Shop" });
  await dialog.waitFor();
  const pids = () => dialog.locator("tbody tr").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-pid")));
  await expect.poll(pids).toEqual(["300", "200", "1"]);
  expect(await dialog.locator("tr[data-pid='200'] td").nth(5).textContent()).toBe("server");
  expect(await dialog.locator(".procmon-count").textContent()).toBe("3 processes total");
  const init = dialog.locator("tr[data-pid='1'] button");
  expect(await init.evaluateAll((b) => b.map((x) => [(x as HTMLButtonElement).disabled, x.getAttribute("title")]))).toEqual([
    [true, "Not killable"],
    [true, "Not killable"],
  ]);
  await dialog.getByPlaceholder("Filter by pid, user, name, or command line…").fill("www");
  await expect.poll(pids).toEqual(["200"]);
  expect(await dialog.locator(".procmon-count").textContent()).toBe("3 processes total · 1 shown");
  await dialog.getByPlaceholder("Filter by pid, user, name, or command line…").fill("");
  await dialog.locator("tr[data-pid='300']").getByRole("button", { name: "Kill (SIGTERM)" }).click();
  await expect.poll(() => dialog.locator(".procmon-kill-error").textContent()).toBe(
    'Couldn\'t kill "sleep" (pid 300): That process is already gone.',
  );
  const argvs = (await callsOf(page, "exec_run")).map((c) => (c.args.argv as string[])[0]);
  expect(argvs).not.toContain("kill");
  await page.close();
});

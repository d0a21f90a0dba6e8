// The scheduler's editor in a real browser against the fake bridge: the
// refusals that stop a save before anything is asked, a snippet job's
// confirmed argument vector, and a runbook job's trust question, a
// cancelled one leaving the stored list as it was.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { startHarness, type PageHarness } from "../support/browser";

let h: PageHarness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const responses = {
  load_settings: { value: { webgl: false } },
  save_settings: { value: null },
  load_hosts: { value: [{ id: "h1", label: "lab", host: "db.example", port: 2222, username: "ops", auth: "agent" }] },
  load_snippets: { value: [{ id: "s1", title: "List a folder", command: "ls -la {{dir}}", parameterized: true }] },
};

// Dialogs answered by title; every question is kept.
async function open(answers: Record<string, string>): Promise<Page> {
  const page = await h.open({ responses });
  await page.waitForSelector(".app[data-phase='ready']");
  await page.evaluate((answers) => {
    const w = window as unknown as { __PELKO_INTERNALS__: { invoke(c: string, a?: Record<string, unknown>): Promise<unknown> }; asked: unknown[] };
    const inner = w.__PELKO_INTERNALS__.invoke.bind(w.__PELKO_INTERNALS__);
    w.asked = [];
    w.__PELKO_INTERNALS__.invoke = (cmd, args = {}) => {
      if (cmd !== "plugin:dialog|message") return inner(cmd, args);
      w.asked.push(args);
      return Promise.resolve(answers[args.title as string] ?? "Cancel");
    };
  }, answers);
  await page.evaluate(() => (window as unknown as { pelkoWorkspace: { openTool(id: string): void } }).pelkoWorkspace.openTool("scheduler"));
  await page.getByRole("dialog", { name: "Command scheduler" }).waitFor();
  return page;
}
const asked = (page: Page) => page.evaluate(() => (window as unknown as { asked: { title: string; message: string }[] }).asked.splice(0));
const stored = (page: Page) => page.evaluate(() => localStorage.getItem("pelko.scheduler.jobs.v1"));

test("a snippet job: refusals first, then the exact argument vector", async () => {
  const page = await open({ "Confirm scheduled command": "Save schedule" });
  const panel = page.getByRole("dialog", { name: "Command scheduler" });
  await panel.getByRole("button", { name: "New job" }).click();
  const error = panel.locator(".scheduler-error");
  const save = panel.getByRole("button", { name: "Save job" });
  await save.click();
  await expect.poll(() => error.textContent()).toBe("Give the job a name.");
  await panel.getByLabel("Name", { exact: true }).fill("listing");
  await panel.locator(".scheduler-target").selectOption({ label: "lab — ops@db.example:2222" });
  await save.click();
  await expect.poll(() => error.textContent()).toBe("Enter an absolute working directory on the remote host.");
  await panel.getByLabel("Working directory", { exact: true }).fill("/srv");
  await panel.getByLabel("Cron", { exact: true }).check();
  for (const [expr, text] of [
    ["0 0 * *", "Cron needs exactly 5 fields: min hour day-of-month month day-of-week."],
    ["1-2-3 * * * *", 'Invalid range in minute field: "1-2-3".'],
  ]) {
    await panel.getByLabel("Cron (min hour dom month dow)", { exact: true }).fill(expr);
    await save.click();
    await expect.poll(() => error.textContent()).toBe(text);
  }
  await panel.getByLabel("Cron (min hour dom month dow)", { exact: true }).fill("*/15 9-17 * * 1-5");
  await panel.locator(".scheduler-source").selectOption("snippet");
  await panel.locator(".scheduler-snippet").selectOption({ label: "List a folder" });
  await panel.locator("[data-param=dir]").fill("${vault:TOKEN}");
  await save.click();
  await expect.poll(() => error.textContent()).toBe("Vault references (${vault:NAME}) are only allowed in the command body, not in parameter values.");
  expect(await asked(page)).toEqual([]);
  expect(await stored(page)).toBeNull();

  await panel.locator("[data-param=dir]").fill("my dir");
  await save.click();
  await panel.locator(".scheduler-selected h3", { hasText: "listing" }).waitFor();
  const [question] = await asked(page);
  expect(question.message).toBe(
    [
      "Run UNATTENDED and REPEATEDLY?",
      "",
      'Target: "ops@db.example:2222"',
      "Schedule: cron: */15 9-17 * * 1-5",
      'Working directory: "/srv"',
      "",
      "Exact argv (JSON):",
      '[\n  "sh",\n  "-c",\n  "ls -la \'my dir\'"\n]',
    ].join("\n"),
  );
  const [job] = JSON.parse((await stored(page))!);
  expect(job).toMatchObject({
    name: "listing",
    target: { kind: "ssh", hostId: "h1", label: "ops@db.example:2222" },
    source: { kind: "snippet", snippetId: "s1", command: "ls -la {{dir}}", values: { dir: "my dir" }, parameterized: true },
    schedule: { kind: "cron", expr: "*/15 9-17 * * 1-5" },
  });
  expect(await panel.locator(".scheduler-selected-meta").textContent()).toMatch(/^ops@db\.example:2222 · cron: \*\/15 9-17 \* \* 1-5 · next /);
  await page.context().close();
});

test("a runbook job asks for trust first; a cancelled trust stores nothing and keeps the editor", async () => {
  const rounds: Record<string, string>[] = [{}, { "Trust scheduled runbook": "Trust & schedule", "Confirm scheduled command": "Save schedule" }];
  for (const answers of rounds) {
    const p = await open(answers);
    await p.evaluate(() =>
      localStorage.setItem("pelko.runbooks.v1", JSON.stringify([{ id: "rb", title: "Rotate logs", body: "# Rotate\n\n```bash\nlogrotate -f {{conf}}\n```\n", updatedAt: 1 }])),
    );
    const panel = p.getByRole("dialog", { name: "Command scheduler" });
    await panel.getByRole("button", { name: "New job" }).click();
    await panel.getByLabel("Name", { exact: true }).fill("rotate");
    await panel.locator(".scheduler-source").selectOption("runbook");
    await panel.locator(".scheduler-runbook").selectOption({ label: "Rotate logs" });
    expect(await panel.locator(".scheduler-block").locator("option").allTextContents()).toEqual(["Block 1 (bash)"]);
    await panel.locator("[data-param=conf]").fill("/etc/app.conf");
    await panel.getByRole("button", { name: "Trust & save" }).click();
    if (Object.keys(answers).length === 0) {
      await expect.poll(async () => (await p.evaluate(() => (window as unknown as { asked: unknown[] }).asked.length))).toBe(1);
      const [trust] = await asked(p);
      expect(trust.title).toBe("Trust scheduled runbook");
      expect(trust.message).toMatch(/^Trust this revision of "Rotate logs" to run UNATTENDED and REPEATEDLY on this schedule\?\n\n/);
      expect(await stored(p)).toBeNull();
      expect(await panel.locator(".scheduler-editor").count()).toBe(1);
    } else {
      await panel.locator(".scheduler-selected h3", { hasText: "rotate" }).waitFor();
      const titles = (await asked(p)).map((q) => q.title);
      expect(titles).toEqual(["Trust scheduled runbook", "Confirm scheduled command"]);
      const [job] = JSON.parse((await stored(p))!);
      expect(job.source).toMatchObject({ kind: "runbook", runbookId: "rb", codeIndex: 0, language: "bash", values: { conf: "/etc/app.conf" } });
      expect(job.source.trustedBody).toContain("logrotate -f {{conf}}");
    }
    await p.context().close();
  }
});

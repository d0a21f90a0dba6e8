// What the explorer's page tests share: opening the explorer on a stored
// connection list, and driving its client runs by hand (each exec_run gets
// the next id, e1, e2, …, and the test answers the n-th with its output).
import { expect } from "vitest";
import type { Page } from "playwright-core";
import { callsOf } from "./browser";

export const lite = (id: string, name: string) => ({ id, name, engine: "sqlite", location: { kind: "local" }, filePath: `/data/${id}.db` });

export async function openExplorer(page: Page, list: unknown[]) {
  await page.evaluate((l) => localStorage.setItem("pelko.dbExplorer.connections", JSON.stringify(l)), list);
  await page.evaluate(() => (window as unknown as { pelkoWorkspace: { openTool(id: string): void } }).pelkoWorkspace.openTool("dbExplorer"));
  const panel = page.getByTestId("database-explorer");
  await panel.waitFor();
  return panel;
}

// Answers the n-th client run (counted from 1) with this output and exit code.
export async function answerRun(page: Page, n: number, stdout: string, code = 0) {
  await expect.poll(async () => (await callsOf(page, "exec_run")).length).toBeGreaterThanOrEqual(n);
  await page.evaluate(
    ([id, out, c]) => {
      const fake = (window as unknown as { pelkoFake: { emit(e: string, p: unknown): void } }).pelkoFake;
      const data = btoa(String.fromCharCode(...new TextEncoder().encode(out as string)));
      fake.emit("exec-output", { execId: id, stream: "stdout", data });
      fake.emit("exec-exit", { execId: id, code: c, signal: null, error: null });
    },
    [`e${n}`, stdout, code] as const,
  );
}

// Every exec_run answers with the next id.
export async function numberRuns(page: Page) {
  await page.evaluate(() => {
    const w = window as unknown as { __PELKO_INTERNALS__: { invoke(cmd: string, args?: unknown): Promise<unknown> } };
    const inner = w.__PELKO_INTERNALS__.invoke.bind(w.__PELKO_INTERNALS__);
    let n = 0;
    w.__PELKO_INTERNALS__.invoke = (cmd: string, args?: unknown) => (cmd === "exec_run" ? (void inner(cmd, args), Promise.resolve(`e${++n}`)) : inner(cmd, args));
  });
}

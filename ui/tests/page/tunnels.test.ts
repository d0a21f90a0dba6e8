// The tunnels view of a saved host against a fake core: the form by kind,
// the commands a start sends, rows that follow the status events, stopping,
// failures, and the list of every running forward at open.
import { afterAll, beforeAll, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { callsOf, emit, startHarness, type PageHarness } from "../support/browser";

let h: PageHarness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const hosts = [
  { id: "a", label: "alpha", host: "alpha.example", port: 22, username: "ann", auth: "agent" },
  { id: "b", label: "", host: "beta.example", port: 22, username: "bob", auth: "agent" },
];
const running = [
  { id: 3, kind: "remote", descr: "R 9000 → 127.0.0.1:22" },
  { id: 4, descr: "L 5432 → db:5432" },
];

async function openFor(page: Page, hostId: string) {
  await page.locator(`.host-row[data-host-id='${hostId}']`).getByRole("button", { name: "Tunnels" }).click();
  // The view loads on first use: wait until it is drawn.
  const dialog = page.getByRole("dialog", { name: /^Port forwarding — / });
  await dialog.waitFor();
  return dialog;
}

const rowTexts = (page: Page) => page.locator(".tunnel-row").evaluateAll((els) => els.map((e) => [e.getAttribute("data-state"), e.textContent]));

test("the form's fields follow the kind; the list at open shows every running forward as listening", async () => {
  const page = await h.open({ responses: { load_hosts: { value: hosts }, list_forwards: { value: running } } });
  const dialog = await openFor(page, "b");
  expect(await dialog.getAttribute("aria-label")).toBe("Port forwarding — beta.example");
  await expect.poll(() => rowTexts(page)).toEqual([
    ["listening", "R 9000 → 127.0.0.1:22listening✕"],
    ["listening", "L 5432 → db:5432listening✕"],
  ]);
  expect(await dialog.getByText("This lists every SSH tunnel running in Pelko", { exact: false }).count()).toBe(1);
  const labels = () => dialog.locator(".prompt-field > span").allTextContents();
  const cases: [string, string[]][] = [
    ["local", ["Type", "Local port", "Remote host", "Remote port"]],
    ["remote", ["Type", "Local port (target)", "Local host (target)", "Remote listen port"]],
    ["dynamic", ["Type", "Local port (SOCKS)"]],
  ];
  for (const [kind, want] of cases) {
    await dialog.getByLabel("Type").selectOption(kind);
    expect(await labels()).toEqual(want);
  }
  expect(await dialog.locator(".tunnel-note").first().textContent()).toBe(
    "Point a SOCKS5 client (e.g. your browser or curl --socks5) at localhost:8080 to route its connections through this host.",
  );
  await dialog.getByLabel("Local port (SOCKS)").fill("");
  expect(await dialog.locator(".tunnel-note").first().textContent()).toContain("at localhost:… to route");
  await dialog.getByRole("button", { name: "Stop tunnel R 9000 → 127.0.0.1:22" }).click();
  expect((await callsOf(page, "stop_forward")).map((c) => c.args)).toEqual([{ id: 3 }]);
  await page.getByRole("button", { name: "Done" }).click();
  expect(await dialog.count()).toBe(0);
  await page.close();
});

test("a local start, one at a time, sends the host's profile and the ports as numbers; the row follows the events; stop removes it", async () => {
  const page = await h.open({
    responses: { load_hosts: { value: hosts }, list_forwards: { value: [] }, start_local_forward: { value: 7 }, stop_forward: { value: null } },
  });
  const dialog = await openFor(page, "a");
  expect(await dialog.getByText("No tunnels running. Add one above to forward a port through this host.").count()).toBe(1);
  // The start waits for its answer; meanwhile no second start can be sent.
  await page.evaluate(() => {
    const w = window as unknown as Record<string, any>;
    const inner = w.__PELKO_INTERNALS__.invoke;
    w.__PELKO_INTERNALS__.invoke = (cmd: string, args: unknown) =>
      cmd === "start_local_forward" ? new Promise((r) => (w.answerStart = () => r(inner(cmd, args)))) : inner(cmd, args);
  });
  const startButton = dialog.getByRole("button", { name: "+ Start tunnel" });
  await startButton.click();
  await expect.poll(() => startButton.isDisabled()).toBe(true);
  expect(await rowTexts(page)).toEqual([]);
  await page.evaluate(() => (window as unknown as Record<string, any>).answerStart());
  await expect.poll(() => rowTexts(page)).toEqual([["starting", "localhost:8080 → 127.0.0.1:80starting✕"]]);
  expect(await startButton.isDisabled()).toBe(false);
  const [call, ...more] = await callsOf(page, "start_local_forward");
  expect(more).toEqual([]);
  expect(call.args).toMatchObject({ localPort: 8080, remoteHost: "127.0.0.1", remotePort: 80 });
  expect((call.args.profile as Record<string, unknown>).host).toBe("alpha.example");
  const steps: [Record<string, unknown>, [string, string][]][] = [
    [{ id: 7, state: "listening", message: null }, [["listening", "localhost:8080 → 127.0.0.1:80listening✕"]]],
    [{ id: 99, state: "error", message: "not ours" }, [["listening", "localhost:8080 → 127.0.0.1:80listening✕"]]],
    [{ id: 7, state: "closed", message: null }, [["closed", "localhost:8080 → 127.0.0.1:80closed✕"]]],
    [{ id: 7, state: "error", message: "channel refused" }, [["error", "localhost:8080 → 127.0.0.1:80error — channel refused✕"]]],
  ];
  for (const [event, want] of steps) {
    await emit(page, "forward-status", event);
    await expect.poll(() => rowTexts(page)).toEqual(want);
  }
  await dialog.getByRole("button", { name: "Stop tunnel localhost:8080 → 127.0.0.1:80" }).click();
  expect((await callsOf(page, "stop_forward")).map((c) => c.args)).toEqual([{ id: 7 }]);
  expect(await rowTexts(page)).toEqual([]);
  await page.close();
});

test("a refused start shows the core's text and adds no row; remote and dynamic send their own arguments", async () => {
  const page = await h.open({
    responses: {
      load_hosts: { value: hosts },
      list_forwards: { ok: false, error: "list failed" },
      start_remote_forward: { ok: false, error: "Error: bind 127.0.0.1:8080: Address already in use" },
      start_dynamic_forward: { value: 12 },
    },
  });
  const dialog = await openFor(page, "a");
  await dialog.getByLabel("Type").selectOption("remote");
  await dialog.getByLabel("Remote listen port").fill("9001");
  await dialog.getByLabel("Local port (target)").fill("3000");
  await dialog.getByRole("button", { name: "+ Start tunnel" }).click();
  await expect.poll(() => dialog.getByRole("alert").textContent()).toBe("bind 127.0.0.1:8080: Address already in use");
  expect((await callsOf(page, "start_remote_forward"))[0].args).toMatchObject({ remotePort: 9001, localHost: "127.0.0.1", localPort: 3000 });
  expect(await rowTexts(page)).toEqual([]);

  // The relay's first event may come before the start's answer: the row takes it.
  await page.evaluate(() => {
    const w = window as unknown as Record<string, any>;
    const inner = w.__PELKO_INTERNALS__.invoke;
    w.__PELKO_INTERNALS__.invoke = (cmd: string, args: unknown) => {
      if (cmd === "start_dynamic_forward") w.pelkoFake.emit("forward-status", { id: 12, state: "listening", message: null });
      return inner(cmd, args);
    };
  });
  await dialog.getByLabel("Type").selectOption("dynamic");
  await dialog.getByLabel("Local port (SOCKS)").fill("1080");
  await dialog.getByRole("button", { name: "+ Start tunnel" }).click();
  await expect.poll(() => rowTexts(page)).toEqual([["listening", "SOCKS proxy on localhost:1080listening✕"]]);
  expect(await dialog.getByRole("alert").count()).toBe(0);
  expect((await callsOf(page, "start_dynamic_forward"))[0].args).toMatchObject({ localPort: 1080 });

  // Closing leaves forwards running; reopening lists them as listening again.
  await emit(page, "forward-status", { id: 12, state: "error", message: "lost" });
  await page.locator(".modal-backdrop").click({ position: { x: 5, y: 5 } });
  expect(await page.getByRole("dialog").count()).toBe(0);
  expect(await callsOf(page, "stop_forward")).toEqual([]);
  await page.evaluate(() =>
    (window as unknown as Record<string, any>).pelkoFake.respond("list_forwards", { value: [{ id: 12, kind: "dynamic", descr: "D 1080 → SOCKS" }] }),
  );
  await openFor(page, "a");
  await expect.poll(() => rowTexts(page)).toEqual([["listening", "D 1080 → SOCKSlistening✕"]]);
  await page.close();
});

// The pane's input guards, history, clipboard and find, and the danger and
// command-history dialogs, in a real browser against a fake bridge.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { callsOf, emit, startHarness, type PageHarness } from "../support/browser";

let h: PageHarness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const b64 = (s: string) => Buffer.from(s, "utf8").toString("base64");
const responses = {
  load_settings: { value: { webgl: false } },
  save_settings: { value: null },
  create_local_session: { value: 7 },
  write_session: { value: null },
  resize_session: { value: null },
  close_session: { value: null },
  history_append: { value: null },
  history_load: { value: ["git status", "grep -r set", "ls -la"] },
  "plugin:clipboard-manager|write_text": { value: null },
  "plugin:clipboard-manager|read_text": { value: "echo from clipboard" },
};
const written = async (page: Page) => (await callsOf(page, "write_session")).map((c) => c.args.data).join("");
const ws = (page: Page, fn: string, ...args: unknown[]) =>
  page.evaluate(([f, a]) => (window as any).pelkoWorkspace[f as string](...(a as unknown[])), [fn, args] as const);

async function openPane(page: Page): Promise<void> {
  await expect.poll(() => page.locator(".app").getAttribute("data-phase")).toBe("ready");
  await page.getByRole("button", { name: "New local terminal tab" }).click();
  await page.locator(".pane .xterm").waitFor();
  await expect.poll(() => page.locator(".pane-overlay").count()).toBe(0);
  await expect.poll(async () => (await callsOf(page, "history_load")).length).toBe(1);
  await page.locator(".pane .xterm").click();
}

async function pasteEvent(page: Page, text: string): Promise<void> {
  await page.evaluate((t) => {
    const dt = new DataTransfer();
    dt.setData("text/plain", t);
    document.querySelector(".pane .xterm-helper-textarea")!.dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
  }, text);
}

describe("pane input", () => {
  test("a four-line paste asks; Cancel drops it, Paste sends it; three lines go straight through", async () => {
    const page = await h.open({ responses });
    await openPane(page);
    await pasteEvent(page, "a\nb\nc\nd");
    const ask = page.getByRole("alertdialog", { name: "Paste 4 lines?" });
    await ask.waitFor();
    await expect.poll(() => page.evaluate(() => document.activeElement?.textContent)).toBe("Cancel");
    await page.keyboard.press("Tab");
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Paste");
    await page.keyboard.press("Escape");
    await expect.poll(() => ask.count()).toBe(0);
    expect(await written(page)).toBe("");
    await pasteEvent(page, "a\nb\nc\nd");
    await page.getByRole("button", { name: "Paste", exact: true }).click();
    await expect.poll(() => written(page)).toBe("a\rb\rc\rd");
    await pasteEvent(page, "x\ny\nz");
    await expect.poll(() => written(page)).toBe("a\rb\rc\rdx\ry\rz");
    expect(await page.locator(".paste-confirm").count()).toBe(0);
    // A 5 MB paste asks like any other multi-line one, and the pane stays usable.
    await pasteEvent(page, "q".repeat(5 * 1024 * 1024) + "\n");
    await page.getByRole("alertdialog", { name: "Paste 2 lines?" }).waitFor();
    await page.getByRole("button", { name: "Cancel" }).click();
    await page.keyboard.type("ok");
    await expect.poll(async () => (await written(page)).endsWith("ok")).toBe(true);
    await page.close();
  });

  test("only echoed lines enter history; suggestions accept with ArrowRight; recall inserts", async () => {
    const page = await h.open({ responses });
    await openPane(page);
    // Typed at a prompt that does not echo: never recorded.
    await emit(page, "session-output", { id: 7, data: b64("Password: ") });
    await page.keyboard.type("hunter2");
    await page.keyboard.press("Enter");
    await emit(page, "session-output", { id: 7, data: b64("\r\n$ ") });
    // Echoed by the shell: recorded in both histories.
    await page.keyboard.type("git st");
    await emit(page, "session-output", { id: 7, data: b64("git st") });
    await expect.poll(() => page.locator(".pane-suggest-text").textContent()).toBe("git status");
    // A suggestion is taken only once the echo stands on the line.
    await expect.poll(() => page.evaluate(() => (window as any).pelkoWorkspace.paneText())).toMatch(/\$ git st$/);
    await page.keyboard.press("ArrowRight");
    await expect.poll(() => written(page)).toBe("hunter2\rgit status");
    expect(await page.locator(".pane-suggest").count()).toBe(0);
    await emit(page, "session-output", { id: 7, data: b64("atus") });
    await page.keyboard.press("Enter");
    await expect.poll(async () => (await callsOf(page, "history_append")).map((c) => c.args.command)).toEqual(["git status"]);
    const index = await page.evaluate(() => JSON.parse(localStorage.getItem("pelko.commandIndex.v1") ?? "[]"));
    expect(index.map((e: { command: string; host: string }) => [e.command, e.host])).toEqual([["git status", "local"]]);

    // The recall list: fuzzy query, Enter inserts without running.
    await page.keyboard.press("Control+Shift+G");
    const field = page.getByPlaceholder("Recall command…");
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("placeholder"))).toBe("Recall command…");
    expect(await field.getAttribute("title")).toBe("Command history (Ctrl+Shift+G)");
    await field.fill("gst");
    expect(await page.locator(".pane-recall-item").allTextContents()).toEqual(["git status", "grep -r set"]);
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    await expect.poll(() => page.locator(".pane-recall").count()).toBe(0);
    await expect.poll(async () => (await written(page)).endsWith("\rgrep -r set")).toBe(true);
    await page.keyboard.press("Control+Shift+G");
    await page.getByPlaceholder("Recall command…").fill("zzz");
    expect(await page.locator(".pane-recall-empty").textContent()).toBe("No matches");
    await page.keyboard.press("Escape");
    await expect.poll(() => page.locator(".pane-recall").count()).toBe(0);
    await page.close();
  });

  test("find counts matches and moves between them; Escape clears; zoom keys change the font size", async () => {
    const page = await h.open({ responses });
    await openPane(page);
    const lines = Array.from({ length: 300 }, (_, i) => (i % 100 === 42 ? `needle ${i}` : `line ${i}`)).join("\r\n");
    await emit(page, "session-output", { id: 7, data: b64(lines) });
    await page.keyboard.press("Control+Shift+F");
    const field = page.getByPlaceholder("Find");
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("placeholder"))).toBe("Find");
    await field.fill("needle");
    await expect.poll(() => page.locator(".pane-search-count").textContent()).toMatch(/^\d of 3$/);
    const first = await page.locator(".pane-search-count").textContent();
    await page.keyboard.press("Enter");
    await expect.poll(() => page.locator(".pane-search-count").textContent()).not.toBe(first);
    await page.keyboard.press("Escape");
    await expect.poll(() => page.locator(".pane-search").count()).toBe(0);
    expect(await page.locator(".xterm-find-result-decoration").count()).toBe(0);
    // Zoom: larger, smaller, never past 24.
    await page.locator(".pane .xterm").click();
    await page.keyboard.press("Control+Shift+Equal");
    await expect.poll(async () => (await callsOf(page, "save_settings")).at(-1)?.args.settings).toMatchObject({ fontSize: 14 });
    await page.keyboard.press("Control+Shift+Minus");
    await page.keyboard.press("Control+Shift+Minus");
    await expect.poll(async () => (await callsOf(page, "save_settings")).at(-1)?.args.settings).toMatchObject({ fontSize: 12 });
    expect(await written(page)).toBe("");
    await page.close();
  });

  test("OSC 52 writes the clipboard, a read request is never answered; middle-click pastes unguarded", async () => {
    const page = await h.open({ responses });
    await openPane(page);
    await emit(page, "session-output", { id: 7, data: b64(`\x1b]52;c;${b64("copied ✓")}\x07\x1b]52;c;?\x07\x1b]52;c;!!\x07`) });
    await expect.poll(async () => (await callsOf(page, "plugin:clipboard-manager|write_text")).map((c) => c.args.text)).toEqual(["copied ✓"]);
    await page.waitForTimeout(200);
    expect(await written(page)).toBe("");
    expect(await callsOf(page, "plugin:clipboard-manager|read_text")).toHaveLength(0);
    const box = await page.locator(".pane .xterm").boundingBox();
    await page.mouse.click(box!.x + 50, box!.y + 50, { button: "middle" });
    await expect.poll(() => written(page)).toBe("echo from clipboard");
    await page.close();
  });

  test("copy on select copies words, never an empty or blanks-only selection", async () => {
    const page = await h.open({ responses });
    await openPane(page);
    await emit(page, "session-output", { id: 7, data: b64("hello     world") });
    await expect.poll(() => page.evaluate(() => (window as any).pelkoWorkspace.paneText())).toMatch(/^hello {5}world/);
    // Where column `col` of row `row` lies on the screen, from the rows the renderer drew.
    const cell = (row: number, col: number) =>
      page.evaluate(
        ([r, c]) => {
          const first = document.querySelector(".pane .xterm-rows > div")!;
          const node = document.createTreeWalker(first, NodeFilter.SHOW_TEXT).nextNode()!;
          const range = document.createRange();
          range.setStart(node, 0);
          range.setEnd(node, 1);
          const one = range.getBoundingClientRect();
          const height = first.getBoundingClientRect().height;
          return { x: one.left + (c + 0.5) * one.width, y: one.top + (r + 0.5) * height };
        },
        [row, col] as const,
      );
    const copies = async () => (await callsOf(page, "plugin:clipboard-manager|write_text")).map((c) => c.args.text);
    // The copy waits for the selection to settle: the page's clock is driven
    // by the test, so every wait below has run out when it is looked at.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    const blanks = await cell(0, 7);
    await page.mouse.dblclick(blanks.x, blanks.y);
    await page.clock.runFor(1000);
    const emptyRow = await cell(3, 2);
    await page.mouse.click(emptyRow.x, emptyRow.y, { clickCount: 3 });
    await page.clock.runFor(1000);
    expect(await copies()).toEqual([]);
    const word = await cell(0, 1);
    await page.mouse.dblclick(word.x, word.y);
    await page.clock.runFor(1000);
    // Copies of a pane reach the clipboard in order: a blank one would stand first.
    await expect.poll(copies).toEqual(["hello"]);
    await page.close();
  });
});

describe("echo", () => {
  test("the echo of a key is drawn in the task that brings it; other output waits for the next frame", async () => {
    const page = await h.open({ responses });
    await openPane(page);
    await emit(page, "session-output", { id: 7, data: b64("$ ") });
    await expect.poll(() => page.locator(".pane .xterm-rows").textContent()).toContain("$");
    // In one task each: a key, then its echo; output with no key before it.
    // Promise callbacks run before any animation frame can. A pane that drew
    // a moment ago (16 ms) draws its echo at the next frame instead, so the
    // key comes once the prompt's frame is that far behind.
    const drawnInTask = (key: string | null, out: string) =>
      page.evaluate(
        async ([k, o]) => {
          await new Promise((r) => requestAnimationFrame(r));
          const drawnAt = performance.now();
          while (performance.now() - drawnAt < 17) await new Promise((r) => setTimeout(r, 5));
          if (k) {
            (window as any).__keyAt = performance.now();
            document.querySelector(".pane .xterm-helper-textarea")!.dispatchEvent(
              new KeyboardEvent("keydown", { key: k, code: `Key${k.toUpperCase()}`, keyCode: k.toUpperCase().charCodeAt(0), bubbles: true, cancelable: true }),
            );
          }
          (window as any).pelkoFake.emit("session-output", { id: 7, data: btoa(o as string) });
          for (let i = 0; i < 20; i++) await Promise.resolve();
          return document.querySelector(".pane .xterm-rows")!.textContent ?? "";
        },
        [key, out] as const,
      );
    expect(await drawnInTask("q", "q")).toContain("$ q");
    expect(await written(page)).toContain("q");
    // Until the pane no longer counts as typed into (a quarter second).
    await expect.poll(() => page.evaluate(() => performance.now() - (window as any).__keyAt)).toBeGreaterThan(300);
    expect(await drawnInTask(null, "RSTU")).not.toContain("RSTU");
    await expect.poll(() => page.locator(".pane .xterm-rows").textContent()).toContain("$ qRSTU");
    await page.close();
  });

  test("while the user types into one pane, a pane beside it that streams draws less often", async () => {
    const page = await h.open({ responses });
    await openPane(page);
    await page.evaluate(() => (window as any).pelkoFake.respond("create_local_session", { value: 8 }));
    await page.keyboard.press("Control+Shift+D");
    await expect.poll(() => page.locator(".pane .xterm").count()).toBe(2);
    await expect.poll(() => ws(page, "panes").then((p: any) => p.filter((x: any) => x.sessionId === 8).length)).toBe(1);
    const [typed, streaming] = ((await ws(page, "panes")) as { paneId: string; sessionId: number }[])
      .sort((a, b) => a.sessionId - b.sessionId)
      .map((p) => `.pane[data-pane-id="${p.paneId}"]`);
    // The page's clock stands still unless the test moves it.
    await page.evaluate(() => {
      let now = performance.now();
      performance.now = () => now;
      (window as any).__advance = (ms: number) => (now += ms);
    });
    const frames = () => page.evaluate(() => new Promise<void>((r) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(() => r())))));
    const stream = (mark: string) =>
      page.evaluate((m) => (window as any).pelkoFake.emit("session-output", { id: 8, data: btoa(`${m}\r\n`.repeat(200)) }), mark);
    const shows = (mark: string) => page.evaluate(([sel, m]) => (document.querySelector(`${sel} .xterm-rows`)?.textContent ?? "").includes(m), [streaming, mark] as const);
    await stream("FIRST");
    await page.evaluate(() => (window as any).__advance(1000));
    await expect.poll(() => shows("FIRST")).toBe(true);
    // The key comes at the time of that frame.
    await page.evaluate((sel) => {
      document.querySelector(`${sel} .xterm-helper-textarea`)!.dispatchEvent(
        new KeyboardEvent("keydown", { key: "q", code: "KeyQ", keyCode: 81, bubbles: true, cancelable: true }),
      );
    }, typed);
    // A stream draws every 150 ms; a fifth of a second after its frame and
    // the key it waits.
    await page.evaluate(() => (window as any).__advance(200));
    await stream("SECOND");
    await frames();
    await frames();
    expect(await shows("SECOND")).toBe(false);
    // Half a second after its last frame it draws again.
    await page.evaluate(() => (window as any).__advance(400));
    await expect.poll(() => shows("SECOND")).toBe(true);
    await page.close();
  });

  test("while the user types, panes that stream at once share one parse slice per task, and take turns", async () => {
    const page = await h.open({ responses });
    await openPane(page);
    await page.evaluate(() => (window as any).pelkoFake.respond("create_local_session", { value: 8 }));
    await page.getByRole("button", { name: "New local terminal tab" }).click();
    await expect.poll(() => ws(page, "panes").then((p: any) => p.filter((x: any) => x.sessionId !== null).length)).toBe(2);
    const panes = ((await ws(page, "panes")) as { paneId: string; sessionId: number }[]).map((p) => [p.paneId, p.sessionId]);
    // A clock that moves only as it is read, so the slices are the same on
    // any machine; a task posted behind the parse turns between each two of
    // them sees what one task parsed.
    const seen = await page.evaluate(async (list) => {
      const w = (window as any).pelkoWorkspace;
      let now = performance.now();
      performance.now = () => (now += 1);
      // The user has just typed: the short slices are for that.
      document.querySelector(`.pane[data-pane-id="${list[0][0]}"] .xterm-helper-textarea`)!.dispatchEvent(
        new KeyboardEvent("keydown", { key: "q", code: "KeyQ", keyCode: 81, bubbles: true, cancelable: true }),
      );
      const line = "0123456789 the quick brown fox jumps over the lazy dog\r\n";
      const data = btoa(line.repeat(Math.ceil(65536 / line.length)).slice(0, 65536 - (65536 % 3)));
      const total = list.length * 16 * Math.floor(65536 / 3) * 3;
      for (let i = 0; i < 16; i++) for (const [, id] of list) (window as any).pelkoFake.emit("session-output", { id, data });
      const parsed = () => list.map(([paneId]) => w.parsedBytes(paneId) as number);
      const steps: number[][] = [parsed()];
      await new Promise<void>((done) => {
        const probe = (e: MessageEvent) => {
          if (e.data !== "probe") return;
          steps.push(parsed());
          if (steps.at(-1)!.reduce((a, b) => a + b, 0) >= total || steps.length > 100000) {
            window.removeEventListener("message", probe);
            done();
          } else window.postMessage("probe", "*");
        };
        window.addEventListener("message", probe);
        window.postMessage("probe", "*");
      });
      return { steps, total };
    }, panes);
    const sums = seen.steps.map((s) => s.reduce((a, b) => a + b, 0));
    expect(sums.at(-1)).toBe(seen.total);
    // One task parses a few of the writer's 16 KiB pieces (the clock is read
    // once a piece), for all panes together; a slice of each pane's own
    // parsed three times as much, and two of them could run back to back.
    const most = Math.max(...sums.slice(1).map((s, i) => s - sums[i]));
    expect(most).toBeGreaterThan(0);
    expect(most).toBeLessThanOrEqual(6 * 16 * 1024);
    // Neither pane waits for the other to finish.
    const firstDone = seen.steps.find((s) => s.some((b) => b >= seen.total / 2))!;
    expect(Math.min(...firstDone)).toBeGreaterThan(0);
    await page.close();
  });
});

describe("dialogs", () => {
  test("the danger question: Cancel has the focus, Escape refuses, dismissal lets the same text through", async () => {
    const page = await h.open({ responses });
    await expect.poll(() => page.locator(".app").getAttribute("data-phase")).toBe("ready");
    const answer = ws(page, "confirmDangerousCommand", "  sudo rm -rf /  ", [{ label: "Local", subLabel: "~/src" }]);
    const dialog = page.getByRole("alertdialog", { name: "Confirm a potentially destructive command" });
    await dialog.waitFor();
    expect(await dialog.locator("h2").textContent()).toContain("Run this command?");
    expect(await dialog.locator(".danger-badge").textContent()).toBe("High risk");
    expect(await dialog.locator(".danger-command").textContent()).toBe("sudo rm -rf /");
    expect(await dialog.locator(".danger-targets").textContent()).toBe("Local ~/src");
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe("Cancel");
    await page.keyboard.press("Escape");
    expect(await answer).toBe(false);

    const again = ws(page, "confirmDangerousCommand", "sudo rm -rf /", [{ label: "Local" }]);
    await dialog.getByLabel("Don't warn for this exact command again this session").check();
    await dialog.getByRole("button", { name: "Run anyway" }).click();
    expect(await again).toBe(true);
    expect(await ws(page, "confirmDangerousCommand", "sudo rm -rf /", [{ label: "Local" }])).toBe(true);
    expect(await ws(page, "confirmDangerousCommand", "ls -la", [{ label: "Local" }])).toBe(true);

    // Many targets: asked every time, no dismissal.
    const many = ws(page, "confirmDangerousCommand", "sudo rm -rf /", [{ label: "a" }, { label: "b" }]);
    await dialog.waitFor();
    expect(await dialog.locator(".danger-field-title").allTextContents()).toEqual(["Command", "Will run on 2 targets"]);
    expect(await dialog.getByRole("checkbox").count()).toBe(0);
    await page.mouse.click(5, 5);
    expect(await many).toBe(false);
    await page.close();
  });

  test("command history: search, status filter, insert into the active terminal, exclude a host", async () => {
    const page = await h.open({ responses: { ...responses, "plugin:dialog|message": { value: "Yes" } } });
    await expect.poll(() => page.locator(".app").getAttribute("data-phase")).toBe("ready");
    const now = Date.now();
    await page.evaluate((t) => {
      const entries = [
        { id: "1", command: "make test", host: "local", ts: t - 5000, cwd: "/src", exitCode: 0 },
        { id: "2", command: "systemctl status nginx", host: "web", ts: t - 7_200_000, exitCode: 3 },
        { id: "3", command: "uptime", host: "web", ts: t - 90_000, exitCode: 999 },
        { id: "4", command: "bad\u0007", host: "local", ts: t },
      ];
      localStorage.setItem("pelko.commandIndex.v1", JSON.stringify(entries));
    }, now);
    await ws(page, "openCommandHistory");
    const dialog = page.getByRole("dialog", { name: "Command history" });
    await dialog.waitFor();
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Search command history");
    expect(await dialog.locator(".history-command").allTextContents()).toEqual(["make test", "systemctl status nginx", "uptime"]);
    expect(await dialog.locator(".history-exit").allTextContents()).toEqual(["exit 0", "exit 3", "exit unknown"]);
    expect(await dialog.locator(".history-time").allTextContents()).toEqual(["just now", "2 hours ago", "1 min ago"]);
    expect(await dialog.locator(".history-footer").textContent()).toBe("3 of 3 · ↑↓ select · ⏎ insert · Esc close Open a terminal tab to re-run");
    expect(await dialog.getByRole("button", { name: "No active terminal" }).first().isDisabled()).toBe(true);
    await dialog.getByRole("button", { name: "Failed" }).click();
    expect(await dialog.locator(".history-command").allTextContents()).toEqual(["systemctl status nginx"]);
    await dialog.getByRole("button", { name: "All", exact: true }).click();
    await dialog.getByLabel("Search command history").fill("zzz");
    expect(await dialog.locator(".history-empty").textContent()).toBe("No commands match.");
    await page.keyboard.press("Escape");
    await expect.poll(() => dialog.count()).toBe(0);

    // With a terminal: Enter puts the selected command on its prompt.
    await openPane(page);
    await ws(page, "openCommandHistory");
    await dialog.getByLabel("Search command history").fill("upt");
    await page.keyboard.press("Enter");
    await expect.poll(() => dialog.count()).toBe(0);
    await expect.poll(() => written(page)).toBe("uptime");

    // Excluding a host asks, then removes its commands.
    await ws(page, "openCommandHistory");
    await dialog.getByRole("button", { name: "Hosts…" }).click();
    await dialog.getByRole("checkbox", { name: "web" }).uncheck();
    await expect.poll(() => dialog.locator(".history-command").allTextContents()).toEqual(["make test"]);
    const question = (await callsOf(page, "plugin:dialog|message")).at(-1)!.args;
    expect(question).toMatchObject({
      message: 'Stop indexing "web" and remove its commands from the index? This cannot be undone.',
      title: "Exclude host",
      kind: "warning",
    });
    expect(await dialog.locator(".history-tag").textContent()).toBe("excluded");
    expect(await page.evaluate(() => localStorage.getItem("pelko.commandIndex.excludedHosts.v1"))).toBe('["web"]');
    await page.close();
  });

  test("workspaces: save the layout, refuse a name twice, edit a folder, replace and delete; a missing host blocks opening", async () => {
    const stored = [
      {
        id: "w-old",
        name: "Gone",
        panes: [{ paneId: "p", kind: "ssh", hostId: "deleted" }],
        tabs: [{ root: { kind: "leaf", paneId: "p" }, activePane: "p" }],
        activeTabIndex: 0,
      },
    ];
    const page = await h.open({
      responses: {
        ...responses,
        session_directories: { value: [] },
        load_workspaces: { value: stored },
        save_workspaces: { value: null },
        "plugin:dialog|message": { value: "Yes" },
      },
    });
    await openPane(page);
    await page.keyboard.press("Control+Shift+K");
    await page.locator(".palette-input").fill("Split right");
    await page.keyboard.press("Enter");
    await expect.poll(() => page.locator(".pane .xterm").count()).toBe(2);

    await page.keyboard.press("Control+Shift+K");
    await page.locator(".palette-input").fill("Workspaces");
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "Workspaces" });
    const rows = dialog.locator(".workspace-row");
    await rows.first().waitFor();
    expect(await rows.first().locator(".workspace-summary").textContent()).toBe("1 tab, 1 pane - missing host");
    expect(await rows.first().getByRole("button", { name: "Open workspace in new tabs" }).isDisabled()).toBe(true);

    const saves = async () => (await callsOf(page, "save_workspaces")).map((c) => c.args.workspaces as { name: string; panes: { directory?: string }[] }[]);
    const name = dialog.locator(".workspace-create input");
    const save = dialog.getByRole("button", { name: "Save current layout" });
    expect(await save.isDisabled()).toBe(true);
    await name.fill("Dev");
    await save.click();
    await expect.poll(() => rows.count()).toBe(2);
    expect(await rows.nth(1).locator(".workspace-summary").textContent()).toBe("1 tab, 2 panes");
    expect(await name.inputValue()).toBe("");
    expect((await saves()).at(-1)!.map((w) => w.name)).toEqual(["Gone", "Dev"]);

    await name.fill(" dev ");
    await save.click();
    await expect.poll(() => dialog.locator(".feature-error").textContent()).toBe("Workspace names must be unique.");
    expect((await saves()).length).toBe(1);

    // The edit form: a missing host is a disabled choice; a folder is kept.
    await rows.first().getByRole("button", { name: "Edit workspace" }).click();
    const edit = page.getByRole("dialog", { name: "Edit workspace" });
    await edit.locator(".workspace-pane-fields").first().waitFor();
    expect(await edit.locator(".workspace-pane-fields legend").allTextContents()).toEqual(["1. Missing host"]);
    expect(await edit.locator("option").allTextContents()).toEqual(["No saved hosts available"]);
    await edit.getByRole("button", { name: "Cancel" }).click();
    await rows.nth(1).getByRole("button", { name: "Edit workspace" }).click();
    expect(await edit.locator(".workspace-pane-fields legend").allTextContents()).toEqual(["1. Local shell", "2. Local shell"]);
    await edit.getByPlaceholder("Default directory").first().fill("/srv/app");
    await edit.getByRole("button", { name: "Save changes" }).click();
    await rows.nth(1).waitFor();
    expect((await saves()).at(-1)![1].panes[0].directory).toBe("/srv/app");

    // Replace asks, keeps the place and the id; the folder typed in the form goes.
    await rows.nth(1).getByRole("button", { name: "Replace with current layout" }).click();
    await expect.poll(async () => (await saves()).length).toBe(3);
    expect((await callsOf(page, "plugin:dialog|message")).at(-1)!.args).toMatchObject({
      message: 'Replace the saved layout for "Dev" with your current terminals?',
      title: "Update workspace",
      kind: "warning",
    });
    expect((await saves()).at(-1)![1].panes[0].directory).toBeUndefined();

    await rows.first().getByRole("button", { name: "Delete workspace" }).click();
    await expect.poll(() => rows.count()).toBe(1);
    expect((await callsOf(page, "plugin:dialog|message")).at(-1)!.args).toMatchObject({
      message: 'Delete workspace "Gone"? Open terminals will stay connected.',
      title: "Delete workspace",
    });
    expect((await saves()).at(-1)!.map((w) => w.name)).toEqual(["Dev"]);
    expect(await page.locator(".pane .xterm").count()).toBe(2);
    await page.close();
  });

  test("workspaces: a list that cannot be read says why and loads again on Retry", async () => {
    const page = await h.open({ responses: { ...responses, load_workspaces: { ok: false, error: "invalid workspace file" } } });
    await expect.poll(() => page.locator(".app").getAttribute("data-phase")).toBe("ready");
    await ws(page, "openTool", "workspaces");
    const dialog = page.getByRole("dialog", { name: "Workspaces" });
    await expect.poll(() => dialog.locator(".feature-error").textContent()).toBe("invalid workspace file");
    await page.evaluate(() => (window as any).pelkoFake.respond("load_workspaces", { value: [] }));
    await dialog.getByRole("button", { name: "Retry loading" }).click();
    await dialog.getByText("No saved workspaces.").waitFor();
    await page.close();
  });
});

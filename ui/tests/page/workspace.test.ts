// The terminal workspace in a real browser against a fake bridge: panes,
// splits and their sessions, output routing and the connection status bar.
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
const respond = (page: Page, cmd: string, answer: { ok?: boolean; value?: unknown; error?: string }) =>
  page.evaluate(([c, a]) => (window as any).pelkoFake.respond(c, a), [cmd, answer] as const);
const paneText = (page: Page, paneId?: string) => page.evaluate((id) => (window as any).pelkoWorkspace.paneText(id), paneId);
const activePaneId = (page: Page) => page.evaluate(() => (window as any).pelkoWorkspace.activePaneId() as string);
const sessionResponses = {
  create_local_session: { value: 7 },
  write_session: { value: null },
  resize_session: { value: null },
  close_session: { value: null },
  start_session: { value: null },
};

// Opens a page whose application module is held back until `release`, so
// that only the page's first script runs; `early` is that page once it has
// asked for the start's shell.
async function openHoldingApp() {
  let release!: () => void;
  const released = new Promise<void>((r) => (release = r));
  let early: Page | undefined;
  const opening = h.open({
    responses: sessionResponses,
    startupTab: true,
    prepare: async (page) => {
      early = page;
      await page.route(/\/assets\/app-[^/]*\.js$/, async (route) => {
        await released;
        await route.continue();
      });
    },
  });
  await expect.poll(async () => (early ? (await callsOf(early, "create_local_session")).length : 0)).toBe(1);
  return { opening, release, early: early! };
}

async function openLocal(page: Page) {
  await page.getByRole("button", { name: "New local terminal tab" }).click();
  await page.locator(".pane .xterm").waitFor();
}

describe("terminal panes", () => {
  test("output that came before the pane knew its session shows first; typing reaches the session", async () => {
    const page = await h.open({ responses: sessionResponses });
    await emit(page, "session-output", { id: 7, data: b64("early ") });
    await openLocal(page);
    await emit(page, "session-output", { id: 7, data: b64("later\r\n$ ") });
    await expect.poll(() => paneText(page)).toBe("early later\n$");
    const create = (await callsOf(page, "create_local_session"))[0].args;
    expect(create).toMatchObject({ cwd: null, argv: null, persistent: false, tmuxName: null });
    expect(create.cols as number).toBeGreaterThan(10);
    expect((await callsOf(page, "start_session")).length).toBe(0);
    await expect.poll(() => page.locator(".pane-overlay").count()).toBe(0);
    await page.locator(".pane .xterm").click();
    await page.keyboard.type("ls");
    await page.keyboard.press("Enter");
    await expect.poll(async () => (await callsOf(page, "write_session")).map((c) => c.args.data).join("")).toBe("ls\r");
    expect((await callsOf(page, "write_session"))[0].args.id).toBe(7);
    await expect.poll(() => page.locator(".status-dims").textContent()).toMatch(/^\d+×\d+$/);
    expect(await page.locator(".status-id").textContent()).toBe("Local shell");
    // A pane squeezed to nothing keeps its session at a real size.
    await page.locator(".content").evaluate((el) => ((el as HTMLElement).style.width = "0px"));
    await page.waitForTimeout(300);
    await page.locator(".content").evaluate((el) => ((el as HTMLElement).style.width = ""));
    const sizes = (await callsOf(page, "resize_session")).map((c) => [c.args.cols, c.args.rows] as number[]);
    expect(sizes.length).toBeGreaterThan(0);
    expect(sizes.every(([c, r]) => c > 0 && r > 0)).toBe(true);
    await page.close();
  });

  test("the start's shell is asked for before the application's code arrives, and its early output shows in the start's tab", async () => {
    // The application's module is held back until the page has asked for
    // the shell and the shell has printed: both happen with only the
    // page's first script running.
    const { opening, release, early } = await openHoldingApp();
    expect(await early.locator(".app").count()).toBe(0);
    await emit(early, "session-output", { id: 7, data: b64("first$ ") });
    release();
    const page = await opening;
    await expect.poll(() => paneText(page)).toBe("first$");
    expect(await page.locator(".tab").count()).toBe(1);
    expect((await callsOf(page, "create_local_session")).length).toBe(1);
    await page.close();
  });

  test("the start's shell is drawn where its pane will be before the application's code arrives, and the pane takes over in place", async () => {
    const { opening, release, early } = await openHoldingApp();
    await emit(early, "session-output", { id: 7, data: b64("first$ ") });
    await expect.poll(() => early.locator(".early-screen .xterm-rows").textContent()).toContain("first$");
    expect(await early.locator(".app").count()).toBe(0);
    // The picture takes no keys: nothing typed now reaches the session.
    await early.keyboard.type("x");
    const picture = (await early.locator(".early-screen .xterm-screen").boundingBox())!;
    // Its rows are the pane's: the same font, measured the same.
    const rowHeight = (p: Page, within: string) =>
      p.locator(`${within} .xterm-helper-textarea`).evaluate((el) => (el as HTMLElement).style.height);
    const pictureRow = await rowHeight(early, ".early-screen");
    release();
    const page = await opening;
    await expect.poll(() => paneText(page)).toBe("first$");
    await expect.poll(() => page.locator(".early-screen").count()).toBe(0);
    const widget = (await page.locator(".pane .xterm-screen").boundingBox())!;
    expect([widget.x, widget.y]).toEqual([picture.x, picture.y]);
    expect(await rowHeight(page, ".pane")).toBe(pictureRow);
    expect(await page.locator(".tab").count()).toBe(1);
    expect((await callsOf(page, "create_local_session")).length).toBe(1);
    expect(await callsOf(page, "write_session")).toEqual([]);
    await page.close();
  });

  test("the workspace is drawn as soon as its code is here, with no timer between", async () => {
    // The page's clock is moved on by hand, a frame at a time, only until the
    // start's tab is there (its content waiting for its code, which is held
    // back), and then stands still: a boundary that waits a while after
    // showing its fallback before it shows what it waited for would never
    // show the pane.
    let release!: () => void;
    const released = new Promise<void>((r) => (release = r));
    let early: Page | undefined;
    let tabShown = false;
    const ticking = (async () => {
      while (!tabShown) {
        if (early) {
          await early.clock.runFor(16).catch(() => {});
          tabShown = await early.evaluate(() => !!document.querySelector(".tab")).catch(() => false);
        }
        await new Promise((r) => setTimeout(r, 2));
      }
    })();
    const page = await h.open({
      responses: sessionResponses,
      startupTab: true,
      prepare: async (p) => {
        await p.clock.install({ time: 1_000_000 });
        await p.clock.pauseAt(1_000_000);
        await p.route(/\/assets\/Workspace-[^/]*\.js$/, async (route) => {
          await released;
          await route.continue();
        });
        early = p;
      },
    });
    await ticking;
    expect(await page.locator(".tab").count()).toBe(1);
    expect(await page.locator(".tab-content").count()).toBe(0);
    release();
    await page.locator(".tab-content .pane").waitFor();
    await page.close();
  });

  test("a start whose first pane goes before its shell is made leaves no picture of it", async () => {
    // The harness closes the start's tab while its shell is still unanswered.
    const page = await h.open({ responses: sessionResponses });
    expect(await page.locator(".tab").count()).toBe(0);
    await expect.poll(() => page.locator(".early-screen").count()).toBe(0);
    await page.close();
  });

  test("an early flood past the buffer limit shows a truncation line, and the end of the session shows", async () => {
    // The default renderer: the GPU one runs in software here and only slows the test.
    const page = await h.open({ responses: { ...sessionResponses, load_settings: { value: { webgl: false } }, save_settings: { value: null } } });
    await expect.poll(() => page.locator(".app").getAttribute("data-phase")).toBe("ready");
    // Past the early buffer's limit of 1,114,112 bytes, in 1,000-byte chunks.
    const chunk = b64("a".repeat(1000));
    await page.evaluate((c) => {
      for (let i = 0; i < 1220; i++) (window as any).pelkoFake.emit("session-output", { id: 7, data: c });
    }, chunk);
    await openLocal(page);
    await expect.poll(() => paneText(page), { timeout: 30000, interval: 500 }).toContain("[output truncated]");
    await emit(page, "session-exit", { id: 7, message: "exited with code 3" });
    await expect.poll(() => paneText(page)).toContain("[session ended: exited with code 3]");
    const text = (await paneText(page)) as string;
    expect(text.replace(/\n/g, "").indexOf("[output truncated]")).toBe(1114000);
    await expect.poll(() => page.locator(".pane-overlay").textContent()).toContain("Session ended");
    await page.close();
  });

  test("a session that ends before its pane knows it still shows its last words and its end", async () => {
    const page = await h.open({ responses: sessionResponses });
    await emit(page, "session-output", { id: 7, data: b64("bash: /nowhere: No such file or directory\r\n") });
    await emit(page, "session-exit", { id: 7, message: null });
    await openLocal(page);
    await expect.poll(() => paneText(page)).toBe("bash: /nowhere: No such file or directory\n\n[session ended]");
    await expect.poll(() => page.locator(".pane-overlay").textContent()).toContain("Session ended");
    await page.getByRole("button", { name: "Reconnect" }).click();
    await expect.poll(async () => (await callsOf(page, "create_local_session")).length).toBe(2);
    await page.close();
  });

  test("split, drag, focus mode and close keep the widgets and close their sessions", async () => {
    const page = await h.open({ responses: sessionResponses });
    await openLocal(page);
    const first = await activePaneId(page);
    await emit(page, "session-output", { id: 7, data: b64("first pane") });
    await respond(page, "create_local_session", { value: 8 });
    await page.locator(".pane .xterm").click();
    await page.keyboard.press("Control+Shift+D");
    await expect.poll(() => page.locator(".pane").count()).toBe(2);
    await expect.poll(async () => (await callsOf(page, "create_local_session")).length).toBe(2);
    const second = await activePaneId(page);
    expect(second).not.toBe(first);
    // The first widget survived the re-arrangement.
    expect(await paneText(page, first)).toBe("first pane");
    expect(await page.locator(".split.split-row > .gutter[role=separator]").getAttribute("aria-orientation")).toBe("vertical");

    // Dragging past the end stops at 0.9.
    const gutter = await page.locator(".gutter").boundingBox();
    await page.mouse.move(gutter!.x + 2, gutter!.y + 50);
    await page.mouse.down();
    await page.mouse.move(1270, gutter!.y + 50);
    await page.mouse.up();
    expect(await page.locator(".split-child").first().evaluate((el) => (el as HTMLElement).style.flexBasis)).toBe("90%");

    await page.getByRole("button", { name: "Focus active terminal" }).click();
    await expect.poll(() => page.locator(".focus-session-button").count()).toBe(2);
    expect(await page.locator(".split-child.split-focus-hidden").count()).toBe(1);
    await page.getByRole("button", { name: "Focus terminal 1: Local" }).click();
    expect(await activePaneId(page)).toBe(first);

    // Closing the active pane (the chord) leaves one pane and no focus mode.
    await page.locator(`.pane[data-pane-id="${first}"] .xterm`).click();
    await page.keyboard.press("Control+Shift+W");
    await expect.poll(() => page.locator(".pane").count()).toBe(1);
    await expect.poll(async () => (await callsOf(page, "close_session")).map((c) => c.args.id)).toEqual([7]);
    expect(await page.locator(".focus-sessions").count()).toBe(0);
    expect(await activePaneId(page)).toBe(second);
    await page.close();
  });

  test("a failed create shows its text with Retry; an open pane closed while connecting closes its late session", async () => {
    const page = await h.open({ responses: { ...sessionResponses, create_local_session: { ok: false, error: "openpty: out of ptys" } } });
    await page.getByRole("button", { name: "New local terminal tab" }).click();
    await expect.poll(() => page.locator(".pane-overlay").textContent()).toContain("openpty: out of ptys");
    expect(await page.getByRole("button", { name: "Retry" }).count()).toBe(1);
    expect(await page.getByRole("button", { name: "Open home folder" }).count()).toBe(0);
    await respond(page, "create_local_session", { value: 9 });
    await page.getByRole("button", { name: "Retry" }).click();
    await expect.poll(() => page.locator(".pane-overlay").count()).toBe(0);
    await page.getByRole("button", { name: "Close pane" }).count();
    await page.getByRole("button", { name: "Close tab Local" }).click();
    await expect.poll(async () => (await callsOf(page, "close_session")).map((c) => c.args.id)).toEqual([9]);
    await expect.poll(() => page.locator(".empty-state").count()).toBe(1);
    await page.close();
  });
});

describe("SSH panes", () => {
  const host = { id: "h1", label: "web", host: "10.0.0.5", port: 2222, username: "me", auth: "key", key_path: "/home/me/.ssh/id_ed25519" };

  test("a locked key asks for its passphrase and connects again with it", async () => {
    const failure =
      "KEY_PASSPHRASE_REQUIRED: This key is passphrase-protected. Enter its passphrase or add it to your ssh-agent. (me@10.0.0.5: bad decrypt)";
    const page = await h.open({
      responses: { ...sessionResponses, create_ssh_session: { ok: false, error: failure }, secret_set: { value: null }, tcp_latency: { value: 12 } },
    });
    await page.evaluate((x) => (window as any).pelkoWorkspace.openPane("ssh", x), host);
    const dialog = page.getByRole("dialog", { name: "Unlock key for web" });
    await dialog.waitFor();
    expect(await page.locator(".pane-overlay-text").textContent()).toBe(failure.slice(25));
    expect(await dialog.getByRole("button", { name: "Connect" }).isDisabled()).toBe(true);
    expect(await dialog.getByText("Passphrase for /home/me/.ssh/id_ed25519").count()).toBe(1);
    await respond(page, "create_ssh_session", { value: 11 });
    await dialog.locator("input[type=password]").fill("s3cret");
    await dialog.getByRole("button", { name: "Connect" }).click();
    await expect.poll(async () => (await callsOf(page, "create_ssh_session")).length).toBe(2);
    const second = (await callsOf(page, "create_ssh_session"))[1].args.profile as Record<string, unknown>;
    expect(second).toMatchObject({ host: "10.0.0.5", port: 2222, passphrase: "s3cret", auth: "key" });
    expect((await callsOf(page, "secret_set"))[0].args).toEqual({ id: "h1", secret: "s3cret" });
    await expect.poll(() => page.locator(".status-id").textContent()).toBe("me@10.0.0.5:2222");
    await expect.poll(() => page.locator(".status-latency").textContent()).toBe("12 ms");
    await emit(page, "session-throughput", { id: 11, upBytes: 1536, downBytes: 150 * 1024, upRate: 10, downRate: 2048 });
    await emit(page, "session-throughput", { id: 99, upBytes: 1, downBytes: 1, upRate: 1, downRate: 1 });
    await expect.poll(() => page.locator(".status-net").textContent()).toBe("↑ 10 B/s↓ 2.0 KB/s(1.5 KB ↑ / 150 KB ↓)");
    await page.close();
  });

  test("a typed password is stored only once it logged in; a refused stored one is asked for again on Retry", async () => {
    const pw = { id: "h1", label: "web", host: "10.0.0.5", port: 22, username: "me", auth: "password" };
    const refused = "auth failed for me@10.0.0.5: authentication failed";
    for (const stored of [null, "old"]) {
      const page = await h.open({
        responses: {
          ...sessionResponses,
          load_hosts: { value: [pw] },
          secret_get: { value: stored },
          secret_set: { value: null },
          create_ssh_session: { ok: false, error: refused },
          tcp_latency: { value: 12 },
        },
      });
      await page.getByRole("complementary", { name: "Hosts" }).getByTitle("Connect to me@10.0.0.5").click();
      const dialog = page.getByRole("dialog", { name: "Connect to web" });
      if (stored === null) {
        await dialog.waitFor();
        await dialog.locator("input[type=password]").fill("typo");
        await dialog.getByRole("button", { name: "Connect" }).click();
      }
      await expect.poll(() => page.locator(".pane-overlay").textContent()).toContain(refused);
      expect((await callsOf(page, "create_ssh_session"))[0].args.profile).toMatchObject({ password: stored ?? "typo" });
      expect(await callsOf(page, "secret_set")).toEqual([]);
      await respond(page, "create_ssh_session", { value: 11 });
      await page.getByRole("button", { name: "Retry" }).click();
      await dialog.waitFor();
      expect(await dialog.getByText("The saved password was refused by the server.", { exact: false }).count()).toBe(stored ? 1 : 0);
      await dialog.locator("input[type=password]").fill("right");
      await dialog.getByRole("button", { name: "Connect" }).click();
      await expect.poll(async () => (await callsOf(page, "create_ssh_session")).length).toBe(2);
      expect((await callsOf(page, "create_ssh_session"))[1].args.profile).toMatchObject({ password: "right" });
      await expect.poll(async () => (await callsOf(page, "secret_set")).map((c) => c.args)).toEqual([{ id: "h1", secret: "right" }]);
      await page.close();
    }
  });

  test("with automatic reconnect a dropped SSH pane says so and connects again", async () => {
    const page = await h.open({
      responses: { ...sessionResponses, load_settings: { value: { autoReconnect: true } }, save_settings: { value: null }, create_ssh_session: { value: 21 } },
    });
    await expect.poll(() => page.locator(".app").getAttribute("data-phase")).toBe("ready");
    await page.evaluate((x) => (window as any).pelkoWorkspace.openPane("ssh", x), { ...host, auth: "agent" });
    await page.locator(".pane .xterm").waitFor();
    await expect.poll(async () => (await callsOf(page, "create_ssh_session")).length).toBe(1);
    await respond(page, "create_ssh_session", { value: 22 });
    await emit(page, "session-exit", { id: 21, message: "Connection closed by peer" });
    await expect.poll(() => paneText(page)).toContain("[auto-reconnecting in 1s — attempt 1/5]");
    await expect.poll(async () => (await callsOf(page, "create_ssh_session")).length, { timeout: 10000 }).toBe(2);
    await expect.poll(() => page.locator(".pane-overlay").count()).toBe(0);
    await page.close();
  });
});

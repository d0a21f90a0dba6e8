// The keyboard surfaces in a real browser against a fake bridge: the command
// palette, the global shortcuts and their guards, the shortcuts help, the
// tool launcher with its pin and the activity bar, and global search.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { callsOf, startHarness, type PageHarness } from "../support/browser";

let h: PageHarness;
const errors: string[] = [];
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const base = { load_settings: { value: {} }, save_settings: { value: null } };

async function open(responses: Record<string, { value?: unknown; ok?: boolean; error?: string }> = {}, storage: Record<string, string> = {}) {
  const page = await h.open({ responses: { ...base, ...responses } });
  page.on("pageerror", (e) => errors.push(e.message));
  if (Object.keys(storage).length > 0) {
    await page.evaluate((s) => {
      for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
    }, storage);
    await page.reload();
    await page.waitForSelector(".app");
  }
  await page.waitForSelector(".app[data-phase='ready']");
  return page;
}

// Whether a chord pressed on the page was taken by the application.
const consumed = (page: Page, key: string, code: string) =>
  page.evaluate(
    ([key, code]) => {
      const e = new KeyboardEvent("keydown", { key, code, ctrlKey: true, shiftKey: true, bubbles: true, cancelable: true });
      document.body.dispatchEvent(e);
      return e.defaultPrevented;
    },
    [key, code] as const,
  );

const activeLabel = (page: Page) => page.locator(".palette-item-active .palette-label").textContent();

describe("command palette", () => {
  test("Ctrl+Shift+K opens it empty with the first action selected; set ranks Settings first and Enter opens it", async () => {
    const page = await open();
    await page.keyboard.press("Control+Shift+K");
    const input = page.locator(".palette-input");
    await expect.poll(() => input.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await input.getAttribute("placeholder")).toBe("Type a command or host…");
    expect(await activeLabel(page)).toBe("New local terminal");
    await page.keyboard.press("ArrowUp");
    expect(await activeLabel(page)).toBe("New local terminal");
    await page.keyboard.type("set");
    expect(await activeLabel(page)).toBe("Settings");
    const labels = await page.locator(".palette-label").allTextContents();
    expect(labels.indexOf("Tools…")).toBeGreaterThan(0);
    expect(await page.locator(".palette-item-active .palette-match").allTextContents()).toEqual(["Set"]);
    await page.keyboard.press("Enter");
    await page.getByRole("dialog", { name: "Settings" }).waitFor();
    expect(await page.locator(".palette").count()).toBe(0);
    await page.close();
  });

  test("arrows stop at the last row, a query nothing matches shows No matches, Escape closes", async () => {
    const page = await open();
    await page.keyboard.press("Control+Shift+K");
    await page.keyboard.type("theme: ");
    const rows = await page.locator(".palette-item").count();
    expect(rows).toBe(15);
    for (let i = 0; i < rows + 2; i++) await page.keyboard.press("ArrowDown");
    expect(await page.locator(".palette-item-active").getAttribute("data-idx")).toBe(String(rows - 1));
    await page.locator(".palette-input").fill("x".repeat(10_000));
    await page.locator(".palette-empty", { hasText: "No matches" }).waitFor();
    await page.keyboard.press("Enter");
    await page.keyboard.press("Escape");
    await expect.poll(() => page.locator(".palette").count()).toBe(0);
    expect(await page.locator("[role='dialog']").count()).toBe(0);
    await page.close();
  });

  test("picking a theme row sets the theme; hosts are listed with their tags searchable", async () => {
    const page = await open({
      load_hosts: { value: [{ id: "h1", label: "Web", host: "web.example", port: 22, username: "ann", auth: "agent", tags: ["prod"] }] },
    });
    await page.keyboard.press("Control+Shift+K");
    await page.keyboard.type("prod");
    // "Project doctor" holds p-r-o-d closer together than the tag does.
    expect((await page.locator(".palette-item .palette-label").allTextContents()).slice(0, 2)).toEqual(["Project doctor", "Connect: Web"]);
    await page.keyboard.press("ArrowDown");
    expect(await activeLabel(page)).toBe("Connect: Web");
    expect(await page.locator(".palette-item-active .palette-hint").textContent()).toBe("ann@web.example");
    await page.locator(".palette-input").fill("solarized light");
    await page.locator(".palette-item-active").dispatchEvent("mousedown", { button: 0 });
    await expect.poll(async () => (await callsOf(page, "save_settings")).at(-1)?.args.settings).toMatchObject({ theme: "Solarized Light" });
    await page.close();
  });
});

describe("global shortcuts", () => {
  test("nothing fires while a dialog is open; the terminal's own chords are left alone", async () => {
    const page = await open();
    expect(await consumed(page, "F", "KeyF")).toBe(false);
    expect(await consumed(page, "G", "KeyG")).toBe(false);
    expect(await consumed(page, "C", "KeyC")).toBe(false);
    expect(await consumed(page, "(", "Digit9")).toBe(false);
    await page.getByRole("button", { name: "Open settings" }).click();
    await page.getByRole("dialog", { name: "Settings" }).waitFor();
    expect(await consumed(page, "K", "KeyK")).toBe(false);
    expect(await consumed(page, "T", "KeyT")).toBe(false);
    expect(await page.locator(".palette").count()).toBe(0);
    expect((await callsOf(page, "create_local_session")).length).toBe(0);
    await page.close();
  });

  test("font size keys stop at 24 and 9", async () => {
    const page = await open({ load_settings: { value: { fontSize: 24 } } });
    await page.keyboard.press("Control+Shift+Equal");
    expect((await callsOf(page, "save_settings")).length).toBe(0);
    await page.keyboard.press("Control+Shift+Minus");
    await expect.poll(async () => (await callsOf(page, "save_settings")).at(-1)?.args.settings).toMatchObject({ fontSize: 23 });
    await page.close();
  });

  test("the help opens outside text fields and filters by key names", async () => {
    const page = await open();
    await page.keyboard.press("Control+Shift+Slash");
    const dialog = page.getByRole("dialog", { name: "Keyboard shortcuts" });
    await dialog.waitFor();
    expect(await dialog.getByRole("status").textContent()).toBe("39 shortcuts");
    await dialog.getByLabel("Filter keyboard shortcuts").fill("ctrl shift k");
    expect(await dialog.locator(".shortcuts-row").allTextContents()).toContain("Open command paletteCtrlShiftK");
    // Each row's caps as the sheet draws them, one key per cap.
    const caps = (description: string) =>
      dialog.locator(".shortcuts-row", { hasText: description }).locator("kbd").allTextContents();
    await dialog.getByLabel("Filter keyboard shortcuts").fill("terminal");
    expect(await caps("Copy terminal selection")).toEqual(["Ctrl", "Shift", "C"]);
    expect(await caps("Paste into terminal")).toEqual(["Ctrl", "Shift", "V"]);
    await dialog.getByLabel("Filter keyboard shortcuts").fill("nothing-like-this");
    await dialog.getByText("No matching shortcuts.").waitFor();
    await dialog.getByRole("button", { name: "Clear search" }).click();
    expect(await dialog.getByRole("status").textContent()).toBe("39 shortcuts");
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press(i % 2 ? "Shift+Tab" : "Tab");
      expect(await page.evaluate(() => !!document.activeElement?.closest("[data-feature-dialog]"))).toBe(true);
    }
    await page.keyboard.press("Escape");
    await expect.poll(() => dialog.count()).toBe(0);
    await page.close();
  });
});

// The launcher tiles this build has, in the launcher's order.
const TOOLS_BUILT = [
  "Executable runbooks", "Run across hosts", "Command scheduler", "Session recordings", "Snippets", "Run on many hosts", "Command history", "Output triggers", "Remote Desktop", "SFTP folder sync", "Host sidebar", "Projects", "Webhook capture", "Git", "Git worktrees", "Secret scan",
  "Database Explorer", "Docker", "Scan hosts for Docker", "Kubernetes", "Container Logs", "Log Viewer", "Resource dashboard", "Process Monitor",
  "Debugging timeline", "Team sealed sharing", "Workspaces", "Global search", "Developer Scratchpad", "Notes", "Audit log",
];

describe("tool launcher and activity bar", () => {
  test("tools that cannot open yet are disabled with a reason; Enter opens the selected tool", async () => {
    const page = await open();
    await page.keyboard.press("Control+Shift+Period");
    const dialog = page.getByRole("dialog", { name: "Tools" });
    await dialog.waitFor();
    expect(await dialog.locator(".tool-tile").count()).toBe(40);
    const enabled = await dialog.locator(".tool-tile:not(:disabled) .tool-tile-label").allTextContents();
    expect(enabled).toEqual(TOOLS_BUILT);
    // Without a project, every disabled tile is one that needs it.
    const disabledTitles = await dialog.locator(".tool-tile:disabled").evaluateAll((tiles) => tiles.map((t) => t.getAttribute("title") ?? ""));
    expect(disabledTitles.length).toBe(40 - TOOLS_BUILT.length);
    for (const title of disabledTitles) expect(title).toMatch(/ — needs an active project$/);
    expect(await dialog.locator(".tool-tile", { hasText: "CI failure reproduction" }).first().getAttribute("title")).toBe("CI failure reproduction — needs an active project");
    expect(await dialog.locator(".tool-tile-active .tool-tile-label").textContent()).toBe(TOOLS_BUILT[0]);
    // The arrows walk only to tools this build has.
    await page.keyboard.press("ArrowRight");
    await page.keyboard.press("ArrowDown");
    expect(enabled).toContain(await dialog.locator(".tool-tile-active .tool-tile-label").textContent());
    expect(await dialog.locator(".tool-tile-active").isDisabled()).toBe(false);
    await page.keyboard.press("Escape");
    await page.keyboard.press("Control+Shift+Period");
    await dialog.waitFor();
    await dialog.getByLabel("Search tools").fill("zzzz");
    await dialog.getByText("No matching tools").waitFor();
    await page.keyboard.press("Enter");
    await dialog.getByLabel("Search tools").fill("  global search  ");
    expect(await dialog.locator(".tool-tile-active .tool-tile-label").textContent()).toBe("Global search");
    await page.keyboard.press("Enter");
    await page.getByRole("dialog", { name: "Global search" }).waitFor();
    expect(await dialog.count()).toBe(0);
    const rail = page.getByRole("navigation", { name: "Workspace panels" });
    expect(await rail.getByRole("button", { name: "Global search" }).getAttribute("aria-pressed")).toBe("true");
    expect(await rail.getByRole("button", { name: "Toggle file editor" }).getAttribute("title")).toBe("Edit files (Ctrl+Shift+E) — Open or create a project to use this");
    await page.close();
  });

  test("the pin is stored; a pinned launcher stays beside the content and its shortcut closes it", async () => {
    const page = await open();
    await page.getByRole("button", { name: "Open Tools launcher" }).click();
    await page.locator(".tools-pin").click();
    const side = page.getByRole("complementary", { name: "Tools" });
    await side.waitFor();
    expect(await page.evaluate(() => localStorage.getItem("pelko.toolsLauncher.pinned"))).toBe("1");
    await side.locator(".tool-tile", { hasText: "Global search" }).click();
    await page.getByRole("dialog", { name: "Global search" }).waitFor();
    expect(await side.count()).toBe(1);
    await page.keyboard.press("Escape");
    await page.locator(".app").click({ position: { x: 600, y: 400 } });
    await page.keyboard.press("Control+Shift+Period");
    await expect.poll(() => side.count()).toBe(0);
    await page.close();
  });

  test.each([["true"], ["{not json"]])("a stored pin of %j counts as not pinned", async (stored) => {
    const page = await open({}, { "pelko.toolsLauncher.pinned": stored });
    await page.keyboard.press("Control+Shift+Period");
    await page.getByRole("dialog", { name: "Tools" }).waitFor();
    expect(await page.locator(".tools-side-panel").count()).toBe(0);
    await page.close();
  });
});

describe("global search", () => {
  const hosts = Array.from({ length: 6 }, (_, i) => ({ id: `h${i}`, label: `web${i}`, host: `w${i}.example`, port: 22, username: "u", auth: "agent" }));

  test("results settle, show five per group with more on request, and credentials are never offered", async () => {
    const page = await open({
      load_hosts: { value: hosts },
      load_snippets: { value: [{ id: "s1", title: "Login", command: "mysql -psecret" }, { id: "s2", title: "web deploy", command: "make deploy" }] },
      history_load: { value: ["curl https://bob:pw@web.example", "webpack --watch"] },
      create_ssh_session: { value: 9 },
    });
    await page.getByRole("navigation", { name: "Workspace panels" }).getByRole("button", { name: "Global search" }).click();
    const dialog = page.getByRole("dialog", { name: "Global search" });
    await dialog.getByText("Type to search your Pelko data.").waitFor();
    // Every text the status shows from here on: on a loaded machine the
    // search may settle before a look right after the typing.
    await page.evaluate(() => {
      const seen: string[] = [];
      (window as unknown as { statusSeen: string[] }).statusSeen = seen;
      const note = () => {
        const text = document.querySelector(".global-search-status")?.textContent ?? null;
        if (text !== null && seen.at(-1) !== text) seen.push(text);
      };
      new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await dialog.getByLabel("Search all Pelko content").pressSequentially("web");
    await expect.poll(() => dialog.locator(".global-search-status").textContent()).toBe("7 results · up to 5 per group");
    const seen = await page.evaluate(() => (window as unknown as { statusSeen: string[] }).statusSeen);
    expect(seen.slice(-2)).toEqual(["Searching…", "7 results · up to 5 per group"]);
    expect(await dialog.locator(".global-search-heading").allTextContents()).toEqual(["Hosts", "Snippets", "Command history"]);
    expect(await dialog.locator(".palette-item").last().getAttribute("aria-label")).toBe("Command history: webpack --watch. Local command recall");
    await dialog.getByRole("button", { name: "Show more results per group" }).click();
    await expect.poll(() => dialog.locator(".palette-item").count()).toBe(8);
    expect(await dialog.getByRole("button", { name: "Show more results per group" }).count()).toBe(0);
    await dialog.getByLabel("Search all Pelko content").fill("psecret");
    await dialog.getByText("No matches. Try a different name or keyword.").waitFor();
    await dialog.getByLabel("Search all Pelko content").fill("mysql");
    await dialog.getByText("No matches. Try a different name or keyword.").waitFor();
    await dialog.getByLabel("Search all Pelko content").fill("bob");
    await dialog.getByText("No matches. Try a different name or keyword.").waitFor();
    // Picking a host connects it.
    await dialog.getByLabel("Search all Pelko content").fill("web3");
    await dialog.locator(".palette-item", { hasText: "web3" }).waitFor();
    await page.keyboard.press("Enter");
    await expect.poll(async () => (await callsOf(page, "create_ssh_session")).map((c) => (c.args.profile as { host: string }).host)).toEqual(["w3.example"]);
    await page.close();
  });

  test.each([
    ["no host excluded: index entries, then the older recall", [], ["deploy.sh · /srv", "web.example · Command history", "Local command recall"]],
    ["an excluded host: its entries and the older recall are left out", ["deploy.sh"], ["web.example · Command history"]],
  ])("command history: %s", async (_name, excluded, subtitles) => {
    const page = await open({ history_load: { value: ["tail -f deploy.log", "tail -n 5 local.log"] } });
    await page.evaluate(
      ([excluded]) => {
        const at = Date.now();
        localStorage.setItem(
          "pelko.commandIndex.v1",
          JSON.stringify([
            { id: "a", command: "tail -f deploy.log", host: "deploy.sh", cwd: "/srv", ts: at },
            { id: "b", command: "tail -f web.log", host: "web.example", ts: at },
          ]),
        );
        localStorage.setItem("pelko.commandIndex.excludedHosts.v1", JSON.stringify(excluded));
      },
      [excluded],
    );
    await page.getByRole("navigation", { name: "Workspace panels" }).getByRole("button", { name: "Global search" }).click();
    const dialog = page.getByRole("dialog", { name: "Global search" });
    await dialog.getByLabel("Search all Pelko content").fill("tail");
    await expect.poll(() => dialog.locator(".global-search-status").textContent()).toBe(`${subtitles.length} results · up to 5 per group`);
    const labels = await dialog.locator(".palette-item").evaluateAll((els) => els.map((e) => e.getAttribute("aria-label") ?? ""));
    expect(labels.map((l) => l.replace(/^.*\. /, "")).sort()).toEqual([...subtitles].sort());
    if (excluded.length) expect(labels.join("\n")).not.toContain("deploy");
    await page.close();
  });

  test("a failed source says so and Retry reads it again; picking a recalled command copies it with no terminal open", async () => {
    const page = await open({ load_snippets: { ok: false, error: "denied" }, history_load: { value: ["make test"] } });
    await page.keyboard.press("Control+Shift+K");
    await page.keyboard.type("global search");
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "Global search" });
    await dialog.getByText("Could not load snippets. Other results are available.").waitFor();
    await page.evaluate(() => (window as any).pelkoFake.respond("load_snippets", { value: [] }));
    await dialog.getByRole("button", { name: "Retry" }).click();
    await expect.poll(() => dialog.locator(".feature-error").count()).toBe(0);
    await dialog.getByLabel("Search all Pelko content").fill("make");
    await dialog.locator(".palette-item").waitFor();
    await page.keyboard.press("Enter");
    await expect.poll(async () => (await callsOf(page, "plugin:clipboard-manager|write_text")).map((c) => c.args.text)).toEqual(["make test"]);
    expect(await dialog.count()).toBe(0);
    await page.close();
  });
});

test("the menu's Copy copies the selected text of the focused field", async () => {
  const page = await open();
  await page.keyboard.press("Control+Shift+K");
  const field = page.locator(".palette-input");
  await field.fill("split right");
  await field.evaluate((el: HTMLInputElement) => el.setSelectionRange(6, 11));
  await page.evaluate(() => (window as any).pelkoFake.emit("menu:copy", null));
  await expect.poll(async () => (await callsOf(page, "plugin:clipboard-manager|write_text")).map((c) => c.args.text)).toEqual(["right"]);
  await page.close();
});

test("no page errors", () => {
  expect(errors).toEqual([]);
});

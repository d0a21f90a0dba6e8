// The tool registry in a real browser against a fake bridge: every tool id
// has one entry, a tool this build lacks is shown as not available and has
// no palette action, and a dialog tool and a tab tool open and close
// through `openTool`, the palette and the launcher, the keyboard coming back
// to the terminal.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { inBuild, TOOL_REGISTRY } from "../../src/shell/toolRegistry";
import { startHarness, type PageHarness } from "../support/browser";

let h: PageHarness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const TOOL_IDS = [
  "sidebar", "sftpSync", "remoteDesktop", "sharing", "projects", "git", "worktrees", "project-search", "tasks", "services", "secretScan",
  "env", "launchRecipes", "doctor", "editor", "ciRepro", "docker", "docker-hosts", "k8s", "containerLogs", "logViewer", "resourceDashboard",
  "procMon", "dbExplorer", "apiClient", "webhook", "scheduler", "runbooks", "runAcross", "globalSearch", "scratchpad", "notes", "timeline",
  "audit",
];

const responses = {
  load_settings: { value: { webgl: false } },
  save_settings: { value: null },
  create_local_session: { value: 7 },
  write_session: { value: null },
  resize_session: { value: null },
  close_session: { value: null },
};

async function open(): Promise<Page> {
  const page = await h.open({ responses });
  await page.waitForSelector(".app[data-phase='ready']");
  return page;
}

const openTool = (page: Page, id: string) =>
  page.evaluate((id) => (window as unknown as { pelkoWorkspace: { openTool(id: string): void } }).pelkoWorkspace.openTool(id), id);
const focusInPane = (page: Page) => page.evaluate(() => !!document.activeElement?.closest(".pane .xterm"));

test("every tool id has exactly one entry", () => {
  for (const id of TOOL_IDS) expect(TOOL_REGISTRY.filter((e) => e.id === id).map((e) => e.id)).toEqual([id]);
  expect(new Set(TOOL_REGISTRY.map((e) => e.id)).size).toBe(TOOL_REGISTRY.length);
});

// Every tool the launcher lists is in this build now: none is shown as not
// available, and each has its palette rows (a tool this build lacked would
// be a disabled tile titled "{label} — not available yet", with no rows).
test("every tool the launcher lists is in this build: none is shown as not available", async () => {
  const page = await open();
  const listed = TOOL_REGISTRY.filter((e) => e.listed && e.launchable !== false);
  expect(listed.filter((e) => !inBuild(e)).map((e) => e.id)).toEqual([]);
  await page.keyboard.press("Control+Shift+Period");
  const launcher = page.getByRole("dialog", { name: "Tools" });
  await launcher.waitFor();
  const titles = await launcher.locator(".tool-tile").evaluateAll((tiles) => tiles.map((t) => t.getAttribute("title") ?? ""));
  expect(titles.length).toBe(listed.length);
  expect(titles.filter((t) => t.endsWith("— not available yet"))).toEqual([]);
  await page.keyboard.press("Escape");
  await expect.poll(() => launcher.count()).toBe(0);
  await page.close();
});

// Tools whose feature this build has, drawn by the tool host or beside it.
const BUILT = ["workspaces", "globalSearch", "remoteDesktop", "sftpSync", "replay", "sharing", "sidebar", "snippets", "runMany", "history", "triggers", "webhook"];

test("every tool this build has is live in the launcher and the rail", async () => {
  const page = await open();
  await page.keyboard.press("Control+Shift+Period");
  const launcher = page.getByRole("dialog", { name: "Tools" });
  await launcher.waitFor();
  for (const id of BUILT) {
    const e = TOOL_REGISTRY.find((t) => t.id === id)!;
    const tile = launcher.locator(".tool-tile").filter({ has: page.locator(".tool-tile-label", { hasText: new RegExp(`^${e.label}$`) }) });
    expect(await tile.isDisabled(), id).toBe(false);
    expect(await tile.getAttribute("title"), id).toBe(e.description);
  }
  await page.keyboard.press("Escape");
  const rail = page.getByRole("navigation", { name: "Workspace panels" });
  for (const name of ["Open workspaces", "Toggle host sidebar", "Open Remote Desktop", "Toggle SFTP folder sync", "Toggle Session recordings panel", "Toggle Team sealed sharing panel", "Toggle Webhook capture panel"])
    expect(await rail.getByRole("button", { name }).isDisabled(), name).toBe(false);
  await page.close();
});

test.each([
  ["the launcher's field", "launcher"],
  ["the palette's row", "palette"],
])("typing history and Enter in %s opens the command history", async (_name, where) => {
  const page = await open();
  if (where === "launcher") {
    await page.keyboard.press("Control+Shift+Period");
    await page.getByRole("dialog", { name: "Tools" }).locator("input").fill("history");
  } else {
    await page.keyboard.press("Control+Shift+K");
    await page.locator(".palette-input").fill("command history");
  }
  await page.keyboard.press("Enter");
  await page.getByRole("dialog", { name: "Command history" }).waitFor();
  expect(await page.getByRole("dialog", { name: "Triggers" }).count()).toBe(0);
  await page.close();
});

test("the sidebar toggles from the rail and the palette", async () => {
  const page = await open();
  const sidebar = page.locator(".host-sidebar");
  await sidebar.waitFor();
  await page.getByRole("navigation", { name: "Workspace panels" }).getByRole("button", { name: "Toggle host sidebar" }).click();
  await expect.poll(() => sidebar.count()).toBe(0);
  await page.keyboard.press("Control+Shift+K");
  await page.locator(".palette-input").fill("Toggle sidebar");
  await page.keyboard.press("Enter");
  await sidebar.waitFor();
  await page.close();
});

// Every symbol of a visible button's text or label must have a glyph in some
// installed or bundled font: one without draws the same box as a code point
// no font has.
const missingGlyphs = (page: Page) =>
  page.evaluate(() => {
    const ctx = document.createElement("canvas").getContext("2d")!;
    const missing = new Set<string>();
    for (const el of document.querySelectorAll<HTMLElement>("button, [role='button']")) {
      if (!el.offsetParent) continue;
      const style = getComputedStyle(el);
      ctx.font = `${style.fontSize} ${style.fontFamily}`;
      const box = ctx.measureText("\u{10FFFD}").width;
      for (const ch of `${el.textContent ?? ""}${el.getAttribute("aria-label") ?? ""}`)
        if (/[^\p{L}\p{N}\p{P}\s$+<=>^`|~]/u.test(ch) && ctx.measureText(ch).width === box) missing.add(ch);
    }
    return [...missing];
  });

// The dialogs and panels the launcher opens, each drawn over a window with a
// split terminal tab, the host sidebar and the rail.
// Project search draws nothing at all without an active project (nothing
// opens it then).
const SURFACES = TOOL_REGISTRY.filter((e) => e.view && e.listed && !e.tab && e.placement !== "session" && e.id !== "project-search").map((e) => e.id);

test("no visible button anywhere on the page draws a glyph no font has", async () => {
  const page = await h.open({
    responses: {
      ...responses,
      session_directories: { value: [] },
      load_snippets: { value: [{ id: "s1", title: "Disk", command: "df -h", favorite: true }] },
      save_snippets: { value: null },
      load_workspaces: { value: [] },
      load_hosts: { value: [{ id: "h1", label: "Web", host: "192.0.2.1", port: 22, username: "ann", auth: "agent", tags: ["web"] }] },
    },
  });
  await page.waitForSelector(".app[data-phase='ready']");
  await page.evaluate(() =>
    localStorage.setItem("pelko.commandIndex.v1", JSON.stringify([{ id: "1", command: "make test", host: "local", ts: Date.now() }])),
  );
  await page.getByRole("button", { name: "New local terminal tab" }).click();
  await page.keyboard.press("Control+Shift+K");
  await page.locator(".palette-input").fill("Split right");
  await page.keyboard.press("Enter");
  await expect.poll(() => page.locator(".pane .xterm").count()).toBe(2);
  expect(await missingGlyphs(page), "the window").toEqual([]);

  const seen: Record<string, string[]> = {};
  const look = async (name: string, open: () => Promise<void>, shown: string) => {
    await open();
    await page.locator(shown).first().waitFor();
    seen[name] = await missingGlyphs(page);
    await page.keyboard.press("Escape");
    await expect.poll(() => page.locator(shown).count()).toBe(0);
  };
  await look("the launcher", () => page.keyboard.press("Control+Shift+Period"), ".tool-tile");
  await look("the palette", () => page.keyboard.press("Control+Shift+K"), ".palette-item");
  for (const id of SURFACES) await look(id, () => openTool(page, id), "[data-feature-dialog], .modal");
  await page.getByRole("button", { name: "Open settings" }).click();
  await page.locator(".settings-modal").waitFor();
  seen.settings = await missingGlyphs(page);
  expect(seen).toEqual(Object.fromEntries(Object.keys(seen).map((k) => [k, []])));
  await page.close();
});

describe("opening and closing", () => {
  test("a dialog tool through openTool and the palette gives the keyboard back to the pane", async () => {
    const page = await open();
    await page.getByRole("button", { name: "New local terminal tab" }).click();
    await page.locator(".pane .xterm").waitFor();
    await expect.poll(() => focusInPane(page)).toBe(true);
    const dialog = page.getByRole("dialog", { name: "Triggers" });
    await openTool(page, "triggers");
    await dialog.waitFor();
    await expect.poll(() => page.evaluate(() => !!document.activeElement?.closest("[data-feature-dialog]"))).toBe(true);
    await page.keyboard.press("Escape");
    await expect.poll(() => dialog.count()).toBe(0);
    await expect.poll(() => focusInPane(page)).toBe(true);

    await page.keyboard.press("Control+Shift+K");
    await page.locator(".palette-input").fill("Output triggers");
    await page.keyboard.press("Enter");
    await dialog.waitFor();
    await dialog.getByRole("button", { name: "Close" }).click();
    await expect.poll(() => dialog.count()).toBe(0);
    await expect.poll(() => focusInPane(page)).toBe(true);
    await page.close();
  });

  test("a tab tool opens once through openTool and the launcher and closes with its tab", async () => {
    const page = await open();
    await page.getByRole("button", { name: "New local terminal tab" }).click();
    await page.locator(".pane .xterm").waitFor();
    const closeTab = page.getByRole("button", { name: "Close tab Remote Desktop" });
    await openTool(page, "remoteDesktop");
    await closeTab.waitFor();
    const rail = page.getByRole("navigation", { name: "Workspace panels" });
    const railButton = rail.getByRole("button", { name: "Open Remote Desktop" });
    await expect.poll(() => railButton.getAttribute("aria-pressed")).toBe("true");
    // Back to the terminal, then the launcher's tile: the same tab again.
    await page.getByRole("button", { name: "Close tab Remote Desktop" }).waitFor();
    await openTool(page, "remoteDesktop");
    expect(await closeTab.count()).toBe(1);
    await closeTab.click();
    await expect.poll(() => closeTab.count()).toBe(0);
    await expect.poll(() => railButton.getAttribute("aria-pressed")).toBe("false");
    await page.keyboard.press("Control+Shift+Period");
    const launcher = page.getByRole("dialog", { name: "Tools" });
    await launcher.locator(".tool-tile", { hasText: "Remote Desktop" }).click();
    await closeTab.waitFor();
    expect(await launcher.count()).toBe(0);
    await closeTab.click();
    await expect.poll(() => closeTab.count()).toBe(0);
    await expect.poll(() => focusInPane(page)).toBe(true);
    await page.close();
  });
});

// A tool's code is fetched when it is first drawn, not ahead of it: the
// page's clock is run a minute past its start so that a timed preload would
// have come, and the editor's module (the page's largest) comes only with
// its first opening and is not fetched again after it is hidden and shown.
test("a tool's code is fetched only when the tool is first drawn: none while the page idles, the editor's at its first opening", async () => {
  const chunks: string[] = [];
  const page = await h.open({
    responses,
    prepare: async (p) => {
      await p.clock.install();
      p.on("request", (r) => {
        const m = /\/assets\/([A-Za-z]+)-[^/]*\.js$/.exec(r.url());
        if (m) chunks.push(m[1]);
      });
    },
  });
  await page.waitForSelector(".app[data-phase='ready']");
  await page.clock.runFor(60_000);
  // Only the tools mounted for the whole session (the runtimes and the
  // scheduler's engine) and the dialog frame come with the start.
  expect(chunks.filter((c) => /(Panel|Dialog)$/.test(c)).sort()).toEqual(["FeatureDialog", "RuntimePanel", "SchedulerPanel"]);
  await openTool(page, "editor");
  await page.locator(".editor-panel").waitFor();
  expect(chunks.filter((c) => c === "EditorPanel")).toEqual(["EditorPanel"]);
  await page.getByRole("button", { name: "Close editor" }).click();
  await expect.poll(() => page.locator(".editor-panel").count()).toBe(0);
  await openTool(page, "editor");
  await page.locator(".editor-panel").waitFor();
  expect(chunks.filter((c) => c === "EditorPanel")).toEqual(["EditorPanel"]);
  await page.close();
});

import { expect, test } from "vitest";
import { THEMES } from "../settings/themes";
import { buildPaletteItems, paletteContext, themeLabel, type PaletteContext, type PaletteOps } from "./paletteActions";

const calls: string[] = [];
const ops = new Proxy({} as PaletteOps, { get: (_, name) => (...args: unknown[]) => calls.push(`${String(name)}(${args.map((a) => JSON.stringify(a)).join(",")})`) });
const ctx = (extra: Partial<PaletteContext> = {}): PaletteContext => ({ mod: "Ctrl+Shift+", mac: false, hosts: [], panes: null, focusMode: false, canReopen: false, ...extra });
const ids = (c: PaletteContext) => buildPaletteItems(c, ops).map((i) => i.id).filter((id) => !id.startsWith("theme-"));

const NEW = ["act-new-ssh", "act-new-telnet", "act-new-serial"];
const ACTIONS = ["act-local", ...NEW, "act-tools", "act-workspaces", "act-split-r", "act-split-d", "act-triggers", "act-replay", "act-export-cfg", "act-import-cfg", "act-settings", "act-snippets", "act-run-many", "act-global-search", "act-history", "act-sidebar", "act-shortcuts", "act-about", "act-projects-open", "act-projects-switch", "act-git", "act-worktrees", "act-docker", "act-docker-hosts", "act-k8s", "act-container-logs", "act-scratchpad", "act-notes", "act-runbooks", "act-run-across", "act-scheduler", "act-secret-scan", "act-webhook", "act-doctor", "act-ci-repro", "act-format-document", "act-rename-symbol", "act-timeline", "act-audit"];
const panes = [{ paneId: "a", title: "bash", where: "Local" }, { paneId: "b", title: "top", where: "web" }];

test.each([
  ["no terminal tab", ctx(), ACTIONS],
  ["one pane", ctx({ panes: panes.slice(0, 1) }), ["act-local", "act-notify-done", ...ACTIONS.slice(1)]],
  ["two panes", ctx({ panes }), ["act-local", "act-focus", "focus-a", "focus-b", "act-notify-done", ...ACTIONS.slice(1)]],
  ["closed tabs", ctx({ canReopen: true }), ["act-local", ...NEW, "act-reopen", ...ACTIONS.slice(4)]],
  [
    "an open SSH pane on a saved host",
    ctx({ panes: panes.slice(0, 1), filesHere: { host: { id: "h1", host: "a", port: 22, username: "u", auth: "agent" }, directory: "/srv" } }),
    ["act-local", "act-notify-done", "act-files-here", "act-tunnels-here", ...ACTIONS.slice(1)],
  ],
  [
    "hosts, only those with a text id",
    ctx({ hosts: [{ id: "h1", host: "a", port: 22, username: "u", auth: "agent" }, { host: "b", port: 22, username: "u", auth: "agent" }] }),
    ["host-h1", ...ACTIONS],
  ],
  [
    "one row per tag, in locale order, after the hosts",
    ctx({ hosts: [{ id: "h1", host: "a", port: 22, username: "u", auth: "agent", tags: ["web", "db", "Édition"] }, { id: "h2", host: "b", port: 22, username: "u", auth: "agent", tags: ["web", "Zone"] }] }),
    ["host-h1", "host-h2", "tag-db", "tag-Édition", "tag-web", "tag-Zone", ...ACTIONS],
  ],
])("%s", (_, c, want) => expect(ids(c)).toEqual(want));

test("with an active project the editor row names it; Format document says what it needs", () => {
  const items = buildPaletteItems(ctx({ projectName: "Web" }), ops);
  expect(items.find((i) => i.id === "act-editor")).toMatchObject({ label: "Edit files… — Web", hint: "Ctrl+Shift+E" });
  expect(items.find((i) => i.id === "act-api-client")).toMatchObject({ label: "Toggle API client — Web" });
  expect(items.find((i) => i.id === "act-format-document")).toMatchObject({ label: "Format document", hint: "Save and format · trusted projects only" });
  expect(items.find((i) => i.id === "act-tasks")).toMatchObject({ label: "Run task… — Web" });
  expect(items.find((i) => i.id === "act-services")).toMatchObject({ label: "Services & ports — Web" });
  expect(items.find((i) => i.id === "act-launch-recipes")).toMatchObject({ label: "Launch recipes… — Web" });
  expect(items.find((i) => i.id === "act-rename-symbol")).toMatchObject({ label: "Rename symbol", hint: "F2 · language server · trusted local only" });
  expect(buildPaletteItems(ctx(), ops).some((i) => i.id === "act-editor" || i.id === "act-tasks" || i.id === "act-api-client" || i.id === "act-services" || i.id === "act-launch-recipes")).toBe(false);
});

test("labels, hints and picks", () => {
  const items = buildPaletteItems(ctx({ panes, focusMode: true, hosts: [{ id: "h1", label: "Web", host: "w", port: 22, username: "ann", auth: "agent", tags: ["x", 3, "y"] }] }), ops);
  const by = (id: string) => items.find((i) => i.id === id)!;
  expect(by("host-h1")).toMatchObject({ label: "Connect: Web", hint: "ann@w", group: "Host", keywords: "x y" });
  expect(by("act-focus")).toMatchObject({ label: "Show split layout", hint: "Ctrl+Shift+Enter" });
  expect(by("focus-b")).toMatchObject({ label: "Focus terminal 2: top", hint: "web", group: "Session" });
  expect(by("act-split-d").hint).toBeUndefined();
  by("act-split-d").action();
  by("focus-b").action();
  expect(calls.slice(-2)).toEqual(['splitActivePane("col")', 'focusPane("b")']);
  expect(items.filter((i) => i.group === "Theme").length).toBe(THEMES.length);
  expect(buildPaletteItems(ctx({ hosts: [{ id: "h", host: "a", port: 22, username: "u", auth: "agent", tags: ["p"] }] }), ops).find((i) => i.id === "tag-p")).toMatchObject({
    label: "Filter hosts: #p",
    hint: "1 host",
  });
  expect(themeLabel("Pelko Dark")).toBe("Theme: pelko Dark");
});

test.each([
  ["a host with a user", { username: "ann", host: "192.0.2.1" }, "ann@192.0.2.1"],
  ["a host without a user", { host: "192.0.2.1" }, "192.0.2.1"],
  ["a host with an empty user", { username: "", host: "192.0.2.1" }, "192.0.2.1"],
])("the hint of %s", (_, h, hint) => {
  const items = buildPaletteItems(ctx({ hosts: [{ id: "h", port: 22, auth: "agent", ...h } as never] }), ops);
  expect(items.find((i) => i.id === "host-h")!.hint).toBe(hint);
  expect(items.map((i) => i.hint ?? "").join(" ")).not.toContain("undefined");
});

test("picks of the new-connection, files and tag rows", () => {
  const host = { id: "h1", host: "a", port: 22, username: "u", auth: "agent" as const, tags: ["x"] };
  const items = buildPaletteItems(ctx({ hosts: [host], panes: panes.slice(0, 1), filesHere: { host, directory: null } }), ops);
  const by = (id: string) => items.find((i) => i.id === id)!;
  expect(by("act-files-here")).toMatchObject({ label: "Open current folder in Files (SFTP)", hint: "home" });
  expect(by("act-tunnels-here")).toMatchObject({ label: "SSH tunnels…", hint: "a" });
  expect(by("tag-x").group).toBe("Tag");
  for (const id of ["act-new-ssh", "act-files-here", "act-tunnels-here", "tag-x"]) by(id).action();
  expect(calls.slice(-4)).toEqual(['newHost("ssh")', `openFiles(${JSON.stringify(host)},null)`, `openTunnels(${JSON.stringify(host)})`, 'filterHostsByTag("x")']);
});

test.each([
  ["its current folder", { currentDirectory: "/srv/now", startDirectory: "/srv" }, "/srv/now"],
  ["the folder it started in", { currentDirectory: null, startDirectory: "/srv" }, "/srv"],
  ["neither: the home folder", { currentDirectory: null, startDirectory: null }, null],
])("an open SSH pane's files row starts in %s", (_, folders, directory) => {
  const host = { id: "h1", host: "a", port: 22, username: "u", auth: "agent" as const };
  const pane = { paneId: "p", sessionId: 3, title: "a", kind: "ssh" as const, host, status: "open" as const, ...folders };
  const ws = { tabs: [{ id: "t", root: { kind: "leaf" as const, paneId: "p" }, activePane: "p" }], activeTabId: "t", panes: { p: pane }, gens: { p: 0 } };
  expect(paletteContext(ws as never, [host], false).filesHere).toEqual({ host, directory });
});

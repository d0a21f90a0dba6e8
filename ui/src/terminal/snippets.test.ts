import { expect, test } from "vitest";
import {
  deliverToMany,
  duplicateTitle,
  groupSnippets,
  hasUnsavedChanges,
  manyCommandText,
  manySummary,
  matchesSearch,
  MSG,
  onePerSession,
  parseTemplate,
  renderTemplate,
  runPlan,
  runTargets,
  shellQuote,
  targetStillOpen,
  validateSnippets,
  type RunTarget,
  type Snippet,
} from "./snippets";
import type { TerminalPane, WorkspaceState } from "./workspace";

test.each([
  ["ls {{ dir }} -l", null, ["dir"]],
  ["cp {{a}} {{b}} {{a}}", null, ["a", "b"]],
  ["echo $(date) no variables", null, []],
  ["a }} b", MSG.unexpectedClose, null],
  ["echo {{x", MSG.unclosed, null],
  ["{{1x}}", MSG.badName, null],
  ["{{a b}}", MSG.badName, null],
  ["{{{x}}}", MSG.badName, null],
  ["{{x}}}", MSG.braces, null],
  ["echo '{{x}}'", MSG.quoted, null],
  ['echo "a {{x}}"', MSG.quoted, null],
  ["echo ${{x}}", MSG.expansion, null],
  ["echo \\${{x}}", MSG.dollar, null],
  ["echo \\{{x}}", MSG.backslash, null],
  ["$(date) {{x}}", MSG.expansion, null],
  ["echo `id` {{x}}", MSG.expansion, null],
  ["cat <<EOF {{x}}", MSG.expansion, null],
  ["echo '$(date)' {{x}}", null, ["x"]],
  ["echo {{x}} # note {{y}}", MSG.comment, null],
  ["echo a#b {{x}}", null, ["x"]],
  ["echo {{x}} 'open", MSG.openQuote, null],
  ["echo \\\n{{x}}", null, ["x"]],
  ["echo '\\\n{{x}}'", MSG.quoted, null],
])("template %j", (text, error, variables) => {
  if (error) expect(() => parseTemplate(text)).toThrow(error);
  else expect(parseTemplate(text).variables).toEqual(variables);
});

test("rendering quotes each value as one word", () => {
  expect(renderTemplate("grep -r {{ pat }} {{dir}}", { pat: "it's here", dir: "/srv" })).toBe("grep -r 'it'\\''s here' '/srv'");
  expect(() => renderTemplate("ls {{dir}}", { dir: "" })).toThrow("Enter a value for dir.");
  expect(() => renderTemplate("ls {{dir}}", {})).toThrow("Enter a value for dir.");
  expect(() => renderTemplate("ls {{dir}}", { dir: "a\nb" })).toThrow("dir cannot contain line breaks or control characters.");
  expect(shellQuote("")).toBe("''");
  expect(() => shellQuote("a\u0085")).toThrow(MSG.control);
});

const snip = (extra: Partial<Snippet> = {}): Snippet => ({ id: "1", title: "List", command: "ls", ...extra });

test.each([
  [{}, "Saved snippets must be a list."],
  [[snip(), snip()], "Saved snippet 2 is invalid or has a duplicate ID. Repair the saved data before editing."],
  [[snip({ id: "" })], "Saved snippet 1 is invalid"],
  [[snip({ group: 3 as unknown as string })], "Saved snippet 1 is invalid"],
  [[snip({ favorite: "yes" as unknown as boolean })], "Saved snippet 1 is invalid"],
  [["x"], "Saved snippet 1 is invalid"],
])("load validation of %j", (value, message) => {
  expect(() => validateSnippets(value)).toThrow(message);
});

test("valid lists keep their other keys", () => {
  const list = [snip({ extra: { a: 1 } }), snip({ id: "2", group: "Ops", favorite: true, parameterized: false })];
  expect(validateSnippets(list)).toBe(list);
});

test("search, groups, duplicates and unsaved changes", () => {
  const list = [snip({ group: " Ops " }), snip({ id: "2", title: "Disk", command: "df -h", favorite: true }), snip({ id: "3", title: "List (copy)" })];
  expect(list.filter((s) => matchesSearch(s, " DF  disk", false)).map((s) => s.id)).toEqual(["2"]);
  expect(list.filter((s) => matchesSearch(s, "snippets", true)).map((s) => s.id)).toEqual(["2"]);
  expect(list.filter((s) => matchesSearch(s, "ops ls", false)).map((s) => s.id)).toEqual(["1"]);
  expect(groupSnippets(list).map((g) => [g.group, g.items.length])).toEqual([["Ops", 1], ["Snippets", 2]]);
  expect(duplicateTitle("List", list)).toBe("List (copy 2)");
  expect(duplicateTitle("Disk", list)).toBe("Disk (copy)");
  expect(hasUnsavedChanges(snip({ title: "", command: "" }), null)).toBe(false);
  expect(hasUnsavedChanges(snip({ title: "", command: "", group: "g" }), null)).toBe(true);
  expect(hasUnsavedChanges(snip({ group: "", parameterized: false }), snip())).toBe(false);
  expect(hasUnsavedChanges(snip({ parameterized: true }), snip())).toBe(true);
});

test.each([
  [snip({ command: "echo {{x}}" }), { kind: "run", command: "echo {{x}}" }],
  [snip({ command: "echo $(date)", parameterized: true }), { kind: "run", command: "echo $(date)" }],
  [snip({ command: "echo {{1}}", parameterized: true }), { kind: "edit" }],
  [snip({ command: "cp {{a}} {{b}}", parameterized: true }), { kind: "fill", variables: ["a", "b"] }],
])("running %j", (s, plan) => {
  expect(runPlan(s)).toEqual(plan);
});

test.each([
  ["uptime", "uptime\n", null],
  ["a\r\nb\n", "a\nb\n", null],
  ["printf 'a\tb'", "printf 'a\tb'\n", null],
  ["x".repeat(16_000), "x".repeat(16_000) + "\n", null],
  ["x".repeat(16_001), null, "Enter a command of at most 16,000 characters."],
  ["  \n", null, "Enter a command of at most 16,000 characters."],
  ["echo \x1b[31m", null, "Command contains terminal control characters."],
  ["echo a\rb", null, "Command contains terminal control characters."],
])("many-session command %#", (command, text, error) => {
  if (error) expect(() => manyCommandText(command)).toThrow(error);
  else expect(manyCommandText(command)).toBe(text);
});

test("each session gets the command once and changed targets are reported", async () => {
  const t = (paneId: string, sessionId: number): RunTarget => ({ paneId, sessionId, title: paneId, subtitle: "" });
  const targets = onePerSession([t("a", 1), t("b", 2), t("a", 1), t("c", 1), t("d", 4)]);
  expect(targets.map((x) => x.paneId)).toEqual(["a", "b", "d"]);
  const writes: [number, string][] = [];
  const results = await deliverToMany(
    "ls\n",
    targets,
    (x) => x.paneId !== "b",
    async (id, data) => {
      if (id === 4) throw "session 4 not found";
      writes.push([id, data]);
    },
  );
  expect(writes).toEqual([[1, "ls\n"]]);
  expect(manySummary(results)).toEqual({
    summary: "1 delivered; 2 failed.",
    failures: ["b: Session closed or changed before delivery.", "d: session 4 not found"],
  });
});

test("targets are the open sessions, tabs and panes in order", () => {
  const leaf = (paneId: string) => ({ kind: "leaf" as const, paneId });
  const pane = (paneId: string, extra: Partial<TerminalPane>): TerminalPane => ({ paneId, sessionId: 1, title: "", kind: "local", status: "open", ...extra });
  const ws: WorkspaceState = {
    activeTabId: "t1",
    gens: {},
    tabs: [
      { id: "t1", activePane: "b", root: { kind: "split", dir: "row", ratio: 0.5, a: leaf("b"), b: leaf("a") } },
      { id: "t2", activePane: "c", title: "Ops", root: leaf("c") },
      { id: "t3", activePane: "d", root: leaf("d") },
    ],
    panes: {
      a: pane("a", { sessionId: 2, title: "", kind: "ssh", host: { host: "web", username: "ann" } as TerminalPane["host"] }),
      b: pane("b", { title: "bash" }),
      c: pane("c", { sessionId: 3, kind: "serial", host: { host: "", serialPort: "/dev/ttyS0" } as TerminalPane["host"] }),
      d: pane("d", { sessionId: 4, status: "error" }),
    },
  };
  expect(runTargets(ws)).toEqual([
    { paneId: "b", sessionId: 1, title: "bash", subtitle: "local · bash" },
    { paneId: "a", sessionId: 2, title: "ann@web", subtitle: "ann@web · bash" },
    { paneId: "c", sessionId: 3, title: "/dev/ttyS0", subtitle: "/dev/ttyS0 · Ops" },
  ]);
  expect(targetStillOpen(ws, { paneId: "a", sessionId: 2, title: "", subtitle: "" })).toBe(true);
  expect(targetStillOpen(ws, { paneId: "a", sessionId: 9, title: "", subtitle: "" })).toBe(false);
});

import { spawnSync } from "node:child_process";
import { expect, test } from "vitest";
import {
  CommandTimer,
  formatCompletionNotice,
  integrationScripts,
  parseCommandMark,
  parseDirectoryUri,
  scanCommandMarks,
  shouldNotifyCompletion,
  withIntegrationScript,
  type CommandResult,
} from "./shellIntegration";

test.each([
  ["A", { kind: "A" }],
  ["B", { kind: "B" }],
  ["C", { kind: "C" }],
  ["D", { kind: "D" }],
  ["D;0", { kind: "D", exitCode: 0 }],
  ["D;127;extra", { kind: "D", exitCode: 127 }],
  ["D;abc", { kind: "D" }],
  ["D;-1", { kind: "D" }],
  ["E", null],
  ["", null],
  ["a", null],
])("mark %j", (payload, mark) => {
  expect(parseCommandMark(payload)).toEqual(mark);
});

test("marks are found across terminators, an unfinished one waits", () => {
  const text = "x\x1b]133;C\x07out\x1b]133;D;2\x1b\\\x1b]133;Z\x07\x1b]133;A";
  expect(scanCommandMarks(text)).toEqual([
    { mark: { kind: "C" }, end: 9 },
    { mark: { kind: "D", exitCode: 2 }, end: 23 },
  ]);
});

test("the timer measures from the latest C to the next D", () => {
  let now = 1000;
  const t = new CommandTimer(() => now);
  expect(t.onMarker({ kind: "D", exitCode: 0 })).toBeNull();
  expect(t.onMarker({ kind: "C" })).toBeNull();
  now = 2000;
  expect(t.onMarker({ kind: "C" })).toBeNull();
  expect(t.onMarker(null)).toBeNull();
  expect(t.onMarker({ kind: "A" })).toBeNull();
  now = 2500;
  expect(t.onMarker({ kind: "D", exitCode: 0 })).toEqual({ exitCode: 0, ok: true, startedAt: 2000, durationMs: 500 });
  expect(t.onMarker({ kind: "D", exitCode: 0 })).toBeNull();
  t.onMarker({ kind: "C" });
  expect(t.onMarker(parseCommandMark("D;abc"))).toMatchObject({ exitCode: null, ok: true });
  t.onMarker({ kind: "C" });
  expect(t.onMarker({ kind: "D", exitCode: 3 })).toMatchObject({ exitCode: 3, ok: false });
});

const result = (exitCode: number | null, durationMs: number): CommandResult => ({
  exitCode,
  ok: exitCode === null || exitCode === 0,
  startedAt: 1,
  durationMs,
});

test.each([
  [0, 9_999, false, false],
  [0, 10_000, false, true],
  [null, 10_000, false, true],
  [1, 5, false, true],
  [0, 5, true, true],
])("exit %j after %j ms, armed %j: notify %j", (code, ms, armed, yes) => {
  expect(shouldNotifyCompletion(result(code, ms), armed)).toBe(yes);
});

test.each([
  ["make", "web-1", 0, 800, "make finished · exit 0", "web-1"],
  ["  ", "Local", null, 61_000, "Command finished", "Local · 1m 1s"],
  ["sleep 60", "", 2, 59_500, "sleep 60 failed · exit 2", "1m"],
  ["x".repeat(38) + " yz abc", "h", 0, 1_400, "x".repeat(38) + "…" + " finished · exit 0", "h · 1s"],
  ["b".repeat(40), "h", 0, 120_000, "b".repeat(40) + " finished · exit 0", "h · 2m"],
])("notice for %j", (label, host, code, ms, title, body) => {
  expect(formatCompletionNotice(label, host, code, ms)).toEqual({ title, body });
});

test.each([
  ["file://box/home/me/my%20dir", false, "/home/me/my dir"],
  ["FILE:///srv", false, "/srv"],
  ["file:///C:/Users/me", false, "/C:/Users/me"],
  ["file:///C:/Users/me", true, "C:\\Users\\me"],
  ["file://localhost/D:/x", true, "D:\\x"],
  ["file://server/share/dir", true, "\\\\server\\share\\dir"],
  ["file:///C:/a:b", true, null],
  ["file:///Users/me", true, null],
  ["file:///srv?x=1", false, null],
  ["file:///srv#top", false, null],
  ["file://me@box/srv", false, null],
  [" file:///srv", false, null],
  ["file:///a\u0007b", false, null],
  ["file:///%0a", false, null],
  ["file:///%E0%A4%A", false, null],
  ["http://box/srv", false, null],
  ["file:///" + "a".repeat(16_384 - 8), false, null],
])("folder report %j (windows %j)", (uri, windows, path) => {
  expect(parseDirectoryUri(uri, windows)).toBe(path);
});

test("the integration line is appended once, after the trimmed field", () => {
  expect(withIntegrationScript("")).toBe(integrationScripts.combined);
  expect(withIntegrationScript("ls\n \n")).toBe(`ls\n${integrationScripts.combined}`);
  for (const s of Object.values(integrationScripts)) expect(s).not.toMatch(/[\r\n]/);
});

// Runs lines in an interactive shell on a real pty and answers the marks it
// printed, with the PROMPT_COMMAND it ended with.
function runInShell(shell: string[], lines: string[]): { marks: string[]; output: string } {
  const input = lines.join("\n") + "\nexit\n";
  const r = spawnSync("script", ["-qec", shell.join(" "), "/dev/null"], {
    input,
    encoding: "utf8",
    env: { PATH: process.env.PATH ?? "/usr/bin:/bin", HOME: "/nonexistent", TERM: "dumb", PS1: "$ ", PROMPT_COMMAND: "" },
    timeout: 20_000,
  });
  const output = r.stdout;
  return { marks: scanCommandMarks(output).map(({ mark }) => mark.kind + (mark.exitCode ?? "")), output };
}

test.each([
  ["bash", ["bash", "--norc", "--noprofile", "-i"]],
  ["zsh", ["zsh", "-f", "-i"]],
])("the combined script makes %s mark each command once, twice sourced", (_, shell) => {
  const script = integrationScripts.combined;
  const { marks, output } = runInShell(shell, [
    script,
    script,
    "sleep 0.1; false",
    "true | cat",
    'echo "PC=[$PROMPT_COMMAND]"',
  ]);
  // From the second run of the script on: C and D once per command line, then A.
  const tail = marks.slice(marks.indexOf("C"));
  expect(tail.slice(0, 11)).toEqual(["C", "D0", "A", "C", "D1", "A", "C", "D0", "A", "C", "D0"]);
  if (shell[0] === "bash") expect(output).toMatch(/PC=\[__pelko_prompt;__pelko_in_prompt=0\]/);
});

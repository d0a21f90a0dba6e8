import { describe, expect, it } from "vitest";
import { exitLine, fileTailArgv, keepLastCapacity, tokenizeCommand } from "./logViewer";

describe("fileTailArgv", () => {
  it.each<[string, unknown, string[] | null]>([
    ["  /var/log/app.log ", 50, ["tail", "-n", "50", "-f", "--", "/var/log/app.log"]],
    ["-rf", "12.7", ["tail", "-n", "12", "-f", "--", "-rf"]],
    ["/x", -3, ["tail", "-n", "200", "-f", "--", "/x"]],
    ["/x", "many", ["tail", "-n", "200", "-f", "--", "/x"]],
    ["   ", 10, null],
  ])("%j, %j", (path, lines, argv) => {
    expect(fileTailArgv(path, lines)).toEqual(argv);
  });

  it("refuses NUL in a path", () => {
    expect(() => fileTailArgv("/a\0b", 1)).toThrow("File paths cannot contain NUL characters.");
  });
});

describe("tokenizeCommand", () => {
  it.each<[string, string[]]>([
    ["journalctl -f", ["journalctl", "-f"]],
    ['grep "two words" file', ["grep", "two words", "file"]],
    ["echo 'a \"b\" \\c'", ["echo", 'a "b" \\c']],
    ['echo "a\\"b\\\\c\\d"', ["echo", 'a"b\\c\\d']],
    ["echo a\\ b", ["echo", "a\\", "b"]],
    ["echo '' x", ["echo", "", "x"]],
    ["echo a''b", ["echo", "ab"]],
    ["echo $HOME | wc > out", ["echo", "$HOME", "|", "wc", ">", "out"]],
    ["   ", []],
  ])("%s", (text, words) => {
    expect(tokenizeCommand(text)).toEqual(words);
  });

  it.each([
    ['echo "open', "Close the quoted argument before starting the command."],
    ["echo 'open", "Close the quoted argument before starting the command."],
    ['"" -f', "Enter a non-empty command name."],
    ["echo a\0b", "Commands cannot contain NUL characters."],
  ])("refuses %j", (text, message) => {
    expect(() => tokenizeCommand(text)).toThrow(message);
  });
});

describe("keepLastCapacity", () => {
  it.each<[unknown, number]>([
    [50, 5_000],
    [80_000, 50_000],
    [100, 100],
    ["250.9", 250],
    ["", 5_000],
    [Number.NaN, 5_000],
  ])("%j → %d", (value, capacity) => {
    expect(keepLastCapacity(value)).toBe(capacity);
  });
});

describe("exitLine", () => {
  it.each<[number | null, string | null, string | null]>([
    [0, null, null],
    [1, null, "Process exited with code 1."],
    [null, "TERM", "Process exited with code ? (signal TERM)."],
    [137, "KILL", "Process exited with code 137 (signal KILL)."],
  ])("code %s signal %s", (code, signal, line) => {
    expect(exitLine({ code, signal })).toBe(line);
  });
});

import { describe, expect, it } from "vitest";
import type { CommandHandle, ExitResult } from "../bridge/exec";
import type { Project } from "../projects/model";
import {
  QUERY_REFUSED,
  SearchCancelledError,
  byteColumnToChar,
  createSearchOutputParser,
  matchRanges,
  previewPieces,
  searchArgv,
  searchProject,
  type SearchOptions,
} from "./projectSearch";

const opts = (extra: Partial<SearchOptions> = {}): SearchOptions => ({ query: "id", ignoreCase: true, wholeWord: false, regex: false, ...extra });
const enc = (s: string) => new TextEncoder().encode(s);

describe("argv", () => {
  it("builds ripgrep and grep lines with the options", () => {
    expect(searchArgv("rg", opts({ wholeWord: true }))).toEqual([
      "rg", "--no-config", "--line-number", "--column", "--with-filename", "--no-heading", "--color=never", "--null", "-i", "-w", "-F", "-m", "101", "-e", "id", "--", ".",
    ]);
    expect(searchArgv("rg", opts({ ignoreCase: false, regex: true, maxPerFile: 5 }))).toEqual([
      "rg", "--no-config", "--line-number", "--column", "--with-filename", "--no-heading", "--color=never", "--null", "--case-sensitive", "-m", "6", "-e", "id", "--", ".",
    ]);
    expect(searchArgv("grep", opts({ regex: true }))).toEqual(["grep", "-rIn", "-H", "--null", "--color=never", "--exclude-dir=.git", "-D", "skip", "-i", "-E", "-m", "101", "-e", "id", "--", "."]);
  });
  it.each([["a\nb"], ["a\rb"], ["a\0b"], [""]])("refuses %j", (query) => expect(() => searchArgv("rg", opts({ query }))).toThrow(QUERY_REFUSED));
  it("checks limits", () => expect(() => searchArgv("rg", opts({ maxPerFile: 101 }))).toThrow("Search limit must be between 1 and 100."));
});

describe("output parser", () => {
  const parse = (engine: "rg" | "grep", text: string | Uint8Array, extra: Partial<SearchOptions> = {}) => {
    const p = createSearchOutputParser(engine, opts(extra));
    const bytes = typeof text === "string" ? enc(text) : text;
    // Chunks split anywhere, as a stream delivers them.
    for (let i = 0; i < bytes.length; i += 7) p.push(bytes.subarray(i, i + 7));
    return p.finish();
  };

  it("reads ripgrep and grep records, drops ./ and a CR, parses a last unterminated record", () => {
    expect(parse("rg", "./a.ts\x0012:3:const id = 1;\r\nsrc/b.ts\x001:1:id")).toEqual({
      matches: [
        { path: "a.ts", line: 12, column: 3, preview: "const id = 1;" },
        { path: "src/b.ts", line: 1, column: 1, preview: "id" },
      ],
      truncated: false,
    });
    expect(parse("grep", "./x y.txt\x004:a:b:c\n").matches).toEqual([{ path: "x y.txt", line: 4, preview: "a:b:c" }]);
  });

  it("keeps 100 per file and 2,000 in all, with the truncated flag", () => {
    const many = Array.from({ length: 101 }, (_, i) => `f.txt\x00${i + 1}:1:id\n`).join("");
    const r = parse("rg", many);
    expect([r.matches.length, r.truncated]).toEqual([100, true]);
    const spread = Array.from({ length: 2_001 }, (_, i) => `f${i}.txt\x001:1:id\n`).join("");
    const s = parse("rg", spread);
    expect([s.matches.length, s.truncated]).toEqual([2_000, true]);
    const exact = parse("rg", Array.from({ length: 2_000 }, (_, i) => `f${i}.txt\x001:1:id\n`).join(""));
    expect([exact.matches.length, exact.truncated]).toEqual([2_000, false]);
  });

  it("stops as truncated at a record longer than the record cap", () => {
    const r = parse("rg", `a\x001:1:${"x".repeat(200)}\nb\x001:1:id\n`, { maxRecordBytes: 100 });
    expect(r).toEqual({ matches: [], truncated: true });
  });

  it.each([
    [new Uint8Array([0x66, 0xff, 0, ...enc("1:1:id\n")]), "Search returned a non-UTF-8 filename; the editor's string path API cannot open it safely."],
    ["../up\x001:1:id\n", "Search returned a path outside the project."],
    ["/etc/passwd\x001:1:id\n", "Search returned a path outside the project."],
    ["a/../../b\x001:1:id\n", "Search returned a path outside the project."],
    ["\x001:1:id\n", "Malformed search output: missing NUL-delimited filename."],
    ["a\x00x:1:id\n", "Malformed search output: expected line numbers and preview."],
    ["a\x000:1:id\n", "Malformed search output: invalid line or column."],
  ])("fails on %j", (text, error) => expect(() => parse("rg", text)).toThrow(error));
});

describe("highlight ranges", () => {
  it.each([
    ["idle id", opts({ wholeWord: true }), [[5, 7]]],
    ["ID id", opts(), [[0, 2], [3, 5]]],
    ["ID id", opts({ ignoreCase: false }), [[3, 5]]],
    ["a.b axb", opts({ query: "a.b" }), [[0, 3]]],
    ["a.b axb", opts({ query: "a.b", regex: true }), [[0, 3], [4, 7]]],
    ["éid", opts({ wholeWord: true }), []],
    ["x(", opts({ query: "(", regex: true }), []],
  ])("%j with %j", (preview, o, want) => expect(matchRanges(preview, o)).toEqual(want));

  it("gives at most 100 ranges and steps over empty matches by whole characters", () => {
    expect(matchRanges("a".repeat(300), opts({ query: "a" }))).toHaveLength(100);
    expect(matchRanges("😀x", opts({ query: "", regex: true }))).toEqual([[0, 0], [2, 2], [3, 3]]);
  });

  it("turns ripgrep's byte column into a character position after multi-byte text", () => {
    // "ü€" is 5 bytes: ripgrep reports the match at byte column 6.
    expect(byteColumnToChar("ü€id", 6)).toBe(2);
  });

  it("windows a long preview around the first hit", () => {
    const preview = "x".repeat(100) + "id" + "y".repeat(500);
    const pieces = previewPieces(preview, [[100, 102]]);
    expect(pieces[0]).toEqual({ text: "…", hit: false });
    expect(pieces.find((p) => p.hit)).toEqual({ text: "id", hit: true });
    expect(pieces.at(-1)).toEqual({ text: "…", hit: false });
    expect(pieces.map((p) => p.text).join("").length).toBe(402);
    expect(previewPieces("ab", [[1, 1]])).toEqual([{ text: "a", hit: false }, { text: "\u200b", hit: true }, { text: "b", hit: false }]);
  });
});

describe("searchProject", () => {
  const project = { id: "p", name: "P", location: { kind: "local" }, root: "/w", trust: "trusted", env: { A: "1" } } as Project;
  // Runs answered in order: the probe, then the search.
  function runner(answers: Array<{ out?: string; code: number | null; signal?: string | null }>) {
    const calls: Array<{ argv: string[]; env: Record<string, string> | undefined }> = [];
    const run = (_l: unknown, argv: string[], options: { env?: Record<string, string> }) => {
      calls.push({ argv, env: options.env });
      const a = answers[calls.length - 1];
      let out: (b: Uint8Array) => void = () => {};
      let end!: (r: ExitResult) => void;
      const exit = new Promise<ExitResult>((r) => (end = r));
      setTimeout(() => {
        if (a.out) out(enc(a.out));
        end({ code: a.code, signal: a.signal ?? null });
      }, 0);
      const handle: Partial<CommandHandle> = { onStdout: (f) => void (out = f), onStderrText: () => {}, onExit: exit, cancel: () => {} };
      return handle as CommandHandle;
    };
    return { run: run as never, calls };
  }

  it("uses grep where env finds no rg, with the project env and the config variables emptied", async () => {
    const r = runner([{ code: 127 }, { out: "./a\x003:id\n", code: 0 }]);
    const result = await searchProject(project, opts(), null, r.run);
    expect(result).toEqual({ matches: [{ path: "a", line: 3, preview: "id" }], truncated: false, engine: "grep" });
    expect(r.calls[0].argv).toEqual(["env", "rg", "--no-config", "--version"]);
    expect(r.calls[1].env).toEqual({ A: "1", GREP_OPTIONS: "", RIPGREP_CONFIG_PATH: "" });
  });

  it("fails on exit 2, accepts no match and cancels before starting", async () => {
    await expect(searchProject(project, opts(), null, runner([{ code: 0 }, { code: 2 }]).run)).rejects.toThrow("Search exited 2.");
    await expect(searchProject(project, opts(), null, runner([{ code: 0 }, { code: 1 }]).run)).resolves.toMatchObject({ matches: [], engine: "rg" });
    const c = new AbortController();
    c.abort();
    await expect(searchProject(project, opts({ signal: c.signal }), null, runner([]).run)).rejects.toBeInstanceOf(SearchCancelledError);
    const ssh = { ...project, location: { kind: "ssh", hostId: "h" } } as Project;
    await expect(searchProject(ssh, opts(), null, runner([]).run)).rejects.toThrow("The project's resolved SSH host is missing.");
  });
});

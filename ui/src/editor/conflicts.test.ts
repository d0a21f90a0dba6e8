import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { describe, expect, test } from "vitest";
import { conflictLineClasses, parseConflicts, resolveAll, resolveConflicts, sidePreview } from "./conflicts";

const region = (ours: string, theirs: string, base?: string, nl = "\n") =>
  `<<<<<<< HEAD${nl}${ours}${base === undefined ? "" : `||||||| merged common ancestors${nl}${base}`}=======${nl}${theirs}>>>>>>> feature${nl}`;

describe("the marker grammar", () => {
  test.each([
    ["a plain region", region("a\n", "b\n"), 1],
    ["a region with a base side", region("a\n", "b\n", "o\n"), 1],
    ["a start marker without a label", "<<<<<<<\na\n=======\nb\n>>>>>>>\n", 1],
    ["a start marker with a tab and a label", "<<<<<<<\tours\na\n=======\nb\n>>>>>>> x\n", 1],
    ["eight '<' and text", "<<<<<<<<x\na\n=======\nb\n>>>>>>> x\n", 0],
    ["seven '<' directly followed by text", "<<<<<<<x\na\n=======\nb\n>>>>>>> x\n", 0],
    ["a region without its end marker", "<<<<<<< a\nx\n=======\ny\n", 0],
    ["no separator", "<<<<<<< a\nx\n>>>>>>> b\n", 0],
    ["an end marker before the separator", "<<<<<<< a\n>>>>>>> b\n=======\n", 0],
    ["a base side met by an end marker", "<<<<<<< a\nx\n||||||| o\n>>>>>>> b\n", 0],
    ["a base marker inside theirs", "<<<<<<< a\nx\n=======\n||||||| o\n>>>>>>> b\n", 0],
    ["a second separator inside theirs is content", "<<<<<<< a\nx\n=======\n=======\ny\n>>>>>>> b\n", 1],
    ["a marker not at the line start", " <<<<<<< a\nx\n=======\ny\n>>>>>>> b\n", 0],
    ["a file without any", "plain\ntext\n", 0],
  ])("%s", (_n, text, count) => expect(parseConflicts(text).conflicts).toHaveLength(count));

  test("a start marker followed by another: the second starts the region", () => {
    const text = "<<<<<<< stray\nkeep\n" + region("a\n", "b\n");
    const { conflicts } = parseConflicts(text);
    expect(conflicts).toHaveLength(1);
    expect(conflicts[0]).toMatchObject({ startLine: 2, endLine: 6, ours: "a\n", theirs: "b\n", precedingContext: "<<<<<<< stray\nkeep\n" });
  });

  test("regions carry their sides, labels, offsets and lines", () => {
    const text = "top\n" + region("a\n", "b\nc\n", "o\n") + "tail";
    const { conflicts, trailing } = parseConflicts(text);
    expect(conflicts[0]).toMatchObject({
      ours: "a\n", base: "o\n", theirs: "b\nc\n", oursLabel: "HEAD", baseLabel: "merged common ancestors", theirsLabel: "feature",
      startOffset: 4, endOffset: text.length - 4, startLine: 1, endLine: 8, index: 0, precedingContext: "top\n",
    });
    expect(conflicts[0].raw).toBe(text.slice(4, -4));
    expect(trailing).toBe("tail");
  });

  test("texts above 2 MiB are not scanned", () => {
    expect(parseConflicts(region("a\n", "b\n") + "x".repeat(2 * 1024 * 1024)).hasConflicts).toBe(false);
  });
});

describe("resolving", () => {
  const two = "x\n" + region("o1\n", "t1\n", "b1\n") + "y\n" + region("o2\n", "t2\n");
  test.each([
    ["ours", "x\no1\ny\no2\n"],
    ["theirs", "x\nt1\ny\nt2\n"],
    ["both", "x\no1\nt1\ny\no2\nt2\n"],
    ["base", "x\nb1\ny\no2\nt2\n"], // without a base side, base keeps both
  ] as const)("all %s", (choice, expected) => expect(resolveAll(two, choice)).toBe(expected));

  test("resolving region 2 of 3 leaves 1 and 3 byte for byte; they are found again renumbered", () => {
    const three = region("a\n", "b\n") + "mid\n" + region("c\n", "d\n") + region("e\n", "f\n");
    const out = resolveConflicts(three, { 1: "theirs" });
    expect(out).toBe(region("a\n", "b\n") + "mid\nd\n" + region("e\n", "f\n"));
    expect(parseConflicts(out).conflicts.map((r) => [r.index, r.ours])).toEqual([[0, "a\n"], [1, "e\n"]]);
  });

  test("CR LF stays CR LF and a missing final newline stays missing", () => {
    const crlf = "a\r\n" + region("o\r\n", "t\r\n", undefined, "\r\n");
    expect(resolveAll(crlf, "theirs")).toBe("a\r\nt\r\n");
    const noFinal = "a\n<<<<<<< HEAD\no\n=======\nt\n>>>>>>> x";
    expect(resolveAll(noFinal, "ours")).toBe("a\no");
    expect(resolveAll(noFinal + "\n" + "z", "both")).toBe("a\no\nt\nz");
  });

  test("a text without regions comes back unchanged", () => {
    const broken = "<<<<<<< a\nx\n=======\ny\n";
    expect(resolveAll(broken, "ours")).toBe(broken);
  });
});

test.each([
  ["", ["(empty)"]],
  ["a\r\nb\r\n", ["a", "b"]],
  ["1\n2\n3\n4\n5\n6\n7\n", ["1", "2", "3", "4", "5", "6", "… 1 more line"]],
  ["1\n2\n3\n4\n5\n6\n7\n8\n", ["1", "2", "3", "4", "5", "6", "… 2 more lines"]],
])("sidePreview(%j)", (side, expected) => expect(sidePreview(side)).toEqual(expected));

test("line classes follow the sections of each region", () => {
  const { conflicts } = parseConflicts("x\n" + region("o\n", "t\n", "b\n"));
  expect([...conflictLineClasses(conflicts)].map(([l, c]) => `${l}:${c.replace(/cm-conflict-?/g, "").trim()}`)).toEqual([
    "1:sep sep-ours", "2:ours", "3:sep sep-base", "4:base", "5:sep", "6:theirs", "7:sep sep-theirs",
  ]);
});

describe("files left by a real git merge", () => {
  // Two branches change the same line of a CR LF file without a final newline.
  function merged(style: "merge" | "diff3"): string {
    const dir = mkdtempSync(path.join(tmpdir(), "pelko-conflicts-"));
    try {
      const git = (...args: string[]) =>
        execFileSync("git", ["-C", dir, "-c", "user.name=T", "-c", "user.email=t@example.test", "-c", `merge.conflictStyle=${style}`, "-c", "core.autocrlf=false", ...args]);
      const file = path.join(dir, "f.txt");
      git("init", "-q", "-b", "main");
      writeFileSync(file, "one\r\nshared\r\nthree\r\nend");
      git("add", ".");
      git("commit", "-qm", "base");
      git("checkout", "-qb", "topic");
      writeFileSync(file, "one\r\ntheirs\r\nthree\r\nend");
      git("commit", "-qam", "theirs");
      git("checkout", "-q", "main");
      writeFileSync(file, "one\r\nours\r\nthree\r\nend");
      git("commit", "-qam", "ours");
      expect(() => git("merge", "-q", "topic")).toThrow();
      return readFileSync(file, "utf8");
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }

  test.each([["merge", null], ["diff3", "shared\r\n"]] as const)("conflict style %s", (style, base) => {
    const text = merged(style);
    const { conflicts } = parseConflicts(text);
    expect(conflicts).toHaveLength(1);
    expect(conflicts[0]).toMatchObject({ ours: "ours\r\n", theirs: "theirs\r\n", base, oursLabel: "HEAD", theirsLabel: "topic" });
    expect(resolveAll(text, "ours")).toBe("one\r\nours\r\nthree\r\nend");
    expect(resolveAll(text, "base")).toBe(`one\r\n${base ?? "ours\r\ntheirs\r\n"}three\r\nend`);
    expect(resolveAll(text, "ours")).not.toMatch(/^<{7}/m);
  });
});

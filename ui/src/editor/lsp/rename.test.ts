import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, statSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterEach, expect, test } from "vitest";
import { pathToFileUri } from "./addressing";
import { applyRename, applyTextEdits, prepareRenameText, proposeName, renameAvailable, renameSummary, validateWorkspaceEdit, type RenameApplyDeps, type RenameFile } from "./rename";
import type { Project } from "../../projects/model";

const r = (l1: number, c1: number, l2: number, c2: number) => ({ start: { line: l1, character: c1 }, end: { line: l2, character: c2 } });
const edit = (newText = "b", range = r(0, 0, 0, 1)) => ({ range, newText });
const uri = (p: string) => pathToFileUri(p);

test.each([
  ["not an object", null, "The server returned no edits."],
  ["neither form", {}, "The server returned no edits."],
  ["documentChanges not a list", { documentChanges: {} }, "malformed documentChanges"],
  ["a change that is not an object", { documentChanges: [3] }, "malformed document change"],
  ["a create operation", { documentChanges: [{ kind: "create", uri: uri("/p/n.ts") }] }, 'rejected: resource operation "create" is not allowed'],
  ["a rename operation", { documentChanges: [{ kind: "rename", oldUri: uri("/p/a"), newUri: uri("/p/b") }] }, 'rejected: resource operation "rename" is not allowed'],
  ["a change without a uri", { documentChanges: [{ textDocument: {}, edits: [] }] }, "malformed document change"],
  ["edits not a list", { changes: { [uri("/p/a.ts")]: {} } }, `malformed edits for ${uri("/p/a.ts")}`],
  ["an edit without a range", { changes: { [uri("/p/a.ts")]: [{ newText: "x" }] } }, `malformed edit in ${uri("/p/a.ts")}`],
  ["1,001 characters", { changes: { [uri("/p/a.ts")]: [edit("x".repeat(1001))] } }, `rejected: an edit in ${uri("/p/a.ts")} is too large`],
  ["a line break", { changes: { [uri("/p/a.ts")]: [edit("a\nb")] } }, `rejected: an edit in ${uri("/p/a.ts")} spans multiple lines`],
  ["a CR", { changes: { [uri("/p/a.ts")]: [edit("a\rb")] } }, `rejected: an edit in ${uri("/p/a.ts")} spans multiple lines`],
  ["no entries", { changes: {} }, "The server returned no edits."],
  ["201 files", { changes: Object.fromEntries(Array.from({ length: 201 }, (_, i) => [uri(`/p/f${i}.ts`), [edit()]])) }, "rejected: too many files (201)"],
  ["10,001 edits", { changes: { [uri("/p/a.ts")]: Array.from({ length: 10001 }, (_, i) => edit("b", r(i, 0, i, 1))) } }, "rejected: too many edits (10001)"],
  ["not a file URI", { changes: { "untitled:1": [edit()] } }, 'rejected: "untitled:1" is not a file URI'],
  ["outside through ..", { changes: { "file:///p/../etc/passwd": [edit()] } }, "rejected: /etc/passwd is outside the project"],
  ["a sibling folder", { changes: { [uri("/pp/a.ts")]: [edit()] } }, "rejected: /pp/a.ts is outside the project"],
  ["only empty edit lists", { changes: { [uri("/p/a.ts")]: [] } }, "The server returned no edits."],
])("%s is refused", (_, answer, reason) => {
  expect(validateWorkspaceEdit(answer, "/p")).toEqual({ ok: false, reason });
});

test("no root refuses; entries for one path are merged in order", () => {
  expect(validateWorkspaceEdit({ changes: {} }, "")).toEqual({ ok: false, reason: "No project root." });
  const got = validateWorkspaceEdit({
    documentChanges: [
      { textDocument: { uri: uri("/p/a.ts"), version: 1 }, edits: [edit("x")] },
      { textDocument: { uri: "file:///p/./a.ts" }, edits: [edit("y", r(1, 0, 1, 1))] },
      { textDocument: { uri: uri("/p/b.ts") }, edits: [edit("z")] },
    ],
  }, "/p");
  expect(got).toEqual({
    ok: true, totalEdits: 3,
    files: [
      { path: "/p/a.ts", uri: uri("/p/a.ts"), edits: [edit("x"), edit("y", r(1, 0, 1, 1))] },
      { path: "/p/b.ts", uri: uri("/p/b.ts"), edits: [edit("z")] },
    ],
  });
  expect(validateWorkspaceEdit({ changes: { [uri("/p/a.ts")]: [edit("x".repeat(1000))] } }, "/p").ok).toBe(true);
});

test("edits apply from last to first, CR LF kept; overlapping edits refuse", () => {
  const text = "let foo = 1;\r\nfoo++;\r\nconsole.log(foo);\r\n";
  expect(applyTextEdits(text, [edit("bar", r(2, 12, 2, 15)), edit("bar", r(0, 4, 0, 7)), edit("bar", r(1, 0, 1, 3))])).toEqual({
    ok: true, text: "let bar = 1;\r\nbar++;\r\nconsole.log(bar);\r\n",
  });
  expect(applyTextEdits("abcdef", [edit("x", r(0, 0, 0, 3)), edit("y", r(0, 2, 0, 4))])).toEqual({ ok: false, reason: "overlapping edits" });
  expect(applyTextEdits("abc", [edit("x", r(0, 1, 0, 1)), edit("y", r(0, 1, 0, 2))])).toEqual({ ok: true, text: "axyc" });
});

test.each([
  [null, null],
  ["text", ""],
  [{ placeholder: "foo" }, "foo"],
  [{ defaultBehavior: true }, ""],
  [r(1, 0, 1, 3), "bar"],
  [{ range: r(0, 4, 0, 7), placeholder: 3 }, "foo"],
  [{ other: 1 }, ""],
])("prepare answer %o gives %o", (answer, want) => {
  expect(prepareRenameText(answer, "let foo\nbar")).toBe(want);
});

test("the proposal, the summary and availability", () => {
  expect(proposeName("const my$Name_1 = 2", 9)).toBe("my$Name_1");
  expect(proposeName("a + b", 2)).toBe("");
  expect(renameSummary(1, 1)).toBe("1 edit across 1 file");
  expect(renameSummary(5, 3)).toBe("5 edits across 3 files");
  const p: Project = { id: "p", name: "p", location: { kind: "local" }, root: "/p", trust: "trusted" };
  expect(renameAvailable(p, true)).toBe(true);
  expect(renameAvailable(p, false)).toBe(false);
  expect(renameAvailable({ ...p, trust: "untrusted" }, true)).toBe(false);
  expect(renameAvailable({ ...p, location: { kind: "ssh", hostId: "h" } }, true)).toBe(false);
  expect(renameAvailable(p, true, { root: "/q", location: { kind: "local" } })).toBe(false);
});

// ---- applying against real files -------------------------------------------

let dir = "";
afterEach(() => {
  if (dir) rmSync(dir, { recursive: true, force: true });
  dir = "";
});

const hash = (f: string) => createHash("sha256").update(readFileSync(f)).digest("hex");

function diskDeps(over: Partial<RenameApplyDeps> = {}): RenameApplyDeps {
  return {
    tabFor: () => undefined,
    bufferText: () => null,
    readFile: async (p) => ({ contents: readFileSync(p, "utf8"), truncated: false, mtimeMs: statSync(p).mtimeMs, readOnly: false }),
    statMtime: async (p) => statSync(p).mtimeMs,
    writeFile: async (p, contents, since) => {
      if (statSync(p).mtimeMs !== since) throw new Error("File changed on disk since it was opened.");
      writeFileSync(p, contents);
    },
    applyToTab: () => false,
    stillAvailable: () => true,
    ...over,
  };
}

function project(files: Record<string, string>): RenameFile[] {
  dir = mkdtempSync(path.join(tmpdir(), "pelko-rename-"));
  return Object.entries(files).map(([name, text]) => {
    const p = path.join(dir, name);
    writeFileSync(p, text);
    return { path: p, uri: pathToFileUri(p), edits: [edit("bar", r(0, 0, 0, 3))] };
  });
}

test("disk files are renamed in place and keep CR LF", async () => {
  const files = project({ "a.ts": "foo();\r\nx\r\n", "b.ts": "foo\n" });
  expect(await applyRename(files, diskDeps())).toEqual({ ok: true });
  expect(readFileSync(files[0].path, "utf8")).toBe("bar();\r\nx\r\n");
  expect(readFileSync(files[1].path, "utf8")).toBe("bar\n");
});

test("a file changed on disk after the preview stops the rename before anything is written", async () => {
  const files = project({ "a.ts": "foo\n", "b.ts": "foo\n" });
  const before = files.map((f) => hash(f.path));
  const deps = diskDeps({
    stillAvailable: () => {
      utimesSync(files[1].path, new Date(), new Date(Date.now() + 5000));
      return true;
    },
  });
  expect(await applyRename(files, deps)).toEqual({ ok: false, message: `${files[1].path} changed on disk; rename refused.` });
  expect(files.map((f) => hash(f.path))).toEqual(before);
});

test("overlapping edits in one file stop the apply before any file is written", async () => {
  const files = project({ "a.ts": "foo\n", "b.ts": "foobar\n" });
  files[1].edits = [edit("x", r(0, 0, 0, 4)), edit("y", r(0, 2, 0, 5))];
  const before = files.map((f) => hash(f.path));
  expect(await applyRename(files, diskDeps())).toEqual({ ok: false, message: `overlapping edits in ${files[1].path}.` });
  expect(files.map((f) => hash(f.path))).toEqual(before);
});

test.each([
  [{ readOnly: true }, "cannot be safely edited (size, encoding or metadata)."],
  [{ truncated: true }, "is too large to rename safely."],
  [{ mtimeMs: 0 }, "Could not verify {path} on disk; rename refused."],
])("a read of %o refuses", async (read, tail) => {
  const files = project({ "a.ts": "foo\n" });
  const deps = diskDeps({ readFile: async () => ({ contents: "foo\n", truncated: false, mtimeMs: 5, readOnly: false, ...read }) });
  const want = tail.includes("{path}") ? tail.replace("{path}", files[0].path) : `${files[0].path} ${tail}`;
  expect(await applyRename(files, deps)).toEqual({ ok: false, message: want });
});

test("open tabs: refusals before writing, the change after it, and a tab changed meanwhile", async () => {
  const files = project({ "a.ts": "foo\n", "b.ts": "foo\n" });
  const tab = { id: "t", status: "ready" as const, readOnly: false, dirty: false, saving: false };
  const at = (over: object) => () => ({ ...tab, ...over });
  for (const [over, message] of [
    [{ saving: true }, `${files[1].path} is read-only or being saved.`],
    [{ status: "loading" }, `${files[1].path} is still loading.`],
    [{ dirty: true }, `Save your changes to ${files[1].path} first.`],
  ] as const) {
    const deps = diskDeps({ tabFor: (p) => (p === files[1].path ? at(over)() : undefined), bufferText: () => "foo\n" });
    expect(await applyRename(files, deps)).toEqual({ ok: false, message });
    expect(readFileSync(files[0].path, "utf8")).toBe("foo\n");
  }
  const applied: unknown[] = [];
  let buffer = "foo\n";
  const deps = diskDeps({
    tabFor: (p) => (p === files[1].path ? tab : undefined),
    bufferText: () => buffer,
    applyToTab: (id, edits) => applied.push([id, edits]) > 0,
  });
  expect(await applyRename(files, deps)).toEqual({ ok: true });
  expect(applied).toEqual([["t", [{ from: 0, to: 3, insert: "bar" }]]]);
  writeFileSync(files[0].path, "foo\n");
  const changing = diskDeps({
    tabFor: (p) => (p === files[1].path ? tab : undefined),
    bufferText: () => buffer,
    writeFile: async (p, c) => {
      writeFileSync(p, c);
      buffer = "typed\n";
    },
  });
  expect(await applyRename(files, changing)).toEqual({
    ok: false, message: `${files[1].path} changed or closed while preparing rename; newer edits were kept. (already renamed: ${files[0].path})`,
  });
});

import { Text } from "@codemirror/state";
import { expect, test } from "vitest";
import {
  connectionIdentity, fileUriToPath, hostMatchesLocation, isWithinRoot, languageServerFor, lineIndexOf, lspLanguageId, normalizeEditorPath,
  offsetToPosition, pathToFileUri, positionToOffset, rangeToOffsets,
} from "./addressing";

test.each([
  ["a.ts", "typescript-language-server", "typescript"],
  ["A.TSX", "typescript-language-server", "typescript"],
  ["x.mjs", "typescript-language-server", "javascript"],
  ["m.pyi", "python", "python"],
  ["main.rs", "rust-analyzer", "rust"],
  ["main.go", "gopls", "go"],
])("%s is served by %s", (name, id, language) => {
  expect(languageServerFor(`/p/${name}`, "/p/")).toMatchObject({ id, language });
});

test.each(["x.pyw", ".ts", "Makefile", "a.json"])("%s has no server", (name) => {
  expect(languageServerFor(`/p/${name}`, "/p")).toBeNull();
});

test("candidates are tried from the project's node_modules first, then PATH", () => {
  expect(languageServerFor("/p/a.py", "/p/")!.candidates).toEqual([
    ["/p/node_modules/.bin/pyright-langserver", "--stdio"], ["pyright-langserver", "--stdio"], ["pylsp"],
  ]);
  expect(languageServerFor("/p/a.ts", "/p")!.candidates.at(-1)).toEqual(["typescript-language-server", "--stdio"]);
});

test.each([
  ["a.ts", "typescript"], ["a.tsx", "typescriptreact"], ["a.cjs", "javascript"], ["a.jsx", "javascriptreact"], ["a.py", "python"],
  ["a.rs", "rust"], ["a.go", "go"], ["a.pyw", null], ["a.md", null],
])("language id of %s", (name, id) => expect(lspLanguageId(name)).toBe(id));

test.each([
  ["/home/u/my file.ts", "file:///home/u/my%20file.ts"],
  ["C:\\Users\\u\\a b.ts", "file:///C:/Users/u/a%20b.ts"],
  ["/a/#b?c.ts", "file:///a/%23b%3Fc.ts"],
  ["/a/été.ts", "file:///a/%C3%A9t%C3%A9.ts"],
])("%s as a file URI and back", (path, uri) => {
  expect(pathToFileUri(path)).toBe(uri);
  expect(fileUriToPath(uri)).toBe(path);
});

test.each([
  ["FILE:///x/y", "/x/y"],
  ["file://server/share/x", "/share/x"],
  ["file://x", "/x"],
  ["file:///a/%E0%A4%A", null],
  ["http://x/y", null],
])("file URI %s reads as %s", (uri, path) => expect(fileUriToPath(uri)).toBe(path));

test.each([
  ["/p/a/../b/./c.ts", "/p/b/c.ts"],
  ["/p//a/", "/p/a"],
  ["/p/../../etc/passwd", "/etc/passwd"],
  ["C:\\p\\x\\..\\y.ts", "C:\\p\\y.ts"],
  ["C:/p/./y.ts", "C:/p/y.ts"],
])("normalizeEditorPath %s", (path, want) => expect(normalizeEditorPath(path)).toBe(want));

test.each([
  ["/p", "/p/a.ts", true],
  ["/p/", "/p", true],
  ["/p", "/pa/a.ts", false],
  ["/p", "/P/a.ts", false],
  ["/", "/anything", true],
  ["C:\\p", "C:/p/x", true],
  ["/p", normalizeEditorPath("/p/../q/a.ts"), false],
  ["", "/p", false],
])("isWithinRoot(%s, %s) = %s", (root, path, want) => expect(isWithinRoot(root, path)).toBe(want));

test("host identity follows the jump chain and a changed port no longer matches", () => {
  const jump = { id: "j", host: "j.example", port: 22, username: "u", auth: "agent" as const };
  const host = { id: "h", host: "h.example", port: 22, username: "u", auth: "agent" as const, jump };
  expect(connectionIdentity(host)).toBe(["ssh", "h.example", "22", "u"].join("\0") + ["ssh", "j.example", "22", "u"].join("\0"));
  const loc = { kind: "ssh" as const, hostId: "h" };
  expect(hostMatchesLocation(host, host, loc)).toBe(true);
  expect(hostMatchesLocation({ ...host, port: 2222 }, host, loc)).toBe(false);
  expect(hostMatchesLocation(host, host, { kind: "ssh", hostId: "other" })).toBe(false);
  expect(hostMatchesLocation({ ...host, protocol: "telnet" }, host, loc)).toBe(false);
  const loop: Record<string, unknown> = { id: "h", host: "h", port: 1, username: "u", auth: "agent" };
  loop.jump = loop;
  expect(connectionIdentity(loop as never)).toBe(["ssh", "h", "1", "u"].join("\0"));
});

const doc = Text.of(["a😀b", "", "last"]);

test.each([
  [{ line: 0, character: 0 }, 0],
  [{ line: 0, character: 2 }, 1], // inside the surrogate pair: moved back
  [{ line: 0, character: 3 }, 3],
  [{ line: 0, character: 99 }, 4], // past the line end: clamped
  [{ line: 1, character: 5 }, 5],
  [{ line: 9, character: 2 }, 8], // past the last line
  [{ line: -1, character: -4 }, 0],
])("position %o is offset %i", (pos, offset) => expect(positionToOffset(doc, pos)).toBe(offset));

test("offsets back to positions, clamped; a reversed range is swapped", () => {
  expect(offsetToPosition(doc, 7)).toEqual({ line: 2, character: 1 });
  expect(offsetToPosition(doc, 999)).toEqual({ line: 2, character: 4 });
  expect(rangeToOffsets(doc, { start: { line: 2, character: 2 }, end: { line: 0, character: 1 } })).toEqual({ from: 1, to: 8 });
});

test("raw text lines end at LF, CR LF or a lone CR", () => {
  const t = "ab\r\ncd\ref\ngh";
  const index = lineIndexOf(t);
  expect(index.lines).toBe(4);
  expect([0, 1, 2, 3].map((n) => index.line(n))).toEqual([
    { from: 0, text: "ab" }, { from: 4, text: "cd" }, { from: 7, text: "ef" }, { from: 10, text: "gh" },
  ]);
  expect(positionToOffset(index, { line: 1, character: 9 })).toBe(6);
  expect(offsetToPosition(index, 8)).toEqual({ line: 2, character: 1 });
  expect(index.line(99)).toEqual({ from: 10, text: "gh" });
});

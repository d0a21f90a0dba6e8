import { Text } from "@codemirror/state";
import { expect, test } from "vitest";
import { definitionTargets } from "./registry";
import { completionSpecs, convertSnippet, hoverText, snippetPlainText, toEditorDiagnostics } from "./features";

const r = (l1: number, c1: number, l2: number, c2: number) => ({ start: { line: l1, character: c1 }, end: { line: l2, character: c2 } });
const doc = Text.of(["let x: number = 'a';", "x😀"]);

test("diagnostics: empty ranges widen, severities map, codes are appended, order by position", () => {
  const got = toEditorDiagnostics(doc, [
    { range: r(1, 3, 1, 3), message: "at end", severity: 2, code: 0 },
    { range: r(0, 4, 0, 5), message: "Type 'string' is not assignable to type 'number'.", severity: 1, code: 2322, source: "typescript" },
    { range: r(1, 1, 1, 1), message: "pair", severity: 3 },
    { range: r(0, 0, 0, 0), message: "odd", severity: 9, code: "E1" },
    { message: "no range" },
  ]);
  expect(got).toEqual([
    { from: 0, to: 1, severity: "error", message: "odd (E1)" },
    { from: 4, to: 5, severity: "error", message: "Type 'string' is not assignable to type 'number'. (2322)", source: "typescript" },
    { from: 22, to: 24, severity: "warning", message: "at end (0)" },
    { from: 22, to: 24, severity: "info", message: "pair" },
  ]);
  expect(toEditorDiagnostics(Text.of([""]), [{ range: r(0, 0, 0, 0), message: "m", severity: 4 }])).toEqual([{ from: 0, to: 0, severity: "hint", message: "m" }]);
});

test("a publish of 5,000 diagnostics keeps the first 2,000", () => {
  const many = Array.from({ length: 5000 }, (_, i) => ({ range: r(0, 0, 0, 1), message: `m${i}` }));
  const got = toEditorDiagnostics(doc, many);
  expect(got.length).toBe(2000);
  expect(got.at(-1)!.message).toBe("m1999");
});

test.each([
  [{ contents: "  plain  " }, "plain"],
  [{ contents: { kind: "markdown", value: "**b**" } }, "**b**"],
  [{ contents: [{ language: "ts", value: "let x" }, " ", "doc"] }, "let x\n\ndoc"],
  [{ contents: [] }, null],
  [null, null],
  [{ contents: "x".repeat(100001) }, `${"x".repeat(100000)}\n…`],
])("hover %#", (result, want) => expect(hoverText(result)).toBe(want));

test.each([
  ["foo($1, ${2:bar ${3:baz}}, ${4|one,two|})$0", "foo(${1}, ${2:bar baz}, ${4:one})${0}"],
  ["\\$x \\} \\\\ \\{ \\a", "$x \\} \\ \\{ \\a"],
  ["$TM_SELECTED_TEXT${TM_FILENAME:file}{}", "file\\{\\}"],
  ["${1}${2:}$ ${x", "${1}${2}$ $\\{x"],
  ["${unmatched", "$\\{unmatched"],
])("snippet %s", (input, want) => expect(convertSnippet(input)).toBe(want));

test("plain text of a snippet fragment", () => {
  expect(snippetPlainText("a ${1:b ${2:c}} $3 ${4|x,y|} \\$")).toBe("a b c  x $");
});

test("completion specs: ranges reaching before the word, kinds, caps and extra edits", () => {
  const d = Text.of(["import a;", "obj.fo"]);
  const word = { from: 14, to: 16 };
  const { specs, isIncomplete } = completionSpecs(d, {
    isIncomplete: true,
    items: [
      { label: "foo", kind: 2, textEdit: { range: r(1, 2, 1, 6), newText: "j.foo" }, detail: "", documentation: { value: " doc " } },
      { label: "bar", kind: 99, insertText: "bar($1)", insertTextFormat: 2, additionalTextEdits: [{ range: r(0, 0, 0, 0), newText: "import bar;\n" }, { range: r(0, 0, 0, 0) }] },
      { label: "" },
      { label: "x".repeat(500), textEdit: { insert: r(1, 4, 1, 6), replace: r(1, 4, 1, 7), newText: "z" } },
    ],
  }, word);
  expect(isIncomplete).toBe(true);
  expect(specs.map((s) => [s.label.length, s.type, s.isSnippet, s.insert, s.fromOffset, s.toOffset])).toEqual([
    [3, "method", false, "j.foo", -2, 0],
    [3, undefined, true, "bar(${1})", 0, 0],
    [400, undefined, false, "z", 0, 0],
  ]);
  expect(specs[0].info).toBe("doc");
  expect(specs[0].detail).toBeUndefined();
  expect(specs[1].additional).toEqual([{ from: 0, to: 0, insert: "import bar;\n" }, { from: 0, to: 0, insert: "" }]);
  expect(completionSpecs(d, Array.from({ length: 300 }, (_, i) => ({ label: `l${i}` })), word).specs.length).toBe(200);
  expect(completionSpecs(d, null, word)).toEqual({ specs: [], isIncomplete: false });
});

test("past the cap of 200, items that can match the typed word are kept first, in the server's order", () => {
  const d = Text.of(["incre"]);
  const items = [...Array.from({ length: 950 }, (_, i) => ({ label: `global${i}` })), { label: "increment" }, { label: "x", filterText: "IncRease" }];
  const labels = completionSpecs(d, items, { from: 0, to: 5 }).specs.map((s) => s.label);
  expect(labels.length).toBe(200);
  expect(labels.slice(0, 2)).toEqual(["increment", "x"]);
  expect(labels[2]).toBe("global0");
  expect(completionSpecs(d, items.slice(0, 200), { from: 0, to: 5 }).specs[0].label).toBe("global0");
});

test("definition targets: links, locations, a single value and nothing", () => {
  expect(definitionTargets([
    { targetUri: "file:///a", targetRange: r(1, 0, 2, 0), targetSelectionRange: r(1, 4, 1, 7) },
    { targetUri: "file:///b", targetRange: r(3, 1, 3, 2) },
  ])).toEqual([{ uri: "file:///a", position: { line: 1, character: 4 } }, { uri: "file:///b", position: { line: 3, character: 1 } }]);
  expect(definitionTargets({ uri: "file:///c", range: r(5, 2, 5, 3) })).toEqual([{ uri: "file:///c", position: { line: 5, character: 2 } }]);
  expect(definitionTargets(null)).toEqual([]);
});

import { describe, expect, test } from "vitest";
import {
  diffEnv,
  dotenvPairs,
  looksSecret,
  malformedCount,
  mergeEnvEdits,
  overlayEnv,
  parseDotenv,
  serializeDotenv,
  sortedEntries,
  validateEnvPairs,
  writtenValue,
  type DotenvEntry,
} from "./dotenv";

const one = (line: string) => parseDotenv(line)[0];

describe("reading a line", () => {
  test.each([
    ["A=1", { kind: "pair", key: "A", value: "1", exported: false }],
    ["export A=1", { kind: "pair", key: "A", value: "1", exported: true }],
    ["  export\tA = 1  ", { kind: "pair", key: "A", value: "1", exported: true }],
    ["A=", { kind: "pair", key: "A", value: "" }],
    ["A=   # only a comment", { kind: "pair", key: "A", value: "" }],
    ["A=x # comment", { kind: "pair", key: "A", value: "x" }],
    ["A=x#y", { kind: "pair", key: "A", value: "x#y" }],
    ["A=a b  ", { kind: "pair", key: "A", value: "a b" }],
    ["B='x' # c", { kind: "pair", key: "B", value: "x" }],
    ["B='a \\n $b'", { kind: "pair", key: "B", value: "a \\n $b" }],
    ['C="a\\nb\\t\\"q\\"\\\\\\z"', { kind: "pair", key: "C", value: 'a\nb\t"q"\\\\z' }],
    ['C="x" # c', { kind: "pair", key: "C", value: "x" }],
    ["exporter=1", { kind: "pair", key: "exporter", value: "1", exported: false }],
  ])("%s", (line, want) => expect(one(line)).toMatchObject({ ...want, raw: line }));

  test.each([
    ["# a comment"],
    ["   "],
    [""],
  ])("%j is kept as an other entry", (line) => expect(one(line)).toEqual({ kind: "other", raw: line }));

  test.each([
    ["no equals sign"],
    ["1B=x"],
    ["A B=x"],
    ["=x"],
    ["B='x' tail"],
    ['C="x" tail'],
    ['C="x\\'],
  ])("%j is malformed", (line) => expect(one(line)).toEqual({ kind: "other", raw: line, malformed: true }));
});

describe("files", () => {
  const FILE = ["# settings", "", "export A=1", "B='x' # c", 'M="first', "second", "third", 'last"', "C=3"].join("\n");

  test("a multi-line quoted value is one malformed entry, kept verbatim; an edit rewrites only its pair", () => {
    const entries = parseDotenv(FILE);
    expect(entries.map((e) => e.kind + (e.kind === "other" && e.malformed ? "!" : ""))).toEqual(["other", "other", "pair", "pair", "other!", "pair"]);
    expect((entries[4] as { raw: string }).raw).toBe('M="first\nsecond\nthird\nlast"');
    expect(malformedCount(entries)).toBe(1);
    expect(dotenvPairs(entries)).toEqual([{ key: "A", value: "1" }, { key: "B", value: "x" }, { key: "C", value: "3" }]);
    expect(serializeDotenv(entries)).toBe(FILE);
    const edited = entries.map((e): DotenvEntry => (e.kind === "pair" && e.key === "A" ? { ...e, value: "two words", raw: undefined } : e));
    expect(serializeDotenv(edited)).toBe(FILE.replace("export A=1", 'export A="two words"'));
  });

  test("an escaped quote does not close a block; an unclosed block runs to the end", () => {
    expect(parseDotenv('A="x\\"\ny"\nB=1').map((e) => e.raw)).toEqual(['A="x\\"\ny"', "B=1"]);
    expect(parseDotenv("A='open\nB=1\nC=2")).toEqual([{ kind: "other", raw: "A='open\nB=1\nC=2", malformed: true }]);
  });

  test("CR LF line ends are written back as LF; a lone CR stays in its line", () => {
    expect(serializeDotenv(parseDotenv("A=1\r\n# c\r\nB=2"))).toBe("A=1\n# c\nB=2");
    expect(one("A=x\ry")).toMatchObject({ value: "x\ry" });
  });

  test("a value read with an escape is written back in double quotes with it", () => {
    const [e] = parseDotenv('A="a\\nb"');
    expect(e).toMatchObject({ value: "a\nb" });
    expect(serializeDotenv([{ ...(e as DotenvEntry & { kind: "pair" }), raw: undefined }])).toBe('A="a\\nb"');
  });

  test.each([
    ["", ""],
    ["plain", "plain"],
    ["a b", '"a b"'],
    [" lead", '" lead"'],
    ["h#sh", '"h#sh"'],
    ["it's", '"it\'s"'],
    ['q"\\', '"q\\"\\\\"'],
    ["l\nr\rt\t", '"l\\nr\\rt\\t"'],
  ])("the written form of %j is %s and reads back", (value, written) => {
    expect(writtenValue(value)).toBe(written);
    expect(one(`A=${written}`)).toMatchObject({ kind: "pair", value });
  });
});

test("validating: empty and bad names are key errors, a second A a duplicate error, the first A stays", () => {
  const v = validateEnvPairs([
    { key: "A", value: "1" },
    { key: "1B", value: "2" },
    { key: "", value: "3" },
    { key: "A", value: "4" },
    { key: "__proto__", value: "5" },
  ]);
  expect(v.keyErrors).toEqual(['Invalid variable name: "1B" (use letters, digits, and _; not starting with a digit).', "A variable has an empty name."]);
  expect(v.duplicateErrors).toEqual(['Duplicate variable: "A".']);
  expect(v.errors).toEqual([v.keyErrors[0], v.keyErrors[1], v.duplicateErrors[0]]);
  expect(sortedEntries(v.env)).toEqual([["A", "1"], ["__proto__", "5"]]);
});

test("diff in the incoming map's order, overlay, sorted entries in code-unit order", () => {
  expect(diffEnv({ Z: "1", A: "2", B: "3" }, { A: "9", B: "3" })).toEqual({
    added: [{ key: "Z", value: "1" }],
    changed: [{ key: "A", from: "9", to: "2" }],
    unchanged: ["B"],
  });
  expect(overlayEnv({ A: "1", K: "k" }, { A: "2", N: "n" })).toEqual({ A: "2", K: "k", N: "n" });
  expect(sortedEntries({ b: "", B: "", _: "", a: "" }).map(([k]) => k)).toEqual(["B", "_", "a", "b"]);
});

describe("mergeEnvEdits", () => {
  test.each([
    ["a variable added elsewhere is kept", { A: "1", B: "2" }, { A: "1" }, { A: "5" }, { A: "5", B: "2" }],
    ["a removed name is removed", { A: "1", B: "2" }, { A: "1", B: "2" }, { B: "2" }, { B: "2" }],
    ["an untouched name keeps its live value", { A: "7" }, { A: "1" }, { A: "1" }, { A: "7" }],
    ["the same change made elsewhere is no conflict", { A: "5" }, { A: "1" }, { A: "5" }, { A: "5" }],
    ["an added name", {}, {}, { N: "x" }, { N: "x" }],
  ])("%s", (_, live, base, edited, want) => expect(mergeEnvEdits(live, base, edited)).toEqual(want));

  test.each([
    ["changed both here and elsewhere", { A: "3" }, { A: "1" }, { A: "5" }],
    ["removed here, changed elsewhere", { A: "3" }, { A: "1" }, {}],
    ["added here and elsewhere with other values", { A: "3" }, {}, { A: "5" }],
  ])("%s fails", (_, live, base, edited) =>
    expect(() => mergeEnvEdits(live, base, edited)).toThrow('Variable "A" changed elsewhere. Reopen Environment to review the latest values before saving.'),
  );
});

test.each([
  ["API_KEY", "x", true],
  ["db_Password", "", true],
  ["GITHUB_TOKEN", "x", true],
  ["SESSION_ID", "1", true],
  ["NAME", "abcdefghij0123456789abcd", true],
  ["NAME", "abcdefghij012345678", false],
  ["NAME", "abcdefghij 0123456789abcd", false],
  ["NAME", "01234567890123456789", false],
  ["PORT", "8080", false],
])("looksSecret(%s, %s) is %s", (name, value, want) => expect(looksSecret(name, value)).toBe(want));

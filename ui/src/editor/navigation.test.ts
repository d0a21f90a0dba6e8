import { expect, test } from "vitest";
import { filterIndex, INDEX_BOUNDS, indexProjectFiles, matchSummary, parseGoToLine, SKIPPED_DIRS, sortEntries, type ListingEntry } from "./navigation";

// A project held as a map of folder → entries.
function tree(folders: Record<string, ListingEntry[]>, failing = new Set<string>()) {
  return async (path: string) => {
    if (failing.has(path)) throw new Error("Permission denied");
    return folders[path] ?? [];
  };
}
const file = (dir: string, name: string): ListingEntry => ({ name, path: `${dir}/${name}`, is_dir: false });
const folder = (dir: string, name: string): ListingEntry => ({ name, path: `${dir}/${name}`, is_dir: true });
const options = { ...INDEX_BOUNDS, skipDir: (n: string) => SKIPPED_DIRS.has(n) };

test("sorting: folders first, then lower-cased name, then exact name", () => {
  const sorted = sortEntries([file("", "b"), file("", "B"), folder("", "z"), file("", "a"), folder("", "A")]);
  expect(sorted.map((e) => e.name)).toEqual(["A", "z", "a", "B", "b"]);
});

test("10,000 files index 8,000 and report the cap", async () => {
  const entries = Array.from({ length: 10_000 }, (_, i) => file("/r", `f${i}`));
  const result = await indexProjectFiles(tree({ "/r": entries }), "/r", options);
  expect(result.files).toHaveLength(8000);
  expect(result.capped).toBe(true);
  expect(matchSummary(200, result.files.length, result.capped)).toBe("200 matches of 8000+ (capped)");
});

test("node_modules is never indexed; a failing subfolder caps but keeps the rest", async () => {
  const result = await indexProjectFiles(
    tree(
      {
        "/r": [folder("/r", "node_modules"), folder("/r", "bad"), folder("/r", "src"), file("/r", "a")],
        "/r/node_modules": [file("/r/node_modules", "x")],
        "/r/src": [file("/r/src", "b")],
      },
      new Set(["/r/bad"]),
    ),
    "/r",
    options,
  );
  expect(result).toEqual({ files: ["/r/a", "/r/src/b"], capped: true });
});

test("a folder 33 levels deep is not indexed and caps the index", async () => {
  const folders: Record<string, ListingEntry[]> = {};
  let path = "/r";
  for (let depth = 0; depth < 33; depth++) {
    folders[path] = [folder(path, "d"), file(path, `f${depth}`)];
    path += "/d";
  }
  folders[path] = [file(path, "deep")];
  const result = await indexProjectFiles(tree(folders), "/r", options);
  expect(result.files).toHaveLength(33);
  expect(result.files).not.toContain(`${path}/deep`);
  expect(result.capped).toBe(true);
});

test("a failing root fails the index", async () => {
  await expect(indexProjectFiles(tree({}, new Set(["/r"])), "/r", options)).rejects.toThrow("Permission denied");
});

test("filter: empty query gives the first 200, typed ones rank tight matches first", () => {
  const files = Array.from({ length: 300 }, (_, i) => `/r/f${i}.txt`);
  expect(filterIndex(files, "  ")).toHaveLength(200);
  expect(filterIndex(["/r/a/main.ts", "/r/main.ts", "/r/other"], "main")).toEqual(["/r/main.ts", "/r/a/main.ts"]);
  expect(matchSummary(1, 3, false)).toBe("1 match");
});

test.each([
  ["12:5", 100, { ok: true, line: 12, col: 5 }],
  ["7", 100, { ok: true, line: 7, col: 1 }],
  ["3:0", 100, { ok: true, line: 3, col: 1 }],
  ["", 100, { ok: false, error: "Enter a line number." }],
  ["abc", 100, { ok: false, error: "Use a line number, or line:column." }],
  ["0", 100, { ok: false, error: "Line must be 1 or greater." }],
  ["101", 100, { ok: false, error: "Line 101 is past the end (100 lines)." }],
  ["1", 0, { ok: true, line: 1, col: 1 }],
])("parseGoToLine(%s, %s)", (input, lines, result) => expect(parseGoToLine(input, lines)).toEqual(result));

import { describe, expect, test } from "vitest";
import {
  applyProgress, deleteQuestion, nextSort, parseEntries, parseFolderResult, renameSelection, skippedText, transferTexts, visibleEntries,
  type FileEntry,
} from "./fileManager";

const e = (name: string, is_dir = false, size = 0, mtime = 0): FileEntry => ({ name, path: `/x/${name}`, is_dir, size, mtime });
const names = (list: FileEntry[]) => list.map((x) => x.name);

describe("visibleEntries", () => {
  const all = [e("b.txt", false, 5, 30), e(".bashrc", false, 9, 10), e("zeta", true), e("A.log", false, 700, 20), e("alpha", true)];
  test.each([
    ["folders first, then names", false, "", { key: "name", dir: "asc" }, ["alpha", "zeta", "A.log", "b.txt"]],
    ["hidden names stay hidden whatever the filter", false, "bash", { key: "name", dir: "asc" }, []],
    ["shown with Show hidden, filter trimmed and case-blind", true, "  BASH ", { key: "name", dir: "asc" }, [".bashrc"]],
    ["sizes descending, folders still first", false, "", { key: "size", dir: "desc" }, ["zeta", "alpha", "A.log", "b.txt"]],
    ["times ascending", true, "", { key: "mtime", dir: "asc" }, ["zeta", "alpha", ".bashrc", "A.log", "b.txt"]],
  ] as const)("%s", (_, hidden, filter, sort, want) => {
    expect(names(visibleEntries(all, hidden, filter, sort))).toEqual(want);
  });

  test("a header sorts by its key ascending, or flips the direction of the current key", () => {
    expect(nextSort({ key: "name", dir: "asc" }, "name")).toEqual({ key: "name", dir: "desc" });
    expect(nextSort({ key: "name", dir: "desc" }, "size")).toEqual({ key: "size", dir: "asc" });
  });
});

test("listing answers keep only whole entries", () => {
  const listed = [{ name: "a", path: "/a", is_dir: false, size: 3, mtime: 9, perms: "rw-r--r--" }, { name: "b", path: "/b" }, null, { name: 1 }];
  expect(parseEntries(listed)).toEqual([{ name: "a", path: "/a", is_dir: false, size: 3, mtime: 9, perms: "rw-r--r--" }]);
  expect(parseEntries("nope")).toEqual([]);
});

test("transfer texts of files and folders each way", () => {
  const up = transferTexts("local", e("site", true));
  expect([up.started, up.finished(2345, 1), up.cancelled, up.failedTitle]).toEqual([
    "↑ Uploading site/…", "↑ Uploaded site/ — 1 file in 2.3s", "Upload of site cancelled.", "Upload failed",
  ]);
  const down = transferTexts("remote", e("big.iso", false, 3 * 1024 * 1024));
  expect([down.started, down.finished(2000, 0), down.cancelled]).toEqual([
    "↓ Downloading big.iso…", "↓ Downloaded big.iso — 3.0 MB in 2.0s (1.5 MB/s)", "Download of big.iso cancelled.",
  ]);
  expect(transferTexts("remote", e("t", true)).finished(0, 3)).toBe("↓ Downloaded t/ — 3 files in 0.0s");
  expect(transferTexts("local", e("empty")).finished(0, 0)).toBe("↑ Uploaded empty — 0 B in 0.0s (0 B/s)");
});

test("progress: the rate is smoothed within one file, starts over on another, and the final event clears it", () => {
  const ev = (path: string, transferred: number, total = 1000) => ({ connectionId: 1, path, name: path, transferred, total, direction: "up" as const });
  const first = applyProgress(null, ev("/a", 100), 1000)!;
  expect(first.progress).toEqual({ name: "/a", percent: 10, rate: 0, direction: "up", transferred: 100, total: 1000 });
  const second = applyProgress(first.sample, ev("/a", 300), 2000)!;
  expect(second.progress.rate).toBe(200);
  const third = applyProgress(second.sample, ev("/a", 400), 3000)!;
  expect(third.progress.rate).toBeCloseTo(0.6 * 200 + 0.4 * 100);
  expect(applyProgress(third.sample, ev("/b", 500), 4000)!.progress.rate).toBe(0);
  expect(applyProgress(third.sample, ev("/a", 1000), 4000)).toBeNull();
  expect(applyProgress(null, ev("/a", 0, 0), 4000)).toBeNull();
});

test.each([
  ["local", true, 'Delete folder "d" on this device? This cannot be undone.'],
  ["local", false, 'Delete file "d" on this device? This cannot be undone.'],
  ["remote", true, 'Delete directory "d" on web-1? This cannot be undone.'],
  ["remote", false, 'Delete file "d" on web-1? This cannot be undone.'],
] as const)("delete question on the %s side (folder %s)", (side, dir, want) => {
  expect(deleteQuestion(side, e("d", dir), "web-1")).toBe(want);
});

test("a folder transfer's answer: its count, and what it skipped for the status line", () => {
  const answer = parseFolderResult({ count: 3, skipped: [{ path: "sub/pipe", reason: "a FIFO" }, { path: "sock", reason: "a socket" }] });
  expect(answer.count).toBe(3);
  expect(skippedText(answer.skipped)).toBe("2 items skipped: sub/pipe (a FIFO), sock (a socket)");
  expect(skippedText([])).toBe("");
  expect(skippedText([{ path: "p", reason: "a FIFO" }])).toBe("1 item skipped: p (a FIFO)");
  const many = ["a", "b", "c", "d"].map((path) => ({ path, reason: "a socket" }));
  expect(skippedText(many)).toBe("4 items skipped: a (a socket), b (a socket), c (a socket), …");
  expect(parseFolderResult(5)).toEqual({ count: 5, skipped: [] });
  expect(parseFolderResult({ count: 1, skipped: [{ reason: "x" }, "y"] })).toEqual({ count: 1, skipped: [] });
});

test("progress: several 64 KiB steps in one moment keep the rate", () => {
  const ev = (transferred: number) => ({ connectionId: 1, path: "/a", name: "a", transferred, total: 1000, direction: "down" as const });
  const first = applyProgress(null, ev(100), 1000)!;
  const second = applyProgress(first.sample, ev(300), 2000)!;
  const burst = applyProgress(second.sample, ev(400), 2000)!;
  expect(burst.progress.rate).toBe(200);
  expect(burst.progress.transferred).toBe(400);
  expect(applyProgress(burst.sample, ev(600), 3000)!.progress.rate).toBeCloseTo(0.6 * 200 + 0.4 * 300);
});

test.each([
  ["report.txt", false, "report"],
  ["archive.tar.gz", false, "archive.tar"],
  [".bashrc", false, ".bashrc"],
  ["Makefile", false, "Makefile"],
  ["photos.2024", true, "photos.2024"],
] as const)("inline rename of %j (folder: %j) selects %j", (name, isDir, selected) => {
  const [start, end] = renameSelection(name, isDir);
  expect(name.slice(start, end)).toBe(selected);
});

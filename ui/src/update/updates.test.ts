import { describe, expect, test } from "vitest";
import { formatUpdateDate, linuxUpdateNotice, nextProgress, progressLabel, updateFailureText, type UpdateProgress } from "./updates";

describe("failure texts", () => {
  test.each([
    [new Error("Network unreachable"), "Update failed — check your connection and try again."],
    ["error sending REQUEST for url", "Update failed — check your connection and try again."],
    ["operation Timed Out", "Update failed — check your connection and try again."],
    ["failed to fetch manifest", "Update failed — check your connection and try again."],
    ["could not connect", "Update failed — check your connection and try again."],
    ["signature mismatch", "Update failed — signature mismatch"],
    [new Error(""), "Update failed — please try again."],
    [undefined, "Update failed — please try again."],
    [{ message: "disk full" }, "Update failed — disk full"],
  ])("%s", (failure, text) => expect(updateFailureText(failure)).toBe(text));
});

describe("progress", () => {
  const start: UpdateProgress = { downloaded: 0, total: null, done: false };
  test("a known length gives whole percents capped at 100", () => {
    let p = nextProgress(start, { event: "Started", data: { contentLength: 1000 } });
    p = nextProgress(p, { event: "Progress", data: { chunkLength: 333 } });
    expect(p).toEqual({ downloaded: 333, total: 1000, percent: 33, done: false });
    expect(progressLabel(p)).toBe("33%");
    p = nextProgress(p, { event: "Progress", data: { chunkLength: 5000 } });
    expect(p.percent).toBe(100);
    p = nextProgress(p, { event: "Finished" });
    expect(p.done).toBe(true);
    expect(progressLabel(p)).toBe("Restarting…");
  });
  test("an unknown or zero length shows the bytes received and no percent", () => {
    let p = nextProgress(start, { event: "Started", data: {} });
    expect(p.percent).toBeUndefined();
    const label = (n: number) => progressLabel({ downloaded: n, total: null, done: false });
    expect([label(0), label(1023), label(1024), label(1048575), label(1572864)]).toEqual(["0 B", "1023 B", "1 KB", "1024 KB", "1.5 MB"]);
    p = nextProgress(start, { event: "Started", data: { contentLength: 0 } });
    p = nextProgress(p, { event: "Progress", data: { chunkLength: 10 } });
    expect(p.percent).toBeUndefined();
  });
});

test("dates: a calendar date in the locale's format, anything else as written", () => {
  expect(formatUpdateDate("2026-12-01T10:00:00Z", "en-US")).toBe("12/1/2026");
  expect(formatUpdateDate("2026-02-30", "en-US")).toBe("2026-02-30");
  expect(formatUpdateDate("soon", "en-US")).toBe("soon");
});

test("the Linux notice points at the package manager and the maker's download page", () => {
  expect(linuxUpdateNotice("https://example.test/")).toMatch(/package manager.*https:\/\/example\.test\/download\.$/);
});

import { expect, test } from "vitest";
import { formatBytes } from "./format";

test.each([
  [NaN, "0 B"], [-1, "0 B"], [0, "0 B"], [512.4, "512 B"], [1536, "1.5 KB"], [102400, "100 KB"],
  [1048576, "1.0 MB"], [5 * 1024 ** 4, "5.0 TB"], [2048 * 1024 ** 4, "2048 TB"],
])("%d bytes read %s", (n, text) => {
  expect(formatBytes(n)).toBe(text);
});

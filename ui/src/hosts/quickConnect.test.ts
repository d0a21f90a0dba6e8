import { expect, test } from "vitest";
import { quickConnect } from "./QuickConnect";
import type { SavedHost } from "./model";

test.each([
  ["alice@[::1]:2222", { label: "alice@::1", host: "::1", port: 2222, username: "alice" }],
  ["db1", { label: "db1", host: "db1", port: 22, username: "root" }],
])("%s opens an agent pane for an unsaved host", async (address, want) => {
  const opened: SavedHost[] = [];
  const audits: unknown[] = [];
  const ok = await quickConnect(address, {
    resolve: async (h) => h,
    openSshPane: (h) => opened.push(h),
    audit: async (e) => void audits.push(e),
    uuid: () => "u-1",
  });
  expect(ok).toBe(true);
  expect(opened).toEqual([{ id: "quick-u-1", auth: "agent", ...want }]);
  expect(audits).toEqual([{ type: "connect", host: want.host, label: "quick-connect" }]);
});

test("no profile, no pane; a bad address throws before anything resolves", async () => {
  let resolved = 0;
  const deps = { resolve: async () => (resolved++, null), openSshPane: () => { throw new Error("opened"); }, audit: async () => {} };
  expect(await quickConnect("db1", deps)).toBe(false);
  await expect(quickConnect("[db1]:22", deps)).rejects.toThrow("Use [IPv6-address]:port for an IPv6 address with a port.");
  expect(resolved).toBe(1);
});

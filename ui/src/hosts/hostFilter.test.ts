import { expect, test } from "vitest";
import { filterHosts, showsFilterField } from "./hostFilter";
import type { SavedHost } from "./model";

const h = (id: string, extra: Partial<SavedHost> = {}): SavedHost =>
  ({ id, label: id, host: `${id}.example`, port: 22, username: "u", auth: "agent", ...extra }) as SavedHost;
const hosts = [
  h("web", { group: " Prod ", tags: ["linux", "web"] }),
  h("db", { tags: ["linux"] }),
  h("cache", { group: "Prod" }),
  h("jump", { username: "Admin" }),
];

test.each([
  ["", null, [["Prod", ["web", "cache"]], ["Hosts", ["db", "jump"]]]],
  ["  PROD ", null, [["Prod", ["web", "cache"]]]],
  ["admin", null, [["Hosts", ["jump"]]]],
  ["", "linux", [["Prod", ["web"]], ["Hosts", ["db"]]]],
  ["web", "linux", [["Prod", ["web"]]]],
  ["nothing", null, []],
] as const)("filter %j, tag %j", (text, tag, want) => {
  expect(filterHosts(hosts, text, tag).map((g) => [g.name, g.hosts.map((x) => x.id)])).toEqual(want);
});

test("the filter field shows from 4 hosts, or while text stands", () => {
  expect(showsFilterField(3, "")).toBe(false);
  expect(showsFilterField(3, "x")).toBe(true);
  expect(showsFilterField(4, "")).toBe(true);
});

import { expect, test } from "vitest";
import { auditDetails, auditEntries, auditText, auditTime } from "./audit";

test("details: every other field with a value, in order, two spaces apart", () => {
  expect(auditDetails({ ts: 5, type: "connect", host: "h", label: "", protocol: "telnet", port: 23, extra: null, opts: { a: 1 } }))
    .toBe('protocol=telnet  port=23  opts={"a":1}');
  expect(auditDetails({ ts: 5, type: "vault-enabled" })).toBe("");
});

test("a result that is not a list is empty; only objects are entries", () => {
  expect(auditEntries({ entries: [] })).toEqual([]);
  expect(auditEntries([{ type: "a" }, 3, null, ["x"]])).toEqual([{ type: "a" }]);
});

test.each([
  [{}, "—"],
  [{ ts: 0 }, "—"],
  [{ ts: "5" }, "—"],
])("time of %j", (entry, want) => expect(auditTime(entry)).toBe(want));

test("a time shows its month, day and clock", () => {
  const text = auditTime({ ts: 1_700_000_000 });
  expect(text).toMatch(/Nov/);
  expect(text).toMatch(/\d{2}:\d{2}:\d{2}/);
  expect(auditText("")).toBe("—");
});

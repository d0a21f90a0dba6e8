import { expect, test } from "vitest";
import { RequestCoordinator, rootRequestKey } from "./requests";

test("one pending request per key; finish tells whether the result still counts", () => {
  const rc = new RequestCoordinator();
  const a = rc.begin("query", "c1")!;
  expect(rc.begin("query", "c1")).toBeNull();
  expect(rc.current(a)).toBe(true);
  expect(rc.finish(a)).toBe(true);
  expect(rc.finish(a)).toBe(false);
  const b = rc.begin("query", "c1")!;
  rc.cancel("query");
  expect(b.controller.signal.aborted).toBe(true);
  expect(rc.current(b)).toBe(false);
  expect(rc.finish(b)).toBe(false);
});

test("cancelling an owner's work leaves the others' running", () => {
  const rc = new RequestCoordinator();
  const mine = [rc.begin(rootRequestKey("c1"), "c1")!, rc.begin("node-1", "c1")!];
  const theirs = rc.begin(rootRequestKey("c2"), "c2")!;
  rc.cancelOwner("c1");
  expect(mine.map((t) => t.controller.signal.aborted)).toEqual([true, true]);
  expect(rc.current(theirs)).toBe(true);
  expect(rc.begin("node-1", "c1")).not.toBeNull();
  rc.cancelAll();
  expect(theirs.controller.signal.aborted).toBe(true);
  expect(rootRequestKey("c1")).toBe('["root","c1"]');
});

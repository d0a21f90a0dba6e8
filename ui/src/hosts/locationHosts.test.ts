import { expect, test } from "vitest";
import type { HostRecord } from "../bridge/backend";
import { createLocationHosts } from "./locationHosts";

function world() {
  const hosts: HostRecord[] = [{ id: "h", host: "a", port: 22, username: "u", auth: "password" }];
  let password = "one";
  let locked = false;
  const prompts: string[] = [];
  const dropped: string[] = [];
  let release: () => void = () => {};
  const gate = () => new Promise<void>((r) => (release = r));
  let wait = Promise.resolve();
  const lh = createLocationHosts({
    savedHosts: () => hosts,
    vaultLocked: () => locked,
    resolve: async (h) => {
      prompts.push(h.id!);
      await wait;
      return { ...h, password };
    },
    dropConnection: (id) => dropped.push(id),
  });
  return {
    lh,
    prompts,
    dropped,
    hold: () => (wait = gate()),
    release: () => release(),
    setPassword: (p: string) => (password = p),
    lock: () => (locked = true),
  };
}

test("concurrent callers for one host share one resolution", async () => {
  const w = world();
  w.hold();
  const a = w.lh.resolveLocationHost({ kind: "ssh", hostId: "h" });
  const b = w.lh.resolveLocationHost({ kind: "ssh", hostId: "h" });
  w.release();
  expect(await a).toBe(await b);
  expect(w.prompts).toEqual(["h"]);
});

test("a changed secret drops the cached connection, an unchanged one keeps it", async () => {
  const w = world();
  await w.lh.resolveLocationHost({ kind: "ssh", hostId: "h" });
  await w.lh.resolveLocationHost({ kind: "ssh", hostId: "h" });
  expect(w.dropped).toEqual([]);
  w.setPassword("two");
  await w.lh.resolveLocationHost({ kind: "ssh", hostId: "h" });
  expect(w.dropped).toEqual(["h"]);
  expect(w.lh.connectionHost("h")?.password).toBe("two");
});

test("local, unknown and locked give nothing without asking", async () => {
  const w = world();
  expect(await w.lh.resolveLocationHost({ kind: "local" })).toBeNull();
  expect(await w.lh.resolveLocationHost({ kind: "ssh", hostId: "gone" })).toBeNull();
  w.lock();
  expect(await w.lh.resolveLocationHost({ kind: "ssh", hostId: "h" })).toBeNull();
  expect(w.prompts).toEqual([]);
});
